/*
 * Carries out NAS exchanges on pooled channels. Request covers the whole cycle: it borrows a slot,
 * reconnects it if expired, sends, receives, sets the slot's expiry from the answer and returns
 * the slot. PrepareChannelStat and the slot forms of SendRequest and RecvResponse split that cycle
 * for a caller that keeps a slot across several messages. Both ways reconnect through
 * ReopenChannel, which calls Connect for the TLS upgrade.
 */
#include "lib/connection/protocol-client.h"

#include <algorithm>

#include "core/lib/log/logger.h"
#include "kel/io-base.h"
#include "lib/connection/protocol-builder.h"

namespace {

constexpr const char* kComponent = "proto_client_debug";

int* FlagForChannel(const int* flag) {
    // Channels only ever read the flag.
    return const_cast<int*>(flag);
}

}  // namespace

ProtocolClient::ProtocolClient(PStream* stream, const Connection& connection)
    : m_stream(stream), m_connection(connection) {}

// Folds stream results into transport codes: -4 becomes PROTO_ERR_DISK_FULL (-22), -7 becomes
// PROTO_ERR_FILE_TOO_BIG (-34), and a negative value without a case falls back to PROTO_ERR_SYSTEM
// (-3).
int ProtocolClient::ConvertStreamErrorToErrorCode(int stream_result) {
    switch (stream_result) {
        case -1:
            return PROTO_ERR_SYSTEM;
        case -2:
            return PROTO_ERR_IO;
        case -3:
            return PROTO_ERR_IO;
        case -4:
            return PROTO_ERR_DISK_FULL;
        case -5:
            return PROTO_ERR_SYSTEM;
        case -6:
            return PROTO_ERR_SYSTEM;
        case -7:
            return PROTO_ERR_FILE_TOO_BIG;
        default:
            return stream_result < 0 ? PROTO_ERR_SYSTEM : PROTO_OK;
    }
}

bool ProtocolClient::IsAborted() const { return kel::IsFlagSet(m_send_abort) || kel::IsFlagSet(m_recv_abort); }

// A pooled channel can outlive the exchange, while the abort flag belongs to the caller; a pointer
// left behind could refer to an integer that no longer exists.
void ProtocolClient::ResetChannel(Channel& channel) {
    channel.SetTimeout(kDefaultTimeout);
    channel.SetFlag(nullptr);
}

int ProtocolClient::IsCurrentConnectionValid() const {
    const ConnectionInfo& configured = m_connection.getConnectionInfo();
    const ConnectionInfo& current = m_connection.getCurrentConnectionInfo();
    // An empty configured mh_id skips the identity check, but a difference in one of the four
    // version fields is still enough to refuse.
    if (!configured.mh_id.empty() && configured.mh_id != current.mh_id) {
        return PROTO_ERR_DB_ID_CHANGED;
    }
    if (configured.server_version_major != current.server_version_major ||
        configured.server_version_minor != current.server_version_minor ||
        configured.server_version_mini != current.server_version_mini ||
        configured.server_build != current.server_build) {
        return PROTO_ERR_BUILD_CHANGED;
    }
    return PROTO_OK;
}

int ProtocolClient::SendRequest(Channel& channel, const PObject& request) {
    int rc = m_stream->Send(channel, request);
    if (rc >= 0) {
        return PROTO_OK;
    }
    // The flags are checked before the result is converted, so a send that fails with -2 while an
    // abort flag is set reports PROTO_ERR_INTERRUPTED (-1) and logs no error.
    if (IsAborted()) {
        return PROTO_ERR_INTERRUPTED;
    }
    int code = ConvertStreamErrorToErrorCode(rc);
    TARV_LOG(ERROR, kComponent, "Failed to send message header. (code: %d)", code);
    return code;
}

int ProtocolClient::RecvResponse(Channel& channel, PObject& response) {
    // Each receive starts from the caller's own response (which may name
    // files to receive into), so a keep-alive never leaks into the answer.
    const PObject initial = response;
    for (;;) {
        response = initial;
        int rc = m_stream->Recv(channel, response);
        if (rc < 0) {
            if (IsAborted()) {
                return PROTO_ERR_INTERRUPTED;
            }
            int code = ConvertStreamErrorToErrorCode(rc);
            TARV_LOG(ERROR, kComponent, "Failed to receive message header. (code: %d)", code);
            return code;
        }
        const PObject& view = response;
        if (view["type"].isString() && view["type"].asString() == "keep_alive") {
            TARV_LOG(DEBUG, kComponent, "Get channel keepalive message.");
            continue;
        }
        return PROTO_OK;
    }
}

int ProtocolClient::RequestInternal(Channel& channel, const PObject& request, PObject& response, unsigned timeout) {
    TARV_LOG(DEBUG, kComponent, "Send Request '%s'", request.toString().c_str());
    channel.SetTimeout(timeout);
    channel.SetFlag(FlagForChannel(m_send_abort));
    int rc = SendRequest(channel, request);
    if (rc < 0) {
        return rc;
    }
    // Each half of the exchange blocks under its own flag, so a caller can set them separately.
    channel.SetFlag(FlagForChannel(m_recv_abort));
    rc = RecvResponse(channel, response);
    if (rc < 0) {
        return rc;
    }
    TARV_LOG(DEBUG, kComponent, "Receive response '%s'", response.toString().c_str());
    return PROTO_OK;
}

int ProtocolClient::Connect(Channel& channel) {
    if (!m_connection.isEncrypted()) {
        return PROTO_OK;
    }
    TARV_LOG(DEBUG, kComponent, "Request ssl channel.");
    PObject request;
    request["action"] = "encrypt_channel";
    ProtocolFactory().BuildProtocol(request);
    PObject response;
    // This exchange is still plaintext. It leaves its 90-second timeout and the receive abort flag
    // on the channel, where they are still set when the TLS conversion below starts.
    int rc = RequestInternal(channel, request, response, kEncryptTimeout);
    if (rc < 0) {
        return rc;
    }
    const PObject& answer = response;
    if (answer.hasMember("error")) {
        TARV_LOG(ERROR, kComponent, "Fail to request channel. (reason: %s)", answer["error"].toString().c_str());
        return PROTO_ERR_INTERRUPTED;
    }

    const ConnectionInfo& info = m_connection.getCurrentConnectionInfo();
    // An empty name still verifies: the channel then checks the address it connected to.
    bool verify = !info.ssl_allow_untrust;
    std::string hostname = info.GetSSLHostname();
    // The trust settings have to be on the channel before the conversion, which verifies the peer
    // against them.
    channel.SetAllowUntrust(!verify);
    channel.SetSSLHostname(hostname);
    channel.SetSSLSignature(info.ssl_signature);
    TARV_LOG(DEBUG, kComponent, "Convert to SSL channel. allow_untrust = %d, hostname: %s, signature: %s",
             verify ? 0 : 1, hostname.c_str(), info.ssl_signature.c_str());
    rc = channel.ConvertToSSLChannel(false);
    if (rc < 0) {
        TARV_LOG(ERROR, kComponent, "Convert to SSL channel failed. (code: %d)", rc);
        return rc;
    }
    std::string signature;
    channel.GetPeerSSLSignature(signature);
    m_peer_signature = signature;
    TARV_LOG(DEBUG, kComponent, "Channel is now encrypted using SSL.");
    return PROTO_OK;
}

// Takes three steps in order: TCP connection, check of the current record, TLS upgrade. The first
// failure supplies the result and leaves the slot expired; the slot is marked connected and the
// pool updated only when all three succeed. Checking the record before Connect means that nothing
// is sent when the identity or version does not match.
int ProtocolClient::ReopenChannel(Connection::ChannelStat& slot) {
    int rc = slot.reopenChannel();
    if (rc < 0) {
        TARV_LOG(INFO, kComponent, "Failed to establish a new channel (%d), trying to find a new connection.", rc);
    } else if ((rc = IsCurrentConnectionValid()) < 0) {
        TARV_LOG(INFO, kComponent,
                 "Current connection info is not valid '%d', marking channel expired to "
                 "trigger finding connection at next run.",
                 rc);
    } else if ((rc = Connect(*slot.getChannel())) == 0) {
        slot.setConnected();
        m_connection.update(slot);
        return PROTO_OK;
    } else {
        TARV_LOG(INFO, kComponent, "Failed to connect via the new channel. (%d)", rc);
    }
    slot.setExpired();
    return rc;
}

int ProtocolClient::HandleError(Connection::ChannelStat& slot, int code) {
    TARV_LOG(ERROR, kComponent, "Failed to send protocol. (code: %d)", code);
    // Details of an earlier failure are dropped first, so a plain I/O error or
    // PROTO_ERR_SSL_CHANGED leaves them empty. The names come from the channel, so this has to run
    // while the slot is still lent.
    m_last_error_detail.clear();
    if (code == PROTO_ERR_SSL_HOSTNAME || code == PROTO_ERR_SSL_VERIFY) {
        Channel* channel = slot.getChannel();
        m_last_error_detail["error"]["hostname"] = channel->GetSSLHostname();
        m_last_error_detail["error"]["subject"] = channel->GetSubjectName();
    }
    return code;
}

void ProtocolClient::ApplyAliveRule(Connection::ChannelStat& slot, const PObject& response, bool failed) {
    const PObject& alive = response["alive"];
    // A missing or non-integer "alive" counts as 0 and expires the slot; a value of 30 keeps the
    // channel for 30 seconds.
    uint32_t seconds = alive.isInteger() ? alive.asUInt32() : 0;
    // After a failed exchange the channel may hold half a message: never reuse it.
    if (!failed && seconds > 0) {
        slot.setAliveInterval(seconds);
        TARV_LOG(DEBUG, kComponent, "Persistent connection for %u seconds.", seconds);
    } else {
        slot.setExpired();
        TARV_LOG(DEBUG, kComponent, "Close connection.");
    }
}

int ProtocolClient::Request(const PObject& request, PObject& response, unsigned timeout) {
    Connection::ChannelStat slot = m_connection.pop();
    ChannelStatGuard guard(m_connection, slot);
    Channel* channel = slot.getChannel();
    // Caps only the wait for opening the connection: with a timeout of 300 the channel is opened
    // under 60, then RequestInternal sets 300 for the exchange; with 10, both use 10.
    channel->SetTimeout(std::min(timeout, kDefaultTimeout));
    channel->SetFlag(FlagForChannel(m_send_abort));

    if (slot.isExpired()) {
        int rc = ReopenChannel(slot);
        if (rc < 0) {
            HandleError(slot, rc);
            ResetChannel(*channel);
            return rc;
        }
    }
    int rc = RequestInternal(*channel, request, response, timeout);
    if (rc < 0) {
        rc = HandleError(slot, rc);
    }
    ApplyAliveRule(slot, response, rc < 0);
    // The reset must precede the release, since after the push another thread may already be using
    // the channel. The guard refers to slot itself, so it returns the expiry set just above.
    ResetChannel(*channel);
    guard.release();
    return rc;
}

int ProtocolClient::PrepareChannelStat(Connection::ChannelStat& slot) {
    if (!slot.isExpired()) {
        return PROTO_OK;
    }
    // On success the slot stays lent and the caller owes the push; on failure it is pushed here,
    // after the reset.
    int rc = ReopenChannel(slot);
    if (rc < 0) {
        slot.setExpired();
        ResetChannel(*slot.getChannel());
        m_connection.push(slot);
    }
    return rc;
}

int ProtocolClient::SendRequest(Connection::ChannelStat& slot, const PObject& request, unsigned timeout,
                                uint64_t write_bytes_per_second) {
    Channel* channel = slot.getChannel();
    channel->SetFlag(FlagForChannel(m_send_abort));
    channel->SetTimeout(timeout);
    // The shared BadChannel of a slot without channel keeps no settings.
    if (slot.hasChannel()) {
        channel->SetBandwidth(0, write_bytes_per_second);
    }
    int rc = SendRequest(*channel, request);
    // The limit belongs to this request, not to the pooled channel.
    if (slot.hasChannel()) {
        channel->SetBandwidth(0, 0);
    }
    // Between messages the channel falls back to the default 60 seconds and no longer refers to
    // the caller's flag, so each send sets both again.
    ResetChannel(*channel);
    return rc;
}

int ProtocolClient::RecvResponse(Connection::ChannelStat& slot, PObject& response, unsigned timeout) {
    Channel* channel = slot.getChannel();
    channel->SetFlag(FlagForChannel(m_recv_abort));
    channel->SetTimeout(timeout);
    // A failure neither expires the slot nor gives it back; that is left to the caller, as
    // NasExchange does in closeStream.
    int rc = RecvResponse(*channel, response);
    TARV_LOG(DEBUG, kComponent, "channel %p recv Response '%s'", static_cast<void*>(channel),
             response.toString().c_str());
    ResetChannel(*channel);
    return rc;
}
