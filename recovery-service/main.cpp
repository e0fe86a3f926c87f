// recovery-daemon: the root service that restores a Mac from the NAS. It
// serves one local request per connection on its socket until a stop signal.
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "caller-check.h"
#include "control-utility.h"
#include "core/lib/log/config.h"
#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/ipc/ipc.h"
#include "lib/paths.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream/pstream.h"
#include "lib/utility/file-op.h"
#include "recovery-service.h"
#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/system-db/system-db.h"

namespace {
constexpr const char* kComp = "recovery_service";
constexpr const char* kSocketPath = "/tmp/tarvelon-sfb-recoveryd.sock";
// The prefetcher's cache volume; one left by an earlier run is deleted at start.
constexpr const char* kPrefetchVolume = "SFB_Backup_Recovery_Reserved";
// 0x1005: not enough permissions for the service.
constexpr int kNotPermitted = 0x1005;

std::atomic<bool> running{false};  // true once a stop was asked for
static_assert(std::atomic<bool>::is_always_lock_free);

// Lets the status thread end its tries when the daemon stops; handed to its
// NAS exchange as the abort flag.
int32_t g_status_abort = 0;
std::atomic<bool> g_status_done{false};

bool statusAborted() { return std::atomic_ref<int32_t>(g_status_abort).load() != 0; }

// Settings of the working space's "recovery-service.conf"; a key that is
// missing or not a positive number keeps its default.
int setting(const char* key, int fallback) {
    Config conf;
    const std::string path = Paths::getInstance().getWorkingSpacePath() + "/recovery-service.conf";
    if (conf.read(path) == 0) {
        int value = conf.get_int(key);
        if (value > 0) {
            return value;
        }
    }
    return fallback;
}

// How long an accepted client may stay silent before it is dropped.
unsigned requestTimeout() {
    return static_cast<unsigned>(setting("request_timeout", static_cast<int>(Channel::kDefaultTimeout)));
}

void refuse(PObject& response, int code, const std::string& reason) {
    response.clear();
    response["error_code"] = code;
    response["error"]["code"] = code;
    response["error"]["reason"] = reason;
}

// Answers a caller that is not allowed and closes, without waiting for or
// reading its request: a silent caller must not hold the service.
void refuseCaller(int fd) {
    Channel channel(81920);
    if (channel.Open(fd, true) < 0) {
        return;  // the channel owns the descriptor already
    }
    channel.SetTimeout(1);
    PObject response;
    refuse(response, kNotPermitted, "caller is not permitted");
    PStream stream;
    if (stream.Send(channel, response) < 0) {
        TARV_LOG(ERROR, kComp, "failed to send response from channel\n");
    }
    // Drop, unread, what the caller has sent so far: closing over unread
    // bytes would reset the connection and lose the answer.
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; ++i) {}
}
}  // namespace

void signal_handler(int) { running.store(true); }

void update_server_status() {
    // A connection of its own: a restore started meanwhile keeps using the
    // shared one, and nobody closes this one under our feet.
    SystemDB db;
    ConnectionInfo info;
    uint64_t taskId = 0;
    std::string status;
    int errorCode = 0;
    InitSystemDb(&db);
    if (ReadTaskStatusFromSystemDb(info, taskId, status, errorCode, &db) != 0) {
        TARV_LOG(INFO, kComp, "[server status] skip update server status\n");  // no saved task: the usual start
        // Delete the file only when no restore of this run has started using it.
        UnlinkSystemDbUnlessInUse(db, false);
        g_status_done.store(true);
        return;
    }
    TARV_LOG(INFO, kComp, "[server status] need update server status\n");  // a saved task: the start after a migration
    // 180 tries one second apart unless the settings say otherwise.
    const int tries = setting("status_report_tries", 180);
    const int pauseMs = setting("status_report_interval_ms", 1000);
    for (int attempt = 1; attempt <= tries && !statusAborted(); ++attempt) {
        if (UpdateServerRestoreStatusWithSetting(info, taskId, status, errorCode, &db, &g_status_abort) >= 0) {
            TARV_LOG(INFO, kComp,
                     "[server status] update last running task after Migration Assistant "
                     "restarted successfully\n");
            // A task saved by a newer restore meanwhile stays for its own report.
            UnlinkSystemDbUnlessInUse(db, true);
            break;
        }
        TARV_LOG(ERROR, kComp,
                 "[server status] failed to update last running task after Migration "
                 "Assistant restarted (try count: %d)\n",
                 attempt);
        for (int waited = 0; waited < pauseMs && !statusAborted(); waited += 50) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    db.destroy();
    TARV_LOG(INFO, kComp, "[server status] detached\n");  // a failed report has logged each try
    g_status_done.store(true);
}

int main() {
    openlog("recovery-daemon", LOG_PID | LOG_PERROR, LOG_DAEMON);
    syslog(LOG_INFO, "Stowmere recovery service start");

    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);

    const std::string ws = Paths::getInstance().getWorkingSpacePath();
    if (!IsFileExist(ws) && FSMKDirP(ws) < 0) {
        syslog(LOG_ERR, "failed to create service working directory");
        return -1;
    }

    const std::string socketPath = Paths::getInstance().rooted(kSocketPath);
    IPCListener listener;
    if (listener.prepare(socketPath) < 0) {
        syslog(LOG_ERR, "failed to create domain socket (%d)", errno);
        return -1;
    }
    // World-writable by design (the wizard runs as the user); every caller is
    // checked with the socket's peer credentials instead.
    if (chmod(socketPath.c_str(), 0666) != 0) {
        syslog(LOG_ERR, "failed to chmod %s(%d)\n", socketPath.c_str(), errno);
        return -1;
    }

    RecoveryService service;
    if (service.Initialize() < 0) {
        syslog(LOG_ERR, "Failed to initialize backup service");
        return -1;
    }

    {
        // Delete only a volume that is listed: a delete of a missing volume
        // fails after ten tries and holds up the first answer for seconds.
        CmdRunner runner;
        std::vector<std::string> leftovers;
        if (runner.findAPFSVolumesByName(kPrefetchVolume, leftovers) < 0) {
            leftovers = {kPrefetchVolume};  // cannot tell: try it by name
        }
        for (const std::string& volume : leftovers) {
            if (runner.deleteAPFSVolume(volume) < 0) {
                TARV_LOG(ERROR, kComp, "failed to delete restore prefetch volume\n");
            }
        }
    }

    std::thread(update_server_status).detach();

    const unsigned timeout = requestTimeout();
    while (!running.load()) {
        Channel channel(81920);
        PStream stream;
        PObject request;
        PObject response;

        if (!listener.isReady()) {
            continue;
        }
        int fd = listener.accept();
        if (fd < 0) {
            TARV_LOG(ERROR, kComp, "service cmd task accept failed");
            continue;
        }
        // The caller is checked before anything is read from it.
        std::string why;
        if (checkCaller(fd, why) != 0) {
            TARV_LOG(WARNING, kComp, "refused caller before reading its request: %s\n", why.c_str());
            refuseCaller(fd);
            continue;
        }
        if (channel.Open(fd, true) < 0) {
            // A fresh channel that fails to open owns the descriptor already.
            TARV_LOG(ERROR, kComp, "failed to open channel\n");
            continue;
        }
        channel.SetTimeout(timeout);
        if (stream.Recv(channel, request) < 0) {
            TARV_LOG(ERROR, kComp, "failed to receive request\n");
            continue;
        }
        TARV_LOG(DEBUG, kComp, "receive request: %s\n", request.toString().c_str());
        // A request with a file reference never gets here: with no receive
        // location set, the decoder refuses the file and the read fails.
        service.HandleRequest(request, response);
        TARV_LOG(DEBUG, kComp, "send response: %s\n", response.toString().c_str());
        if (stream.Send(channel, response) < 0) {
            TARV_LOG(ERROR, kComp, "failed to send response from channel\n");
        }
    }

    listener.close();
    // Let the status thread end its current try before the loggers go away.
    std::atomic_ref<int32_t>(g_status_abort).store(1);
    for (int i = 0; i < 150 && !g_status_done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    service.Finalize();
    syslog(LOG_INFO, "SFB recovery service stops");
    closelog();
    return 0;
}
