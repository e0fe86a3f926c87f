#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>

#include "macos-compat/sys/copyfile-compat.h"
#include "macos-compat/sys/statfs-compat.h"
#include "macos-compat/sys/xattr-compat.h"

namespace {

bool checkArgs(uint32_t position, int options) {
  if (position != 0 || (options & ~XATTR_NOFOLLOW) != 0) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

int fsetxattr(int fd, const char* name, const void* value, size_t size, uint32_t position, int options) {
  if (!checkArgs(position, options)) return -1;
  return ::fsetxattr(fd, name, value, size, 0);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, uint32_t position, int options) {
  if (!checkArgs(position, options)) return -1;
  return ::fgetxattr(fd, name, value, size);
}

ssize_t flistxattr(int fd, char* namebuf, size_t size, int options) {
  if (!checkArgs(0, options)) return -1;
  return ::flistxattr(fd, namebuf, size);
}

int fremovexattr(int fd, const char* name, int options) {
  if (!checkArgs(0, options)) return -1;
  return ::fremovexattr(fd, name);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, uint32_t position, int options) {
  if (!checkArgs(position, options)) return -1;
  return (options & XATTR_NOFOLLOW) ? ::lsetxattr(path, name, value, size, 0) : ::setxattr(path, name, value, size, 0);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size, uint32_t position, int options) {
  if (!checkArgs(position, options)) return -1;
  return (options & XATTR_NOFOLLOW) ? ::lgetxattr(path, name, value, size) : ::getxattr(path, name, value, size);
}

int statfsTypeName(const char* path, std::string& name) {
  struct statfs st {};
  if (::statfs(path, &st) != 0) {
    return -1;
  }
  std::string full;
  {
    std::error_code ec;
    full = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) full = path;
  }
  if (const char* env = std::getenv(kStatfsTypesEnv)) {
    std::string spec = env;
    size_t best = 0;
    std::string bestName;
    size_t pos = 0;
    while (pos <= spec.size()) {
      size_t end = spec.find(';', pos);
      if (end == std::string::npos) end = spec.size();
      std::string item = spec.substr(pos, end - pos);
      size_t eq = item.find('=');
      if (eq != std::string::npos) {
        std::string prefix = item.substr(0, eq);
        const bool under = full.compare(0, prefix.size(), prefix) == 0 &&
                           (full.size() == prefix.size() || full[prefix.size()] == '/' || prefix.back() == '/');
        if (!prefix.empty() && under && prefix.size() > best) {
          best = prefix.size();
          bestName = item.substr(eq + 1);
        }
      }
      pos = end + 1;
    }
    if (best > 0) {
      name = bestName;
      return 0;
    }
  }
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969: name = "nfs"; break;
    case 0x517B: case 0xFF534D42: case 0xFE534D42: name = "smbfs"; break;
    case 0xEF53: name = "ext4"; break;
    case 0x01021994: name = "tmpfs"; break;
    case 0x794C7630: name = "overlay"; break;
    case 0x9123683E: name = "btrfs"; break;
    case 0x58465342: name = "xfs"; break;
    default: name = "unknown"; break;
  }
  return 0;
}

int copyfile(const char* from, const char* to, copyfile_state_t, copyfile_flags_t flags) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & COPYFILE_EXCL) && fs::exists(to, ec)) {
    errno = EEXIST;
    return -1;
  }
  fs::copy_options opts = fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks;
  if (flags & COPYFILE_RECURSIVE) {
    opts |= fs::copy_options::recursive;
  }
  fs::copy(from, to, opts, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  return 0;
}
