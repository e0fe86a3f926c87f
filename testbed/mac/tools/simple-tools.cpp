// The small tools of the simulated Mac, one program per tool: the program's
// name picks the tool (see CMakeLists.txt, which builds this file once per name).
#include "tool-common.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "macos-compat/IOKit/user/iokit-wire.h"

namespace {

// The tools answer from one shared JSON state. main takes the state lock, testbed::begin fills in
// the state and the command line, and the first word of that line picks the function to run. That
// function reads its section of the state, prints its answer and returns the exit code. Tools that
// change the state save it themselves while main still holds the lock. arch and sudo take another
// path: they hold the lock just for testbed::begin, then replace their process with the requested
// program.
std::vector<std::string> args(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

// Works on a reference into the state, so the caller still has to call testbed::saveState. Adding
// a value that is already listed changes nothing, which lets a command be repeated without growing
// the list.
void appendUnique(Json::Value& list, const std::string& value) {
    if (!list.isArray()) {
        // A key the state does not have yet reads as null; it becomes an empty array here so that
        // the loop and the append work on the first use.
        list = Json::Value(Json::arrayValue);
    }
    for (const Json::Value& item : list) {
        if (item.asString() == value) {
            return;
        }
    }
    list.append(value);
}

// Unknown names do not stop the run: the remaining names are still printed, and the exit code is 1
// if at least one was unknown.
int sysctlTool(const std::vector<std::string>& a, Json::Value& state) {
    const Json::Value& values = state["sysinfo"]["sysctl"];
    bool valueOnly = false;
    int status = 0;
    for (const std::string& name : a) {
        if (name == "-n") {
            // Takes effect from here on, so "-n" has to come before the names it applies to.
            valueOnly = true;
            continue;
        }
        // isObject is tested first because the whole section may be absent, and isMember is meant
        // for objects.
        if (!values.isObject() || !values.isMember(name)) {
            std::cerr << "sysctl: unknown oid '" << name << "'\n";
            status = 1;
            continue;
        }
        const Json::Value& v = values[name];
        // Strings and non-negative integers have a text form here; a value of another kind prints
        // as an empty text.
        std::string text = v.isString() ? v.asString() : v.isUInt64() ? std::to_string(v.asUInt64()) : "";
        std::cout << (valueOnly ? "" : name + ": ") << text << "\n";
    }
    return status;
}

// Data types other than the hardware one are skipped silently and still give exit code 0, so a run
// without arguments prints nothing and succeeds.
int systemProfilerTool(const std::vector<std::string>& a, Json::Value& state) {
    for (const std::string& type : a) {
        if (type != "SPHardwareDataType") {
            continue;
        }
        const Json::Value& info = state["sysinfo"];
        std::cout << "Hardware:\n\n    Hardware Overview:\n\n";
        std::cout << "      Model Name: Mac\n";
        // The serial line is left out when the value is missing or empty, while the UUID line
        // below needs only a string.
        if (info["serial"].isString() && !info["serial"].asString().empty()) {
            std::cout << "      Serial Number (system): " << info["serial"].asString() << "\n";
        }
        if (info["hardware_uuid"].isString()) {
            std::cout << "      Hardware UUID: " << info["hardware_uuid"].asString() << "\n";
        }
    }
    return 0;
}

int scutilTool(const std::vector<std::string>& a, Json::Value& state) {
    if (a.size() == 2 && a[0] == "--get") {
        // ComputerName is stored under another key, "computer_name"; other names are looked up as
        // given, so "--get LocalHostName" reads sysinfo.LocalHostName.
        const Json::Value& v = state["sysinfo"][a[1] == "ComputerName" ? "computer_name" : a[1]];
        if (v.isString()) {
            std::cout << v.asString() << "\n";
            return 0;
        }
        std::cerr << a[1] << ": not set\n";
        return 1;
    }
    std::cerr << "usage: scutil --get name\n";
    return 1;
}

// Prints the entries of "system_log" in their stored order; the optional bounds are in seconds
// since 1970 and both are inclusive.
int logTool(const std::vector<std::string>& a, Json::Value& state) {
    if (a.empty() || a[0] != "show") {
        std::cerr << "usage: log show [--start @t --end @t]\n";
        return 64;
    }
    // The widest possible range, so that a missing --start or --end excludes nothing on that side.
    long long start = LLONG_MIN;
    long long end = LLONG_MAX;
    // Looks at each neighbouring pair of arguments, so other options may stand anywhere between. A
    // bound as the last word has no value and is ignored, as is a value without the leading '@'.
    for (size_t i = 1; i + 1 < a.size(); ++i) {
        if ((a[i] == "--start" || a[i] == "--end") && !a[i + 1].empty() && a[i + 1][0] == '@') {
            (a[i] == "--start" ? start : end) = std::atoll(a[i + 1].c_str() + 1);
        }
    }
    std::cout << "Timestamp                       Thread     Type        Activity             PID    TTL\n";
    for (const Json::Value& entry : state["system_log"]) {
        // An entry without an integer time counts as second 0 for its stamp, but the range test
        // below does not apply to it, so it is printed for any range.
        long long t = entry["time"].isInt64() ? entry["time"].asInt64() : 0;
        // With --start @100 --end @200, entries at 100 and 200 are printed and those at 99 and 201
        // are not.
        if (entry["time"].isInt64() && (t < start || t > end)) {
            continue;
        }
        char stamp[64] = "1970-01-01 00:00:00";
        time_t tt = static_cast<time_t>(t);
        struct tm tmv;
        // The stamp is in UTC, matching the fixed +0000 printed after it; if the conversion fails,
        // the preset 1970 text stays.
        if (gmtime_r(&tt, &tmv) != nullptr) {
            strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tmv);
        }
        std::cout << stamp << ".000000+0000 0x1 Default 0x0 0 0 " << entry["text"].asString() << "\n";
    }
    return 0;
}

// Every argument is looked up as a path. Options such as "+f" and "--" need no parsing, because
// they simply have no entry in the "lsof" section. The exit code is 0 as soon as one argument has
// an entry, else 1.
int lsofTool(const std::vector<std::string>& a, Json::Value& state) {
    int status = 1;
    for (const std::string& path : a) {
        const Json::Value& text = state["lsof"][path];
        if (text.isString()) {
            std::cout << text.asString();
            status = 0;
        }
    }
    return status;
}

// Accepts exactly "-i off -d VOLUME" and records the volume in "spotlight_off", where a test can
// look for it.
int mdutilTool(const std::vector<std::string>& a, Json::Value& state) {
    if (a.size() == 4 && a[0] == "-i" && a[1] == "off" && a[2] == "-d") {
        appendUnique(state["spotlight_off"], a[3]);
        testbed::saveState(state);
        std::cout << a[3] << ":\n\tIndexing and searching disabled.\n";
        return 0;
    }
    std::cerr << "mdutil: unsupported arguments\n";
    return 1;
}

// Accepts exactly "addexclusion -v VOLUME" and records it in "tm_excluded"; success prints
// nothing.
int tmutilTool(const std::vector<std::string>& a, Json::Value& state) {
    if (a.size() == 3 && a[0] == "addexclusion" && a[1] == "-v") {
        appendUnique(state["tm_excluded"], a[2]);
        testbed::saveState(state);
        return 0;
    }
    std::cerr << "tmutil: unsupported arguments\n";
    return 1;
}

// The answer comes from the "fsck" section, keyed by the device as typed; a device without an
// entry there passes the check.
int fsckTool(const std::vector<std::string>& a, Json::Value& state) {
    // rfind with position 0 is a prefix test, so "-l" and "-ln" both pass.
    if (a.size() != 2 || a[0].rfind("-l", 0) != 0) {
        std::cerr << "usage: fsck_apfs -ln device\n";
        return 8;
    }
    const Json::Value& text = state["fsck"][a[1]];
    if (text.isString()) {
        std::cout << text.asString();
        // The exit code follows the stored text: "error: inode 12 is broken" gives 8, a text
        // without the word "error" gives 0.
        return text.asString().find("error") == std::string::npos ? 0 : 8;
    }
    std::cout << "** Checking volume " << a[1] << ".\n** The volume " << a[1] << " appears to be OK.\n";
    return 0;
}

// Applies the keystroke script that the default-mount-entry commands feed vi.
int vifsTool(Json::Value& state) {
    const std::string script = testbed::readStdin();
    std::vector<std::string> lines;
    for (const Json::Value& line : state["fstab"]) {
        lines.push_back(line.asString());
    }
    bool saved = false;
    size_t pos = 0;
    while (pos < script.size()) {
        // Delete command ":g/PATTERN/d". For ":g/UUID=ABC/d\n:wq\n" the pattern spans 3 to 11, and
        // reading goes on at 14, the start of ":wq".
        if (script.compare(pos, 3, ":g/") == 0) {
            size_t end = script.find("/d\n", pos + 3);
            if (end == std::string::npos) {
                // A command without its end leaves the loop with saved still false, so nothing is
                // written.
                break;
            }
            std::string pattern;
            for (size_t i = pos + 3; i < end; ++i) {
                // A backslash is dropped and the character after it kept, which turns "\/" back
                // into "/". The pattern is then matched as plain text, not as a regular
                // expression.
                if (script[i] == '\\' && i + 1 < end) {
                    ++i;
                }
                pattern += script[i];
            }
            std::vector<std::string> kept;
            for (const std::string& line : lines) {
                if (line.find(pattern) == std::string::npos) {
                    kept.push_back(line);
                }
            }
            lines.swap(kept);
            pos = end + 3;
        } else if (script.compare(pos, 3, "GA\n") == 0) {
            size_t end = script.find('\x1b', pos + 3);
            if (end == std::string::npos) {
                break;
            }
            std::string text = script.substr(pos + 3, end - pos - 3);
            size_t from = 0;
            // Splits the inserted text at newlines and drops empty lines. The <= lets a text
            // ending in a newline make one last pass with an empty line, which then leaves the
            // loop.
            while (from <= text.size()) {
                size_t nl = text.find('\n', from);
                std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
                if (!line.empty()) {
                    lines.push_back(line);
                }
                if (nl == std::string::npos) {
                    break;
                }
                from = nl + 1;
            }
            pos = end + 1;
        } else if (script.compare(pos, 3, ":wq") == 0) {
            saved = true;
            break;
        } else {
            // Other characters, such as the newline after a command, are stepped over one at a
            // time.
            ++pos;
        }
    }
    if (!saved) {
        std::cerr << "vifs: file not written\n";
        return 1;
    }
    state["fstab"] = Json::Value(Json::arrayValue);
    for (const std::string& line : lines) {
        state["fstab"].append(line);
    }
    testbed::saveState(state);
    return 0;
}

// An entry of "kexts" is either a plain bundle name, shown as version 2.0, or an object with its
// own bundle and version.
int kextstatTool(Json::Value& state) {
    std::cout << "Index Refs Address            Size       Wired      Name (Version) UUID <Linked Against>\n";
    int index = 200;
    for (const Json::Value& kext : state["kexts"]) {
        // Bundles the simulated kernel loaded carry their own version.
        const std::string bundle = kext.isObject() ? kext["bundle"].asString() : kext.asString();
        const std::string version = kext.isObject() ? kext["version"].asString() : "2.0";
        std::cout << "  " << index++ << "    0 0xffffff7f80000000 0x10000    0x10000    " << bundle << " (" << version
                  << ") 00000000-0000-0000-0000-000000000000 <8 6 5 3>\n";
    }
    return 0;
}

// Asks the simulated kernel, when one runs under the root, to load the bundle.
// Returns -1 when there is no simulated kernel, else the exit code.
int loadInSimulatedKernel(const std::string& path, Json::Value& state) {
    // Without the variable the socket path is used as it stands, from the file system's root.
    const char* root = std::getenv("STOWMERE_ROOT");
    const std::string socketPath = std::string(root != nullptr ? root : "") + iokit_wire::kSocketPath;
    sockaddr_un addr{};
    struct stat st;
    // >= keeps room for the closing zero byte, which the copy below includes. A path that is too
    // long or does not exist counts as no kernel.
    if (socketPath.size() >= sizeof(addr.sun_path) || stat(socketPath.c_str(), &st) != 0) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // A socket file nobody listens on also gives -1, so the caller falls back to its own
    // bookkeeping.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    char absolute[PATH_MAX];
    // The path is resolved here because the process at the other end would read a relative path
    // against its own working directory.
    const std::string full = realpath(path.c_str(), absolute) != nullptr ? absolute : path;
    iokit_wire::Request r{};
    r.magic = iokit_wire::kMagic;
    r.op = 5;
    r.structInSize = full.size();
    iokit_wire::Reply reply{};
    std::string text;
    // The order is the protocol: request header, path bytes, then a reply header that tells how
    // many text bytes follow. The && chain stops at the first short transfer, MSG_NOSIGNAL turns a
    // closed peer into an error instead of a signal, and the size limit bounds the buffer
    // allocated below.
    bool ok = ::send(fd, &r, sizeof(r), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(r)) &&
              ::send(fd, full.data(), full.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(full.size()) &&
              ::recv(fd, &reply, sizeof(reply), MSG_WAITALL) == static_cast<ssize_t>(sizeof(reply)) &&
              reply.structOutSize < 65536;
    if (ok) {
        text.resize(reply.structOutSize);
        ok = text.empty() || ::recv(fd, text.data(), text.size(), MSG_WAITALL) == static_cast<ssize_t>(text.size());
    }
    ::close(fd);
    // On refusal the kernel's text is shown as the message, or a general one when it sent none.
    if (!ok || reply.ret != 0) {
        std::cerr << (text.empty() ? "Can't load " + full + "." : text) << "\n";
        return 71;
    }
    // On success the text is "BUNDLE VERSION": "com.a.b 2.1" splits at the first space into
    // "com.a.b" and "2.1". Without a space it is all bundle and the version is empty.
    const std::string bundle = text.substr(0, text.find(' '));
    const std::string version = text.find(' ') != std::string::npos ? text.substr(text.find(' ') + 1) : "";
    // The list is rebuilt without earlier entries for this bundle, in either form, so loading
    // again replaces the entry instead of adding a second one.
    Json::Value kexts(Json::arrayValue);
    for (const Json::Value& kext : state["kexts"]) {
        if ((kext.isObject() ? kext["bundle"].asString() : kext.asString()) != bundle) {
            kexts.append(kext);
        }
    }
    Json::Value entry(Json::objectValue);
    entry["bundle"] = bundle;
    entry["version"] = version;
    kexts.append(entry);
    state["kexts"] = kexts;
    testbed::saveState(state);
    return 0;
}

// A running simulated kernel decides the result; without one, the load is just noted in "kexts".
int kextloadTool(const std::vector<std::string>& a, Json::Value& state) {
    if (a.empty()) {
        std::cerr << "usage: kextload path\n";
        return 64;
    }
    // The path is the last argument, so options before it are accepted and ignored.
    const std::string& path = a.back();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::cerr << "Can't create " << path << ".\n";
        return 71;
    }
    const int kernelResult = loadInSimulatedKernel(path, state);
    // A failure of the kernel is final too; falling through would list a bundle that the kernel
    // refused.
    if (kernelResult >= 0) {
        return kernelResult;
    }
    std::string name = path;
    // Trailing slashes go first, otherwise the base name would be empty: "/tmp/X.kext/" becomes
    // "/tmp/X.kext" and then "X.kext".
    while (!name.empty() && name.back() == '/') {
        name.pop_back();
    }
    name = name.substr(name.rfind('/') + 1);
    const Json::Value& bundles = state["kext_bundles"];
    // The "kext_bundles" section has the first say, then the one built-in name, and last the
    // folder's own name serves as the bundle.
    std::string bundle = bundles[name].isString()        ? bundles[name].asString()
                         : name == "StowmereKextV2.kext" ? "com.tarvelon.stowmerekext-v2"
                                                         : name;
    appendUnique(state["kexts"], bundle);
    testbed::saveState(state);
    return 0;
}

// A state without a kernel version reads as an empty text and so counts as an Intel Mac.
bool isArmMac(const Json::Value& state) {
    return state["sysinfo"]["sysctl"]["kern.version"].asString().find("ARM64") != std::string::npos;
}

// bputil -d [-v GROUP]: the local boot policy. State "boot_policy":
// {"security_mode": "Full", "groups": {"<volume group UUID>": "Reduced"}}; a
// group without an entry of its own has the machine's mode; on an Intel Mac
// there is no policy to show.
int bputilTool(const std::vector<std::string>& a, Json::Value& state) {
    // Leaves just two forms, "-d" alone and "-d -v GROUP"; "-d -v" without a group is refused.
    if (a.empty() || a[0] != "-d" || (a.size() != 1 && (a.size() != 3 || a[1] != "-v"))) {
        std::cerr << "bputil: only -d [-v group] is simulated\n";
        return 2;
    }
    if (!isArmMac(state)) {
        std::cerr << "bputil: this machine has no local policy\n";
        return 1;
    }
    const Json::Value& policy = state["boot_policy"];
    std::string mode = policy["security_mode"].isString() ? policy["security_mode"].asString() : "Full";
    std::string group = "booted volume group";
    if (a.size() == 3) {
        group = a[2];
        if (policy["groups"][group].isString()) {
            mode = policy["groups"][group].asString();
        }
    }
    std::cout << "Local policy of the " << group << ":\n";
    std::cout << "  OS Type (ostp): macOS\n";
    std::cout << "  Security Mode (smb0): " << mode << "\n";
    // Derived from the mode, not stored: "Full" shows No, and any other mode, such as "Reduced",
    // shows Yes.
    std::cout << "  Kernel Extensions Allowed (smb2): " << (mode == "Full" ? "No" : "Yes") << "\n";
    return 0;
}

// The folder of this program: the simulated Mac's /bin and /usr/bin.
std::string toolFolder() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return "";
    }
    // readlink writes no closing zero byte, so the length it returned sets the end of the string.
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// arch -arm64|-x86_64 PROGRAM ARGS...: runs PROGRAM when the simulated Mac has
// that processor family. The programs are the simulated Mac's tools found by
// their base name in this folder; a shell (sh, zsh, bash) given "-c COMMAND"
// runs COMMAND's words the same way (no shell syntax is simulated).
int archTool(int argc, char** argv) {
    Json::Value state;
    {
        testbed::StateLock lock;  // released before the program runs: it locks the state too
        std::string line;
        int early = testbed::begin(argc, argv, state, line);
        if (early >= 0) {
            return early;
        }
    }
    std::vector<std::string> a = args(argc, argv);
    if (a.size() < 2 || (a[0] != "-arm64" && a[0] != "-x86_64")) {
        std::cerr << "Usage: arch -arm64|-x86_64 program [args ...]\n";
        return 1;
    }
    // Refuses both mismatches, -arm64 on an Intel Mac and -x86_64 on an ARM one.
    if ((a[0] == "-arm64") != isArmMac(state)) {
        std::cerr << "arch: posix_spawnp: " << a[1] << ": Bad CPU type in executable\n";
        return 1;
    }
    std::vector<std::string> words(a.begin() + 1, a.end());
    // When there is no slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole
    // word.
    const std::string shell = words[0].substr(words[0].rfind('/') + 1);
    if ((shell == "sh" || shell == "zsh" || shell == "bash") && words.size() == 3 && words[1] == "-c") {
        // The stream holds its own copy of the command, so words can be cleared and refilled from
        // it.
        std::istringstream command(words[2]);
        words.clear();
        for (std::string word; command >> word;) {
            words.push_back(word);
        }
        if (words.empty()) {
            return 0;
        }
    }
    // Just the base name counts: "/usr/bin/bputil" runs the bputil in this folder, not the program
    // at the given path.
    const std::string program = toolFolder() + "/" + words[0].substr(words[0].rfind('/') + 1);
    std::vector<char*> argvOut;
    for (std::string& word : words) {
        // These pointers go into the strings of words, which must not change between here and
        // execv.
        argvOut.push_back(word.data());
    }
    argvOut.push_back(nullptr);
    execv(program.c_str(), argvOut.data());
    // Reached only when execv failed, since on success it does not return.
    std::cerr << "arch: " << words[0] << ": not simulated\n";
    return 127;
}

// sudo: logged like every tool (injected failures included), then runs the
// command. The simulated Mac has one user, so "-u user" and other options are
// skipped; the state lock is let go first, since the command may be a tool too.
int sudoTool(int argc, char** argv) {
    {
        testbed::StateLock lock;
        Json::Value state;
        std::string line;
        const int early = testbed::begin(argc, argv, state, line);
        if (early >= 0) {
            return early;
        }
    }
    int i = 1;
    while (i < argc && argv[i][0] == '-') {
        // "-u" takes its value along, other options are one word: in "sudo -u root kextstat" i
        // goes from 1 to 3. A "-u" at the end moves i past argc, which the >= below catches.
        i += std::strcmp(argv[i], "-u") == 0 ? 2 : 1;
    }
    if (i >= argc) {
        std::cerr << "usage: sudo command\n";
        return 1;
    }
    // argv already ends in a null pointer, so its tail serves as the new argument list. A name
    // without a slash is searched in PATH.
    execvp(argv[i], argv + i);
    std::cerr << "sudo: " << argv[i] << ": command not found\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Passing a count of 1 gives the program's name without its arguments; arch and sudo must be
    // told apart before the lock below is taken.
    const std::string self = testbed::commandLine(1, argv);
    if (self == "arch") {
        return archTool(argc, argv);
    }
    if (self == "sudo") {
        return sudoTool(argc, argv);
    }
    // Held until main returns, so that reading, changing and saving the state is one step to the
    // other tools that take this lock.
    testbed::StateLock lock;
    Json::Value state;
    std::string line;
    int early = testbed::begin(argc, argv, state, line);
    // A result of 0 or more ends the run with that exit code before the tool does anything; a
    // negative one means carry on.
    if (early >= 0) {
        return early;
    }
    const std::string tool = line.substr(0, line.find(' '));
    const std::vector<std::string> a = args(argc, argv);
    if (tool == "sysctl") return sysctlTool(a, state);
    if (tool == "system_profiler") return systemProfilerTool(a, state);
    if (tool == "scutil") return scutilTool(a, state);
    if (tool == "log") return logTool(a, state);
    if (tool == "lsof") return lsofTool(a, state);
    if (tool == "mdutil") return mdutilTool(a, state);
    if (tool == "tmutil") return tmutilTool(a, state);
    if (tool == "fsck_apfs") return fsckTool(a, state);
    if (tool == "vifs") return vifsTool(state);
    if (tool == "kextstat") return kextstatTool(state);
    if (tool == "kextload") return kextloadTool(a, state);
    if (tool == "bputil") return bputilTool(a, state);
    std::cerr << tool << ": not simulated\n";
    return 127;
}
