/*
 * Carries a restore's outcome from the system database to the NAS, and holds small helpers for
 * decimal parsing and block bitmaps. SaveTaskStatusToSystemDb stores the account and task id,
 * SaveCheckCompleteRequest adds status and error code, and ReadTaskStatusFromSystemDb returns them
 * for UpdateServerRestoreStatusWithSetting to report. That last function clears the saved records
 * only once the NAS accepts the report. Opening and deleting the database file share one mutex;
 * the save, read and clean functions do not take it.
 */
#include "control-utility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "core/lib/log/logger.h"
#include "lib/connection/connection.h"
#include "lib/connection/nas-exchange.h"
#include "lib/channel/proxy/proxy-info.h"
#include "lib/mac-utils/mac-keychain-cipher.h"
#include "lib/paths.h"
#include "lib/protocol/pobject.h"
#include "lib/utility/decimal.h"
#include "recovery-service/system-db/system-db.h"

namespace {
constexpr const char* kComp = "recovery_service";

SystemDB& dbOf(SystemDB* db) { return db ? *db : SystemDB::getInstance(); }

// Marks blocks from first up to, but not including, end, counting partly covered blocks at both
// edges. With 4096-byte blocks, offset 4096 and length 4097 give stop 8193, first 1 and end 3, so
// blocks 1 and 2 change. A block size of zero or less, or a null bitmap, changes nothing.
void markInterval(int blockSize, uint64_t bitmapBytes, uint8_t* bitmap, uint64_t offset, uint64_t length, bool used) {
    if (blockSize <= 0 || bitmap == nullptr) {
        return;
    }
    const uint64_t s = static_cast<uint64_t>(blockSize);
    const uint64_t first = offset / s;
    // Saturate instead of wrapping when offset + length passes 2^64.
    const uint64_t stop = (length > UINT64_MAX - offset) ? UINT64_MAX : offset + length;
    // Rounds up by testing the remainder, because adding s - 1 to stop first could wrap when stop
    // is near 2^64.
    uint64_t end = stop / s + ((stop % s) != 0 ? 1 : 0);
    // Caps the range at the bitmap's own size, so an interval past its end cannot write outside
    // it: 2 bytes allow blocks 0 to 15.
    const uint64_t bits = bitmapBytes > UINT64_MAX / 8 ? UINT64_MAX : bitmapBytes * 8;
    end = std::min(end, bits);
    for (uint64_t b = first; b < end; ++b) {
        // Block 10 is bit 2 of byte 1, so its mask is 4.
        const uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
        if (used) {
            bitmap[b / 8] |= mask;
        } else {
            bitmap[b / 8] &= static_cast<uint8_t>(~mask);
        }
    }
}
}  // namespace

std::string getSystemPathsSlash() { return "/"; }

std::string getSystemDbPath() {
    return Paths::getInstance().getWorkingSpacePath() + getSystemPathsSlash() + "system-db.sqlite";
}

int mapToProtocolError(int result) { return protocolCodeOfTransport(result); }

bool parseDecimalU64(const std::string& text, uint64_t& value) {
    const Decimal<uint64_t> d = parseDecimal<uint64_t>(text);
    if (d.ok()) {
        value = d.value;
    }
    return d.ok();
}

bool parseDecimalInt32(const std::string& text, int32_t& value) {
    const Decimal<int32_t> d = parseDecimal<int32_t>(text);
    if (d.ok()) {
        value = d.value;
    }
    return d.ok();
}

namespace {
// The database file is opened, deleted and checked for use by more than one
// thread (the restore, the status thread): each of those steps is whole.
std::mutex g_file_mutex;
}  // namespace

int InitSystemDb(SystemDB* db) {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    if (dbOf(db).initialize(getSystemDbPath()) < 0) {
        TARV_LOG(ERROR, kComp, "initialize system_db failed\n");
        return -1;
    }
    return 0;
}

int UnlinkSystemDb(SystemDB* db) {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    dbOf(db).destroy();
    return ::unlink(getSystemDbPath().c_str());
}

// A failed read of running_task_id counts as a saved task, so with keepSavedTask an unreadable
// database is kept. The checks and the unlink happen under one lock, so InitSystemDb cannot open
// the file between them.
bool UnlinkSystemDbUnlessInUse(SystemDB& db, bool keepSavedTask) {
    std::lock_guard<std::mutex> lock(g_file_mutex);
    std::string saved;
    // A restore of this run has opened the file, or a task is still saved in it.
    if (SystemDB::getInstance().isOpen() ||
        (keepSavedTask && (db.getConfig("running_task_id", saved) != 0 || !saved.empty()))) {
        db.destroy();
        return false;
    }
    db.destroy();
    ::unlink(getSystemDbPath().c_str());
    return true;
}

int SaveTaskStatusToSystemDb(const ConnectionInfo& info, uint64_t runningTaskId, SystemDB* db) {
    std::string secret;
    if (encryptSecret(info.password, SystemDB::kSecretKeyName, secret) != 0) {
        secret.clear();  // never store the password in clear
    }
    // A failed encryption does not stop the save: the task id and the account are still stored,
    // with an empty secret.
    if (dbOf(db).saveTask(info, std::to_string(runningTaskId), secret) < 0) {
        TARV_LOG(ERROR, kComp, "Fail to save task status to system database\n");
        return -1;
    }
    return 0;
}

// running_task_id is read first because its absence means nothing was saved, which is 1 and not a
// failure. The outputs are filled step by step, so after -1 some may already hold new values; use
// them only after 0.
int ReadTaskStatusFromSystemDb(ConnectionInfo& info, uint64_t& runningTaskId, std::string& clientStatus, int& errorCode,
                               SystemDB* db) {
    SystemDB& d = dbOf(db);
    std::string value;
    if (d.getConfig("running_task_id", value) < 0 || value.empty()) {
        return 1;
    }
    uint64_t taskId = 0;
    if (!parseDecimalU64(value, taskId)) {
        TARV_LOG(ERROR, kComp, "saved running task id '%s' is not a number\n", value.c_str());
        return 1;
    }
    runningTaskId = taskId;
    if (d.getConnection(info) < 0) {
        TARV_LOG(ERROR, kComp, "failed to get connection info from system database\n");
        return -1;
    }
    if (d.getConfig("temp_password", value) < 0) {
        TARV_LOG(ERROR, kComp, "failed to get temp password from system database\n");
        return -1;
    }
    info.password = decryptSecret(value, SystemDB::kSecretKeyName);
    if (d.getConfig("client_status", clientStatus) < 0) {
        TARV_LOG(ERROR, kComp, "failed to get client status from system database\n");
        return -1;
    }
    if (d.getConfig("error_code", value) < 0) {
        TARV_LOG(ERROR, kComp, "failed to get restore result from system database\n");
        return -1;
    }
    // An empty error_code reads as 0, since a saved task may not have a report added yet.
    if (value.empty()) {
        errorCode = 0;
        return 0;
    }
    int32_t code = 0;
    if (!parseDecimalInt32(value, code)) {
        TARV_LOG(ERROR, kComp, "failed to convert restore result '%s' to integer\n", value.c_str());
        return -1;
    }
    errorCode = code;
    return 0;
}

int SaveCheckCompleteRequest(const std::string& status, int errorCode, SystemDB* db) {
    SystemDB& d = dbOf(db);
    if (!d.isOpen()) return 0;  // only a restore of the system saved its task: nothing to add the report to
    // The status is written first, and a failure there skips the error code because of the
    // short-circuit.
    if (d.setConfig("client_status", status) < 0 || d.setConfig("error_code", std::to_string(errorCode)) < 0) {
        TARV_LOG(ERROR, kComp, "Fail to set client_status to system database\n");
        return -1;
    }
    return 0;
}

int CleanTaskStatusFromSystemDb(uint64_t runningTaskId, SystemDB* db) {
    const int ret = dbOf(db).clearTask(std::to_string(runningTaskId));
    if (ret < 0) {
        TARV_LOG(ERROR, kComp, "failed to clear task %llu from system database\n",
                 static_cast<unsigned long long>(runningTaskId));
    } else if (ret == 1) {
        TARV_LOG(INFO, kComp, "task %llu reported; a newer saved task stays in the system database\n",
                 static_cast<unsigned long long>(runningTaskId));
    }
    return ret;
}

// An empty status, which a task saved without a report can have, is sent as "cancel". The log
// member exists only for a non-zero error code.
PObject buildCheckCompleteRequest(uint64_t runningTaskId, const std::string& status, int errorCode) {
    PObject request;
    request["action"] = "image_restore";
    request["subaction"] = "check_complete";
    request["running_task_id"] = runningTaskId;
    request["status"] = status.empty() ? std::string("cancel") : status;
    if (errorCode != 0) {
        request["log"]["code"] = errorCode;
    }
    return request;
}

int UpdateServerRestoreStatusWithSetting(const ConnectionInfo& info, uint64_t runningTaskId, const std::string& status,
                                         int errorCode, SystemDB* db, const int* abortFlag) {
    TARV_LOG(INFO, kComp, "Reboot from Migration Assistant: try to update running task (id: %llu)\n",
             static_cast<unsigned long long>(runningTaskId));
    PObject request = buildCheckCompleteRequest(runningTaskId, status, errorCode);
    // A one-slot connection of our own over the saved account.
    NasExchange exchange(Connection(info, ProxyInfo(), true, 1), NasExchange::WithAccount);
    if (abortFlag != nullptr) {
        exchange.setAbortFlag(abortFlag);
    }
    PObject response;
    const NasResult result = exchange.send(request, response, 10);
    if (result.ok()) {
        // Only an accepted report clears the saved task; after a refusal or a transport failure it
        // stays in the database and can be reported again. The clean-up's own result does not
        // alter the 0, as the NAS already has the report.
        CleanTaskStatusFromSystemDb(runningTaskId, db);
        return 0;
    }
    if (result.refused) {
        TARV_LOG(ERROR, kComp, "get task failed (%d: '%s')\n", result.nas_code, result.reason.c_str());
    }
    TARV_LOG(ERROR, kComp, "failed to update server running task status (%llu)\n",
             static_cast<unsigned long long>(runningTaskId));
    return -1;
}

void markIntervalUsed(int blockSize, uint64_t bitmapBytes, uint8_t* bitmap, uint64_t offset, uint64_t length) {
    markInterval(blockSize, bitmapBytes, bitmap, offset, length, true);
}

void markIntervalUnUsed(int blockSize, uint64_t bitmapBytes, uint8_t* bitmap, uint64_t offset, uint64_t length) {
    markInterval(blockSize, bitmapBytes, bitmap, offset, length, false);
}
