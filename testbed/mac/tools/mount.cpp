// Simulated mount: without arguments, lists the state's mount table the way
// mount(8) prints it on a Mac.
#include "tool-common.h"

#include <iostream>

int main(int argc, char** argv) {
    testbed::StateLock lock;
    Json::Value state;
    std::string line;
    int early = testbed::begin(argc, argv, state, line);
    if (early >= 0) {
        return early;
    }
    if (argc > 1) {
        std::cerr << "mount: only the listing is simulated\n";
        return 1;
    }
    for (const Json::Value& mount : state["mounts"]) {
        std::string type = mount["type"].isString() ? mount["type"].asString() : "apfs";
        std::cout << mount["from"].asString() << " on " << mount["on"].asString() << " (" << type
                  << ", local, nodev, nosuid, journaled)\n";
    }
    return 0;
}
