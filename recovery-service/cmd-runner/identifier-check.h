// Forms of the values that are placed into shell command lines. Anything that
// does not have its form is refused before a command is built from it.
#pragma once

#include <string>

namespace cmdcheck {

// diskN, diskNsM, diskNsMsK (a snapshot device), optionally behind "/dev/".
bool isDiskIdentifier(const std::string& text);
// 8-4-4-4-12 hexadecimal digits.
bool isUuid(const std::string& text);
// A decimal integer, optionally negative.
bool isNumber(const std::string& text);
// Letters, digits, spaces and "_.+%-" only: safe as unquoted shell words.
bool isPlainWords(const std::string& text);
// Non-empty, no control character and not starting with '-' (it would read as
// an option): volume names, snapshot names, paths inside quotes.
bool isSafeName(const std::string& text);
// What diskutil info accepts here: a disk identifier, a UUID or an absolute path.
bool isDiskOrPath(const std::string& text);

}  // namespace cmdcheck
