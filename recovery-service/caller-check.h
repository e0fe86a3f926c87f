// Who may talk to recovery-daemon. The service socket is world-writable so
// that the wizard, running as the user, can connect; every connection is
// therefore checked against the peer's credentials: root, or a member of the
// administrators' group, may send actions.
#pragma once

#include <sys/types.h>

#include <string>

// The administrators' group: "admin_group" in the working space's
// "recovery-service.conf", "admin" when not set.
std::string getAdminGroupName();

// 0 when the caller at the other end of `fd` is allowed; -1 otherwise, with
// the reason (no credentials, not an administrator).
int checkCaller(int fd, std::string& reason);

// The uid/gid decision alone (for callers that already hold credentials).
bool isAdministrator(uid_t uid, gid_t gid, const std::string& group);
