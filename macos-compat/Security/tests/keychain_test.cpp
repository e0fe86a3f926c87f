/*
 * The tests run the SecItem calls against a keychain kept in a file under a temporary root folder.
 * The fixture creates the folder and names it in STOWMERE_ROOT before each test, then clears the
 * variables and deletes the folder afterwards. Its helpers turn plain C++ strings into Core
 * Foundation dictionaries and turn results back into strings, so a test can compare data and
 * status codes in one line. A second variable, STOWMERE_KEYCHAIN_FAIL, makes chosen operations
 * return a given status.
 */
#include <Security/Security.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Every test starts with an empty folder of its own, so an item added in one test cannot appear as
// a duplicate in the next.
class KeychainStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and tmpl holds
        // the real folder name after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "keychain-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl;
        // The variable carries a trailing slash and m_root does not, so paths built from m_root
        // add their own.
        setenv("STOWMERE_ROOT", (m_root + "/").c_str(), 1);
        // A fault setting inherited from the environment would make the first add fail.
        unsetenv("STOWMERE_KEYCHAIN_FAIL");
    }
    void TearDown() override {
        unsetenv("STOWMERE_KEYCHAIN_FAIL");
        unsetenv("STOWMERE_ROOT");
        std::filesystem::remove_all(m_root);
    }

    // A generic-password query; each non-null text becomes an attribute.
    static CFMutableDictionaryRef query(const char* service, const char* account) {
        // The type callbacks make the dictionary retain what it is given, which is why the helpers
        // can release each value right after setting it. The caller owns the returned dictionary.
        CFMutableDictionaryRef q = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
        CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
        for (auto [key, value] : {std::pair{kSecAttrService, service}, std::pair{kSecAttrAccount, account}}) {
            // Null leaves the attribute out entirely, which is how a test asks for a match on any
            // account.
            if (value == nullptr) continue;
            CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8);
            CFDictionarySetValue(q, key, s);
            CFRelease(s);
        }
        return q;
    }
    // The length is passed explicitly, so bytes after an embedded NUL are kept.
    static void setData(CFMutableDictionaryRef q, const std::string& bytes) {
        CFDataRef d = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                   static_cast<CFIndex>(bytes.size()));
        CFDictionarySetValue(q, kSecValueData, d);
        CFRelease(d);
    }
    static OSStatus add(const char* service, const char* account, const std::string& bytes) {
        CFMutableDictionaryRef q = query(service, account);
        setData(q, bytes);
        OSStatus status = SecItemAdd(q, nullptr);
        CFRelease(q);
        return status;
    }
    // The item's data, or "<status>" when the call fails.
    static std::string read(const char* service, const char* account) {
        CFMutableDictionaryRef q = query(service, account);
        CFDictionarySetValue(q, kSecReturnData, kCFBooleanTrue);
        CFTypeRef result = nullptr;
        OSStatus status = SecItemCopyMatching(q, &result);
        CFRelease(q);
        // The status goes into the text, so a missing item reads as "<-25300>". Leaving here also
        // keeps the code below from using a null result.
        if (status != errSecSuccess) return "<" + std::to_string(status) + ">";
        EXPECT_EQ(CFGetTypeID(result), CFDataGetTypeID());
        auto d = static_cast<CFDataRef>(result);
        std::string out(reinterpret_cast<const char*>(CFDataGetBytePtr(d)), static_cast<size_t>(CFDataGetLength(d)));
        CFRelease(result);
        return out;
    }

    std::string m_root;
};

TEST_F(KeychainStandIn, ItemsLiveInAPrivateFileUnderTheRoot) {
    // The length 4 is needed: built from the literal alone, the string would stop at the NUL and
    // hold just "k".
    ASSERT_EQ(add("svc", "acct", std::string("k\0ey", 4)), errSecSuccess);
    EXPECT_EQ(read("svc", "acct"), std::string("k\0ey", 4));
    EXPECT_EQ(read("svc", "other"), "<-25300>");
    EXPECT_EQ(read("other", "acct"), "<-25300>");
    // The data differs from the first add, so service and account alone decide what counts as a
    // duplicate.
    EXPECT_EQ(add("svc", "acct", "again"), errSecDuplicateItem);
    struct stat st {};
    ASSERT_EQ(stat((m_root + "/Library/Keychains/stowmere-keychain.json").c_str(), &st), 0);
    // The mask drops the file type bits; 0600 means read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeychainStandIn, UpdateAndDeleteMatchTheGivenAttributes) {
    ASSERT_EQ(add("svc", "a", "one"), errSecSuccess);
    ASSERT_EQ(add("svc", "b", "two"), errSecSuccess);
    // This query holds class, service and account but no data, so it can select the item for both
    // the update and the deletes.
    CFMutableDictionaryRef q = query("svc", "a");
    CFMutableDictionaryRef change = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
    setData(change, "uno");
    EXPECT_EQ(SecItemUpdate(q, change), errSecSuccess);
    EXPECT_EQ(read("svc", "a"), "uno");
    EXPECT_EQ(read("svc", "b"), "two");
    EXPECT_EQ(SecItemDelete(q), errSecSuccess);
    // The first delete removed the item, so the same query now finds nothing, and the update after
    // it must not create one.
    EXPECT_EQ(SecItemDelete(q), errSecItemNotFound);
    EXPECT_EQ(SecItemUpdate(q, change), errSecItemNotFound);
    CFRelease(q);
    CFRelease(change);
    EXPECT_EQ(read("svc", nullptr), "two");  // an attribute left out matches any
    // Without an account the delete covers whatever is left under the service, here just "b".
    CFMutableDictionaryRef all = query("svc", nullptr);
    EXPECT_EQ(SecItemDelete(all), errSecSuccess);
    CFRelease(all);
    EXPECT_EQ(read("svc", "b"), "<-25300>");
}

TEST_F(KeychainStandIn, MalformedQueriesAreRefused) {
    EXPECT_EQ(SecItemCopyMatching(nullptr, nullptr), errSecParam);
    CFMutableDictionaryRef noClass = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(SecItemDelete(noClass), errSecParam);
    // With both texts null the query holds its class alone; the account is then set to a boolean
    // where a string belongs.
    CFMutableDictionaryRef wrongType = query(nullptr, nullptr);
    CFDictionarySetValue(wrongType, kSecAttrAccount, kCFBooleanTrue);
    EXPECT_EQ(SecItemAdd(wrongType, nullptr), errSecParam);
    CFRelease(noClass);
    CFRelease(wrongType);
}

TEST_F(KeychainStandIn, ConfiguredFaultsLeaveTheStoreAlone) {
    ASSERT_EQ(add("svc", "acct", "kept"), errSecSuccess);
    // Each operation has its own status: -25308 is errSecInteractionNotAllowed, -25293 is
    // errSecAuthFailed and -36 is errSecIO.
    setenv("STOWMERE_KEYCHAIN_FAIL", "copy=-25308,add=-25293,update=-36,delete=-25308", 1);
    EXPECT_EQ(read("svc", "acct"), "<-25308>");
    EXPECT_EQ(add("svc", "new", "x"), errSecAuthFailed);
    CFMutableDictionaryRef q = query("svc", "acct");
    EXPECT_EQ(SecItemDelete(q), errSecInteractionNotAllowed);
    EXPECT_EQ(SecItemUpdate(q, q), errSecIO);
    CFRelease(q);
    // The faults must be lifted first, since read would otherwise keep returning the copy status
    // instead of showing what is stored.
    unsetenv("STOWMERE_KEYCHAIN_FAIL");
    EXPECT_EQ(read("svc", "acct"), "kept");
    EXPECT_EQ(read("svc", "new"), "<-25300>");
}

}  // namespace
