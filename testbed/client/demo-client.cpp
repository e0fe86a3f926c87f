// demo-client: sends one request (JSON text) to recovery-daemon's socket and
// prints the answer readably.
//
//   demo-client [--socket PATH] [--brief] [--check | --expect-code N] '{"action": "get_system_info"}'
//
// --check: exit 1 when the answer is null or carries "error"/"error_code"
// (other than 1). --expect-code N: exit 0 only when "error_code" is N.
// --brief: no echo of the request, and the answer as one line per member
// (nested values summed up) instead of the whole of it.
// Exit 2 when the daemon cannot be reached or does not answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/ipc/ipc.h"
#include "lib/paths.h"
#include "lib/protocol/object-reader.h"
#include "lib/protocol/pobject.h"

namespace {
void usage() {
    std::fprintf(stderr, "usage: demo-client [--socket PATH] [--brief] [--check | --expect-code N] '<request JSON>'\n");
}

// A value in a few words: scalars as they are, containers by their size.
std::string summary(const std::string& key, const PObject& value) {
    if (key == "local_layout_str" && value.isString())
        return std::to_string(value.asString().size()) + " bytes of layout JSON";
    if (value.isArray()) return std::to_string(value.asArray().size()) + " entries";
    if (value.isBuffer()) return std::to_string(value.asBuffer().length()) + " bytes";
    if (value.isMap()) {
        std::string text;
        for (const auto& [name, member] : value.asMap()) {
            if (text.size() > 100) return text + ", ...";
            const bool nested = member.isMap() || member.isArray() || member.isBuffer();
            text += (text.empty() ? "" : ", ") + name + " " +
                    (PObject::isMaskedKey(name) ? std::string("********")
                     : nested                   ? "(" + summary(name, member) + ")"
                                                : member.toString());
        }
        return text;
    }
    return value.toString();
}

void printBrief(const PObject& answer) {
    if (!answer.isMap()) {
        std::printf("   %s\n", answer.toString().c_str());
        return;
    }
    for (const auto& [key, value] : answer.asMap())
        std::printf("   %s: %s\n", key.c_str(), PObject::isMaskedKey(key) ? "********" : summary(key, value).c_str());
}

// A text member that holds JSON (the local layout) is shown as JSON, not as one long line.
void printAnswer(const PObject& answer) {
    PObject shown = answer;
    std::string layout;
    const PObject& view = answer;
    if (view.isMap() && view["local_layout_str"].isString()) {
        layout = view["local_layout_str"].asString();
        shown["local_layout_str"] = "(" + std::to_string(layout.size()) + " bytes of layout JSON, below)";
    }
    std::printf("%s\n", shown.toPrettyString().c_str());
    // Device descriptions travel as byte buffers of JSON text: show their start.
    for (const auto& [version, spec] : view["device_specs"].asMap()) {
        if (spec.isBuffer()) {
            const std::string text(spec.asBuffer().data(), spec.asBuffer().length());
            std::printf("device_specs[%s]: %.160s%s\n", version.c_str(), text.c_str(), text.size() > 160 ? " ..." : "");
        }
    }
    if (!layout.empty()) {
        std::printf("local_layout_str:\n%s\n", layout.c_str());
    }
}
}  // namespace

int main(int argc, char** argv) {
    std::string socketPath = Paths::getInstance().rooted("/tmp/tarvelon-sfb-recoveryd.sock");
    bool check = false;
    bool brief = false;
    bool expect = false;
    long expected = 0;
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            socketPath = argv[++i];
        } else if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (std::strcmp(argv[i], "--brief") == 0) {
            brief = true;
        } else if (std::strcmp(argv[i], "--expect-code") == 0 && i + 1 < argc) {
            expect = true;
            expected = std::strtol(argv[++i], nullptr, 0);
        } else if (text.empty() && argv[i][0] != '-') {
            text = argv[i];
        } else {
            usage();
            return 2;
        }
    }
    PObject request;
    if (text.empty() || !ObjectReader::fromString(text, request) || !request.isMap()) {
        std::fprintf(stderr, "demo-client: the request must be a JSON object\n");
        usage();
        return 2;
    }
    if (!brief) std::printf(">>> %s\n", request.toString().c_str());
    IPCSender sender;
    if (sender.connect(socketPath) != 0) {
        std::fprintf(stderr, "demo-client: cannot connect to %s\n", socketPath.c_str());
        return 2;
    }
    PObject answer;
    if (sender.send(request, true, answer) != 0) {
        std::fprintf(stderr, "demo-client: no answer from %s\n", socketPath.c_str());
        return 2;
    }
    if (brief) {
        printBrief(answer);
    } else {
        std::printf("<<< ");
        printAnswer(answer);
    }

    const bool hasCode = answer.hasMember("error_code");
    const long code = hasCode ? static_cast<long>(answer["error_code"].asInt64()) : 1;
    if (expect) {
        if (!hasCode || code != expected) {
            std::fprintf(stderr, "demo-client: expected error_code %ld, got %s\n", expected,
                         hasCode ? std::to_string(code).c_str() : "none");
            return 1;
        }
        return 0;
    }
    if (check && (answer.isNull() || (hasCode && code != 1) || answer.hasMember("error"))) {
        std::fprintf(stderr, "demo-client: the answer reports a failure\n");
        return 1;
    }
    return 0;
}
