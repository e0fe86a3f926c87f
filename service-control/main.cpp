// service-control: see service-control.h.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "service-control/service-control.h"

int main(int argc, char** argv) {
    // A service that closes early must fail the exchange, not end the program.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    // Shortens the time the password shows in the process list.
    if (argc == 4 && std::strcmp(argv[1], "CreateHiddenUser") == 0) std::memset(argv[3], 0, std::strlen(argv[3]));
    return servicecontrol::run(args, servicecontrol::readPasswordFromStdin, stderr);
}
