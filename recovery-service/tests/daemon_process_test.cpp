// recovery-daemon as a process: socket mode, stop on SIGTERM, misuse of the
// socket, callers that are not allowed, and the repeat of an interrupted
// status report when the NAS cannot be reached.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "daemon-harness.h"
#include "lib/ipc/ipc.h"
#include "recovery-service/control-utility.h"
#include "recovery-service/system-db/system-db.h"
#include "testbed/support/privacy-database.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

using daemontest::DaemonHarness;
using daemontest::seedSavedTask;
using daemontest::unusedPort;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Runs `body` in a child that dropped to nobody; its exit status.
template <class F>
int asNobody(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(100);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(DaemonProcessTest, SocketIsWorldWritableAndSigtermStopsCleanly) {
    DaemonHarness d;
    ASSERT_TRUE(d.start()) << d.stderrText();
    struct stat st {};
    ASSERT_EQ(stat(d.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_NE(d.stderrText().find("Stowmere recovery service start"), std::string::npos);

    const PObject info = d.ask(DaemonHarness::action("get_system_info"));
    EXPECT_EQ(info["device"]["arch"].asString(), "x64");
    EXPECT_EQ(info["device"]["os"].asInt64(), 5);          // macOS 14
    EXPECT_FALSE(info["device"]["kext_status"].asBool());  // no kernel-extension backend yet
    EXPECT_TRUE(info["device"]["m1_boot_security"].asBool());
    EXPECT_FALSE(info.hasMember("error_code"));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // within one 3-second wait
    EXPECT_FALSE(std::filesystem::exists(d.socketPath()));
    EXPECT_NE(d.stderrText().find("SFB recovery service stops"), std::string::npos);
    // No saved task: the status thread skipped and removed the database file.
    EXPECT_NE(d.logText().find("skip update server status"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d.workingSpace() + "/system-db.sqlite"));
}

TEST(DaemonProcessTest, WorkingSpaceThatIsAFileStopsTheStart) {
    DaemonHarness d;
    std::filesystem::remove_all(d.workingSpace());
    std::ofstream(d.workingSpace()) << "not a folder";
    EXPECT_FALSE(d.start(5s));
    EXPECT_NE(d.stderrText().find("Failed to initialize"), std::string::npos) << d.stderrText();
}

TEST(DaemonProcessTest, MisuseIsAnsweredOrDroppedAndTheNextClientIsServed) {
    DaemonHarness d;
    ASSERT_TRUE(d.start()) << d.stderrText();

    struct Case {
        const char* name;
        PObject request;
    };
    PObject noAction;
    noAction["login_user"] = "x";
    PObject intAction;
    intAction["action"] = 5;
    PObject unknown = DaemonHarness::action("format_everything");
    for (const Case& c : {Case{"null", PObject()}, Case{"no action", noAction}, Case{"integer action", intAction},
                          Case{"unknown action", unknown}}) {
        PObject answer;
        ASSERT_TRUE(d.ask(c.request, answer)) << c.name;
        EXPECT_TRUE(answer.isNull()) << c.name << ": " << answer.toString();
    }

    // Connect and close without a word.
    {
        IPCSender sender;
        ASSERT_EQ(sender.connect(d.socketPath()), 0);
    }
    // A request carrying a file reference: the daemon sets no receive
    // location, so the decoder refuses the file and nothing is answered.
    const std::string payload = d.root() + "/payload.bin";
    std::ofstream(payload) << "0123456789";
    {
        PObject request = DaemonHarness::action("get_system_info");
        PObject::binary_type file;
        file.path = payload;
        file.length = 10;
        request["upload"] = file;
        PObject answer;
        EXPECT_FALSE(d.ask(request, answer)) << answer.toString();
    }
    const PObject info = d.ask(DaemonHarness::action("get_recovery_status"));
    EXPECT_FALSE(info["recovering"].asBool()) << info.toString();
    EXPECT_TRUE(info.hasMember("recovering"));
    EXPECT_NE(d.logText().find("failed to receive request"), std::string::npos);
    EXPECT_NE(d.logText().find("file content refused"), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonProcessTest, AnIdleClientHoldsOthersOnlyUntilTheRequestTimeout) {
    DaemonHarness d;
    d.setSetting("request_timeout", "3");
    ASSERT_TRUE(d.start()) << d.stderrText();
    const size_t sockets = testbed::openSockets(d.pid());
    IPCSender idle;
    ASSERT_EQ(idle.connect(d.socketPath()), 0);
    // The daemon holds one more socket once it accepted the idle client, and then waits on it.
    ASSERT_TRUE(testbed::waitUntil([&] { return testbed::openSockets(d.pid()) > sockets; }));

    const auto before = std::chrono::steady_clock::now();
    PObject answer;
    ASSERT_TRUE(d.ask(DaemonHarness::action("get_recovery_status"), answer));
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(answer.hasMember("recovering"));
    EXPECT_GE(waited, 2s);   // it did wait for the idle one...
    EXPECT_LT(waited, 10s);  // ...but only about the time-out, tested every 3 seconds
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonProcessTest, CallerOutsideTheAdministratorsIsRefused) {
    DaemonHarness d;
    d.setSetting("admin_group", "root");
    ASSERT_TRUE(d.start()) << d.stderrText();
    // Let the unprivileged child reach the socket.
    chmod(d.root().c_str(), 0755);
    chmod((d.root() + "/tmp").c_str(), 0755);

    const std::string socketPath = d.socketPath();
    const int code = asNobody([&]() {
        IPCSender sender;
        if (sender.connect(socketPath) != 0) {
            return 1;
        }
        PObject answer;
        if (sender.send(DaemonHarness::action("recovery_cancel"), true, answer) != 0) {
            return 2;
        }
        return answer["error_code"].asInt64() == 0x1005 ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_NE(d.logText().find("refused caller before reading its request: uid 65534"), std::string::npos);
    // The refused request did not run: nothing was cancelled.
    const PObject status = d.ask(DaemonHarness::action("get_recovery_status"));
    EXPECT_FALSE(status.hasMember("restore_status")) << status.toString();
    EXPECT_EQ(d.stop(), 0);
}

// A caller outside the administrators that connects and says nothing is
// refused at once: an administrator connecting after it is served while the
// silent one still holds its connection, and the silent one finds the
// refusal waiting when it finally writes.
TEST(DaemonProcessTest, SilentCallerOutsideTheAdministratorsDoesNotHoldTheService) {
    DaemonHarness d;
    d.setSetting("admin_group", "root");
    d.setSetting("request_timeout", "600");  // a held service would keep everyone waiting this long
    ASSERT_TRUE(d.start()) << d.stderrText();
    chmod(d.root().c_str(), 0755);
    chmod((d.root() + "/tmp").c_str(), 0755);

    int connected[2];
    int go[2];
    ASSERT_EQ(pipe(connected), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string socketPath = d.socketPath();
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(100);
        }
        IPCSender sender;
        if (sender.connect(socketPath) != 0) {
            _exit(1);
        }
        (void)!write(connected[1], "c", 1);
        char c = 0;
        (void)!read(go[0], &c, 1);  // silent until the administrator was served
        PObject answer;
        if (sender.send(DaemonHarness::action("recovery_cancel"), true, answer) != 0) {
            _exit(2);
        }
        _exit(answer["error_code"].asInt64() == 0x1005 ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    char c = 0;
    ASSERT_EQ(read(connected[0], &c, 1), 1);

    IPCSender admin;
    ASSERT_EQ(admin.connect(socketPath), 0);
    admin.setTimeout(30);  // far below the daemon's request time-out
    PObject answer;
    const bool answered = admin.send(DaemonHarness::action("get_recovery_status"), true, answer) == 0;
    (void)!write(go[1], "g", 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {connected[0], connected[1], go[0], go[1]}) {
        close(fd);
    }
    EXPECT_TRUE(answered) << "the administrator waited behind the silent caller";
    EXPECT_TRUE(answer.hasMember("recovering")) << answer.toString();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the silent caller did not find the refusal";
    EXPECT_NE(d.logText().find("refused caller before reading its request: uid 65534"), std::string::npos);
    EXPECT_FALSE(d.ask(DaemonHarness::action("get_recovery_status")).hasMember("restore_status"));
    EXPECT_EQ(d.stop(), 0);
}

TEST(DaemonProcessTest, ClientsSendPasswordsOnlyToARootService) {
    testbed::TempRoot tmp("srp");
    ASSERT_TRUE(tmp.ok());
    const std::string dir = tmp.path();
    chmod(dir.c_str(), 0777);
    const std::string path = dir + "/fake.sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t server = fork();
    if (server == 0) {
        // A look-alike service run by an unprivileged user.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(100);
        }
        IPCListener listener;
        if (listener.prepare(path) != 0) {
            _exit(101);
        }
        (void)!write(ready[1], "r", 1);
        for (int i = 0; i < 2; ++i) {
            while (!listener.isReady()) {}
            int fd = listener.accept();
            IPCSender peer;
            peer.assign(fd);
            PObject request;
            if (peer.recv(request) == 0) {
                peer.send(request);  // echo
            }
        }
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    PObject withSecret = DaemonHarness::action("auth_account");
    withSecret["password"] = "s3cret";
    PObject answer;
    {
        IPCSender sender;
        ASSERT_EQ(sender.connect(path), 0);
        EXPECT_EQ(sender.verifyPeerIsRoot(), -1);
        EXPECT_EQ(sender.send(withSecret, true, answer), -1);
    }
    {
        IPCSender sender;
        ASSERT_EQ(sender.connect(path), 0);
        EXPECT_EQ(sender.send(DaemonHarness::action("get_system_info"), true, answer), 0);
        EXPECT_EQ(answer["action"].asString(), "get_system_info");
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

// The CA bundle of a Mac without a login keychain for root: the export ends
// with a non-zero status but writes the other keychains' certificates, and
// the daemon starts.
TEST(DaemonProcessTest, StartsWithoutALoginKeychain) {
    DaemonHarness d;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nUk9PVA==\n-----END CERTIFICATE-----\n";
    std::ofstream(d.root() + "/System/Library/Keychains/SystemRootCertificates.keychain") << pem;
    std::filesystem::remove(d.root() + "/home/Library/Keychains/login.keychain-db");
    ASSERT_TRUE(d.start()) << d.stderrText();
    EXPECT_TRUE(d.ask(DaemonHarness::action("get_recovery_status")).hasMember("recovering"));
    EXPECT_EQ(daemontest::readFile(d.workingSpace() + "/certs.pem"), pem);
    EXPECT_NE(d.logText().find("certificate export ended with 50"), std::string::npos) << d.logText();
    EXPECT_EQ(d.stop(), 0);
}

// A prefetch volume left by an earlier run is deleted at start; when there is
// none, no delete runs.
TEST(DaemonProcessTest, LeftOverPrefetchVolumeIsDeletedOnlyWhenListed) {
    for (const bool leftOver : {false, true}) {
        SCOPED_TRACE(leftOver ? "left over" : "none");
        DaemonHarness d;
        if (leftOver) {
            Json::Value state;
            std::ifstream(d.statePath()) >> state;
            Json::Value volume;
            volume["identifier"] = "disk1s6";
            volume["name"] = "SFB_Backup_Recovery_Reserved";
            volume["uuid"] = "B2000000-0000-4000-8000-000000000016";
            state["containers"][0]["volumes"].append(volume);
            std::ofstream(d.statePath()) << state.toStyledString();
        }
        ASSERT_TRUE(d.start()) << d.stderrText();
        EXPECT_TRUE(d.ask(DaemonHarness::action("get_recovery_status")).hasMember("recovering"));
        std::vector<std::string> deletes;
        for (const std::string& line : d.commands()) {
            if (line.find("deleteVolume") != std::string::npos) {
                deletes.push_back(line);
            }
        }
        if (leftOver) {
            EXPECT_EQ(deletes, std::vector<std::string>{"diskutil apfs deleteVolume disk1s6"});
            Json::Value state;
            std::ifstream(d.statePath()) >> state;
            EXPECT_EQ(state["containers"][0]["volumes"].size(), 5u);
        } else {
            EXPECT_TRUE(deletes.empty()) << deletes.size() << " deletes, first: " << deletes.front();
        }
        EXPECT_EQ(d.logText().find("failed to delete restore prefetch volume"), std::string::npos);
        EXPECT_EQ(d.stop(), 0);
    }
}

// get_system_info on Intel and Apple-silicon Macs: the boot policy of the
// booted volume group (through arch and bputil) and full disk access.
TEST(DaemonProcessTest, SystemInfoBootPolicyAndFullDiskAccess) {
    const std::string group = "C2000000-0000-4000-8000-000000000011";  // the boot volume's group
    struct Case {
        const char* name;
        bool arm;
        const char* version;
        const char* groupMode;  // the booted group's own mode, or null for the machine's "Full"
        bool noBootVolume;
        int access;  // the privacy database's auth value for the daemon; -1: no database
        const char* arch;
        int64_t os;
        bool bootSecurity;
        bool fdaStatus;
        std::string policyCommand;  // the bputil line run, or empty for none
    };
    const Case cases[] = {
        {"Intel", false, "14.2.1", nullptr, false, 0, "x64", 5, true, false, ""},
        {"Intel with full disk access", false, "14.2.1", nullptr, false, 2, "x64", 5, true, true, ""},
        {"Intel without a privacy database", false, "14.2.1", nullptr, false, -1, "x64", 5, true, true, ""},
        {"macOS 12 asks for no full disk access", false, "12.6", nullptr, false, 0, "x64", 3, true, true, ""},
        {"Apple silicon in Full security", true, "14.2.1", nullptr, false, 0, "arm", 5, false, false,
         "bputil -d -v " + group},
        {"Apple silicon in Reduced security", true, "14.2.1", "Reduced", false, 2, "arm", 5, true, true,
         "bputil -d -v " + group},
        {"Apple silicon without a boot volume", true, "14.2.1", nullptr, true, 0, "arm", 5, false, false, "bputil -d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness d;
        Json::Value state;
        std::ifstream(d.statePath()) >> state;
        Json::Value& sysctl = state["sysinfo"]["sysctl"];
        sysctl["kern.osproductversion"] = c.version;
        if (c.arm) {
            sysctl["kern.version"] = "Darwin Kernel Version 23.2.0: root:xnu-10002.61.3~2/RELEASE_ARM64_T6000";
        }
        state["boot_policy"]["security_mode"] = "Full";
        if (c.groupMode != nullptr) {
            state["boot_policy"]["groups"][group] = c.groupMode;
        }
        if (c.noBootVolume) {
            state["bless_boot"] = "";
        }
        std::ofstream(d.statePath()) << state.toStyledString();
        if (c.access >= 0) {
            ASSERT_TRUE(testbed::writePrivacyDatabase(d.root(), {testbed::fullDiskAccessRow(c.access)}));
        }
        ASSERT_TRUE(d.start()) << d.stderrText();
        const PObject info = d.ask(DaemonHarness::action("get_system_info"));
        EXPECT_EQ(info["device"]["arch"].asString(), c.arch) << info.toString();
        EXPECT_EQ(info["device"]["os"].asInt64(), c.os);
        EXPECT_EQ(info["device"]["m1_boot_security"].asBool(), c.bootSecurity);
        EXPECT_EQ(info["device"]["fda_status"].asBool(), c.fdaStatus);
        std::vector<std::string> policy;
        for (const std::string& line : d.commands()) {
            if (line.rfind("bputil", 0) == 0) {
                policy.push_back(line);
            }
        }
        EXPECT_EQ(policy,
                  c.policyCommand.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.policyCommand});
        EXPECT_EQ(d.stop(), 0);
    }
}

TEST(DaemonProcessTest, InterruptedReportEveryTryFailingKeepsTheDatabase) {
    DaemonHarness d;
    d.setSetting("status_report_tries", "3");
    d.setSetting("status_report_interval_ms", "100");
    seedSavedTask(d, unusedPort());
    ASSERT_TRUE(d.start()) << d.stderrText();
    ASSERT_TRUE(d.waitForLog("[server status] detached", 15s)) << d.logText();
    const std::string log = d.logText();
    EXPECT_NE(log.find("need update server status"), std::string::npos);
    EXPECT_EQ(count(log, "Assistant restarted (try count: "), 3u);
    EXPECT_NE(log.find("(try count: 3)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(d.workingSpace() + "/system-db.sqlite"));
    // Nothing secret reaches the log.
    EXPECT_EQ(log.find("\"pw\""), std::string::npos);
    EXPECT_EQ(d.stop(), 0);
}

}  // namespace
