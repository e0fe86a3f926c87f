// Reads what a child started by Executor::popen2 (mode "r") writes, for
// runners that act on its output while it runs.
#pragma once

#include "lib/executor/executor.h"

#include <cstdio>
#include <functional>
#include <string>

// Names a failure is logged under: the component and what the child is
// ("terminate <process> process").
struct ChildOutputLog {
    const char* component;
    const char* process;
};

using ChildOutputSink = std::function<void(const std::string& chunk)>;

// Makes both streams non-blocking and reads them until both close, passing
// every chunk to onOutput (standard output) or onError (standard error). The
// child's group is terminated when the executor is aborted or a stream
// cannot be read. Returns the child's result (see CommandResult::ret), or -1
// when it did not run to its end. The caller still closes the streams.
int readChildOutput(Executor& executor, int pid, FILE* out, FILE* err, const ChildOutputSink& onOutput,
                    const ChildOutputSink& onError, const ChildOutputLog& log);
