/*
 * Answers requests to load a kernel extension or remove its devices with a log line and -1, and
 * hands out one shared controller whose mutex guards the loaded name.
 */
#include "io-controller.h"

#include "core/lib/log/logger.h"

namespace {
constexpr const char *kComp = "recovery_service";
}  // namespace

IOController *IOController::getInstance()
{
    static IOController instance;
    return &instance;
}

int IOController::prepareKext(const std::string &bundleId, const std::string &kextPath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TARV_LOG(ERROR, kComp, "kernel extension backend not available, cannot load '%s' from '%s'\n", bundleId.c_str(), kextPath.c_str());
    return -1;
}

std::string IOController::getLoadedKext()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy is made while the lock is held, so callers never share the string itself.
    return m_loaded_kext;
}

int removeUntrackDevice(const std::string &workingSpace)
{
    TARV_LOG(ERROR, kComp, "error while init kext (backend not available, %s)\n", workingSpace.c_str());
    return -1;
}
