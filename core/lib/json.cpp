/*
 * Converts jsoncpp values to text and back, reads typed members, and loads and saves JSON files.
 * Conversions run inside guardValue or guardMember, which turn whatever jsoncpp throws into an
 * InvalidArgument carrying the process id and the offending JSON. The as_* functions read a
 * missing key as the type's zero value, while the get_*_member functions test is_member first and
 * throw. Saving by path writes a temporary file through the descriptor overload and renames it
 * last.
 */
#include "core/lib/json.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include "core/lib/exception.h"
#include "core/lib/scoped_temp/scoped_temp_file.h"

namespace tarvsfb::fmt {

namespace {

using tarvsfb::exception::InvalidArgument;
using tarvsfb::exception::throwErrnoError;

unsigned pidU() { return static_cast<unsigned>(::getpid()); }

// Pass the throwing jsoncpp call as a lambda: evaluated as a plain argument, it would throw before
// the try is entered.
template <typename F>
auto guardValue(const Json::Value& value, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        throw InvalidArgument("[%u]%s:%d parse json[%s] failed, what [%s]", pidU(), __FILE__, __LINE__,
                              to_string(value).c_str(), e.what());
    } catch (...) {
        throw InvalidArgument("[%u]%s:%d parse json[%s] failed", pidU(), __FILE__, __LINE__, to_string(value).c_str());
    }
}

template <typename F>
auto guardMember(const Json::Value& value, const std::string& key, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        throw InvalidArgument("[%u]%s:%d [%s]parse json[%s] failed, what [%s]", pidU(), __FILE__, __LINE__, key.c_str(),
                              to_string(value).c_str(), e.what());
    } catch (...) {
        throw InvalidArgument("[%u]%s:%d [%s]parse json[%s] failed", pidU(), __FILE__, __LINE__, key.c_str(),
                              to_string(value).c_str());
    }
}

[[noreturn]] void noMember(const Json::Value& value, const std::string& key) {
    throw InvalidArgument("[%u]%s:%d parse json[%s] failed, no member [%s]", pidU(), __FILE__, __LINE__,
                          to_string(value).c_str(), key.c_str());
}

}  // namespace

Json::Value to_json(const std::string& text) {
    // Empty text means null and skips the parser, which would reject it.
    if (text.empty()) {
        return Json::Value();
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value out;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors)) {
        throw tarvsfb::exception::TypeError("[%u]%s:%d convert to json failed, text=[%s]", pidU(), __FILE__, __LINE__,
                                            text.c_str());
    }
    return out;
}

std::string to_string(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string to_weak_type_string(const Json::Value& value) {
    if (value.isNull()) {
        return std::string();
    }
    // A string is returned bare: "abc" gives abc, where to_string would keep the quotes. The
    // number 5 gives 5 and an array gives its JSON text.
    if (value.isString()) {
        return value.asString();
    }
    return to_string(value);
}

// Null has no members and gives false; for other non-objects, such as an array, jsoncpp throws and
// the caller gets InvalidArgument.
bool is_member(const Json::Value& value, const std::string& key) {
    return guardValue(value, [&] { return value.isMember(key); });
}

// Each use defines two overloads. The keyed one indexes a const value, so a missing key yields
// null without being inserted, and null converts to 0, false or an empty string. Numbers out of
// range throw: as_uint of -1 or as_int of 3000000000 ends in InvalidArgument.
#define TARVSFB_JSON_AS(name, type, method)                                                     \
    type name(const Json::Value& value) {                                                       \
        return guardValue(value, [&] { return static_cast<type>(value.method()); });            \
    }                                                                                           \
    type name(const Json::Value& value, const std::string& key) {                               \
        return guardMember(value, key, [&] { return static_cast<type>(value[key].method()); }); \
    }

TARVSFB_JSON_AS(as_bool, bool, asBool)
TARVSFB_JSON_AS(as_int, int32_t, asInt)
TARVSFB_JSON_AS(as_uint, uint32_t, asUInt)
TARVSFB_JSON_AS(as_int64, int64_t, asInt64)
TARVSFB_JSON_AS(as_uint64, uint64_t, asUInt64)
TARVSFB_JSON_AS(as_float, float, asFloat)
TARVSFB_JSON_AS(as_double, double, asDouble)
TARVSFB_JSON_AS(as_string, std::string, asString)

#undef TARVSFB_JSON_AS

std::string get_str_member(const Json::Value& value, const std::string& key) {
    if (!is_member(value, key)) {
        noMember(value, key);
    }
    return as_string(value, key);
}

uint32_t get_uint_member(const Json::Value& value, const std::string& key) {
    if (!is_member(value, key)) {
        noMember(value, key);
    }
    return as_uint(value, key);
}

uint64_t get_uint64_member(const Json::Value& value, const std::string& key) {
    if (!is_member(value, key)) {
        noMember(value, key);
    }
    return as_uint64(value, key);
}

bool get_bool_member(const Json::Value& value, const std::string& key) {
    if (!is_member(value, key)) {
        noMember(value, key);
    }
    return as_bool(value, key);
}

Json::Value get_array_member(const Json::Value& value, const std::string& key) {
    if (!is_member(value, key)) {
        noMember(value, key);
    }
    const Json::Value& member = value[key];
    if (!member.isArray()) {
        throw InvalidArgument("[%u]%s:%d parse json[%s] failed, member is not array [%s]", pidU(), __FILE__, __LINE__,
                              to_string(member).c_str(), key.c_str());
    }
    return member;
}

void jsonDump(const Path& file, const Json::Value& value) {
    ScopedTempFile tmp(file.str(), false);
    struct stat st {};
    bool exists = false;
    // An existing target passes its owner and group on to the temporary file. ENOENT just means a
    // first save; other stat errors stop before anything is replaced.
    if (::stat(file.c_str(), &st) == 0) {
        exists = true;
    } else if (errno != ENOENT) {
        throwErrnoError("%s:%d(%u) stat failed. path=[%s]", __FILE__, __LINE__, pidU(), file.c_str());
    }
    // EPERM is tolerated so that a process without the right to change ownership can still save;
    // the new file then keeps the temporary file's owner.
    if (exists && ::chown(tmp.getPath().c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        throwErrnoError("%s:%d(%u) chown failed. path=[%s]", __FILE__, __LINE__, pidU(), tmp.getPath().c_str());
    }
    // Clears the errno left by a tolerated ENOENT or EPERM, which would otherwise be reported if
    // write returned 0 without setting it.
    errno = 0;
    // Data is written and synced before the rename, so a failure up to here leaves the target's
    // old content in place.
    jsonDump(tmp.getFileDescripter(), value);
    tmp.rename(file);
}

void jsonDump(int32_t fd, const Json::Value& value) {
    const std::string text = to_string(value);
    size_t done = 0;
    // write may take only a part: if 60 of 100 bytes go out, done becomes 60 and the next call
    // sends the remaining 40.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throwErrnoError("%s:%d(%u) json dump failed [%s]", __FILE__, __LINE__, pidU(), text.c_str());
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        throwErrnoError("%s:%d(%u) json dump failed [%s]", __FILE__, __LINE__, pidU(), text.c_str());
    }
}

Json::Value jsonLoad(const Path& file) {
    errno = 0;
    std::ifstream in(file.str(), std::ios::in | std::ios::binary);
    // Saved at once because building the exception below may change errno.
    const int openErr = in ? 0 : errno;
    try {
        if (!in) {
            throw std::runtime_error("cannot open file");
        }
        Json::Value out;
        in >> out;
        return out;
    } catch (const std::exception& e) {
        // errno was zeroed before the open, so a nonzero value is taken as a system error;
        // otherwise the failure is the parser's and its own exception is rethrown.
        const int err = openErr != 0 ? openErr : errno;
        if (err != 0) {
            errno = err;
            throwErrnoError("%s:%d(%u) json load failed [%s]", __FILE__, __LINE__, pidU(), file.c_str());
        }
        throw;
    }
}

}  // namespace tarvsfb::fmt
