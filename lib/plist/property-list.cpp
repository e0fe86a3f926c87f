/*
 * Wraps a Core Foundation property list in small copyable views. load parses bytes into an
 * immutable tree whose lifetime is shared through m_root, while m_node points at one value inside
 * that tree without owning it. A subscript makes a new view with the same root and a deeper node,
 * and the conversion methods check the node's type before reading it. A null node and a node of
 * the wrong type take the same path to an empty result.
 */
#include "lib/plist/property-list.h"

#include <CoreFoundation/CoreFoundation.h>

#include <vector>

namespace {

// The null test has to come first, because CFGetTypeID needs a real object.
bool isKind(const void* node, CFTypeID kind) { return node && CFGetTypeID(node) == kind; }

}  // namespace

PropertyList::PropertyList() = default;

PropertyList::PropertyList(std::shared_ptr<const void> root, const void* node)
    : m_node(node), m_root(std::move(root)) {}

PropertyList::~PropertyList() = default;

int PropertyList::load(const std::string& bytes) {
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                  static_cast<CFIndex>(bytes.size()));
    if (!data) return -1;
    CFPropertyListRef tree =
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (!tree) return -1;
    // The parser hands over one reference, and the deleter gives it back when the last view goes.
    // Views taken from an earlier load still hold the old tree.
    m_root = std::shared_ptr<const void>(tree, [](const void* p) { CFRelease(p); });
    m_node = tree;
    return 0;
}

PropertyList PropertyList::operator[](const std::string& key) const {
    if (!isKind(m_node, CFDictionaryGetTypeID())) return PropertyList();
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    const void* value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(m_node), k);
    if (k) CFRelease(k);
    // The value is borrowed from the dictionary, so the child view takes a share of m_root to keep
    // it alive.
    return PropertyList(m_root, value);
}

PropertyList PropertyList::operator[](uint64_t index) const {
    if (!isKind(m_node, CFArrayGetTypeID())) return PropertyList();
    auto array = static_cast<CFArrayRef>(m_node);
    if (index >= static_cast<uint64_t>(CFArrayGetCount(array))) return PropertyList();
    return PropertyList(m_root, CFArrayGetValueAtIndex(array, static_cast<CFIndex>(index)));
}

uint64_t PropertyList::getSize() const {
    if (!isKind(m_node, CFArrayGetTypeID())) return 0;
    return static_cast<uint64_t>(CFArrayGetCount(static_cast<CFArrayRef>(m_node)));
}

bool PropertyList::hasKey(const std::string& key) const {
    if (!isKind(m_node, CFDictionaryGetTypeID())) return false;
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
    bool found = CFDictionaryContainsKey(static_cast<CFDictionaryRef>(m_node), k);
    if (k) CFRelease(k);
    return found;
}

std::string PropertyList::asString() const {
    if (!isKind(m_node, CFStringGetTypeID())) return "";
    auto str = static_cast<CFStringRef>(m_node);
    // This pointer is an optional shortcut: null does not mean the text is missing, so the copying
    // calls below must follow.
    if (const char* direct = CFStringGetCStringPtr(str, kCFStringEncodingUTF8)) return direct;
    char buffer[1024] = {};
    if (CFStringGetCString(str, buffer, sizeof buffer, kCFStringEncodingUTF8)) return buffer;
    // Longer than the fixed buffer: size one for the whole text rather than cut it.
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8) + 1;
    std::vector<char> big(static_cast<size_t>(size), '\0');
    if (CFStringGetCString(str, big.data(), size, kCFStringEncodingUTF8)) return big.data();
    return "";
}

bool PropertyList::asBool() const {
    if (!isKind(m_node, CFBooleanGetTypeID())) return false;
    return CFBooleanGetValue(static_cast<CFBooleanRef>(m_node));
}

int64_t PropertyList::asInt64() const {
    if (!isKind(m_node, CFNumberGetTypeID())) return 0;
    int64_t value = 0;
    // A number that does not convert exactly, such as 1.5, makes the call fail and reads as 0.
    if (!CFNumberGetValue(static_cast<CFNumberRef>(m_node), kCFNumberSInt64Type, &value)) return 0;
    return value;
}

uint64_t PropertyList::asUInt64() const { return static_cast<uint64_t>(asInt64()); }

// Keeps the low 32 bits: 4294967297 is 2^32 + 1 and gives 1.
int32_t PropertyList::asInt32() const { return static_cast<int32_t>(static_cast<uint32_t>(asUInt64())); }
