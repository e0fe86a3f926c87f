/*
 * Splits a wait into one-second steps so that a stop is noticed between them.
 */
#include "recovery-service/runner/runner.h"

#include <chrono>
#include <thread>

void Runner::sleepFor(int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (!isRunning()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
