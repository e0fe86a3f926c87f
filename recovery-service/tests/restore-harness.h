// The fixture of the whole-restore tests: recovery-daemon as a process, the
// simulated NAS with its image service, the simulated kernel with
// StowmereKextV2 loaded and the simulated Mac with a second internal disk.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon-harness.h"
#include "shared-struct/platform/mac/mapping-info.h"
#include "testbed/nas/accounts/nas-account-actions.h"
#include "testbed/nas/image-service.h"
#include "testbed/support/nas-test-env.h"
#include "testbed/support/child-process.h"
#include "testbed/support/wait.h"

extern char** environ;

namespace restoretest {

using daemontest::DaemonHarness;
using namespace std::chrono_literals;

constexpr uint64_t kTaskId = 99;
constexpr uint64_t kGiB = uint64_t(1) << 30;
const std::string kContainer = "C1000000-0000-4000-8000-000000000001";
const std::string kImage = kContainer + "_V1000000-0000-4000-8000-000000000001.img";

inline size_t countOf(const testbed::SimNas& nas, const std::string& subaction) {
    size_t n = 0;
    for (const testbed::NasRequest& r : nas.requests()) {
        const PObject& req = r.request;
        if (r.action == "image_restore" && req["subaction"].asString() == subaction) ++n;
    }
    return n;
}

inline PObject lastReport(const testbed::SimNas& nas) {
    PObject found;
    for (const testbed::NasRequest& r : nas.requests()) {
        const PObject& req = r.request;
        if (r.action == "image_restore" && req["subaction"].asString() == "check_complete") found = r.request;
    }
    return found;
}

inline VolumeInfo backedUpVolume(const std::string& device, const std::string& alias, const std::string& image) {
    VolumeInfo v;
    v.device_name = device;
    v.alias_name = alias;
    v.volume_name = "U-" + device;
    v.image_name = image;
    v.target_partition_number = 2;
    return v;
}

inline VolumeInfo localVolume(const std::string& device) {
    VolumeInfo v;
    v.device_name = device;
    v.alias_name = device;
    v.volume_name = "L-" + device;
    return v;
}

class DaemonRestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_d.ok());
        m_bin = std::getenv("TARV_BINARY_DIR");
        setenv("STOWMERE_ROOT", m_d.root().c_str(), 1);
        setenv("STOWMERE_MAC_STATE", m_d.statePath().c_str(), 1);
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (m_bin + "/testbed/mac/bin:" + m_oldPath).c_str(), 1);
        addSecondDisk();
        dropDemoPace();

        testbed::NasAccountScript script;
        script.accounts.push_back({"admin", "pw", false, ""});
        script.accounts.push_back({"other", "pw2", false, ""});  // a second user of the same NAS
        script.running_task_id = kTaskId;
        ASSERT_TRUE(m_env.prepare());
        testbed::installAccountActions(m_env.nas(), script);
        m_images = testbed::ImageService::install(m_env.nas(), nasImages(), m_faults);
        ASSERT_TRUE(m_env.listen());
        m_d.setSystemRoots(m_env.certs().caPath());

        startKernel();
        std::filesystem::copy(m_bin + "/StowmereKextV2.kext",
                              m_d.root() + "/Applications/recovery-wizard.app/Contents/StowmereKextV2.kext",
                              std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(m_d.workingSpace());
        if (!prefetch()) std::ofstream(m_d.workingSpace() + "/disablePrefetch") << "";
        std::ofstream(m_d.workingSpace() + "/recovery-service.debug") << logLevels();
        ASSERT_TRUE(m_d.start()) << m_d.stderrText();
        PObject signIn = DaemonHarness::action("auth_account");
        signIn["server_ip"] = "127.0.0.1:" + std::to_string(m_env.port());
        signIn["username"] = "admin";
        signIn["password"] = "pw";
        signIn["ssl_allow_untrust"] = true;
        const PObject answer = m_d.ask(signIn);
        ASSERT_FALSE(answer.hasMember("error_code")) << answer.toString();
    }
    void TearDown() override {
        if (m_d.pid() > 0) {
            EXPECT_EQ(m_d.stop(), 0);
        }
        if (m_kernel.pid > 0) m_kernel.stop(SIGTERM);
        setenv("PATH", m_oldPath.c_str(), 1);
        unsetenv("STOWMERE_ROOT");
        unsetenv("STOWMERE_MAC_STATE");
    }

    static uint64_t containerDisk() { return 2 * kGiB; }
    // The images the NAS serves, and its faults; set before SetUp.
    virtual std::map<std::string, testbed::NasImage> nasImages() {
        return {{kImage, testbed::NasImage::Computed(containerDisk(), {{0, 1 << 20}})}};
    }
    testbed::ImageFaults m_faults;
    // The daemon's log levels by component ("recovery-service.debug"); set before SetUp.
    virtual std::string logLevels() const { return "recovery_worker=6\nrecovery_service=6\n"; }
    // Whether the prefetcher streams the images ahead (off unless a test says so).
    virtual bool prefetch() const { return false; }

    // The demo Mac's second internal disk (disk2, container disk3 with "Spare"
    // as disk3s1) gets a second volume, so that the restores have two volumes
    // outside the running system to replace or delete. Every identifier stays
    // unique: the daemon and the simulated tools must see the same Mac.
    void addSecondDisk() {
        Json::Value s = state();
        for (Json::Value& container : s["containers"]) {
            if (container["reference"].asString() != "disk3") continue;
            Json::Value v(Json::objectValue);
            v["identifier"] = "disk3s2";
            v["name"] = "Old disk3s2";
            v["uuid"] = "B3000000-0000-4000-8000-000000000032";
            v["roles"] = Json::Value(Json::arrayValue);
            v["capacity_in_use"] = Json::UInt64(1 << 30);
            container["volumes"].append(v);
        }
        std::ofstream(m_d.statePath()) << s.toStyledString();
    }

    // The demo paces asr's output lines (1.2 s each) so that its progress bars
    // move; here asr copies real bytes, and the pace would be most of a
    // restore's time. A test that needs a slow asr sets its own pace.
    void dropDemoPace() {
        Json::Value s = state();
        s["asr"].removeMember("line_delay_ms");
        std::ofstream(m_d.statePath()) << s.toStyledString();
    }

    void startKernel() {
        ASSERT_TRUE(m_kernel.start({m_bin + "/testbed/kernel/sim-kernel", "--exit-with-parent"}));
        ASSERT_EQ(m_kernel.line(), "sim-kernel: ready\n");
    }

    Json::Value state() const {
        Json::Value s;
        std::ifstream in(m_d.statePath());
        in >> s;
        return s;
    }
    std::vector<std::string> extensionDisks() const {
        std::vector<std::string> names;
        const Json::Value s = state();
        for (const Json::Value& disk : s["disks"]) {
            if (disk["simulated_kernel"].asBool()) names.push_back(disk["media_name"].asString());
        }
        return names;
    }
    bool ran(const std::string& what) const {
        for (const std::string& c : m_d.commands()) {
            if (c.find(what) != std::string::npos) return true;
        }
        return false;
    }
    // Every log file of the working space (a restore starts a new one) and the daemon's own.
    std::string logs() const {
        std::string text = m_d.logText();
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(m_d.workingSpace() + "/log", error)) {
            text += testbed::readFile(entry.path().string());
        }
        return text;
    }
    bool lockIsFree() const {
        const int fd = open((m_d.root() + "/tmp/tarvelon-backup.lock").c_str(), O_CREAT | O_RDONLY, 0600);
        if (fd < 0) return false;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free;
    }

    // Starts the plan; the daemon must accept it.
    void startRestore(const MappingInfo& plan) {
        PObject start = DaemonHarness::action("start_recovery");
        start["mapping_info"] = plan.toString();
        start["task_id"] = 1;
        start["device_id"] = 2;
        start["version_id"] = 10;
        start["restore_mode"] = 1;
        const PObject accepted = m_d.ask(start);
        EXPECT_TRUE(accepted.isNull()) << accepted.toString();
    }
    // Waits for the restore's one report; the final status document.
    PObject finish(std::chrono::seconds limit = 120s) {
        EXPECT_TRUE(testbed::waitUntil([&] { return countOf(m_env.nas(), "check_complete") >= 1; }, limit)) << logs();
        PObject status;
        EXPECT_TRUE(testbed::waitUntil(
            [&] {
                status = m_d.ask(DaemonHarness::action("get_recovery_status"));
                return !status["recovering"].asBool();
            },
            20s));
        return status;
    }
    // Starts the plan and waits for its one report; the final status document.
    PObject restore(const MappingInfo& plan) {
        startRestore(plan);
        return finish();
    }
    static std::string entryStatus(const PObject& status, const std::string& mode, const std::string& id) {
        for (const PObject& e : status["individual_progress"].asArray()) {
            if (e["mode"].asString() == mode && e["identifier"].asString() == id) return e["status"].asString();
        }
        return "<none>";
    }
    void expectCleanEnd() {
        EXPECT_EQ(countOf(m_env.nas(), "check_complete"), 1u);
        EXPECT_TRUE(extensionDisks().empty()) << state()["disks"].toStyledString();
        EXPECT_TRUE(lockIsFree());
    }

    testbed::NasTestEnv m_env;
    std::shared_ptr<testbed::ImageService> m_images;
    DaemonHarness m_d;
    std::string m_bin;
    std::string m_oldPath;
    testbed::ChildProcess m_kernel;
};

}  // namespace restoretest
