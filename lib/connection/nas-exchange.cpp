/*
 * Runs NAS requests over a Connection's pool in two ways and reduces each outcome to a NasResult.
 * For a control request, send leaves borrowing and returning a slot to the client. A data stream
 * instead keeps one slot: prepareStream must succeed first, then openStream, streamSend and
 * streamRecv use that same channel until closeStream gives it back. m_stream_held records whether
 * a slot is owed to the pool, so the stream calls test it before using the slot.
 */
#include "lib/connection/nas-exchange.h"

#include "lib/connection/connection-manager.h"
#include "lib/connection/protocol-builder.h"

namespace {
constexpr int kSuccess = 1;
// A refusal whose code reads as success is still a failure.
constexpr int kUnexplainedFailure = -1;
}  // namespace

int protocolCodeOfTransport(int transport) {
    switch (transport) {
        case 0:
            return kSuccess;
        case ProtocolClient::PROTO_ERR_SSL_HOSTNAME:
            return 0xD006;
        case ProtocolClient::PROTO_ERR_SSL_CHANGED:
            return 0xD005;
        case ProtocolClient::PROTO_ERR_SSL_VERIFY:
            return 0xD004;
        default:
            return 0xD000;
    }
}

int NasResult::protocolCode() const {
    if (transportFailed()) {
        return protocolCodeOfTransport(transport);
    }
    if (refused) {
        return (nas_code == 0 || nas_code == kSuccess) ? kUnexplainedFailure : nas_code;
    }
    return kSuccess;
}

// The reply is examined only when the transport succeeded, because a broken exchange may leave
// part of an answer: with transport -2, refused stays false.
NasResult NasResult::read(int transport, const PObject& reply) {
    NasResult result;
    if (transport < 0) {
        result.transport = transport;
        return result;
    }
    if (reply.hasMember("error")) {
        const PObject& error = reply["error"];
        result.refused = true;
        result.nas_code = error["code"].asInt32();
        result.reason = error["reason"].toString();
    }
    return result;
}

// The client keeps a pointer to m_stream, which is declared before m_client and so outlives it.
NasExchange::NasExchange(const Connection& connection, Credentials credentials)
    : m_connection(connection), m_credentials(credentials), m_client(&m_stream, m_connection) {}

NasExchange::~NasExchange() { closeStream(); }

Connection NasExchange::accountConnection(bool encrypted) {
    ConnectionManager& manager = ConnectionManager::getInstance();
    return encrypted ? manager.getEncryptedConnection() : manager.getPlaintextConnection();
}

NasResult NasExchange::send(PObject& request, PObject& reply, unsigned timeout) {
    reply.clear();
    ProtocolFactory().BuildProtocol(request);
    if (m_credentials == WithAccount) {
        const ConnectionInfo& account = m_connection.getConnectionInfo();
        request["username"] = account.username;
        request["password"] = account.password;
    }
    const int transport = m_client.Request(request, reply, timeout);
    return NasResult::read(transport, reply);
}

int NasExchange::prepareStream() {
    // An earlier stream's slot goes back first; otherwise it would be overwritten and lost, and
    // pop could wait for the very slot held here.
    closeStream();
    m_stream_slot = m_connection.pop();
    const int rc = m_client.PrepareChannelStat(m_stream_slot);
    // A failed preparation has already given the slot back.
    m_stream_held = rc >= 0;
    return rc < 0 ? rc : 0;
}

NasResult NasExchange::openStream(PObject& request, PObject& reply, unsigned timeout) {
    reply.clear();
    if (!m_stream_held) {
        return NasResult::read(-1, reply);
    }
    ProtocolFactory().BuildProtocol(request);
    if (m_credentials == WithAccount) {
        const ConnectionInfo& account = m_connection.getConnectionInfo();
        request["username"] = account.username;
        request["password"] = account.password;
    }
    // No alive rule is applied on this path: the slot stays held even after a failure, until
    // closeStream.
    int transport = m_client.SendRequest(m_stream_slot, request, timeout, 0);
    if (transport >= 0) {
        transport = m_client.RecvResponse(m_stream_slot, reply, timeout);
    }
    return NasResult::read(transport < 0 ? transport : 0, reply);
}

int NasExchange::streamSend(const PObject& message, unsigned timeout) {
    if (!m_stream_held) {
        return -1;
    }
    const int rc = m_client.SendRequest(m_stream_slot, message, timeout, 0);
    return rc < 0 ? rc : 0;
}

int NasExchange::streamRecv(PObject& reply, unsigned timeout) {
    reply.clear();
    if (!m_stream_held) {
        return -1;
    }
    const int rc = m_client.RecvResponse(m_stream_slot, reply, timeout);
    return rc < 0 ? rc : 0;
}

int NasExchange::streamRecvInto(PObject& reply, char* bytes, uint64_t length, bool& filled, unsigned timeout) {
    m_stream.SetBufferTarget(bytes, length);
    const int rc = streamRecv(reply, timeout);
    filled = m_stream.BufferTargetFilled();
    // The target is dropped after a failed receive too, so that a later message cannot land in the
    // caller's memory.
    m_stream.ClearBufferTarget();
    return rc;
}

void NasExchange::closeStream() {
    if (!m_stream_held) {
        return;
    }
    // Clearing the flag first makes a repeated call, such as the destructor's after an explicit
    // close, do nothing. The slot goes back expired, so the next borrower reconnects instead of
    // joining a half-finished conversation.
    m_stream_held = false;
    m_stream_slot.getChannel()->Close(true);
    m_stream_slot.setExpired();
    m_connection.push(m_stream_slot);
}

Channel* NasExchange::streamChannel() { return m_stream_held ? m_stream_slot.getChannel() : nullptr; }

std::string NasExchange::peerSignature() const {
    std::string signature;
    m_client.GetSSLSignature(signature);
    return signature;
}
