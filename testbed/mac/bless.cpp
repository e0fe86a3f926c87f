// The simulated Mac's bless: only --getBoot, which prints the boot volume's device.
#include "testbed/mac/tools/tool-common.h"

#include <iostream>
#include <string>

// Prints the boot volume's device path from the simulated state. A result of zero or more from
// begin() ends the run with that code. A string in "bless_boot" wins over "boot_device", even when
// empty, and an empty name fails.
int main(int argc, char** argv) {
    testbed::StateLock lock;
    Json::Value state;
    std::string line;
    int rc = testbed::begin(argc, argv, state, line);
    if (rc >= 0) return rc;
    if (argc != 2 || std::string(argv[1]) != "--getBoot") {
        std::cerr << "bless: unsupported arguments: " << line << "\n";
        return 1;
    }
    std::string boot =
        state["bless_boot"].isString() ? state["bless_boot"].asString() : state["boot_device"].asString();
    if (boot.empty()) {
        std::cerr << "bless: no boot volume\n";
        return 1;
    }
    std::cout << "/dev/" << boot << "\n";
    return 0;
}
