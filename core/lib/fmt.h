// Small text helpers of the core library (namespace tarvsfb::fmt).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvsfb::fmt {

std::string sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

std::string to_string(uint64_t value);
// Local time through strftime, at most 127 bytes; empty when it does not fit
// or the time cannot be converted.
std::string to_strftime(int64_t seconds, const std::string& format);
// "1.5 KB", "1023.00 bytes"; a negative precision counts as 0.
std::string to_converted_size(uint64_t bytes, int32_t precision);

// Replaces each open+name+close by resolver(name).
std::string format(const std::string& text, const std::function<std::string(const std::string&)>& resolver,
                   const std::string& open, const std::string& close);

// Splits at the first occurrence of separator; NotFound when absent.
std::pair<std::string, std::string> splitpair(const std::string& text, const std::string& separator);
// Splits at every byte of the separator set.
std::vector<std::string> split(const std::string& text, const std::string& separators, bool compress);

std::string join(const std::vector<int32_t>& values, const std::string& separator);
std::string join(const std::vector<std::string>& values, const std::string& separator);

std::string replace(const std::string& text, const std::string& from, const std::string& to, bool all);
std::string rtrim(const std::string& text, const std::string& set);
std::string ltrim(const std::string& text, const std::string& set);
std::string tolower(const std::string& text);
std::string toupper(const std::string& text);

}  // namespace tarvsfb::fmt
