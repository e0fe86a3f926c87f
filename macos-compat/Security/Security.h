// Keychain stand-in: generic-password items kept in a file of mode 0600
// under the root override ($STOWMERE_ROOT/Library/Keychains/stowmere-keychain.json),
// with the Security framework's item calls and status codes.
//
// Queries are plain records rather than CoreFoundation dictionaries; the
// fields are the attributes the real dictionaries carry (kSecClass,
// kSecAttrService, kSecAttrAccount, kSecValueData, kSecReturnData).
//
// Fault injection: STOWMERE_KEYCHAIN_FAIL="copy=<status>,add=<status>,
// update=<status>,delete=<status>" makes the named calls return that status
// without touching the store.
//
// Main bundle: STOWMERE_MAIN_BUNDLE_ID unset gives a bundle whose identifier
// is "com.tarvelon.stowmere-recovery"; set to "<none>" there is no main
// bundle; set to the empty text the bundle has no identifier; any other
// value is the identifier.
#pragma once

#include <cstdint>
#include <string>

typedef int32_t OSStatus;

enum : OSStatus {
  errSecSuccess = 0,
  errSecParam = -50,
  errSecAuthFailed = -25293,
  errSecDuplicateItem = -25299,
  errSecItemNotFound = -25300,
  errSecInteractionNotAllowed = -25308,
  errSecIO = -36,
};

constexpr const char* kSecFailEnv = "STOWMERE_KEYCHAIN_FAIL";
constexpr const char* kMainBundleEnv = "STOWMERE_MAIN_BUNDLE_ID";
constexpr const char* kSecClassGenericPassword = "genp";

struct SecItemQuery {
  std::string secClass = kSecClassGenericPassword;  // kSecClass
  std::string service;                              // kSecAttrService (UTF-8)
  std::string account;                              // kSecAttrAccount (UTF-8)
  std::string data;                                 // kSecValueData
  bool returnData = false;                          // kSecReturnData
};

// The data of the item matching (class, service, account) when returnData is set.
OSStatus SecItemCopyMatching(const SecItemQuery& query, std::string* result);
// errSecDuplicateItem when an item with the same (class, service, account) exists.
OSStatus SecItemAdd(const SecItemQuery& attributes);
// Replaces the data of the matching item with changes.data.
OSStatus SecItemUpdate(const SecItemQuery& query, const SecItemQuery& changes);
OSStatus SecItemDelete(const SecItemQuery& query);
// Location of the store file.
std::string SecStandInStorePath();

// Main bundle of the program.
struct __CFBundle;
typedef struct __CFBundle* CFBundleRef;
CFBundleRef CFBundleGetMainBundle();
// False when the bundle has no identifier.
bool CFBundleGetIdentifier(CFBundleRef bundle, std::string& identifier);

// Trust settings stand-in: each domain is a folder under the root override,
// $STOWMERE_ROOT/Library/Security/Trust Settings/{user,admin,system}/, holding
// certificates as DER files "<name>.cer" with their trust setting in
// "<name>.trust" (one word: "trustRoot", "trustAsRoot", "deny" or
// "unspecified"). A domain lists the certificates trusted as roots; a domain
// without a folder has no trust settings. The system domain's list is also
// what SecTrustCopyAnchorCertificates returns.
#include <CoreFoundation/CoreFoundation.h>

enum : OSStatus {
  errSecNoTrustSettings = -25263,
};

typedef struct __SecCertificate* SecCertificateRef;
typedef uint32_t SecTrustSettingsDomain;
enum : SecTrustSettingsDomain {
  kSecTrustSettingsDomainUser = 0,
  kSecTrustSettingsDomainAdmin = 1,
  kSecTrustSettingsDomainSystem = 2,
};

typedef size_t CSSM_SIZE;
typedef struct cssm_data {
  CSSM_SIZE Length;
  uint8_t* Data;
} CSSM_DATA, *CSSM_DATA_PTR;

extern "C" {
// The certificates (SecCertificateRef) of a domain's trust settings; the caller releases the array.
OSStatus SecTrustSettingsCopyCertificates(SecTrustSettingsDomain domain, CFArrayRef* certArray);
OSStatus SecTrustCopyAnchorCertificates(CFArrayRef* anchors);
// The DER bytes of a certificate, valid while the certificate lives.
OSStatus SecCertificateGetData(SecCertificateRef certificate, CSSM_DATA_PTR data);
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
}
