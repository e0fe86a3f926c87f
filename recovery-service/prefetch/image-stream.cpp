/*
 * Reads ranges of an image over one streaming channel and hides lost connections from the caller.
 * Reads may be sent ahead: each is queued in m_sent, and receive matches answers to the queue
 * purely by order. When the channel breaks, the queue survives, a new channel is opened and the
 * unanswered reads go out again in the same order. One mutex guards the channel, the queue and
 * m_broken. A user calls open first, then send and receive in pairs or read for a single range,
 * alive while idle, and close at the end.
 */
#include "recovery-service/prefetch/image-stream.h"

#include <algorithm>
#include <thread>

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "recovery-service/connection/restore-account.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {
// Gives the exact type that %llu expects, as uint64_t is a different type on some platforms.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

ImageStream::ImageStream(const char* component, const char* prefix)
    : m_component(component), m_prefix(prefix), m_last_exchange(time(nullptr)) {}

// A null flag selects the stream's own m_abort, so aborted always has something to read. The
// caller's flag is kept as a pointer and must outlive its use here; a channel already open is
// switched over at once.
void ImageStream::setAbortFlag(const int* flag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort_flag = flag ? flag : &m_abort;
    if (m_exchange) m_exchange->setAbortFlag(m_abort_flag);
}

// The flag is a plain int that another thread may set, hence the atomic load. Relaxed order
// promises nothing about other data written along with it.
bool ImageStream::aborted() const { return __atomic_load_n(m_abort_flag, __ATOMIC_RELAXED) != 0; }

// The caller must hold m_mutex. The queue is left alone, so reconnect can use this and keep the
// unanswered reads, while drop clears them itself.
void ImageStream::dropLocked() {
    if (m_exchange) m_exchange->closeStream();
    m_exchange.reset();
}

void ImageStream::drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropLocked();
    // Nothing sent on a dropped channel is answered any more.
    m_sent.clear();
    m_broken = false;
}

bool ImageStream::isOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exchange && m_exchange->hasStream();
}

// Sleeps in slices of at most 50 ms, so a stop is noticed quickly even when m_step is long.
void ImageStream::sleepStep(const Stop& stop) const {
    const auto until = std::chrono::steady_clock::now() + m_step;
    while (!stop() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(m_step, std::chrono::milliseconds(50)));
}

std::unique_ptr<NasExchange> prepareImageStream(const int* abortFlag, const char* component) {
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    // The opening carries the account's password: it never goes over a plain
    // channel, so a plain data stream is used only for an account without one.
    // The restore's own account, whatever the wizard has signed in to since.
    RestoreAccount& account = RestoreAccount::getInstance();
    // This first connection serves to look at the password; if there is one, or encryption is on,
    // it is replaced before anything is opened.
    Connection connection = account.connection(false);
    if (data.isEncryptedTransfer() || !connection.getConnectionInfo().password.empty())
        connection = account.connection(true);
    auto exchange = std::make_unique<NasExchange>(connection, NasExchange::WithAccount);
    exchange->setAbortFlag(abortFlag);
    if (exchange->prepareStream() != 0) {
        TARV_LOG(ERROR, component, "PrepareChannelStat failed\n");
        return nullptr;
    }
    Channel* channel = exchange->streamChannel();
    // Both socket settings only tune the transfer, so a failure is logged and the stream is used
    // as it is.
    if (channel->SetSocketSendBufferSize(0x100000) != 0)
        TARV_LOG(WARNING, component, "Failed to set socket send buffer\n");
    if (channel->SetSocketNoDelayedACK() != 0) TARV_LOG(WARNING, component, "Failed to set socket non delayACK\n");
    return exchange;
}

// Holds the mutex through the whole handshake, so other locking calls wait for it. Reads in m_sent
// are neither sent nor cleared here; sending them again is left to receive.
int ImageStream::open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    TARV_LOG(INFO, m_component, "=================Prepare upload channel====================");
    dropLocked();
    m_exchange = prepareImageStream(m_abort_flag, m_component);
    if (!m_exchange) return -1;
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    PObject request, reply;
    request["action"] = "image_restore";
    request["subaction"] = "read_image_requests";
    request["running_task_id"] = data.getRunningTaskId();
    const NasResult result = m_exchange->openStream(request, reply, m_timeout);
    if (result.transportFailed()) {
        TARV_LOG(ERROR, m_component, "Send init Request failed\n");
        dropLocked();
        return -1;
    }
    if (result.refused) {
        dropLocked();
        // A refusal that the handler accepts counts as success although no channel is left, so 0
        // alone does not mean that the stream can be used. This is why receive also checks isOpen
        // after a reconnect.
        if (m_refusal && m_refusal(result.nas_code, reply)) return 0;
        TARV_LOG(ERROR, m_component, "Server response error during init %s, aborting", reply.toString().c_str());
        return -1;
    }
    m_last_exchange = time(nullptr);
    return 0;
}

// Tries until open succeeds or stop reports true, waiting five steps between attempts.
// firstFailure runs at most once, without the mutex held, and also when stop was already set on
// entry. The lock must end before the loop because open takes the same non-recursive mutex.
int ImageStream::reconnect(const Stop& stop, const std::function<void()>& firstFailure) {
    {
        // The reads still unanswered stay, to go out again on the new channel.
        std::lock_guard<std::mutex> lock(m_mutex);
        dropLocked();
    }
    bool first = true;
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

// Receive answers the oldest queued read, so this pairing is right only when no earlier read is
// still waiting.
ImageStream::Read ImageStream::read(uint64_t offset, uint64_t length, char* into, const Stop& stop, int* status,
                                    const std::function<void()>& broken) {
    send(offset, length, into);
    return receive(stop, status, broken);
}

// Reports no failure: a read that could not go out is queued all the same, and receive repairs the
// channel. The buffer must therefore stay valid until the read has been received or dropped.
void ImageStream::send(uint64_t offset, uint64_t length, char* into) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Sent read{PObject(), length, into, std::chrono::steady_clock::now()};
    read.message["type"] = "send";
    read.message["image_name"] = m_image_name;
    read.message["offset"] = offset;
    read.message["length"] = length;
    m_requested += length;
    // Once the channel is marked broken, further reads are only queued, and they go out in order
    // after the reconnect.
    if (!m_broken && (!m_exchange || !m_exchange->hasStream() || m_exchange->streamSend(read.message, m_timeout) != 0))
        m_broken = true;
    m_sent.push_back(std::move(read));
}

// The caller holds m_mutex. Queue order must be kept because answers carry over to reads by
// position. The first failure marks the channel broken again and leaves the rest to the next round
// of receive.
void ImageStream::resendLocked() {
    for (const Sent& read : m_sent) {
        if (!m_exchange || !m_exchange->hasStream() || m_exchange->streamSend(read.message, m_timeout) != 0) {
            m_broken = true;
            return;
        }
    }
}

ImageStream::Read ImageStream::receive(const Stop& stop, int* status, const std::function<void()>& broken) {
    m_fault = 0;
    PObject reply;
    bool filled = false;
    Sent read;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_sent.empty()) return Read::Invalid;
            Sent& oldest = m_sent.front();
            if (!m_broken && m_exchange && m_exchange->hasStream() &&
                m_exchange->streamRecvInto(reply, oldest.into, oldest.length, filled, m_timeout) == 0) {
                m_last_exchange = time(nullptr);
                // A read leaves the queue only once its answer is in; until then a lost channel
                // sends it again.
                read = std::move(oldest);
                m_sent.pop_front();
                break;
            }
        }
        // Runs without the mutex, once for each failed attempt, before the wait for a new channel
        // begins.
        if (broken) broken();
        if (reconnect(stop) < 0 || !isOpen()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // After giving up, the other queued reads are dropped as well, so a further receive
            // returns Invalid unless something new is sent.
            m_sent.clear();
            return Read::Disconnected;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared before the resend, because resendLocked may have to set it again.
        m_broken = false;
        resendLocked();
    }
    const PObject& answer = reply;
    const uint64_t offset = read.message["offset"].asUInt64();
    const uint64_t length = read.length;
    // Taken before the error check, so a refused read still passes on the task's status.
    if (status && answer.hasMember("running_task_status")) {
        *status = answer["running_task_status"].asInt32();
        TARV_LOG(DEBUG, m_component, "sendReadRequest: running_task_status: %d\n", *status);
    }
    TARV_LOG(
        DEBUG, m_component, "%ssendReadRequest: offset: %llu, length: %llu, duration(ns): %llu", m_prefix, ull(offset),
        ull(length),
        ull(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - read.t0).count()));
    // The NAS refused the read (an image it does not have, say).
    if (answer.hasMember("error")) {
        m_fault = static_cast<int>(answer["error"]["code"].asInt64());
        TARV_LOG(ERROR, m_component, "Server refused the read: %s", reply.toString().c_str());
        return Read::Refused;
    }
    // Only a whole answer is data: a short or missing buffer never passes as zeros.
    if (!filled && !(length == 0 && answer["buffer"].isBuffer())) {
        TARV_LOG(ERROR, m_component, "invalid response: %s (%u of %llu bytes)", reply.toString().c_str(),
                 answer["buffer"].asBuffer().length(), ull(length));
        return Read::Invalid;
    }
    return Read::Ok;
}

void ImageStream::alive(int* status) {
    // A channel in use is alive: the keep-alive never waits behind a read.
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    // Its answer would come after those of the reads sent before it.
    if (!lock.owns_lock() || !m_sent.empty() || !m_exchange || !m_exchange->hasStream() || aborted()) return;
    // Acts only after more than four whole seconds without an exchange. The time is renewed before
    // sending, so a failed attempt is not repeated on the very next call.
    if (time(nullptr) - m_last_exchange.load() <= 4) return;
    m_last_exchange = time(nullptr);
    PObject message, reply;
    message["alive"] = 1;
    if (m_exchange->streamSend(message, m_timeout) != 0) {
        TARV_LOG(ERROR, m_component, "sendAlive: failed to send request\n");
        return;
    }
    if (m_exchange->streamRecv(reply, m_timeout) != 0) {
        TARV_LOG(ERROR, m_component, "sendAlive: failed to recv response\n");
        return;
    }
    const PObject& answer = reply;
    if (status && answer.hasMember("running_task_status")) {
        *status = answer["running_task_status"].asInt32();
        TARV_LOG(DEBUG, m_component, "sendAlive: running_task_status: %d (alive)\n", *status);
    }
}

// Sends without waiting for an answer. The message is not queued in m_sent, so a reconnect does
// not send it again.
int ImageStream::post(const PObject& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_exchange || !m_exchange->hasStream() || m_exchange->streamSend(message, m_timeout) != 0) {
        TARV_LOG(ERROR, m_component, "Failed to request '%s'\n", message.toString().c_str());
        return -1;
    }
    return 0;
}

// Returns 0 only when the close was answered. The exchange object is kept either way; drop or the
// next open releases it.
int ImageStream::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_exchange || !m_exchange->hasStream()) return -1;
    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    if (data.isServiceAbort()) return -1;  // the daemon stops: no close goes out
    // The owner's stop (a finished image, a stopped runner) has been seen: the
    // close is the last exchange and ends only on the daemon's stop, bounded
    // by its own short time-out.
    m_exchange->setAbortFlag(data.getServiceAbortFlag());
    const unsigned timeout = std::min(m_timeout, kCloseTimeout);
    PObject message, reply;
    message["close"] = 1;
    TARV_LOG(INFO, m_component, "%ssend close request '%s'\n", m_prefix, message.toString().c_str());
    int rc = -1;
    // The answers of reads still unanswered come first: the close's answer follows them.
    bool drained = true;
    // Three unanswered reads mean three receives before the close is sent. These answers are
    // discarded and the callers' buffers stay untouched. A failed receive ends the loop, and the
    // close is then not sent.
    for (; !m_sent.empty() && drained; m_sent.pop_front()) {
        PObject answer;
        drained = m_exchange->streamRecv(answer, timeout) == 0;
    }
    if (!drained) {
        TARV_LOG(ERROR, m_component, "Failed to get response\n");
    } else if (m_exchange->streamSend(message, timeout) != 0) {
        TARV_LOG(ERROR, m_component, "Failed to request '%s'\n", message.toString().c_str());
    } else if (m_exchange->streamRecv(reply, timeout) != 0) {
        TARV_LOG(ERROR, m_component, "Failed to get response\n");
    } else {
        TARV_LOG(INFO, m_component, "recv close response '%s'\n", reply.toString().c_str());
        rc = 0;
    }
    // Puts the owner's flag back, since the exchange object lives on after this call.
    m_exchange->setAbortFlag(m_abort_flag);
    return rc;
}
