// testbed-proxy: runs the CONNECT proxy simulator until standard input
// closes. Usage: testbed-proxy none|basic|ntlm [user [domain]]; the password
// comes from the environment variable TESTBED_PROXY_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testbed/proxy/proxy-simulator.h"

int main(int argc, char** argv) {
    testbed::ProxySimulator::Options options;
    std::string mode = argc > 1 ? argv[1] : "none";
    if (mode == "basic") {
        options.mode = testbed::ProxySimulator::AuthMode::kBasic;
    } else if (mode == "ntlm") {
        options.mode = testbed::ProxySimulator::AuthMode::kNtlm;
    } else if (mode != "none") {
        fprintf(stderr, "usage: %s none|basic|ntlm [user [domain]]\n", argv[0]);
        return 2;
    }
    if (argc > 2) options.user = argv[2];
    if (argc > 3) options.domain = argv[3];
    const char* password = getenv("TESTBED_PROXY_PASSWORD");
    options.password = password != nullptr ? password : "";
    testbed::ProxySimulator proxy(options);
    if (proxy.Start() < 0) {
        perror("listen");
        return 1;
    }
    printf("%u\n", static_cast<unsigned>(proxy.port()));
    fflush(stdout);
    char buf[256];
    while (fgets(buf, sizeof(buf), stdin) != nullptr) {}
    proxy.Stop();
    return 0;
}
