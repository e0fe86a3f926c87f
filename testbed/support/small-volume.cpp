/*
 * Mounts a tmpfs of limited size that lives in a child process's own mount namespace. The child
 * mounts it, reports an error number through one pipe and then blocks on a second; the parent
 * reaches the files through the child's root under /proc. Closing the parent's end of the second
 * pipe ends the child, and the namespace and volume go with it.
 */
#include "testbed/support/small-volume.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testbed {

namespace {

// Writes `text` to an already built path; only system calls, as after fork.
bool writeAll(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

SmallVolume::SmallVolume(size_t bytes) {
    if (!m_mountPoint.ok()) {
        m_why = "no temporary folder";
        return;
    }
    // Everything the child needs is made before fork: it may only make system calls.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    // Maps the caller's id to itself, for a range of one: user 1000 gives "1000 1000 1".
    const std::string uidMap = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
    const std::string gidMap = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
    const bool root = geteuid() == 0;
    int ready[2], hold[2];
    // Close-on-exec matters for `hold`: a program the test starts would otherwise inherit its
    // write end and keep the child from seeing it close.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        m_why = "pipe failed";
        return;
    }
    if (pipe2(hold, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        m_why = "pipe failed";
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // With its own copy of this end open, the child's read below would never end.
        close(hold[1]);
        int err = 0;
        // Root needs only a mount namespace; anyone else owns a user namespace first.
        if (!(root && unshare(CLONE_NEWNS) == 0)) {
            // Root comes here too when the plain mount namespace was refused. The order of the
            // writes counts: without privileges, the kernel accepts gid_map only after setgroups
            // is denied.
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                err = errno;
            } else if (!writeAll("/proc/self/setgroups", "deny") || !writeAll("/proc/self/uid_map", uidMap) ||
                       !writeAll("/proc/self/gid_map", gidMap)) {
                // A short write can leave errno at 0, which the parent would take for success.
                err = errno ? errno : EPERM;
            }
        }
        // Private first, or the new mount would show in the namespace it came from.
        if (err == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) err = errno;
        if (err == 0 &&
            mount("tmpfs", m_mountPoint.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            err = errno;
        (void)!write(ready[1], &err, sizeof(err));
        close(ready[1]);
        char c;
        // No byte is ever sent. The read returns 0 once the parent closes its end or dies, so the
        // child does not outlive the test.
        while (read(hold[0], &c, 1) < 0 && errno == EINTR) {}
        // Skips the exit handlers and stdio buffers copied from the parent, which would otherwise
        // run or be flushed twice.
        _exit(0);
    }
    // Leaves the child as the only writer, so its early death ends the read below with 0 bytes,
    // the "no answer" case.
    close(ready[1]);
    close(hold[0]);
    if (pid < 0) {
        close(ready[0]);
        close(hold[1]);
        m_why = "fork failed";
        return;
    }
    int err = 0;
    ssize_t n;
    while ((n = read(ready[0], &err, sizeof(err))) < 0 && errno == EINTR) {}
    close(ready[0]);
    if (n != sizeof(err) || err != 0) {
        m_why = std::string("no private small file system here: ") + (n == sizeof(err) ? strerror(err) : "no answer");
        // Has to come before waitpid, as a child that reported an error is still blocked on this
        // pipe.
        close(hold[1]);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return;
    }
    m_child = pid;
    m_hold = hold[1];
}

SmallVolume::~SmallVolume() {
    if (m_child <= 0) return;
    close(m_hold);
    while (waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) {}
}

std::string SmallVolume::file(const std::string& name) const {
    // The kernel resolves this path in the child's namespace: child 4242, mount point /tmp/v and
    // name "a" give /proc/4242/root/tmp/v/a. It is valid only while the object lives.
    return "/proc/" + std::to_string(m_child) + "/root" + m_mountPoint.path() + "/" + name;
}

}  // namespace testbed
