/*
 * Builds a small SQLite file with one table under a test's root folder. The writer removes an old
 * file, creates the table and inserts row by row, while a single flag carries the first failure
 * past the remaining steps to the cleanup and the result.
 */
#include "testbed/support/privacy-database.h"

#include <sqlite3.h>

#include <filesystem>

namespace testbed {

std::string privacyDatabasePath(const std::string& root) {
    return root + "/Library/Application Support/com.apple.TCC/TCC.db";
}

bool writePrivacyDatabase(const std::string& root, const std::vector<PrivacyRow>& rows) {
    const std::string path = privacyDatabasePath(root);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // CREATE TABLE would fail on a database left by an earlier call.
    std::filesystem::remove(path, ec);
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "CREATE TABLE access (service TEXT, client TEXT, auth_value INTEGER);", nullptr, nullptr,
                           nullptr) == SQLITE_OK;
    for (const auto& [service, client, value] : rows) {
        if (!ok) break;
        sqlite3_stmt* stmt = nullptr;
        ok = sqlite3_prepare_v2(db, "INSERT INTO access VALUES (?, ?, ?);", -1, &stmt, nullptr) == SQLITE_OK &&
             sqlite3_bind_text(stmt, 1, service.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_text(stmt, 2, client.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_int(stmt, 3, value) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
        // Needed after a failure too: an open statement would make sqlite3_close refuse to close.
        // Finalizing a null statement does nothing.
        sqlite3_finalize(stmt);
    }
    // SQLite usually hands out a handle even when opening fails, so this runs on both outcomes.
    sqlite3_close(db);
    return ok;
}

PrivacyRow fullDiskAccessRow(int authValue) {
    return {"kTCCServiceSystemPolicyAllFiles", "com.tarvelon.stowmere-recovery", authValue};
}

}  // namespace testbed
