/*
 * Looks up JSON members and converts them without throwing on a wrong kind. Null, which also
 * stands for a missing member, gives zero, false or empty text and is no error. A failed
 * conversion clears ok and nothing sets it again, so one flag can cover many reads.
 */
#include "shared-struct/platform/mac/json-read.h"

#include <cmath>

namespace jsonread {

const Json::Value& member(const Json::Value& object, const char* key) {
    // Shared by all failed lookups, so the function can return a reference; a found member's
    // reference lasts only as long as its object.
    static const Json::Value null_value;
    if (!object.isObject()) return null_value;
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : null_value;
}

// True for a member that is present but null, which member alone cannot show.
bool has(const Json::Value& object, const char* key) { return object.isObject() && object.isMember(key); }

int64_t toInt64(const Json::Value& v, bool& ok) {
    if (v.isNull()) return 0;
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isInt64()) return v.asInt64();
    // The upper bound is 2^63, which no longer fits and is therefore excluded, while -2^63 fits.
    // Fractions are cut off: 3.7 gives 3.
    if (v.isDouble() && v.asDouble() >= -9.2233720368547758e18 && v.asDouble() < 9.2233720368547758e18)
        return static_cast<int64_t>(v.asDouble());
    ok = false;
    return 0;
}

int32_t toInt32(const Json::Value& v, bool& ok) {
    if (v.isNull()) return 0;
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isInt()) return v.asInt();
    if (v.isDouble() && v.asDouble() >= -2147483648.0 && v.asDouble() <= 2147483647.0)
        return static_cast<int32_t>(v.asDouble());
    ok = false;
    return 0;
}

uint64_t toUInt64(const Json::Value& v, bool& ok) {
    if (v.isNull()) return 0;
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isUInt64()) return v.asUInt64();
    if (v.isDouble() && v.asDouble() >= 0 && v.asDouble() < 18446744073709551616.0)
        return static_cast<uint64_t>(v.asDouble());
    ok = false;
    return 0;
}

bool toBool(const Json::Value& v, bool& ok) {
    if (v.isNull()) return false;
    if (v.isBool() || v.isNumeric()) return v.asBool();
    ok = false;
    return false;
}

std::string toString(const Json::Value& v, bool& ok) {
    if (v.isNull()) return "";
    if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
    ok = false;
    return "";
}

}  // namespace jsonread
