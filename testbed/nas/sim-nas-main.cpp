// sim-nas: the simulated NAS as a program, for the demo and for by-hand runs.
//
//   sim-nas [--port N] (--cert PEM --key PEM | --certs-dir DIR)
//           [--scenario FILE.json] [--script FILE.json] [--images FILE.json] [--record FILE]
//
// --certs-dir makes a test CA and server certificates in DIR (clients verify
// against DIR/ca.pem). --scenario serves the accounts, device tasks, versions
// and device descriptions of a scenario file (see LoadAccountScript);
// --script then adds or replaces single actions' behaviours; --images serves
// the image data stream (see ImageService::installFromConfig). It prints
// "listening 127.0.0.1:<port>" once ready, then one line per request
// ("request [tls] {...}", secrets masked), and serves until SIGINT or SIGTERM;
// --record then writes every request it received, one JSON line each
// (secrets masked).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/protocol/object-reader.h"
#include "testbed/nas/accounts/nas-account-actions.h"
#include "testbed/nas/image-service.h"
#include "testbed/nas/sim-nas.h"
#include "testbed/nas/test-certs.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
    fprintf(stderr,
            "usage: sim-nas [--port N] (--cert PEM --key PEM | --certs-dir DIR) [--scenario FILE] [--script FILE]"
            " [--images FILE]"
            " [--record FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    testbed::SimNas::Options options;
    std::string certs_dir, scenario_path, script_path, images_path, record_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--port") {
            char* end = nullptr;
            const unsigned long port = strtoul(value.c_str(), &end, 10);
            if (*end != '\0' || port > 65535) return usage();
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--cert") {
            options.cert_path = value;
        } else if (arg == "--key") {
            options.key_path = value;
        } else if (arg == "--certs-dir") {
            certs_dir = value;
        } else if (arg == "--scenario") {
            scenario_path = value;
        } else if (arg == "--script") {
            script_path = value;
        } else if (arg == "--images") {
            images_path = value;
        } else if (arg == "--record") {
            record_path = value;
        } else {
            return usage();
        }
    }

    testbed::TestCertificates certs;
    if (!certs_dir.empty()) {
        if (!certs.generate(certs_dir)) {
            fprintf(stderr, "sim-nas: cannot create certificates in %s\n", certs_dir.c_str());
            return 1;
        }
        options.cert_path = certs.localhost.cert_path;
        options.key_path = certs.localhost.key_path;
    }
    if (options.cert_path.empty() || options.key_path.empty()) return usage();

    testbed::SimNas nas(options);
    if (!scenario_path.empty()) {
        testbed::NasAccountScript scenario;
        std::string error;
        if (!testbed::LoadAccountScript(scenario_path, scenario, error)) {
            fprintf(stderr, "sim-nas: %s\n", error.c_str());
            return 1;
        }
        testbed::installAccountActions(nas, scenario);
    }
    if (!script_path.empty()) {
        std::ifstream in(script_path);
        std::stringstream text;
        text << in.rdbuf();
        PObject script;
        std::string error;
        if (!in || !ObjectReader::fromString(text.str(), script)) {
            fprintf(stderr, "sim-nas: cannot read the script %s\n", script_path.c_str());
            return 1;
        }
        if (!testbed::LoadNasScript(nas, script, error)) {
            fprintf(stderr, "sim-nas: %s\n", error.c_str());
            return 1;
        }
    }

    std::shared_ptr<testbed::ImageService> images;
    if (!images_path.empty()) {
        std::ifstream in(images_path);
        std::stringstream text;
        text << in.rdbuf();
        PObject config;
        std::string error;
        if (!in || !ObjectReader::fromString(text.str(), config)) {
            fprintf(stderr, "sim-nas: cannot read the images %s\n", images_path.c_str());
            return 1;
        }
        images = testbed::ImageService::installFromConfig(nas, config, error);
        if (!images) {
            fprintf(stderr, "sim-nas: %s\n", error.c_str());
            return 1;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (nas.start() != 0) {
        fprintf(stderr, "sim-nas: cannot listen on 127.0.0.1:%u\n", options.port);
        return 1;
    }
    printf("listening %s:%u\n", nas.address().c_str(), nas.port());
    if (!certs_dir.empty()) printf("ca %s\n", certs.caPath().c_str());
    fflush(stdout);

    size_t shown = 0;
    while (!g_stop) {
        // Woken by the next request; the time-out only bounds how late a stop signal is seen.
        if (!nas.waitForRequests(shown + 1, std::chrono::milliseconds(100))) continue;
        // Only the new requests are copied: the work per request stays the same however long the NAS serves.
        for (const auto& r : nas.requestsFrom(shown)) {
            printf("request %s %s\n", r.tls ? "[tls]" : "[clear]", r.request.toString().c_str());
            ++shown;
        }
        fflush(stdout);
    }
    nas.stop();

    if (!record_path.empty()) {
        std::ofstream out(record_path, std::ios::trunc);
        for (const auto& r : nas.requests())
            out << r.request.toJsonString() << '\n';
        if (!out) {
            fprintf(stderr, "sim-nas: cannot write %s\n", record_path.c_str());
            return 1;
        }
    }
    return 0;
}
