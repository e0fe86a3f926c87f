// Simulated asr: "asr restore --source S --target T ... --puppetstring"
// prints machine-readable progress, scripted by the state's "asr" object:
//   "volumes": volumes copied (1)          "steps": PINF percentages ([25,50,75,100])
//   "line_delay_ms": pause between lines   "split": write each line in two parts
//   "hang_ms": pause after the first PINF  "complete_volumes": PSTP lines printed (all)
//   "extra_volumes": PSTP lines beyond the volumes (as if asr named more)
//   "stdout_extra"/"stderr": texts at the end   "exit": exit code (0)
//   "spawn_child": start a helper process in asr's group; both pids are
//   written to "pid_file" (default: state path + ".asr.pids").
// A finished copy is recorded in the state's "asr_restores".
#include "tool-common.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

void pause(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

struct Script {
    int lineDelay = 0;
    bool split = false;
};

void emit(const Script& script, const std::string& line) {
    std::string text = line + "\n";
    if (script.split && text.size() > 3) {
        size_t half = text.size() / 2;
        std::fwrite(text.data(), 1, half, stdout);
        std::fflush(stdout);
        pause(script.lineDelay > 0 ? script.lineDelay : 30);
        std::fwrite(text.data() + half, 1, text.size() - half, stdout);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
    pause(script.lineDelay);
}

std::string option(const std::vector<std::string>& a, const std::string& name) {
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (a[i] == name) {
            return a[i + 1];
        }
    }
    return "";
}

int intOr(const Json::Value& v, int fallback) { return v.isInt() ? v.asInt() : fallback; }

}  // namespace

int main(int argc, char** argv) {
    Json::Value state;
    std::string line;
    {
        testbed::StateLock lock;
        int early = testbed::begin(argc, argv, state, line);
        if (early >= 0) {
            return early;
        }
    }
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty() || a[0] != "restore" || option(a, "--source").empty() || option(a, "--target").empty()) {
        std::cerr << "asr: usage: asr restore --source device --target device [options]\n";
        return 64;
    }
    const Json::Value cfg = state["asr"];
    Script script;
    script.lineDelay = intOr(cfg["line_delay_ms"], 0);
    script.split = cfg["split"].asBool();

    if (cfg["spawn_child"].asBool()) {
        pid_t parent = getpid();
        pid_t child = fork();
        if (child == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            while (getppid() == parent) {
                pause(50);
            }
            _exit(0);
        }
        std::string pidFile =
            cfg["pid_file"].isString() ? cfg["pid_file"].asString() : testbed::statePath() + ".asr.pids";
        std::ofstream(pidFile) << parent << "\n" << child << "\n";
    }

    const int volumes = intOr(cfg["volumes"], 1);
    const int complete = intOr(cfg["complete_volumes"], volumes);
    const int extra = intOr(cfg["extra_volumes"], 0);
    std::vector<int> steps;
    if (cfg["steps"].isArray()) {
        for (const Json::Value& step : cfg["steps"]) {
            steps.push_back(step.asInt());
        }
    } else {
        steps = {25, 50, 75, 100};
    }

    emit(script, "XSTA\tstart\t" + option(a, "--source"));
    emit(script, "PSTT\tcopy\tvolumes " + std::to_string(volumes));
    bool hung = false;
    for (int v = 0; v < volumes + extra; ++v) {
        for (int step : steps) {
            emit(script, "PINF\t" + std::to_string(step) + "\tpercent");
            if (!hung) {
                hung = true;
                pause(intOr(cfg["hang_ms"], 0));
            }
        }
        if (v < complete || v >= volumes) {
            emit(script, "PSTP\tstop\tvolume " + std::to_string(v));
        }
    }
    if (cfg["stdout_extra"].isString()) {
        emit(script, cfg["stdout_extra"].asString());
    }
    if (cfg["stderr"].isString()) {
        std::cerr << cfg["stderr"].asString() << std::flush;
    }
    int exitCode = intOr(cfg["exit"], 0);
    if (exitCode == 0) {
        testbed::StateLock lock;
        Json::Value fresh;
        testbed::loadState(fresh);
        Json::Value record(Json::objectValue);
        record["source"] = option(a, "--source");
        record["target"] = option(a, "--target");
        record["to_snapshot"] = option(a, "--toSnapshot");
        record["from_snapshot"] = option(a, "--fromSnapshot");
        fresh["asr_restores"].append(record);
        testbed::saveState(fresh);
    }
    return exitCode;
}
