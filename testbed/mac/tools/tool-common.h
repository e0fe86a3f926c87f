// Shared by the simulated Mac's command-line tools: the JSON state file, the
// log of command lines and failures injected per command.
//
// State file: the environment variable STOWMERE_MAC_STATE names it. Sections
// used by these tools:
//   "sysinfo":    {"sysctl": {name: value}, "serial": "...", "computer_name": "..."}
//   "system_log": [{"time": epoch seconds, "text": "..."}]  (log show)
//   "asr":        see asr.cpp
//   "lsof":       {"/dev/disk3s1": "text printed"}
//   "fsck":       {"/dev/disk3": "text printed"}
//   "kexts":      ["bundle id" or {"bundle", "version"}, ...] (kextstat lists,
//                 kextload adds; with a simulated kernel running under
//                 STOWMERE_ROOT, kextload has it load the bundle)
//   "fstab":      ["line", ...] (vifs edits)
//   "boot_policy": {"security_mode": "Full", "groups": {uuid: mode}} (bputil;
//                 arch and bputil take the processor family from
//                 sysinfo.sysctl."kern.version")
//   "spotlight_off", "tm_excluded": [paths] (mdutil, tmutil record)
//   "failures":   [{"match": "diskutil unmount", "exit": 1, "stderr": "...",
//                   "stdout": "...", "times": 1}]
//       the first entry whose "match" occurs in a tool's command line makes
//       that run print the texts and exit with the code (without touching
//       the state); "times" (optional) counts down and removes the entry.
//   "delays":     [{"match": "deleteVolume", "ms": 2000}]
//       the first entry whose "match" occurs in a tool's command line makes
//       that run take that much longer (the state stays locked meanwhile).
//   "changes_on": [{"match": "deleteVolume disk3s1",
//                   "volumes": {"disk3s2": {"uuid": "...", "name": "..."}}}]
//       once, before the first run whose command line holds "match", the
//       volumes named take these fields: an identifier that names another
//       volume from then on, as when disks are renumbered.
// Command log: every run appends its command line to the file named by
// "command_log" in the state, else to the state file's path + ".commands".
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace testbed {

constexpr const char* kStateEnv = "STOWMERE_MAC_STATE";

std::string statePath();

// Holds the state file's lock for the life of the object, so that tools
// started at the same time do not lose each other's changes.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int m_fd = -1;
};

bool loadState(Json::Value& state);
bool saveState(const Json::Value& state);

// The command line as one text: tool name and arguments joined by spaces.
std::string commandLine(int argc, char** argv);
void logCommand(const Json::Value& state, const std::string& line);

// When a failure matches the command line: prints it and returns true with
// the exit code (the state is saved when a "times" count changed).
bool injectedFailure(Json::Value& state, const std::string& line, int& exitCode);

// The first identifier that the state names twice (a whole disk, partition,
// container or volume), or "" when each is unique: a real Mac never shows two
// devices under one name, and tools acting on such a state would each pick one.
std::string duplicateIdentifier(const Json::Value& state);

// Everything a tool usually does first: lock, load, log, failure check.
// A state naming a device twice is refused (exit code 70).
// Returns -1 to go on, else the exit code to end with.
int begin(int argc, char** argv, Json::Value& state, std::string& line);

// Reads all of standard input.
std::string readStdin();

}  // namespace testbed
