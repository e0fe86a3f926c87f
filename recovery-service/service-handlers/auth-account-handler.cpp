/*
 * Signs in to a NAS: finds how to reach the server, checks the presented certificate against one
 * the user accepted if the request names it, asks the server for its build, and only then sends
 * the account's credentials. Both exchanges share one NasExchange, and the abort flag from
 * RecoveryDataManager is handed to discovery, certificate probes and exchanges alike. The
 * connection reaches ConnectionManager only after the sign-in succeeds. A failure returns -1 with
 * an error_code converted by ClientError.
 */
#include <exception>
#include <string>

#include "core/lib/log/logger.h"
#include "lib/connection/connection-info.h"
#include "lib/connection/connection-manager.h"
#include "lib/connection/connection.h"
#include "lib/connection/nas-exchange.h"
#include "lib/channel/proxy/proxy-info.h"
#include "lib/connection/std/connection-finder.h"
#include "lib/utility/decimal.h"
#include "lib/utility/utility.h"
#include "recovery-service/connection/certificate-probe.h"
#include "recovery-service/state/recovery-data-manager.h"
#include "service-handlers/flag-aborter.h"
#include "service-handlers/service-handlers.h"
#include "shared-struct/client_error_type.h"

namespace {
constexpr const char* kComp = "auth";
constexpr int kMinimumBuild = 4496;
constexpr unsigned kTimeout = 60;
constexpr int kServerTooOld = 0x4002;
// For this code and kCertificateHostMismatch the handler adds the presented fingerprint to its
// answer when it can get one.
constexpr int kCertificateNotTrusted = 0xD004;
constexpr int kCertificateChanged = 0xD005;
constexpr int kCertificateHostMismatch = 0xD006;
constexpr int kNoConnection = 0xD000;

// One NAS exchange on the handler's own connection; the outcome as a
// protocol code (1 = success).
int exchange(NasExchange& nas, PObject& request, PObject& reply) {
    // Both kinds of failure are only logged here; the caller decides by the returned code and must
    // treat anything other than 1 as failure.
    const NasResult result = nas.send(request, reply, kTimeout);
    if (result.transportFailed()) {
        TARV_LOG(ERROR, kComp, "Failed to send request: %s\n", request.toString().c_str());
    } else if (result.refused) {
        TARV_LOG(WARNING, kComp, "Protocol error (%d: '%s')\n", result.nas_code,
                 result.reason.c_str());  // the NAS's answer
    }
    return result.protocolCode();
}

// The server build number as a decimal integer; -1 when it has none.
long long serverBuild(const PObject& reply) {
    std::string build;
    try {
        build = GetAgentHalvex7CompatibleBuildNumber(reply["server"]["package_version"]["build"].asString());
    } catch (const std::exception&) {
        // A missing or non-numeric build must not end the daemon: the NAS counts as too old.
        return -1;
    }
    const Decimal<long long> number = parseDecimal<long long>(build);
    // -1 lies below kMinimumBuild, so an unreadable build is refused by the same comparison as an
    // old one.
    return number.ok() ? number.value : -1;
}
}  // namespace

int ServiceAuthAccountHandler::handle(const PObject& request, PObject& response) {
    TARV_LOG(INFO, kComp, "AuthAccountHandler: '%s'", request.toString().c_str());
    ConnectionInfo info;
    ProxyInfo proxy;
    info.server_name = request["server_ip"].asString();
    info.server_ip = info.server_name;
    info.server_port = ConnectionFinder::kDefaultPort;
    info.username = request["username"].asString();
    info.password = request["password"].asString();
    info.token.clear();
    info.ssl_allow_untrust = request["ssl_allow_untrust"].asBool();

    RecoveryDataManager& data = RecoveryDataManager::getInstance();
    FlagAborter aborter(data.getServiceAbortFlag());
    ConnectionFinder finder;
    finder.SetAborter(&aborter);
    ConnectionFinder::Connection found;
    if (finder.FindConnection(info.server_name, info.server_name, found) < 0) {
        TARV_LOG(ERROR, kComp, "FindConnection failure '%s'\n", finder.GetLastErrorMessage().c_str());
        response["error_code"] = ClientError::toClientError(0xD000);
        return -1;
    }
    // Discovery decides the address, port and method; they must be in place before the probe and
    // the NasExchange below use info.
    info.server_ip = found.ip;
    info.server_port = found.port;
    info.conn_mode = found.method;

    // "Proceed anyway" names the certificate the user was shown: only that one is accepted.
    const std::string accepted = request["ssl_signature"].asString();
    if (info.ssl_allow_untrust && !accepted.empty()) {
        const std::string pinned = normalizeFingerprint(accepted);
        PresentedCertificate presented;
        if (probeCertificate(info, presented, data.getServiceAbortFlag()) < 0) {
            response["error_code"] = ClientError::toClientError(kNoConnection);
            return -1;
        }
        // An accepted text that normalizes to nothing is refused too, so it cannot match an empty
        // fingerprint. The answer carries the fingerprint presented now.
        if (pinned.empty() || presented.fingerprint != pinned) {
            TARV_LOG(ERROR, kComp, "certificate %s is not the accepted %s\n", presented.fingerprint.c_str(),
                     pinned.c_str());
            response["error"]["fingerprint"] = presented.fingerprint;
            response["error_code"] = ClientError::toClientError(kCertificateChanged);
            return -1;
        }
        // The channel then accepts no certificate but this one.
        info.ssl_signature = presented.signature;
    }

    NasExchange nas(Connection(info, proxy, true, 1), NasExchange::WithoutAccount);
    nas.setAbortFlag(data.getServiceAbortFlag());

    PObject query;
    query["action"] = "query_server_info";
    int b = exchange(nas, query, response);
    if (b == 1) {
        // The comparison is strict: 4497 passes, 4496 does not.
        if (serverBuild(response) > kMinimumBuild) {
            info.mh_id = response["mh_id"].asString();
        } else {
            TARV_LOG(ERROR, kComp, "Server version too old\n");
            b = kServerTooOld;
        }
    }
    if (b != 1) {
        if (b == kCertificateNotTrusted || b == kCertificateHostMismatch) {
            // This assignment replaces the whole response, so the fingerprint and error_code have
            // to be written after it.
            response = nas.lastErrorDetail();
            // What the user is asked to accept, and pins by accepting.
            PresentedCertificate presented;
            // A failed probe only leaves the fingerprint out; the error code is still sent.
            if (probeCertificate(info, presented, data.getServiceAbortFlag()) == 0)
                response["error"]["fingerprint"] = presented.fingerprint;
        }
        response["error_code"] = ClientError::toClientError(b);
        return -1;
    }

    // Taken from the exchange that answered the query, and stored with the connection if the
    // sign-in below succeeds.
    info.ssl_signature = nas.peerSignature();
    PObject auth;
    auth["action"] = "auth_account";
    auth["from_recovery"] = true;
    auth["username"] = info.username;
    auth["password"] = info.password;
    auth["otp"] = request["otp"].asString();
    // A separate reply keeps the server's answer to the query in response, which is what the
    // caller receives on success.
    PObject authReply;
    int d = exchange(nas, auth, authReply);
    if (d == 1) {
        ConnectionManager::getInstance().setConnectionInfo(info, proxy);
        return 0;
    }
    response["error_code"] = ClientError::toClientError(d);
    return -1;
}
