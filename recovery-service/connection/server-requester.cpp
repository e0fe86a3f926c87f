/*
 * Sends one request over a borrowed connection and, after a TLS upgrade, stores a changed
 * certificate signature in the signed-in account. The member function does a single exchange; the
 * first free function wraps it with a time-out and a receive folder, and the second repeats it for
 * chosen NAS error codes. Both free functions leave the restore flag off, so they use the
 * signed-in account and may pin.
 */
#include "recovery-service/connection/server-requester.h"

#include "core/lib/log/logger.h"
#include "lib/connection/connection-manager.h"
#include "lib/connection/nas-exchange.h"
#include "lib/utility/file-op.h"
#include "recovery-service/connection/restore-account.h"
#include "recovery-service/state/recovery-data-manager.h"

namespace {
constexpr const char* kComponent = "server_requester";
}  // namespace

int ServerRequester::requestServer(PObject& request, PObject& response, bool encrypted) {
    response.clear();
    NasExchange exchange(
        m_restore ? RestoreAccount::getInstance().connection(encrypted) : NasExchange::accountConnection(encrypted),
        NasExchange::WithAccount);
    exchange.setAbortFlag(RecoveryDataManager::getInstance().getServiceAbortFlag());

    if (!m_default_location.empty()) {
        // The folder must exist before the exchange is told of it; a failure here returns before
        // anything is sent.
        int rc = FSMKDirP(m_default_location);
        if (rc < 0) {
            TARV_LOG(ERROR, kComponent, "failed to mkpath '%s'", m_default_location.c_str());
            return rc;
        }
        exchange.setReceiveLocation(m_default_location);
    }

    // A negative time-out becomes 0, because the cast to unsigned would turn it into a huge value.
    const NasResult result = exchange.send(request, response, static_cast<unsigned>(m_timeout > 0 ? m_timeout : 0));
    if (result.transportFailed()) {
        TARV_LOG(ERROR, kComponent, "Failed to request '%s'", request.toString().c_str());
    } else {
        TARV_LOG(INFO, kComponent, "get response '%s'", response.toString().c_str());
    }

    // Pin the certificate the NAS presented when this request made a TLS
    // upgrade and the account had another (or no) signature.
    const std::string signature = exchange.peerSignature();
    ConnectionInfo info = exchange.connection().getConnectionInfo();
    // An equal signature is skipped because setConnectionInfo replaces the connection pools, which
    // would discard channels that can be reused.
    if (!m_restore && !signature.empty() && signature != info.ssl_signature) {
        info.ssl_signature = signature;
        ConnectionManager::getInstance().setConnectionInfo(info, exchange.connection().getProxyInfo());
    }
    return result.transport;
}

int requestServer(PObject& request, PObject& response, bool encrypted, int timeout,
                  const std::string& receive_directory) {
    ServerRequester requester;
    requester.setTimeout(timeout);
    if (!receive_directory.empty()) {
        requester.setDefaultLocation(receive_directory);
    }
    return requester.requestServer(request, response, encrypted);
}

int requestServer(PObject& request, PObject& response, const std::set<int>& retry_codes, int tries, bool encrypted,
                  int timeout) {
    ServerRequester requester;
    requester.setTimeout(timeout);
    if (tries <= 0) {
        // Nothing was asked, so there is no answer to report as success.
        response.clear();
        return -4;
    }
    for (int remaining = tries - 1; remaining >= 0; --remaining) {
        int rc = requester.requestServer(request, response, encrypted);
        if (rc < 0) {
            TARV_LOG(ERROR, kComponent, "Failed to requestServer retry_count: %d ", remaining);
            return rc;
        }
        const NasResult result = NasResult::read(rc, response);
        // Acceptance and a refusal outside retry_codes both end with 0; the caller tells them
        // apart by the error left in response. With tries 3, remaining runs 2, 1, 0, so three busy
        // answers fall through to -1.
        if (!result.refused || retry_codes.count(result.nas_code) == 0) {
            return 0;
        }
        TARV_LOG(ERROR, kComponent, "requestServerWithRetry response error '%s', retry_count: %d ",
                 response.toString().c_str(), remaining);
    }
    return -1;
}
