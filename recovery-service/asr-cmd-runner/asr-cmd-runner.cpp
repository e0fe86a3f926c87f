/*
 * Drives asr restores for a list of volumes and turns the text asr prints into a status,
 * per-volume progress and, on failure, a code with optional JSON details. The two execute methods
 * check the disk names and fill in a command; runCopy then resets the state, unmounts the target
 * and runs asr through executeASRCmd. Output chunks flow back into addLogAndUpdateProgress, which
 * cuts them into lines for parseLine. After a failed run handleASRExecuteError picks the code from
 * access rights, output text and the system log. m_mutex guards the progress state, so other
 * threads can poll or abort while a copy is running.
 */
#include "recovery-service/asr-cmd-runner/asr-cmd-runner.h"

#include "core/lib/log/logger.h"
#include "lib/executor/child-output.h"
#include "recovery-service/cmd-runner/command-template.h"
#include "recovery-service/cmd-runner/identifier-check.h"
#include "recovery-service/cmd-utils/cmd-utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char* const kComponent = "asr_cmd_debug";
// Captures the first digits after "ek" when "paddr" follows with no other digits between: "ek
// 123456 paddr 0x77" gives 123456.
const char* const kInodePattern = R"(.*ek\D*(\d+)\D*paddr.*)";

// Works on its own copy, so the stored log keeps its line ends; "a\tb\n" becomes "ab" and fits on
// one log line.
std::string withoutNewlinesAndTabs(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    text.erase(std::remove(text.begin(), text.end(), '\t'), text.end());
    return text;
}

}  // namespace

Json::Value VolumeData::toJson() const {
    Json::Value json(Json::objectValue);
    json["progress"] = progress;
    json["alias_name"] = alias_name;
    json["identifier"] = identifier;
    json["mount_path"] = mount_path;
    json["used_size"] = Json::UInt64(used_size);
    return json;
}

// Reads leniently: a field that is missing or has the wrong type keeps its default. The object
// check must come first, because jsoncpp raises an error when a string or number is indexed by
// key.
VolumeData VolumeData::fromJson(const Json::Value& json) {
    VolumeData data;
    if (!json.isObject()) {
        return data;
    }
    if (json["progress"].isNumeric()) {
        data.progress = json["progress"].asDouble();
    }
    if (json["alias_name"].isString()) {
        data.alias_name = json["alias_name"].asString();
    }
    if (json["identifier"].isString()) {
        data.identifier = json["identifier"].asString();
    }
    if (json["mount_path"].isString()) {
        data.mount_path = json["mount_path"].asString();
    }
    // A negative number is not a UInt64, so it leaves used_size at 0 instead of wrapping to a huge
    // size.
    if (json["used_size"].isUInt64()) {
        data.used_size = json["used_size"].asUInt64();
    }
    return data;
}

ASRCmdRunner::ASRCmdRunner(const VolumeData& volume) : volume_count_(1), m_volumes{volume} {
    log_cmd_runner_.setPatternCheck(kInodePattern);
    TARV_LOG(INFO, kComponent, "ASRCmdRunner init: %s", dump().c_str());
}

ASRCmdRunner::ASRCmdRunner(const std::vector<VolumeData>& volumes, bool restoreFirst)
    : volume_count_(static_cast<int>(volumes.size())), m_volumes(volumes) {
    // The empty check keeps index 0 in range and the count from dropping to -1. With three volumes
    // and restoreFirst false the count starts at 2, until clearProgress finds the -1 mark and
    // makes it 3.
    if (!restoreFirst && !m_volumes.empty()) {
        m_volumes[0].progress = -1.0;
        --volume_count_;
    }
    log_cmd_runner_.setPatternCheck(kInodePattern);
    TARV_LOG(INFO, kComponent, "ASRCmdRunner init: %s", dump().c_str());
}

// The caller must hold m_mutex. Locking is left to dump(), since std::mutex cannot be locked twice
// by the same thread.
std::string ASRCmdRunner::dumpLocked() const {
    Json::Value root(Json::objectValue);
    root["m_is_first_backup"] = first_run_;
    // Set up front so that a runner without volumes dumps an empty array, not a null.
    root["m_volume_data"] = Json::Value(Json::arrayValue);
    for (const VolumeData& volume : m_volumes) {
        root["m_volume_data"].append(volume.toJson());
    }
    return root.toStyledString();
}

std::string ASRCmdRunner::dump() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return dumpLocked();
}

// Hands out a copy made under the lock, so a caller can read it while the copying thread goes on
// changing progress.
std::vector<VolumeData> ASRCmdRunner::getVolumes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_volumes;
}

// Reaches both executors, so a cancel stops asr as well as a system log query. No copy clears the
// flag: call setAbort(false) before reusing the runner, or the next copy ends with
// ASR_ERR_ABORTED.
void ASRCmdRunner::setAbort(bool abort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    cmd_runner_.getExecutor().setAbort(abort);
    log_cmd_runner_.setAbort(abort);
    m_abort = abort;
}

// Entries only go up: a volume at -1, or one reset to 0 for a new copy, does not lower what the
// table already shows. Volumes missing from the table are logged and not added.
bool ASRCmdRunner::updateUploadProgress(std::map<std::string, VolumeData>& table) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool changed = false;
    for (const VolumeData& volume : m_volumes) {
        auto it = table.find(volume.identifier);
        if (it == table.end()) {
            TARV_LOG(WARNING, kComponent, "volume '%s' is not in the progress table", volume.identifier.c_str());
            continue;
        }
        if (volume.progress > it->second.progress) {
            it->second.progress = volume.progress;
            changed = true;
        }
    }
    return changed;
}

void ASRCmdRunner::clearProgress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = ASR_STATUS_IDLE;
    done_count_ = 0;
    output_log_.clear();
    error_log_.clear();
    line_position_ = -1;
    for (VolumeData& volume : m_volumes) {
        // A negative value marks a first volume left out of the count. It is counted again here,
        // and setting its progress to 0 removes the mark, so a second call does not count it
        // twice.
        if (volume.progress < 0) {
            ++volume_count_;
        }
        volume.progress = 0;
    }
}

bool ASRCmdRunner::isSuccess() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status == ASR_STATUS_SUCCESS;
}

int ASRCmdRunner::getStatus() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

int ASRCmdRunner::getDoneVolumeCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return done_count_;
}

std::string ASRCmdRunner::getLogStr() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return output_log_;
}

void ASRCmdRunner::setStatus(int status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
}

// Appends without parsing. Complete lines added here are parsed later, once
// addLogAndUpdateProgress gets a chunk with a newline, because it resumes from line_position_.
void ASRCmdRunner::addLogStr(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    output_log_ += text;
}

void ASRCmdRunner::addErrorLogStr(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    error_log_ += text;
}

void ASRCmdRunner::clearLogStr(int doneCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    output_log_.clear();
    error_log_.clear();
    // line_position_ is an offset into output_log_, so it has to go back to -1 whenever that text
    // is cleared; a stale offset would skip the start of the new output.
    line_position_ = -1;
    done_count_ = doneCount;
}

void ASRCmdRunner::setProgress(double progress) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // After the last volume is complete the index equals the size, and the call then changes
    // nothing.
    if (current_index_ >= 0 && current_index_ < static_cast<int>(m_volumes.size())) {
        m_volumes[current_index_].progress = progress;
    }
}

// Locking entry point for callers outside; parseLine already holds the mutex and calls
// completeCurrent directly.
void ASRCmdRunner::setComplete() {
    std::lock_guard<std::mutex> lock(m_mutex);
    completeCurrent();
}

// Closes the current volume and moves on to the next. With two volumes the first call gives count
// 1 and index 1, the second gives count 2, index 2 and ASR_STATUS_ALL_DONE, and a third is only
// logged.
void ASRCmdRunner::completeCurrent() {
    // asr may name more volumes than this image has: count and mark only
    // volumes that exist.
    if (current_index_ < 0 || current_index_ >= static_cast<int>(m_volumes.size())) {
        TARV_LOG(WARNING, kComponent, "volume %d finished but the image has only %zu volumes", current_index_,
                 m_volumes.size());
        return;
    }
    ++done_count_;
    if (done_count_ == volume_count_) {
        m_status = ASR_STATUS_ALL_DONE;
    }
    m_volumes[current_index_].progress = 100.0;
    ++current_index_;
}

// The first four characters select the action; lines with other tags stay in the log and change no
// state. substr copes with lines shorter than four characters.
void ASRCmdRunner::parseLine(const std::string& line) {
    const std::string tag = line.substr(0, 4);
    if (tag == "XSTA") {
        // Only an idle runner moves to started, so a repeated XSTA cannot pull the status back
        // from copying.
        if (m_status == ASR_STATUS_IDLE) {
            m_status = ASR_STATUS_STARTED;
        }
    } else if (tag == "PSTT") {
        m_status = ASR_STATUS_COPYING;
    } else if (tag == "PINF") {
        int percent = 0;
        // The skipped words do not count towards sscanf's result, so 1 means the number was read:
        // "PINF\t42\tpercent" gives 42. If no number can be read, the progress stays as it was.
        if (std::sscanf(line.c_str(), "%*s %d %*s", &percent) != 1) {
            TARV_LOG(ERROR, kComponent, "parse PINF with string '%s' failed", line.c_str());
        } else if (current_index_ >= 0 && current_index_ < static_cast<int>(m_volumes.size())) {
            m_volumes[current_index_].progress = percent;
        } else {
            TARV_LOG(WARNING, kComponent, "progress for volume %d but the image has only %zu volumes", current_index_,
                     m_volumes.size());
        }
    } else if (tag == "PSTP") {
        completeCurrent();
    }
}

// Chunks may end in the middle of a line. line_position_ holds the offset of the last newline
// parsed, -1 for none: after "XSTA\tstart\nPST" it is 10, and "PST" waits until a later chunk
// brings the rest of its line.
void ASRCmdRunner::addLogAndUpdateProgress(const std::string& chunk) {
    std::lock_guard<std::mutex> lock(m_mutex);
    output_log_ += chunk;
    if (chunk.find('\n') == std::string::npos) {
        return;
    }
    const long long last = static_cast<long long>(output_log_.rfind('\n'));
    while (line_position_ < last) {
        const size_t begin = static_cast<size_t>(line_position_ + 1);
        // This find cannot fail: begin is at most last, and there is a newline at last.
        const size_t end = output_log_.find('\n', begin);
        const std::string line = output_log_.substr(begin, end - begin + 1);
        TARV_LOG(INFO, kComponent, "single_line: %s", line.c_str());
        parseLine(line);
        line_position_ = static_cast<long long>(end);
    }
}

// Runs asr to its end and returns 0 only when the run succeeded. If the abort flag is already set,
// it returns -1 before starting anything and leaves m_status alone.
int ASRCmdRunner::executeASRCmd(const std::string& command) {
    const std::string line = command + " 1>&1";
    TARV_LOG(DEBUG, kComponent, "'%s' executing\n", line.c_str());
    Executor& executor = cmd_runner_.getExecutor();
    if (executor.isAbort()) {
        TARV_LOG(INFO, kComponent, "asr cmd abort, stop it");
        return -1;
    }
    int pid = -1;
    // The test is on command, because line is never empty once the redirection is added. An empty
    // command yields two null streams and takes the same path as a failed start.
    auto [out, err] = command.empty() ? std::pair<FILE*, FILE*>{nullptr, nullptr} : executor.popen2(line, "r", pid);
    int result = -1;
    if (out == nullptr || err == nullptr) {
        TARV_LOG(ERROR, kComponent, "failed to execute cmd");
        // With only one stream open, the child may be running although its output cannot be
        // followed, so it is terminated.
        if (pid > 0 && (out != nullptr || err != nullptr)) {
            executor.terminateProccess(pid);
        }
    } else {
        // m_mutex must not be held here: both callbacks lock it for each piece of text, and
        // setAbort needs it to get through during a long copy.
        result = readChildOutput(
            executor, pid, out, err, [this](const std::string& text) { addLogAndUpdateProgress(text); },
            [this](const std::string& text) { addErrorLogStr(text); }, {kComponent, "asr"});
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (result == 0) {
            // Exit status 0 with volumes still open leaves the status the parser set: one end line
            // out of two keeps ASR_STATUS_COPYING.
            if (done_count_ >= volume_count_) {
                m_status = ASR_STATUS_SUCCESS;
            }
            TARV_LOG(INFO, kComponent, "'%s' , error_output '%s", withoutNewlinesAndTabs(output_log_).c_str(),
                     error_log_.c_str());
        } else {
            m_status = ASR_STATUS_FAILED;
            TARV_LOG(INFO, kComponent, "asr err, msg '%s' , error_output '%s", output_log_.c_str(), error_log_.c_str());
        }
    }
    if (out != nullptr) {
        fclose(out);
    }
    if (err != nullptr) {
        fclose(err);
    }
    TARV_LOG(DEBUG, kComponent, "'%s' return %d \n", line.c_str(), result);
    return result;
}

// Finds the cause of a failed run. The order of the checks decides when several apply: missing
// disk access comes before the output text, and 49157 before the texts tested after it.
std::pair<int, Json::Value> ASRCmdRunner::handleASRExecuteError(int status, const std::string& command) {
    std::string output;
    std::string errors;
    {
        // The logs are copied so that the system log query below runs without the lock and can
        // still be aborted.
        std::lock_guard<std::mutex> lock(m_mutex);
        output = output_log_;
        errors = error_log_;
    }
    TARV_LOG(ERROR, kComponent, "'%s' failed with %d, log '%s', error_log '%s'", command.c_str(), status,
             output.c_str(), errors.c_str());
    const long long now = static_cast<long long>(std::time(nullptr));
    if (needAllowFullDiskAccess()) {
        TARV_LOG(INFO, kComponent, "stop asr volume cause volume need fda!");
        return {ASR_ERR_NEED_FDA, Json::Value()};
    }
    TARV_LOG(INFO, kComponent, "write log %llu %llu to logger", static_cast<unsigned long long>(now - 60),
             static_cast<unsigned long long>(now + 5));
    log_cmd_runner_.setPatternCheck(kInodePattern);
    // Searches the system log from 60 seconds before to 5 seconds after now. The matches decide
    // the 49244 case below, and hasInodeError reads them again later.
    log_cmd_runner_.executeLogCmd(now - 60, now + 5);
    const std::vector<std::string> found = log_cmd_runner_.getFoundResults();

    if (output.find("49157") != std::string::npos) {
        return {ASR_ERR_49157, Json::Value()};
    }
    if (output.find("Couldn't set up partitions on target device - operation UnmountPartition") != std::string::npos) {
        return {ASR_ERR_PARTITION, Json::Value()};
    }
    if (output.find("Resource busy") != std::string::npos) {
        return {ASR_ERR_BUSY, Json::Value()};
    }
    if (output.find("49244") != std::string::npos) {
        // Code 49244 with a match in the system log becomes ASR_ERR_INODE, with the first captured
        // number as a string in the params; without one it stays ASR_ERR_49244.
        if (!found.empty()) {
            Json::Value params(Json::objectValue);
            params["inode_number"] = found.front();
            return {ASR_ERR_INODE, params};
        }
        return {ASR_ERR_49244, Json::Value()};
    }
    return {ASR_ERR_UNKNOWN, Json::Value()};
}

// Shared body of both copy methods; line is the caller's line number, used in the log entries.
std::pair<int, Json::Value> ASRCmdRunner::runCopy(const std::string& command, const std::string& target, int line) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first_run_ = true;
    }
    clearProgress();

    Executor& executor = cmd_runner_.getExecutor();
    // An empty command is one the template refused, and logged.
    const std::string unmount = CommandTemplate::getInstance()->getFilledCommand("force-unmount", target);
    if (!unmount.empty()) {
        CommandResult result = executor.executeCmd(unmount, 1, 0, true, true);
        // A failed unmount is only logged, and the copy is still tried.
        if (result.ret != 0) {
            TARV_LOG_LINE(line, ERROR, kComponent, "'%s' failed with %d\n", unmount.c_str(), result.ret);
        }
    }
    if (command.empty()) {
        setStatus(ASR_STATUS_FAILED);
        return {ASR_ERR_UNKNOWN, Json::Value()};
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        output_log_.clear();
        error_log_.clear();
        line_position_ = -1;
        // Volumes are matched to asr's output by order alone, so each copy has to start at index 0
        // again.
        current_index_ = 0;
    }
    TARV_LOG_LINE(line, INFO, kComponent, "asr '%s' start", command.c_str());
    int result = executeASRCmd(command);
    TARV_LOG_LINE(line, INFO, kComponent, "asr '%s' end", command.c_str());

    // Tested before the result, because a killed asr also ends with an error and would otherwise
    // be examined as a failed copy.
    if (executor.isAbort()) {
        TARV_LOG_LINE(line, ERROR, kComponent, "asr is canceled, stop backup");
        return {ASR_ERR_ABORTED, Json::Value()};
    }
    // Has to come before the lock below, since the error handler locks the mutex itself.
    if (result != 0) {
        return handleASRExecuteError(result, command);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (done_count_ < volume_count_) {
        // asr's exit status decides: the count includes a group's first volume,
        // which asr does not copy when the group's system volume has no snapshot.
        TARV_LOG_LINE(line, WARNING, kComponent, "asr ended with 0 after %d of %d volumes", done_count_, volume_count_);
    }
    return {ASR_OK, Json::Value()};
}

std::pair<int, Json::Value> ASRCmdRunner::executeASRTo(const std::string& sourceDisk, const std::string& targetDisk,
                                                       const std::string& snapshotId) {
    // Both names are checked before they become part of a command. A refusal returns at once, with
    // no unmount and no change to status or progress.
    if (!cmdcheck::isDiskIdentifier(sourceDisk) || !cmdcheck::isDiskIdentifier(targetDisk)) {
        TARV_LOG(ERROR, kComponent, "refusing asr from '%s' to '%s'", sourceDisk.c_str(), targetDisk.c_str());
        return {ASR_ERR_UNKNOWN, Json::Value()};
    }
    const std::string source = "/dev/" + sourceDisk;
    const std::string target = "/dev/" + targetDisk;
    CommandTemplate* templates = CommandTemplate::getInstance();
    const std::string command = snapshotId.empty() ? templates->getFilledCommand("asr", source, target)
                                                   : templates->getFilledCommand("asr-to", source, target, snapshotId);
    return runCopy(command, target, __LINE__);
}

// Copies the step between two snapshots, then deletes fromSnapshot on the target. The returned
// code covers the deletion too, while getStatus speaks only for asr's run.
std::pair<int, Json::Value> ASRCmdRunner::executeASRFromTo(const std::string& sourceDisk, const std::string& targetDisk,
                                                           const std::string& fromSnapshot,
                                                           const std::string& toSnapshot) {
    if (!cmdcheck::isDiskIdentifier(sourceDisk) || !cmdcheck::isDiskIdentifier(targetDisk)) {
        TARV_LOG(ERROR, kComponent, "refusing asr from '%s' to '%s'", sourceDisk.c_str(), targetDisk.c_str());
        return {ASR_ERR_UNKNOWN, Json::Value()};
    }
    const std::string source = "/dev/" + sourceDisk;
    const std::string target = "/dev/" + targetDisk;
    const std::string command =
        CommandTemplate::getInstance()->getFilledCommand("asr-from-to", source, target, fromSnapshot, toSnapshot);
    std::pair<int, Json::Value> result = runCopy(command, target, __LINE__);
    if (result.first != ASR_OK) {
        return result;
    }
    std::string mountPath;
    // Deleting a snapshot needs a mount path, so the target is mounted after the copy; an empty
    // path counts as a failure even when the call returned 0.
    if (cmd_runner_.getMountPathAndMount(targetDisk, mountPath) != 0 || mountPath.empty()) {
        TARV_LOG(ERROR, kComponent, "Cannot delete snapshot of device '%s' since no mount path", targetDisk.c_str());
        return {ASR_ERR_UNKNOWN, Json::Value()};
    }
    if (deleteSnapshot(mountPath, fromSnapshot) != 0) {
        TARV_LOG(ERROR, kComponent, "delete volume '%s' snapshot '%s' failed", targetDisk.c_str(),
                 fromSnapshot.c_str());
        return {ASR_ERR_UNKNOWN, Json::Value()};
    }
    return {ASR_OK, Json::Value()};
}

// Meant to be asked after a failed copy, as it combines that run's output with the log matches
// gathered for it. inodeNumber is written only when the result is true.
bool ASRCmdRunner::hasInodeError(std::string& inodeNumber) {
    std::string output = getLogStr();
    std::vector<std::string> found = log_cmd_runner_.getFoundResults();
    if (output.find("49244") != std::string::npos && !found.empty()) {
        inodeNumber = found.front();
        return true;
    }
    return false;
}

// Runs fsck only if the last output holds 49244 or 49159; otherwise it returns false without
// starting a command.
bool ASRCmdRunner::hasFsckError(const std::string& disk) {
    std::string output = getLogStr();
    if (output.find("49244") == std::string::npos && output.find("49159") == std::string::npos) {
        return false;
    }
    int diskNumber = -1;
    int slice = -1;
    parseIdentifier(disk, diskNumber, slice);
    // The slice is dropped, so for disk3s5 the check runs on /dev/disk3.
    const std::string command =
        CommandTemplate::getInstance()->getFilledCommand("fsck", "/dev/disk" + std::to_string(diskNumber));
    if (command.empty()) {
        return false;
    }
    CommandResult result = cmd_runner_.getExecutor().executeCmd(command, 1, 0, true, false);
    // The verdict comes from the word "error" in the output, in lower case; fsck's exit status is
    // not looked at.
    return result.output.find("error") != std::string::npos;
}
