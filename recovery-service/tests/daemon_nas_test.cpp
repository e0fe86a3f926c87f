// The ten actions of recovery-daemon against the simulated NAS, including the
// sign-in failures, and the repeat of an interrupted report once the NAS is
// back, without disturbing an account signed in meanwhile.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/lib/log/logger.h"
#include "daemon-harness.h"
#include "lib/connection/connection-manager.h"
#include "lib/mac-utils/mac-keychain-cipher.h"
#include "recovery-service/recovery-worker.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "service-handlers/service-handlers.h"
#include "shared-struct/platform/mac/mapping-info.h"
#include "recovery-service/control-utility.h"
#include "recovery-service/system-db/system-db.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/support/nas-test-env.h"
#include "testbed/support/simulated-mac.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"
#include "testbed/support/nas-account.h"

using daemontest::DaemonHarness;
using daemontest::seedSavedTask;
using daemontest::unusedPort;
using namespace std::chrono_literals;

namespace {

// NAS codes of the sign-in answers.
constexpr int64_t kNasWrongPassword = 0x1002;
constexpr int64_t kNasOtpRequired = 0x1005;
// The daemon answers with codes of its own: SignInFailuresAndSuccess expects 0x1005 to come back
// as 0x1007 and 0x1006 as 0x1009, while 0x1002 stays 0x1002.
constexpr int64_t kNasWrongOtp = 0x1006;

// Refusals have this shape: an "error" object holding code and reason. A success is an answer
// without "error".
PObject nasError(int64_t code, const std::string& reason) {
    PObject answer;
    answer["error"]["code"] = code;
    answer["error"]["reason"] = reason;
    return answer;
}

// Sign-in with the NAS's own codes for a wrong password and the two-step code.
PObject authAnswer(const PObject& request) {
    const PObject& r = request;
    const std::string user = r["username"].asString();
    const std::string password = r["password"].asString();
    if (user == "admin" && password == "pw") {
        return PObject(PObject::map_type{});
    }
    if (user == "otpuser" && password == "pw2") {
        // The empty code is tested before the wrong one, so "" yields 0x1005 and "000000" yields
        // 0x1006. Swapped, a missing code would be reported as a wrong one.
        if (r["otp"].asString().empty()) {
            return nasError(kNasOtpRequired, "two-step code required");
        }
        if (r["otp"].asString() != "123456") {
            return nasError(kNasWrongOtp, "wrong code");
        }
        return PObject(PObject::map_type{});
    }
    // Reached by unknown users and also by otpuser with a bad password, whose two-step code is
    // then not looked at.
    return nasError(kNasWrongPassword, "Password and username not matched");
}

// Listings answer only requests that carry a known account.
PObject withAccount(const PObject& request, const PObject& answer) {
    const PObject& r = request;
    const std::string user = r["username"].asString();
    const std::string password = r["password"].asString();
    // The two-step code is not asked for here: it counts at sign-in, and later requests pass with
    // name and password alone.
    if (!((user == "admin" && password == "pw") || (user == "otpuser" && password == "pw2"))) {
        return nasError(kNasWrongPassword, "Password and username not matched");
    }
    return answer;
}

// The simulated NAS of these tests: server information, sign-in, and one task
// with one version for the accounts that sign in.
class NasEnv : public testbed::NasTestEnv {
public:
    // Handlers are registered between prepare() and listen(), so no request can arrive before its
    // answer is set. A fixed port lets a test bring the NAS up where the daemon is already trying
    // to reach it.
    bool start(uint16_t port = 0) {
        if (!prepare(port)) {
            return false;
        }
        PObject info;
        info["mh_id"] = "MH-SIM-0001";
        // A build the daemon accepts. The sign-in test lowers it to "4496" to get the refusal for
        // an old NAS.
        info["server"]["package_version"]["build"] = "5557";
        nas().on("query_server_info", testbed::NasBehaviour::Value(info));
        nas().on("auth_account", testbed::NasBehaviour::Fn(authAnswer));
        PObject task;
        task["task_id"] = 1;
        task["task_name"] = "Studio Mac";
        task["source_type"] = 1;
        task["device_info"]["device_id"] = 2;
        PObject tasks;
        tasks["tasks"].asArray().push_back(task);
        // The answer is captured by value because the handler runs long after start() has returned
        // and its locals are gone.
        nas().on("list_device_task",
                 testbed::NasBehaviour::Fn([tasks](const PObject& r) { return withAccount(r, tasks); }));
        PObject version;
        version["version_id"] = 10;
        version["time_start"] = 1700000000;
        PObject versions;
        versions["total"] = 1;
        versions["versions"].asArray().push_back(version);
        nas().on("list_task_version",
                 testbed::NasBehaviour::Fn([versions](const PObject& r) { return withAccount(r, versions); }));
        return listen();
    }
};

// Builds the wizard's request and sends nothing. By default an untrusted certificate is not
// allowed, and no "ssl_signature" is set; a test that pins a certificate adds it to the result.
PObject signIn(const std::string& address, const std::string& user, const std::string& password,
               const std::string& otp = "", bool allowUntrusted = false) {
    PObject request = DaemonHarness::action("auth_account");
    request["server_ip"] = address;
    request["username"] = user;
    request["password"] = password;
    request["otp"] = otp;
    request["ssl_allow_untrust"] = allowUntrusted;
    return request;
}

// With an empty subaction all requests of that action count. For "image_restore" that means both
// the opening request and the "check_complete" report, which share the action name.
size_t countOf(const testbed::SimNas& nas, const std::string& action, const std::string& subaction = "") {
    size_t n = 0;
    for (const testbed::NasRequest& r : nas.requests()) {
        const PObject& req = r.request;
        if (r.action == action && (subaction.empty() || req["subaction"].asString() == subaction)) {
            ++n;
        }
    }
    return n;
}

// The pointer refers into the caller's vector, so keep that snapshot alive while using it. It is
// null when the action was not seen.
const testbed::NasRequest* lastOf(const std::vector<testbed::NasRequest>& all, const std::string& action) {
    const testbed::NasRequest* found = nullptr;
    for (const testbed::NasRequest& r : all) {
        if (r.action == action) {
            found = &r;
        }
    }
    return found;
}

class DaemonNasTest : public ::testing::Test {
protected:
    // The daemon is not started here, so a test can still add settings or seed the database. The
    // NAS comes first because its certificates and port are needed for the system roots and the
    // address.
    void SetUp() override {
        ASSERT_TRUE(m_env.start());
        m_daemon.setSystemRoots(m_env.certs().caPath());
        m_address = "127.0.0.1:" + std::to_string(m_env.port());
    }
    // Declared before the daemon and so destroyed after it: the NAS outlives the process that
    // talks to it.
    NasEnv m_env;
    DaemonHarness m_daemon;
    std::string m_address;
};

TEST_F(DaemonNasTest, SignInFailuresAndSuccess) {
    ASSERT_TRUE(m_daemon.start()) << m_daemon.stderrText();
    struct Case {
        const char* name;
        PObject request;
        int64_t code;  // expected "error_code"; 0 = none
    };
    // The failures run before the successes, all on one daemon, so the last two rows also show
    // that earlier refusals do not block a later sign-in. The unreachable case uses a port with no
    // listener.
    const std::vector<Case> cases = {
        {"wrong password", signIn(m_address, "admin", "nope"), 0x1002},
        {"two-step code required", signIn(m_address, "otpuser", "pw2"), 0x1007},
        {"wrong two-step code", signIn(m_address, "otpuser", "pw2", "000000"), 0x1009},
        {"unreachable NAS", signIn("127.0.0.1:" + std::to_string(unusedPort()), "admin", "pw"), 0x3000},
        {"two-step code accepted", signIn(m_address, "otpuser", "pw2", "123456"), 0},
        {"plain sign-in", signIn(m_address, "admin", "pw"), 0},
    };
    for (const Case& c : cases) {
        const PObject answer = m_daemon.ask(c.request);
        if (c.code == 0) {
            // Success is the absence of "error_code", not a zero in it. The "mh_id" comes from the
            // query_server_info answer, so the check also shows that this answer reached the
            // caller.
            EXPECT_FALSE(answer.hasMember("error_code")) << c.name << ": " << answer.toString();
            EXPECT_EQ(answer["mh_id"].asString(), "MH-SIM-0001") << c.name;
        } else {
            EXPECT_EQ(answer["error_code"].asInt64(), c.code) << c.name << ": " << answer.toString();
        }
    }
    // A sign-in answer that carries "error" fails, even with a code that reads as success.
    m_env.nas().once("auth_account", testbed::NasBehaviour::Error(1, "odd"));
    // The credentials are right and once() replaces a single answer. Code 1 has no meaning of its
    // own for the daemon's caller and ends up as the general 0x6000.
    const PObject odd = m_daemon.ask(signIn(m_address, "admin", "pw"));
    EXPECT_EQ(odd["error_code"].asInt64(), 0x6000) << odd.toString();

    // The credentials reached the NAS only inside TLS, and never the log in clear.
    for (const testbed::NasRequest& r : m_env.nas().requests()) {
        if (r.action == "auth_account") {
            EXPECT_TRUE(r.tls);
        }
    }
    // Both strings were part of an accepted sign-in above, so the daemon did handle them before
    // the log is searched.
    const std::string log = m_daemon.logText();
    EXPECT_EQ(log.find("pw2"), std::string::npos);
    EXPECT_EQ(log.find("123456"), std::string::npos);

    // A NAS that is too old.
    PObject old;
    old["mh_id"] = "MH-OLD";
    old["server"]["package_version"]["build"] = "4496";
    m_env.nas().on("query_server_info", testbed::NasBehaviour::Value(old));
    // The account is valid here; the build number alone turns the sign-in into 0x5002.
    EXPECT_EQ(m_daemon.ask(signIn(m_address, "admin", "pw"))["error_code"].asInt64(), 0x5002);
    // Put back so that the certificate cases below fail because of the certificate and not the
    // version.
    old["server"]["package_version"]["build"] = "5557";
    m_env.nas().on("query_server_info", testbed::NasBehaviour::Value(old));

    // A certificate that does not name the typed address, with its detail for the wizard.
    m_env.nas().setIdentity(m_env.certs().wrongName.cert_path, m_env.certs().wrongName.key_path);
    // The identity changes while the NAS keeps running, so the same address now presents another
    // certificate. A name mismatch gives 0x3004, while an untrusted issuer gives 0x3002 further
    // down.
    const PObject wrongName = m_daemon.ask(signIn(m_address, "admin", "pw"));
    EXPECT_EQ(wrongName["error_code"].asInt64(), 0x3004) << wrongName.toString();
    EXPECT_EQ(wrongName["error"]["hostname"].asString(), "127.0.0.1") << wrongName.toString();
    EXPECT_TRUE(wrongName["error"].hasMember("subject")) << wrongName.toString();
    // A certificate no trusted CA signed.
    m_env.nas().setIdentity(m_env.certs().selfSigned.cert_path, m_env.certs().selfSigned.key_path);
    const PObject untrusted = m_daemon.ask(signIn(m_address, "admin", "pw"));
    EXPECT_EQ(untrusted["error_code"].asInt64(), 0x3002) << untrusted.toString();
    EXPECT_EQ(untrusted["error"]["hostname"].asString(), "127.0.0.1") << untrusted.toString();
    EXPECT_TRUE(untrusted["error"].hasMember("subject")) << untrusted.toString();
    // Accepted when the user allows an untrusted certificate.
    EXPECT_FALSE(m_daemon.ask(signIn(m_address, "admin", "pw", "", true)).hasMember("error_code"));
    // The exit status is checked as well: the refusals above must leave a daemon that still ends
    // normally.
    EXPECT_EQ(m_daemon.stop(), 0);
}

// The SHA-256 fingerprint of a PEM certificate file, "AB:CD:...".
std::string fingerprintOf(const std::string& pemPath) {
    FILE* f = fopen(pemPath.c_str(), "r");
    if (f == nullptr) return {};
    // Null when the file holds no certificate. The digest is then skipped, X509_free() accepts the
    // null, and the caller gets an empty string.
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    std::string out;
    // The digest covers the certificate's DER form, so the PEM text's line breaks do not affect
    // it.
    if (cert != nullptr && X509_digest(cert, EVP_sha256(), md, &len) == 1) {
        static const char hex[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < len; ++i) {
            if (i > 0) out.push_back(':');
            // High half first, then the low half: byte 0xAB gives hex[10] and hex[11], "AB". The
            // 32 bytes of SHA-256 make 64 digits and 31 colons, 95 characters.
            out.push_back(hex[md[i] >> 4]);
            out.push_back(hex[md[i] & 15]);
        }
    }
    X509_free(cert);
    return out;
}

TEST_F(DaemonNasTest, ProceedAnywayPinsTheCertificateTheUserWasShown) {
    ASSERT_TRUE(m_daemon.start()) << m_daemon.stderrText();
    const std::string wrongName = fingerprintOf(m_env.certs().wrongName.cert_path);
    const std::string selfSigned = fingerprintOf(m_env.certs().selfSigned.cert_path);
    // An unreadable certificate file would give an empty text, and two equal fingerprints could
    // not show which certificate was pinned; either would make the checks below meaningless.
    ASSERT_FALSE(wrongName.empty());
    ASSERT_NE(wrongName, selfSigned);
    // Sends what the wizard would after the user chose to proceed: untrusted certificates allowed,
    // but with the fingerprint of the one that was shown.
    auto pinned = [&](const std::string& fingerprint) {
        PObject request = signIn(m_address, "admin", "pw", "", true);
        request["ssl_signature"] = fingerprint;
        return m_daemon.ask(request);
    };

    // Both certificate failures name the certificate presented.
    m_env.nas().setIdentity(m_env.certs().wrongName.cert_path, m_env.certs().wrongName.key_path);
    const PObject mismatch = m_daemon.ask(signIn(m_address, "admin", "pw"));
    EXPECT_EQ(mismatch["error_code"].asInt64(), 0x3004) << mismatch.toString();
    EXPECT_EQ(mismatch["error"]["fingerprint"].asString(), wrongName) << mismatch.toString();
    m_env.nas().setIdentity(m_env.certs().selfSigned.cert_path, m_env.certs().selfSigned.key_path);
    const PObject untrusted = m_daemon.ask(signIn(m_address, "admin", "pw"));
    EXPECT_EQ(untrusted["error_code"].asInt64(), 0x3002) << untrusted.toString();
    EXPECT_EQ(untrusted["error"]["fingerprint"].asString(), selfSigned) << untrusted.toString();

    // Accepting the one shown signs in (the form of the text does not matter) ...
    std::string lower = selfSigned;
    // The cast to unsigned char is needed because std::tolower() is undefined for negative values
    // other than EOF.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(pinned(selfSigned).hasMember("error_code"));
    EXPECT_FALSE(pinned(lower).hasMember("error_code"));
    // ... and a certificate the NAS presents later is refused, the new one named.
    m_env.nas().setIdentity(m_env.certs().wrongName.cert_path, m_env.certs().wrongName.key_path);
    // Earlier sign-ins in this test have already reached the NAS, so the check compares with this
    // count and not with zero.
    const size_t authBefore = countOf(m_env.nas(), "auth_account");
    const PObject changed = pinned(selfSigned);
    // Allowing untrusted certificates does not override the pin: a different certificate gives
    // 0x3003, and the answer carries the fingerprint now presented so that the user can be asked
    // again.
    EXPECT_EQ(changed["error_code"].asInt64(), 0x3003) << changed.toString();
    EXPECT_EQ(changed["error"]["fingerprint"].asString(), wrongName) << changed.toString();
    EXPECT_EQ(countOf(m_env.nas(), "auth_account"), authBefore);  // the password never went out
    // A text that is no fingerprint pins nothing it could match.
    const PObject notAFingerprint = pinned("not a fingerprint");
    // A malformed pin is refused like a wrong one. If it were treated as no pin, the allowed
    // untrusted certificate would let this sign-in through.
    EXPECT_EQ(notAFingerprint["error_code"].asInt64(), 0x3003) << notAFingerprint.toString();
    EXPECT_EQ(m_daemon.stop(), 0);
}

// One daemon serves the whole sequence, and the order matters: the listings need the sign-in
// before them, and the later status checks need the restore that ran earlier.
TEST_F(DaemonNasTest, TheTenActions) {
    ASSERT_TRUE(m_daemon.start()) << m_daemon.stderrText();
    // Before any sign-in the NAS cannot be asked: null answers, never a crash.
    EXPECT_TRUE(m_daemon.ask(DaemonHarness::action("list_device_task")).isNull());

    const PObject info = m_daemon.ask(DaemonHarness::action("get_system_info"));
    EXPECT_EQ(info["device"]["arch"].asString(), "x64");
    EXPECT_FALSE(m_daemon.ask(signIn(m_address, "admin", "pw")).hasMember("error_code"));

    const PObject tasks = m_daemon.ask(DaemonHarness::action("list_device_task"));
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(tasks["tasks"].asArray().size(), 1u) << tasks.toString();
    EXPECT_EQ(tasks["tasks"][size_t(0)]["task_name"].asString(), "Studio Mac");
    EXPECT_FALSE(tasks.hasMember("error_code"));

    PObject listVersions = DaemonHarness::action("list_task_version");
    listVersions["task_id"] = 1;
    listVersions["device_id"] = 2;
    listVersions["lang"] = "enu";
    const PObject versions = m_daemon.ask(listVersions);
    EXPECT_EQ(versions["versions"][size_t(0)]["version_id"].asUInt64(), 10u) << versions.toString();
    {
        const auto all = m_env.nas().requests();
        const testbed::NasRequest* sent = lastOf(all, "list_task_version");
        ASSERT_NE(sent, nullptr);
        const PObject& req = sent->request;
        // The daemon adds this flag and the signed-in account itself; neither is in the request
        // above. No "filter" is made up when the caller gave none.
        EXPECT_EQ(req["with_mac_apfs_only"].asUInt64(), 1u);
        EXPECT_FALSE(req.hasMember("filter"));
        EXPECT_EQ(req["username"].asString(), "admin");
    }
    // The same request again, now with a filter, which must travel on to the NAS unchanged.
    listVersions["filter"]["offset"] = 5;
    m_daemon.ask(listVersions);
    {
        const auto all = m_env.nas().requests();
        const PObject& req = lastOf(all, "list_task_version")->request;
        EXPECT_EQ(req["filter"]["offset"].asUInt64(), 5u);
    }

    const PObject volumes = m_daemon.ask(DaemonHarness::action("get_volume_info"));
    Json::Value layout;
    Json::Reader reader;
    // The layout is JSON text inside a string member, so it has to be parsed a second time.
    ASSERT_TRUE(reader.parse(volumes["local_layout_str"].asString(), layout)) << volumes.toString();
    EXPECT_TRUE(layout.isMember("apfs_containers"));

    // start_recovery: a plan that does not parse never reaches the NAS.
    PObject start = DaemonHarness::action("start_recovery");
    start["mapping_info"] = "{not json";
    start["task_id"] = 1;
    start["device_id"] = 2;
    start["version_id"] = 10;
    start["restore_mode"] = 1;
    EXPECT_EQ(m_daemon.ask(start)["error_code"].asInt64(), 0x6000);
    // Zero requests show that the plan is parsed before the NAS is asked to open a restore.
    EXPECT_EQ(countOf(m_env.nas(), "image_restore"), 0u);

    // NAS refusals, including an "error" whose code would read as success.
    start["mapping_info"] = "{}";
    m_env.nas().once("image_restore", testbed::NasBehaviour::Error(0x2001, "quota"));
    // The NAS's 0x2001 is translated to 0x7001, while code 1 and an answer without a task id both
    // become 0x6000.
    EXPECT_EQ(m_daemon.ask(start)["error_code"].asInt64(), 0x7001);
    m_env.nas().once("image_restore", testbed::NasBehaviour::Error(1, "odd"));
    EXPECT_EQ(m_daemon.ask(start)["error_code"].asInt64(), 0x6000);
    m_env.nas().once("image_restore", testbed::NasBehaviour::Value(PObject(PObject::map_type{})));
    EXPECT_EQ(m_daemon.ask(start)["error_code"].asInt64(), 0x6000);  // no running task id
    // None of the refused starts may leave the daemon marked as restoring, or the accepted start
    // below would be turned away.
    EXPECT_FALSE(m_daemon.ask(DaemonHarness::action("get_recovery_status"))["recovering"].asBool());

    // Accepted: the restore is queued; its end is reported to the NAS. While
    // that report is slow, a second start is refused without asking the NAS.
    PObject running;
    running["running_task_id"] = 99;
    // The two answers are used in order: the first opens the restore as task 99, the second
    // answers its end report after two seconds. That delay keeps the daemon busy long enough for
    // the second start.
    m_env.nas().once("image_restore", testbed::NasBehaviour::Value(running));
    m_env.nas().once("image_restore", testbed::NasBehaviour::Value(PObject(PObject::map_type{})).withDelay(2000ms));
    const PObject accepted = m_daemon.ask(start);
    EXPECT_TRUE(accepted.isNull()) << accepted.toString();
    const size_t asked = countOf(m_env.nas(), "image_restore");
    // Refused because the first restore has not finished reporting. The request count below
    // confirms that the NAS did not hear of it.
    EXPECT_EQ(m_daemon.ask(start)["error_code"].asInt64(), 0x6000);
    PObject status;
    testbed::waitUntil(
        [&] {
            // Kept outside the lambda so that the checks below see the last answer polled, and say
            // what it held if the wait ran out.
            status = m_daemon.ask(DaemonHarness::action("get_recovery_status"));
            return !status["recovering"].asBool();
        },
        10s, 100ms);
    // No kernel extension is loaded here: the command runner cannot open it.
    EXPECT_EQ(status["restore_status"].asString(), "error") << status.toString();
    EXPECT_EQ(status["error"]["code"].asInt64(), 0xB004);
    EXPECT_EQ(countOf(m_env.nas(), "image_restore"), asked + 1);  // only the end report
    {
        // A new snapshot, since the list taken earlier does not contain the end report.
        const auto all = m_env.nas().requests();
        const PObject& report = lastOf(all, "image_restore")->request;
        EXPECT_EQ(report["subaction"].asString(), "check_complete");
        EXPECT_EQ(report["running_task_id"].asUInt64(), 99u);
        EXPECT_EQ(report["status"].asString(), "error");
    }

    const PObject ma = m_daemon.ask(DaemonHarness::action("start_migration_assistant"));
    // Here "error" is the number itself and not an object with a code, unlike in the status answer
    // above. The code is the same 0xB004.
    EXPECT_EQ(ma["error"].asInt64(), 0xB004);
    EXPECT_FALSE(ma["ready"].asBool());
    // The restore has ended: a late cancel leaves its result alone.
    EXPECT_TRUE(m_daemon.ask(DaemonHarness::action("recovery_cancel")).isNull());
    EXPECT_EQ(m_daemon.ask(DaemonHarness::action("get_recovery_status"))["restore_status"].asString(), "error");

    // remove_credential deletes the key of the saved secrets: what it protected
    // no longer decrypts. A second removal finds nothing and succeeds too.
    setenv("STOWMERE_ROOT", m_daemon.root().c_str(), 1);
    std::string stored;
    // Encrypted in this process, not by the daemon. Both use the simulated Mac under
    // STOWMERE_ROOT, so they share the key that the daemon is about to delete.
    ASSERT_EQ(encryptSecret("saved-password", SystemDB::kSecretKeyName, stored), 0);
    // The round trip is proved first, so that the failed decryption after the removal can be put
    // down to the removal.
    ASSERT_EQ(decryptSecret(stored, SystemDB::kSecretKeyName), "saved-password");
    EXPECT_TRUE(m_daemon.ask(DaemonHarness::action("remove_credential")).isNull());
    EXPECT_EQ(decryptSecret(stored, SystemDB::kSecretKeyName), "");
    EXPECT_TRUE(m_daemon.ask(DaemonHarness::action("remove_credential")).isNull());
    unsetenv("STOWMERE_ROOT");
    EXPECT_EQ(m_daemon.stop(), 0);
}

// ---- start_recovery with a plan, in process ----------------------------------

VolumeInfo planVolume(const std::string& alias, const std::string& uuid) {
    // All planned volumes share one device name; the tests tell them apart by alias and uuid.
    VolumeInfo volume;
    volume.alias_name = alias;
    volume.volume_name = uuid;
    volume.device_name = "disk9s1";
    return volume;
}

// Builds a system and data pair from one uuid: "X" gives the volumes "X-S" and "X-D" and an image
// name ending in "_X.img".
APFSVolumeGroup planGroup(const std::string& systemAlias, const std::string& uuid) {
    APFSVolumeGroup group;
    group.uuid = uuid;
    group.image_name = "C9000000-0000-4000-8000-000000000009_" + uuid + ".img";
    group.apfs_volumes = {planVolume(systemAlias, uuid + "-S"), planVolume(systemAlias + " - Data", uuid + "-D")};
    // Index 0 is the system volume, and its alias is the name the NAS is given for the group:
    // "Alpha HD", not "Alpha HD - Data".
    group.system_volume_idx = 0;
    return group;
}

// The NAS hears of the plan's groups first, then its single volumes (each in
// the plan's order), and of Migration Assistant only when the system group is
// restored; the plan and the encryption choice are kept for the restore.
TEST(StartRecoveryTest, PlanAndEncryptionReachTheNasAndTheRestore) {
    // The restore writes its log and working files under the root of the
    // simulated Mac (the demo's), against whose disks the plan is checked.
    testbed::SimulatedMac mac(testbed::SimulatedMac::sourceFile("testbed/demo/mac-state.json"));
    ASSERT_TRUE(mac.ok());
    NasEnv env;
    ASSERT_TRUE(env.start());
    // The handler runs in this process, so the process-wide connection has to point at the
    // simulated NAS before the first request.
    testbed::useSimulatedNas(env.port());
    PObject running;
    running["running_task_id"] = 99;

    MappingInfo plan;
    // Beta is inserted first but expected second, so the order sent is that of the map's keys and
    // not of insertion.
    plan.asr_vgs[planGroup("Beta HD", "B0000000-0000-4000-8000-00000000000B")].container_identifier = "disk3";
    plan.asr_vgs[planGroup("Alpha HD", "A0000000-0000-4000-8000-00000000000A")].container_identifier = "disk3";
    // Its name sorts before the groups', but single volumes come after them.
    plan.asr_volumes[planVolume("Aardvark", "F0000000-0000-4000-8000-000000000001")].container_identifier = "disk3";
    // Set in both cases. Whether the NAS hears of it depends on restore_system alone, which the
    // second case proves.
    plan.system_vg = planGroup("Macintosh HD", "E0000000-0000-4000-8000-000000000005");

    struct Case {
        const char* name;
        bool encrypt;
        bool restoreSystem;
    };
    // Both flags flip between the cases. The data manager is one shared instance, so the second
    // case also shows that values kept from the first are replaced.
    for (const Case& c : {Case{"encrypted, with the system", true, true}, Case{"plain, without it", false, false}}) {
        SCOPED_TRACE(c.name);
        // Queued anew for each case, as once() serves a single request: first the opening, then
        // the end report.
        env.nas().once("image_restore", testbed::NasBehaviour::Value(running));
        env.nas().once("image_restore", testbed::NasBehaviour::Value(PObject(PObject::map_type{})));
        plan.restore_system = c.restoreSystem;
        PObject request = DaemonHarness::action("start_recovery");
        // Serialized after restore_system was set, so each case sends its own plan text.
        request["mapping_info"] = plan.toString();
        request["device_id"] = 2;
        request["task_id"] = 1;
        request["version_id"] = 10;
        request["restore_mode"] = 1;
        request["encrypt"] = c.encrypt;
        // The NAS's request list keeps growing over both cases; requests from this index on belong
        // to the current one.
        const size_t before = env.nas().requests().size();
        PObject response;
        ASSERT_EQ(ServiceStartRecoveryHandler().handle(request, response), 0) << response.toString();
        EXPECT_TRUE(response.isNull());
        // The queued restore ends with its report to the NAS.
        RecoveryWorker* worker = RecoveryWorker::getInstance();
        // handle() returns while the restore is still queued. Checking before the worker is idle
        // could miss the end report and would leave work running into the next case.
        testbed::waitUntil([&] { return !worker->isBusy(); });
        ASSERT_FALSE(worker->isBusy());

        RecoveryDataManager& data = RecoveryDataManager::getInstance();
        EXPECT_EQ(data.isEncryptedTransfer(), c.encrypt);
        // Read back after the restore has ended: the plan has survived the trip through text and
        // is still held.
        const MappingInfo kept = data.getVolumeMappingInfo();
        EXPECT_EQ(kept.asr_vgs.size(), 2u);
        EXPECT_EQ(kept.asr_volumes.size(), 1u);
        EXPECT_EQ(kept.restore_system, c.restoreSystem);
        EXPECT_EQ(kept.system_vg.uuid, plan.system_vg.uuid);

        const auto all = env.nas().requests();
        std::vector<PObject> sent;
        for (size_t i = before; i < all.size(); ++i) {
            if (all[i].action == "image_restore") {
                sent.push_back(all[i].request);
            }
        }
        // One opening request and one end report. It is asserted because both elements are indexed
        // below.
        ASSERT_EQ(sent.size(), 2u);
        const PObject& open = sent[0];
        EXPECT_FALSE(open.hasMember("subaction"));
        EXPECT_EQ(open["device_id"].asUInt64(), 2u);
        EXPECT_EQ(open["task_id"].asUInt64(), 1u);
        EXPECT_EQ(open["version_id"].asUInt64(), 10u);
        EXPECT_EQ(open["restore_mode"].asUInt64(), 1u);
        const PObject& partitions = open["mac_restore_partitions"];
        // Two groups and one single volume make three. The system group is not among them, even
        // when it is restored; it is named in a member of its own.
        ASSERT_EQ(partitions.asArray().size(), 3u) << open.toString();
        EXPECT_EQ(partitions[size_t(0)]["alias_name"].asString(), "Alpha HD");
        EXPECT_EQ(partitions[size_t(1)]["alias_name"].asString(), "Beta HD");
        EXPECT_EQ(partitions[size_t(2)]["alias_name"].asString(), "Aardvark");
        EXPECT_EQ(open.hasMember("migration_assistant"), c.restoreSystem);
        EXPECT_EQ(open["migration_assistant"].asBool(), c.restoreSystem);
        // Presence is checked as well as value, because a missing member reads as an empty string
        // and the value check alone would not notice an empty one being sent.
        EXPECT_EQ(open.hasMember("mac_system_volume_name"), c.restoreSystem);
        EXPECT_EQ(open["mac_system_volume_name"].asString(), c.restoreSystem ? "Macintosh HD" : "");
        EXPECT_EQ(sent[1]["subaction"].asString(), "check_complete");
        EXPECT_EQ(sent[1]["running_task_id"].asUInt64(), 99u);
    }
    // These objects live as long as the process, so the connection, the plan and the encryption
    // choice are reset here for whatever test runs next.
    ConnectionManager::getInstance().clearConnectionInfo();
    RecoveryDataManager::getInstance().resetRestoreData();
    RecoveryDataManager::getInstance().setEncryptedTransfer(false);
    // The log lies under the simulated Mac's root, so the logger is shut down before mac goes out
    // of scope.
    Logger::Destroy();
}

// Without the fixture, whose NAS would already be up: here the NAS has to be down when the daemon
// starts.
TEST(DaemonStatusReportTest, NasDownThenUpGetsTheReportOnce) {
    DaemonHarness d;
    // A hundred tries 200 ms apart leave about 20 seconds of retrying, enough for the NAS to be
    // started in the middle of it.
    d.setSetting("status_report_tries", "100");
    d.setSetting("status_report_interval_ms", "200");
    // Chosen before anything listens on it, since the saved task must name the port on which the
    // NAS later appears.
    const uint16_t port = unusedPort();
    seedSavedTask(d, port);
    ASSERT_TRUE(d.start()) << d.stderrText();
    // Waiting for the second try shows that the daemon has failed against the absent NAS and is
    // retrying, before the NAS is brought up.
    ASSERT_TRUE(d.waitForLog("(try count: 2)", 10s)) << d.logText();

    NasEnv env;
    ASSERT_TRUE(env.start(port));
    env.nas().on("image_restore", testbed::NasBehaviour::Value(PObject(PObject::map_type{})));
    ASSERT_TRUE(d.waitForLog("restarted successfully", 15s)) << d.logText();
    // By now the reporting has ended, so the count below is final and a duplicate report would
    // show.
    ASSERT_TRUE(d.waitForLog("[server status] detached", 5s));

    EXPECT_EQ(countOf(env.nas(), "image_restore", "check_complete"), 1u);
    const auto all = env.nas().requests();
    const PObject& report = lastOf(all, "image_restore")->request;
    // Task 77, "complete" and 1203 come from the seeded database, as do the account and password:
    // nobody signed in during this test.
    EXPECT_EQ(report["running_task_id"].asUInt64(), 77u);
    EXPECT_EQ(report["status"].asString(), "complete");
    EXPECT_EQ(report["log"]["code"].asInt64(), 1203);
    EXPECT_EQ(report["username"].asString(), "admin");
    EXPECT_EQ(report["password"].asString(), "pw");
    // A delivered report removes the saved task's database. When all tries fail it stays, as the
    // next test checks.
    EXPECT_FALSE(std::filesystem::exists(d.workingSpace() + "/system-db.sqlite"));
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(DaemonNasTest, FailingReportLeavesTheSignedInAccountAlone) {
    m_daemon.setSetting("status_report_tries", "6");
    m_daemon.setSetting("status_report_interval_ms", "300");
    // Set with on() and not once(), so each try is refused and the daemon uses up its six.
    m_env.nas().on("image_restore", testbed::NasBehaviour::Error(0x2000, "busy"));
    seedSavedTask(m_daemon, m_env.port());
    ASSERT_TRUE(m_daemon.start()) << m_daemon.stderrText();
    // The saved task belongs to admin, so signing in as otpuser makes it visible which account
    // later requests use.
    EXPECT_FALSE(m_daemon.ask(signIn(m_address, "otpuser", "pw2", "123456")).hasMember("error_code"));
    ASSERT_TRUE(m_daemon.waitForLog("[server status] detached", 20s)) << m_daemon.logText();
    // At least two reports show that the refusal was retried. The exact number is left open.
    EXPECT_GE(countOf(m_env.nas(), "image_restore", "check_complete"), 2u);

    // Later requests still travel with the account signed in meanwhile.
    const PObject tasks = m_daemon.ask(DaemonHarness::action("list_device_task"));
    EXPECT_EQ(tasks["tasks"].asArray().size(), 1u) << tasks.toString();
    const auto all = m_env.nas().requests();
    // "admin" here would mean that the report's saved account had replaced the one signed in.
    EXPECT_EQ(lastOf(all, "list_device_task")->request["username"].asString(), "otpuser");
    // The report was not delivered, so the saved task has to remain on disk.
    EXPECT_TRUE(std::filesystem::exists(m_daemon.workingSpace() + "/system-db.sqlite"));
    EXPECT_EQ(m_daemon.stop(), 0);
}

}  // namespace
