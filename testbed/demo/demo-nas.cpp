// demo-nas: the simulated NAS as a program for the demo and for by-hand runs.
// It serves one scenario file (accounts with an optional two-step code,
// device tasks, versions and backed-up device descriptions) on 127.0.0.1.
//
//   demo-nas --scenario testbed/demo/nas-scenario.json --dir /tmp/nas.X
//
// In --dir it writes fresh test certificates, "ca.pem" (the CA clients must
// trust) and, once listening, "port". It runs until SIGTERM or SIGINT.
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "lib/protocol/object-reader.h"
#include "lib/protocol/pobject.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/nas/test-certs.h"

namespace {

// Set by the signal handler and polled by the loop in main, so a signal takes effect after at most
// one 100 ms sleep and one more round of printing.
std::atomic<bool> g_stop{false};

void onSignal(int)
{
    // The handler does no more than store a flag: printing or stopping the server is not allowed
    // in a signal context, so main does both after its loop.
    g_stop.store(true);
}

// NAS codes of the sign-in answers.
constexpr int64_t kWrongPassword = 0x1002;
constexpr int64_t kOtpRequired = 0x1005;
// Sent when a code came with the request but differs; kOtpRequired is for a request with no code
// at all.
constexpr int64_t kWrongOtp = 0x1006;

struct Account {
    std::string password;
    std::string otp;  // empty: no two-step code
};

// Filled once by loadScenario and only read afterwards; the request handlers hold a reference to
// it.
struct Scenario {
    std::string serverId;
    std::string build;
    std::map<std::string, Account> accounts;
    PObject tasks;
    // Task id to that task's array of versions.
    std::map<uint64_t, PObject> versions;
    std::map<std::string, std::string> deviceSpecs;  // version id text -> JSON text
};

// Converts by way of text: the value is written as compact JSON and read back by ObjectReader, so
// no type-by-type mapping is needed here.
PObject toPObject(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    PObject out;
    ObjectReader::fromString(Json::writeString(builder, value), out);
    return out;
}

// Fails only when the file cannot be read or parsed, or its root is not an object. Absent sections
// count as empty, and "server_id" and "build" have defaults.
bool loadScenario(const std::string &path, Scenario &s)
{
    std::ifstream in(path);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
        std::fprintf(stderr, "demo-nas: cannot read %s: %s\n", path.c_str(), errors.c_str());
        return false;
    }
    s.serverId = root.get("server_id", "MH-DEMO").asString();
    s.build = root.get("build", "5557").asString();
    for (const Json::Value &a : root["accounts"]) {
        // A username listed twice keeps its last entry.
        s.accounts[a["username"].asString()] = {a["password"].asString(), a.get("otp", "").asString()};
    }
    s.tasks = toPObject(root["device_tasks"]);
    for (const std::string &task : root["versions"].getMemberNames()) {
        // JSON member names are text, so "12" becomes 12 here to match the numeric "task_id" of a
        // request. A name must hold a number, as std::stoull throws on other text.
        s.versions[std::stoull(task)] = toPObject(root["versions"][task]);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    for (const std::string &version : root["device_specs"].getMemberNames()) {
        // Kept as text, since list_task_version sends descriptions as raw bytes rather than as
        // nested objects.
        s.deviceSpecs[version] = Json::writeString(writer, root["device_specs"][version]);
    }
    return true;
}

PObject error(int64_t code, const std::string &reason)
{
    PObject answer;
    answer["error"]["code"] = code;
    answer["error"]["reason"] = reason;
    return answer;
}

// The credentials every control request carries; null when they match.
PObject checkCredentials(const Scenario &s, const PObject &request)
{
    const PObject &r = request;
    auto it = s.accounts.find(r["username"].asString());
    // An unknown username and a wrong password get the same answer.
    if (it == s.accounts.end() || it->second.password != r["password"].asString()) {
        return error(kWrongPassword, "Password and username not matched");
    }
    return PObject();
}

// Registers one answer per request name. The lambdas capture the scenario by reference, so it must
// outlive the server; main declares it first, which destroys it last.
void install(testbed::SimNas &nas, const Scenario &s)
{
    using testbed::NasBehaviour;
    PObject info;
    info["mh_id"] = s.serverId;
    info["server"]["package_version"]["build"] = s.build;
    nas.on("query_server_info", NasBehaviour::Value(info));
    nas.on("auth_account", NasBehaviour::Fn([&s](const PObject &request) {
        PObject denied = checkCredentials(s, request);
        if (!denied.isNull()) {
            return denied;
        }
        const PObject &r = request;
        // at() cannot throw here: checkCredentials has just found this username.
        const Account &account = s.accounts.at(r["username"].asString());
        // For an account whose code is "123456", a request without "otp" gets 0x1005, one with
        // "111111" gets 0x1006, and the right code falls through to success.
        if (!account.otp.empty()) {
            if (r["otp"].asString().empty()) {
                return error(kOtpRequired, "Two-step verification code required");
            }
            if (r["otp"].asString() != account.otp) {
                return error(kWrongOtp, "Wrong verification code");
            }
        }
        // Success is an empty map, not a null object.
        return PObject(PObject::map_type{});
    }));
    nas.on("list_device_task", NasBehaviour::Fn([&s](const PObject &request) {
        PObject denied = checkCredentials(s, request);
        if (!denied.isNull()) {
            return denied;
        }
        PObject answer;
        answer["tasks"] = s.tasks;
        return answer;
    }));
    nas.on("list_task_version", NasBehaviour::Fn([&s](const PObject &request) {
        PObject denied = checkCredentials(s, request);
        if (!denied.isNull()) {
            return denied;
        }
        const PObject &r = request;
        auto it = s.versions.find(r["task_id"].asUInt64());
        if (it == s.versions.end()) {
            return error(-11, "no such task");
        }
        PObject answer;
        answer["total"] = static_cast<uint64_t>(it->second.asArray().size());
        answer["versions"] = it->second;
        // Set up front so that the member is present even when no version has a description.
        answer["device_specs"] = PObject::map_type{};
        for (const PObject &version : it->second.asArray()) {
            const std::string id = version["version_id"].asString();
            auto spec = s.deviceSpecs.find(id);
            if (spec != s.deviceSpecs.end()) {
                PObject::buffer_type buffer;
                buffer.assign(spec->second.data(), spec->second.size());
                answer["device_specs"][id] = buffer;
            }
        }
        return answer;
    }));
    nas.on("image_restore", NasBehaviour::Fn([&s](const PObject &request) {
        PObject denied = checkCredentials(s, request);
        if (!denied.isNull()) {
            return denied;
        }
        const PObject &r = request;
        PObject answer;
        // Only a request without a "subaction" is answered with a running task id; others get an
        // answer with nothing set.
        if (r["subaction"].asString().empty()) {
            answer["running_task_id"] = 5001;
        }
        return answer;
    }));
}

}  // namespace

int main(int argc, char **argv)
{
    std::string scenarioPath;
    std::string dir;
    // Arguments are taken in pairs, so argv[i + 1] always exists; an unknown option is skipped
    // along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scenario") == 0) {
            scenarioPath = argv[i + 1];
        } else if (std::strcmp(argv[i], "--dir") == 0) {
            dir = argv[i + 1];
        }
    }
    if (scenarioPath.empty() || dir.empty()) {
        std::fprintf(stderr, "usage: demo-nas --scenario FILE --dir DIR\n");
        return 2;
    }
    Scenario scenario;
    if (!loadScenario(scenarioPath, scenario)) {
        return 1;
    }
    testbed::TestCertificates certs;
    if (!certs.generate(dir)) {
        std::fprintf(stderr, "demo-nas: cannot make certificates in %s\n", dir.c_str());
        return 1;
    }
    // Copying only when the paths differ matters: opening the output truncates it, which would
    // empty the CA file if it were also the source.
    if (certs.caPath() != dir + "/ca.pem") {
        std::ifstream ca(certs.caPath());
        std::ofstream(dir + "/ca.pem") << ca.rdbuf();
    }

    testbed::SimNas::Options options;
    options.cert_path = certs.localhost.cert_path;
    options.key_path = certs.localhost.key_path;
    testbed::SimNas nas(options);
    // Handlers go in before start(), so the first request already finds them.
    install(nas, scenario);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    // Without this, writing to a connection the client has closed could end the process.
    signal(SIGPIPE, SIG_IGN);
    if (nas.start() != 0) {
        std::fprintf(stderr, "demo-nas: cannot listen on 127.0.0.1\n");
        return 1;
    }
    // Written under a temporary name and then renamed, so whoever waits for "port" never reads a
    // half-written file. The temporary stream closes at the end of this statement, before the
    // rename.
    std::ofstream(dir + "/port.tmp") << nas.port() << "\n";
    std::rename((dir + "/port.tmp").c_str(), (dir + "/port").c_str());
    std::printf("demo-nas: listening on 127.0.0.1:%u\n", static_cast<unsigned>(nas.port()));
    // Output to a pipe or file is block-buffered, so it is flushed to appear at once.
    std::fflush(stdout);

    size_t shown = 0;
    while (!g_stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto requests = nas.requests();
        // "shown" carries over between rounds: with 3 already printed and 5 in the list, this
        // prints entries 3 and 4.
        for (; shown < requests.size(); ++shown) {
            std::printf("demo-nas: %s %s\n", requests[shown].tls ? "[tls]" : "[clear]",
                        requests[shown].request.toString().c_str());
        }
        std::fflush(stdout);
    }
    nas.stop();
    return 0;
}
