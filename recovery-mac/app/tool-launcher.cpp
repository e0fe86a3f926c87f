/*
 * Resolves a tool's path under the root override and starts it as a process that can outlive the
 * wizard.
 */
#include "recovery-mac/app/tool-launcher.h"

#include <QProcess>

#include "lib/paths.h"

namespace ToolLauncher {

QString toolPath(const char* tool) { return QString::fromStdString(Paths::getInstance().rooted(tool)); }

bool startDetached(const char* tool, const QStringList& arguments) {
    return QProcess::startDetached(toolPath(tool), arguments);
}

}  // namespace ToolLauncher
