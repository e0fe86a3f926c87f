/*
 * Tests text against fixed forms, character by character, without asking whether the disk or
 * volume exists. Callers must act on a false result themselves.
 */
#include "recovery-service/cmd-runner/identifier-check.h"

#include <cctype>

namespace cmdcheck {

namespace {

// The cast matters: isdigit() is undefined for negative char values.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool isDiskIdentifier(const std::string& text) {
    if (text.size() >= 64) return false;
    // rfind() at position 0 is a prefix test, so i never exceeds the size and compare() cannot
    // throw.
    size_t i = text.rfind("/dev/", 0) == 0 ? 5 : 0;
    if (text.compare(i, 4, "disk") != 0) return false;
    i += 4;
    // digits, then any number of "s" + digits
    for (bool first = true; i < text.size() || first; first = false) {
        // The first pass demands digits straight after "disk". "disk3s1s1" takes three passes;
        // "disk3s" fails because no digit follows the s.
        if (!first) {
            if (text[i] != 's') return false;
            ++i;
        }
        size_t start = i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        if (i == start) return false;
    }
    return true;
}

bool isUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool isNumber(const std::string& text) {
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    size_t digits = text.size() - i;
    // Only the length is bounded: 20 digits fit 18446744073709551615. A lone "-" has none.
    if (digits == 0 || digits > 20) return false;
    for (; i < text.size(); ++i)
        if (!isDigit(text[i])) return false;
    return true;
}

bool isPlainWords(const std::string& text) {
    // An empty text passes.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == ' ' || c == '_' || c == '.' || c == '+' || c == '%' || c == '-') continue;
        return false;
    }
    return true;
}

bool isSafeName(const std::string& text) {
    if (text.empty() || text[0] == '-') return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool isDiskOrPath(const std::string& text) {
    return isDiskIdentifier(text) || isUuid(text) || (!text.empty() && text[0] == '/' && isSafeName(text));
}

}  // namespace cmdcheck
