// Checked reads of JSON members for the record readers: a missing member
// gives 0, false or "", a member of a kind the JSON library would refuse to
// convert clears ok instead of throwing.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace jsonread {

// Null for a value that is not an object or lacks the key.
const Json::Value& member(const Json::Value& object, const char* key);
bool has(const Json::Value& object, const char* key);

int32_t toInt32(const Json::Value& v, bool& ok);
int64_t toInt64(const Json::Value& v, bool& ok);
uint64_t toUInt64(const Json::Value& v, bool& ok);
bool toBool(const Json::Value& v, bool& ok);
std::string toString(const Json::Value& v, bool& ok);

inline int32_t i32(const Json::Value& o, const char* key, bool& ok) { return toInt32(member(o, key), ok); }
inline uint64_t u64(const Json::Value& o, const char* key, bool& ok) { return toUInt64(member(o, key), ok); }
inline bool boolean(const Json::Value& o, const char* key, bool& ok) { return toBool(member(o, key), ok); }
inline std::string str(const Json::Value& o, const char* key, bool& ok) { return toString(member(o, key), ok); }

// A record must be an object; null reads as a record with every key missing.
inline bool isRecord(const Json::Value& v) { return v.isObject() || v.isNull(); }

// Calls f on each element of an array or each member value of an object;
// anything else holds no elements.
template <typename F>
void forEachElement(const Json::Value& v, F&& f) {
    if (!v.isArray() && !v.isObject()) return;
    for (const Json::Value& element : v)
        f(element);
}

}  // namespace jsonread
