// GoogleTest fixture for code that runs the simulated Mac's tools: a private
// root folder (STOWMERE_ROOT), the simulated Mac's state file
// (STOWMERE_MAC_STATE) and the fake tools first on PATH.
// The folder is removed when the fixture ends. Run through ctest, which sets TARV_BINARY_DIR.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testbed/support/simulated-mac.h"
#include "testbed/support/temp-root.h"

namespace testbed {

class SimMacTest : public ::testing::Test {
protected:
    // The root folder is "/tmp/<prefix>-XXXXXX".
    explicit SimMacTest(const std::string &prefix) : dir_(prefix) {}

    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        root_ = dir_.path();
        statePath_ = root_ + "/mac-state.json";
        const char *bin = std::getenv("TARV_BINARY_DIR");
        ASSERT_NE(bin, nullptr) << "run through ctest";
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (std::string(bin) + "/testbed/mac/bin:" + oldPath_).c_str(), 1);
        setenv("STOWMERE_ROOT", root_.c_str(), 1);
        setenv("STOWMERE_MAC_STATE", statePath_.c_str(), 1);
    }
    void TearDown() override
    {
        if (!oldPath_.empty()) {
            setenv("PATH", oldPath_.c_str(), 1);
        }
        unsetenv("STOWMERE_ROOT");
        unsetenv("STOWMERE_MAC_STATE");
    }

    // Writes state_ where the simulated tools read it.
    void save() { std::ofstream(statePath_) << state_.toStyledString(); }
    // Command lines the simulated Mac's tools have run so far.
    std::vector<std::string> commands() const { return commandsRun(statePath_); }

    std::string root_;
    std::string statePath_;
    std::string oldPath_;
    Json::Value state_{Json::objectValue};

private:
    TempRoot dir_;  // removed after TearDown, when the fixture ends
};

}  // namespace testbed
