/*
 * Brings the daemon to the point where it can serve requests, passes each request on, and winds
 * the work down again. Initialize goes from OpenSSL to the working space, the logs, the device
 * description, the kernel extension and the CA bundle. A failure around the extension is only
 * logged, while a missing directory, main log, device description or certificate ends it with -1.
 * Finalize raises the abort flag in RecoveryDataManager, which the worker thread polls, and then
 * waits for that thread.
 */
#include "recovery-service.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "backup-service/platform/mac/device-info.h"
#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/paths.h"
#include "lib/utility/file-op.h"
#include "recovery-service/cmd-utils/cmd-utils.h"
#include "recovery-service/daemon-log.h"
#include "recovery-service/kext/iocontroller.h"
#include "recovery-service/platform/certs/certificate-loader.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "recovery-worker.h"
#include "service-handlers/service-command-dispatcher.h"
#include "shared-struct/client_error_type.h"

namespace {
constexpr const char* kComp = "recovery_service";

// The error_code overload does not throw: a path that is missing or cannot be examined counts as
// no directory.
bool isDirectory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}
}  // namespace

std::string RecoveryService::caBundlePath() { return Paths::getInstance().getWorkingSpacePath() + "/" + "certs.pem"; }

int RecoveryService::Initialize() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);

    const std::string ws = Paths::getInstance().getWorkingSpacePath();
    if (!isDirectory(ws) && FSMKDirP(ws) < 0) {
        return -1;
    }

    // Opened before the device description, the extension and the certificates, whose failures are
    // logged; an empty path means it could not be opened.
    const std::string mainLog = daemonlog::openMainLog();
    if (mainLog.empty()) {
        return -1;
    }
    const std::string folder = daemonlog::folder();
    const std::string level = daemonlog::levelFile();
    TARV_LOG(INFO, kComp, "initialize log at '%s' '%s'", mainLog.c_str(), level.c_str());
    if (Logger::Initialize(Logger::TYPE_FILE, folder + "/" + "log_show" + ".txt", level, "", 10, 1, "log_show") < 0) {
        TARV_LOG(WARNING, kComp, "init logger failed with tag '%s' failed", "log_show");
    }
    TARV_LOG(INFO, kComp, "service version: %d.%d.%d-%s\n", kVersionMajor, kVersionMinor, kVersionPatch, kBuildNumber);

    if (DeviceInfo::getInstance()->initialize() < 0) {
        TARV_LOG(ERROR, kComp, "initialize DeviceInfo failed\n");
        return -1;
    }

    loadKext();

    CertificateLoader loader(caBundlePath());
    if (loader.syncNow() < 0) {
        TARV_LOG(ERROR, kComp, "failed to load certificate\n");
        return -1;
    }
    // Set only after the sync succeeded, so channels are not pointed at a bundle that failed to
    // load.
    Channel::SetVerifyCAPath(caBundlePath());
    return 0;
}

void RecoveryService::loadKext() {
    const std::string ws = Paths::getInstance().getWorkingSpacePath();
    const std::string copy = ws + "/StowmereKextV2.kext";
    const std::string source =
        Paths::getInstance().rooted("/Applications/recovery-wizard.app/Contents/StowmereKextV2.kext");
    // An existing copy is used as it is; only ENOENT leads to a new copy, and another access error
    // ends the attempt.
    if (::access(copy.c_str(), F_OK) != 0) {
        if (errno != ENOENT) {
            TARV_LOG(ERROR, kComp, "Access path '%s' with error code %d", copy.c_str(), errno);
            return;
        }
        std::error_code ec;
        std::filesystem::copy(
            source, copy, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
        if (ec) {
            TARV_LOG(ERROR, kComp, "cannot do fscopy from '%s' to '%s', errno %d", source.c_str(), copy.c_str(),
                     ec.value());
            return;
        }
    }
    if (IOController::getInstance()->prepareKext(kKextBundleId, copy) != 0) {
        TARV_LOG(INFO, kComp, "Prepare kernel extension failed, tell user to approve");
        return;
    }
    // The backup agent shares the extension: its devices are not ours to remove while it holds the lock.
    KextLockHolder kextLock;
    if (!kextLock.isLocked()) {
        TARV_LOG(WARNING, kComp, "kext lock is held by another process, skip removing untracked devices");
        return;
    }
    // Runs under kextLock, which is held until this method returns.
    if (removeUntrackDevice(ws) < 0) {
        TARV_LOG(ERROR, kComp, "Remove untrack device failed, backup/restore might have error");
    }
}

int RecoveryService::HandleRequest(const PObject& request, PObject& response) {
    return ServiceCommandDispatcher::getInstance().handleRequest(request, response);
}

int RecoveryService::Finalize() {
    TARV_LOG(INFO, kComp, "Recovery service start to clean up");
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    PObject result;
    result["error"]["code"] = ClientError::kCancelled;
    // Stored before the abort flag goes up, so a job that sees the flag finds the cancelled code
    // already there.
    data.setRestoreResult(result);
    data.setServiceAbort(true, RecoveryDataManager::ABORT_REASON_SERVICE_STOP);
    // Needs the abort flag set above, or the worker's loop would not end. The logger is destroyed
    // afterwards because the worker still logs while it finishes.
    RecoveryWorker::getInstance()->join();
    Logger::Destroy();
    return 0;
}
