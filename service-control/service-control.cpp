#include "service-control/service-control.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "lib/ipc/ipc.h"
#include "lib/paths.h"

namespace servicecontrol {

namespace {

constexpr const char* kUsage =
    "usage: service-control CreateHiddenUser <user name> [<password>]\n"
    "       service-control RemoveHiddenUser\n"
    "       service-control RemoveKeychain Agent|Recovery\n"
    "       service-control --help\n"
    "Without <password>, CreateHiddenUser reads it from standard input.\n"
    "Exit status: 0 done, 2 invalid argument, 255 the service could not be reached or refused.\n";

bool carriesSecret(const PObject& request) {
    if (!request.isMap()) return false;
    for (const auto& entry : request.asMap())
        if (PObject::isMaskedKey(entry.first)) return true;
    return false;
}

int invalidArgument(FILE* err) {
    fprintf(err, "Invalid argument\n%s", kUsage);
    return kExitInvalidArgument;
}

enum class Exchange { Done, NotReached, Failed };

Exchange exchange(const PObject& request, PObject& reply, const std::string& path, FILE* err) {
    IPCSender sender;
    // An empty path would name an abstract socket that anyone may bind.
    if (path.empty() || sender.connect(path) != 0) {
        fprintf(err, "Failed to connect to service at '%s'\n", path.c_str());
        return Exchange::NotReached;
    }
    // A password goes only to the real service, never to a look-alike that
    // an ordinary user put on the socket path.
    if (carriesSecret(request) && sender.verifyPeerIsRoot() != 0) {
        fprintf(err, "Refused to send the password: the service at '%s' does not run as root\n", path.c_str());
        return Exchange::Failed;
    }
    if (sender.send(request) != 0) {
        fprintf(err, "Failed to send request to service '%s'\n", request.toString().c_str());  // secrets masked
        return Exchange::Failed;
    }
    if (sender.recv(reply) != 0) {
        fprintf(err, "Failed to recv response from service\n");
        return Exchange::Failed;
    }
    return Exchange::Done;
}

// The service's own words when it refused: its "error" member as text.
std::string refusal(const PObject& reply) {
    const PObject& error = reply["error"];
    return error.isString() ? error.asString() : error.toString();
}

struct Target {
    std::string path;
    const char* name;  // for the hint when nothing answers
};

// One request to a service. `failed` is the command's line for an exchange
// that did not complete, `refused` its line for an "error" answer.
int ask(const PObject& request, const Target& target, const char* failed, const char* refused, FILE* err) {
    PObject reply;
    const Exchange done = exchange(request, reply, target.path, err);
    if (done != Exchange::Done) {
        fprintf(err, "%s\n", failed);
        if (done == Exchange::NotReached) fprintf(err, "Is %s running?\n", target.name);
        return kExitFailed;
    }
    if (reply.hasMember("error")) {
        fprintf(err, "%s: %s\n", refused, refusal(reply).c_str());
        return kExitFailed;
    }
    return kExitOk;
}

Target backupAgent() { return {Paths::getInstance().rooted(kBackupAgentSocket), "the backup agent"}; }

}  // namespace

int queryService(const PObject& request, PObject& reply, const std::string& path, FILE* err) {
    return exchange(request, reply, path, err) == Exchange::Done ? 0 : -1;
}

std::optional<std::string> readPasswordFromStdin() {
    struct termios saved {};
    const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        // Echo goes off before the prompt shows, so nothing typed after it is echoed or lost.
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        fprintf(stderr, "Password: ");
        fflush(stderr);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fprintf(stderr, "\n");
    }
    // End of input before any character: no password was given.
    if (!got) return std::nullopt;
    return line;
}

int run(const std::vector<std::string>& args, const PasswordSource& password, FILE* out, FILE* err) {
    if (args.empty()) return invalidArgument(err);
    const std::string& command = args[0];

    if (command == "--help" || command == "-h") {
        if (args.size() != 1) return invalidArgument(err);
        fprintf(out, "%s", kUsage);
        return kExitOk;
    }

    if (command == "CreateHiddenUser") {
        // The password may stay off the command line, where every local user could read it.
        if (args.size() != 2 && args.size() != 3) return invalidArgument(err);
        std::optional<std::string> secret;
        if (args.size() == 3) {
            secret = args[2];
        } else if (password) {
            secret = password();
        }
        if (!secret) return invalidArgument(err);
        PObject request;
        request["action"] = "create_secure_token";
        request["username"] = args[1];
        request["password"] = *secret;
        return ask(request, backupAgent(), "Failed to send request to backup service",
                   "The backup agent did not create the hidden user", err);
    }

    if (command == "RemoveHiddenUser") {
        if (args.size() != 1) return invalidArgument(err);
        PObject request;
        request["action"] = "remove_secure_token";
        return ask(request, backupAgent(), "Failed to send request to backup service",
                   "The backup agent did not remove the hidden user", err);
    }

    if (command == "RemoveKeychain") {
        if (args.size() != 2) return invalidArgument(err);
        Target target;
        if (args[1] == "Agent") {
            target = backupAgent();
        } else if (args[1] == "Recovery") {
            target = {Paths::getInstance().rooted(kRecoverySocket), "recovery-daemon"};
        } else {
            return invalidArgument(err);
        }
        PObject request;
        request["action"] = "remove_credential";
        return ask(request, target, "Failed to send remove_keychain request", "Failed to remove keychain", err);
    }

    return invalidArgument(err);
}

}  // namespace servicecontrol
