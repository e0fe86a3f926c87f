// Runs recovery-daemon as a child process under a private root folder with
// the simulated Mac's tools first on PATH, and talks to its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/protocol/pobject.h"
#include "testbed/support/loopback.h"
#include "testbed/support/temp-root.h"

namespace daemontest {

class DaemonHarness {
public:
    DaemonHarness();
    ~DaemonHarness();
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    bool ok() const { return m_ok; }
    const std::string& root() const { return m_root; }
    std::string workingSpace() const { return m_root + "/Library/Tarvelon/StowmereRecovery"; }
    std::string socketPath() const { return m_root + "/tmp/tarvelon-sfb-recoveryd.sock"; }
    std::string logText() const;     // the daemon's "log.txt"
    std::string stderrText() const;  // system-log lines (mirrored to stderr)

    // Lines of the working space's "recovery-service.conf"; call before start().
    void setSetting(const std::string& key, const std::string& value);
    // One more variable of the daemon's environment (a stand-in's fault, say); call before start().
    void setEnvironment(const std::string& name, const std::string& value);
    // Certificates the fake `security` prints as the system roots.
    void setSystemRoots(const std::string& pemPath);

    // The simulated Mac's state file, and the command lines its tools ran.
    std::string statePath() const { return m_root + "/mac-state.json"; }
    std::vector<std::string> commands() const;

    // Starts the daemon and returns at once.
    bool launch();
    // launch(), then waits until the start-up has finished.
    bool start(std::chrono::milliseconds wait = std::chrono::milliseconds(15000));
    // SIGTERM and wait; the exit status, or -1000 when it did not end in time.
    int stop(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
    pid_t pid() const { return m_pid; }
    // Waits until the daemon's log holds `text`.
    bool waitForLog(const std::string& text, std::chrono::milliseconds wait) const;

    // One exchange; false when it failed (no connection, no answer).
    bool ask(const PObject& request, PObject& answer) const;
    PObject ask(const PObject& request) const;
    static PObject action(const std::string& name);

private:
    void writeSettings() const;

    bool m_ok = false;
    testbed::TempRoot m_dir{"sr"};  // short: the socket path must stay within 103 characters
    std::string m_root;
    std::map<std::string, std::string> m_settings;
    std::vector<std::string> m_extraEnv;
    pid_t m_pid = -1;
};

using testbed::readFile;
using testbed::unusedPort;

// Seeds the daemon's database with an interrupted report (task 77, "complete"
// check 1203) for a NAS at 127.0.0.1:port; call before start().
void seedSavedTask(const DaemonHarness& d, uint32_t port);

}  // namespace daemontest
