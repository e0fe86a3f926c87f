/*
 * Keeps generic-password items as a JSON array in one file and serves the four item calls from it.
 * A call turns its dictionary into a Query, rejects a malformed one, looks for a forced status and
 * only then opens a Store, which locks the file and loads the items. Changes are made in memory
 * and reach the file only through save(). The lock lasts as long as the Store object, so reading,
 * changing and writing form one step for other users of the same lock.
 */
#include <Security/Security.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

extern "C" {
const CFStringRef kSecClass = CFSTR("class");
// The same text is spelled out in readQuery, Store::find and SecItemAdd; all of them must change
// together.
const CFStringRef kSecClassGenericPassword = CFSTR("genp");
const CFStringRef kSecAttrService = CFSTR("svce");
const CFStringRef kSecAttrAccount = CFSTR("acct");
const CFStringRef kSecValueData = CFSTR("v_Data");
const CFStringRef kSecReturnData = CFSTR("r_Data");
}

namespace {

constexpr const char* kSecFailEnv = "STOWMERE_KEYCHAIN_FAIL";
constexpr const char* kRootEnv = "STOWMERE_ROOT";

// The store under the root override, read on every call like the rest of
// the system's fixed paths.
std::string storePath() {
    std::string root;
    if (const char* value = std::getenv(kRootEnv)) root = value;
    // Stops at one character so that a bare "/" survives the loop and is cleared below; "/tmp/r//"
    // becomes "/tmp/r".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/") root.clear();
    return root + "/Library/Keychains/stowmere-keychain.json";
}

// Gives nothing for null, for a value that is not a string and for one that cannot be converted to
// UTF-8.
std::optional<std::string> text(CFTypeRef value) {
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
    auto str = static_cast<CFStringRef>(value);
    // The maximum size does not count the terminating zero, hence the extra byte.
    std::vector<char> buffer(
        static_cast<size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8)) + 1);
    if (!CFStringGetCString(str, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        return std::nullopt;
    return std::string(buffer.data());
}

// The attributes of a query dictionary; unset ones match any item.
struct Query {
    bool valid = true;
    std::optional<std::string> service;
    std::optional<std::string> account;
    // Raw bytes, not text. Unset is not the same as empty: an update without data leaves the items
    // as they are.
    std::optional<std::string> data;
    bool returnData = false;
};

// A missing key is fine, a value that is not text is an error. The flag is only ever cleared here,
// so one flag can collect the errors of several attributes.
std::optional<std::string> textAttribute(CFDictionaryRef dict, CFStringRef key, bool& valid) {
    CFTypeRef value = CFDictionaryGetValue(dict, key);
    if (value == nullptr) return std::nullopt;
    auto t = text(value);
    if (!t) valid = false;
    return t;
}

// needClass: the call must name the item class (generic password).
Query readQuery(CFDictionaryRef dict, bool needClass) {
    Query q;
    if (dict == nullptr || CFGetTypeID(dict) != CFDictionaryGetTypeID()) {
        q.valid = false;
        return q;
    }
    auto secClass = text(CFDictionaryGetValue(dict, kSecClass));
    // An unset class never equals the text, so a missing class fails when it is required. When it
    // is optional, a missing class passes but a wrong one still fails.
    if ((needClass || CFDictionaryContainsKey(dict, kSecClass)) && secClass != std::string("genp")) q.valid = false;
    q.service = textAttribute(dict, kSecAttrService, q.valid);
    q.account = textAttribute(dict, kSecAttrAccount, q.valid);
    if (CFTypeRef data = CFDictionaryGetValue(dict, kSecValueData)) {
        if (CFGetTypeID(data) != CFDataGetTypeID()) {
            q.valid = false;
        } else {
            auto d = static_cast<CFDataRef>(data);
            // The length is passed along so that zero bytes inside the data are kept.
            q.data = std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(d)),
                                 static_cast<size_t>(CFDataGetLength(d)));
        }
    }
    if (CFTypeRef flag = CFDictionaryGetValue(dict, kSecReturnData)) {
        // A flag that is not a boolean counts as false and does not make the query invalid.
        q.returnData = CFGetTypeID(flag) == CFBooleanGetTypeID() && CFBooleanGetValue(static_cast<CFBooleanRef>(flag));
    }
    return q;
}

// A status forced by the fault-injection variable for one call, if any.
bool forcedStatus(const char* call, OSStatus& status) {
    const char* env = std::getenv(kSecFailEnv);
    if (env == nullptr) return false;
    std::stringstream spec(env);
    std::string item;
    // The first entry with the call's name wins. For "copy=-25300,add=-50" the call "add" passes
    // over the first entry and gets -50.
    while (std::getline(spec, item, ',')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == call) {
            status = static_cast<OSStatus>(std::strtol(item.c_str() + eq + 1, nullptr, 10));
            return true;
        }
    }
    return false;
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 on give table indexes from 0 to 15: 0xaf becomes "af".
    // This lets arbitrary bytes be stored as JSON text.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Expects what hex() wrote, two digits a byte; a single digit left at the end is ignored.
std::string unhex(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The store, locked for the length of one call.
class Store {
public:
    Store() {
        const std::string path = storePath();
        std::string dir = path.substr(0, path.rfind('/'));
        // Creates the parents from the top down, "/a" and then "/a/b"; starting at 1 passes over
        // the leading slash. Results are ignored because an existing folder also fails, and a
        // folder that is really missing shows up in the open below.
        for (size_t at = 1; at <= dir.size(); ++at) {
            if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0700);
        }
        // The mode given here applies only to a new file; the fchmod below also sets it on one
        // that already exists.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) return;
        ::fchmod(m_fd, 0600);
        ::flock(m_fd, LOCK_EX);
        // Reading starts only once the lock is held, so another call's half-written save is not
        // seen.
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(m_fd, buf, sizeof(buf))) > 0)
            text.append(buf, n);
        Json::CharReaderBuilder b;
        std::string errs;
        std::istringstream in(text);
        // An empty, unreadable or non-array file counts as holding no items; the file itself is
        // not changed until a save.
        if (text.empty() || !Json::parseFromStream(b, in, &m_items, &errs) || !m_items.isArray()) {
            m_items = Json::Value(Json::arrayValue);
        }
    }
    ~Store() {
        // Closing the descriptor also gives up the lock.
        if (m_fd >= 0) ::close(m_fd);
    }
    // Must be checked before the store is used: without a descriptor nothing was locked or loaded.
    bool ok() const { return m_fd >= 0; }

    // Index of the first matching item from `from` on, -1 when none.
    int find(const Query& q, Json::ArrayIndex from = 0) const {
        for (Json::ArrayIndex i = from; i < m_items.size(); ++i) {
            const auto& it = m_items[i];
            if (it["class"].asString() == "genp" && (!q.service || it["service"].asString() == *q.service) &&
                (!q.account || it["account"].asString() == *q.account)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    Json::Value& items() { return m_items; }

    bool save() {
        Json::StreamWriterBuilder w;
        const std::string text = Json::writeString(w, m_items);
        // The constructor's reading left the offset at the old end. Without the seek, the new text
        // would start there, behind a gap of zero bytes.
        if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) return false;
        size_t done = 0;
        while (done < text.size()) {
            // A write may take only part of the text, so the loop goes on from the bytes already
            // done.
            ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return ::fsync(m_fd) == 0;
    }

private:
    int m_fd = -1;
    Json::Value m_items;
};

}  // namespace

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
    // Cleared before any check, so a failing call does not leave an old pointer behind.
    if (result != nullptr) *result = nullptr;
    const Query q = readQuery(query, true);
    if (!q.valid) return errSecParam;
    OSStatus forced;
    if (forcedStatus("copy", forced)) return forced;
    Store store;
    if (!store.ok()) return errSecIO;
    int at = store.find(q);
    if (at < 0) return errSecItemNotFound;
    // Without the flag the status alone tells that an item exists. With several matches, the data
    // is that of the first.
    if (q.returnData && result != nullptr) {
        const std::string data = unhex(store.items()[at]["data"].asString());
        *result = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(data.data()),
                               static_cast<CFIndex>(data.size()));
    }
    return errSecSuccess;
}

OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result) {
    if (result != nullptr) *result = nullptr;
    const Query q = readQuery(attributes, true);
    if (!q.valid) return errSecParam;
    OSStatus forced;
    if (forcedStatus("add", forced)) return forced;
    // An unset attribute gets a fixed value here because find() lets an unset one match anything.
    // Otherwise an add without an account would collide with any item of the same service.
    Query exact = q;
    exact.service = q.service.value_or("");
    exact.account = q.account.value_or("");
    Store store;
    if (!store.ok()) return errSecIO;
    if (store.find(exact) >= 0) return errSecDuplicateItem;
    Json::Value item(Json::objectValue);
    item["class"] = "genp";
    item["service"] = *exact.service;
    item["account"] = *exact.account;
    item["data"] = hex(q.data.value_or(""));
    store.items().append(item);
    return store.save() ? errSecSuccess : errSecIO;
}

OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate) {
    const Query q = readQuery(query, true);
    // The class is optional here, as this dictionary holds the changes and does not select items.
    const Query changes = readQuery(attributesToUpdate, false);
    if (!q.valid || !changes.valid) return errSecParam;
    OSStatus forced;
    if (forcedStatus("update", forced)) return forced;
    Store store;
    if (!store.ok()) return errSecIO;
    int at = store.find(q);
    if (at < 0) return errSecItemNotFound;
    // Comes after the search, so a query that matches nothing is still reported even when there is
    // nothing to change.
    if (!changes.data) return errSecSuccess;
    // The search goes on behind the item just changed, which still matches and would otherwise be
    // found again forever.
    for (; at >= 0; at = store.find(q, static_cast<Json::ArrayIndex>(at) + 1)) {
        store.items()[at]["data"] = hex(*changes.data);
    }
    return store.save() ? errSecSuccess : errSecIO;
}

OSStatus SecItemDelete(CFDictionaryRef query) {
    const Query q = readQuery(query, true);
    if (!q.valid) return errSecParam;
    OSStatus forced;
    if (forcedStatus("delete", forced)) return forced;
    Store store;
    if (!store.ok()) return errSecIO;
    int at = store.find(q);
    if (at < 0) return errSecItemNotFound;
    // The search resumes at the same index because removal moves later items down by one. If items
    // 1 and 2 match, removing 1 puts the old 2 at 1; starting from 2 would miss it.
    for (; at >= 0; at = store.find(q, static_cast<Json::ArrayIndex>(at))) {
        Json::Value removed;
        store.items().removeIndex(static_cast<Json::ArrayIndex>(at), &removed);
    }
    return store.save() ? errSecSuccess : errSecIO;
}
