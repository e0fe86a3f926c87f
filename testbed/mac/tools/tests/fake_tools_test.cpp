// The simulated Mac's small tools: output, state changes, command log and
// injected failures.
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testbed/support/temp-root.h"

namespace {

namespace fs = std::filesystem;

// Runs the built tools as separate processes and judges them by exit code, output, the state file
// they leave behind and the command log. SetUp writes a small state into a temporary folder and
// names it in STOWMERE_MAC_STATE, which the child processes inherit. run() starts one tool through
// the shell, and state() reads the file again afterwards. Tests that need another Mac overwrite
// the state file before their first run, and the derived fixtures do the same with a table of
// cases.
class FakeToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so no tool starts without its
        // folder.
        ASSERT_TRUE(m_tmp.ok());
        m_root = m_tmp.path();
        m_state = m_root + "/mac-state.json";
        const char* bin = std::getenv("TARV_BINARY_DIR");
        ASSERT_NE(bin, nullptr) << "run through ctest";
        // Ends in a slash because run() puts the tool's name directly behind it.
        m_bin = std::string(bin) + "/testbed/mac/bin/";
        setenv("STOWMERE_MAC_STATE", m_state.c_str(), 1);
        // The unnamed stream closes at the end of the statement, so the file is complete before a
        // tool opens it. The failure entry has "times" 1 and is meant for a single matching run.
        std::ofstream(m_state) << R"({
          "kexts": ["com.apple.driver.AppleAPFS"],
          "fsck": {"/dev/disk9": "error: inode 12 is broken\n"},
          "lsof": {"/dev/disk3s5": "COMMAND PID USER\nmds 99 root\n"},
          "failures": [{"match": "mdutil -i off -d /Volumes/Bad", "exit": 2, "stderr": "denied\n", "times": 1}]})";
    }
    // All tests of this program share one environment, so the variable must not outlive the test.
    void TearDown() override { unsetenv("STOWMERE_MAC_STATE"); }
    // Runs a tool with its arguments (a shell line), feeding `input`.
    int run(const std::string& line, std::string& out, const std::string& input = "") {
        // Standard input is redirected even when there is no input, so a tool that reads it, such
        // as vifs, meets the end of the file instead of waiting.
        const std::string inputFile = m_root + "/input";
        std::ofstream(inputFile) << input;
        // Just the first word of the line gets the folder in front. Error output is joined to the
        // normal output, so tests find messages of either kind in `out`.
        FILE* pipe = popen((m_bin + line + " < '" + inputFile + "' 2>&1").c_str(), "r");
        out.clear();
        char buffer[4096];
        // Reads up to the end before pclose, since a tool with much output would otherwise block
        // on a full pipe.
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
            out.append(buffer, n);
        }
        int status = pclose(pipe);
        // A tool ended by a signal gives -1, which no exit code can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Parses the file anew on each call, so a value taken earlier does not show later runs, and
    // changes to it must be written back by the test.
    Json::Value state() {
        Json::Value value;
        std::ifstream(m_state) >> value;
        return value;
    }
    testbed::TempRoot m_tmp{"fake-tools-test"};
    std::string m_root;
    std::string m_state;
    std::string m_bin;
};

// Loading twice must list the bundle once.
TEST_F(FakeToolsTest, KernelExtensionsLoadAndList) {
    const std::string kext = m_root + "/StowmereKextV2.kext";
    std::string out;
    EXPECT_EQ(run("kextload '" + kext + "'", out), 71);  // missing bundle
    fs::create_directories(kext);
    EXPECT_EQ(run("kextload '" + kext + "'", out), 0);
    EXPECT_EQ(run("kextload '" + kext + "'", out), 0);
    EXPECT_EQ(run("kextstat", out), 0);
    // Version 2.0 is what kextstat shows for an entry that is just a name, the form kextload notes
    // when no simulated kernel answers.
    EXPECT_NE(out.find("com.tarvelon.stowmerekext-v2 (2.0)"), std::string::npos);
    EXPECT_NE(out.find("com.apple.driver.AppleAPFS"), std::string::npos);
    // One entry from SetUp and one from the two loads.
    EXPECT_EQ(state()["kexts"].size(), 2u);
}

TEST_F(FakeToolsTest, ChecksAndHolders) {
    std::string out;
    // disk9 has a stored text with the word "error", hence 8; disk3 below has no entry and passes.
    EXPECT_EQ(run("fsck_apfs -ln /dev/disk9", out), 8);
    EXPECT_NE(out.find("error"), std::string::npos);
    EXPECT_EQ(run("fsck_apfs -ln /dev/disk3", out), 0);
    EXPECT_NE(out.find("appears to be OK"), std::string::npos);
    // "+f" and "--" are looked up like paths and find nothing; the stored entry of the device
    // alone makes this 0. The last device has none, hence 1.
    EXPECT_EQ(run("lsof +f -- /dev/disk3s5", out), 0);
    EXPECT_NE(out.find("mds 99"), std::string::npos);
    EXPECT_EQ(run("lsof +f -- /dev/disk3s6", out), 1);
}

TEST_F(FakeToolsTest, SpotlightTimeMachineAndInjectedFailure) {
    std::string out;
    EXPECT_EQ(run("mdutil -i off -d /Volumes/Bad", out), 2);
    EXPECT_EQ(out, "denied\n");
    EXPECT_EQ(run("mdutil -i off -d /Volumes/Bad", out), 0);  // the failure was for one run
    EXPECT_EQ(run("tmutil addexclusion -v /Volumes/Bad", out), 0);
    Json::Value s = state();
    EXPECT_EQ(s["spotlight_off"][0].asString(), "/Volumes/Bad");
    EXPECT_EQ(s["tm_excluded"][0].asString(), "/Volumes/Bad");
    // A failure that has been used up is removed from the state.
    EXPECT_EQ(s["failures"].size(), 0u);
    std::ifstream log(m_state + ".commands");
    std::stringstream text;
    text << log.rdbuf();
    // Compares the whole log, so order and number count too: the run that was made to fail is
    // logged like the one that succeeded.
    EXPECT_EQ(text.str(),
              "mdutil -i off -d /Volumes/Bad\nmdutil -i off -d /Volumes/Bad\n"
              "tmutil addexclusion -v /Volumes/Bad\n");
}

// The simulated asr copies or fails: a source it cannot read is never
// reported as restored (only an explicit progress script runs without one).
struct AsrSourceCase {
    const char* name;
    const char* source;
    // Written into the state as the "scripted" flag of the "asr" section.
    bool scripted;
    // The expected exit code; it also decides whether the state may hold a restore afterwards.
    int exit;
};

class FakeAsrSources : public FakeToolsTest, public ::testing::WithParamInterface<AsrSourceCase> {};

TEST_P(FakeAsrSources, NeverSucceedWithoutCopying) {
    // Replaces the state from SetUp entirely. The last two braces close the "asr" object and the
    // state itself.
    std::ofstream(m_state) << R"({"containers": [{"reference": "disk3", "volumes": [
                                   {"identifier": "disk3s1", "uuid": "U1"}, {"identifier": "disk3s2", "uuid": "U2"}]}],
                                 "asr": {"scripted": )"
                           << (GetParam().scripted ? "true" : "false") << "}}";
    std::string out;
    EXPECT_EQ(run(std::string("asr restore --source ") + GetParam().source +
                      " --target /dev/disk3s2 --erase --noprompt --puppetstring",
                  out),
              GetParam().exit)
        << out;
    // A failed restore must not leave even an empty "asr_restores" behind.
    EXPECT_EQ(state().isMember("asr_restores"), GetParam().exit == 0);
}

// The first source is not in the state at all, the second is there but lists no used ranges, and
// the third repeats the unknown source with the script switched on.
INSTANTIATE_TEST_SUITE_P(Table, FakeAsrSources,
                         ::testing::Values(AsrSourceCase{"unknown_source", "/dev/disk9s1", false, 1},
                                           AsrSourceCase{"source_without_used_ranges", "/dev/disk3s1", false, 1},
                                           AsrSourceCase{"scripted_progress", "/dev/disk9s1", true, 0}),
                         [](const ::testing::TestParamInfo<AsrSourceCase>& info) {
                             // The test framework takes just letters, digits and underscores in
                             // these names, and each must be unique in the table.
                             return std::string(info.param.name);
                         });

// A state naming one device twice describes no possible Mac: every tool
// refuses it rather than act on whichever entry it finds first.
struct DuplicateCase {
    const char* name;
    // JSON text for the "disks" array, pasted into the state as it is; the next field is the same
    // for "containers".
    const char* disks;
    const char* containers;
};

class FakeToolsDuplicates : public FakeToolsTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(FakeToolsDuplicates, StateIsRefused) {
    std::ofstream(m_state) << "{\"disks\": " << GetParam().disks << ", \"containers\": " << GetParam().containers
                           << "}";
    std::string out;
    EXPECT_EQ(run("diskutil list -plist", out), 70);
    EXPECT_NE(out.find("twice"), std::string::npos) << out;
    // lsof itself does not look at disks, and without the refusal it would give 1 here for lack of
    // an entry. So 70 shows that the state is checked before the tool's own work.
    EXPECT_EQ(run("lsof +f -- /dev/disk3s5", out), 70);
}

// The counterpart to the refused states: several disks and containers with partitions and volumes,
// each name used once, must not trip the check.
TEST_F(FakeToolsTest, UniqueIdentifiersAreAccepted) {
    std::ofstream(m_state) << R"({"disks": [{"identifier": "disk0", "partitions": [{"identifier": "disk0s2"}]},
                                            {"identifier": "disk2", "partitions": [{"identifier": "disk2s2"}]}],
                                 "containers": [{"reference": "disk1", "volumes": [{"identifier": "disk1s1"}]},
                                                {"reference": "disk3", "volumes": [{"identifier": "disk3s1"}]}]})";
    std::string out;
    EXPECT_EQ(run("diskutil list -plist", out), 0) << out;
}

// Names must be unique across the whole state, not just within one list: the last two cases repeat
// a volume under two containers and give a container the name of a disk.
INSTANTIATE_TEST_SUITE_P(
    Table, FakeToolsDuplicates,
    ::testing::Values(
        DuplicateCase{"whole_disk", R"([{"identifier": "disk2"}, {"identifier": "disk2"}])", "[]"},
        DuplicateCase{
            "partition",
            R"([{"identifier": "disk0", "partitions": [{"identifier": "disk0s2"}, {"identifier": "disk0s2"}]}])", "[]"},
        DuplicateCase{"container", "[]", R"([{"reference": "disk3"}, {"reference": "disk3"}])"},
        DuplicateCase{"volume_in_two_containers", "[]",
                      R"([{"reference": "disk3", "volumes": [{"identifier": "disk3s1"}]},
                          {"reference": "disk4", "volumes": [{"identifier": "disk3s1"}]}])"},
        DuplicateCase{"container_named_as_a_disk", R"([{"identifier": "disk3"}])", R"([{"reference": "disk3"}])"}),
    [](const ::testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.name); });

TEST_F(FakeToolsTest, VifsAppliesTheKeystrokeScript) {
    std::string out;
    // In the script itself the slashes read "\/", which vifs turns back into "/". The escape
    // character's code ends at the colon because a colon is no hex digit; a letter from a to f
    // there would be taken into it.
    const std::string add =
        ":g/\\/Library\\/Tarvelon\\/Stowmere\\/Stowmere_target/d\nGA\n"
        "UUID=ABC /Library/Tarvelon/Stowmere/Stowmere_target apfs noauto,nobrowse\x1b:wq\n";
    EXPECT_EQ(run("vifs", out, add), 0);
    // The second run first deletes the line that the first one added and then adds it again, so
    // one line remains.
    EXPECT_EQ(run("vifs", out, add), 0);
    ASSERT_EQ(state()["fstab"].size(), 1u);
    EXPECT_EQ(run("vifs", out, ":g/UUID=ABC/d\n:wq\n"), 0);
    EXPECT_EQ(state()["fstab"].size(), 0u);
    EXPECT_EQ(run("vifs", out, "GA\nunsaved\x1b"), 1);  // no :wq, nothing written
    EXPECT_EQ(state()["fstab"].size(), 0u);
}

// arch runs the simulated Mac's own tools for its processor family; bputil
// shows the boot policy of a volume group from the state.
TEST_F(FakeToolsTest, ArchAndTheBootPolicy) {
    struct Case {
        const char* name;
        bool arm;
        const char* line;
        int exit;
        const char* output;
    };
    // G1 has a mode of its own and G2 has none, so G2 must show the machine's "Full". The commands
    // cover both ways through arch, with a shell and without.
    const Case cases[] = {
        {"booted group", true, "arch -arm64 /bin/zsh -c '/usr/bin/bputil -d'", 0, "Security Mode (smb0): Full"},
        {"group of its own", true, "arch -arm64 /bin/zsh -c '/usr/bin/bputil -d -v G1'", 0,
         "Security Mode (smb0): Reduced"},
        {"group with the machine's mode", true, "arch -arm64 /bin/zsh -c '/usr/bin/bputil -d -v G2'", 0,
         "Security Mode (smb0): Full"},
        {"program without a shell", true, "arch -arm64 /usr/bin/bputil -d -v G1", 0, "(smb0): Reduced"},
        {"other family", true, "arch -x86_64 /usr/bin/bputil -d", 1, "Bad CPU type in executable"},
        {"unknown program", true, "arch -arm64 /bin/zsh -c '/usr/bin/nothing'", 127, "not simulated"},
        {"Intel Mac", false, "arch -arm64 /bin/zsh -c '/usr/bin/bputil -d'", 1, "Bad CPU type in executable"},
        {"no policy on Intel", false, "bputil -d", 1, "no local policy"},
        {"unsupported options", true, "bputil -g", 2, "only -d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from the file, sets the same keys again and writes it back, so no case
        // depends on the one before.
        Json::Value value = state();
        // The tools tell the processor family by the text "ARM64" in this version string.
        value["sysinfo"]["sysctl"]["kern.version"] =
            std::string("Darwin Kernel Version 23.2.0: ") + (c.arm ? "RELEASE_ARM64_T6000" : "RELEASE_X86_64");
        value["boot_policy"]["security_mode"] = "Full";
        value["boot_policy"]["groups"]["G1"] = "Reduced";
        std::ofstream(m_state) << value.toStyledString();
        std::string out;
        EXPECT_EQ(run(c.line, out), c.exit) << out;
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
    }
    std::ifstream log(m_state + ".commands");
    std::stringstream lines;
    lines << log.rdbuf();
    // Both lines must follow each other directly: arch logs itself, then starts bputil, which logs
    // itself under its base name. The log joins the arguments with spaces and without quotes.
    EXPECT_NE(lines.str().find("arch -arm64 /bin/zsh -c /usr/bin/bputil -d -v G1\nbputil -d -v G1\n"),
              std::string::npos)
        << lines.str();
}

}  // namespace
