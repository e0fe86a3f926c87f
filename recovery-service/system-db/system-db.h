// SystemDB: the daemon's small SQLite store ("system-db.sqlite" in the
// working space) that keeps a restore's account, running task id and final
// status across a restart of the Mac. Secrets (the account's token and the
// saved password) are stored encrypted with the keychain-held key.
//
// One object is one connection with its own mutex. The daemon shares
// getInstance(); a thread that must not disturb it (the status thread that
// repeats an interrupted report) opens its own object on the same file.
#pragma once

#include <mutex>
#include <string>

#include "lib/connection/connection-info.h"

struct sqlite3;

class SystemDB {
public:
    // Name of the keychain key that protects the stored secrets.
    static constexpr const char* kSecretKeyName = "aadxdrak_osk_ayt";

    SystemDB() = default;
    ~SystemDB();
    SystemDB(const SystemDB&) = delete;
    SystemDB& operator=(const SystemDB&) = delete;

    // The connection shared by the daemon's threads.
    static SystemDB& getInstance();

    // 0 when open (also when already open), -1 on failure.
    int initialize(const std::string& path);
    void destroy();
    bool isOpen();
    std::string getPath();

    // 0 a row was read, -2 none saved, -1 failure. The password is left as it was.
    int getConnection(ConnectionInfo& info);
    // Saves the account as the one row of the table (an older row is replaced).
    int addConnection(const ConnectionInfo& info);
    int updateConnection(const ConnectionInfo& info);
    int removeConnection();
    int setConfig(const std::string& key, const std::string& value);
    // A restore's saved task as one transaction: the account row, the
    // running task id and the encrypted password. Another connection on the
    // file sees all of it or none.
    int saveTask(const ConnectionInfo& info, const std::string& runningTaskId, const std::string& secret);
    // Clears the saved task (id, password, account row) in one transaction,
    // only when the saved running task id is `runningTaskId`: 0 cleared, 1
    // another task is saved (left as it is), -1 failure.
    int clearTask(const std::string& runningTaskId);
    // 0 with the value, or an empty text when the key is absent; -1 on failure.
    int getConfig(const std::string& key, std::string& value);

private:
    int execLocked(const char* sql, const char* what);
    int insertConnectionLocked(const ConnectionInfo& info, const std::string& token);
    int setConfigLocked(const std::string& key, const std::string& value);
    int getConfigLocked(const std::string& key, std::string& value);

    sqlite3* m_db = nullptr;
    std::string m_db_path;
    std::mutex m_mutex;
};
