// The system database: the one saved account, secrets encrypted at rest,
// legacy rows, configuration keys and failures on a closed or broken file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "recovery-service/system-db/system-db.h"
#include "testbed/support/temp-root.h"

namespace {

// Each test gets its own temporary root and a closed SystemDB; the test itself calls initialize(),
// so it can also check the closed state or prepare the file first.
class SystemDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_root = m_tmp.path();
        setenv("STOWMERE_ROOT", m_root.c_str(), 1);
        m_path = m_root + "/system-db.sqlite";
    }
    void TearDown() override {
        // Closes the connection before its directory is removed. It does nothing if the test has
        // already closed it.
        m_db.destroy();
        ASSERT_TRUE(m_tmp.remove());
        unsetenv("STOWMERE_ROOT");
    }
    std::string fileBytes() {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Goes through a plain SQLite connection, so a test can store values that addConnection()
    // would not write. A failed assertion here returns from this helper only, not from the calling
    // test.
    void rawExec(const std::string& sql) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &raw), SQLITE_OK);
        char* err = nullptr;
        int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
        // The message is copied and the handle closed before the result is asserted, because a
        // failing ASSERT_EQ returns at once.
        std::string msg = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(raw);
        ASSERT_EQ(rc, SQLITE_OK) << msg;
    }

    testbed::TempRoot m_tmp{"sdb"};
    std::string m_root;
    std::string m_path;
    SystemDB m_db;
};

// The quotes and the SQL inside username would break or alter a statement built by joining text,
// so a clean round trip shows that the values are bound.
ConnectionInfo sampleInfo() {
    ConnectionInfo info;
    info.server_name = "o'brien-nas:5511";
    info.server_ip = "127.0.0.1";
    info.server_port = 5511;
    info.username = "it's \"admin\"'; DROP TABLE connection_table; --";
    info.password = "never-stored-here";
    info.mh_id = "mh-'7'";
    info.token = "token-secret-XYZ";
    info.ssl_signature = "ab:cd";
    info.ssl_allow_untrust = true;
    info.conn_mode = 0x13;
    return info;
}

TEST_F(SystemDbTest, AccountWithQuotesRoundTripsAndSecretsAreEncryptedAtRest) {
    ASSERT_EQ(m_db.initialize(m_path), 0);
    const ConnectionInfo in = sampleInfo();
    ASSERT_EQ(m_db.addConnection(in), 0);

    ConnectionInfo out;
    // Set beforehand so that the check below can tell a field left alone from one that was
    // cleared.
    out.password = "kept";
    ASSERT_EQ(m_db.getConnection(out), 0);
    EXPECT_EQ(out.server_name, in.server_name);
    EXPECT_EQ(out.server_ip, in.server_ip);
    EXPECT_EQ(out.server_port, in.server_port);
    EXPECT_EQ(out.username, in.username);
    EXPECT_EQ(out.mh_id, in.mh_id);
    EXPECT_EQ(out.token, in.token);
    EXPECT_EQ(out.ssl_signature, in.ssl_signature);
    EXPECT_TRUE(out.ssl_allow_untrust);
    EXPECT_EQ(out.conn_mode, 0x13u);
    EXPECT_EQ(out.password, "kept");  // the password is not a column

    m_db.destroy();
    // Searches the raw file, since getConnection() decrypts the token and could not show what is
    // really stored.
    const std::string bytes = fileBytes();
    EXPECT_NE(bytes.find("o'brien-nas"), std::string::npos);  // the file is the one we think
    EXPECT_EQ(bytes.find("token-secret-XYZ"), std::string::npos);
    EXPECT_EQ(bytes.find("never-stored-here"), std::string::npos);
}

TEST_F(SystemDbTest, SavingReplacesTheOneRow) {
    ASSERT_EQ(m_db.initialize(m_path), 0);
    ConnectionInfo a = sampleInfo();
    ConnectionInfo b = sampleInfo();
    // Differs from the first account in name and has no token, so anything left over from the
    // first save would show up in the result.
    b.username = "second";
    b.token.clear();
    ASSERT_EQ(m_db.addConnection(a), 0);
    ASSERT_EQ(m_db.addConnection(b), 0);
    ConnectionInfo out;
    ASSERT_EQ(m_db.getConnection(out), 0);
    EXPECT_EQ(out.username, "second");
    EXPECT_EQ(out.token, "");
    m_db.destroy();

    sqlite3* raw = nullptr;
    // Counted through a raw connection because getConnection() reads one row at most and would
    // hide a second one.
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM connection_table;", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

TEST_F(SystemDbTest, LegacyRowsReadTheOldestAndPlainTokens) {
    // Opened and closed only to create the tables that the raw inserts need.
    ASSERT_EQ(m_db.initialize(m_path), 0);
    m_db.destroy();
    // Rows written by an older version: plain token, several rows, odd numbers.
    rawExec(
        "INSERT INTO connection_table (server_name, server_ip, server_port, username, token, conn_mode, "
        "ssl_allow_untrust) VALUES ('old', '127.0.0.1', 99999999999, 'first', 'plain-token', -5, 7);"
        "INSERT INTO connection_table (server_name, username, token) VALUES ('newer', 'second', 'x');");
    // Opening again runs the schema over the filled tables, and the rows must survive that.
    ASSERT_EQ(m_db.initialize(m_path), 0);
    ConnectionInfo out;
    ASSERT_EQ(m_db.getConnection(out), 0);
    // The first insert gets the lower id, and getConnection() orders by id.
    EXPECT_EQ(out.server_name, "old");
    EXPECT_EQ(out.username, "first");
    EXPECT_EQ(out.token, "plain-token");
    // 99999999999 is above 4294967295 and is clamped down to it; the -5 in conn_mode is clamped up
    // to 0.
    EXPECT_EQ(out.server_port, UINT32_MAX);
    EXPECT_EQ(out.conn_mode, 0u);
    EXPECT_FALSE(out.ssl_allow_untrust);  // only 1 means true
}

TEST_F(SystemDbTest, ConfigKeysAndEmptyTable) {
    ASSERT_EQ(m_db.initialize(m_path), 0);
    ASSERT_EQ(m_db.initialize(m_path), 0);  // second call is a no-op
    ConnectionInfo out;
    EXPECT_EQ(m_db.getConnection(out), -2);

    // Starts non-empty to prove that an absent key clears the output and does not merely leave it.
    std::string v = "unchanged";
    ASSERT_EQ(m_db.getConfig("never_set", v), 0);
    EXPECT_EQ(v, "");
    // Nothing here sets this key; the schema inserts it on opening.
    ASSERT_EQ(m_db.getConfig("release_version", v), 0);
    EXPECT_EQ(v, "1");

    struct Case {
        std::string key;
        std::string first;
        std::string second;
    };
    // Each key is written twice, so the second value must win over the column's ON CONFLICT
    // IGNORE. The cases add quotes in key and value, and an empty value, which is how clearTask()
    // resets the task id.
    for (const Case& c : {Case{"client_status", "error", "complete"}, Case{"k'ey", "v'1", "v\"2'); --"},
                          Case{"running_task_id", "17", ""}}) {
        ASSERT_EQ(m_db.setConfig(c.key, c.first), 0) << c.key;
        ASSERT_EQ(m_db.setConfig(c.key, c.second), 0) << c.key;
        ASSERT_EQ(m_db.getConfig(c.key, v), 0) << c.key;
        EXPECT_EQ(v, c.second) << c.key;
    }
    ASSERT_EQ(m_db.removeConnection(), 0);
    EXPECT_EQ(m_db.getConnection(out), -2);
}

TEST_F(SystemDbTest, ClosedOrBrokenDatabaseFailsCleanly) {
    ConnectionInfo out;
    std::string v;
    // Nothing has been opened yet, so each call has to stop at its check for a null handle.
    EXPECT_EQ(m_db.getConnection(out), -1);
    EXPECT_EQ(m_db.getConfig("k", v), -1);
    EXPECT_EQ(m_db.setConfig("k", "v"), -1);
    EXPECT_EQ(m_db.addConnection(sampleInfo()), -1);
    EXPECT_EQ(m_db.removeConnection(), -1);

    {
        std::ofstream junk(m_path, std::ios::binary);
        junk << "this is not a database file, just some text that is long enough to look like a header.....";
    }
    // SQLite opens the junk file without complaint; the failure comes when the schema runs, and
    // m_db must stay null after it.
    EXPECT_EQ(m_db.initialize(m_path), -1);
    EXPECT_FALSE(m_db.isOpen());
    // The bad file is left as it was.
    EXPECT_NE(fileBytes().find("not a database"), std::string::npos);

    // This one fails earlier, in sqlite3_open, because SQLite creates a missing file but not a
    // missing directory.
    EXPECT_EQ(m_db.initialize(m_root + "/missing-dir/x.sqlite"), -1);
}

TEST_F(SystemDbTest, TwoHandlesOnOneFileAreIndependent) {
    SystemDB other;
    ASSERT_EQ(m_db.initialize(m_path), 0);
    // Also runs the schema a second time on the same file while the first connection is open.
    ASSERT_EQ(other.initialize(m_path), 0);
    ASSERT_EQ(m_db.setConfig("client_status", "complete"), 0);
    other.destroy();  // closing one leaves the other usable
    std::string v;
    ASSERT_EQ(m_db.getConfig("client_status", v), 0);
    EXPECT_EQ(v, "complete");
}

}  // namespace
