// The fixed install locations of the recovery service.
//
// Every location can be moved under one root folder: when the environment
// variable STOWMERE_ROOT is set and not empty, each fixed absolute path is
// placed under it ("/tmp/" becomes "$STOWMERE_ROOT/tmp/"). The variable is
// read on every call, so a test may change it between cases.
#pragma once

#include <string>

class Paths {
public:
    static constexpr const char* ROOT_ENV = "STOWMERE_ROOT";

    static Paths& getInstance();

    std::string getTmpPath() const;           // "/tmp/"
    std::string getWorkingSpacePath() const;  // "/Library/Tarvelon/StowmereRecovery"
    std::string getAppFolderPath() const;     // the wizard bundle's resource folder
    std::string getDaemonFolderPath() const;  // the daemon bundle's resource folder
    std::string getBundleId() const;          // "com.tarvelon.stowmere-recovery" (never rooted)

    // Places any fixed absolute path under the root, e.g.
    // rooted("/tmp/tarvelon-sfb-recoveryd.sock"). A relative path is returned as is.
    std::string rooted(const std::string& absolutePath) const;
    // The root folder without a trailing slash; empty when not overridden.
    std::string root() const;

    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;

private:
    Paths() = default;
};
