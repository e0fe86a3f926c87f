// Points the daemon's connection settings (ConnectionManager) at a simulated
// NAS on 127.0.0.1, as the sign-in would: account "admin", its certificate
// taken although no authority vouches for it.
#pragma once

#include <cstdint>
#include <string>

#include "lib/connection/connection-info.h"

namespace testbed {

// The account the tests sign in with; an empty password makes the data
// stream a plain one.
ConnectionInfo simulatedNasAccount(uint16_t port, const std::string& password = "pw");

// Makes simulatedNasAccount(port, password) the signed-in account.
void useSimulatedNas(uint16_t port, const std::string& password = "pw");

}  // namespace testbed
