// statfs and getmntinfo of macOS over this host's figures and the simulated
// Mac's mount table (see sys/mount.h).
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mount-host.h"

namespace {

constexpr const char* kStateEnv = "STOWMERE_MAC_STATE";

// Unreadable is kept apart from Host for getmntinfo, which turns it into EIO. The two path queries
// look only for Configured and otherwise stay with the host's figures.
enum class Table { Host, Configured, Unreadable };

// The simulated Mac's "mounts" when a state file is named and has them.
Table configuredMounts(Json::Value& mounts) {
    const char* path = std::getenv(kStateEnv);
    if (!path || !*path) return Table::Host;
    std::ifstream in(path);
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return Table::Unreadable;
    // A readable state file that says nothing about mounts leaves the host's table in force.
    if (!root["mounts"].isArray()) return Table::Host;
    mounts = root["mounts"];
    return Table::Configured;
}

std::string text(const Json::Value& v, const char* key) {
    const Json::Value& m = v[key];
    return m.isString() ? m.asString() : "";
}

// Text that does not fit is cut to size - 1 characters and still terminated, so size must be that
// of the whole array.
void copyText(char* to, size_t size, const std::string& from) { std::snprintf(to, size, "%s", from.c_str()); }

// The prefix has to end at a path component: "/x/Mac" holds "/x/Mac" and "/x/Mac/a" but not
// "/x/Macros". The last test admits "/", where the character after the prefix is already part of a
// name.
bool under(const std::string& path, const std::string& mountPoint) {
    if (mountPoint.empty() || path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/' || mountPoint.back() == '/';
}

// The configured mount holding path (the longest mount point that matches
// the path as given or resolved), or null.
const Json::Value* holdingMount(const Json::Value& mounts, const std::string& path) {
    // The normalized form works on the text alone, the resolved one follows symbolic links. Trying
    // both lets a mount point match whether it is configured by its link name or by its real
    // location.
    std::vector<std::string> forms{std::filesystem::path(path).lexically_normal().string()};
    std::error_code ec;
    std::string resolved = std::filesystem::weakly_canonical(path, ec).string();
    if (!ec) forms.push_back(resolved);
    const Json::Value* best = nullptr;
    size_t bestLength = 0;
    for (const Json::Value& m : mounts) {
        if (!m.isObject()) continue;
        std::string on = text(m, "on");
        // "/x/Mac/" is compared as "/x/Mac", so that the bare mount point matches too. "/" keeps
        // its slash, since an empty mount point holds nothing.
        if (on.size() > 1 && on.back() == '/') on.pop_back();
        for (const std::string& form : forms) {
            // Strictly longer wins, so of two equal mount points the first listed stays. For
            // "/x/Mac/a", the entry "/x/Mac" (6) beats "/x" (2) in either order.
            if (under(form, on) && on.size() > bestLength) {
                // The result points into mounts, so the caller must keep that array alive and
                // unchanged while using it.
                best = &m;
                bestLength = on.size();
            }
        }
    }
    return best;
}

void fillFigures(struct statfs& out, const mount_host::FsFigures& f) {
    out.f_bsize = static_cast<uint32_t>(f.block_size);
    out.f_iosize = static_cast<int32_t>(f.transfer_size);
    out.f_blocks = f.blocks;
    out.f_bfree = f.free_blocks;
    out.f_bavail = f.available_blocks;
    out.f_files = f.files;
    out.f_ffree = f.free_files;
    out.f_type = static_cast<uint32_t>(f.magic);
    copyText(out.f_fstypename, sizeof out.f_fstypename, f.type);
}

// Runs after fillFigures: both names are replaced outright, while a missing type or block_size
// keeps whatever out already holds.
void fillConfigured(struct statfs& out, const Json::Value& m) {
    copyText(out.f_mntonname, sizeof out.f_mntonname, text(m, "on"));
    copyText(out.f_mntfromname, sizeof out.f_mntfromname, text(m, "from"));
    if (m["type"].isString()) copyText(out.f_fstypename, sizeof out.f_fstypename, m["type"].asString());
    if (m["block_size"].isUInt()) out.f_bsize = m["block_size"].asUInt();
}

// This host's mount holding path, for the names statfs reports.
void fillHostNames(struct statfs& out, const std::string& path) {
    std::vector<mount_host::Mount> table;
    if (!mount_host::mounts(table)) return;
    std::error_code ec;
    std::string resolved = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) resolved = path;
    const mount_host::Mount* best = nullptr;
    for (const auto& m : table)
        if (under(resolved, m.on) && (!best || m.on.size() >= best->on.size())) best = &m;
    if (!best) return;
    copyText(out.f_mntonname, sizeof out.f_mntonname, best->on);
    copyText(out.f_mntfromname, sizeof out.f_mntfromname, best->from);
}

}  // namespace

int statfs(const char* path, struct statfs* buf) {
    if (path == nullptr || buf == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Built in a local and copied at the end, so a failed call leaves the caller's buffer
    // untouched.
    struct statfs out {};
    mount_host::FsFigures figures;
    const bool onHost = mount_host::figures(path, figures) == 0;
    // Saved at once, since reading the state file and resolving the path may change errno before
    // the failure is reported.
    const int hostError = errno;
    Json::Value mounts;
    const Json::Value* mount = nullptr;
    if (configuredMounts(mounts) == Table::Configured) mount = holdingMount(mounts, path);
    // When the host cannot answer, only the mount point itself can, and only with a block_size.
    // With "/x/Mac" configured, "/x/Mac/a" still gives the host's error. The remaining figures of
    // such an answer stay 0.
    if (!onHost) {
        // A mounted volume of the simulated Mac whose folder this host lacks.
        const bool answers = mount != nullptr && (*mount)["block_size"].isUInt() &&
                             std::filesystem::path(path).lexically_normal() ==
                                 std::filesystem::path(text(*mount, "on")).lexically_normal();
        if (!answers) {
            errno = hostError;
            return -1;
        }
    } else {
        fillFigures(out, figures);
        fillHostNames(out, path);
    }
    if (mount) fillConfigured(out, *mount);
    *buf = out;
    return 0;
}

int getmntinfo(struct statfs** mntbufp, int mode) {
    // One list per thread, so a call in one thread does not disturb the entries another is still
    // reading.
    thread_local std::vector<struct statfs> entries;
    if (mntbufp == nullptr || (mode != MNT_WAIT && mode != MNT_NOWAIT)) {
        errno = EINVAL;
        return 0;
    }
    entries.clear();
    Json::Value mounts;
    switch (configuredMounts(mounts)) {
        case Table::Unreadable:
            errno = EIO;
            return 0;
        case Table::Configured:
            for (const Json::Value& m : mounts) {
                // Skipped elements are not counted, so the result can be smaller than the
                // configured array.
                if (!m.isObject()) continue;
                struct statfs out {};
                mount_host::FsFigures figures;
                // MNT_NOWAIT does not query the file system at all. With MNT_WAIT a failed query
                // still lists the mount, its figures left at 0 except for a configured block size.
                if (mode == MNT_WAIT && mount_host::figures(text(m, "on").c_str(), figures) == 0)
                    fillFigures(out, figures);
                fillConfigured(out, m);
                entries.push_back(out);
            }
            break;
        case Table::Host: {
            std::vector<mount_host::Mount> table;
            if (!mount_host::mounts(table)) return 0;
            for (const auto& m : table) {
                struct statfs out {};
                mount_host::FsFigures figures;
                if (mode == MNT_WAIT && mount_host::figures(m.on.c_str(), figures) == 0) fillFigures(out, figures);
                // Written after fillFigures, so the table's type replaces the name derived from
                // the magic number and both modes report the same text.
                copyText(out.f_fstypename, sizeof out.f_fstypename, m.type);
                copyText(out.f_mntonname, sizeof out.f_mntonname, m.on);
                copyText(out.f_mntfromname, sizeof out.f_mntfromname, m.from);
                entries.push_back(out);
            }
            break;
        }
    }
    *mntbufp = entries.data();
    return static_cast<int>(entries.size());
}

// The host is asked first and its failure is final: unlike in statfs above, a configured mount
// point whose folder is missing here gets no answer.
int tarv_compat_statvfs(const char* path, struct statvfs* buf) {
    // The name in parentheses is this host's function, not the macro.
    if ((statvfs)(path, buf) != 0) return -1;
    Json::Value mounts;
    if (configuredMounts(mounts) != Table::Configured) return 0;
    const Json::Value* mount = holdingMount(mounts, path);
    // A block size of 0 is ignored, as it would be the divisor below.
    if (mount != nullptr && (*mount)["block_size"].isUInt() && (*mount)["block_size"].asUInt() > 0) {
        const unsigned long size = (*mount)["block_size"].asUInt();
        // The total size is taken before f_frsize is replaced, so the volume keeps its capacity in
        // the new unit: 1000 blocks of 4096 are 4096000 bytes, hence 8000 blocks of 512. A
        // remainder smaller than one block is dropped.
        const unsigned long long bytes = static_cast<unsigned long long>(buf->f_blocks) * buf->f_frsize;
        buf->f_frsize = size;
        buf->f_bsize = size;
        buf->f_blocks = bytes / size;
    }
    return 0;
}
