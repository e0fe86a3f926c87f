#include "lib/plist/property-list.h"

#include <CoreFoundation/CoreFoundation.h>

#include <vector>

namespace {

bool isKind(const void* node, CFTypeID kind) { return node && CFGetTypeID(node) == kind; }

}  // namespace

PropertyList::PropertyList() = default;

PropertyList::PropertyList(std::shared_ptr<const void> root, const void* node)
    : node_(node), root_(std::move(root)) {}

PropertyList::~PropertyList() = default;

int PropertyList::load(const std::string& bytes) {
  CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                static_cast<CFIndex>(bytes.size()));
  if (!data) return -1;
  CFPropertyListRef tree =
      CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
  CFRelease(data);
  if (!tree) return -1;
  root_ = std::shared_ptr<const void>(tree, [](const void* p) { CFRelease(p); });
  node_ = tree;
  return 0;
}

PropertyList PropertyList::operator[](const std::string& key) const {
  if (!isKind(node_, CFDictionaryGetTypeID())) return PropertyList();
  CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
  const void* value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(node_), k);
  if (k) CFRelease(k);
  return PropertyList(root_, value);
}

PropertyList PropertyList::operator[](uint64_t index) const {
  if (!isKind(node_, CFArrayGetTypeID())) return PropertyList();
  auto array = static_cast<CFArrayRef>(node_);
  if (index >= static_cast<uint64_t>(CFArrayGetCount(array))) return PropertyList();
  return PropertyList(root_, CFArrayGetValueAtIndex(array, static_cast<CFIndex>(index)));
}

uint64_t PropertyList::getSize() const {
  if (!isKind(node_, CFArrayGetTypeID())) return 0;
  return static_cast<uint64_t>(CFArrayGetCount(static_cast<CFArrayRef>(node_)));
}

bool PropertyList::hasKey(const std::string& key) const {
  if (!isKind(node_, CFDictionaryGetTypeID())) return false;
  CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
  bool found = CFDictionaryContainsKey(static_cast<CFDictionaryRef>(node_), k);
  if (k) CFRelease(k);
  return found;
}

std::string PropertyList::asString() const {
  if (!isKind(node_, CFStringGetTypeID())) return "";
  auto str = static_cast<CFStringRef>(node_);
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
  if (!isKind(node_, CFBooleanGetTypeID())) return false;
  return CFBooleanGetValue(static_cast<CFBooleanRef>(node_));
}

int64_t PropertyList::asInt64() const {
  if (!isKind(node_, CFNumberGetTypeID())) return 0;
  int64_t value = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(node_), kCFNumberSInt64Type, &value)) return 0;
  return value;
}

uint64_t PropertyList::asUInt64() const { return static_cast<uint64_t>(asInt64()); }

int32_t PropertyList::asInt32() const { return static_cast<int32_t>(static_cast<uint32_t>(asUInt64())); }
