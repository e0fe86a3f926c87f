// Runs Apple Software Restore for one image (a volume or a volume group),
// follows its puppet-string progress per volume, and turns a failed run into
// a small error code.
#pragma once

#include "recovery-service/cmd-runner/cmd-runner.h"
#include "recovery-service/log-cmd-runner/log-cmd-runner.h"

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct VolumeData {
    double progress = 0.0;  // percent; -1.0 for a group's first volume asr does not copy yet
    std::string alias_name;
    std::string identifier;
    std::string mount_path;
    uint64_t used_size = 0;

    VolumeData() = default;
    VolumeData(std::string alias, std::string id, std::string mountPath, uint64_t usedSize = 0)
        : alias_name(std::move(alias)),
          identifier(std::move(id)),
          mount_path(std::move(mountPath)),
          used_size(usedSize) {}

    Json::Value toJson() const;
    static VolumeData fromJson(const Json::Value& json);
};

enum ASRStatus : int {
    ASR_STATUS_IDLE = 0,
    ASR_STATUS_STARTED = 1,
    ASR_STATUS_COPYING = 2,
    ASR_STATUS_ALL_DONE = 3,
    ASR_STATUS_SUCCESS = 4,
    ASR_STATUS_FAILED = 255,
};

// Codes of a copy (the first of the pair executeASRTo returns).
enum ASRErrorCode : int {
    ASR_OK = 0,
    ASR_ERR_UNKNOWN = 1,
    ASR_ERR_PARTITION = 2,
    ASR_ERR_BUSY = 3,
    ASR_ERR_49157 = 4,
    ASR_ERR_NEED_FDA = 5,
    ASR_ERR_INODE = 6,
    ASR_ERR_49244 = 8,
    ASR_ERR_ABORTED = 999,
};

class ASRCmdRunner {
public:
    explicit ASRCmdRunner(const VolumeData& volume);
    // restoreFirst false: the first volume shows -1 and is not counted until
    // a copy starts.
    ASRCmdRunner(const std::vector<VolumeData>& volumes, bool restoreFirst);

    ASRCmdRunner(const ASRCmdRunner&) = delete;
    ASRCmdRunner& operator=(const ASRCmdRunner&) = delete;

    // One copy from /dev/<source> to /dev/<target>; snapshot empty for none.
    std::pair<int, Json::Value> executeASRTo(const std::string& sourceDisk, const std::string& targetDisk,
                                             const std::string& snapshotId);
    std::pair<int, Json::Value> executeASRFromTo(const std::string& sourceDisk, const std::string& targetDisk,
                                                 const std::string& fromSnapshot, const std::string& toSnapshot);

    void setAbort(bool abort);
    // Raises the table's entries to this runner's progress; true when any changed.
    bool updateUploadProgress(std::map<std::string, VolumeData>& table);
    void clearProgress();
    bool hasInodeError(std::string& inodeNumber);
    bool hasFsckError(const std::string& disk);

    bool isSuccess();
    int getStatus();
    int getDoneVolumeCount();
    std::string getLogStr();
    void setStatus(int status);
    void addLogStr(const std::string& text);
    void addErrorLogStr(const std::string& text);
    void clearLogStr(int doneCount);
    void setProgress(double progress);
    void setComplete();
    std::string dump();
    std::vector<VolumeData> getVolumes();

    // One chunk of asr's standard output: logged and parsed line by line.
    void addLogAndUpdateProgress(const std::string& chunk);

    CmdRunner& getCmdRunner() { return cmd_runner_; }
    LogCmdRunner& getLogCmdRunner() { return log_cmd_runner_; }

private:
    std::pair<int, Json::Value> runCopy(const std::string& command, const std::string& target, int line);
    int executeASRCmd(const std::string& command);
    std::pair<int, Json::Value> handleASRExecuteError(int status, const std::string& command);
    void parseLine(const std::string& line);  // mutex held
    void completeCurrent();                   // mutex held
    std::string dumpLocked() const;

    std::mutex m_mutex;
    bool m_abort = false;
    bool first_run_ = false;
    int done_count_ = 0;
    int volume_count_ = 0;
    int current_index_ = 0;
    long long line_position_ = -1;
    int m_status = ASR_STATUS_IDLE;
    std::string output_log_;
    std::string error_log_;
    std::vector<VolumeData> m_volumes;
    CmdRunner cmd_runner_;
    LogCmdRunner log_cmd_runner_;
};
