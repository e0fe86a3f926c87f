// Starts the Mac's tools the wizard hands work to ("open", "osascript"),
// detached. The tools' paths are fixed macOS paths placed under the root
// override, so a test's root can hold recording stand-ins.
#pragma once

#include <QString>
#include <QStringList>

namespace ToolLauncher {

constexpr const char* kOpen = "/usr/bin/open";
constexpr const char* kOsascript = "/usr/bin/osascript";

// The path a tool is started from.
QString toolPath(const char* tool);
// Starts the tool detached; false when it could not be started.
bool startDetached(const char* tool, const QStringList& arguments);

}  // namespace ToolLauncher
