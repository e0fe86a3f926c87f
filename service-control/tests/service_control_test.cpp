// service-control run as a program: its argument checks, its three commands
// against the fake backup agent, "RemoveKeychain Recovery" against the real
// recovery-daemon, and services that cannot be reached.
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery-service/tests/daemon-harness.h"
#include "lib/ipc/ipc.h"
#include "lib/mac-utils/mac-keychain-cipher.h"
#include "lib/protocol/object-reader.h"
#include "recovery-service/system-db/system-db.h"
#include "testbed/support/child-process.h"
#include "testbed/support/temp-root.h"
#include "testbed/support/wait.h"

namespace {

using namespace std::chrono_literals;

// AgentProcess::start uses this number both as the group and as the user of the process it starts.
constexpr uid_t kNobody = 65534;

// With TARV_BINARY_DIR unset the path starts at the working directory, so the tests then have to
// be run from the top of the build folder.
std::string binary(const std::string& relative) {
    const char* dir = std::getenv("TARV_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

// AgentProcess::start compares the agent's banner with this path, so the name has to match the one
// the agent builds from STOWMERE_ROOT.
std::string agentSocket(const std::string& root) { return root + "/tmp/tarvelon-sfb-backupd.sock"; }

// Gives the digest as 64 lower-case hex digits, compared as text with the password_sha256 the
// agent stores. Each byte yields its high half first: 0xAB gives 10 and 11, hence "ab".
std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
    std::ostringstream out;
    for (unsigned int i = 0; i < size; ++i) {
        static const char kHex[] = "0123456789abcdef";
        out << kHex[digest[i] >> 4] << kHex[digest[i] & 15];
    }
    return out.str();
}

struct ToolRun {
    // A program killed by SIGSEGV (11) shows as -11. The initial -1 is also what runTool returns
    // when the program could not be forked or did not end in time.
    int status = -1;  // exit status, or minus the signal
    std::string out;
    std::string err;
};

// Runs service-control with STOWMERE_ROOT=root; `input` is its standard input
// (none: an empty one).
ToolRun runTool(const std::string& root, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
    // The three names are fixed, so a later run under the same root overwrites them. That is fine
    // for runs one after another, because the texts are read into the ToolRun before returning;
    // two runs at once need two roots.
    const std::string in = root + "/tool.in", out = root + "/tool.out", err = root + "/tool.err";
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the child opens it.
    std::ofstream(in, std::ios::trunc) << input.value_or("");
    const std::string program = binary("service-control/service-control");
    // The words are copied into strings that can be modified because execv takes char* pointers.
    // They go to the program directly, without a shell, so blanks, quotes and empty words arrive
    // as they were given.
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int inFd = open(in.c_str(), O_RDONLY);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves through _exit so that it runs none of the test program's exit handlers
        // and flushes none of its buffers a second time. The caller sees 120 for a file that did
        // not open and 127 for a program that did not start.
        if (inFd < 0 || outFd < 0 || errFd < 0) _exit(120);
        dup2(inFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // Set in the child only, so the test process keeps its own environment and other runs can
        // use other roots.
        setenv("STOWMERE_ROOT", root.c_str(), 1);
        std::vector<char*> argv;
        for (std::string& a : argvText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    // A run that is still going after 90 seconds is killed and then reaped, which keeps a hanging
    // tool from blocking the whole test program or staying behind as a zombie. The failure is
    // recorded without ending the test, so callers go on with the default ToolRun.
    if (pid < 0 || !testbed::waitForExit(pid, &status, 90s)) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ADD_FAILURE() << "service-control did not end";
        return run;
    }
    // An exit status carries only eight bits, so the tests that expect a failed run compare with
    // 255 and not with a negative number, which here means a signal.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.out = testbed::readFile(out);
    run.err = testbed::readFile(err);
    return run;
}

std::string describe(const ToolRun& run) {
    return "status " + std::to_string(run.status) + "\nstdout: " + run.out + "\nstderr: " + run.err;
}

// The fake backup agent as a process under `root`, optionally run by another user.
class AgentProcess {
public:
    // Only stores the root. The state and faults files can therefore be written between
    // construction and start().
    explicit AgentProcess(std::string root) : m_root(std::move(root)) {}
    // Ends the agent also when a failed ASSERT leaves the test early. The object is local to the
    // test body, so this happens before the fixture's root is destroyed.
    ~AgentProcess() { stop(); }

    std::string statePath() const { return m_root + "/tmp/agent-state.json"; }
    std::string recordPath() const { return m_root + "/tmp/agent-record.jsonl"; }
    std::string faultsPath() const { return m_root + "/tmp/agent-faults.json"; }

    // Has to come before start(), which passes the faults file on only if it exists by then.
    void setFaults(const std::string& json) { std::ofstream(faultsPath(), std::ios::trunc) << json; }
    // Called before start() to choose what the agent begins with. Without it the tests expect a
    // credential and no hidden users.
    void setState(const std::string& json) { std::ofstream(statePath(), std::ios::trunc) << json; }

    // Starts the agent and waits for its "listening" line.
    bool start(uid_t user = 0) {
        // The pipe carries the agent's standard output back, so that start() can wait for the
        // banner and needs no fixed sleep.
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return false;
        std::string program = binary("testbed/backup-agent/fake-backup-agent");
        // Another user runs a copy under the root: the build folder may be out of its reach.
        if (user != 0 && (program = testbed::copyProgramForAnyUser(program, m_root + "/bin")).empty()) return false;
        std::vector<std::string> argvText = {program, "--state", statePath(), "--record", recordPath()};
        // Without a faults file the option is left out altogether, and the agent answers normally.
        if (std::filesystem::exists(faultsPath())) {
            argvText.push_back("--faults");
            argvText.push_back(faultsPath());
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(pipeFds[1], 1);
            close(pipeFds[0]);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. If a step fails, the child exits, because an agent still running as root
            // would make the test of a non-root service meaningless.
            if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(100);
            setenv("STOWMERE_ROOT", m_root.c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : argvText)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        // The parent's copy of the write end must go before the loop below. With it open, read()
        // would never report end of file, and a child that died before its banner would leave the
        // test waiting for good.
        close(pipeFds[1]);
        std::string banner;
        char c = 0;
        // Reads a byte at a time up to the first newline or end of file. If the child exits early,
        // the banner stays short and start() returns false.
        while (read(pipeFds[0], &c, 1) == 1 && c != '\n')
            banner += c;
        close(pipeFds[0]);
        // The banner includes the socket path, so a match also shows that the agent took up this
        // root. On a mismatch m_pid is kept, and stop() or the destructor still ends the process.
        return m_pid > 0 && banner == "listening " + agentSocket(m_root);
    }

    // SIGTERM and wait; the exit status.
    int stop() {
        // Makes a second call harmless, such as the destructor's after a test has stopped the
        // agent itself. It also keeps kill() from getting 0 or -1, which would signal a whole
        // group of processes or every process it may reach.
        if (m_pid <= 0) return -1;
        kill(m_pid, SIGTERM);
        int status = 0;
        if (!testbed::waitForExit(m_pid, &status, 10s)) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            // In a wait status of -1 the low seven bits are all set, so WIFEXITED is false and the
            // result is -1, the same as for an agent that died from a signal. A test that expects
            // 0 therefore also checks for an orderly end.
            status = -1;
        }
        // Forgets the reaped process, since the system may give its number to another one.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Parses the file anew on each call. Tests read it after stop() to see the final state, or
    // right after start() to check what they begin with. Text that does not parse is recorded as a
    // failure without ending the test.
    PObject state() const {
        PObject value;
        EXPECT_TRUE(ObjectReader::fromString(testbed::readFile(statePath()), value)) << statePath();
        return value;
    }

    // The record holds one JSON object per line, returned in the order of the file. A line that
    // does not parse is reported but still takes its place in the result, so the count of requests
    // stays right.
    std::vector<PObject> requests() const {
        std::vector<PObject> all;
        std::istringstream lines(testbed::readFile(recordPath()));
        std::string line;
        while (std::getline(lines, line)) {
            PObject value;
            EXPECT_TRUE(ObjectReader::fromString(line, value)) << line;
            all.push_back(value);
        }
        return all;
    }

    std::string recordText() const { return testbed::readFile(recordPath()); }

private:
    std::string m_root;
    // Above zero only while there is a child to stop and reap.
    pid_t m_pid = -1;
};

// A private root with the agent's socket folder.
class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // unusable root.
        ASSERT_TRUE(m_dir.ok());
        // Besides the socket, this folder takes the agent's state, record and faults files.
        std::filesystem::create_directories(root() + "/tmp");
    }
    const std::string& root() const { return m_dir.path(); }

    testbed::TempRoot m_dir{"sc"};  // short: the socket path stays within 103 characters
};

// ---- arguments -------------------------------------------------------------

struct ArgumentCase {
    // Used as the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    // With nullopt the tool gets an empty file as its standard input, never the terminal or pipe
    // of the test program.
    std::optional<std::string> input;
    int status;
    // Pieces that must each occur somewhere in standard error. An empty list means that nothing at
    // all may be written there; stdoutHas follows the same rule for standard output.
    std::vector<std::string> stderrHas;
    std::vector<std::string> stdoutHas = {};
};

class ServiceControlArguments : public ServiceControlTest, public ::testing::WithParamInterface<ArgumentCase> {};

// Each case runs with the agent listening: a refused command line sends nothing.
TEST_P(ServiceControlArguments, ExitStatusAndMessage) {
    const ArgumentCase& c = GetParam();
    AgentProcess agent(root());
    ASSERT_TRUE(agent.start());
    const ToolRun run = runTool(root(), c.args, c.input);
    EXPECT_EQ(run.status, c.status) << describe(run);
    for (const std::string& text : c.stderrHas)
        EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << describe(run);
    for (const std::string& text : c.stdoutHas)
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << describe(run);
    // Help goes to standard output alone, a refusal to standard error alone.
    EXPECT_EQ(run.out.empty(), c.stdoutHas.empty()) << describe(run);
    // Compares emptiness on both sides. For "Help" stderrHas is empty, so run.err has to be empty;
    // for "NoCommand" it has two entries, so run.err must hold some text.
    EXPECT_EQ(run.err.empty(), c.stderrHas.empty()) << describe(run);
    // The agent is stopped before its record is read, so a request that was still being handled
    // would not be missed.
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_TRUE(agent.requests().empty()) << agent.recordText();
}

// A missing password is not wrong in itself, since the tool then reads standard input. The row
// "CreateWithoutPasswordOnEmptyInput" expects status 2 because that input is empty too. Status 2
// stands for a wrong command line throughout the table, unlike the 255 of a request that failed.
const ArgumentCase kArgumentCases[] = {
    {"NoCommand", {}, std::nullopt, 2, {"Invalid argument\n", "usage: service-control"}},
    {"UnknownCommand", {"RemoveEverything"}, std::nullopt, 2, {"Invalid argument\n"}},
    {"CommandInOtherCase", {"createhiddenuser", "hidden", "pw"}, std::nullopt, 2, {"Invalid argument\n"}},
    {"CreateWithoutUser", {"CreateHiddenUser"}, std::nullopt, 2, {"Invalid argument\n"}},
    {"CreateWithExtraWord", {"CreateHiddenUser", "hidden", "pw", "more"}, std::nullopt, 2, {"Invalid argument\n"}},
    {"CreateWithoutPasswordOnEmptyInput", {"CreateHiddenUser", "hidden"}, std::nullopt, 2, {"Invalid argument\n"}},
    {"RemoveKeychainWithoutKind", {"RemoveKeychain"}, std::nullopt, 2, {"Invalid argument\n"}},
    // A kind that is not "Agent" or "Recovery" names no service: a wrong command line.
    {"RemoveKeychainLowerCaseKind", {"RemoveKeychain", "agent"}, std::nullopt, 2, {"Invalid argument\n", "usage:"}},
    {"RemoveKeychainUnknownKind", {"RemoveKeychain", "Login"}, std::nullopt, 2, {"Invalid argument\n", "usage:"}},
    // Words a command does not take are a mistake, not something to ignore.
    {"RemoveHiddenUserWithExtraWord", {"RemoveHiddenUser", "hidden"}, std::nullopt, 2, {"Invalid argument\n"}},
    {"RemoveKeychainWithExtraWord", {"RemoveKeychain", "Agent", "now"}, std::nullopt, 2, {"Invalid argument\n"}},
    {"HelpWithExtraWord", {"--help", "RemoveKeychain"}, std::nullopt, 2, {"Invalid argument\n"}},
    {"Help", {"--help"}, std::nullopt, 0, {}, {"usage: service-control CreateHiddenUser", "--help"}},
    {"ShortHelp", {"-h"}, std::nullopt, 0, {}, {"usage: service-control CreateHiddenUser", "RemoveKeychain"}},
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as the
// struct. Failure messages then show the row's name and not a dump of its bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

// Test names are put together from the prefix, the suite and the row, as in
// Table/ServiceControlArguments.ExitStatusAndMessage/NoCommand, which lets a filter pick a single
// row.
INSTANTIATE_TEST_SUITE_P(Table, ServiceControlArguments, ::testing::ValuesIn(kArgumentCases),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the commands against the fake backup agent -------------------------------

TEST_F(ServiceControlTest, CreateHiddenUserSendsNameAndPasswordToTheAgent) {
    AgentProcess agent(root());
    ASSERT_TRUE(agent.start());
    // The blanks and double quotes would damage a request put together without JSON escaping, and
    // the digest at the end shows whether a single byte changed on the way.
    const std::string password = "s3cret \"pass\" word";
    const ToolRun run = runTool(root(), {"CreateHiddenUser", "_stowmere_hidden", password});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(agent.stop(), 0);

    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u) << agent.recordText();
    const PObject& request = requests[0];
    // The complete list of members is compared, so an additional field in the request fails the
    // test just like a missing one.
    EXPECT_EQ(request.getMembers(), (std::vector<std::string>{"action", "password", "username"}));
    EXPECT_EQ(request["action"].asString(), "create_secure_token");
    EXPECT_EQ(request["username"].asString(), "_stowmere_hidden");
    // The agent got the password itself: it keeps its digest.
    EXPECT_EQ(agent.state()["hidden_users"]["_stowmere_hidden"]["password_sha256"].asString(), sha256Hex(password));
}

TEST_F(ServiceControlTest, CreateHiddenUserReadsAMissingPasswordFromStandardInput) {
    AgentProcess agent(root());
    ASSERT_TRUE(agent.start());
    // Two lines are given to show that the password is the first one alone, without its newline:
    // the digest expected below is that of "from stdin pw".
    const ToolRun run = runTool(root(), {"CreateHiddenUser", "hidden"}, std::string("from stdin pw\nsecond line\n"));
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out + run.err, "") << "no prompt when standard input is not a terminal";
    EXPECT_EQ(agent.stop(), 0);
    ASSERT_EQ(agent.requests().size(), 1u);
    EXPECT_EQ(agent.state()["hidden_users"]["hidden"]["password_sha256"].asString(), sha256Hex("from stdin pw"));
}

// On a terminal the password is asked for and not echoed.
TEST_F(ServiceControlTest, CreateHiddenUserPromptsOnATerminalWithoutEcho) {
    AgentProcess agent(root());
    ASSERT_TRUE(agent.start());
    const std::string program = binary("service-control/service-control");
    int terminal = -1;
    // The child gets a new pseudo-terminal as its standard input, output and error, which
    // runTool's files cannot offer. The parent reads and types on the other end through
    // `terminal`.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("STOWMERE_ROOT", root().c_str(), 1);
        // The end marker of a variable argument list must have pointer type, hence the cast.
        execl(program.c_str(), program.c_str(), "CreateHiddenUser", "hidden", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Everything the terminal shows until the program ends.
    std::string shown;
    // Waits at most 100 ms and adds what arrived to `shown`. It returns false when nothing came or
    // the read failed, as it does on Linux once the program has closed its side, so it can serve
    // as a loop condition.
    const auto readSome = [&] {
        struct pollfd pfd {
            terminal, POLLIN, 0
        };
        if (poll(&pfd, 1, 100) <= 0) return false;
        char buffer[256];
        const ssize_t n = read(terminal, buffer, sizeof(buffer));
        if (n <= 0) return false;
        shown.append(buffer, static_cast<size_t>(n));
        return true;
    };
    // Typing has to wait for the prompt. Text sent earlier could be echoed by a terminal whose
    // echo is still on, and the test would fail for a reason that is not the tool's.
    ASSERT_TRUE(testbed::waitUntil(
        [&] {
            readSome();
            return shown.find("Password: ") != std::string::npos;
        },
        10s))
        << shown;
    // The newline completes the line for the terminal and is not part of the password, as the
    // digest below shows.
    const std::string typed = "typed-on-tty\n";
    ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    int status = 0;
    ASSERT_TRUE(testbed::waitForExit(pid, &status, 10s));
    // Output may still be waiting in the terminal after the program has ended. It is collected
    // first, so that the check for an echoed password sees all of it.
    while (readSome()) {}
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_EQ(shown.find("typed-on-tty"), std::string::npos) << shown;
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(agent.state()["hidden_users"]["hidden"]["password_sha256"].asString(), sha256Hex("typed-on-tty"));
}

TEST_F(ServiceControlTest, RemoveHiddenUserRemovesTheTokens) {
    AgentProcess agent(root());
    // One hidden user is put in place so that there is something to remove. Its digest is never
    // compared, so "ab" will do.
    agent.setState(R"({"credential": true, "hidden_users": {"hidden": {"password_sha256": "ab"}}})");
    ASSERT_TRUE(agent.start());
    const ToolRun run = runTool(root(), {"RemoveHiddenUser"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(agent.stop(), 0);
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request carries no user name, and yet the list of hidden users must be empty afterwards:
    // the command is not about a single user.
    EXPECT_EQ(requests[0].getMembers(), std::vector<std::string>{"action"});
    EXPECT_EQ(requests[0]["action"].asString(), "remove_secure_token");
    EXPECT_TRUE(agent.state()["hidden_users"].asMap().empty()) << agent.state().toString();
}

TEST_F(ServiceControlTest, RemoveKeychainAgentDeletesTheAgentsCredential) {
    AgentProcess agent(root());
    ASSERT_TRUE(agent.start());
    // Makes sure that there is a credential to begin with. Otherwise the last check would hold
    // even if the command had removed nothing.
    ASSERT_TRUE(agent.state()["credential"].asBool());
    const ToolRun run = runTool(root(), {"RemoveKeychain", "Agent"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(agent.stop(), 0);
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].getMembers(), std::vector<std::string>{"action"});
    EXPECT_EQ(requests[0]["action"].asString(), "remove_credential");
    EXPECT_FALSE(agent.state()["credential"].asBool());
}

// The agent's own refusal (no fault set up): its message, and the run fails.
TEST_F(ServiceControlTest, CreateHiddenUserReportsTheAgentsRefusal) {
    AgentProcess agent(root());
    ASSERT_TRUE(agent.start());
    // An empty user name is still a word on the command line, so the tool accepts it and sends the
    // request. That is why the status is 255 and not the 2 of a refused command line, and why the
    // agent has one request on record.
    const ToolRun run = runTool(root(), {"CreateHiddenUser", "", "some-password"});
    EXPECT_EQ(run.status, 255) << describe(run);
    EXPECT_EQ(run.err, "The backup agent did not create the hidden user: username and password are required\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(agent.requests().size(), 1u) << agent.recordText();
    EXPECT_TRUE(agent.state()["hidden_users"].asMap().empty());
}

// What each command makes of an agent that answers badly.
struct AgentFaultCase {
    const char* name;
    std::vector<std::string> args;
    // Used twice: as the key in the faults file and as the action expected in the recorded
    // request.
    const char* action;
    const char* fault;
    int status;
    // Stricter than the field of the same name in ArgumentCase: these are complete lines, in
    // order, and together they must make up all of standard error.
    std::vector<std::string> stderrHas;
};

class ServiceControlAgentFaults : public ServiceControlTest, public ::testing::WithParamInterface<AgentFaultCase> {};

TEST_P(ServiceControlAgentFaults, ExitStatusAndMessage) {
    const AgentFaultCase& c = GetParam();
    AgentProcess agent(root());
    // For "CreateDropped" this writes {"create_secure_token": {"drop": true}}. The fault is pasted
    // in as raw JSON, so each row has to hold a valid value.
    agent.setFaults(std::string("{\"") + c.action + "\": " + c.fault + "}");
    ASSERT_TRUE(agent.start());
    const ToolRun run = runTool(root(), c.args);
    EXPECT_EQ(run.status, c.status) << describe(run);
    // The program's own lines only: the transport's log lines stay off the screen.
    std::string expected;
    for (const std::string& line : c.stderrHas)
        expected += line + "\n";
    EXPECT_EQ(run.err, expected) << describe(run);
    // This is the password that the create rows pass; a failed request must not put it on the
    // screen.
    EXPECT_EQ(run.err.find("fault-pw-1"), std::string::npos);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(agent.stop(), 0);
    const auto requests = agent.requests();
    // One record is expected for the dropped requests as well, so the tool must not try again by
    // itself after losing the connection.
    ASSERT_EQ(requests.size(), 1u) << agent.recordText();
    EXPECT_EQ(requests[0]["action"].asString(), c.action);
    // A fault changes nothing in the agent.
    EXPECT_TRUE(agent.state()["credential"].asBool());
    EXPECT_TRUE(agent.state()["hidden_users"].asMap().empty());
}

// Rows with "answer" give the reply as an object. A numeric "error" counts as a refusal too and is
// printed as 5, while a reply without an "error" member is a success: status 0 and no output.
const AgentFaultCase kAgentFaultCases[] = {
    {"CreateDropped",
     {"CreateHiddenUser", "hidden", "fault-pw-1"},
     "create_secure_token",
     R"({"drop": true})",
     255,
     {"Failed to recv response from service", "Failed to send request to backup service"}},
    {"RemoveHiddenDropped",
     {"RemoveHiddenUser"},
     "remove_secure_token",
     R"({"drop": true})",
     255,
     {"Failed to recv response from service", "Failed to send request to backup service"}},
    {"RemoveKeychainDropped",
     {"RemoveKeychain", "Agent"},
     "remove_credential",
     R"({"drop": true})",
     255,
     {"Failed to recv response from service", "Failed to send remove_keychain request"}},
    {"RemoveKeychainRefused",
     {"RemoveKeychain", "Agent"},
     "remove_credential",
     R"({"error": "keychain locked"})",
     255,
     {"Failed to remove keychain: keychain locked"}},
    // An "error" answer is a refusal: the agent's words, and the run fails.
    {"CreateAnsweredWithError",
     {"CreateHiddenUser", "hidden", "fault-pw-1"},
     "create_secure_token",
     R"({"error": "no such user"})",
     255,
     {"The backup agent did not create the hidden user: no such user"}},
    {"RemoveHiddenAnsweredWithError",
     {"RemoveHiddenUser"},
     "remove_secure_token",
     R"({"error": "busy"})",
     255,
     {"The backup agent did not remove the hidden user: busy"}},
    {"RemoveHiddenAnsweredWithErrorCode",
     {"RemoveHiddenUser"},
     "remove_secure_token",
     R"({"answer": {"error": 5}})",
     255,
     {"The backup agent did not remove the hidden user: 5"}},
    {"RemoveKeychainAnsweredWithoutError",
     {"RemoveKeychain", "Agent"},
     "remove_credential",
     R"({"answer": {"result": "nothing to remove"}})",
     0,
     {}},
};

void PrintTo(const AgentFaultCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Table, ServiceControlAgentFaults, ::testing::ValuesIn(kAgentFaultCases),
                         [](const ::testing::TestParamInfo<AgentFaultCase>& info) {
                             return std::string(info.param.name);
                         });

// A look-alike on the agent's socket run by an ordinary user never gets the
// password; requests without one still go through.
TEST_F(ServiceControlTest, PasswordIsNotSentToAnAgentThatIsNotRoot) {
    // Only root may switch the agent to another user, so an ordinary test run skips this case.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the agent as another user";
    // The other user must be able to pass through the root and to create the socket, state and
    // record files in its tmp folder.
    chmod(root().c_str(), 0755);
    chmod((root() + "/tmp").c_str(), 0777);
    AgentProcess agent(root());
    ASSERT_TRUE(agent.start(kNobody));
    const std::string password = "never-sent-pw";
    const ToolRun refused = runTool(root(), {"CreateHiddenUser", "hidden", password});
    EXPECT_EQ(refused.status, 255) << describe(refused);
    EXPECT_NE(refused.err.find("Refused to send the password: the service at '" + agentSocket(root()) +
                               "' does not run as root\n"),
              std::string::npos)
        << describe(refused);
    EXPECT_NE(refused.err.find("Failed to send request to backup service\n"), std::string::npos);
    // The refusal names the socket and must not show the password it held back.
    EXPECT_EQ((refused.out + refused.err).find(password), std::string::npos);
    // The same refusal must hold when the password comes from standard input and not from the
    // command line.
    const ToolRun piped = runTool(root(), {"CreateHiddenUser", "hidden"}, password + "\n");
    EXPECT_EQ(piped.status, 255) << describe(piped);

    const ToolRun removed = runTool(root(), {"RemoveHiddenUser"});
    EXPECT_EQ(removed.status, 0) << describe(removed);
    EXPECT_EQ(agent.stop(), 0);
    const auto requests = agent.requests();
    // Three commands were run but only one request arrived, which shows that neither create
    // command sent anything, not even a request without its password.
    ASSERT_EQ(requests.size(), 1u) << agent.recordText();
    EXPECT_EQ(requests[0]["action"].asString(), "remove_secure_token");
}

// ---- services that cannot be reached ------------------------------------------

struct UnreachableCase {
    const char* name;
    std::vector<std::string> args;
    // Starts with a slash because it is appended to the root as it stands.
    const char* socket;  // under the root
    const char* commandMessage;
    // The last line of standard error, after the connection failure and commandMessage. It names
    // the program that has to be running.
    const char* hint;
};

class ServiceControlUnreachable : public ServiceControlTest, public ::testing::WithParamInterface<UnreachableCase> {};

// Neither with no socket file nor with one that a stopped service left behind.
TEST_P(ServiceControlUnreachable, ConnectFailureExitsWith255) {
    const UnreachableCase& c = GetParam();
    const std::string socketPath = root() + c.socket;
    // The pass without a file has to come first, since the second one creates the socket file. On
    // Linux the two make connect() fail differently, with ENOENT and with ECONNREFUSED, and the
    // tool must report both alike.
    for (const bool staleFile : {false, true}) {
        SCOPED_TRACE(staleFile ? "stale socket file" : "no socket file");
        if (staleFile) {
            const int fd = IPCListener::OpenDomainSocket(socketPath);
            ASSERT_GE(fd, 0);
            close(fd);  // the file stays, nothing listens
        }
        const ToolRun run = runTool(root(), c.args);
        EXPECT_EQ(run.status, 255) << describe(run);
        // The tool's lines and a hint, nothing of the transport's log.
        EXPECT_EQ(run.err,
                  "Failed to connect to service at '" + socketPath + "'\n" + c.commandMessage + "\n" + c.hint + "\n")
            << describe(run);
        EXPECT_EQ(run.out, "");
    }
}

// Both kinds of RemoveKeychain share one command message. Only the socket path and the hint tell
// which service was meant.
const UnreachableCase kUnreachableCases[] = {
    {"CreateHiddenUser",
     {"CreateHiddenUser", "hidden", "pw"},
     "/tmp/tarvelon-sfb-backupd.sock",
     "Failed to send request to backup service",
     "Is the backup agent running?"},
    {"RemoveHiddenUser",
     {"RemoveHiddenUser"},
     "/tmp/tarvelon-sfb-backupd.sock",
     "Failed to send request to backup service",
     "Is the backup agent running?"},
    {"RemoveKeychainAgent",
     {"RemoveKeychain", "Agent"},
     "/tmp/tarvelon-sfb-backupd.sock",
     "Failed to send remove_keychain request",
     "Is the backup agent running?"},
    {"RemoveKeychainRecovery",
     {"RemoveKeychain", "Recovery"},
     "/tmp/tarvelon-sfb-recoveryd.sock",
     "Failed to send remove_keychain request",
     "Is recovery-daemon running?"},
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Table, ServiceControlUnreachable, ::testing::ValuesIn(kUnreachableCases),
                         [](const ::testing::TestParamInfo<UnreachableCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- RemoveKeychain Recovery against recovery-daemon ----------------------------

// A secret the daemon's key protects, stored under the daemon's root.
std::string storeSecret(const std::string& root) {
    // The cipher functions run in the test process here, so it has to point at the daemon's root
    // to use the same keychain as the daemon.
    testbed::ScopedEnv env("STOWMERE_ROOT", root);
    std::string stored;
    EXPECT_EQ(encryptSecret("saved-password", SystemDB::kSecretKeyName, stored), 0);
    // Proves that the key works before a test has it deleted. Without this, an empty result from
    // readSecret later on could just as well mean that the secret was never readable.
    EXPECT_EQ(decryptSecret(stored, SystemDB::kSecretKeyName), "saved-password");
    return stored;
}

// The callers take an empty result as the sign that the key is gone, and the original text as the
// sign that it is still there.
std::string readSecret(const std::string& root, const std::string& stored) {
    testbed::ScopedEnv env("STOWMERE_ROOT", root);
    return decryptSecret(stored, SystemDB::kSecretKeyName);
}

TEST(ServiceControlRecoveryDaemon, RemoveKeychainRecoveryDeletesTheDaemonsKey) {
    // The harness brings its own root, so these tests do without the ServiceControlTest fixture
    // and give daemon.root() to runTool.
    daemontest::DaemonHarness daemon;
    ASSERT_TRUE(daemon.start()) << daemon.stderrText();
    const std::string stored = storeSecret(daemon.root());

    const ToolRun run = runTool(daemon.root(), {"RemoveKeychain", "Recovery"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out + run.err, "");
    // The encrypted text is still at hand, so only the loss of the key explains why it no longer
    // decrypts.
    EXPECT_EQ(readSecret(daemon.root(), stored), "");
    // Nothing left to delete is a success too.
    const ToolRun again = runTool(daemon.root(), {"RemoveKeychain", "Recovery"});
    EXPECT_EQ(again.status, 0) << describe(again);
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(ServiceControlRecoveryDaemon, RemoveKeychainRecoveryReportsAFailedDeletion) {
    daemontest::DaemonHarness daemon;
    // The keychain refuses every deletion (errSecNotAvailable).
    daemon.setEnvironment("STOWMERE_KEYCHAIN_FAIL", "delete=-25291");
    // The variable had to be set before this point, as a process takes its environment when it
    // starts. It is meant for the daemon alone; storeSecret works in the test process.
    ASSERT_TRUE(daemon.start()) << daemon.stderrText();
    const std::string stored = storeSecret(daemon.root());

    const ToolRun run = runTool(daemon.root(), {"RemoveKeychain", "Recovery"});
    EXPECT_EQ(run.status, 255) << describe(run);
    EXPECT_EQ(run.err, "Failed to remove keychain: clean keychain failed\n");
    EXPECT_EQ(run.out, "");
    // A deletion reported as failed must leave the key usable, so the secret still decrypts.
    EXPECT_EQ(readSecret(daemon.root(), stored), "saved-password");
    // The tool prints only a general message, and the failed item is noted in the daemon's log.
    // The check waits up to ten seconds for the line to appear there.
    EXPECT_TRUE(daemon.waitForLog("Failed to remove keychain item", 10s)) << daemon.logText();
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
