// What the wizard has learnt and chosen so far (account, task, device,
// version), kept for the controller's later requests. Only the controller's
// thread touches a WizardDataModel; pages get copies through the hub.
#pragma once

#include <cstdint>
#include <string>

#include "lib/connection/connection-info.h"
#include "lib/channel/proxy/proxy-info.h"
#include "lib/protocol/pobject.h"
#include "shared-struct/platform/mac/disk-layout.h"

// One device task as the NAS lists it.
struct TaskInfo {
    int32_t task_id = 0;
    int32_t storage_id = 0;
    std::string task_name;
    int32_t backup_type = 0;
    int32_t source_type = 0;
    PObject custom_volume;
    int64_t sched_id = 0;
    PObject sched_content;
    std::string target_dir;
    std::string dedup_path;
    std::string unikey;
    PObject retention_policy;
    bool enable_dedup = false;
    bool enable_notify = false;
    int32_t cbt_enable_mode = 0;
    int32_t bandwidth = 0;
    bool enable_verification = false;
    PObject verification_policy;
    bool enable_app_aware_bkp = false;
    bool enable_encrypt_transfer = false;
    bool enable_compress_transfer = false;
    int32_t agentless_backup_policy = 0;
    bool agentless_enable_dedup = false;
    bool agentless_enable_windows_vss = false;
    bool agentless_enable_block_transfer = false;
    std::string agentless_backup_path;
    uint32_t latest_restore_point_time = 0;

    // Overwrites every member from a device-task object.
    void fill(const PObject& task);
};

// The device a task backs up, read from the task's "device_info". The
// device's sign-in password and agent token are not kept: nothing reads them.
struct DeviceInfo {
    uint32_t device_id = 0;
    std::string device_uuid;
    int32_t create_time = 0;
    int32_t backup_type = 0;
    std::string host_name;
    std::string host_ip;
    int32_t host_port = 0;
    std::string os_name;
    std::string login_user;
    uint32_t login_user_id = 0;
    int32_t login_time = 0;
    int32_t inventory_id = 0;
    std::string vm_moid_path;
    int32_t agentless_auth_policy = 0;

    void fill(const PObject& deviceInfo);
};

// One backup version of a task.
struct TaskVersionInfo {
    int32_t version_id = 0;
    int32_t status = 0;
    int64_t used_size = 0;
    std::string folder_name;
    int32_t time_start = 0;
    int32_t time_end = 0;
    bool locked = false;
    bool is_system_mbr = false;
    PObject volume_mount_map;
    PObject other_spec;
    PObject device_spec;
    std::string os_name;

    void fill(const PObject& version);
};

// One backed-up volume or volume group in the mapping widgets; both members
// are always carried, whichever applies.
struct VolumeOrVG {
    bool isVolume = false;
    VolumeInfo volume;
    APFSVolumeGroup vg;

    // A volume's disk number; a group's system volume's, -1 without one.
    int getDiskNumber() const;
};

class WizardDataModel {
public:
    WizardDataModel() = default;

    const ConnectionInfo& getConnectionInfo() const { return m_connection; }
    void setConnectionInfo(const ConnectionInfo& info) { m_connection = info; }
    void setSSLAllowUntrust(bool allow) { m_connection.ssl_allow_untrust = allow; }
    void setSSLSignature(const std::string& signature) { m_connection.ssl_signature = signature; }

    const ProxyInfo& getProxyInfo() const { return m_proxy; }
    void setProxyInfo(const ProxyInfo& proxy) { m_proxy = proxy; }

    const TaskInfo& getTaskInfo() const { return m_task; }
    void setTaskInfo(const PObject& task) { m_task.fill(task); }

    const DeviceInfo& getDeviceInfo() const { return m_device; }
    void setDeviceInfo(const PObject& deviceInfo) { m_device.fill(deviceInfo); }

    const TaskVersionInfo& getVersionInfo() const { return m_version; }
    void setVersionInfo(const PObject& version) { m_version.fill(version); }

    bool getBootFunction() const { return m_bootFunction; }
    void setBootFunction(bool on) { m_bootFunction = on; }

private:
    ConnectionInfo m_connection;
    ProxyInfo m_proxy;
    TaskInfo m_task;
    DeviceInfo m_device;
    TaskVersionInfo m_version;
    bool m_bootFunction = false;
};
