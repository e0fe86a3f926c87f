/*
 * Turns a template key and its arguments into one shell command line. fill() finds the conversions
 * with scan(), takes a slot for each from slotsOf(), tests the argument with accepts() and splices
 * it between the literal pieces. The slot follows from the conversion's type and quoting unless
 * the override table names it, so a template and its override entry have to change together. One
 * refused argument empties the whole result. Both tables are written in the constructor and only
 * read afterwards.
 */
#include "recovery-service/cmd-runner/command-template.h"

#include "core/lib/log/logger.h"
#include "recovery-service/cmd-runner/identifier-check.h"

#include <stdexcept>

namespace {

const char* kComponent = "default_component";

// Conversions of a template, in order, with whether each stands inside single quotes.
struct Conversion {
    size_t pos;
    // 2 for %s and %d, 4 for %llu; fill() resumes copying at pos + len.
    size_t len;
    bool numeric;
    bool quoted;
};

// A single pass in which each single quote flips the state; double quotes and backslashes have no
// meaning here. In "-u '%s' bash -c '... -int %d'" both conversions therefore count as quoted.
std::vector<Conversion> scan(const std::string& tmpl) {
    std::vector<Conversion> out;
    bool quoted = false;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        if (c == '\'') {
            quoted = !quoted;
        } else if (c == '%' && i + 1 < tmpl.size()) {
            // A percent sign that starts none of these three forms stays literal text. There is no
            // %% escape: in "%%s" the second sign starts a conversion.
            if (tmpl.compare(i, 2, "%s") == 0) {
                out.push_back({i, 2, false, quoted});
                ++i;
            } else if (tmpl.compare(i, 2, "%d") == 0) {
                out.push_back({i, 2, true, quoted});
                ++i;
            } else if (tmpl.compare(i, 4, "%llu") == 0) {
                out.push_back({i, 4, true, quoted});
                // Three here and one from the loop step over the four characters.
                i += 3;
            }
        }
    }
    return out;
}

bool accepts(CommandTemplate::Slot slot, const std::string& arg) {
    using Slot = CommandTemplate::Slot;
    switch (slot) {
        case Slot::Quoted:
            // Any text passes, even an empty one, because fill() escapes the quotes in it and the
            // template's quotes hold it together.
            return true;
        case Slot::Identifier:
            return cmdcheck::isDiskIdentifier(arg);
        case Slot::DiskGpt:
            // The size test comes first so that the subtraction cannot wrap on a short text.
            // "disk2 GPT" has 9 characters: the last 4 match and "disk2" is checked as an
            // identifier.
            return arg.size() > 4 && arg.compare(arg.size() - 4, 4, " GPT") == 0 &&
                   cmdcheck::isDiskIdentifier(arg.substr(0, arg.size() - 4));
        case Slot::Uuid:
            return cmdcheck::isUuid(arg);
        case Slot::Number:
            return cmdcheck::isNumber(arg);
        case Slot::Words:
            return cmdcheck::isPlainWords(arg);
    }
    return false;
}

}  // namespace

CommandTemplate* CommandTemplate::getInstance() {
    // Built on the first call; the language makes concurrent first callers wait until it is
    // complete. The object stays owned here, so callers must not delete the pointer.
    static CommandTemplate instance;
    return &instance;
}

CommandTemplate::CommandTemplate() {
    // The vifs templates are keystrokes piped to an editor, so they need real control characters:
    // a newline ends a ':' command, and the escape leaves insert mode before ':wq'.
    const std::string nl = "\n";
    const std::string esc = "\x1b";
    // The quotes around a %s also choose its check. "diskutil unmount '%s'" takes any text, while
    // "diskutil mount %s" takes only a disk identifier, so adding or removing quotes changes which
    // arguments are accepted.
    m_templates = {
        // hdiutil
        {"attach-img", "hdiutil attach -plist '%s' -nobrowse"},
        {"detach-img", "hdiutil detach '%s'"},
        {"hdiutil-attach", "hdiutil attach -imagekey diskimage-class=CRawDiskImage -nomount '%s' -plist"},
        {"hdiutil-detach", "hdiutil detach -force '%s'"},
        {"create-image", "hdiutil create -size %s -volname '%s' -layout ISOCD -fs HFS+ -type UDTO -ov '%s'"},
        {"attach-image", "hdiutil attach -kernel -readwrite -plist '%s'"},
        // mounting
        {"mount", "mount"},
        {"mount-disk", "diskutil mount %s"},
        {"mount-disk-readonly", "diskutil mount readonly %s"},
        {"mount-disk-with-mountpoint", "diskutil mount -mountPoint '%s' %s"},
        {"unmount", "diskutil unmount '%s'"},
        {"unmount-disk", "diskutil unmountDisk '%s'"},
        {"force-unmount", "diskutil unmount force '%s'"},
        {"force-unmount-disk", "diskutil unmountDisk force '%s'"},
        {"eject-disk", "diskutil eject '%s'"},
        // disks, partitions and APFS
        {"format-disk", "diskutil eraseDisk JHFS+ '%s' %s"},
        {"get-disk-info", "diskutil info -plist '%s'"},
        {"enable-ownership", "diskutil enableOwnership '%s'"},
        {"list-disk", "diskutil list -plist"},
        {"list-one-disk", "diskutil list -plist '%s'"},
        {"add-volume", "diskutil apfs addVolume '%s' APFS '%s'"},
        {"delete-volume", "diskutil apfs deleteVolume '%s'"},
        {"partition-disk", " diskutil partitionDisk %s %s"},
        {"list-apfs-disk", "diskutil apfs list -plist"},
        {"create-container", "diskutil apfs createContainer '%s'"},
        {"list-apfs-vg", "diskutil apfs listvolumegroups -plist"},
        {"list-one-apfs-vg", "diskutil apfs listvolumegroups -plist '%s'"},
        {"list-one-apfs-disk", "diskutil apfs list -plist '%s'"},
        {"list-snapshots", "diskutil apfs listSnapshots -plist '%s'"},
        // system log and diagnostic files
        {"log-show-with-filter",
         "log show --start '@%s' --end '@%s' | grep -v 'diskarbitrationd.*private'| grep -e 'disk' -e 'kernel'"},
        {"log-show-shutdown-cause",
         "log show --predicate 'eventMessage contains \"Previous shutdown cause\"' --last 30m"},
        {"log-show-service-crash", "log show --last 10m | grep 'crash' | grep 'tarvelon-backupd'"},
        {"log-show-service-kill", "log show --last 10m | grep 'tarvelon-backupd' | grep 'PID'"},
        {"list-panic-diag-files", "ls /Library/Logs/DiagnosticReports/*.panic"},
        {"list-daemon-diag-files", "ls /Library/Logs/DiagnosticReports/tarvelon-backupd*"},
        {"gzip", "gzip -f '%s'"},
        // file-system checks and tools
        {"fsck", "fsck_apfs -ln '%s'"},
        {"fsck_quick", "fsck_apfs -lnq '%s'"},
        {"fsck_no_snapshot", "fsck_apfs -lnS '%s'"},
        {"get-boot", "bless --getBoot"},
        {"lsof-volume", "lsof +f -- '/dev/%s'"},
        {"rsync-folder", "rsync -a '%s/' '%s'"},
        {"get-disk-usage", "du -s '%s'"},
        {"create-file", "dd if=/dev/zero of='%s' bs=%llu count=%llu"},
        {"zprint", "zprint | grep stowmere"},
        // Apple Software Restore
        {"asr",
         "asr restore --source '%s' --target '%s' --erase --noprompt --puppetstring --no-bless --no-personalization"},
        {"asr-to",
         "asr restore --source '%s' --target '%s' --toSnapshot '%s' --erase --noprompt --puppetstring --no-bless "
         "--no-personalization"},
        {"asr-from-to",
         "asr restore --source '%s' --target '%s' --fromSnapshot '%s' --toSnapshot '%s' --erase --noprompt "
         "--puppetstring --no-bless --no-personalization"},
        // users, Time Machine and Spotlight
        {"get-login-user", "last | grep 'logged in' | cut -d ' ' -f1 | sort | uniq"},
        {"get-time-machine-flag",
         "sudo -H -u '%s' bash -c 'defaults read com.apple.TimeMachine DoNotOfferNewDisksForBackup'"},
        {"set-time-machine-flag",
         "sudo -H -u '%s' bash -c 'defaults write com.apple.TimeMachine DoNotOfferNewDisksForBackup -int %d'"},
        {"disable-spotlight", "mdutil -i off -d '%s'"},
        {"disable-tmutil-volume", "tmutil addexclusion -v '%s'"},
        // default mount entries, edited through vifs
        {"add-fstab-default-mount-entry",
         "echo ':g/\\/Library\\/Tarvelon\\/Stowmere\\/Stowmere_target/d" + nl + "GA" + nl +
             "UUID=%s /Library/Tarvelon/Stowmere/Stowmere_target apfs noauto,nobrowse" + esc + ":wq" + nl + "' | vifs"},
        {"delete-fstab-default-mount-entry", "echo ':g/UUID=%s/d" + nl + ":wq" + nl + "' | vifs"},
        // processes and applications
        {"open-migration-assistant", "open \"/System/Applications/Utilities/Migration Assistant.app\""},
        {"monitor-specified-process", "ps aux | grep '%s' | grep -v grep"},
    };
    // Slots whose form is narrower than the quoting alone tells.
    slot_overrides_ = {
        {"partition-disk", {Slot::DiskGpt, Slot::Words}},
        {"create-image", {Slot::Words, Slot::Quoted, Slot::Quoted}},
        {"add-fstab-default-mount-entry", {Slot::Uuid}},
        {"delete-fstab-default-mount-entry", {Slot::Uuid}},
        {"log-show-with-filter", {Slot::Number, Slot::Number}},
    };
}

std::vector<CommandTemplate::Slot> CommandTemplate::slotsOf(const std::string& key) const {
    auto over = slot_overrides_.find(key);
    // An override replaces the derived list as a whole, so it needs one entry per conversion, in
    // template order. The UUID of the fstab templates shows why it exists: it stands inside the
    // quoted script and would otherwise accept any text.
    if (over != slot_overrides_.end()) return over->second;
    std::vector<Slot> slots;
    // The numeric test comes before the quoting, so a %d inside quotes still demands digits.
    // "of='%s' bs=%llu count=%llu" gives Quoted, Number, Number.
    for (const Conversion& c : scan(m_templates.at(key)))
        slots.push_back(c.numeric ? Slot::Number : c.quoted ? Slot::Quoted : Slot::Identifier);
    return slots;
}

std::string CommandTemplate::escapeQuotes(const std::string& arg) {
    std::string out;
    out.reserve(arg.size());
    for (char c : arg) {
        // Closes the quoted part, adds an escaped quote and opens it again: Bob's becomes
        // Bob'\''s, which the shell joins back into one word.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out;
}

std::string CommandTemplate::fill(const std::string& key, const std::vector<std::string>& args) const {
    const std::string& tmpl = m_templates.at(key);
    std::vector<Conversion> conversions = scan(tmpl);
    std::vector<Slot> slots = slotsOf(key);
    // The loop below indexes args by conversion, so too few must stop here. Surplus arguments are
    // ignored.
    if (args.size() < conversions.size()) {
        TARV_LOG(ERROR, kComponent, "Command '%s' needs %zu arguments, got %zu", key.c_str(), conversions.size(),
                 args.size());
        return "";
    }
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i < conversions.size(); ++i) {
        const Conversion& c = conversions[i];
        // An override list shorter than the template falls back to the disk identifier form
        // instead of reading past its end.
        Slot slot = i < slots.size() ? slots[i] : Slot::Identifier;
        if (!accepts(slot, args[i])) {
            TARV_LOG(ERROR, kComponent, "Refused argument %zu '%s' of command '%s'", i + 1, args[i].c_str(),
                     key.c_str());
            return "";
        }
        out.append(tmpl, from, c.pos - from);
        // Escaping follows the real quoting, not the slot, so overridden slots inside quotes are
        // escaped too. An unquoted argument goes in unchanged and relies wholly on accepts().
        out += c.quoted ? escapeQuotes(args[i]) : args[i];
        from = c.pos + c.len;
    }
    // Copies the tail, or the whole template when it has no conversion. A conversion at the very
    // end leaves from equal to the size, which append() allows and which adds nothing.
    out.append(tmpl, from, std::string::npos);
    return out;
}
