// Test helper: one simulated Mac for the life of the object. Makes a private
// root folder, writes the state file (every "${ROOT}" in the text replaced by
// that folder), creates the folders of its mount points, and points the
// environment at it: PATH starts with the fake tools, STOWMERE_MAC_STATE
// names the state file, STOWMERE_ROOT the root. The
// destructor restores the environment and removes the folder.
// (SimMacTest is the GoogleTest fixture form, for tests that build the state
// as JSON.)
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "testbed/support/temp-root.h"

namespace testbed {

class SimulatedMac {
public:
    explicit SimulatedMac(const std::string& state_text);
    ~SimulatedMac();
    SimulatedMac(const SimulatedMac&) = delete;
    SimulatedMac& operator=(const SimulatedMac&) = delete;

    bool ok() const { return m_ok; }
    const std::string& root() const { return m_root; }
    std::string statePath() const { return m_root + "/mac-state.json"; }
    Json::Value state() const;
    void setState(const Json::Value& state);
    // The command lines the fake tools ran, in order.
    std::vector<std::string> commands() const;

    // The folder of the fake tools: TARV_BINARY_DIR/testbed/mac/bin.
    static std::string toolsDir();
    // Text of a file under TARV_SOURCE_DIR (state templates, golden files).
    static std::string sourceFile(const std::string& relative);

private:
    void writeState(const std::string& text);

    bool m_ok = false;
    TempRoot m_dir;
    std::string m_root;
    std::vector<std::pair<std::string, std::string>> saved_env_;
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// The command lines the fake tools ran with the state file `statePath`, in order.
std::vector<std::string> commandsRun(const std::string& statePath);

}  // namespace testbed
