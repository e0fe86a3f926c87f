// backup-gen DESCRIPTION.json OUTPUT-FOLDER [--seed N] [--inner-image]
//            [--scenario BASE.json --version ID --scenario-out OUT.json]
// --inner-image: the images hold their container in "tarv_img" on an HFS+
// data slice, whatever the description says.
// Writes the backed-up images of the described Mac and their descriptions
// (see backup-gen.h); with --scenario, also the simulated NAS's scenario with
// the version's device description replaced.
#include "testbed/backup-gen/backup-gen.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Reports the failure itself, so callers only need to return. When the file cannot be opened,
// parsing is skipped and the message ends without a parser error.
bool readJson(const std::string& path, Json::Value& value) {
    std::ifstream in(path);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &value, &errors)) {
        std::cerr << "backup-gen: cannot read " << path << ": " << errors << "\n";
        return false;
    }
    return true;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when reading or writing fails and 0 on success.
int main(int argc, char** argv) {
    std::string description;
    std::string folder;
    std::string scenario;
    std::string scenarioOut;
    std::string version;
    bool seedGiven = false;
    bool innerImage = false;
    uint64_t seed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value matches no option branch, and its leading dash
        // keeps it from being taken as a path, so it ends in the usage message.
        const bool hasValue = i + 1 < argc;
        if (arg == "--seed" && hasValue) {
            seed = std::strtoull(argv[++i], nullptr, 10);
            // Remembers that a seed was given, because 0 is a valid seed and cannot mean "absent".
            seedGiven = true;
        } else if (arg == "--inner-image") {
            innerImage = true;
        } else if (arg == "--scenario" && hasValue) {
            scenario = argv[++i];
        } else if (arg == "--scenario-out" && hasValue) {
            scenarioOut = argv[++i];
        } else if (arg == "--version" && hasValue) {
            version = argv[++i];
        } else if (description.empty() && arg[0] != '-') {
            description = arg;
        } else if (folder.empty() && arg[0] != '-') {
            folder = arg;
        } else {
            // An unknown option or a third path lands here; clearing the description makes the
            // check after the loop print the usage.
            description.clear();
            break;
        }
    }
    // A scenario needs both its version and its output path, while either of those without a
    // scenario is accepted and has no effect.
    if (description.empty() || folder.empty() || (!scenario.empty() && (scenarioOut.empty() || version.empty()))) {
        std::cerr << "usage: backup-gen DESCRIPTION.json OUTPUT-FOLDER [--seed N] [--inner-image] "
                     "[--scenario BASE.json --version ID --scenario-out OUT.json]\n";
        return 2;
    }
    Json::Value desc;
    if (!readJson(description, desc)) return 1;
    // The command line wins over the description's own seed, and 1 is used when neither gives one.
    if (!seedGiven) seed = desc.get("seed", 1).asUInt64();
    // Has to come before writeBackup, which reads the changed description.
    if (innerImage) desc["apfs_only"] = false;
    testbed::BackupOutput out;
    std::string error;
    if (!testbed::writeBackup(desc, seed, folder, out, error)) {
        std::cerr << "backup-gen: " << error << "\n";
        return 1;
    }
    if (!scenario.empty()) {
        Json::Value base;
        if (!readJson(scenario, base)) return 1;
        // Uses the device description that writeBackup filled in, so the images must be written
        // first. The change is made in memory, and the result goes to the output path.
        testbed::putDeviceSpec(base, version, out.deviceSpec);
        std::ofstream o(scenarioOut);
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "  ";
        o << Json::writeString(builder, base) << "\n";
        // A stream that failed to open ignores the write and stays failed, so this test also
        // catches a path that cannot be created.
        if (!o) {
            std::cerr << "backup-gen: cannot write " << scenarioOut << "\n";
            return 1;
        }
    }
    // The names are printed last, so a run that failed earlier leaves standard output empty.
    for (const Json::Value& image : out.backup["images"])
        std::cout << image["name"].asString() << "\n";
    return 0;
}
