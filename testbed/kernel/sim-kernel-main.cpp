// sim-kernel [--exit-with-parent] [--load <bundle>]...: the simulated kernel of
// the simulated Mac. With --exit-with-parent it belongs to the process that
// started it: it shuts down when that process ends (a test that crashed leaves
// no kernel behind) or signals it, and a signal from any other process is
// reported on standard output and ignored.
// Reads STOWMERE_ROOT (its sockets live under it) and STOWMERE_MAC_STATE;
// runs until SIGTERM or SIGINT, then unloads everything.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sim-kernel.h"

int main(int argc, char** argv) {
    // A kernel's allocator hands freed memory out again: the extension's read
    // cache frees an answer of 2 MiB for every one it takes in, and a user
    // process that gave each back to the system would fault every page of the
    // next one in again (about 5 ms per answer on a virtual machine).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const char* root = std::getenv("STOWMERE_ROOT");
    if (root == nullptr || *root == 0) {
        std::cerr << "sim-kernel: STOWMERE_ROOT is not set\n";
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    pid_t parent = 0;  // with --exit-with-parent, the process that started it
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-with-parent") == 0) {
            parent = getppid();
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) {
                return 0;
            }
        }
    }
    iokit_host::setLogSink([](const char* line) { std::cerr << "kernel: " << line; });

    simkernel::SimKernel kernel(root);
    std::string error;
    if (!kernel.start(error)) {
        std::cerr << "sim-kernel: " << error << "\n";
        return 1;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--load") == 0) {
            simkernel::LoadedBundle bundle;
            if (!kernel.loadBundle(argv[++i], bundle, error)) {
                std::cerr << "sim-kernel: " << error << "\n";
                return 1;
            }
        }
    }
    std::cout << "sim-kernel: ready" << std::endl;
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&signals, &info) < 0) {
            continue;
        }
        // Process ids are reused: another program that signals a pid it kept
        // after that process ended must not stop a test's kernel. The parent's
        // own signal, its death signal and the terminal's are obeyed.
        const bool stranger = info.si_code == SI_USER && info.si_pid != parent;
        if (parent != 0 && stranger && getppid() == parent) {
            std::cout << "sim-kernel: ignored signal " << info.si_signo << " from pid " << info.si_pid << std::endl;
            continue;
        }
        break;
    }
    kernel.shutdown();
    return 0;
}
