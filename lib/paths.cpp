/*
 * Builds the service's install paths by putting an optional root folder, read from the environment
 * at call time, in front of fixed absolute ones.
 */
#include "lib/paths.h"

#include <cstdlib>

Paths& Paths::getInstance() {
    static Paths instance;
    return instance;
}

std::string Paths::root() const {
    const char* value = getenv(ROOT_ENV);
    if (value == nullptr) {
        return {};
    }
    std::string result(value);
    // "/opt/x//" becomes "/opt/x". The size check keeps one character, so "///" ends as "/", which
    // the next test turns into empty; otherwise "/tmp/" would come out as "//tmp/".
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();
    }
    if (result == "/") {
        return {};
    }
    return result;
}

std::string Paths::rooted(const std::string& absolutePath) const {
    if (absolutePath.empty() || absolutePath.front() != '/') {
        return absolutePath;
    }
    return root() + absolutePath;
}

std::string Paths::getTmpPath() const { return rooted("/tmp/"); }

std::string Paths::getWorkingSpacePath() const { return rooted("/Library/Tarvelon/StowmereRecovery"); }

std::string Paths::getAppFolderPath() const { return rooted("/Applications/recovery-wizard.app/Contents/Resources"); }

std::string Paths::getDaemonFolderPath() const {
    return rooted("/Applications/recovery-wizard.app/Contents/recovery-daemon.app/Contents/Resources");
}

std::string Paths::getBundleId() const { return "com.tarvelon.stowmere-recovery"; }
