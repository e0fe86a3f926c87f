/*
 * Sends one message at a time to the NAS over a data channel and builds the channel again when it
 * fails. A message enters through exchange(), which sends it, waits for the answer and on failure
 * calls reconnect(), which loops over open() and sleepStep(). Work on m_exchange is done under
 * m_mutex, so a drop or a close waits until a running exchange has ended. Cancelling goes past
 * that lock: the exchange holds a pointer to m_abort, which another thread can set while a send or
 * receive is still waiting.
 */
#include "recovery-service/prefetch/prefetch-stream.h"

#include <algorithm>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection-manager.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {
constexpr const char* kComponent = "default_component";
}

// The caller must hold m_mutex. Without an exchange it does nothing, so it can be called again at
// will.
void PrefetchStream::dropLocked() {
    if (m_exchange) m_exchange->closeStream();
    m_exchange.reset();
}

void PrefetchStream::drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropLocked();
}

// With the default step of 1000 ms, stop() is asked about every 50 ms; a step below 50 ms is slept
// in one piece.
void PrefetchStream::sleepStep(const Stop& stop) const {
    const auto until = std::chrono::steady_clock::now() + m_step;
    while (!stop() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(m_step, std::chrono::milliseconds(50)));
}

std::unique_ptr<NasExchange> prepareImageStream(const int* abortFlag, const char* component) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    // The opening carries the account's password: it never goes over a plain
    // channel, so a plain data stream is used only for an account without one.
    ConnectionManager& connections = ConnectionManager::getInstance();
    Connection connection = connections.getPlaintextConnection();
    if (data.isEncryptedTransfer() || !connection.getConnectionInfo().password.empty())
        connection = connections.getEncryptedConnection();
    auto exchange = std::make_unique<NasExchange>(connection, NasExchange::WithAccount);
    exchange->setAbortFlag(abortFlag);
    if (exchange->prepareStream() != 0) {
        TARV_LOG(ERROR, component, "PrepareChannelStat failed\n");
        return nullptr;
    }
    Channel* channel = exchange->streamChannel();
    // Both socket settings only tune the transfer, so a failure is logged and the channel is used
    // all the same.
    if (channel->SetSocketSendBufferSize(0x100000) != 0)
        TARV_LOG(WARNING, component, "Failed to set socket send buffer\n");
    if (channel->SetSocketNoDelayedACK() != 0) TARV_LOG(WARNING, component, "Failed to set socket non delayACK\n");
    return exchange;
}

int PrefetchStream::open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    TARV_LOG(INFO, kComponent, "=================Prepare upload channel====================");
    dropLocked();
    m_exchange = prepareImageStream(&m_abort, kComponent);
    if (!m_exchange) return -1;
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    PObject request, reply;
    request["action"] = "image_restore";
    request["subaction"] = "read_image_requests";
    request["running_task_id"] = data.getRunningTaskId();
    const NasResult result = m_exchange->openStream(request, reply, m_timeout);
    if (result.transportFailed()) {
        TARV_LOG(ERROR, kComponent, "Send init Request failed\n");
        dropLocked();
        return -1;
    }
    // A refusal ends like a transport failure, with the channel dropped and -1, so reconnect()
    // tries again after either.
    if (result.refused) {
        TARV_LOG(ERROR, kComponent, "Server response error during init %s, aborting", reply.toString().c_str());
        dropLocked();
        return -1;
    }
    m_last_exchange = time(nullptr);
    return 0;
}

int PrefetchStream::reconnect(const Stop& stop, const std::function<void()>& firstFailure) {
    drop();
    bool first = true;
    // stop() is asked before open(), so a stopped caller opens nothing; firstFailure still runs
    // once in that case, before -1 is returned. Five steps at the default of 1 s leave about 5 s
    // between attempts.
    while (stop() || open() != 0) {
        if (first && firstFailure) firstFailure();
        first = false;
        for (int i = 0; i < 5; ++i) {
            if (stop()) return -1;
            sleepStep(stop);
        }
    }
    return 0;
}

int PrefetchStream::exchange(const PObject& message, PObject& reply, const Stop& stop,
                             const std::function<void()>& firstFailure) {
    for (;;) {
        {
            // The lock ends with this block because reconnect() takes the same non-recursive
            // mutex. The message may be sent twice, when the send worked and only its answer was
            // lost, so it must bear repeating.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_exchange && m_exchange->hasStream() && m_exchange->streamSend(message, m_timeout) == 0 &&
                m_exchange->streamRecv(reply, m_timeout) == 0) {
                m_last_exchange = time(nullptr);
                return 0;
            }
        }
        if (reconnect(stop, firstFailure) < 0) return -1;
    }
}

void PrefetchStream::alive() {
    // A channel in use is alive: the keep-alive never waits behind a read.
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !m_exchange || !m_exchange->hasStream()) return;
    if (time(nullptr) - m_last_exchange.load() <= 4) return;
    // Noted before the send, so a failed keep-alive is not tried again at the very next call.
    m_last_exchange = time(nullptr);
    PObject message, reply;
    message["alive"] = 1;
    if (m_exchange->streamSend(message, m_timeout) != 0) {
        TARV_LOG(ERROR, kComponent, "sendAlive: failed to send request\n");
        return;
    }
    if (m_exchange->streamRecv(reply, m_timeout) != 0)
        TARV_LOG(ERROR, kComponent, "sendAlive: failed to recv response\n");
}

int PrefetchStream::close(const char* prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_exchange || !m_exchange->hasStream()) return -1;
    if (RecoveryDataManager::getInstance().isServiceAbort()) return -1;  // the daemon stops: no close goes out
    // The runner's stop has been seen; the close still ends on the daemon's stop.
    m_exchange->setAbortFlag(RecoveryDataManager::getInstance().getServiceAbortFlag());
    PObject message, reply;
    message["close"] = 1;
    TARV_LOG(INFO, kComponent, "%ssend close request '%s'\n", prefix, message.toString().c_str());
    int rc = -1;
    if (m_exchange->streamSend(message, m_timeout) != 0) {
        TARV_LOG(ERROR, kComponent, "Failed to request '%s'\n", message.toString().c_str());
    } else if (m_exchange->streamRecv(reply, m_timeout) != 0) {
        TARV_LOG(ERROR, kComponent, "Failed to get response\n");
    } else {
        TARV_LOG(INFO, kComponent, "recv close response '%s'\n", reply.toString().c_str());
        rc = 0;
    }
    // Later exchanges must listen to abort() again.
    m_exchange->setAbortFlag(&m_abort);
    return rc;
}
