// Shared by the kernel-extension client tests: child processes, bounded shell
// commands, waiting on a condition, and a fixture that runs the simulated
// kernel under a private root with the daemon's log in a file.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/lib/log/logger.h"
#include "testbed/support/sim-mac-test.h"

extern char **environ;

namespace kexttest {

inline bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a shell command, at most `seconds` long; its exit code and output.
inline int run(const std::string &command, std::string &out, int seconds = 60)
{
    const std::string bounded = "timeout -s KILL " + std::to_string(seconds) + " " + command + " 2>&1";
    FILE *p = popen(bounded.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child process with its standard output on a pipe.
struct Child {
    pid_t pid = -1;
    FILE *out = nullptr;

    bool start(const std::vector<std::string> &argv)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char *> args;
        for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fdopen(fds[0], "r");
        return rc == 0;
    }
    std::string line()
    {
        char buf[512];
        return out != nullptr && fgets(buf, sizeof(buf), out) != nullptr ? std::string(buf) : std::string();
    }
    int stop(int sig)
    {
        if (pid <= 0) {
            return -1;
        }
        kill(pid, sig);
        int status = -1;
        if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        if (out != nullptr) {
            fclose(out);
            out = nullptr;
        }
        return status;
    }
    ~Child() { stop(SIGKILL); }
};

// The simulated Mac with its kernel running (the extension not loaded), the
// daemon's working space under the root, and the default log in daemonLog().
class SimKernelFixture : public testbed::SimMacTest {
protected:
    SimKernelFixture() : SimMacTest("kx") {}

    void SetUp() override
    {
        SimMacTest::SetUp();
        bin_ = std::getenv("TARV_BINARY_DIR");
        state_["disks"] = Json::Value(Json::arrayValue);
        Json::Value disk0(Json::objectValue);
        disk0["identifier"] = "disk0";
        disk0["size"] = 1000000000;
        state_["disks"].append(disk0);
        prepareState();
        save();
        ws_ = root_ + "/Library/Tarvelon/StowmereRecovery";
        std::filesystem::create_directories(ws_ + "/log");
        std::ofstream(root_ + "/levels") << "running_task_backup=7\ndefault_component=7\n";
        ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, daemonLog(), root_ + "/levels", "", 70, 1), 0);
        ASSERT_TRUE(kernel_.start({bin_ + "/testbed/kernel/sim-kernel", "--exit-with-parent"}));
        ASSERT_EQ(kernel_.line(), "sim-kernel: ready\n");
    }
    void TearDown() override
    {
        beforeKernelStops();
        const int status = kernel_.stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        Logger::Destroy();
        SimMacTest::TearDown();
    }
    // Changes to state_ before the first save.
    virtual void prepareState() {}
    // Closes what talks to the kernel before it stops.
    virtual void beforeKernelStops() {}

    std::string kextBundle() const { return bin_ + "/StowmereKextV2.kext"; }
    std::string daemonLog() const { return root_ + "/daemon.log"; }
    std::string logText() const { return readFile(daemonLog()); }
    void loadKext()
    {
        std::string out;
        ASSERT_EQ(run("kextload '" + kextBundle() + "'", out), 0) << out;
    }
    Json::Value load() const
    {
        Json::Value s;
        std::ifstream in(statePath_);
        in >> s;
        return s;
    }
    // The simulated Mac's disk whose media name is given, or null.
    Json::Value diskNamed(const std::string &mediaName) const
    {
        const Json::Value state = load();
        for (const Json::Value &d : state["disks"]) {
            if (d["media_name"].asString() == mediaName) {
                return d;
            }
        }
        return Json::Value();
    }
    static std::string uri(const Json::Value &disk)
    {
        return "'nbd+unix:///?socket=" + disk["nbd_socket"].asString() + "'";
    }
    size_t countInLog(const std::string &what) const
    {
        const std::string text = logText();
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
            ++n;
        }
        return n;
    }

    std::string bin_;
    std::string ws_;
    Child kernel_;
};

}  // namespace kexttest
