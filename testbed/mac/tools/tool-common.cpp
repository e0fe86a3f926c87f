/*
 * Gives the simulated command line tools a common start and a shared memory: a JSON state file
 * whose path comes from an environment variable. begin() loads it, logs the command, rejects a
 * state with duplicate identifiers, then applies scripted changes, delays and failures, and tells
 * the tool whether to go on. Loading and saving take no lock themselves, so a read, change and
 * save is whole only while the caller holds a StateLock. Without a path nothing is loaded, saved
 * or locked.
 */
#include "tool-common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <chrono>
#include <set>
#include <thread>
#include <sstream>

namespace testbed {

std::string statePath() {
    const char* path = std::getenv(kStateEnv);
    return path != nullptr ? path : "";
}

StateLock::StateLock() {
    const std::string path = statePath();
    if (path.empty()) {
        return;
    }
    // The lock sits on a file of its own because saveState() replaces the state file by renaming,
    // which would leave a lock on the old file behind. O_CLOEXEC keeps programs started by a tool
    // from inheriting the descriptor and with it the lock.
    m_fd = ::open((path + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd >= 0) {
        // flock() can return early when a signal arrives, so it is repeated until the lock is
        // held.
        while (::flock(m_fd, LOCK_EX) != 0) {}
    }
}

StateLock::~StateLock() {
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

bool loadState(Json::Value& state) {
    // Set first, so the caller has an object to index even when false is returned; begin() relies
    // on this and ignores the result.
    state = Json::Value(Json::objectValue);
    const std::string path = statePath();
    if (path.empty()) {
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::Value parsed;
    if (!Json::parseFromStream(builder, in, &parsed, &errors) || !parsed.isObject()) {
        std::cerr << "state file " << path << " is not a JSON object: " << errors << "\n";
        return false;
    }
    state = parsed;
    return true;
}

bool saveState(const Json::Value& state) {
    const std::string path = statePath();
    if (path.empty()) {
        return false;
    }
    // Written beside the target and renamed over it, so a reader finds either the old state or the
    // new one, never half a file. The process id keeps two writers apart.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "  ";
        out << Json::writeString(builder, state) << "\n";
        if (!out) {
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Only the program's directory is cut: /usr/sbin/asr restore becomes asr restore, the form that
// match strings are compared with. Words are joined without quotes, so an argument with a space
// looks like two.
std::string commandLine(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        std::string word = argv[i];
        if (i == 0) {
            size_t slash = word.rfind('/');
            if (slash != std::string::npos) {
                word = word.substr(slash + 1);
            }
        }
        if (!line.empty()) {
            line += ' ';
        }
        line += word;
    }
    return line;
}

void logCommand(const Json::Value& state, const std::string& line) {
    std::string path = state["command_log"].isString() ? state["command_log"].asString() : "";
    if (path.empty()) {
        if (statePath().empty()) {
            return;
        }
        path = statePath() + ".commands";
    }
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

// The first matching entry wins, and later ones are not looked at. An entry with times 3 is saved
// as 2, then 1, then removed, so it fails three commands; one without times stays for good.
bool injectedFailure(Json::Value& state, const std::string& line, int& exitCode) {
    Json::Value& failures = state["failures"];
    if (!failures.isArray()) {
        return false;
    }
    for (Json::ArrayIndex i = 0; i < failures.size(); ++i) {
        Json::Value& failure = failures[i];
        if (!failure["match"].isString() || line.find(failure["match"].asString()) == std::string::npos) {
            continue;
        }
        exitCode = failure["exit"].isInt() ? failure["exit"].asInt() : 1;
        if (failure["stdout"].isString()) {
            std::cout << failure["stdout"].asString();
        }
        if (failure["stderr"].isString()) {
            std::cerr << failure["stderr"].asString();
        }
        if (failure["times"].isInt()) {
            int times = failure["times"].asInt() - 1;
            if (times <= 0) {
                Json::Value removed;
                // The reference to this entry is invalid from here on. The loop may change the
                // array because it returns right after.
                failures.removeIndex(i, &removed);
            } else {
                failure["times"] = times;
            }
            saveState(state);
        }
        return true;
    }
    return false;
}

// Disks, partitions, containers and volumes share one set of names, so a partition and a volume
// can't both be disk2s1. Empty or missing identifiers are ignored, and the first repeat found is
// returned.
std::string duplicateIdentifier(const Json::Value& state) {
    std::set<std::string> seen;
    std::string twice;
    auto add = [&](const Json::Value& id) {
        if (!twice.empty() || !id.isString() || id.asString().empty()) return;
        if (!seen.insert(id.asString()).second) twice = id.asString();
    };
    for (const Json::Value& disk : state["disks"]) {
        add(disk["identifier"]);
        for (const Json::Value& part : disk["partitions"])
            add(part["identifier"]);
    }
    for (const Json::Value& container : state["containers"]) {
        add(container["reference"]);
        for (const Json::Value& volume : container["volumes"])
            add(volume["identifier"]);
    }
    return twice;
}

// Returns -1 when the tool should do its work, otherwise the exit code to end with. Logging comes
// first, so refused and failing commands are recorded too. Changes and delays come before failures
// and therefore also take effect for a command that then fails.
int begin(int argc, char** argv, Json::Value& state, std::string& line) {
    loadState(state);
    line = commandLine(argc, argv);
    logCommand(state, line);
    const std::string twice = duplicateIdentifier(state);
    if (!twice.empty()) {
        std::cerr << "simulated Mac: the state names '" << twice << "' twice\n";
        return 70;
    }
    Json::Value& changes = state["changes_on"];
    for (Json::ArrayIndex i = 0; changes.isArray() && i < changes.size(); ++i) {
        // A copy, because the entry is removed from the array before its fields are used. Each
        // change applies once, and at most one per command.
        const Json::Value change = changes[i];
        if (!change["match"].isString() || line.find(change["match"].asString()) == std::string::npos) continue;
        Json::Value removed;
        changes.removeIndex(i, &removed);
        for (Json::Value& container : state["containers"]) {
            for (Json::Value& volume : container["volumes"]) {
                // A volume the change doesn't name gives null, which has no members, so it stays
                // as it is.
                const Json::Value& fields = change["volumes"][volume["identifier"].asString()];
                for (const std::string& key : fields.getMemberNames())
                    volume[key] = fields[key];
            }
        }
        saveState(state);
        break;
    }
    for (const Json::Value& delay : state["delays"]) {
        if (delay["match"].isString() && line.find(delay["match"].asString()) != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay["ms"].asInt()));
            break;
        }
    }
    int exitCode = 0;
    if (injectedFailure(state, line, exitCode)) {
        return exitCode;
    }
    return -1;
}

std::string readStdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace testbed
