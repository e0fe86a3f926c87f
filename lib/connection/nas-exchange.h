// NasExchange: the one path by which a request reaches the NAS and its
// answer is read. Every control request of recovery-daemon goes through it
// (the server requester, the auth_account handler, the repeated restore
// report); the data stream, the prefetcher and the restore engine's report
// are to take it too, which is why it lives in the connection layer.
//
// Contract of send(request, reply, timeout):
//  - The request gains the agent header (ProtocolFactory) and, for an
//    exchange made WithAccount, the "username" and "password" of the
//    Connection's account; members of those names are overwritten.
//  - The reply is cleared, then holds what the NAS answered: on success and
//    on a refusal the whole answer, after a transport failure whatever
//    arrived (usually nothing).
//  - The result tells the three outcomes apart: success; a transport failure
//    (`transport` < 0, a code of ProtocolClient/Channel); a refusal (the
//    answer holds "error": `refused`, with its "code" and "reason").
//  - `protocolCode()` is the outcome as one code for ClientError: 1, the
//    transport's code (0xD000, 0xD004-0xD006), or the NAS's code; a refusal
//    whose code reads as success (0 or 1) gives -1, an unexplained failure.
//  - Nothing is logged here beyond ProtocolClient's own lines: the caller
//    knows what a failure means and logs it once.
// The Connection decides the pool and whether channels are encrypted; for
// the signed-in account take accountConnection(encrypted). An exchange keeps
// its ProtocolClient, so a second send reuses a channel the NAS kept alive
// and peerSignature()/lastErrorDetail() describe this exchange's sends.
// One thread at a time; neither copied nor moved (the client points at the
// stream).
#pragma once

#include <string>

#include "lib/connection/connection.h"
#include "lib/connection/protocol-client.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream/pstream.h"

// Transport result -> protocol code: 0 -> 1, -50 -> 0xD006, -25 -> 0xD005,
// -24 -> 0xD004, anything else -> 0xD000.
int protocolCodeOfTransport(int transport);

struct NasResult {
    int transport = 0;     // 0, or the negative transport code of the exchange
    bool refused = false;  // the answer holds "error"
    int nas_code = 0;      // its "code" (refused only)
    std::string reason;    // its "reason" as one-line text (refused only)

    bool ok() const { return transport == 0 && !refused; }
    bool transportFailed() const { return transport < 0; }
    int protocolCode() const;

    // The outcome of an exchange already made: its transport result and the
    // reply it left. Any negative result counts as a transport failure.
    static NasResult read(int transport, const PObject& reply);
};

class NasExchange {
public:
    enum Credentials { WithoutAccount, WithAccount };

    NasExchange(const Connection& connection, Credentials credentials);
    // Gives back a data-stream slot still held.
    ~NasExchange();
    NasExchange(const NasExchange&) = delete;
    NasExchange& operator=(const NasExchange&) = delete;

    // A copy of ConnectionManager's encrypted or plaintext Connection: the
    // signed-in account's pools.
    static Connection accountConnection(bool encrypted);

    // Read, never written; non-zero ends a blocking send or receive (-1).
    void setAbortFlag(const int* flag) { m_client.SetAbortFlag(flag); }
    // Where files carried in an answer are stored; the folder must exist.
    void setReceiveLocation(const std::string& path) { m_stream.SetDefaultRecvLocation(path); }

    NasResult send(PObject& request, PObject& reply, unsigned timeout);

    // A data stream: a channel lent from the pool and kept for one long
    // conversation. prepareStream lends a slot and opens its channel (TLS for
    // an encrypted Connection); 0 or the transport's negative code, with no
    // slot held after a failure. openStream sends the opening request as
    // send() does (header and, WithAccount, the account) and reads its
    // answer on that channel; a refusal leaves the channel open.
    int prepareStream();
    NasResult openStream(PObject& request, PObject& reply, unsigned timeout);
    // One message on the open stream, as is (no header, no account); 0 or < 0.
    int streamSend(const PObject& message, unsigned timeout);
    // One message from the stream ("keep_alive" objects skipped); 0 or < 0.
    int streamRecv(PObject& reply, unsigned timeout);
    // As streamRecv; a top-level "buffer" of exactly `length` bytes is read
    // straight into `bytes` (then `filled` is true and the reply's "buffer"
    // stays empty).
    int streamRecvInto(PObject& reply, char* bytes, uint64_t length, bool& filled, unsigned timeout);
    // Closes the stream's channel, marks the slot expired and gives it back.
    void closeStream();
    bool hasStream() const { return m_stream_held; }
    // The stream's channel (socket options); null without a stream.
    Channel* streamChannel();

    // The certificate signature recorded by a TLS upgrade this exchange made; empty otherwise.
    std::string peerSignature() const;
    // {"error": {"hostname", "subject"}} after a certificate failure, else null.
    PObject lastErrorDetail() const { return m_client.GetLastErrorDetail(); }
    const Connection& connection() const { return m_connection; }

private:
    Connection m_connection;
    Credentials m_credentials;
    PStream m_stream;
    ProtocolClient m_client;
    Connection::ChannelStat m_stream_slot;
    bool m_stream_held = false;
};
