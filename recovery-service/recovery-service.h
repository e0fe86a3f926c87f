// RecoveryService: prepares what the request handlers and the restore engine
// need (TLS library, log files, device description, kernel extension, CA
// bundle), hands each local request to the dispatcher, and stops the restore
// work when the daemon stops.
#pragma once

#include <string>

#include "lib/protocol/pobject.h"

class RecoveryService {
public:
    static constexpr int kVersionMajor = 3;
    static constexpr int kVersionMinor = 2;
    static constexpr int kVersionPatch = 3;
    static constexpr const char* kBuildNumber = "5557";
    static constexpr const char* kKextBundleId = "com.tarvelon.stowmerekext-v2";

    // 0 when the service is ready, -1 when the daemon must not start.
    int Initialize();
    int HandleRequest(const PObject& request, PObject& response);
    // Always 0.
    int Finalize();

    // The CA bundle in the working space.
    static std::string caBundlePath();

private:
    void loadKext();
};
