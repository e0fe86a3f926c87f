// Feeds arbitrary bytes as a CHALLENGE message (and as Base64 text) to the
// NTLM code: it must fail cleanly or build a well-formed answer, never read
// or write out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarvproxy/std/lib/tarvproxyclient_auth.h"
#include "tarvproxy/std/lib/tarvproxyclient_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    for (int v2 = 0; v2 < 2; ++v2) {
        TARV_PROXY_AUTH_DATA auth = {"user", "password", "domain", "ws", v2, 1 - v2, 1 - v2, 0};
        unsigned char* out = nullptr;
        int n = TARVProxyClientNTLMResponseType3Cal(&out, data, static_cast<int>(size), &auth);
        if (n > 2048 || (n > 0) != (out != nullptr)) abort();
        free(out);
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    unsigned char* bytes = nullptr;
    int n = FromBase64(&bytes, text.c_str());
    if (n >= 0 && static_cast<size_t>(n) > text.size()) abort();
    free(bytes);
    return 0;
}
