/*
 * Follows a running child by polling its two output pipes and handing each piece to a callback as
 * it arrives. The loop ends in one of two ways: both pipes close and getProcessResult collects the
 * exit code, or an abort or error leads to terminateProccess and -1. Both of these reap the child,
 * so the caller must not wait for the pid again.
 */
#include "lib/executor/child-output.h"

#include "core/lib/log/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool setNonBlocking(FILE* stream) {
    int fd = fileno(stream);
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

int readChildOutput(Executor& executor, int pid, FILE* out, FILE* err, const ChildOutputSink& onOutput,
                    const ChildOutputSink& onError, const ChildOutputLog& log) {
    // Without this, a read that finds no data would block the loop, and an abort would go
    // unnoticed.
    if (!setNonBlocking(out) || !setNonBlocking(err)) {
        TARV_LOG(ERROR, log.component, "Cannot set file fd to nonblocking");
        executor.terminateProccess(pid);
        return -1;
    }
    FILE* const streams[2] = {out, err};
    const ChildOutputSink* const sinks[2] = {&onOutput, &onError};
    bool open[2] = {true, true};
    while (true) {
        // Checked before the end of data, so an abort that arrives as the child finishes still
        // gives -1.
        if (executor.isAbort()) {
            TARV_LOG(ERROR, log.component, "terminate %s process", log.process);
            executor.terminateProccess(pid);
            return -1;
        }
        if (!open[0] && !open[1]) {
            return executor.getProcessResult(pid);
        }
        // poll, not select: a descriptor may lie beyond a select set's range.
        struct pollfd pfds[2];
        for (int which = 0; which < 2; ++which) {
            // poll ignores a negative descriptor and reports no events for it, so a closed stream
            // cannot wake the loop again.
            pfds[which].fd = open[which] ? fileno(streams[which]) : -1;
            pfds[which].events = POLLIN;
            pfds[which].revents = 0;
        }
        // Waits at most a second, which bounds how long a silent child can delay the abort check.
        int ready = poll(pfds, 2, 1000);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            TARV_LOG(ERROR, log.component, "select error while execute command, errno '%d'", errno);
            executor.terminateProccess(pid);
            return -1;
        }
        for (int which = 0; which < 2; ++which) {
            // End of data shows as a hang-up, which the read then reports.
            if (!open[which] || pfds[which].revents == 0) {
                continue;
            }
            // A chunk holds at most 1023 bytes and follows no line boundaries, so a sink that
            // needs whole lines must join the pieces itself.
            char buffer[1024] = {};
            ssize_t n = read(fileno(streams[which]), buffer, sizeof(buffer) - 1);
            if (n == 0) {
                open[which] = false;
            } else if (n < 0) {
                // These errors only mean that nothing could be read just now; the stream stays
                // open for the next round.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    TARV_LOG(ERROR, log.component, "read with error number %d", errno);
                    executor.terminateProccess(pid);
                    return -1;
                }
            } else {
                (*sinks[which])(std::string(buffer, strnlen(buffer, static_cast<size_t>(n))));
            }
        }
    }
}
