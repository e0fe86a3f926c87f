// service-control: see service-control.h.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib/log/logger.h"
#include "service-control/service-control.h"

int main(int argc, char** argv) {
    // A service that closes early must fail the exchange, not end the program.
    signal(SIGPIPE, SIG_IGN);
    // The transport's own lines go to the system log: standard error keeps
    // the tool's message and what to do about it.
    Logger::Initialize(Logger::TYPE_SYSLOG, "", "", "service-control: ");
    std::vector<std::string> args(argv + 1, argv + argc);
    // Shortens the time the password shows in the process list.
    if (argc == 4 && std::strcmp(argv[1], "CreateHiddenUser") == 0) std::memset(argv[3], 0, std::strlen(argv[3]));
    return servicecontrol::run(args, servicecontrol::readPasswordFromStdin, stdout, stderr);
}
