/*
 * Simulates a Mac by pointing three environment variables at a temporary root and a JSON state
 * file, and puts the old values back at the end. New state goes through writeState(), which also
 * makes the mount point folders; state() parses the file anew on each call. The environment
 * belongs to the whole process, so objects that overlap must end in reverse order of creation.
 */
#include "testbed/support/simulated-mac.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testbed {

namespace {

// Saved by the constructor and restored by the destructor; a variable the constructor sets has to
// be listed here.
const char* kEnv[] = {"PATH", "STOWMERE_MAC_STATE", "STOWMERE_ROOT"};

}  // namespace

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again: "a" to "aa" turns "aba" into "aabaa". `from` must not be empty, as that
    // matches everywhere.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

std::string SimulatedMac::toolsDir() {
    const char* bin = std::getenv("TARV_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/testbed/mac/bin";
}

std::string SimulatedMac::sourceFile(const std::string& relative) {
    const char* src = std::getenv("TARV_SOURCE_DIR");
    return readFile(std::string(src ? src : ".") + "/" + relative);
}

SimulatedMac::SimulatedMac(const std::string& state_text) : m_dir("simulated-mac") {
    if (!m_dir.ok()) return;
    m_root = m_dir.path();
    for (const char* name : kEnv) {
        const char* value = std::getenv(name);
        // "\x01" marks a variable that was not set, so that the destructor unsets it instead of
        // leaving it empty.
        saved_env_.emplace_back(name, value ? value : std::string("\x01"));
    }
    const char* path = std::getenv("PATH");
    setenv("PATH", (toolsDir() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("STOWMERE_MAC_STATE", statePath().c_str(), 1);
    setenv("STOWMERE_ROOT", m_root.c_str(), 1);
    writeState(replaceAll(state_text, "${ROOT}", m_root));
    // Without the fake tools ok() is false, yet the environment has changed by now and the
    // destructor still restores it.
    m_ok = std::filesystem::exists(toolsDir() + "/diskutil");
}

SimulatedMac::~SimulatedMac() {
    for (const auto& [name, value] : saved_env_) {
        if (value == "\x01")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
}

void SimulatedMac::writeState(const std::string& text) {
    std::ofstream(statePath(), std::ios::binary | std::ios::trunc) << text;
    Json::Value state = this->state();
    for (const Json::Value& m : state["mounts"]) {
        std::string on = m["on"].asString();
        // Only folders below the root are made. With the root /tmp/x, /tmp/x/Volumes/A is created
        // but /tmp/xy is not, thanks to the added slash. A "missing" member, whatever its value,
        // leaves the folder out.
        if (on.rfind(m_root + "/", 0) == 0 && !m.isMember("missing")) {
            std::error_code ec;
            std::filesystem::create_directories(on, ec);
        }
    }
}

Json::Value SimulatedMac::state() const {
    Json::CharReaderBuilder builder;
    Json::Value state;
    std::string errors;
    std::ifstream in(statePath());
    Json::parseFromStream(builder, in, &state, &errors);
    return state;
}

void SimulatedMac::setState(const Json::Value& state) {
    Json::StreamWriterBuilder builder;
    writeState(Json::writeString(builder, state));
}

std::vector<std::string> SimulatedMac::commands() const { return commandsRun(statePath()); }

std::vector<std::string> commandsRun(const std::string& statePath) {
    std::vector<std::string> lines;
    std::ifstream in(statePath + ".commands");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace testbed
