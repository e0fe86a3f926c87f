// recovery-wizard's only road to recovery-daemon: one request and one reply
// over a fresh connection to the service socket per call.
#pragma once

#include <string>

#include "lib/protocol/pobject.h"

// The service socket, placed under STOWMERE_ROOT when that is set.
std::string serviceSocketPath();

// Sends `request` and fills `reply`. 0 on success; -1 when the socket cannot
// be reached, the request cannot be sent (also when it carries a password or
// two-step code and the socket is not served by root) or no reply comes back.
// The reply's content is the caller's to read.
int queryService(const PObject& request, PObject& reply);

// The request or reply as printed to the log: PObject's own masking plus the
// device records' "login_password" and "agent_token", at any depth.
std::string printForLog(const PObject& value);

// Removes "login_password" and "agent_token" at any depth: secrets of the
// device records that nothing in the wizard reads.
void dropDeviceSecrets(PObject& value);
