// KernelLogger: drains the kernel extension's text log into
// "kernel_logger.txt" (appended to): each kernel line behind the local time as
// asctime writes it, its newline turned into a space.
#pragma once

#include "recovery-service/kext/kernel-log-reader.h"

class KernelLogger final : public KernelLogReader {
public:
    static constexpr int kLineSize = 256;
    static constexpr int kLines = 500;

    KernelLogger();

    // Opens the log path for appending; 0 / -1.
    int openLog() override;
    // Writes the lines of one batch (256-byte slots, the first empty slot ends
    // it). 0 when all 500 slots were filled, else 1.
    int writeLog(char* buffer) override;
    // The time stamp ("Thu Dec 17 01:36:14 2026 ", 25 characters) into
    // buffer (at least 26 bytes); its length.
    static int getTimeString(char* buffer);

private:
    int fetch(IOConnect& connect, char* buffer) override;
};
