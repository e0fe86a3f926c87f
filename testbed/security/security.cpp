// A stand-in for the macOS `security` tool, for tests and the demo. It knows
// one form, `security find-certificate -a -p KEYCHAIN...`: every keychain is
// a file holding PEM certificates, printed in order. A missing keychain is
// reported on standard error and makes the exit status 50, as the real tool
// does, after the other keychains were printed. TARV_SECURITY_FAIL=<n> makes
// it print nothing and exit with n.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (const char* fail = std::getenv("TARV_SECURITY_FAIL"); fail != nullptr && *fail != '\0') {
        std::cerr << "security: simulated failure\n";
        return std::atoi(fail);
    }
    if (argc < 2 || std::strcmp(argv[1], "find-certificate") != 0) {
        std::cerr << "usage: security find-certificate -a -p keychain...\n";
        return 2;
    }
    bool all = false;
    bool pem = false;
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-a") {
            all = true;
            continue;
        }
        if (arg == "-p") {
            pem = true;
            continue;
        }
        if (!all || !pem) {
            std::cerr << "security: only -a -p is simulated\n";
            return 2;
        }
        std::ifstream in(arg, std::ios::binary);
        if (!in) {
            std::cerr << "security: SecKeychainSearchCopyNext: The specified keychain could not be found. (" << arg
                      << ")\n";
            status = 50;
            continue;
        }
        std::stringstream content;
        content << in.rdbuf();
        std::cout << content.str();
        if (!content.str().empty() && content.str().back() != '\n') {
            std::cout << '\n';
        }
    }
    return status;
}
