#include "lib/connection/nas-exchange.h"

#include "lib/connection/connection-manager.h"
#include "lib/connection/protocol-builder.h"

namespace {
constexpr int kSuccess = 1;
// A refusal whose code reads as success is still a failure.
constexpr int kUnexplainedFailure = -1;
}  // namespace

int protocolCodeOfTransport(int transport)
{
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

int NasResult::protocolCode() const
{
    if (transportFailed()) {
        return protocolCodeOfTransport(transport);
    }
    if (refused) {
        return (nas_code == 0 || nas_code == kSuccess) ? kUnexplainedFailure : nas_code;
    }
    return kSuccess;
}

NasResult NasResult::read(int transport, const PObject &reply)
{
    NasResult result;
    if (transport < 0) {
        result.transport = transport;
        return result;
    }
    if (reply.hasMember("error")) {
        const PObject &error = reply["error"];
        result.refused = true;
        result.nas_code = error["code"].asInt32();
        result.reason = error["reason"].toString();
    }
    return result;
}

NasExchange::NasExchange(const Connection &connection, Credentials credentials)
    : m_connection(connection), m_credentials(credentials), m_client(&m_stream, m_connection)
{
}

Connection NasExchange::accountConnection(bool encrypted)
{
    ConnectionManager &manager = ConnectionManager::getInstance();
    return encrypted ? manager.getEncryptedConnection() : manager.getPlaintextConnection();
}

NasResult NasExchange::send(PObject &request, PObject &reply, unsigned timeout)
{
    reply.clear();
    ProtocolFactory().BuildProtocol(request);
    if (m_credentials == WithAccount) {
        const ConnectionInfo &account = m_connection.getConnectionInfo();
        request["username"] = account.username;
        request["password"] = account.password;
    }
    const int transport = m_client.Request(request, reply, timeout);
    return NasResult::read(transport, reply);
}

std::string NasExchange::peerSignature() const
{
    std::string signature;
    m_client.GetSSLSignature(signature);
    return signature;
}
