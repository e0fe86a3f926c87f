// The daemon's log files in the working space: the folder, the level file
// and the main log, which is started anew (named by the time) at start-up
// and around each restore.
#pragma once

#include <string>

namespace daemonlog {

std::string folder();
// The level file in the working space when there is one, else the app's.
std::string levelFile();
// Points the default logger at a new main log named by the current time;
// its path, or empty when the folder or the file cannot be made.
std::string openMainLog();

}  // namespace daemonlog
