#include "service-control/service-control.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "lib/ipc/ipc.h"
#include "lib/paths.h"

namespace servicecontrol {

namespace {

bool carriesSecret(const PObject& request) {
    if (!request.isMap()) return false;
    for (const auto& entry : request.asMap())
        if (PObject::isMaskedKey(entry.first)) return true;
    return false;
}

int invalidArgument(FILE* err) {
    fprintf(err, "Invalid argument\n");
    fprintf(err,
            "usage: service-control CreateHiddenUser <user name> [<password>]\n"
            "       service-control RemoveHiddenUser\n"
            "       service-control RemoveKeychain Agent|Recovery\n"
            "Without <password>, CreateHiddenUser reads it from standard input.\n");
    return kExitInvalidArgument;
}

// Both hidden-user commands go to the backup agent, which answers as it sees
// fit: a completed exchange is the success.
int askBackupAgent(const PObject& request, FILE* err) {
    PObject reply;
    if (queryService(request, reply, Paths::getInstance().rooted(kBackupAgentSocket), err) != 0) {
        fprintf(err, "Failed to send request to backup service\n");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int queryService(const PObject& request, PObject& reply, const std::string& path, FILE* err) {
    IPCSender sender;
    // An empty path would name an abstract socket that anyone may bind.
    if (path.empty() || sender.connect(path) != 0) {
        fprintf(err, "Failed to connect to service at '%s'\n", path.c_str());
        return -1;
    }
    // A password goes only to the real service, never to a look-alike that
    // an ordinary user put on the socket path.
    if (carriesSecret(request) && sender.verifyPeerIsRoot() != 0) {
        fprintf(err, "Refused to send the password: the service at '%s' does not run as root\n", path.c_str());
        return -1;
    }
    if (sender.send(request) != 0) {
        fprintf(err, "Failed to send request to service '%s'\n", request.toString().c_str());  // secrets masked
        return -1;
    }
    if (sender.recv(reply) != 0) {
        fprintf(err, "Failed to recv response from service\n");
        return -1;
    }
    return 0;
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

int run(const std::vector<std::string>& args, const PasswordSource& password, FILE* err) {
    if (args.empty()) return invalidArgument(err);
    const std::string& command = args[0];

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
        return askBackupAgent(request, err);
    }

    if (command == "RemoveHiddenUser") {
        PObject request;
        request["action"] = "remove_secure_token";
        return askBackupAgent(request, err);
    }

    if (command == "RemoveKeychain") {
        if (args.size() < 2) return invalidArgument(err);
        // Any other kind leaves the path empty: the connection fails.
        std::string path;
        if (args[1] == "Agent") {
            path = Paths::getInstance().rooted(kBackupAgentSocket);
        } else if (args[1] == "Recovery") {
            path = Paths::getInstance().rooted(kRecoverySocket);
        }
        PObject request;
        request["action"] = "remove_credential";
        PObject reply;
        if (queryService(request, reply, path, err) != 0) {
            fprintf(err, "Failed to send remove_keychain request\n");
            return kExitFailed;
        }
        if (reply.hasMember("error")) {
            fprintf(err, "Failed to remove keychain\n");
            return kExitFailed;
        }
        return kExitOk;
    }

    return invalidArgument(err);
}

}  // namespace servicecontrol
