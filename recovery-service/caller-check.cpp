/*
 * Decides from a socket peer's uid and gid whether it is an administrator. checkCaller reads the
 * credentials from the descriptor, takes the group name from the configuration and leaves the
 * decision to isAdministrator. Root passes before any lookup; for others a failed group or user
 * lookup means refusal.
 */
#include "caller-check.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/lib/log/config.h"
#include "lib/paths.h"

std::string getAdminGroupName() {
    Config conf;
    const std::string path = Paths::getInstance().getWorkingSpacePath() + "/recovery-service.conf";
    if (conf.read(path) == 0) {
        std::string group = conf["admin_group"];
        if (!group.empty()) {
            return group;
        }
    }
    return "admin";
}

bool isAdministrator(uid_t uid, gid_t gid, const std::string& group) {
    if (uid == 0) {
        return true;
    }
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* grp = nullptr;
    // The group's strings and member list live in buf, so buf must outlast the loop below and the
    // passwd lookup needs a buffer of its own.
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &grp) != 0 || grp == nullptr) {
        return false;
    }
    const gid_t adminGid = grp->gr_gid;
    if (gid == adminGid) {
        return true;
    }
    std::vector<char> pwbuf(16384);
    struct passwd pw {};
    struct passwd* pwp = nullptr;
    if (getpwuid_r(uid, &pw, pwbuf.data(), pwbuf.size(), &pwp) != 0 || pwp == nullptr) {
        return false;
    }
    if (pwp->pw_gid == adminGid) {
        return true;
    }
    // gr_mem need not list users who have the group as their primary one, hence the pw_gid test
    // before this loop.
    for (char** member = grp->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (std::string(*member) == pwp->pw_name) {
            return true;
        }
    }
    return false;
}

int checkCaller(int fd, std::string& reason) {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (getpeereid(fd, &uid, &gid) != 0) {
        reason = "peer credentials not available";
        return -1;
    }
    const std::string group = getAdminGroupName();
    if (!isAdministrator(uid, gid, group)) {
        reason = "uid " + std::to_string(uid) + " is neither root nor in group '" + group + "'";
        return -1;
    }
    return 0;
}
