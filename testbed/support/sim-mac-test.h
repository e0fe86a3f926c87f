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
    explicit SimMacTest(const std::string& prefix) : m_dir(prefix) {}

    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        m_root = m_dir.path();
        m_statePath = m_root + "/mac-state.json";
        const char* bin = std::getenv("TARV_BINARY_DIR");
        ASSERT_NE(bin, nullptr) << "run through ctest";
        m_oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (std::string(bin) + "/testbed/mac/bin:" + m_oldPath).c_str(), 1);
        setenv("STOWMERE_ROOT", m_root.c_str(), 1);
        setenv("STOWMERE_MAC_STATE", m_statePath.c_str(), 1);
    }
    void TearDown() override {
        if (!m_oldPath.empty()) {
            setenv("PATH", m_oldPath.c_str(), 1);
        }
        unsetenv("STOWMERE_ROOT");
        unsetenv("STOWMERE_MAC_STATE");
    }

    // Writes m_state where the simulated tools read it.
    void save() { std::ofstream(m_statePath) << m_state.toStyledString(); }
    // Command lines the simulated Mac's tools have run so far.
    std::vector<std::string> commands() const { return commandsRun(m_statePath); }

    std::string m_root;
    std::string m_statePath;
    std::string m_oldPath;
    Json::Value m_state{Json::objectValue};

private:
    TempRoot m_dir;  // removed after TearDown, when the fixture ends
};

}  // namespace testbed
