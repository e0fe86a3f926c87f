// KernelLogger: drains the kernel extension's text log into
// "kernel_logger.txt" (appended to): each kernel line behind the local time as
// asctime writes it, its newline turned into a space.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

class IOConnect;

class KernelLogger {
public:
    static constexpr int kLineSize = 256;
    static constexpr int kLines = 500;

    KernelLogger() = default;
    ~KernelLogger();
    KernelLogger(const KernelLogger&) = delete;
    KernelLogger& operator=(const KernelLogger&) = delete;

    // No file, abort off, no path.
    void init();
    void setLogPath(const std::string& path);
    void setAbort(bool abort);
    bool isAbort();

    // Fetches and writes batches until the abort flag is set, every 0.5 s
    // unless the kernel had a full batch. Logs and returns when the file
    // cannot be opened.
    void run(IOConnect* connect);

    // Opens the log path for appending; 0 / -1. run() does it itself.
    int openLog();
    void closeLog();
    // Writes the lines of one batch (256-byte slots, the first empty slot ends
    // it). 0 when all 500 slots were filled, else 1.
    int writeLog(char* buffer);
    // The time stamp ("Thu Dec 17 01:36:14 2026 ", 25 characters) into
    // buffer (at least 26 bytes); its length.
    static int getTimeString(char* buffer);

private:
    std::mutex m_mutex;
    bool m_abort = false;
    FILE* m_file = nullptr;
    std::string m_log_path;
};
