// Account actions of the simulated NAS: server information, sign-in with
// password and two-step code, device tasks and their versions. Every answer
// carries "alive" when the script asks for kept channels.
//
//   testbed::NasAccountScript script;
//   script.accounts.push_back({"admin", "pw", true, "123456"});
//   script.alive = 30;
//   testbed::installAccountActions(nas, script);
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
    // NAS error codes of the sign-in answers.
    static constexpr int64_t kWrongPassword = -13;
    static constexpr int64_t kOtpRequired = -37;
    static constexpr int64_t kInvalidOtp = -39;
    static constexpr int64_t kNoSuchEntry = -11;

    std::string server_id = "MH-SIM-0001";
    std::string build = "5557";  // "server"."package_version"."build"
    std::vector<NasAccount> accounts;
    uint32_t alive = 0;             // 0: channels are closed after each answer
    PObject device_tasks;           // the "list_device_task" answer's "tasks"
    std::map<uint64_t, PObject> versions;  // task id -> the "versions" of "list_task_version"
};

// The answers, as functions of the request (for tests that script around them).
PObject QueryServerInfoAnswer(const NasAccountScript &script);
PObject AuthAccountAnswer(const NasAccountScript &script, const PObject &request);
PObject ListDeviceTaskAnswer(const NasAccountScript &script, const PObject &request);
PObject ListTaskVersionAnswer(const NasAccountScript &script, const PObject &request);

// Registers the standing behaviours of "query_server_info", "auth_account",
// "list_device_task" and "list_task_version". List requests must carry an
// account's user name and password.
void installAccountActions(SimNas &nas, const NasAccountScript &script);

}  // namespace testbed
