#pragma once

struct IOLock;
typedef struct IOLock IOLock;

IOLock* IOLockAlloc(void);
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);
bool IOLockTryLock(IOLock* lock);

#include <kern/clock.h>

enum { THREAD_UNINT = 0, THREAD_INTERRUPTIBLE = 1, THREAD_ABORTSAFE = 2 };
enum { THREAD_AWAKENED = 0, THREAD_TIMED_OUT = 1, THREAD_INTERRUPTED = 2 };
// Sleeps on `event` with the lock held by the caller: the lock is given up
// while asleep and held again on return. THREAD_AWAKENED after a wake-up of
// the event (a sleeper may also wake without one and must look again),
// THREAD_TIMED_OUT at the deadline (clock_interval_to_deadline).
int IOLockSleepDeadline(IOLock* lock, void* event, AbsoluteTime deadline, unsigned int interType);
// Wakes the sleepers on `event` of this lock (all, or the one asleep longest
// with oneThread); called with the lock held. Sleepers on other events sleep on.
void IOLockWakeup(IOLock* lock, void* event, bool oneThread);
