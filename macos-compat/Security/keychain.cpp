#include "macos-compat/Security/Security.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "lib/paths.h"

namespace {

// A status forced by the fault-injection variable for one call, if any.
bool forcedStatus(const char* call, OSStatus& status) {
  const char* env = std::getenv(kSecFailEnv);
  if (env == nullptr) return false;
  std::stringstream spec(env);
  std::string item;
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
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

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
    const std::string path = SecStandInStorePath();
    std::string dir = path.substr(0, path.rfind('/'));
    for (size_t at = 1; at <= dir.size(); ++at) {
      if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0700);
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    ::fchmod(fd_, 0600);
    ::flock(fd_, LOCK_EX);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof(buf))) > 0) text.append(buf, n);
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    if (text.empty() || !Json::parseFromStream(b, in, &items_, &errs) || !items_.isArray()) {
      items_ = Json::Value(Json::arrayValue);
    }
  }
  ~Store() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  int find(const SecItemQuery& q) const {
    for (Json::ArrayIndex i = 0; i < items_.size(); ++i) {
      const auto& it = items_[i];
      if (it["class"].asString() == q.secClass && it["service"].asString() == q.service &&
          it["account"].asString() == q.account) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  Json::Value& items() { return items_; }

  bool save() {
    Json::StreamWriterBuilder w;
    const std::string text = Json::writeString(w, items_);
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return ::fsync(fd_) == 0;
  }

 private:
  int fd_ = -1;
  Json::Value items_;
};

}  // namespace

std::string SecStandInStorePath() {
  return Paths::getInstance().rooted("/Library/Keychains/stowmere-keychain.json");
}

OSStatus SecItemCopyMatching(const SecItemQuery& query, std::string* result) {
  OSStatus forced;
  if (forcedStatus("copy", forced)) return forced;
  Store store;
  if (!store.ok()) return errSecIO;
  int at = store.find(query);
  if (at < 0) return errSecItemNotFound;
  if (query.returnData && result != nullptr) {
    *result = unhex(store.items()[at]["data"].asString());
  }
  return errSecSuccess;
}

OSStatus SecItemAdd(const SecItemQuery& attributes) {
  OSStatus forced;
  if (forcedStatus("add", forced)) return forced;
  Store store;
  if (!store.ok()) return errSecIO;
  if (store.find(attributes) >= 0) return errSecDuplicateItem;
  Json::Value item(Json::objectValue);
  item["class"] = attributes.secClass;
  item["service"] = attributes.service;
  item["account"] = attributes.account;
  item["data"] = hex(attributes.data);
  store.items().append(item);
  return store.save() ? errSecSuccess : errSecIO;
}

OSStatus SecItemUpdate(const SecItemQuery& query, const SecItemQuery& changes) {
  OSStatus forced;
  if (forcedStatus("update", forced)) return forced;
  Store store;
  if (!store.ok()) return errSecIO;
  int at = store.find(query);
  if (at < 0) return errSecItemNotFound;
  store.items()[at]["data"] = hex(changes.data);
  return store.save() ? errSecSuccess : errSecIO;
}

OSStatus SecItemDelete(const SecItemQuery& query) {
  OSStatus forced;
  if (forcedStatus("delete", forced)) return forced;
  Store store;
  if (!store.ok()) return errSecIO;
  int at = store.find(query);
  if (at < 0) return errSecItemNotFound;
  Json::Value removed;
  store.items().removeIndex(static_cast<Json::ArrayIndex>(at), &removed);
  return store.save() ? errSecSuccess : errSecIO;
}

struct __CFBundle {
  int unused;
};

CFBundleRef CFBundleGetMainBundle() {
  static __CFBundle mainBundle{0};
  const char* env = std::getenv(kMainBundleEnv);
  if (env != nullptr && std::string(env) == "<none>") return nullptr;
  return &mainBundle;
}

bool CFBundleGetIdentifier(CFBundleRef bundle, std::string& identifier) {
  if (bundle == nullptr) return false;
  const char* env = std::getenv(kMainBundleEnv);
  if (env == nullptr) {
    identifier = "com.tarvelon.stowmere-recovery";
    return true;
  }
  if (*env == '\0') return false;
  identifier = env;
  return true;
}
