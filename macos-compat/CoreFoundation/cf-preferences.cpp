/*
 * Answers preference lookups from property list files, which are read again on every call, with
 * nothing cached between calls. A lookup tries the application's own domain file first and falls
 * back to .GlobalPreferences when that file or the key in it is missing. The folder and the
 * current application's domain come from environment variables read at call time, so a change to
 * them affects the next lookup. A value that is found carries one reference, which the caller must
 * release.
 */
#include "CoreFoundation/CFPreferences.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

CFStringRef makeString(const char* text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

std::string text(CFStringRef s) {
    if (s == nullptr) return {};
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8)) return {};
    // The buffer was sized for the longest possible encoding, so the unused tail is cut at the
    // terminator; otherwise comparisons and file names would carry trailing zeros.
    buffer.resize(buffer.find('\0'));
    return buffer;
}

std::string preferencesFolder() {
    const char* root = std::getenv("STOWMERE_ROOT");
    if (root != nullptr && *root != '\0') return std::string(root) + "/Library/Preferences";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Library/Preferences";
}

std::string applicationDomain() {
    const char* id = std::getenv("STOWMERE_MAIN_BUNDLE_ID");
    return (id != nullptr && *id != '\0') ? id : "com.tarvelon.stowmere-recovery";
}

// The value of key in one domain file, retained; null when absent.
CFPropertyListRef valueInDomain(const std::string& domain, CFStringRef key) {
    std::ifstream in(preferencesFolder() + "/" + domain + ".plist", std::ios::binary);
    if (!in) return nullptr;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                  static_cast<CFIndex>(bytes.size()));
    CFPropertyListRef list =
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (list == nullptr) return nullptr;
    CFPropertyListRef value = nullptr;
    if (CFGetTypeID(list) == CFDictionaryGetTypeID()) {
        value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), key);
        // The dictionary owns the value and goes away with the list below, so the value needs its
        // own reference first.
        if (value != nullptr) CFRetain(value);
    }
    CFRelease(list);
    return value;
}

}  // namespace

extern "C" {

const CFStringRef kCFPreferencesCurrentApplication = makeString("kCFPreferencesCurrentApplication");
const CFStringRef kCFPreferencesAnyApplication = makeString("kCFPreferencesAnyApplication");

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
    if (key == nullptr || applicationID == nullptr) return nullptr;
    const std::string app = text(applicationID);
    // The special names are matched by text, not by pointer, so any string with the same
    // characters selects them.
    if (app != "kCFPreferencesAnyApplication") {
        const std::string domain = app == "kCFPreferencesCurrentApplication" ? applicationDomain() : app;
        if (CFPropertyListRef value = valueInDomain(domain, key)) return value;
    }
    return valueInDomain(".GlobalPreferences", key);
}

}  // extern "C"
