// service-control: one request to a local service socket per run.
//
//   service-control CreateHiddenUser <user name> [<password>]
//   service-control RemoveHiddenUser
//   service-control RemoveKeychain Agent|Recovery
//   service-control --help
//
// The first two ask the backup agent's daemon to create or remove the hidden
// user's secure token; the third asks the backup agent's daemon or
// recovery-daemon to delete the credentials it keeps in the keychain. A
// service that answers with an "error" member has refused: its message is
// printed and the run fails.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/protocol/pobject.h"

namespace servicecontrol {

constexpr const char* kBackupAgentSocket = "/tmp/tarvelon-sfb-backupd.sock";
constexpr const char* kRecoverySocket = "/tmp/tarvelon-sfb-recoveryd.sock";

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitInvalidArgument = 2;
constexpr int kExitFailed = 255;

// One exchange on the socket at `path`: connect, send, receive. 0 or -1, with
// the reason printed on `err`. A request that carries a secret goes only to a
// service that runs as root.
int queryService(const PObject& request, PObject& reply, const std::string& path, FILE* err);

// Gives the password when the command line has none; std::nullopt when none
// could be read.
using PasswordSource = std::function<std::optional<std::string>()>;

// Reads one line from standard input; prompts on standard error, without
// echo, when standard input is a terminal.
std::optional<std::string> readPasswordFromStdin();

// The whole program: `args` without the program name. The usage asked for
// with --help goes to `out`, every other message to `err`. Returns the exit
// status.
int run(const std::vector<std::string>& args, const PasswordSource& password, FILE* out, FILE* err);

}  // namespace servicecontrol
