// The simulated Mac's privacy database: the file under a root folder (as
// STOWMERE_ROOT gives it) that says which programs may read protected files.
// A Mac may have none at all; the tests write one when a case needs it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace testbed {

// One row of the database's "access" table: service, client, auth_value
// (2 is allowed).
using PrivacyRow = std::tuple<std::string, std::string, int>;

// The database's path under `root`.
std::string privacyDatabasePath(const std::string& root);

// Writes the database under `root` with these rows, replacing one already
// there. false when it could not be written.
bool writePrivacyDatabase(const std::string& root, const std::vector<PrivacyRow>& rows);

// The row that grants recovery-daemon full disk access (or, with another
// value, refuses it).
PrivacyRow fullDiskAccessRow(int authValue = 2);

}  // namespace testbed
