/*
 * Answers two queries, the mount list and a mount's block size, from an optional JSON table or
 * else from the host. The table is parsed again on each call, so a changed variable or file counts
 * from the next one. Once a file is named the list comes from it alone, whereas the block size
 * still falls back to statvfs when no entry answers.
 */
#include "mount-table.h"

#include <json/json.h>
#include <mntent.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace mounttab {

namespace {

// True means that a file is named, not that it could be read: a missing or malformed one leaves an
// empty array.
bool configuredTable(Json::Value& mounts) {
  const char* path = std::getenv(kTableEnv);
  if (!path || !*path) return false;
  mounts = Json::Value(Json::arrayValue);
  std::ifstream in(path);
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  if (in && Json::parseFromStream(builder, in, &root, &errors) && root.isObject() && root["mounts"].isArray())
    mounts = root["mounts"];
  return true;
}

std::string text(const Json::Value& v, const char* key) {
  const Json::Value& m = v[key];
  return m.isString() ? m.asString() : "";
}

}  // namespace

std::vector<MountEntry> readMountTable() {
  std::vector<MountEntry> out;
  Json::Value mounts;
  if (configuredTable(mounts)) {
    for (const Json::Value& m : mounts)
      if (m.isObject()) out.push_back({text(m, "from"), text(m, "on"), text(m, "type")});
    return out;
  }
  FILE* table = setmntent("/proc/self/mounts", "r");
  if (!table) return out;
  struct mntent entry;
  char buffer[4096];
  while (getmntent_r(table, &entry, buffer, sizeof buffer))
    out.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type});
  endmntent(table);
  return out;
}

int fundamentalBlockSize(const std::string& path, unsigned long& block_size) {
  Json::Value mounts;
  if (configuredTable(mounts)) {
    for (const Json::Value& m : mounts) {
      // The match is exact text: "/x/Mac/" does not find an entry for "/x/Mac".
      if (m.isObject() && text(m, "on") == path && m["block_size"].isUInt64()) {
        block_size = static_cast<unsigned long>(m["block_size"].asUInt64());
        return 0;
      }
    }
  }
  struct statvfs info;
  if (statvfs(path.c_str(), &info) != 0) return -1;
  block_size = info.f_frsize;
  return 0;
}

}  // namespace mounttab
