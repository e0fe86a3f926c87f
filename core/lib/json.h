// JSON half of tarvsfb::fmt: parse and print jsoncpp values, typed member
// access with one error report, and atomic JSON files.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "core/lib/path/path.h"

namespace tarvsfb::fmt {

// Throws TypeError when non-empty text does not parse.
Json::Value to_json(const std::string& text);
// Compact form on a single line, without a trailing newline.
std::string to_string(const Json::Value& value);
std::string to_weak_type_string(const Json::Value& value);

bool is_member(const Json::Value& value, const std::string& key);

// For this and the other as_* functions: the one-argument form converts the value itself, the
// keyed form one of its members. A value that cannot be converted throws InvalidArgument.
bool as_bool(const Json::Value& value);
bool as_bool(const Json::Value& value, const std::string& key);
int32_t as_int(const Json::Value& value);
int32_t as_int(const Json::Value& value, const std::string& key);
uint32_t as_uint(const Json::Value& value);
uint32_t as_uint(const Json::Value& value, const std::string& key);
int64_t as_int64(const Json::Value& value);
int64_t as_int64(const Json::Value& value, const std::string& key);
uint64_t as_uint64(const Json::Value& value);
uint64_t as_uint64(const Json::Value& value, const std::string& key);
float as_float(const Json::Value& value);
float as_float(const Json::Value& value, const std::string& key);
double as_double(const Json::Value& value);
double as_double(const Json::Value& value, const std::string& key);
std::string as_string(const Json::Value& value);
std::string as_string(const Json::Value& value, const std::string& key);

// From here on a missing key throws InvalidArgument instead of reading as a zero value.
std::string get_str_member(const Json::Value& value, const std::string& key);
uint32_t get_uint_member(const Json::Value& value, const std::string& key);
uint64_t get_uint64_member(const Json::Value& value, const std::string& key);
bool get_bool_member(const Json::Value& value, const std::string& key);
// Throws InvalidArgument unless the member is an array. The result is a copy, so changing it does
// not affect value.
Json::Value get_array_member(const Json::Value& value, const std::string& key);

// Replaces the file atomically (temporary sibling, then rename).
void jsonDump(const Path& file, const Json::Value& value);
// Writes at the descriptor's current position and syncs; it neither truncates nor closes.
void jsonDump(int32_t fd, const Json::Value& value);
// A failed open is reported through throwErrnoError, malformed content by the parser's own
// exception.
Json::Value jsonLoad(const Path& file);

}  // namespace tarvsfb::fmt
