/*
 * Checks the CoreFoundation replacement through its public calls: parsing XML and binary property
 * lists, typed access, reference counts, shared constants and the main bundle's identifier. Most
 * parsing tests send text through parse() and look values up with member(), which lends a value
 * that lives only as long as the root, so the root is released last. Several tests pin down
 * lenient behaviour, where a wrong type, a null or a bad index gives a neutral answer instead of a
 * crash. The bundle tests are table-driven and pass their setting through an environment variable,
 * which is cleared after each case.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The caller owns the returned list, or gets null when the bytes are rejected. The data object is
// released before the list is used, so the list may not depend on it.
CFPropertyListRef parse(const std::string& text, CFPropertyListFormat* format = nullptr) {
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                  static_cast<CFIndex>(text.size()));
    CFPropertyListRef list =
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, format, nullptr);
    CFRelease(data);
    return list;
}

// Returns a borrowed value, or null when the key is absent; don't release it. The temporary key
// can be dropped at once because lookup goes by the key's text.
const void* member(CFPropertyListRef dict, const char* key) {
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    const void* v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dict), k);
    CFRelease(k);
    return v;
}

// The string literal is broken after \xa9 because a hex escape takes in every hex digit that
// follows, and the next letter, e, is one. Joined up, the escape would no longer be a single byte.
const char* kXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>Name</key><string>Macintosh HD</string>"
    "<key>Accent</key><string>Donn\xc3\xa9"
    "es</string>"
    "<key>Size</key><integer>500107862016</integer>"
    "<key>Neg</key><integer>-1</integer>"
    "<key>Ratio</key><real>2.75</real>"
    "<key>Internal</key><true/>"
    "<key>List</key><array><integer>1</integer><string>x</string></array>"
    "</dict></plist>";

TEST(CoreFoundationStandIn, ParsesXmlIntoTypedObjects) {
    CFPropertyListFormat format{};
    CFPropertyListRef root = parse(kXml, &format);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
    EXPECT_EQ(CFGetTypeID(root), CFDictionaryGetTypeID());
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(root)), 7);

    EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(member(root, "Name")), kCFStringEncodingUTF8),
                 "Macintosh HD");
    int64_t v = 0;
    ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(member(root, "Size")), kCFNumberSInt64Type, &v));
    EXPECT_EQ(v, 500107862016);
    ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(member(root, "Neg")), kCFNumberSInt64Type, &v));
    EXPECT_EQ(v, -1);
    // Reading a real as an integer drops the fraction, so 2.75 becomes 2 and the call still
    // succeeds.
    ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(member(root, "Ratio")), kCFNumberSInt64Type, &v));
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(CFBooleanGetValue(static_cast<CFBooleanRef>(member(root, "Internal"))));

    auto list = static_cast<CFArrayRef>(member(root, "List"));
    EXPECT_EQ(CFArrayGetCount(list), 2);
    EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(list, 1)), CFStringGetTypeID());
    EXPECT_EQ(CFArrayGetValueAtIndex(list, 2), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(list, -1), nullptr);
    EXPECT_EQ(member(root, "Missing"), nullptr);
    // An array used as a key is simply not found.
    EXPECT_FALSE(CFDictionaryContainsKey(static_cast<CFDictionaryRef>(root), list));
    CFRelease(root);
}

TEST(CoreFoundationStandIn, NonAsciiTextNeedsTheCopyingCall) {
    CFPropertyListRef root = parse(kXml);
    ASSERT_NE(root, nullptr);
    auto s = static_cast<CFStringRef>(member(root, "Accent"));
    EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), nullptr);
    // Length counts UTF-16 units, not bytes: the accented letter is one unit but two UTF-8 bytes.
    // The text therefore needs 8 bytes plus a terminator, 9 in all, so the 8-byte buffer below
    // fails by exactly one and the 16-byte one fits.
    EXPECT_EQ(CFStringGetLength(s), 7);
    char small[8];
    EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
    char buf[16];
    ASSERT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf,
                 "Donn\xc3\xa9"
                 "es");
    CFRelease(root);
}

TEST(CoreFoundationStandIn, ParsesBinaryLists) {
    plist_t dict = plist_new_dict();
    // The dictionary takes over the new string node, so freeing the dictionary frees both.
    plist_dict_set_item(dict, "DeviceIdentifier", plist_new_string("disk3s1"));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(dict, &bin, &len);
    plist_free(dict);
    CFPropertyListFormat format{};
    // The length is passed explicitly because binary lists contain zero bytes, at which a plain C
    // string would end.
    CFPropertyListRef root = parse(std::string(bin, len), &format);
    free(bin);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(format, kCFPropertyListBinaryFormat_v1_0);
    EXPECT_STREQ(
        CFStringGetCStringPtr(static_cast<CFStringRef>(member(root, "DeviceIdentifier")), kCFStringEncodingUTF8),
        "disk3s1");
    CFRelease(root);
}

TEST(CoreFoundationStandIn, RejectsWhatIsNotAPropertyList) {
    // In turn: no bytes at all, plain text, XML cut off before its closing tags, and a binary
    // header with no usable body.
    for (const char* text :
         {"", "Error: -69808: Some information was unavailable", "<plist><dict><key>a</key>", "bplist00\x01"}) {
        EXPECT_EQ(parse(text), nullptr) << text;
    }
    EXPECT_EQ(CFPropertyListCreateWithData(kCFAllocatorDefault, nullptr, 0, nullptr, nullptr), nullptr);
}

TEST(CoreFoundationStandIn, RealsBeyondTheIntegerRangeSaturate) {
    CFPropertyListRef root = parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>Huge</key><real>1e300</real><key>Tiny</key><real>-1e300</real>"
        "<key>Neg</key><real>-2.75</real></dict></plist>");
    ASSERT_NE(root, nullptr);
    // A 64-bit integer ends near 9.2e18, and in C++ converting a double outside that range is
    // undefined, so 1e300 and -1e300 must be clamped to the limits. The value -2.75 shows rounding
    // toward zero: -2, where rounding down would give -3.
    struct Case {
        const char* key;
        int64_t expected;
    } cases[] = {{"Huge", INT64_MAX}, {"Tiny", INT64_MIN}, {"Neg", -2}};
    for (const auto& c : cases) {
        int64_t v = 0;
        ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(member(root, c.key)), kCFNumberSInt64Type, &v)) << c.key;
        EXPECT_EQ(v, c.expected) << c.key;
    }
    CFRelease(root);
}

TEST(CoreFoundationStandIn, WrongKindsGiveNeutralAnswers) {
    CFPropertyListRef root = parse(kXml);
    ASSERT_NE(root, nullptr);
    // The 7 is a marker: a failed read has to leave the caller's variable untouched.
    int64_t v = 7;
    EXPECT_FALSE(CFNumberGetValue(static_cast<CFNumberRef>(member(root, "Name")), kCFNumberSInt64Type, &v));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(root)), 0);
    // A nonzero integer does not count as true; only a real boolean does.
    EXPECT_FALSE(CFBooleanGetValue(static_cast<CFBooleanRef>(member(root, "Size"))));
    EXPECT_EQ(CFGetTypeID(nullptr), 0u);
    CFRelease(nullptr);
    EXPECT_EQ(CFRetain(root), root);
    // One reference from parsing and one from the retain, hence the two releases at the end.
    EXPECT_EQ(CFGetRetainCount(root), 2);
    CFRelease(root);
    CFRelease(root);
}

TEST(CoreFoundationStandIn, DictionariesBuiltByTheCallerRetainTheirMembers) {
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "k", kCFStringEncodingUTF8);
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, "v", kCFStringEncodingUTF8);
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(dict, key, value);
    // One reference belongs to this test and one to the dictionary.
    EXPECT_EQ(CFGetRetainCount(value), 2);
    // A different string object with equal text finds the entry, so keys are compared by content.
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("k")), value);
    CFDictionarySetValue(dict, CFSTR("k"), kCFBooleanTrue);  // replaces and releases
    EXPECT_EQ(CFGetRetainCount(value), 1);
    EXPECT_TRUE(CFBooleanGetValue(static_cast<CFBooleanRef>(CFDictionaryGetValue(dict, key))));
    CFDictionarySetValue(dict, kCFBooleanFalse, value);  // keys are strings
    EXPECT_EQ(CFDictionaryGetCount(dict), 1);
    CFDictionaryRemoveValue(dict, key);
    EXPECT_EQ(CFDictionaryGetCount(dict), 0);

    const void* keys[] = {key, CFSTR("other")};
    const void* values[] = {value, kCFBooleanFalse};
    CFDictionaryRef fixed = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(CFDictionaryGetCount(fixed), 2);
    CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(fixed), key, kCFBooleanTrue);  // immutable: ignored
    EXPECT_EQ(CFDictionaryGetValue(fixed, key), value);
    // The mutable dictionary has already let go of the value, so the two references are the test's
    // and the fixed dictionary's. Had the ignored set gone through, this would be 1.
    EXPECT_EQ(CFGetRetainCount(value), 2);
    CFRelease(fixed);
    CFRelease(dict);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    CFRelease(value);
    CFRelease(key);
}

TEST(CoreFoundationStandIn, ConstantsOutliveTheirReleases) {
    CFStringRef a = CFSTR("constant");
    // Two uses of the same constant text must give the same pointer, not just equal strings.
    EXPECT_EQ(a, CFSTR("constant"));
    CFRelease(a);
    CFRelease(kCFBooleanTrue);
    // The string is still readable after a release that nothing balanced, so releasing a constant
    // must not destroy it.
    EXPECT_STREQ(CFStringGetCStringPtr(a, kCFStringEncodingUTF8), "constant");
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
}

TEST(CoreFoundationStandIn, ConstantsAreSharedAcrossThreads) {
    constexpr int kThreads = 4;
    // Sized before the threads start and never resized; each thread writes only its own slot, so
    // no lock is needed.
    std::vector<CFStringRef> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&seen, i] {
            for (int round = 0; round < 200; ++round) {
                seen[i] = CFSTR("shared");
                CFRelease(CFRetain(kCFBooleanTrue));
                // Asks for constants "0" to "199" from all four threads at once, so new constants
                // are made while others are being looked up.
                CFStringMakeConstantString(std::to_string(round).c_str());
            }
        });
    }
    // The slots may be read only after every thread has finished writing.
    for (auto& t : threads)
        t.join();
    for (CFStringRef s : seen)
        EXPECT_EQ(s, CFSTR("shared"));
}

struct BundleCase {
    const char* name;
    const char* env;  // nullptr: unset
    bool bundle;
    const char* identifier;  // nullptr: none
};

class MainBundle : public ::testing::TestWithParam<BundleCase> {
protected:
    // Without this, a value set by one case would leak into the next, and the unset case would
    // depend on test order.
    void TearDown() override { unsetenv("STOWMERE_MAIN_BUNDLE_ID"); }
};

TEST_P(MainBundle, IdentifierFromConfiguration) {
    const BundleCase& c = GetParam();
    if (c.env) setenv("STOWMERE_MAIN_BUNDLE_ID", c.env, 1);
    CFBundleRef bundle = CFBundleGetMainBundle();
    ASSERT_EQ(bundle != nullptr, c.bundle);
    // In the case without a bundle this passes null, and the expected answer is a null identifier.
    CFStringRef id = CFBundleGetIdentifier(bundle);
    if (!c.identifier) {
        EXPECT_EQ(id, nullptr);
        return;
    }
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(id, kCFStringEncodingUTF8), c.identifier);
}

INSTANTIATE_TEST_SUITE_P(Table, MainBundle,
                         ::testing::Values(BundleCase{"Unset", nullptr, true, "com.tarvelon.stowmere-recovery"},
                                           BundleCase{"Named", "com.example.app", true, "com.example.app"},
                                           BundleCase{"NoIdentifier", "", true, nullptr},
                                           BundleCase{"NoBundle", "<none>", false, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
