#include "lib/legacy-crypto.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

OSSL_LIB_CTX* LegacyCryptoContext() {
    // Made once and kept for the life of the process: fetched algorithms refer to it.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made == nullptr) return made;
        if (OSSL_PROVIDER_load(made, "default") == nullptr || OSSL_PROVIDER_load(made, "legacy") == nullptr) {
            OSSL_LIB_CTX_free(made);
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        }
        return made;
    }();
    return ctx;
}
