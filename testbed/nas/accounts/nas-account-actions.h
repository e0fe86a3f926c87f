// Account actions of the simulated NAS: server information, sign-in with
// password and two-step code, device tasks, their versions with the
// backed-up device descriptions, and the start of a restore task. Every
// answer carries "alive" when the script asks for kept channels.
//
//   testbed::NasAccountScript script;
//   script.accounts.push_back({"admin", "pw", true, "123456"});
//   script.alive = 30;
//   testbed::installAccountActions(nas, script);
//
// A script can also come from a scenario file (LoadAccountScript), as the
// demo's NAS does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/protocol/pobject.h"
#include "testbed/nas/sim-nas.h"

namespace testbed {

struct NasAccount {
    std::string username;
    std::string password;
    bool otp_required = false;
    std::string otp;  // the code accepted when otp_required
};

struct NasAccountScript {
    // NAS error codes of the sign-in answers (the client maps them to its own).
    static constexpr int64_t kWrongPassword = 0x1002;
    static constexpr int64_t kOtpRequired = 0x1005;
    static constexpr int64_t kInvalidOtp = 0x1006;
    static constexpr int64_t kNoSuchEntry = -11;

    std::string server_id = "MH-SIM-0001";
    std::string build = "5557";  // "server"."package_version"."build"
    std::vector<NasAccount> accounts;
    uint32_t alive = 0;                    // 0: channels are closed after each answer
    PObject device_tasks;                  // the "list_device_task" answer's "tasks"
    std::map<uint64_t, PObject> versions;  // task id -> the "versions" of "list_task_version"
    // version id -> JSON text of that version's device description; sent in
    // "list_task_version"'s "device_specs" for the versions of the answer.
    std::map<uint64_t, std::string> device_specs;
    // What "image_restore" (without "subaction") answers as "running_task_id";
    // 0: no "image_restore" behaviour is installed.
    uint64_t running_task_id = 0;
};

// The answers, as functions of the request (for tests that script around them).
PObject QueryServerInfoAnswer(const NasAccountScript& script);
PObject AuthAccountAnswer(const NasAccountScript& script, const PObject& request);
PObject ListDeviceTaskAnswer(const NasAccountScript& script, const PObject& request);
// {"total", "versions", "device_specs"}; a request "filter" with "offset" and
// "limit" selects one batch of the task's versions ("total" counts them all).
PObject ListTaskVersionAnswer(const NasAccountScript& script, const PObject& request);
// Without "subaction": {"running_task_id"}; with one ("read_image_requests",
// "check_complete"): an empty map.
PObject ImageRestoreAnswer(const NasAccountScript& script, const PObject& request);

// Registers the standing behaviours of "query_server_info", "auth_account",
// "list_device_task", "list_task_version" and, when the script has a running
// task id, "image_restore". Requests other than "query_server_info" must
// carry an account's user name and password.
void installAccountActions(SimNas& nas, const NasAccountScript& script);

// Reads a scenario file (JSON):
//   {"server_id", "build", "alive", "running_task_id",
//    "accounts": [{"username", "password", "otp"}],   ("otp" set: two-step code required)
//    "device_tasks": [task, ...],
//    "versions": {"<task id>": [version, ...]},
//    "device_specs": {"<version id>": {device description}}}
// Every member is optional; absent ones keep the script's defaults, except
// "running_task_id", which defaults to 5001 here. False, with `error` saying
// why, when the file cannot be read or a member has the wrong shape.
bool LoadAccountScript(const std::string& path, NasAccountScript& script, std::string& error);

}  // namespace testbed
