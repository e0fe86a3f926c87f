// sendfile, getpeereid and SO_NOSIGPIPE over this host's calls.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

int sendfile(int fd, int s, off_t offset, off_t* len, struct sf_hdtr* hdtr, int flags) {
    if (len == nullptr || offset < 0 || flags != 0 || (hdtr != nullptr && (hdtr->hdr_cnt != 0 || hdtr->trl_cnt != 0))) {
        errno = EINVAL;
        return -1;
    }
    off_t want = *len;
    if (want == 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return -1;
        }
        want = st.st_size > offset ? st.st_size - offset : 0;
    }
    // This host's sendfile has no MSG_NOSIGNAL: SIGPIPE is blocked in this
    // thread for the call and a SIGPIPE it raised is taken back, so a closed
    // peer gives EPIPE only.
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    off_t off = offset;
    ssize_t n = ::sendfile(s, fd, &off, static_cast<size_t>(want));
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = err;
    if (n < 0) {
        *len = 0;
        return -1;
    }
    *len = n;
    return 0;
}

extern "C" int getpeereid(int s, uid_t* euid, gid_t* egid) {
    struct ucred cred {};
    socklen_t size = sizeof(cred);
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return -1;
    }
    if (euid != nullptr) *euid = cred.uid;
    if (egid != nullptr) *egid = cred.gid;
    return 0;
}

namespace {
using SetSockOptFn = int (*)(int, int, int, const void*, socklen_t);
}

// SO_NOSIGPIPE is taken (checked like any option of an int) and everything
// else passes to this host's setsockopt.
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t size) noexcept {
    if (level == SOL_SOCKET && name == SO_NOSIGPIPE) {
        int type = 0;
        socklen_t type_size = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0) {
            return -1;
        }
        if (value == nullptr || size < static_cast<socklen_t>(sizeof(int))) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    static const auto real = reinterpret_cast<SetSockOptFn>(dlsym(RTLD_NEXT, "setsockopt"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, level, name, value, size);
}
