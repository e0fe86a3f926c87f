// Client error codes: the numbers recovery-daemon reports to recovery-wizard,
// mapped from NAS and transport codes, and to and from the NAS task log.
#pragma once

class QString;
class PObject;

namespace tarvsfb {
// Message type of the NAS's task log (1203 success, 1202 cancel, 70xx/71xx failures ...).
using LogType = int;
}  // namespace tarvsfb

class ClientError {
public:
    static constexpr int kSuccess = 1;
    static constexpr int kCancelled = 3;
    static constexpr int kInternal = 0x6000;
    // The sign-in needs the account's two-step code: a step, not a failure.
    static constexpr int kNeedOneTimePassword = 0x1007;
    // The NAS's certificate: not trusted, changed since it was accepted, or
    // naming another host than the address the connection used.
    static constexpr int kUntrustedCertificate = 0x3002;
    static constexpr int kCertificateChanged = 0x3003;
    static constexpr int kHostNameMismatch = 0x3004;
    // The Mac's disk layout does not fit one answer of the local protocol.
    static constexpr int kLayoutTooLarge = 0xB006;

    // Where a code comes from. The restore engine's own codes (0x4000-0x4002,
    // 0x6001-0x6003, ...) share their numbers with NAS codes of another meaning,
    // so only the caller can tell them apart.
    enum class Origin {
        Server,  // a NAS or transport code: mapped by the table and the families
        Client,  // already a client code (the restore engine's, or one mapped before)
    };

    // Code -> client code. 0 and 1 mean success. From the server, a code that
    // neither the table nor a failure family explains maps to 0x6000 (never to
    // success); a client code passes unchanged, and anything else gives 0x6000.
    static int toClientError(int code, Origin origin = Origin::Server);
    // One of the client codes the wizard knows.
    static bool isClientCode(int code);
    // Client code -> task-log type; 1000 for any code not listed.
    static int toLogType(int clientCode);
    // Task-log type -> client code; 0x6000 for any type not listed.
    static int fromLogType(tarvsfb::LogType logType);

    // recovery-wizard only (defined with its string table): the translated text
    // of a client code; `detail` fills the placeholders of a few texts.
    static QString toErrorMsg(int clientCode);
    static QString toErrorMsg(int clientCode, const PObject& detail);

    ClientError() = delete;
};
