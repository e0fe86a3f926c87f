// Keychain stand-in: generic-password items kept in a file of mode 0600
// under the root override ($STOWMERE_ROOT/Library/Keychains/stowmere-keychain.json),
// with the Security framework's item calls, query dictionaries and status codes.
//
// Queries are CoreFoundation dictionaries with kSecClass (generic password
// only), kSecAttrService and kSecAttrAccount (strings), kSecValueData (data)
// and kSecReturnData (boolean). An attribute a query leaves out matches any.
//
// Fault injection: STOWMERE_KEYCHAIN_FAIL="copy=<status>,add=<status>,
// update=<status>,delete=<status>" makes the named calls return that status
// without touching the store.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>

extern "C" {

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

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassGenericPassword;
extern const CFStringRef kSecAttrService;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecValueData;
extern const CFStringRef kSecReturnData;

// With kSecReturnData true, *result becomes the item's data (a CFDataRef the
// caller releases); result may be null otherwise.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
// errSecDuplicateItem when an item with the same class, service and account
// exists. result is not filled here (may be null).
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
// Replaces the data of the matching items with attributesToUpdate's kSecValueData.
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
// Removes every matching item.
OSStatus SecItemDelete(CFDictionaryRef query);

}  // extern "C"

// Trust settings stand-in: each domain is a folder under the root override,
// $STOWMERE_ROOT/Library/Security/Trust Settings/{user,admin,system}/, holding
// certificates as DER files "<name>.cer" with their trust setting in
// "<name>.trust" (one word: "trustRoot", "trustAsRoot", "deny" or
// "unspecified"). A domain lists every certificate it holds settings for,
// whatever they say (the caller reads them with SecTrustSettingsCopyTrustSettings);
// a domain without a folder has no trust settings. The system domain's roots
// are what SecTrustCopyAnchorCertificates returns. An empty "<name>.cer"
// stands for a damaged entry: SecCertificateGetData cannot read its data.
//
// Programs load these calls at run time from the framework
// (/System/Library/Frameworks/Security.framework/Versions/Current/Security
// under the root override), built as tarv_security_framework.
#include <CoreFoundation/CoreFoundation.h>

enum : OSStatus {
    errSecNoTrustSettings = -25263,
    errSecDecode = -26275,
};

// The result of one trust-settings entry (the value under kSecTrustSettingsResult).
typedef uint32_t SecTrustSettingsResult;
enum : SecTrustSettingsResult {
    kSecTrustSettingsResultInvalid = 0,
    kSecTrustSettingsResultTrustRoot = 1,
    kSecTrustSettingsResultTrustAsRoot = 2,
    kSecTrustSettingsResultDeny = 3,
    kSecTrustSettingsResultUnspecified = 4,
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
// The trust settings of a certificate in a domain: an array of dictionaries,
// each holding its result (a number) under kSecTrustSettingsResult; an entry
// without a result, or an empty array, trusts the certificate as a root.
OSStatus SecTrustSettingsCopyTrustSettings(SecCertificateRef certificate, SecTrustSettingsDomain domain,
                                           CFArrayRef* trustSettings);
extern const CFStringRef kSecTrustSettingsResult;
// The DER bytes of a certificate, valid while the certificate lives;
// errSecDecode for a certificate without data.
OSStatus SecCertificateGetData(SecCertificateRef certificate, CSSM_DATA_PTR data);
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
}
