// ProtocolClient: one NAS exchange on a channel lent from a Connection's
// pool. It connects an expired slot (and upgrades it to TLS with
// "encrypt_channel" for an encrypted Connection), sends one request, skips
// keep-alive messages, keeps the channel for the seconds the answer's
// "alive" names or closes it, and gives the slot back on every path.
// Results are 0 or the negative transport codes of Channel. A client is used
// by one thread at a time.
#pragma once

#include <string>

#include "lib/channel/channel.h"
#include "lib/connection/connection.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream/pstream.h"

class ProtocolClient {
public:
    enum Code : int {
        PROTO_OK = 0,
        PROTO_ERR_INTERRUPTED = -1,
        PROTO_ERR_IO = -2,
        PROTO_ERR_SYSTEM = -3,
        PROTO_ERR_DISK_FULL = -22,
        PROTO_ERR_SSL_VERIFY = -24,
        PROTO_ERR_SSL_CHANGED = -25,
        PROTO_ERR_BUILD_CHANGED = -33,
        PROTO_ERR_FILE_TOO_BIG = -34,
        PROTO_ERR_DB_ID_CHANGED = -36,
        PROTO_ERR_SSL_HOSTNAME = -50,
    };

    static constexpr unsigned kDefaultTimeout = 60;
    static constexpr unsigned kEncryptTimeout = 90;

    ProtocolClient(PStream* stream, const Connection& connection);

    // The integer is read, never written; non-zero stops blocking calls.
    void SetAbortFlag(const int* flag) {
        m_send_abort = flag;
        m_recv_abort = flag;
    }
    void SetSendAbortFlag(const int* flag) { m_send_abort = flag; }
    void SetRecvAbortFlag(const int* flag) { m_recv_abort = flag; }

    // One complete exchange; the caller has added the header (BuildProtocol).
    int Request(const PObject& request, PObject& response, unsigned timeout);

    // Slot-level operations for callers that drive a lent slot themselves.
    // On failure PrepareChannelStat has already expired the slot and given it
    // back: the caller must not use or push it again.
    int PrepareChannelStat(Connection::ChannelStat& slot);
    // The write limit applies to this send only.
    int SendRequest(Connection::ChannelStat& slot, const PObject& request, unsigned timeout,
                    uint64_t write_bytes_per_second);
    int RecvResponse(Connection::ChannelStat& slot, PObject& response, unsigned timeout);

    // Raw forms on a channel.
    int SendRequest(Channel& channel, const PObject& request);
    int RecvResponse(Channel& channel, PObject& response);

    void GetSSLSignature(std::string& out) const { out = m_peer_signature; }
    PObject GetLastErrorDetail() const { return m_last_error_detail; }
    int IsCurrentConnectionValid() const;

    // Stream result to transport code (without the abort rule).
    static int ConvertStreamErrorToErrorCode(int stream_result);

private:
    int ReopenChannel(Connection::ChannelStat& slot);
    int Connect(Channel& channel);
    int RequestInternal(Channel& channel, const PObject& request, PObject& response, unsigned timeout);
    int HandleError(Connection::ChannelStat& slot, int code);
    bool IsAborted() const;
    void ApplyAliveRule(Connection::ChannelStat& slot, const PObject& response, bool failed);
    static void ResetChannel(Channel& channel);

    PStream* m_stream;
    Connection m_connection;
    std::string m_peer_signature;
    const int* m_send_abort = nullptr;
    const int* m_recv_abort = nullptr;
    PObject m_last_error_detail;
};
