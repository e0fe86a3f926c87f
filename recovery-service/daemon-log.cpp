/*
 * Chooses the folder, level file and name of the daemon's main log and starts the logger with
 * them.
 */
#include "recovery-service/daemon-log.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/lib/log/logger.h"
#include "lib/paths.h"
#include "lib/utility/file-op.h"

namespace daemonlog {

std::string folder() { return Paths::getInstance().getWorkingSpacePath() + "/" + "log"; }

// A level file in the working space wins over the one in the app folder, whose path is returned
// even when that file does not exist.
std::string levelFile() {
    const std::string inWorkingSpace = Paths::getInstance().getWorkingSpacePath() + "/" + "recovery-service.debug";
    if (::access(inWorkingSpace.c_str(), F_OK) == 0) {
        return inWorkingSpace;
    }
    return Paths::getInstance().getAppFolderPath() + "/" + "recovery-service.debug";
}

std::string openMainLog() {
    char stamp[64] = {0};
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    const std::string dir = folder();
    // With an error_code the check returns false on failure and does not throw, so FSMKDirP is
    // then tried.
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error) && FSMKDirP(dir) < 0) {
        return {};
    }
    const std::string path = dir + "/" + stamp + "_log.txt";
    if (Logger::Initialize(Logger::TYPE_FILE, path, levelFile(), "", 70, 1, Logger::DEFAULT_NAME) < 0) {
        return {};
    }
    return path;
}

}  // namespace daemonlog
