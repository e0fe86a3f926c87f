/*
 * Deletes the keychain item filed under SystemDB's secret key name, answering with an empty
 * response or, on failure, with an error text and -1.
 */
#include "core/lib/log/logger.h"
#include "lib/mac-utils/mac-keychain-cipher.h"
#include "recovery-service/system-db/system-db.h"
#include "service-handlers/service-handlers.h"

namespace {
constexpr const char* kComp = "default_component";
}  // namespace

int ServiceRemoveCredentialHandler::handle(const PObject& /*request*/, PObject& response) {
    const std::string service;
    const std::string account = SystemDB::kSecretKeyName;
    MacKeychainCipher cipher(service, account);
    // Any non-zero result counts as failure, positive ones included.
    if (cipher.removeKey() != 0) {
        TARV_LOG(ERROR, kComp, "Failed to remove keychain item for service: %s, account: %s", service.c_str(),
                 account.c_str());
        TARV_LOG(ERROR, kComp, "Failed to clean keychain for service: %s, account: %s", service.c_str(),
                 account.c_str());
        // Cleared first so that error is the answer's only member.
        response.clear();
        response["error"] = "clean keychain failed";
        return -1;
    }
    response.clear();
    return 0;
}
