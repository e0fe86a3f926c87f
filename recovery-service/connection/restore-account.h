// RestoreAccount: the NAS account a restore started with. "start_recovery"
// copies the signed-in account's two pooled connections here once the NAS has
// opened the task; every NAS exchange of that restore (its data streams, the
// prefetcher's, the used-block bitmap, the saved task and the final report)
// takes them from here until the restore's end. A later sign-in replaces the
// daemon's account for the wizard's own requests only.
#pragma once

#include <mutex>

#include "lib/connection/connection.h"

class RestoreAccount {
public:
    static RestoreAccount& getInstance();

    RestoreAccount(const RestoreAccount&) = delete;
    RestoreAccount& operator=(const RestoreAccount&) = delete;

    // Copies ConnectionManager's connections (the pools are shared, not rebuilt).
    void take();
    // The restore has ended: back to the signed-in account.
    void release();
    bool isTaken();
    // The restore's encrypted or plaintext connection; without a restore, the
    // signed-in account's.
    Connection connection(bool encrypted);

private:
    RestoreAccount() = default;
    ~RestoreAccount() = default;

    std::mutex m_mutex;
    bool m_taken = false;
    Connection m_plaintext;
    Connection m_encrypted;
};
