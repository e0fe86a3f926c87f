/*
 * Asks Linux's statfs for the figures of one path and reads /proc/self/mounts for the mount list,
 * handing both back in plain structs with no state kept between calls. figures derives its type
 * name from the magic number, while mounts passes on the type text of the table.
 */
#include "mount-host.h"

#include <mntent.h>
#include <sys/vfs.h>

#include <cstdio>

namespace mount_host {

namespace {

std::string macosTypeName(unsigned long magic) {
    switch (magic) {
        case 0x6969:
            return "nfs";
        case 0x517B:
        case 0xFF534D42:
        case 0xFE534D42:
            return "smbfs";
        case 0xEF53:
            return "ext4";
        case 0x01021994:
            return "tmpfs";
        case 0x794C7630:
            return "overlay";
        case 0x9123683E:
            return "btrfs";
        case 0x58465342:
            return "xfs";
        default:
            return "unknown";
    }
}

}  // namespace

int figures(const char* path, FsFigures& out) {
    struct statfs st {};
    if (::statfs(path, &st) != 0) return -1;
    out.magic = static_cast<unsigned long>(st.f_type);
    // Where the kernel leaves f_frsize at 0, f_bsize stands in: 0 and 4096 give a block_size of
    // 4096.
    out.block_size = static_cast<uint64_t>(st.f_frsize > 0 ? st.f_frsize : st.f_bsize);
    out.transfer_size = static_cast<uint64_t>(st.f_bsize);
    out.blocks = st.f_blocks;
    out.free_blocks = st.f_bfree;
    out.available_blocks = st.f_bavail;
    out.files = st.f_files;
    out.free_files = st.f_ffree;
    out.type = macosTypeName(static_cast<unsigned long>(st.f_type));
    return 0;
}

bool mounts(std::vector<Mount>& out) {
    FILE* table = setmntent("/proc/self/mounts", "r");
    if (!table) return false;
    struct mntent entry;
    char buffer[4096];
    // The strings in entry point into buffer and the next call overwrites them, so each row is
    // copied into a Mount first.
    while (getmntent_r(table, &entry, buffer, sizeof buffer))
        out.push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type});
    endmntent(table);
    return true;
}

}  // namespace mount_host
