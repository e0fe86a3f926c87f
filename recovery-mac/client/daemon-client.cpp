/*
 * Carries one request to the service and brings back one reply, giving up with -1 at the first
 * step that fails. Three recursive walks over the value tree support it: one masks device secrets
 * for the log, one erases them in place, and one looks for credentials. The last runs after
 * connecting and before sending, because its answer decides whether the peer must prove to be
 * root.
 */
#include "recovery-mac/client/daemon-client.h"

#include "lib/ipc/ipc.h"
#include "lib/paths.h"
#include "recovery-mac/log/wizard-logger.h"

namespace {

constexpr const char* kComp = "default_component";
constexpr const char* kSocket = "/tmp/tarvelon-sfb-recoveryd.sock";
constexpr int kMaxDepth = 64;

// An exact match on the key. Masking and removal both go by it, so a further secret key needs
// adding only here.
bool isDeviceSecret(const std::string& key) { return key == "login_password" || key == "agent_token"; }

void maskDeviceSecrets(PObject& value, int depth) {
    if (depth > kMaxDepth) return;
    if (value.isMap()) {
        for (auto& [key, member] : value.asMap()) {
            if (isDeviceSecret(key)) {
                // Replaces the member whatever its type, so a map or array under a secret key is
                // hidden whole.
                member = PObject::kMaskedValue;
            } else {
                maskDeviceSecrets(member, depth + 1);
            }
        }
    } else if (value.isArray()) {
        for (PObject& item : value.asArray())
            maskDeviceSecrets(item, depth + 1);
    }
}

void dropSecrets(PObject& value, int depth) {
    if (depth > kMaxDepth) return;
    if (value.isMap()) {
        auto& map = value.asMap();
        for (auto it = map.begin(); it != map.end();) {
            if (isDeviceSecret(it->first)) {
                // erase returns the following entry, so the iterator is advanced by hand only when
                // an entry stays.
                it = map.erase(it);
            } else {
                dropSecrets(it->second, depth + 1);
                ++it;
            }
        }
    } else if (value.isArray()) {
        for (PObject& item : value.asArray())
            dropSecrets(item, depth + 1);
    }
}

bool carriesCredential(const PObject& value, int depth) {
    // A value too deep to inspect counts as carrying a credential, so the root check is demanded
    // rather than skipped.
    if (depth > kMaxDepth) return true;
    if (value.isMap()) {
        for (const auto& [key, member] : value.asMap()) {
            if (PObject::isMaskedKey(key) || carriesCredential(member, depth + 1)) return true;
        }
    } else if (value.isArray()) {
        for (const PObject& item : value.asArray()) {
            if (carriesCredential(item, depth + 1)) return true;
        }
    }
    return false;
}

}  // namespace

std::string serviceSocketPath() { return Paths::getInstance().rooted(kSocket); }

std::string printForLog(const PObject& value) {
    // Masking changes the value, and the request must still go out with its real contents.
    PObject copy = value;
    maskDeviceSecrets(copy, 0);
    return copy.toString();
}

void dropDeviceSecrets(PObject& value) { dropSecrets(value, 0); }

int queryService(const PObject& request, PObject& reply) {
    const std::string path = serviceSocketPath();
    IPCSender sender;
    if (sender.connect(path) != 0) {
        WLOG_ERROR(kComp, "Failed to connect to service at '%s'", path.c_str());
        return -1;
    }
    // Asked once for both messages, which spares copying and masking whole trees when debug output
    // is off.
    const bool needsDebug = wizard::Logger::IsNeedToLog(wizard::Logger::DEBUG, kComp);
    if (needsDebug) WLOG_DEBUG(kComp, "send to service: %s", printForLog(request).c_str());
    // A password or two-step code goes only to a service that runs as root,
    // never to a look-alike listening on the socket path.
    if (carriesCredential(request, 0) && sender.verifyPeerIsRoot() != 0) {
        WLOG_ERROR(kComp, "Refused to send credentials: the service at '%s' does not run as root", path.c_str());
        return -1;
    }
    if (sender.send(request) != 0) {
        WLOG_ERROR(kComp, "Failed to send request to service '%s'", printForLog(request).c_str());
        return -1;
    }
    if (sender.recv(reply) != 0) {
        WLOG_ERROR(kComp, "Failed to recv response from service");
        return -1;
    }
    if (needsDebug) WLOG_DEBUG(kComp, "recv from service: %s", printForLog(reply).c_str());
    return 0;
}
