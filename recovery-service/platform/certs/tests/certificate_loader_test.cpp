/*
 * Runs the real export command in a shell against a `security` tool put first in PATH, with
 * keychain files written under a temporary root, and compares the bundle that results. The fixture
 * sets the environment before it asks Paths for anything, because syncNow() finds its input
 * through the same Paths instance, HOME and PATH. The tests then cover the command text, the order
 * and replacement of the content, exit codes and a refused path. The last test hands an exported
 * bundle to a Channel and makes requests to a test NAS.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/paths.h"
#include "recovery-service/platform/certs/certificate-loader.h"
#include "testbed/support/temp-root.h"

namespace {

// The three texts differ, so a comparison of the bundle shows which keychains were exported and in
// which order.
const char* kRootPem = "-----BEGIN CERTIFICATE-----\nUk9PVA==\n-----END CERTIFICATE-----\n";
const char* kSystemPem = "-----BEGIN CERTIFICATE-----\nU1lTVEVN\n-----END CERTIFICATE-----\n";
const char* kLoginPem = "-----BEGIN CERTIFICATE-----\nTE9HSU4=\n-----END CERTIFICATE-----\n";

using testbed::readFile;

void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step reads it.
    std::ofstream(path) << text;
}

class CertificateLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_tmp.emplace("h9-certs");
        ASSERT_TRUE(m_tmp->ok());
        m_root = m_tmp->path();
        setenv("STOWMERE_ROOT", m_root.c_str(), 1);
        // The command leaves "~" unquoted, so the shell takes the login keychain from this HOME
        // and not from that of the user who runs the tests.
        setenv("HOME", (m_root + "/home").c_str(), 1);
        const char* bin = std::getenv("TARV_SECURITY_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        // The test folder goes in front, so `security` is found there first; the rest of PATH
        // stays for the shell's other lookups.
        std::string path = std::string(bin) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        setenv("PATH", path.c_str(), 1);
        unsetenv("TARV_SECURITY_FAIL");
        m_bundle = Paths::getInstance().getWorkingSpacePath() + "/certs.pem";
        // The shell's ">" creates a file but no folders, so the export needs this one to exist.
        std::filesystem::create_directories(Paths::getInstance().getWorkingSpacePath());
        WriteFile(Paths::getInstance().rooted("/System/Library/Keychains/SystemRootCertificates.keychain"), kRootPem);
        WriteFile(Paths::getInstance().rooted("/Library/Keychains/System.keychain"), kSystemPem);
        WriteFile(m_root + "/home/Library/Keychains/login.keychain-db", kLoginPem);
    }
    void TearDown() override {
        unsetenv("TARV_SECURITY_FAIL");
        unsetenv("STOWMERE_ROOT");
        m_tmp.reset();
    }
    bool BundleExists() const { return access(m_bundle.c_str(), F_OK) == 0; }

    std::optional<testbed::TempRoot> m_tmp;  // a fresh one for each SetUp()
    std::string m_root;
    std::string m_bundle;
};

TEST_F(CertificateLoaderTest, CommandEndsWithTheQuotedPath) {
    CertificateLoader loader("/Library/Tarvelon/StowmereRecovery/certs.pem");
    std::string cmd = loader.buildCommand();
    EXPECT_EQ(cmd.rfind("security find-certificate -a -p ", 0), 0u) << cmd;
    const std::string tail = "> '/Library/Tarvelon/StowmereRecovery/certs.pem'";
    // Without this check a command shorter than the tail would make the subtraction below wrap
    // around and substr() throw.
    ASSERT_GE(cmd.size(), tail.size());
    EXPECT_EQ(cmd.substr(cmd.size() - tail.size()), tail);
    EXPECT_NE(cmd.find("~/Library/Keychains/login.keychain-db "), std::string::npos);
}

TEST_F(CertificateLoaderTest, ExportsEveryKeychainInOrder) {
    CertificateLoader loader(m_bundle);
    ASSERT_EQ(loader.syncNow(), 0);
    EXPECT_EQ(readFile(m_bundle), std::string(kRootPem) + kSystemPem + kLoginPem);
}

TEST_F(CertificateLoaderTest, ReplacesAnOldBundle) {
    WriteFile(m_bundle, "stale\n");
    CertificateLoader loader(m_bundle);
    ASSERT_EQ(loader.syncNow(), 0);
    EXPECT_EQ(readFile(m_bundle).find("stale"), std::string::npos);
}

// A non-zero exit of the export still gives a bundle of what was exported;
// only a bundle that cannot be written at all is a failure.
TEST_F(CertificateLoaderTest, NonZeroExitKeepsWhatWasExported) {
    struct Case {
        const char* name;
        const char* fail_env;
        bool remove_login;
        bool remove_folder;
        int result;
        std::string bundle;  // expected content when one is written
    };
    // The shell opens the output file before it starts the tool, so a failing tool leaves an empty
    // bundle and its own status, such as 1. With the folder gone no file appears, and syncNow()
    // turns that into -1.
    const Case cases[] = {
        {"missing login keychain", nullptr, true, false, 50, std::string(kRootPem) + kSystemPem},
        {"tool fails", "1", false, false, 1, ""},
        {"tool crashes", "139", false, false, 139, ""},
        {"bundle folder missing", nullptr, false, true, -1, ""},
    };
    for (const Case& c : cases) {
        // GoogleTest has already called SetUp() once; rebuilding the root here keeps a keychain or
        // folder removed by one case from affecting the next.
        TearDown();
        SetUp();
        if (c.fail_env) setenv("TARV_SECURITY_FAIL", c.fail_env, 1);
        if (c.remove_login) unlink((m_root + "/home/Library/Keychains/login.keychain-db").c_str());
        WriteFile(m_bundle, "stale\n");
        // This has to follow WriteFile(), which would create the folder again.
        if (c.remove_folder) std::filesystem::remove_all(Paths::getInstance().getWorkingSpacePath());
        CertificateLoader loader(m_bundle);
        EXPECT_EQ(loader.syncNow(), c.result) << c.name;
        EXPECT_EQ(BundleExists(), c.result >= 0) << c.name;
        if (c.result >= 0) {
            EXPECT_EQ(readFile(m_bundle), c.bundle) << c.name;
        }
    }
}

TEST_F(CertificateLoaderTest, PathWithAQuoteIsRefused) {
    // syncNow() returns before it removes or runs anything, so no file may appear under this name.
    std::string odd = m_root + "/it's.pem";
    CertificateLoader loader(odd);
    EXPECT_EQ(loader.syncNow(), -1);
    EXPECT_NE(access(odd.c_str(), F_OK), 0);
}

}  // namespace

#include "lib/connection/connection.h"
#include "lib/connection/protocol-builder.h"
#include "lib/connection/protocol-client.h"
#include "testbed/support/nas-test-env.h"

namespace {

// The exported bundle is what the NAS certificate is verified against.
TEST_F(CertificateLoaderTest, ExportedBundleVerifiesTheNas) {
    testbed::NasTestEnv env;
    ASSERT_TRUE(env.start(testbed::NasAccountScript()));
    // The same PEM goes into all three keychains, so nothing from SetUp() is left in the bundle.
    auto fillKeychains = [&](const std::string& pem) {
        WriteFile(Paths::getInstance().rooted("/System/Library/Keychains/SystemRootCertificates.keychain"), pem);
        WriteFile(Paths::getInstance().rooted("/Library/Keychains/System.keychain"), pem);
        WriteFile(m_root + "/home/Library/Keychains/login.keychain-db", pem);
    };
    fillKeychains(readFile(env.certs().caPath()));
    CertificateLoader loader(m_bundle);
    ASSERT_EQ(loader.syncNow(), 0);
    Channel::SetVerifyCAPath(m_bundle);

    ConnectionInfo info;
    info.server_name = "localhost";
    info.server_ip = "127.0.0.1";
    info.server_port = env.port();
    Connection conn(info, ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(&stream, conn);
    PObject request;
    request["action"] = "query_server_info";
    ProtocolFactory().BuildProtocol(request);
    PObject response;
    EXPECT_EQ(client.Request(request, response, 10), 0);

    // Without the test CA in any keychain the same certificate is not trusted.
    fillKeychains(readFile(env.certs().selfSigned.cert_path));
    ASSERT_EQ(loader.syncNow(), 0);
    Channel::SetVerifyCAPath(m_bundle);
    ProtocolClient second(&stream, conn);
    // Server, connection data and request are the same as before; the changed bundle is what turns
    // 0 into -24.
    EXPECT_EQ(second.Request(request, response, 10), -24);
}

}  // namespace
