/*
 * Builds the answers to account and restore requests from a NasAccountScript and registers them as
 * behaviours of a SimNas. The script is the only state and the answer functions just read it, so
 * equal requests get equal answers. Apart from the server information, an answer starts as the
 * result of CheckCredentials: null lets the function fill in its payload, anything else stands as
 * the error answer. AddAlive runs last, since an error assigned on the way replaces the whole
 * answer. LoadAccountScript fills such a script from a JSON file.
 */
#include "testbed/nas/accounts/nas-account-actions.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/protocol/object-reader.h"

namespace testbed {

namespace {

PObject ErrorAnswer(int64_t code, const std::string& reason) {
    PObject answer;
    answer["error"]["code"] = code;
    answer["error"]["reason"] = reason;
    return answer;
}

// With 0 the key is left out altogether rather than sent as 0.
void AddAlive(const NasAccountScript& script, PObject& answer) {
    if (script.alive > 0) {
        answer["alive"] = script.alive;
    }
}

// Linear search, so the first of two accounts with one name wins. The pointer refers into
// script.accounts and holds only while that vector is unchanged.
const NasAccount* FindAccount(const NasAccountScript& script, const PObject& request) {
    const PObject& r = request;
    for (const NasAccount& account : script.accounts) {
        if (account.username == r["username"].asString()) {
            return &account;
        }
    }
    return nullptr;
}

// Checks the credentials every control request carries; an error answer or null.
PObject CheckCredentials(const NasAccountScript& script, const PObject& request) {
    const NasAccount* account = FindAccount(script, request);
    const PObject& r = request;
    // An unknown user and a wrong password get the same code, so the answer does not tell which of
    // the two was wrong.
    if (account == nullptr || account->password != r["password"].asString()) {
        return ErrorAnswer(NasAccountScript::kWrongPassword, "Password and username not matched");
    }
    return PObject();
}

// A scenario key such as "101": decimal digits only, within 64 bits.
bool ParseId(const std::string& text, uint64_t& id) {
    // The digit test comes before strtoull, which would skip leading blanks and accept a sign:
    // "-1" would turn into the largest 64-bit value. 20 is the digit count of
    // 18446744073709551615, the largest value that fits.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    errno = 0;
    id = std::strtoull(text.c_str(), nullptr, 10);
    // The length test still lets through 20-digit values such as 99999999999999999999; strtoull
    // reports those as ERANGE in errno, which is why errno is cleared first.
    return errno == 0;
}

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    // An empty indentation puts the whole value on one line.
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// Converts by writing the value as JSON text and reading that back with ObjectReader. The old
// content of `out` is dropped even when the reading fails.
bool ToPObject(const Json::Value& value, PObject& out) {
    out = PObject();
    return ObjectReader::fromString(CompactJson(value), out);
}

}  // namespace

PObject QueryServerInfoAnswer(const NasAccountScript& script) {
    PObject answer;
    answer["mh_id"] = script.server_id;
    answer["server"]["package_version"]["build"] = script.build;
    AddAlive(script, answer);
    return answer;
}

PObject AuthAccountAnswer(const NasAccountScript& script, const PObject& request) {
    PObject answer = CheckCredentials(script, request);
    if (answer.isNull()) {
        // Cannot be null here: CheckCredentials has just found the same account.
        const NasAccount* account = FindAccount(script, request);
        const PObject& r = request;
        std::string otp = r["otp"].asString();
        // A missing code and a wrong one get different errors, so the client can tell when to ask
        // for a code. An account without two-step sign-in ignores any code sent.
        if (account->otp_required && otp.empty()) {
            answer = ErrorAnswer(NasAccountScript::kOtpRequired, "Otp required");
        } else if (account->otp_required && otp != account->otp) {
            answer = ErrorAnswer(NasAccountScript::kInvalidOtp, "Invalid otp");
        } else {
            answer["success"] = true;
            answer["username"] = account->username;
        }
    }
    AddAlive(script, answer);
    return answer;
}

PObject ListDeviceTaskAnswer(const NasAccountScript& script, const PObject& request) {
    PObject answer = CheckCredentials(script, request);
    if (answer.isNull()) {
        // A script without tasks answers an empty array, so "tasks" is an array in either case.
        answer["tasks"] = script.device_tasks.isNull() ? PObject(PObject::array_type()) : script.device_tasks;
    }
    AddAlive(script, answer);
    return answer;
}

PObject ListTaskVersionAnswer(const NasAccountScript& script, const PObject& request) {
    PObject answer = CheckCredentials(script, request);
    if (answer.isNull()) {
        const PObject& r = request;
        auto it = script.versions.find(r["task_id"].asUInt64());
        if (it == script.versions.end()) {
            answer = ErrorAnswer(NasAccountScript::kNoSuchEntry, "No such entry");
        } else {
            const PObject::array_type& all = it->second.asArray();
            const PObject& filter = r["filter"];
            // An offset past the end is cut to the list's size, giving an empty batch instead of
            // an iterator out of range. A request without "filter" reads as offset 0 and limit 0,
            // the whole list.
            const size_t offset = std::min<uint64_t>(filter["offset"].asUInt64(), all.size());
            const uint64_t limit = filter["limit"].asUInt64();
            // The limit is cut to what remains before it is added, so a huge limit cannot overflow
            // the sum. With 3 versions, offset 2 and limit 2: min(2, 1) = 1, so end = 3 and the
            // batch holds one version.
            const size_t end = limit == 0 ? all.size() : offset + std::min<uint64_t>(limit, all.size() - offset);
            PObject::array_type batch(all.begin() + offset, all.begin() + end);
            answer["total"] = static_cast<uint64_t>(all.size());
            // Set before the loop so that the answer holds a map even when no version of the batch
            // has a description.
            answer["device_specs"] = PObject::map_type{};
            for (const PObject& version : batch) {
                const uint64_t id = version["version_id"].asUInt64();
                auto spec = script.device_specs.find(id);
                if (spec != script.device_specs.end()) {
                    // The description travels as a buffer of its JSON text, not as a nested map;
                    // the receiver has to parse it.
                    PObject::buffer_type buffer;
                    buffer.assign(spec->second.data(), spec->second.size());
                    answer["device_specs"][std::to_string(id)] = buffer;
                }
            }
            // Moves the batch away, so this has to follow the loop that reads it.
            answer["versions"] = PObject(std::move(batch));
        }
    }
    AddAlive(script, answer);
    return answer;
}

PObject ImageRestoreAnswer(const NasAccountScript& script, const PObject& request) {
    PObject answer = CheckCredentials(script, request);
    if (answer.isNull()) {
        const PObject& r = request;
        // An explicit empty map, because the null left by the credential check would not be a map
        // for a request with "subaction".
        answer = PObject(PObject::map_type{});
        if (r["subaction"].asString().empty()) {
            answer["running_task_id"] = script.running_task_id;
        }
    }
    AddAlive(script, answer);
    return answer;
}

void installAccountActions(SimNas& nas, const NasAccountScript& script) {
    // Each lambda captures its own copy of the script: the caller's may go out of scope, and later
    // changes to it do not reach the registered behaviours.
    nas.on("query_server_info", NasBehaviour::Fn([script](const PObject&) { return QueryServerInfoAnswer(script); }));
    nas.on("auth_account",
           NasBehaviour::Fn([script](const PObject& request) { return AuthAccountAnswer(script, request); }));
    nas.on("list_device_task",
           NasBehaviour::Fn([script](const PObject& request) { return ListDeviceTaskAnswer(script, request); }));
    nas.on("list_task_version",
           NasBehaviour::Fn([script](const PObject& request) { return ListTaskVersionAnswer(script, request); }));
    if (script.running_task_id != 0) {
        nas.on("image_restore",
               NasBehaviour::Fn([script](const PObject& request) { return ImageRestoreAnswer(script, request); }));
    }
}

bool LoadAccountScript(const std::string& path, NasAccountScript& script, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
        error = path + " is not a JSON object: " + errors;
        return false;
    }
    // Everything is read into `loaded` and moved to the caller's script at the very end, so a
    // failure at any point leaves that script as it was. On success it is replaced entirely, not
    // merged.
    NasAccountScript loaded;
    loaded.running_task_id = 5001;
    if (root.isMember("server_id")) loaded.server_id = root["server_id"].asString();
    if (root.isMember("build")) loaded.build = root["build"].asString();
    if (root.isMember("alive")) {
        if (!root["alive"].isUInt()) {
            error = "\"alive\" is not a number of seconds";
            return false;
        }
        loaded.alive = root["alive"].asUInt();
    }
    if (root.isMember("running_task_id")) {
        if (!root["running_task_id"].isUInt64()) {
            error = "\"running_task_id\" is not an unsigned number";
            return false;
        }
        loaded.running_task_id = root["running_task_id"].asUInt64();
    }

    const Json::Value& accounts = root["accounts"];
    if (!accounts.isNull() && !accounts.isArray()) {
        error = "\"accounts\" is not an array";
        return false;
    }
    for (const Json::Value& a : accounts) {
        // The object test must come first, as looking up a member by name is an error on other
        // JSON types. An absent name or password reads as null and fails isString.
        if (!a.isObject() || !a["username"].isString() || a["username"].asString().empty() ||
            !a["password"].isString() || (a.isMember("otp") && !a["otp"].isString())) {
            error = "an account needs a \"username\" and a \"password\" (and an \"otp\" text when given)";
            return false;
        }
        // An empty "otp" counts as none: the account then signs in with the password alone.
        const std::string otp = a.get("otp", "").asString();
        loaded.accounts.push_back({a["username"].asString(), a["password"].asString(), !otp.empty(), otp});
    }

    const Json::Value& tasks = root["device_tasks"];
    if (!tasks.isNull() && (!tasks.isArray() || !ToPObject(tasks, loaded.device_tasks))) {
        error = "\"device_tasks\" is not an array of tasks";
        return false;
    }

    const Json::Value& versions = root["versions"];
    if (!versions.isNull() && !versions.isObject()) {
        error = "\"versions\" is not a map from task id to versions";
        return false;
    }
    // getMemberNames gives an empty list for a null value, so an absent "versions" skips the loop.
    for (const std::string& task : versions.getMemberNames()) {
        uint64_t id = 0;
        PObject list;
        if (!ParseId(task, id) || !versions[task].isArray() || !ToPObject(versions[task], list)) {
            error = "\"versions\" of task \"" + task + "\": the key is not a task id or the value not an array";
            return false;
        }
        // Keys that differ only in leading zeros, such as "1" and "01", give the same id, and the
        // one visited later replaces the other.
        loaded.versions[id] = std::move(list);
    }

    const Json::Value& specs = root["device_specs"];
    if (!specs.isNull() && !specs.isObject()) {
        error = "\"device_specs\" is not a map from version id to a device description";
        return false;
    }
    for (const std::string& version : specs.getMemberNames()) {
        uint64_t id = 0;
        if (!ParseId(version, id) || !specs[version].isObject()) {
            error =
                "\"device_specs\" of version \"" + version + "\": the key is not a version id or the value not a map";
            return false;
        }
        // Kept as text because ListTaskVersionAnswer sends these bytes unchanged.
        loaded.device_specs[id] = CompactJson(specs[version]);
    }
    script = std::move(loaded);
    return true;
}

}  // namespace testbed
