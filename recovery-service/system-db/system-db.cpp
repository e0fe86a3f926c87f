/*
 * Stores one account row and a set of key/value settings in an SQLite file, on one connection
 * guarded by one mutex. Reads and writes return -1 until initialize() has succeeded. A save
 * encrypts the token first, then takes the mutex, checks the handle and hands over to the helpers
 * ending in Locked, which rely on both already being done. Changes made of several statements run
 * between BEGIN IMMEDIATE and COMMIT, and a failed step rolls all of them back.
 */
#include "system-db.h"

#include <sqlite3.h>

#include <climits>

#include "core/lib/log/logger.h"
#include "lib/mac-utils/mac-keychain-cipher.h"

namespace {
constexpr const char* kComp = "default_component";

// Runs on every successful open, so each statement has to tolerate a file that already has the
// tables: existing rows and an existing release_version are kept. If a statement fails,
// sqlite3_exec stops before COMMIT, and closing the handle in initialize() discards the open
// transaction.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS connection_table ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " server_name TEXT DEFAULT '',"
    " server_ip TEXT DEFAULT '',"
    " server_port INTEGER DEFAULT 0,"
    " username TEXT COLLATE NOCASE DEFAULT '',"
    " mh_id TEXT DEFAULT '',"
    " token TEXT NOT NULL DEFAULT '',"
    " encrypt_backup INTEGER DEFAULT 0,"
    " proxy_info TEXT DEFAULT '',"
    " conn_mode INTEGER DEFAULT 0,"
    " ssl_allow_untrust INTEGER DEFAULT 1,"
    " ssl_signature TEXT DEFAULT ''"
    ");"
    "CREATE TABLE IF NOT EXISTS system_table ("
    " key VARCHAR PRIMARY KEY ON CONFLICT IGNORE,"
    " value VARCHAR NOT NULL"
    ");"
    "INSERT OR IGNORE INTO system_table (key, value) VALUES ('release_version', '1');"
    "COMMIT;";

// 300000 ms is five minutes. A method waiting this long for another connection's write lock still
// holds m_mutex, so other threads using the same object wait with it.
constexpr int kBusyTimeoutMs = 300000;

// Finalises a statement on every path.
struct Stmt {
    // Stays null when the prepare fails; sqlite3_finalize accepts null, so early returns need no
    // special case.
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

// Copies the text, because SQLite's pointer is only good until the statement is stepped or
// finalised. SQL NULL becomes an empty string.
std::string columnText(sqlite3_stmt* s, int col) {
    const unsigned char* text = sqlite3_column_text(s, col);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// Integer columns of a damaged or older file may hold anything; clamp instead of wrapping.
uint32_t columnU32(sqlite3_stmt* s, int col) {
    // Read at 64 bits so that the range checks see the whole number: 99999999999 becomes
    // 4294967295 and -5 becomes 0, where a 32-bit read would already have lost the upper bits.
    sqlite3_int64 v = sqlite3_column_int64(s, col);
    if (v < 0) {
        return 0;
    }
    if (v > static_cast<sqlite3_int64>(UINT32_MAX)) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(v);
}

int bindText(sqlite3_stmt* s, int idx, const std::string& v) {
    // Passing the length keeps text after an embedded NUL, and SQLITE_TRANSIENT makes SQLite take
    // its own copy, so v need not outlive the call. Quotes in v are plain data here, not SQL.
    return sqlite3_bind_text(s, idx, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// Binds ?1..?9 of the statements that write the saved account row; token is already encrypted.
void bindConnection(sqlite3_stmt* s, const ConnectionInfo& info, const std::string& token) {
    // These numbers must match the placeholders of both kInsert and kUpdate; a new column means
    // changing all three together. info.password has no placeholder and is not written.
    bindText(s, 1, info.server_name);
    bindText(s, 2, info.server_ip);
    sqlite3_bind_int64(s, 3, info.server_port);
    bindText(s, 4, info.username);
    bindText(s, 5, info.mh_id);
    bindText(s, 6, token);
    sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(info.conn_mode));
    // Written as exactly 1 or 0, since getConnection() takes only 1 as true.
    sqlite3_bind_int(s, 8, info.ssl_allow_untrust ? 1 : 0);
    bindText(s, 9, info.ssl_signature);
}
}  // namespace

SystemDB& SystemDB::getInstance() {
    // Constructed on the first call, which C++ makes safe between threads, and destroyed at normal
    // program exit, where the destructor closes the connection.
    static SystemDB instance;
    return instance;
}

SystemDB::~SystemDB() { destroy(); }

int SystemDB::initialize(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call keeps the open file even when path differs; call destroy() first to switch
    // files.
    if (m_db != nullptr) {
        TARV_LOG(INFO, kComp, "SystemDB has been initialized (no-op)\n");
        return 0;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    // SQLite usually returns a handle even when opening fails. It supplies the error text and
    // still has to be closed; it is null only when memory ran out, and sqlite3_close accepts that.
    if (rc != SQLITE_OK) {
        TARV_LOG(ERROR, kComp, "SystemDB: Failed to open database at '%s'. [%d] %s\n", path.c_str(), rc,
                 db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return -1;
    }
    // Set before the schema runs, because its BEGIN IMMEDIATE may have to wait for another
    // connection that is writing.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    char* err = nullptr;
    // Opening does not yet read the file, so one that is not a database is first noticed here.
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        TARV_LOG(ERROR, kComp, "SystemDB: Failed to initialize database at '%s'. [%d] %s\n", path.c_str(), rc,
                 err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        sqlite3_close(db);
        return -1;
    }
    // The members are set only after the schema succeeded, so a failed call leaves the object
    // closed and initialize() can be tried again.
    m_db = db;
    m_db_path = path;
    TARV_LOG(INFO, kComp, "SystemDB has been initialized with location '%s'\n", path.c_str());
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    return 0;
}

void SystemDB::destroy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return;
    }
    // No statement can still be open here: each one lives inside a method that holds m_mutex, and
    // sqlite3_close would refuse to close with one left.
    sqlite3_close(m_db);
    m_db = nullptr;
    m_db_path.clear();
    TARV_LOG(INFO, kComp, "SystemDB has been deinitialzed\n");
}

bool SystemDB::isOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_db != nullptr;
}

std::string SystemDB::getPath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy made under the lock; empty while the database is closed.
    return m_db_path;
}

int SystemDB::getConnection(ConnectionInfo& info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        TARV_LOG(ERROR, kComp, "%s: database not open\n", __func__);
        return -1;
    }
    Stmt st;
    // A file written by an older version may hold several rows; the oldest is the account.
    int rc =
        sqlite3_prepare_v2(m_db,
                           "SELECT id, server_name, server_ip, server_port, username, mh_id, token, proxy_info, "
                           "conn_mode, ssl_allow_untrust, ssl_signature FROM connection_table ORDER BY id LIMIT 1;",
                           -1, &st.s, nullptr);
    if (rc != SQLITE_OK) {
        TARV_LOG(ERROR, kComp, "getConnection: sqlite3_prepare_v2: %s (%d)\n",
                 m_db ? sqlite3_errmsg(m_db) : "database not open", rc);
        return -1;
    }
    rc = sqlite3_step(st.s);
    // No row on the first step means nothing is saved, which callers can tell from a failure by
    // the -2. In both cases info has not been touched.
    if (rc == SQLITE_DONE) {
        return -2;
    }
    if (rc != SQLITE_ROW) {
        TARV_LOG(ERROR, kComp, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
        return -1;
    }
    info.server_name = columnText(st.s, 1);
    info.server_ip = columnText(st.s, 2);
    info.server_port = columnU32(st.s, 3);
    info.username = columnText(st.s, 4);
    info.mh_id = columnText(st.s, 5);
    std::string token = columnText(st.s, 6);
    // An empty stored token skips decryption, which would otherwise end in the legacy warning
    // below.
    if (token.empty()) {
        info.token.clear();
    } else {
        // An empty result counts as a failed decryption. The stored text is then handed out as it
        // is, which is how a row holding 'plain-token' still reads back as that token.
        std::string plain = decryptSecret(token, kSecretKeyName);
        if (!plain.empty()) {
            info.token = plain;
        } else {
            TARV_LOG(WARNING, kComp,
                     "getConnection: failed to decrypt token, using stored value as legacy "
                     "plaintext\n");
            info.token = token;
        }
    }
    // Indexes count from 0 along the SELECT list. Index 7 is proxy_info, which is not copied into
    // info, so conn_mode is 8.
    info.conn_mode = columnU32(st.s, 8);
    info.ssl_allow_untrust = sqlite3_column_int64(st.s, 9) == 1;
    info.ssl_signature = columnText(st.s, 10);
    return 0;
}

int SystemDB::addConnection(const ConnectionInfo& info) {
    std::string token;
    // Done before m_mutex is taken, so other threads do not wait for the encryption, and a failure
    // returns with the saved row untouched.
    if (encryptSecret(info.token, kSecretKeyName, token) != 0) {
        TARV_LOG(ERROR, kComp, "addConnection: failed to encrypt token\n");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        TARV_LOG(ERROR, kComp, "%s: database not open\n", __func__);
        return -1;
    }
    // The saved account is one row: replace whatever was there in one transaction.
    if (execLocked("BEGIN IMMEDIATE;", "addConnection") != 0) {
        return -1;
    }
    // COMMIT is reached only if the insert succeeded. ROLLBACK also covers a failed COMMIT, which
    // can leave the transaction open and make the next BEGIN on this connection fail; it brings
    // back the row the DELETE removed.
    if (insertConnectionLocked(info, token) != 0 || execLocked("COMMIT;", "addConnection") != 0) {
        execLocked("ROLLBACK;", "addConnection");
        return -1;
    }
    return 0;
}

// Call with m_mutex held, the database open and a transaction begun. The DELETE and the INSERT are
// separate statements, so without a transaction a failure between them would lose the saved
// account.
int SystemDB::insertConnectionLocked(const ConnectionInfo& info, const std::string& token) {
    if (execLocked("DELETE FROM connection_table;", "addConnection") != 0) {
        return -1;
    }
    Stmt st;
    // proxy_info is a literal '', so the placeholder numbers run one behind the columns from
    // conn_mode on. encrypt_backup is not listed and takes its default of 0.
    static constexpr const char* kInsert =
        "INSERT INTO connection_table (server_name, server_ip, server_port, username, mh_id, "
        "token, proxy_info, conn_mode, ssl_allow_untrust, ssl_signature) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', ?7, ?8, ?9);";
    int rc = sqlite3_prepare_v2(m_db, kInsert, -1, &st.s, nullptr);
    if (rc == SQLITE_OK) {
        bindConnection(st.s, info, token);
        rc = sqlite3_step(st.s);
    }
    // A failed prepare leaves its own code in rc, which is not SQLITE_DONE either, so both kinds
    // of failure are logged here.
    if (rc != SQLITE_DONE) {
        // The statement text holds placeholders only, never the account's values.
        TARV_LOG(ERROR, kComp, "addConnection: sqlite3_exec %s failed (%d: %s)\n", kInsert, rc, sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

int SystemDB::saveTask(const ConnectionInfo& info, const std::string& runningTaskId, const std::string& secret) {
    std::string token;
    // Only info.token is encrypted here. secret is written as received, so the caller must pass it
    // already encrypted.
    if (encryptSecret(info.token, kSecretKeyName, token) != 0) {
        TARV_LOG(ERROR, kComp, "saveTask: failed to encrypt token\n");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        TARV_LOG(ERROR, kComp, "%s: database not open\n", __func__);
        return -1;
    }
    if (execLocked("BEGIN IMMEDIATE;", "saveTask") != 0) {
        return -1;
    }
    // The chain stops at the first failure, and the rollback then restores the previous account,
    // task id and password together.
    if (insertConnectionLocked(info, token) != 0 || setConfigLocked("running_task_id", runningTaskId) != 0 ||
        setConfigLocked("temp_password", secret) != 0 || execLocked("COMMIT;", "saveTask") != 0) {
        execLocked("ROLLBACK;", "saveTask");
        return -1;
    }
    return 0;
}

int SystemDB::clearTask(const std::string& runningTaskId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        TARV_LOG(ERROR, kComp, "%s: database not open\n", __func__);
        return -1;
    }
    // The compare and the clear in one write transaction: a task saved by
    // another connection is either seen here or saved after the clear.
    if (execLocked("BEGIN IMMEDIATE;", "clearTask") != 0) {
        return -1;
    }
    std::string saved;
    if (getConfigLocked("running_task_id", saved) != 0) {
        execLocked("ROLLBACK;", "clearTask");
        return -1;
    }
    // Compared as text. With "17" saved, a call for "18" changes nothing and returns 1. A missing
    // key reads as empty, so an empty runningTaskId matches when no task is saved.
    if (saved != runningTaskId) {
        // Nothing was changed, but the write lock taken by BEGIN IMMEDIATE must be released.
        execLocked("ROLLBACK;", "clearTask");
        return 1;
    }
    // The keys are set to empty instead of deleted; getConfigLocked() reports both the same way.
    if (setConfigLocked("running_task_id", "") != 0 || setConfigLocked("temp_password", "") != 0 ||
        execLocked("DELETE FROM connection_table;", "clearTask") != 0 || execLocked("COMMIT;", "clearTask") != 0) {
        execLocked("ROLLBACK;", "clearTask");
        return -1;
    }
    return 0;
}

int SystemDB::updateConnection(const ConnectionInfo& info) {
    std::string token;
    if (encryptSecret(info.token, kSecretKeyName, token) != 0) {
        TARV_LOG(ERROR, kComp, "updateConnection: failed to encrypt token\n");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        TARV_LOG(ERROR, kComp, "%s: database not open\n", __func__);
        return -1;
    }
    Stmt st;
    // There is no WHERE, as the table is meant to hold one row; several older rows would all get
    // the same values. With no row at all nothing is changed and the call still returns 0, so
    // addConnection() is the one that creates the row.
    static constexpr const char* kUpdate =
        "UPDATE connection_table SET server_name = ?1, server_ip = ?2, server_port = ?3, "
        "username = ?4, mh_id = ?5, token = ?6, proxy_info = '', conn_mode = ?7, "
        "ssl_allow_untrust = ?8, ssl_signature = ?9;";
    int rc = sqlite3_prepare_v2(m_db, kUpdate, -1, &st.s, nullptr);
    if (rc == SQLITE_OK) {
        bindConnection(st.s, info, token);
        rc = sqlite3_step(st.s);
    }
    if (rc != SQLITE_DONE) {
        TARV_LOG(ERROR, kComp, "updateConnection: sqlite3_exec %s failed (%d: %s)\n", kUpdate, rc,
                 sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

int SystemDB::removeConnection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        TARV_LOG(ERROR, kComp, "%s: database not open\n", __func__);
        return -1;
    }
    char* err = nullptr;
    // A single statement commits by itself. Removing from an empty table also returns 0, and
    // system_table is left alone.
    int rc = sqlite3_exec(m_db, "DELETE FROM connection_table;", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        TARV_LOG(ERROR, kComp, "removeConnection: sqlite3_exec failed (%d: %s)\n", rc, err ? err : "database not open");
        sqlite3_free(err);
        return -1;
    }
    return 0;
}

int SystemDB::setConfig(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        TARV_LOG(ERROR, kComp, "%s: database not open\n", __func__);
        return -1;
    }
    // The work sits in a separate method because std::mutex cannot be locked twice by one thread:
    // saveTask() and clearTask() already hold it and call the Locked form directly.
    return setConfigLocked(key, value);
}

int SystemDB::setConfigLocked(const std::string& key, const std::string& value) {
    Stmt st;
    // OR REPLACE overrides the column's ON CONFLICT IGNORE: the new value wins.
    static constexpr const char* kSet = "INSERT OR REPLACE INTO system_table (key, value) VALUES (?1, ?2);";
    int rc = sqlite3_prepare_v2(m_db, kSet, -1, &st.s, nullptr);
    if (rc == SQLITE_OK) {
        bindText(st.s, 1, key);
        bindText(st.s, 2, value);
        rc = sqlite3_step(st.s);
    }
    if (rc != SQLITE_DONE) {
        // The key names the row; the value (perhaps a secret) stays out of the log.
        const std::string statement = std::string(kSet) + " (key '" + key + "')";
        TARV_LOG(ERROR, kComp, "sqlite3_exec %s failed: ret = %d [%s]\n", statement.c_str(), rc, sqlite3_errmsg(m_db));
        return -1;
    }
    return 0;
}

int SystemDB::getConfig(const std::string& key, std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        TARV_LOG(ERROR, kComp, "%s: database not open\n", __func__);
        return -1;
    }
    return getConfigLocked(key, value);
}

// Call with m_mutex held and the database open. The statement is finalised on return, so
// clearTask() goes on to write and commit with no read left open.
int SystemDB::getConfigLocked(const std::string& key, std::string& value) {
    Stmt st;
    int rc = sqlite3_prepare_v2(m_db, "SELECT value FROM system_table WHERE key = ?1;", -1, &st.s, nullptr);
    if (rc != SQLITE_OK) {
        TARV_LOG(ERROR, kComp, "getConfig: sqlite3_prepare_v2: %s (%d)\n",
                 m_db ? sqlite3_errmsg(m_db) : "database not open", rc);
        return -1;
    }
    bindText(st.s, 1, key);
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        value = columnText(st.s, 0);
        return 0;
    }
    if (rc == SQLITE_DONE) {
        // Clearing keeps the caller's earlier text from passing for a stored value. An absent key
        // and a stored empty text cannot be told apart; on -1 value is left as it was.
        value.clear();
        return 0;
    }
    TARV_LOG(ERROR, kComp, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
}

// Call with m_mutex held and the database open. what only names the caller in the log, and sql is
// logged in full, so pass fixed statements and bind values elsewhere.
int SystemDB::execLocked(const char* sql, const char* what) {
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        TARV_LOG(ERROR, kComp, "%s: sqlite3_exec %s failed (%d: %s)\n", what, sql, rc, err ? err : "database not open");
        // sqlite3_exec allocates the message, and the caller has to free it once it has been
        // logged.
        sqlite3_free(err);
        return -1;
    }
    return 0;
}
