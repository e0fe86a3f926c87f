/*
 * Runs the real recovery-daemon as a child process inside a temporary root and lets a test drive
 * it. The constructor lays out the directories and the simulated Mac's state; settings and extra
 * environment are collected and take effect at the next launch. start() waits until the daemon is
 * ready, ask() talks to it over its socket, and the log helpers read the files it writes. m_pid is
 * the shared state: above 0 it means a child that has not been reaped yet.
 */
#include "daemon-harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ipc/ipc.h"
#include "recovery-service/control-utility.h"
#include "recovery-service/system-db/system-db.h"
#include "testbed/support/simulated-mac.h"
#include "testbed/support/wait.h"

namespace daemontest {

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable reads as empty.
    return v ? v : "";
}
}  // namespace

DaemonHarness::DaemonHarness() {
    if (!m_dir.ok()) {
        return;
    }
    m_root = m_dir.path();
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* dir :
         {"/etc", "/tmp", "/home/Library/Keychains", "/System/Library/Keychains", "/Library/Keychains",
          "/Library/Tarvelon/StowmereRecovery", "/Applications/recovery-wizard.app/Contents/Resources"}) {
        fs::create_directories(m_root + dir, ec);
    }
    for (const char* file :
         {"/home/Library/Keychains/login.keychain-db", "/System/Library/Keychains/SystemRootCertificates.keychain",
          "/Library/Keychains/System.keychain"}) {
        std::ofstream(m_root + file).flush();
    }
    // INFO lines of the service too (the default level of a component is 4).
    std::ofstream(m_root + "/Applications/recovery-wizard.app/Contents/Resources/service.debug")
        << "recovery_service=6\n";
    // The state file carries a ${ROOT} placeholder, replaced here so that its paths point into
    // this harness's own directory.
    const std::string state = testbed::SimulatedMac::sourceFile("testbed/demo/mac-state.json");
    std::ofstream(statePath()) << testbed::replaceAll(state, "${ROOT}", m_root);
    m_ok = !state.empty() && !env("TARV_BINARY_DIR").empty();
}

DaemonHarness::~DaemonHarness() {
    // m_pid is set to -1 wherever the child has been reaped, so this cannot hit an unrelated
    // process that was given the same id. The waitpid keeps the killed child from staying behind
    // as a zombie.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string DaemonHarness::logText() const { return readFile(workingSpace() + "/log/log.txt"); }

std::string DaemonHarness::stderrText() const { return readFile(m_root + "/daemon.err"); }

void DaemonHarness::setSetting(const std::string& key, const std::string& value) { m_settings[key] = value; }

void DaemonHarness::setEnvironment(const std::string& name, const std::string& value) {
    m_extraEnv.push_back(name + "=" + value);
}

void DaemonHarness::setSystemRoots(const std::string& pemPath) {
    std::ofstream(m_root + "/System/Library/Keychains/SystemRootCertificates.keychain") << readFile(pemPath);
}

void DaemonHarness::writeSettings() const {
    // Rewrites the whole file from m_settings, so settings made before an earlier launch still
    // apply.
    std::ofstream out(workingSpace() + "/recovery-service.conf");
    for (const auto& [key, value] : m_settings) {
        out << key << "=" << value << "\n";
    }
}

std::vector<std::string> DaemonHarness::commands() const { return testbed::commandsRun(statePath()); }

bool DaemonHarness::launch() {
    if (!m_ok) {
        return false;
    }
    writeSettings();
    const std::string bin = env("TARV_BINARY_DIR");
    const std::string program = bin + "/recovery-service/recovery-daemon";
    // Built before the fork, so the child only has to collect pointers to these strings. The
    // testbed directories come first in PATH, so their commands are found ahead of the system's.
    std::vector<std::string> envs = {
        "STOWMERE_ROOT=" + m_root,
        "STOWMERE_MAC_STATE=" + statePath(),
        "HOME=" + m_root + "/home",
        "PATH=" + bin + "/testbed/mac/bin:" + bin + "/testbed/security/bin:/usr/bin:/bin",
    };
    envs.insert(envs.end(), m_extraEnv.begin(), m_extraEnv.end());
    const std::string errPath = m_root + "/daemon.err";
    m_pid = fork();
    if (m_pid == 0) {
        FILE* err = freopen(errPath.c_str(), "w", stderr);
        (void)err;
        std::vector<char*> envp;
        for (std::string& e : envs) {
            envp.push_back(e.data());
        }
        // execve finds the end of the list by this null entry.
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        execve(program.c_str(), argv, envp.data());
        // Reached only if execve failed. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    return m_pid > 0;
}

bool DaemonHarness::start(std::chrono::milliseconds wait) {
    if (!launch()) {
        return false;
    }
    // Ready once the start-up finished: the status thread writes its first line.
    bool ended = false;
    const bool ready = testbed::waitUntil(
        [&] {
            int status = 0;
            // Ends the wait early when the daemon has exited, instead of using up the full time.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                ended = true;
                return true;
            }
            struct stat st {};
            return stat(socketPath().c_str(), &st) == 0 && logText().find("[server status]") != std::string::npos;
        },
        wait, std::chrono::milliseconds(20));
    if (ended) {
        // waitpid has already reaped the child, so its id must not be signalled again. After a
        // plain timeout m_pid is kept, and stop() or the destructor ends the daemon.
        m_pid = -1;
        return false;
    }
    return ready;
}

int DaemonHarness::stop(std::chrono::milliseconds wait) {
    if (m_pid <= 0) {
        return -1000;
    }
    kill(m_pid, SIGTERM);
    int status = 0;
    if (!testbed::waitForExit(m_pid, &status, wait)) {
        return -1000;
    }
    m_pid = -1;
    // An exit code comes back as 0 to 255 and a signal as its negative, for example -9 for
    // SIGKILL. -1000 lies outside both and means no daemon was running or it did not end in time.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

bool DaemonHarness::waitForLog(const std::string& text, std::chrono::milliseconds wait) const {
    // Searches the whole log each time, so a line written before the call also counts.
    return testbed::waitUntil([&] { return logText().find(text) != std::string::npos; }, wait,
                              std::chrono::milliseconds(20));
}

bool DaemonHarness::ask(const PObject& request, PObject& answer) const {
    IPCSender sender;
    if (sender.connect(socketPath()) != 0) {
        return false;
    }
    return sender.send(request, true, answer) == 0;
}

PObject DaemonHarness::ask(const PObject& request) const {
    PObject answer;
    if (!ask(request, answer)) {
        // Marks the answer so that a test can tell a failed exchange from a reply that lacks the
        // expected members.
        answer["harness_no_answer"] = true;
    }
    return answer;
}

PObject DaemonHarness::action(const std::string& name) {
    PObject request;
    request["action"] = name;
    return request;
}

void seedSavedTask(const DaemonHarness& d, uint32_t port) {
    // Set in the test's own process for the calls below, with the same root that launch() gives
    // the daemon, so both work on the same files.
    setenv("STOWMERE_ROOT", d.root().c_str(), 1);
    SystemDB db;
    ASSERT_EQ(db.initialize(getSystemDbPath()), 0);
    ConnectionInfo info;
    info.server_name = "127.0.0.1";
    info.server_ip = "127.0.0.1";
    info.server_port = port;
    info.username = "admin";
    info.password = "pw";
    info.ssl_allow_untrust = true;
    // db is passed along so that the task is saved through this connection and not the shared one.
    ASSERT_EQ(SaveTaskStatusToSystemDb(info, 77, &db), 0);
    ASSERT_EQ(SaveCheckCompleteRequest("complete", 1203, &db), 0);
    db.destroy();
    unsetenv("STOWMERE_ROOT");
}

}  // namespace daemontest
