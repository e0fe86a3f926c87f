/*
 * Encrypts and decrypts short texts with a key kept as a generic-password item in the keychain.
 * encryptSecret and decryptSecret build a MacKeychainCipher with an empty service, which makes the
 * main bundle's identifier the service name. The key is read from the keychain on each call and
 * not cached; encrypt creates it when the item is not found, while decrypt never does. Reading,
 * adding, updating and deleting all take their search from itemQuery, so they address the same
 * item. Status codes decide the path: "not found" permits a new key, and other errors stop the
 * call.
 */
#include "lib/mac-utils/mac-keychain-cipher.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <vector>

#include "core/lib/log/logger.h"
#include "lib/utility/utility.h"

namespace {

constexpr const char* kComp = "default_component";

// CFStringGetLength counts UTF-16 units, so the buffer takes the largest UTF-8 size for that many
// units, plus one byte for the null: 10 units need at most 30 bytes, hence 31. On failure out is
// left as it was.
bool toString(CFStringRef str, std::string& out) {
    std::vector<char> buffer(
        static_cast<size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8)) + 1);
    if (!CFStringGetCString(str, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8)) {
        return false;
    }
    out = buffer.data();
    return true;
}

// Gives the service attribute of the item. A named service gets the prefix, so "x" becomes
// "com.tarvelon.x" and no bundle is consulted. An empty one takes the main bundle's identifier, so
// programs with different identifiers use different keys. Changing any string built here would
// hide keys stored earlier, and the secrets under them could no longer be read.
std::string getBundleID(const std::string& service) {
    if (!service.empty()) {
        return "com.tarvelon." + service;
    }
    CFBundleRef bundle = CFBundleGetMainBundle();
    if (bundle == nullptr) {
        TARV_LOG(ERROR, kComp, "Failed to get main bundle");
        return "com.tarvelon.noBundle";
    }
    // Both bundle calls follow the CoreFoundation Get rule: the references are borrowed and must
    // not be released here.
    CFStringRef id = CFBundleGetIdentifier(bundle);
    std::string text;
    if (id == nullptr || !toString(id, text)) {
        TARV_LOG(ERROR, kComp, "Failed to get bundle ID from main bundle");
        return "com.tarvelon.noBundleIdentifier";
    }
    return text;
}

// Owns a CoreFoundation object for the length of a scope.
class CFHolder {
public:
    // Takes over the caller's reference without retaining it, so the object must come from a
    // Create or Copy call.
    explicit CFHolder(CFTypeRef object) : m_object(object) {}
    ~CFHolder() {
        // CFRelease crashes on null, and a failed lookup leaves a null result in the holder.
        if (m_object != nullptr) CFRelease(m_object);
    }
    // A copy would release the same reference a second time.
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
    CFTypeRef get() const { return m_object; }

private:
    CFTypeRef m_object;
};

// The type callbacks make the dictionary retain its keys and values, which is why setText and
// setData can release theirs straight after storing them. The caller owns the result.
CFMutableDictionaryRef newDictionary() {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

void setText(CFMutableDictionaryRef dict, CFStringRef key, const std::string& value) {
    CFHolder text(CFStringCreateWithCString(kCFAllocatorDefault, value.c_str(), kCFStringEncodingUTF8));
    CFDictionarySetValue(dict, key, text.get());
}

void setData(CFMutableDictionaryRef dict, const std::string& value) {
    // Takes pointer and length, so a value with null bytes is stored whole, unlike the C string
    // used in setText.
    CFHolder data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(value.data()),
                               static_cast<CFIndex>(value.size())));
    CFDictionarySetValue(dict, kSecValueData, data.get());
}

// The generic-password item of (service, account); the caller releases it.
CFMutableDictionaryRef itemQuery(const std::string& service, const std::string& account) {
    CFMutableDictionaryRef q = newDictionary();
    // Class, service and account together identify a generic-password item; a change to any of
    // them would address another item.
    CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
    setText(q, kSecAttrService, getBundleID(service));
    setText(q, kSecAttrAccount, account);
    return q;
}

// 0 with the key, errSecItemNotFound when no item exists, another status
// when the keychain refused.
OSStatus readKey(const std::string& service, const std::string& account, std::string& out) {
    CFMutableDictionaryRef q = itemQuery(service, account);
    CFHolder query(q);
    // Without this the lookup could succeed but would not return the key bytes.
    CFDictionarySetValue(q, kSecReturnData, kCFBooleanTrue);
    CFTypeRef result = nullptr;
    OSStatus status = SecItemCopyMatching(q, &result);
    // The lookup hands over a reference to its result, and the holder releases it on each return
    // path below.
    CFHolder held(result);
    std::string data;
    if (status == errSecSuccess && result != nullptr && CFGetTypeID(result) == CFDataGetTypeID()) {
        auto bytes = static_cast<CFDataRef>(result);
        data.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                    static_cast<size_t>(CFDataGetLength(bytes)));
    }
    if (status == errSecItemNotFound) {
        // No key yet is the first use, not a fault: the caller makes one.
        TARV_LOG(INFO, kComp, "Failed to retrieve password from keychain for service: %s, account: %s, error code: %d",
                 service.c_str(), account.c_str(), static_cast<int>(status));
        return status;
    }
    // Success with no data, or with a result that is not CFData, counts as a failed read too.
    if (status != errSecSuccess || data.empty()) {
        TARV_LOG(ERROR, kComp,
                 "Failed to retrieve password from keychain for service: %s, account: %s, error "
                 "code: %d",
                 service.c_str(), account.c_str(), static_cast<int>(status));
        // An item without usable data is reported as not found, so encrypt makes a new key. The
        // add in saveKey then meets the existing item and goes on to update it.
        return status == errSecSuccess ? errSecItemNotFound : status;
    }
    out = data;
    return errSecSuccess;
}

// Tries to add the item first and falls back to an update when one already exists. The fallback
// matters when readKey reported "not found" for an item that is there but holds no data.
bool saveKey(const std::string& service, const std::string& account, const std::string& key) {
    CFMutableDictionaryRef attrs = itemQuery(service, account);
    CFHolder attributes(attrs);
    setData(attrs, key);
    OSStatus status = SecItemAdd(attrs, nullptr);
    if (status == errSecSuccess) {
        TARV_LOG(INFO, kComp, "Password saved in keychain for service: %s, account: %s", service.c_str(),
                 account.c_str());
        return true;
    }
    if (status == errSecDuplicateItem) {
        CFMutableDictionaryRef query = itemQuery(service, account);
        CFHolder heldQuery(query);
        // SecItemUpdate takes the search and the changes apart: the query says which item, and
        // this dictionary holds just the attribute to replace.
        CFMutableDictionaryRef change = newDictionary();
        CFHolder heldChange(change);
        setData(change, key);
        status = SecItemUpdate(query, change);
        if (status == errSecSuccess) {
            TARV_LOG(INFO, kComp, "Password updated in keychain for service: %s, account: %s", service.c_str(),
                     account.c_str());
            return true;
        }
        TARV_LOG(ERROR, kComp,
                 "Failed to update password in keychain for service: %s, account: %s, error code: "
                 "%d",
                 service.c_str(), account.c_str(), static_cast<int>(status));
        return false;
    }
    TARV_LOG(ERROR, kComp, "Failed to save password in keychain for service: %s, account: %s, error code: %d",
             service.c_str(), account.c_str(), static_cast<int>(status));
    return false;
}

}  // namespace

MacKeychainCipher::MacKeychainCipher(const std::string& service, const std::string& account)
    : m_service(service), m_account(account) {}

// Reads the key, or creates it on first use, then encrypts and encodes. output is assigned only at
// the end, so a failure leaves it unchanged.
int MacKeychainCipher::encrypt(const std::string& plaintext, std::string& output) {
    std::string key;
    const OSStatus read = readKey(m_service, m_account, key);
    if (read != errSecSuccess) {
        if (read != errSecItemNotFound) {
            // The item may exist but could not be read (locked or refusing
            // keychain): a new key would replace it and orphan every stored secret.
            return -1;
        }
        TARV_LOG(INFO, kComp, "No AES key found from keychain, try to save new key");
        key = randomString(32);
        // The key must be in the keychain before anything is encrypted with it; a text made with
        // an unsaved key could never be decrypted.
        if (key.size() != 32 || !saveKey(m_service, m_account, key)) {
            TARV_LOG(ERROR, kComp, "Failed to save new password to keychain for service: %s, account: %s",
                     m_service.c_str(), m_account.c_str());
            TARV_LOG(ERROR, kComp,
                     "Failed to create random AES key and save to keychain for service: %s, account: "
                     "%s",
                     m_service.c_str(), m_account.c_str());
            return -1;
        }
    }
    std::string packed;
    if (!EncryptAesGcm128(key, plaintext, packed)) {
        return -1;
    }
    // The packed bytes are binary; Base64 turns them into text that can be stored as a string.
    output = EncodeBase64(reinterpret_cast<const unsigned char*>(packed.data()), static_cast<unsigned>(packed.size()));
    return 0;
}

int MacKeychainCipher::decrypt(const std::string& stored, std::string& output) {
    std::string key;
    // A missing key and a refusing keychain end alike here. Creating a key would be pointless,
    // since it could not open text made with another one.
    if (readKey(m_service, m_account, key) != errSecSuccess) {
        TARV_LOG(ERROR, kComp, "Failed to get aes key from keychain");
        return -1;
    }
    std::string plain;
    // GCM checks the tag while decrypting, so an altered text or a different key gives a failure,
    // not garbage.
    if (!DecryptAesGcm128(key, DecodeBase64(stored), plain)) {
        TARV_LOG(ERROR, kComp, "Failed to decrypt AES for service: %s, account: %s", m_service.c_str(),
                 m_account.c_str());
        return -1;
    }
    output = plain;
    return 0;
}

// Texts encrypted under the removed key cannot be read again, and the next encrypt creates a fresh
// one. An absent item counts as success, so the call can be repeated.
int MacKeychainCipher::removeKey() {
    CFHolder query(itemQuery(m_service, m_account));
    OSStatus status = SecItemDelete(static_cast<CFDictionaryRef>(query.get()));
    if (status == errSecItemNotFound) {
        TARV_LOG(INFO, kComp, "No password found in keychain to remove for service: %s, account: %s", m_service.c_str(),
                 m_account.c_str());
        return 0;
    }
    if (status != errSecSuccess) {
        TARV_LOG(ERROR, kComp,
                 "Failed to remove password from keychain for service: %s, account: %s, error "
                 "code: %d",
                 m_service.c_str(), m_account.c_str(), static_cast<int>(status));
        return -1;
    }
    TARV_LOG(INFO, kComp, "Password removed from keychain for service: %s, account: %s", m_service.c_str(),
             m_account.c_str());
    return 0;
}

int encryptSecret(const std::string& plaintext, const std::string& keyName, std::string& output) {
    // An empty secret is stored as empty text, which decryptSecret maps back to empty; neither
    // direction needs a key.
    if (plaintext.empty()) {
        output.clear();
        return 0;
    }
    MacKeychainCipher cipher("", keyName);
    return cipher.encrypt(plaintext, output) == 0 ? 0 : -1;
}

std::string decryptSecret(const std::string& stored, const std::string& keyName) {
    if (stored.empty()) {
        return std::string();
    }
    MacKeychainCipher cipher("", keyName);
    std::string plain;
    // An empty result can mean an empty secret or a failure; MacKeychainCipher::decrypt tells the
    // two apart by its return value.
    return cipher.decrypt(stored, plain) == 0 ? plain : std::string();
}
