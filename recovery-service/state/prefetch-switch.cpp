/*
 * Looks the entry up afresh on each call; any lstat failure, even a permission error, reads as
 * enabled.
 */
#include "recovery-service/state/prefetch-switch.h"

#include <sys/stat.h>

#include <string>

#include "lib/paths.h"

bool isPrefetchEnabled() {
    const std::string path = Paths::getInstance().getWorkingSpacePath() + "/disablePrefetch";
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0;
}
