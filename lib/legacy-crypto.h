// OpenSSL 3 keeps MD4, Blowfish, DES and their kind in its legacy provider.
// They are fetched from a library context of our own that holds the legacy
// and the default provider, so the process-wide default context (TLS, every
// other digest) never changes and no result depends on which call came first.
#pragma once

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

// The shared context, made on first use; none when OpenSSL cannot make it.
OSSL_LIB_CTX* LegacyCryptoContext();
