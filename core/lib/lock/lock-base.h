// Advisory inter-process locks: the abstract LockBase with a timed attempt.
#pragma once

namespace stowmere::lock {

class LockBase {
public:
    virtual ~LockBase() = default;
    // Blocks until held; 0 or -1.
    virtual int Lock() = 0;
    // One attempt without waiting; 0 when held, -1 otherwise.
    virtual int TryLock() = 0;
    virtual int Unlock() = 0;

    // Attempts every 5 ms until about time_ms have passed; 0 when held, -1
    // otherwise. A budget of 0 or less makes exactly one attempt.
    int TryLockFor(int time_ms);
};

}  // namespace stowmere::lock
