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
    std::string root;
    if (const char* value = std::getenv("STOWMERE_ROOT")) root = value;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/") root.clear();
    return root + "/Library/Security/Trust Settings/";
}

namespace fs = std::filesystem;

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

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool trustedAsRoot(const fs::path& trustFile) {
    std::string word = readAll(trustFile);
    word.erase(std::remove_if(word.begin(), word.end(), [](unsigned char c) { return std::isspace(c); }), word.end());
    return word == "trustRoot" || word == "trustAsRoot";
}

OSStatus copyDomain(SecTrustSettingsDomain domain, CFArrayRef* out) {
    if (out == nullptr) return errSecParam;
    *out = nullptr;
    const char* folder = domainFolder(domain);
    if (folder == nullptr) return errSecParam;
    fs::path dir = trustSettingsRoot() + folder;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return errSecNoTrustSettings;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".cer") files.push_back(entry.path());
    std::sort(files.begin(), files.end());  // a stable order for callers and tests
    std::vector<const void*> certs;
    for (const fs::path& cer : files) {
        fs::path trust = cer;
        trust.replace_extension(".trust");
        if (!trustedAsRoot(trust)) continue;
        std::string der = readAll(cer);
        certs.push_back(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(der.data()),
                                     static_cast<CFIndex>(der.size())));
    }
    *out = CFArrayCreate(kCFAllocatorDefault, certs.data(), static_cast<CFIndex>(certs.size()), &kCFTypeArrayCallBacks);
    for (const void* c : certs)
        CFRelease(c);
    return errSecSuccess;
}

}  // namespace

OSStatus SecTrustSettingsCopyCertificates(SecTrustSettingsDomain domain, CFArrayRef* certArray) {
    return copyDomain(domain, certArray);
}

OSStatus SecTrustCopyAnchorCertificates(CFArrayRef* anchors) {
    return copyDomain(kSecTrustSettingsDomainSystem, anchors);
}

OSStatus SecCertificateGetData(SecCertificateRef certificate, CSSM_DATA_PTR data) {
    auto bytes = reinterpret_cast<CFDataRef>(certificate);
    if (certificate == nullptr || data == nullptr || CFGetTypeID(bytes) != CFDataGetTypeID()) return errSecParam;
    data->Length = static_cast<CSSM_SIZE>(CFDataGetLength(bytes));
    data->Data = const_cast<uint8_t*>(CFDataGetBytePtr(bytes));
    return errSecSuccess;
}

CFDataRef SecCertificateCopyData(SecCertificateRef certificate) {
    auto bytes = reinterpret_cast<CFDataRef>(certificate);
    if (certificate == nullptr || CFGetTypeID(bytes) != CFDataGetTypeID()) return nullptr;
    return static_cast<CFDataRef>(CFRetain(bytes));
}
