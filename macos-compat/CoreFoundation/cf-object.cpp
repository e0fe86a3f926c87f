// Reference-counted immutable objects behind the CoreFoundation subset, and
// the conversion of a libplist tree into them.
#include "CoreFoundation.h"

#include <plist/plist.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Holds each CoreFoundation value in one heap Object whose kind says which fields carry the
// payload; the public handles are that pointer cast to opaque types. Property-list bytes enter
// through CFDataCreate, CFPropertyListCreateWithData has libplist parse them, and convert copies
// the result into a tree that owns its children, so releasing the root releases the tree. Typed
// accessors go through checked, so a null or wrongly typed handle reads as zero, false or null.
// Lookups return borrowed pointers that must be retained to outlive their container. Kinds double
// as type IDs and start at 1, leaving 0 for null.
enum Kind : CFTypeID { kData = 1, kString, kNumber, kBoolean, kDate, kArray, kDictionary, kBundle };

// The count is atomic, but nothing here locks the payload: callers must serialise changes to a
// mutable dictionary with other use of it.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    // Starts at 1, the creator's own reference. It is mutable because handles are pointers to
    // const objects, yet retain and release must still change the count.
    mutable std::atomic<long> refs{1};
    Kind kind;
    bool immortal = false;  // constants: retain and release leave them alone
    // Checked at run time by the dictionary setters, since a cast could turn any dictionary handle
    // into the mutable type.
    bool is_mutable = false;
    std::string bytes;  // data bytes or UTF-8 text
    // Set by makeString; decides whether CFStringGetCStringPtr may hand out the stored bytes.
    bool ascii = true;
    bool is_real = false;
    int64_t integer = 0;
    // Value of a number when is_real is set, and the seconds of a date.
    double real = 0;
    bool flag = false;
    // One owned reference per entry; entries can be null, because CFArrayCreate stores null values
    // as given.
    std::vector<const Object*> items;
    // Keyed by a copy of the key's text, so two distinct string objects with equal text find the
    // same entry and the key object itself is not retained.
    std::map<std::string, const Object*> members;
};

const Object* obj(const void* p) { return static_cast<const Object*>(p); }

// Null when p is null or of another kind. p must still point to a live Object, since its kind
// field is read.
const Object* checked(const void* p, Kind k) {
    const Object* o = obj(p);
    return (o && o->kind == k) ? o : nullptr;
}

// Drops one reference and, on the last, releases the children before deleting the object. It
// recurses, so stack use grows with the nesting depth of the tree.
void releaseObject(const Object* o) {
    if (!o || o->immortal) return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier use of the object finish before the
    // delete.
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (const Object* child : o->items)
        releaseObject(child);
    for (auto& member : o->members)
        releaseObject(member.second);
    delete o;
}

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

Object* makeString(std::string text) {
    auto* o = new Object(kString);
    o->ascii = isAscii(text);
    o->bytes = std::move(text);
    return o;
}

// Builds a separate object tree with copies of the node's contents; the caller owns the one
// reference on the result and can free the libplist tree afterwards.
Object* convert(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t v = 0;
            plist_get_bool_val(node, &v);
            auto* o = new Object(kBoolean);
            o->flag = v != 0;
            return o;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            auto* o = new Object(kNumber);
            o->integer = static_cast<int64_t>(v);  // negative numbers arrive in two's complement
            return o;
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            auto* o = new Object(kNumber);
            o->is_real = true;
            o->real = v;
            return o;
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* v = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING)
                plist_get_string_val(node, &v);
            else
                plist_get_key_val(node, &v);
            // makeString copies the text, so the buffer libplist allocated is freed right after.
            Object* o = makeString(v ? v : "");
            free(v);
            return o;
        }
        case PLIST_DATA: {
            char* v = nullptr;
            uint64_t len = 0;
            plist_get_data_val(node, &v, &len);
            auto* o = new Object(kData);
            // The explicit length keeps zero bytes inside binary data.
            if (v) o->bytes.assign(v, len);
            free(v);
            return o;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            auto* o = new Object(kDate);
            // Joins both parts into fractional seconds: sec 10 and usec 500000 give 10.5.
            o->real = sec + usec / 1e6;
            return o;
        }
        case PLIST_ARRAY: {
            auto* o = new Object(kArray);
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i)
                o->items.push_back(convert(plist_array_get_item(node, i)));
            return o;
        }
        case PLIST_DICT: {
            auto* o = new Object(kDictionary);
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                // libplist signals the end of the dictionary with a null key.
                if (!key) break;
                // Inserts a null placeholder, or finds the earlier entry. With "a" stored as 1 and
                // met again as 2, the object for 1 is released and the slot then takes 2.
                auto [pos, inserted] = o->members.emplace(key, nullptr);
                if (!inserted) releaseObject(pos->second);  // a repeated key keeps the last value
                pos->second = convert(value);
                free(key);
            }
            free(it);
            return o;
        }
        default: {
            // UID and other kinds: present but of no type the view reads.
            auto* o = new Object(kData);
            return o;
        }
    }
}

// Toward zero, saturating at the ends of the range (NaN reads 0): a real
// from the tool's output must not become an undefined conversion.
int64_t realToInt64(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exact as a double while the largest int64_t is not, so the test uses 2^63 with >=.
    // Values that pass both tests fit: 2.9 gives 2 and -2.9 gives -2.
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(v));
}

// Must run before the object is shared, because the flag is a plain bool that retain and release
// read without a lock.
Object* makeImmortal(Object* o) {
    o->immortal = true;
    return o;
}

// Serves the two constants only. Booleans from a parsed list are separate objects, so compare them
// through CFBooleanGetValue, not by pointer.
Object* makeBoolean(bool value) {
    auto* o = makeImmortal(new Object(kBoolean));
    o->flag = value;
    return o;
}

// One immortal string per text: constants and bundle identifiers are few.
CFStringRef internedString(const std::string& text) {
    static std::mutex lock;
    // Allocated once and never deleted, so the strings stay valid even while static objects are
    // being destroyed. The local static also makes this usable from other initialisers at
    // start-up.
    static std::map<std::string, Object*>* strings = new std::map<std::string, Object*>;
    std::lock_guard<std::mutex> hold(lock);
    // operator[] adds a null entry for a new text, and the reference lets the next line fill it
    // without a second search.
    Object*& s = (*strings)[text];
    if (!s) s = makeImmortal(makeString(text));
    return reinterpret_cast<CFStringRef>(s);
}

constexpr const char* kMainBundleEnv = "STOWMERE_MAIN_BUNDLE_ID";

}  // namespace

extern "C" {

// Both tables are empty because the dictionary functions ignore the call-backs and do their own
// retaining.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, nullptr, nullptr};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, nullptr, nullptr};
const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(makeBoolean(true));
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(makeBoolean(false));

CFStringRef CFStringMakeConstantString(const char* text) { return internedString(text ? text : ""); }

CFTypeRef CFRetain(CFTypeRef p) {
    // Relaxed order is enough: the caller already holds a reference, so the object cannot vanish
    // during the increment.
    if (p && !obj(p)->immortal) obj(p)->refs.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void CFRelease(CFTypeRef p) { releaseObject(obj(p)); }

// A snapshot that other threads may change at once; for an immortal object it says nothing about
// lifetime.
CFIndex CFGetRetainCount(CFTypeRef p) { return p ? obj(p)->refs.load() : 0; }

CFTypeID CFGetTypeID(CFTypeRef p) { return p ? static_cast<CFTypeID>(obj(p)->kind) : 0; }
CFTypeID CFDataGetTypeID(void) { return kData; }
CFTypeID CFStringGetTypeID(void) { return kString; }
CFTypeID CFNumberGetTypeID(void) { return kNumber; }
CFTypeID CFBooleanGetTypeID(void) { return kBoolean; }
CFTypeID CFDateGetTypeID(void) { return kDate; }
CFTypeID CFArrayGetTypeID(void) { return kArray; }
CFTypeID CFDictionaryGetTypeID(void) { return kDictionary; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    if (length < 0 || (length > 0 && !bytes)) return nullptr;
    auto* o = new Object(kData);
    // Copies the bytes, so the caller may reuse or free its buffer.
    o->bytes.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return reinterpret_cast<CFDataRef>(o);
}

CFIndex CFDataGetLength(CFDataRef data) {
    const Object* o = checked(data, kData);
    return o ? static_cast<CFIndex>(o->bytes.size()) : 0;
}

// Points into the object's own storage and is valid only while the object is alive; the length
// comes from CFDataGetLength.
const UInt8* CFDataGetBytePtr(CFDataRef data) {
    const Object* o = checked(data, kData);
    return o ? reinterpret_cast<const UInt8*>(o->bytes.data()) : nullptr;
}

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
    // Stays null on failure too, so callers must detect failure by the null result. format is
    // written only on success.
    if (error) *error = nullptr;
    const Object* d = checked(data, kData);
    // libplist takes a 32-bit length, so larger data is refused before the cast could shorten it.
    if (!d || d->bytes.empty() || d->bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(d->bytes.data(), static_cast<uint32_t>(d->bytes.size()), &root);
    if (!root) return nullptr;
    Object* result = convert(root);
    plist_free(root);
    if (format)
        *format =
            d->bytes.compare(0, 6, "bplist") == 0 ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    return result;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
    if (!text) return nullptr;
    return reinterpret_cast<CFStringRef>(makeString(text));
}

const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding) {
    const Object* o = checked(str, kString);
    return (o && o->ascii) ? o->bytes.c_str() : nullptr;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex size, CFStringEncoding) {
    const Object* o = checked(str, kString);
    // The terminator needs room as well: "abc" requires size 4. Testing size <= 0 first keeps a
    // negative size from becoming a huge unsigned one.
    if (!o || !buffer || size <= 0 || o->bytes.size() + 1 > static_cast<size_t>(size)) return false;
    std::memcpy(buffer, o->bytes.c_str(), o->bytes.size() + 1);
    return true;
}

CFIndex CFStringGetLength(CFStringRef str) {
    const Object* o = checked(str, kString);
    if (!o) return 0;
    CFIndex units = 0;  // UTF-16 code units, as the platform counts them
    for (unsigned char c : o->bytes) {
        // Counts each byte that is not a UTF-8 continuation byte, then adds one for lead bytes
        // from 0xF0, whose characters need a surrogate pair. C3 A9 counts 1 and F0 9F 98 80 counts
        // 2.
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

// One UTF-16 unit needs at most 3 UTF-8 bytes, and a surrogate pair needs 4 for its two units. The
// terminator is not included, so a buffer for CFStringGetCString needs one byte more.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) { return length * 3; }

// value must point to storage of the width that type names. A real 2.9 reads as 2 through the
// integer types and as 2.9 through the double type.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
    const Object* o = checked(number, kNumber);
    if (!o || !value) return false;
    int64_t i = o->is_real ? realToInt64(o->real) : o->integer;
    switch (type) {
        case kCFNumberSInt64Type:
            *static_cast<int64_t*>(value) = i;
            return true;
        case kCFNumberSInt32Type:
            *static_cast<int32_t*>(value) = static_cast<int32_t>(i);
            return true;
        case kCFNumberDoubleType:
            *static_cast<double*>(value) = o->is_real ? o->real : static_cast<double>(o->integer);
            return true;
    }
    return false;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    const Object* o = checked(boolean, kBoolean);
    return o && o->flag;
}

const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks*) {
    auto* o = new Object(kArray);
    // Null values or a count of zero or less gives an empty array, not a null result.
    for (CFIndex i = 0; values && i < numValues; ++i) {
        const Object* item = obj(values[i]);
        if (item) item->refs.fetch_add(1, std::memory_order_relaxed);
        o->items.push_back(item);
    }
    return reinterpret_cast<CFArrayRef>(o);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
    const Object* o = checked(array, kArray);
    return o ? static_cast<CFIndex>(o->items.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
    const Object* o = checked(array, kArray);
    if (!o || index < 0 || static_cast<size_t>(index) >= o->items.size()) return nullptr;
    return o->items[static_cast<size_t>(index)];
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) {
    const Object* o = checked(dict, kDictionary);
    return o ? static_cast<CFIndex>(o->members.size()) : 0;
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
    const Object* o = checked(dict, kDictionary);
    const Object* k = checked(key, kString);
    if (!o || !k) return nullptr;
    auto it = o->members.find(k->bytes);
    return it == o->members.end() ? nullptr : it->second;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key) {
    // Null can stand for absence because CFDictionarySetValue refuses null values and convert
    // returns an object for each member.
    return CFDictionaryGetValue(dict, key) != nullptr;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    if (numValues < 0 || (numValues > 0 && (!keys || !values))) return nullptr;
    // Built as mutable so that CFDictionarySetValue accepts the entries, then frozen below. Pairs
    // with a null value or a non-string key are skipped and a repeated key keeps its last value,
    // so the count can be below numValues.
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(allocator, numValues, keyCallBacks, valueCallBacks);
    for (CFIndex i = 0; i < numValues; ++i)
        CFDictionarySetValue(dict, keys[i], values[i]);
    reinterpret_cast<Object*>(dict)->is_mutable = false;
    return dict;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
    auto* o = new Object(kDictionary);
    o->is_mutable = true;
    return reinterpret_cast<CFMutableDictionaryRef>(o);
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    auto* o = const_cast<Object*>(checked(dict, kDictionary));
    const Object* k = checked(key, kString);
    if (!o || !o->is_mutable || !k || !value) return;
    // Retained before the old value is released: if the same object is set again and the
    // dictionary holds its only reference, the count goes 1, 2, 1 instead of reaching 0 and
    // freeing it.
    CFRetain(value);
    auto [pos, inserted] = o->members.emplace(k->bytes, obj(value));
    if (!inserted) {
        releaseObject(pos->second);
        pos->second = obj(value);
    }
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
    auto* o = const_cast<Object*>(checked(dict, kDictionary));
    const Object* k = checked(key, kString);
    if (!o || !o->is_mutable || !k) return;
    auto it = o->members.find(k->bytes);
    if (it == o->members.end()) return;
    // Erasing the entry only drops the pointer, so the dictionary's reference has to be given up
    // separately.
    releaseObject(it->second);
    o->members.erase(it);
}

CFBundleRef CFBundleGetMainBundle(void) {
    static Object* bundle = makeImmortal(new Object(kBundle));
    // Read at each call, so a change of the variable takes effect at once, while the bundle object
    // stays the same.
    const char* env = std::getenv(kMainBundleEnv);
    if (env != nullptr && std::string(env) == "<none>") return nullptr;
    return reinterpret_cast<CFBundleRef>(bundle);
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    if (!checked(bundle, kBundle)) return nullptr;
    const char* env = std::getenv(kMainBundleEnv);
    if (env == nullptr) return internedString("com.tarvelon.stowmere-recovery");
    if (*env == '\0') return nullptr;
    // Interned, so the borrowed result stays valid even if the variable changes later.
    return internedString(env);
}

}  // extern "C"
