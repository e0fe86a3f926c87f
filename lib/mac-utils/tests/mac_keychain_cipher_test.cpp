/*
 * Tests the cipher against a keychain that keeps its items in a file below STOWMERE_ROOT and takes
 * forced statuses and the main bundle identifier from environment variables. The fixture points
 * the root at a temporary directory and clears the other variables around each test. Tests act
 * through the cipher and then look at the stored item with storedKey, which bypasses it. A forced
 * "copy" status affects storedKey as well, so it has to be unset before the stored key is
 * inspected.
 */
#include "lib/mac-utils/mac-keychain-cipher.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/utility/utility.h"
#include "testbed/support/temp-root.h"

namespace {

// This is the account name of the keychain item, not the key itself.
constexpr const char* kKey = "aadxdrak_osk_ayt";
// The keychain's own configuration: forced statuses and the main bundle.
constexpr const char* kKeychainFailEnv = "STOWMERE_KEYCHAIN_FAIL";
constexpr const char* kBundleIdEnv = "STOWMERE_MAIN_BUNDLE_ID";

// Takes the service literally, without the cipher's name resolution, so the tests pin down the
// exact name under which a key is stored. The caller releases the result.
CFMutableDictionaryRef itemQuery(const std::string& service, const std::string& account) {
    CFMutableDictionaryRef q = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
    for (auto [key, value] : {std::pair{kSecAttrService, &service}, std::pair{kSecAttrAccount, &account}}) {
        CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, value->c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(q, key, text);
        CFRelease(text);
    }
    return q;
}

class CipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_tmp.ok());
        m_root = m_tmp.path();
        // Must come before the first keychain call of a test, so that its items land in the
        // temporary root.
        setenv("STOWMERE_ROOT", m_root.c_str(), 1);
        unsetenv(kKeychainFailEnv);
        unsetenv(kBundleIdEnv);
    }
    void TearDown() override {
        unsetenv(kKeychainFailEnv);
        unsetenv(kBundleIdEnv);
        unsetenv("STOWMERE_ROOT");
    }
    // Returns the raw key bytes, or empty text for any failed lookup, so an empty result alone
    // does not prove that the item is absent.
    static std::string storedKey(const std::string& service, const std::string& account) {
        CFMutableDictionaryRef q = itemQuery(service, account);
        CFDictionarySetValue(q, kSecReturnData, kCFBooleanTrue);
        CFTypeRef result = nullptr;
        const OSStatus status = SecItemCopyMatching(q, &result);
        CFRelease(q);
        if (status != errSecSuccess) return std::string();
        auto data = static_cast<CFDataRef>(result);
        std::string bytes(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                          static_cast<size_t>(CFDataGetLength(data)));
        CFRelease(result);
        return bytes;
    }
    std::string storePath() const { return m_root + "/Library/Keychains/stowmere-keychain.json"; }
    testbed::TempRoot m_tmp{"keychain_cipher"};
    std::string m_root;
};

TEST_F(CipherTest, EmptySecretsNeverTouchTheKeychain) {
    // With each operation forced to fail, a result of 0 shows that the keychain's answer played no
    // part, and the missing store file shows that nothing was written.
    setenv(kKeychainFailEnv, "copy=-1,add=-1,update=-1,delete=-1", 1);
    std::string out = "x";
    EXPECT_EQ(encryptSecret("", kKey, out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(decryptSecret("", kKey), "");
    EXPECT_NE(access(storePath().c_str(), F_OK), 0);
}

TEST_F(CipherTest, DecryptWithoutKeyFailsAndCreatesNothing) {
    MacKeychainCipher cipher("", kKey);
    std::string out = "untouched";
    // "AAAA" is valid Base64, but decrypt stops at the missing key before it decodes anything.
    EXPECT_EQ(cipher.decrypt("AAAA", out), -1);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(storedKey("com.tarvelon.stowmere-recovery", kKey), "");
}

TEST_F(CipherTest, EncryptCreatesKeyAndRoundTrips) {
    std::string a;
    std::string b;
    ASSERT_EQ(encryptSecret("p@ss word", kKey, a), 0);
    const std::string key = storedKey("com.tarvelon.stowmere-recovery", kKey);
    EXPECT_EQ(key.size(), 32u);
    ASSERT_EQ(encryptSecret("p@ss word", kKey, b), 0);
    // The same text and key still give different output, because each encryption uses a new nonce.
    EXPECT_NE(a, b);
    EXPECT_EQ(storedKey("com.tarvelon.stowmere-recovery", kKey), key);  // key kept
    EXPECT_EQ(decryptSecret(a, kKey), "p@ss word");
    EXPECT_EQ(decryptSecret(b, kKey), "p@ss word");
    EXPECT_EQ(a.find("p@ss"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(storePath().c_str(), &st), 0);
    // The store holds key material, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Too short after Base64 decoding, and a tampered text.
    EXPECT_EQ(decryptSecret(EncodeBase64(reinterpret_cast<const unsigned char*>("short"), 5), kKey), "");
    std::string tampered = a;
    // Character 20 starts the Base64 group for bytes 15 to 17 and carries the top six bits of byte
    // 15. Swapping it for a different letter therefore always changes a decoded byte, and the tag
    // check must fail.
    tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
    EXPECT_EQ(decryptSecret(tampered, kKey), "");
}

TEST_F(CipherTest, RemoveKeyMakesSecretsUnreadable) {
    std::string stored;
    ASSERT_EQ(encryptSecret("token", kKey, stored), 0);
    MacKeychainCipher cipher("", kKey);
    EXPECT_EQ(cipher.removeKey(), 0);
    EXPECT_EQ(cipher.removeKey(), 0);  // nothing left: still 0
    EXPECT_EQ(decryptSecret(stored, kKey), "");
    // Any delete status other than success or "not found" has to surface as -1.
    setenv(kKeychainFailEnv, "delete=-25308", 1);
    EXPECT_EQ(cipher.removeKey(), -1);
}

struct BundleCase {
    const char* env;  // nullptr: unset
    const char* service;
    const char* expected;
};

class BundleTest : public CipherTest, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(BundleTest, ServiceAttribute) {
    const auto& c = GetParam();
    // Rows with nullptr rely on SetUp having unset the variable.
    if (c.env != nullptr) setenv(kBundleIdEnv, c.env, 1);
    MacKeychainCipher cipher(c.service, "acct");
    std::string out;
    ASSERT_EQ(cipher.encrypt("v", out), 0);
    // A 32-byte key under the expected name proves how the service was resolved; under any other
    // name the lookup would return empty text.
    EXPECT_EQ(storedKey(c.expected, "acct").size(), 32u);
}

// The last two rows differ only in the service: without a main bundle an empty service falls back
// to a fixed name, while "x" never asks for the bundle.
INSTANTIATE_TEST_SUITE_P(Table, BundleTest,
                         ::testing::Values(BundleCase{nullptr, "", "com.tarvelon.stowmere-recovery"},
                                           BundleCase{"com.example.app", "", "com.example.app"},
                                           BundleCase{"", "", "com.tarvelon.noBundleIdentifier"},
                                           BundleCase{"<none>", "", "com.tarvelon.noBundle"},
                                           BundleCase{"<none>", "x", "com.tarvelon.x"}));

TEST_F(CipherTest, AddFailureFailsEncrypt) {
    // The lookup still works and finds nothing, so encrypt gets as far as saving its new key and
    // fails there, before out is assigned.
    setenv(kKeychainFailEnv, "add=-25293", 1);
    std::string out;
    EXPECT_EQ(encryptSecret("v", kKey, out), -1);
    EXPECT_TRUE(out.empty());
}

TEST_F(CipherTest, DuplicateItemIsUpdated) {
    // An item exists but reads as missing: the add reports a duplicate and the
    // key is written through the update.
    const std::string service = "com.tarvelon.stowmere-recovery";
    // 32 characters, the same length as a generated key, so only the content tells the two apart.
    const std::string old = "old-key-old-key-old-key-old-key!";
    CFMutableDictionaryRef q = itemQuery(service, kKey);
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(old.data()), static_cast<CFIndex>(old.size()));
    CFDictionarySetValue(q, kSecValueData, data);
    CFRelease(data);
    ASSERT_EQ(SecItemAdd(q, nullptr), errSecSuccess);
    CFRelease(q);
    setenv(kKeychainFailEnv, "copy=-25300", 1);
    std::string out;
    EXPECT_EQ(encryptSecret("v", kKey, out), 0);
    // Lifted first, because storedKey and decryptSecret must find the real item again.
    unsetenv(kKeychainFailEnv);
    const std::string key = storedKey(service, kKey);
    EXPECT_NE(key, old);
    // Proves that the updated key is the one the text was encrypted with.
    EXPECT_EQ(decryptSecret(out, kKey), "v");
    // The add again reports a duplicate, but now the update is refused, so the key cannot be saved
    // and encrypt must fail.
    setenv(kKeychainFailEnv, "copy=-25300,update=-25293", 1);
    EXPECT_EQ(encryptSecret("v", kKey, out), -1);
}

TEST_F(CipherTest, RefusingKeychainNeverReplacesTheKey) {
    std::string stored;
    ASSERT_EQ(encryptSecret("keep", kKey, stored), 0);
    const std::string key = storedKey("com.tarvelon.stowmere-recovery", kKey);
    // A status other than "not found" means that a key may exist, so encrypt has to give up
    // instead of creating one.
    setenv(kKeychainFailEnv, "copy=-25308", 1);
    std::string out;
    EXPECT_EQ(encryptSecret("other", kKey, out), -1);
    unsetenv(kKeychainFailEnv);
    EXPECT_EQ(storedKey("com.tarvelon.stowmere-recovery", kKey), key);
    // The secret stored earlier stays readable, which would be lost if the refused call had
    // replaced the key.
    EXPECT_EQ(decryptSecret(stored, kKey), "keep");
}

}  // namespace
