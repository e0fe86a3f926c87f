/*
 * Checks how a key and its arguments become a shell command line, and which arguments are refused
 * on the way. The tests go through the one shared CommandTemplate, mostly by way of the fill
 * helper, and compare complete command strings, so a change of a single space or quote shows up.
 * Two kinds of failure are kept apart: an unknown key throws, while an argument of the wrong form
 * gives an empty string. The last test covers the form checks for disks, UUIDs, paths and names
 * directly.
 */
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/cmd-runner/identifier-check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string fill(const std::string& key, const std::vector<std::string>& args) {
    return CommandTemplate::getInstance()->fill(key, args);
}

// The count has to be changed together with the table whenever a template is added or removed.
TEST(CommandTemplate, TableHasEveryTemplateOnce) {
    EXPECT_EQ(CommandTemplate::getInstance()->size(), 57u);
    std::vector<CommandTemplate*> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the slots are read after all threads are joined,
    // so the vector needs no lock.
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = CommandTemplate::getInstance(); });
    for (auto& t : threads)
        t.join();
    for (auto* p : seen)
        EXPECT_EQ(p, CommandTemplate::getInstance());
}

// Some slots are wrapped in single quotes and others are filled in bare. In a quoted slot an
// apostrophe closes the quote, adds an escaped apostrophe and opens the quote again, so Bob's Data
// becomes 'Bob'\''s Data'. Bare slots have no such protection and depend on the form checks.
TEST(CommandTemplate, FillsTemplates) {
    struct Case {
        const char* key;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"mount", {}, "mount"},
        {"list-disk", {}, "diskutil list -plist"},
        {"list-apfs-disk", {}, "diskutil apfs list -plist"},
        {"get-boot", {}, "bless --getBoot"},
        {"get-disk-info", {"disk3s1"}, "diskutil info -plist 'disk3s1'"},
        {"get-disk-info", {"/"}, "diskutil info -plist '/'"},
        {"mount-disk", {"disk4s2"}, "diskutil mount disk4s2"},
        {"mount-disk-with-mountpoint",
         {"/Volumes/My Disk", "disk4s2"},
         "diskutil mount -mountPoint '/Volumes/My Disk' disk4s2"},
        {"add-volume", {"disk3", "Bob's Data"}, "diskutil apfs addVolume 'disk3' APFS 'Bob'\\''s Data'"},
        {"add-volume", {"disk3", "''"}, "diskutil apfs addVolume 'disk3' APFS ''\\'''\\'''"},
        {"partition-disk",
         {"disk2 GPT", "APFS Data 1000B JHFS+ Old 2000B "},
         " diskutil partitionDisk disk2 GPT APFS Data 1000B JHFS+ Old 2000B "},
        {"delete-fstab-default-mount-entry",
         {"0A81F3B1-51D9-3335-B3E3-169C3640360D"},
         "echo ':g/UUID=0A81F3B1-51D9-3335-B3E3-169C3640360D/d\n:wq\n' | vifs"},
        {"log-show-with-filter",
         {"1700000000", "1700000060"},
         "log show --start '@1700000000' --end '@1700000060' | grep -v 'diskarbitrationd.*private'| grep -e "
         "'disk' -e 'kernel'"},
        {"monitor-specified-process", {"Migration Assistant"}, "ps aux | grep 'Migration Assistant' | grep -v grep"},
        {"open-migration-assistant", {}, "open \"/System/Applications/Utilities/Migration Assistant.app\""},
        // An argument beyond the template's conversions is ignored, as printf does.
        {"get-boot", {"disk1"}, "bless --getBoot"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill(c.key, c.args), c.expected) << c.key;
}

// The command pipes keystrokes into vifs. The first line deletes any entry with the same mount
// point, GA then starts appending at the end of the last line, and the new entry is typed after a
// line break.
TEST(CommandTemplate, FstabScriptCarriesItsControlBytes) {
    std::string cmd = fill("add-fstab-default-mount-entry", {"0A81F3B1-51D9-3335-B3E3-169C3640360D"});
    EXPECT_EQ(std::count(cmd.begin(), cmd.end(), '\n'), 3);
    // The escape byte ends insert mode. Without it, ":wq" would be typed into fstab as text
    // instead of saving the file.
    EXPECT_EQ(std::count(cmd.begin(), cmd.end(), '\x1b'), 1);
    EXPECT_EQ(cmd,
              "echo ':g/\\/Library\\/Tarvelon\\/Stowmere\\/Stowmere_target/d\nGA\n"
              "UUID=0A81F3B1-51D9-3335-B3E3-169C3640360D /Library/Tarvelon/Stowmere/Stowmere_target apfs "
              "noauto,nobrowse\x1b:wq\n' | vifs");
}

// The leading space is part of the template, so anything comparing this command exactly has to
// include it.
TEST(CommandTemplate, PartitionDiskBeginsWithASpace) {
    EXPECT_EQ(fill("partition-disk", {"disk5 GPT", "APFS X 10B "}).front(), ' ');
}

// An unknown key is a mistake in the calling code and throws in both forms, unlike a bad argument,
// which gives an empty string.
TEST(CommandTemplate, UnknownKeyThrows) {
    EXPECT_THROW(fill("rename-volume", {}), std::out_of_range);
    EXPECT_THROW(CommandTemplate::getInstance()->getFilledCommand("rename-volume", "a"), std::out_of_range);
}

// Callers must test for an empty result before running it. The cases cover shell characters, empty
// text, extra words, a disk without its GPT scheme, non-numeric values and too few arguments.
TEST(CommandTemplate, RefusesArgumentsThatDoNotHaveTheirForm) {
    struct Case {
        const char* key;
        std::vector<std::string> args;
    } cases[] = {
        {"mount-disk", {"disk4s2; rm -rf /"}},
        {"mount-disk", {"$(reboot)"}},
        {"mount-disk", {""}},
        {"mount-disk-readonly", {"disk4s2 disk5"}},
        {"format-disk", {"Name", "/dev/disk2`id`"}},
        {"partition-disk", {"disk2", "APFS A 1B "}},
        {"partition-disk", {"disk2 GPT", "APFS A;reboot 1B "}},
        {"add-fstab-default-mount-entry", {"x/d\n:!reboot"}},
        {"delete-fstab-default-mount-entry", {"not-a-uuid"}},
        {"log-show-with-filter", {"1700000000", "now"}},
        {"create-file", {"/tmp/f", "1", "x"}},
        {"get-disk-info", {}},
        {"asr", {"/dev/disk4s1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fill(c.key, c.args), "") << c.key;
}

// Numbers go in unquoted, which is possible only because these slots accept nothing but digits.
TEST(CommandTemplate, NumericSlotsTakeDigits) {
    EXPECT_EQ(fill("create-file", {"/tmp/f", "4096", "16"}), "dd if=/dev/zero of='/tmp/f' bs=4096 count=16");
    EXPECT_EQ(fill("set-time-machine-flag", {"alice", "1"}),
              "sudo -H -u 'alice' bash -c 'defaults write com.apple.TimeMachine DoNotOfferNewDisksForBackup -int 1'");
}

TEST(CommandTemplate, VariadicFormTakesCStringsAndStrings) {
    std::string disk = "disk3";
    EXPECT_EQ(CommandTemplate::getInstance()->getFilledCommand("add-volume", disk.c_str(), std::string("V")),
              "diskutil apfs addVolume 'disk3' APFS 'V'");
    EXPECT_EQ(CommandTemplate::getInstance()->getFilledCommand("list-apfs-vg"),
              "diskutil apfs listvolumegroups -plist");
}

// The path check is the widest of the three: it also accepts disk identifiers and a bare UUID. A
// UUID one character short fails all of them, as does "-rf", which a command would read as an
// option.
TEST(IdentifierCheck, Forms) {
    struct Case {
        const char* text;
        bool disk, uuid, path;
    } cases[] = {
        {"disk0", true, false, true},
        {"disk3s1s1", true, false, true},
        {"/dev/disk3s1", true, false, true},
        {"disks1", false, false, false},
        {"disk3 s1", false, false, false},
        {"Disk3", false, false, false},
        {"0A81F3B1-51D9-3335-B3E3-169C3640360D", false, true, true},
        {"0A81F3B1-51D9-3335-B3E3-169C3640360", false, false, false},
        {"/Volumes/Macintosh HD", false, false, true},
        {"-rf", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmdcheck::isDiskIdentifier(c.text), c.disk) << c.text;
        EXPECT_EQ(cmdcheck::isUuid(c.text), c.uuid) << c.text;
        EXPECT_EQ(cmdcheck::isDiskOrPath(c.text), c.path) << c.text;
    }
    EXPECT_TRUE(cmdcheck::isSafeName("com.apple.os.update-1A2B"));
    EXPECT_FALSE(cmdcheck::isSafeName("-x"));
    // A line break inside a name would start a new line in the command, so it is refused.
    EXPECT_FALSE(cmdcheck::isSafeName("a\nb"));
}

}  // namespace
