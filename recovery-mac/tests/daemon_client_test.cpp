// queryService against the fake recovery-daemon: one connection per call,
// failures named in the log, secrets never in the log, and credentials never
// sent to a socket that a non-root process serves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/protocol/object-reader.h"
#include "recovery-mac/client/daemon-client.h"
#include "testbed/support/child-process.h"
#include "wizard-test-support.h"

namespace {

using testbed::FakeAnswer;
using wizardtest::WizardRoot;

// Builds a request holding only its "action" member; a test adds credentials afterwards where it
// needs them. The fake daemon picks its answer by this same name, the one given to on().
PObject action(const char* name) {
    PObject r;
    r["action"] = name;
    return r;
}

TEST(WizardDaemonClient, OneConnectionPerCallAndTheReplyAsSent) {
    WizardRoot w;
    PObject info;
    info["device"]["arch"] = "arm";
    info["device"]["os"] = 5;
    w.daemon().on("get_system_info", FakeAnswer::Value(info));
    // Scripted answers are set before start(). ASSERT stops the test here, since without a
    // listening daemon each query below would fail for a misleading reason.
    ASSERT_EQ(w.daemon().start(), 0);

    PObject first, second;
    ASSERT_EQ(queryService(action("get_system_info"), first), 0);
    // No on() call names this action, yet the query returns 0: an error code inside a reply is not
    // a transport failure, so callers have to look at "error_code" themselves.
    ASSERT_EQ(queryService(action("get_volume_info"), second), 0);
    EXPECT_EQ(first, info);
    EXPECT_EQ(second["error_code"].asUInt64(), 0x6000u);  // the fake's answer to an unscripted action
    EXPECT_EQ(w.daemon().actions(), (std::vector<std::string>{"get_system_info", "get_volume_info"}));
}

// The daemon is never started, so the connecting step fails. The log must hold the socket path,
// because -1 alone does not tell this case from a dropped connection.
TEST(WizardDaemonClient, StoppedDaemonFailsAtOnceNamingTheSocket) {
    WizardRoot w;
    PObject reply;
    EXPECT_EQ(queryService(action("get_system_info"), reply), -1);
    EXPECT_NE(w.logText().find("Failed to connect to service at '" + serviceSocketPath() + "'"), std::string::npos)
        << w.logText();
}

// Here the daemon does run, so connecting succeeds and the failure falls in the receiving step.
// The return value is the same -1; only the log text tells the two apart.
TEST(WizardDaemonClient, DroppedConnectionIsAReceiveFailure) {
    WizardRoot w;
    w.daemon().on("get_recovery_status", FakeAnswer::Drop());
    ASSERT_EQ(w.daemon().start(), 0);
    PObject reply;
    EXPECT_EQ(queryService(action("get_recovery_status"), reply), -1);
    EXPECT_NE(w.logText().find("Failed to recv response from service"), std::string::npos);
}

// Covers both directions: a password and a one-time code in the request, and two device secrets
// nested inside an array in the reply.
TEST(WizardDaemonClient, SecretsAreMaskedInEveryLogLine) {
    WizardRoot w;
    PObject tasks;
    PObject task;
    task["task_id"] = 7;
    task["device_info"]["host_name"] = "studio";
    task["device_info"]["login_password"] = "dev1ce-pass";
    task["device_info"]["agent_token"] = "t0ken-abc";
    tasks["tasks"].asArray().push_back(task);
    w.daemon().on("list_device_task", FakeAnswer::Value(tasks));
    ASSERT_EQ(w.daemon().start(), 0);

    PObject auth = action("auth_account");
    auth["username"] = "admin";
    auth["password"] = "s3cret-pw";
    auth["otp"] = "482913";
    PObject reply;
    // "auth_account" is not scripted here, so 0 means only that some reply arrived, not that the
    // login was accepted.
    ASSERT_EQ(queryService(auth, reply), 0);
    ASSERT_EQ(queryService(action("list_device_task"), reply), 0);
    EXPECT_EQ(reply["tasks"][0]["device_info"]["login_password"].asString(),
              "dev1ce-pass");  // the caller gets it whole

    const std::string log = w.logText();
    // These three checks keep the loop below from passing on an empty log: both directions must be
    // logged, and the harmless host name must still be readable in them.
    EXPECT_NE(log.find("send to service: "), std::string::npos);
    EXPECT_NE(log.find("recv from service: "), std::string::npos);
    EXPECT_NE(log.find("studio"), std::string::npos);
    for (const char* secret : {"s3cret-pw", "482913", "dev1ce-pass", "t0ken-abc"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    }
    // The daemon did get the password: it runs as root here.
    EXPECT_EQ(w.daemon().requests()[0]["password"].asString(), "s3cret-pw");
}

// dropDeviceSecrets changes the value in place. The secrets sit at the top level and inside
// object, array and nested object, so a function that looked only at the top level would fail.
TEST(WizardDaemonClient, DropDeviceSecretsRemovesThemAtAnyDepth) {
    PObject v;
    v["tasks"].asArray().push_back(PObject());
    v["tasks"].asArray()[0]["device_info"]["login_password"] = "x";
    v["tasks"].asArray()[0]["device_info"]["agent_token"] = "y";
    v["tasks"].asArray()[0]["device_info"]["host_name"] = "h";
    v["agent_token"] = "z";
    dropDeviceSecrets(v);
    // The checks read through a const reference because the non-const operator[] creates missing
    // members, as the lines above rely on when they fill the value.
    const PObject& c = v;
    EXPECT_FALSE(c.hasMember("agent_token"));
    EXPECT_FALSE(c["tasks"][0]["device_info"].hasMember("login_password"));
    EXPECT_FALSE(c["tasks"][0]["device_info"].hasMember("agent_token"));
    // The neighbour of the removed keys has to survive: removal goes by key and does not take the
    // whole "device_info".
    EXPECT_EQ(c["tasks"][0]["device_info"]["host_name"].asString(), "h");
}

// The fake daemon program run by nobody on the service socket: requests
// without credentials go through, a password is never sent.
TEST(WizardDaemonClient, CredentialsAreNotSentToASocketServedByANonRootProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a service as another user";
    WizardRoot w;
    const std::string tmp = w.root() + "/tmp";
    // The child gives up root before it runs the program, so it needs search permission on the
    // root folder and write permission in tmp, where it creates the record file.
    chmod(w.root().c_str(), 0755);
    chmod(tmp.c_str(), 0777);
    const std::string script = tmp + "/script.json";
    const std::string record = tmp + "/record.jsonl";
    {
        // "auth_account" is scripted too, so a password that did get through would be answered and
        // recorded, and the -1 expected below could not be blamed on a missing answer.
        FILE* f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(
            R"({"get_system_info": {"answer": {"device": {"os": 5}}}, "auth_account": {"answer": {"error_code": 1}}})",
            f);
        fclose(f);
    }
    // A copy under the root: nobody may not reach the build folder.
    const std::string program = testbed::copyProgramForAnyUser(
        std::string(std::getenv("TARV_BINARY_DIR")) + "/testbed/fake-daemon/fake-recovery-daemon", w.root() + "/bin");
    ASSERT_FALSE(program.empty());
    // Carries the child's standard output to the parent, which waits for the "listening" line
    // before it sends anything.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        // The order matters: groups and group id can be changed only while the process is still
        // root, so setuid comes last. If a step fails the child leaves with 100 and the program
        // never starts with root rights.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        execl(program.c_str(), program.c_str(), "--socket", serviceSocketPath().c_str(), "--script", script.c_str(),
              "--record", record.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output that
        // the child inherited from the test process.
        _exit(127);
    }
    // The parent has to close its own write end, or the read below would never see end of file and
    // would hang if the child died before printing its line.
    close(out[1]);
    std::string banner;
    char c = 0;
    // Reads one byte at a time up to the first newline, which is not kept. End of file also ends
    // the loop, and the comparison below then fails on the short text.
    while (read(out[0], &c, 1) == 1 && c != '\n')
        banner += c;
    ASSERT_EQ(banner, "listening " + serviceSocketPath());

    PObject auth = action("auth_account");
    auth["password"] = "s3cret-pw";
    PObject reply;
    // The same running service refuses this request and answers the next one; the difference is
    // the password in the request.
    EXPECT_EQ(queryService(auth, reply), -1);
    EXPECT_NE(w.logText().find("does not run as root"), std::string::npos) << w.logText();
    ASSERT_EQ(queryService(action("get_system_info"), reply), 0);
    EXPECT_EQ(reply["device"]["os"].asUInt64(), 5u);

    kill(pid, SIGTERM);
    int status = 0;
    // Waiting for the exit before reading the record means the child can no longer be writing it.
    // The later check for exit status 0 requires the program to handle SIGTERM, as death by the
    // signal would make WIFEXITED false.
    waitpid(pid, &status, 0);
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string recorded = wizardtest::readFile(record);
    // Shows that recording worked at all; without it the two checks for absent text would pass on
    // an empty file.
    EXPECT_NE(recorded.find("get_system_info"), std::string::npos);
    EXPECT_EQ(recorded.find("auth_account"), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find("s3cret"), std::string::npos);
}

}  // namespace

namespace {

// The fake daemon's script form, as the program reads it.
TEST(WizardFakeDaemon, ScriptSequenceDropAndBadEntries) {
    WizardRoot w;
    PObject script;
    ASSERT_TRUE(ObjectReader::fromString(
        R"({"get_recovery_status": {"sequence": [{"total_progress": 10}, {"total_progress": 60}]},
            "recovery_cancel": {"drop": 1},
            "get_system_info": {"answer": {"device": {"os": 7}}, "delay_ms": 5}})",
        script));
    std::string error;
    ASSERT_TRUE(testbed::LoadFakeDaemonScript(w.daemon(), script, error)) << error;
    ASSERT_EQ(w.daemon().start(), 0);
    PObject reply;
    std::vector<uint64_t> progress;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(queryService(action("get_recovery_status"), reply), 0);
        progress.push_back(reply["total_progress"].asUInt64());
    }
    EXPECT_EQ(progress, (std::vector<uint64_t>{10, 60, 60}));  // the last answer stands
    EXPECT_EQ(queryService(action("recovery_cancel"), reply), -1);
    ASSERT_EQ(queryService(action("get_system_info"), reply), 0);
    EXPECT_EQ(reply["device"]["os"].asUInt64(), 7u);
    // Three progress queries, one dropped cancel and one system query make 5, so a request whose
    // connection is dropped is counted too.
    EXPECT_EQ(w.daemon().requestCount(), 5u);

    // All four parse as JSON, so the refusal comes from the loader: a list at the top level, an
    // entry that is not an object, an empty sequence, and a delay with no answer to go with it.
    for (const char* bad : {R"([1])", R"({"x": 1})", R"({"x": {"sequence": []}})", R"({"x": {"delay_ms": 3}})"}) {
        PObject badScript;
        ASSERT_TRUE(ObjectReader::fromString(bad, badScript)) << bad;
        EXPECT_FALSE(testbed::LoadFakeDaemonScript(w.daemon(), badScript, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
