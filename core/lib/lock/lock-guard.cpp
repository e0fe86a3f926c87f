#include "core/lib/lock/lock-guard.h"

namespace stowmere::lock {

LockGuard::LockGuard(LockBase* lock, int timeout) : lock_(lock) {
  if (lock_ == nullptr) {
    return;
  }
  locked_ = (timeout == -1 ? lock_->Lock() : lock_->TryLockFor(timeout)) == 0;
}

LockGuard::~LockGuard() {
  if (locked_) {
    lock_->Unlock();
    locked_ = false;
  }
}

}  // namespace stowmere::lock
