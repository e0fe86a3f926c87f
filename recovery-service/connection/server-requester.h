// One-shot requests to the NAS under the signed-in account: borrow a pooled
// channel, add the agent header and the credentials, send, wait for the
// answer and keep the account's pinned certificate signature up to date.
// A NAS refusal arrives as a successful exchange whose answer holds
// {"error": {"code", "reason"}}; the caller checks it (NasResult::read).
// The exchange itself is NasExchange's (lib/connection/nas-exchange.h).
#pragma once

#include <set>
#include <string>

#include "lib/protocol/pobject.h"

class ServerRequester {
public:
    static constexpr int kDefaultTimeout = 10;

    ServerRequester() = default;

    void setDefaultLocation(const std::string& path) { m_default_location = path; }
    void setTimeout(int seconds) { m_timeout = seconds; }
    // Sends under the running restore's account (RestoreAccount), not the
    // signed-in one, and pins nothing into the signed-in account.
    void useRestoreAccount() { m_restore = true; }

    // 0, or a negative transport code (or the failed folder creation). The
    // request gains the header, "username" and "password".
    int requestServer(PObject& request, PObject& response, bool encrypted);

private:
    std::string m_default_location;
    int m_timeout = kDefaultTimeout;
    bool m_restore = false;
};

int requestServer(PObject& request, PObject& response, bool encrypted, int timeout,
                  const std::string& receive_directory);

// Sends again while the answer's error code is one of retry_codes, up to
// `tries` sends. A transport failure is returned at once. When the last try
// still answers a retry code the result is -1 with that answer, never 0.
int requestServer(PObject& request, PObject& response, const std::set<int>& retry_codes, int tries, bool encrypted,
                  int timeout);
