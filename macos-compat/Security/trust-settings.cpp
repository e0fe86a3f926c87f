// Trust settings read from per-domain folders under the root override.
#include <Security/Security.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cstdlib>

namespace {

// The domains' folders under the root override, read on every call like the
// rest of the system's fixed paths.
std::string trustSettingsRoot() {
    // An unset variable gives "/Library/Security/Trust Settings/". Trailing slashes are dropped,
    // so "/tmp/x//" gives "/tmp/x/Library/Security/Trust Settings/", and a bare "/" becomes empty
    // to avoid a double slash at the front.
    std::string root;
    if (const char* value = std::getenv("STOWMERE_ROOT")) root = value;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/") root.clear();
    return root + "/Library/Security/Trust Settings/";
}

namespace fs = std::filesystem;

// Null marks a domain without a folder; the callers test for it before building a path and answer
// errSecParam.
const char* domainFolder(SecTrustSettingsDomain domain) {
    switch (domain) {
        case kSecTrustSettingsDomainUser:
            return "user";
        case kSecTrustSettingsDomainAdmin:
            return "admin";
        case kSecTrustSettingsDomainSystem:
            return "system";
        default:
            return nullptr;
    }
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// that care must test for existence themselves.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string trustWord(const fs::path& trustFile) {
    std::string word = readAll(trustFile);
    // All whitespace goes, so "deny" followed by a newline still compares equal to "deny". The
    // unsigned char parameter matters because isspace is undefined for negative values.
    word.erase(std::remove_if(word.begin(), word.end(), [](unsigned char c) { return std::isspace(c); }), word.end());
    return word;
}

bool trustedAsRoot(const fs::path& trustFile) {
    const std::string word = trustWord(trustFile);
    return word == "trustRoot" || word == "trustAsRoot";
}

// The domain's certificate files, in a stable order for callers and tests.
std::vector<fs::path> domainFiles(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> files;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".cer") files.push_back(entry.path());
    // Directory iteration has no defined order, so sorting by path is what makes the result
    // repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// onlyRoots: the anchors; otherwise every certificate with settings, as the Mac lists them.
OSStatus copyDomain(SecTrustSettingsDomain domain, CFArrayRef* out, bool onlyRoots) {
    // The result is cleared right after this check, so each later error return leaves the caller
    // with null rather than an old pointer.
    if (out == nullptr) return errSecParam;
    *out = nullptr;
    const char* folder = domainFolder(domain);
    if (folder == nullptr) return errSecParam;
    fs::path dir = trustSettingsRoot() + folder;
    std::error_code ec;
    // A missing folder is an error, while a folder without matching certificates succeeds with an
    // empty array.
    if (!fs::is_directory(dir, ec)) return errSecNoTrustSettings;
    std::vector<const void*> certs;
    for (const fs::path& cer : domainFiles(dir)) {
        fs::path trust = cer;
        trust.replace_extension(".trust");
        // Certificate and settings pair up by name: ca.cer needs ca.trust beside it. Without that
        // file the certificate is skipped in both modes; the trust word matters only when anchors
        // are wanted.
        if (!fs::exists(trust, ec) || (onlyRoots && !trustedAsRoot(trust))) continue;
        std::string der = readAll(cer);
        // A certificate is represented here by a CFData of its file bytes, the form the functions
        // below check for when they are handed a SecCertificateRef.
        certs.push_back(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(der.data()),
                                     static_cast<CFIndex>(der.size())));
    }
    *out = CFArrayCreate(kCFAllocatorDefault, certs.data(), static_cast<CFIndex>(certs.size()), &kCFTypeArrayCallBacks);
    // The array has retained each element, so dropping the creation references leaves it as their
    // one owner, and releasing the array frees them.
    for (const void* c : certs)
        CFRelease(c);
    return errSecSuccess;
}

}  // namespace

const CFStringRef kSecTrustSettingsResult = CFSTR("kSecTrustSettingsResult");

OSStatus SecTrustSettingsCopyCertificates(SecTrustSettingsDomain domain, CFArrayRef* certArray) {
    return copyDomain(domain, certArray, false);
}

// Anchors come from the system domain alone; a root trusted in the user or admin folder is not
// reported.
OSStatus SecTrustCopyAnchorCertificates(CFArrayRef* anchors) {
    return copyDomain(kSecTrustSettingsDomainSystem, anchors, true);
}

OSStatus SecTrustSettingsCopyTrustSettings(SecCertificateRef certificate, SecTrustSettingsDomain domain,
                                           CFArrayRef* trustSettings) {
    if (trustSettings == nullptr) return errSecParam;
    *trustSettings = nullptr;
    auto bytes = reinterpret_cast<CFDataRef>(certificate);
    const char* folder = domainFolder(domain);
    // The null test must come before CFGetTypeID, which reads the object. The type test then
    // guards the byte access that follows.
    if (certificate == nullptr || folder == nullptr || CFGetTypeID(bytes) != CFDataGetTypeID()) return errSecParam;
    const std::string der(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                          static_cast<size_t>(CFDataGetLength(bytes)));
    const fs::path dir = trustSettingsRoot() + folder;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return errSecNoTrustSettings;
    for (const fs::path& cer : domainFiles(dir)) {
        // The certificate is found by comparing whole files byte for byte, so the file name plays
        // no part. With identical copies, the first in sorted order decides.
        if (readAll(cer) != der) continue;
        fs::path trust = cer;
        trust.replace_extension(".trust");
        if (!fs::exists(trust, ec)) return errSecItemNotFound;
        // "trustRoot" is the Mac's plain entry: no settings at all, an empty array.
        const std::string word = trustWord(trust);
        // -1 stands for "no settings entry". Only "trustRoot" keeps it and so yields an empty
        // array; an empty or unknown word becomes the invalid result, which is still written as an
        // entry.
        int result = -1;
        if (word == "trustAsRoot") result = kSecTrustSettingsResultTrustAsRoot;
        if (word == "deny") result = kSecTrustSettingsResultDeny;
        if (word == "unspecified") result = kSecTrustSettingsResultUnspecified;
        if (word != "trustRoot" && result < 0) result = kSecTrustSettingsResultInvalid;
        std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>";
        if (result >= 0) {
            plist += "<dict><key>kSecTrustSettingsResult</key><integer>" + std::to_string(result) + "</integer></dict>";
        }
        plist += "</array></plist>";
        CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(plist.data()),
                                      static_cast<CFIndex>(plist.size()));
        // Parsing the text builds the array, dictionary and number in one step. The caller owns
        // the array and must release it.
        CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, 0, nullptr, nullptr);
        CFRelease(data);
        if (list == nullptr) return errSecParam;
        *trustSettings = static_cast<CFArrayRef>(list);
        return errSecSuccess;
    }
    return errSecItemNotFound;
}

OSStatus SecCertificateGetData(SecCertificateRef certificate, CSSM_DATA_PTR data) {
    auto bytes = reinterpret_cast<CFDataRef>(certificate);
    if (certificate == nullptr || data == nullptr || CFGetTypeID(bytes) != CFDataGetTypeID()) return errSecParam;
    if (CFDataGetLength(bytes) == 0) return errSecDecode;
    data->Length = static_cast<CSSM_SIZE>(CFDataGetLength(bytes));
    // No bytes are copied: the pointer leads into the certificate object, so it is valid only
    // while the caller keeps that object alive and must not be written through.
    data->Data = const_cast<uint8_t*>(CFDataGetBytePtr(bytes));
    return errSecSuccess;
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate) {
    auto bytes = reinterpret_cast<CFDataRef>(certificate);
    if (certificate == nullptr || CFGetTypeID(bytes) != CFDataGetTypeID()) return nullptr;
    // The result is the same object with one more reference, which the caller releases.
    return static_cast<CFDataRef>(CFRetain(bytes));
}
