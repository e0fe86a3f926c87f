// IOController: the daemon's client of the kernel extension. This build has
// no kernel-extension backend yet; every call fails with -1 and a log line so
// that nothing reports a loaded extension or a device that does not exist.
#pragma once

#include <mutex>
#include <string>

class IOController {
public:
    static IOController *getInstance();

    // 0 when the extension with this bundle identifier is loaded.
    int prepareKext(const std::string &bundleId, const std::string &kextPath);
    // The bundle identifier found loaded; empty when none.
    std::string getLoadedKext();

    IOController(const IOController &) = delete;
    IOController &operator=(const IOController &) = delete;

private:
    IOController() = default;
    std::mutex m_mutex;
    std::string m_loaded_kext;
};

// Removes kernel-extension devices that no running process tracks.
int removeUntrackDevice(const std::string &workingSpace);
