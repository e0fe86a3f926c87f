#include "testbed/nas/accounts/nas-account-actions.h"

namespace testbed {

namespace {

PObject ErrorAnswer(int64_t code, const std::string &reason) {
    PObject answer;
    answer["error"]["code"] = code;
    answer["error"]["reason"] = reason;
    return answer;
}

void AddAlive(const NasAccountScript &script, PObject &answer) {
    if (script.alive > 0) {
        answer["alive"] = script.alive;
    }
}

const NasAccount *FindAccount(const NasAccountScript &script, const PObject &request) {
    const PObject &r = request;
    for (const NasAccount &account : script.accounts) {
        if (account.username == r["username"].asString()) {
            return &account;
        }
    }
    return nullptr;
}

// Checks the credentials every control request carries; an error answer or null.
PObject CheckCredentials(const NasAccountScript &script, const PObject &request) {
    const NasAccount *account = FindAccount(script, request);
    const PObject &r = request;
    if (account == nullptr || account->password != r["password"].asString()) {
        return ErrorAnswer(NasAccountScript::kWrongPassword, "Password and username not matched");
    }
    return PObject();
}

}  // namespace

PObject QueryServerInfoAnswer(const NasAccountScript &script) {
    PObject answer;
    answer["mh_id"] = script.server_id;
    answer["server"]["package_version"]["build"] = script.build;
    AddAlive(script, answer);
    return answer;
}

PObject AuthAccountAnswer(const NasAccountScript &script, const PObject &request) {
    PObject answer = CheckCredentials(script, request);
    if (answer.isNull()) {
        const NasAccount *account = FindAccount(script, request);
        const PObject &r = request;
        std::string otp = r["otp"].asString();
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

PObject ListDeviceTaskAnswer(const NasAccountScript &script, const PObject &request) {
    PObject answer = CheckCredentials(script, request);
    if (answer.isNull()) {
        answer["tasks"] = script.device_tasks.isNull() ? PObject(PObject::array_type()) : script.device_tasks;
    }
    AddAlive(script, answer);
    return answer;
}

PObject ListTaskVersionAnswer(const NasAccountScript &script, const PObject &request) {
    PObject answer = CheckCredentials(script, request);
    if (answer.isNull()) {
        const PObject &r = request;
        auto it = script.versions.find(r["task_id"].asUInt64());
        if (it == script.versions.end()) {
            answer = ErrorAnswer(NasAccountScript::kNoSuchEntry, "No such entry");
        } else {
            answer["versions"] = it->second;
        }
    }
    AddAlive(script, answer);
    return answer;
}

void installAccountActions(SimNas &nas, const NasAccountScript &script) {
    nas.on("query_server_info", NasBehaviour::Fn([script](const PObject &) { return QueryServerInfoAnswer(script); }));
    nas.on("auth_account",
           NasBehaviour::Fn([script](const PObject &request) { return AuthAccountAnswer(script, request); }));
    nas.on("list_device_task",
           NasBehaviour::Fn([script](const PObject &request) { return ListDeviceTaskAnswer(script, request); }));
    nas.on("list_task_version",
           NasBehaviour::Fn([script](const PObject &request) { return ListTaskVersionAnswer(script, request); }));
}

}  // namespace testbed
