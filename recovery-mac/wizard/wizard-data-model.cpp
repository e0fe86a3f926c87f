/*
 * Copies the parsed objects of a device task, its device and one backup version into the plain
 * structs that the data model hands to later requests. Each fill reads by key through a const
 * reference, so the source object stays as it was, and assigns all members of its struct, so a
 * second choice leaves nothing of the first behind. Nothing is checked here: a key that is absent
 * gives that member an empty value, not an error.
 */
#include "recovery-mac/wizard/wizard-data-model.h"

void TaskInfo::fill(const PObject& t) {
    task_id = t["task_id"].asInt32();
    storage_id = t["storage_id"].asInt32();
    task_name = t["task_name"].asString();
    backup_type = t["backup_type"].asInt32();
    source_type = t["source_type"].asInt32();
    // Structured settings such as this one are kept whole as PObject; only the scalar members are
    // converted to C++ types.
    custom_volume = t["custom_volume"];
    sched_id = t["sched_id"].asInt64();
    sched_content = t["sched_content"];
    target_dir = t["target_dir"].asString();
    dedup_path = t["dedup_path"].asString();
    unikey = t["unikey"].asString();
    retention_policy = t["retention_policy"];
    enable_dedup = t["enable_dedup"].asBool();
    enable_notify = t["enable_notify"].asBool();
    cbt_enable_mode = t["cbt_enable_mode"].asInt32();
    bandwidth = t["bandwidth"].asInt32();
    enable_verification = t["enable_verification"].asBool();
    verification_policy = t["verification_policy"];
    enable_app_aware_bkp = t["enable_app_aware_bkp"].asBool();
    enable_encrypt_transfer = t["enable_encrypt_transfer"].asBool();
    enable_compress_transfer = t["enable_compress_transfer"].asBool();
    agentless_backup_policy = t["agentless_backup_policy"].asInt32();
    agentless_enable_dedup = t["agentless_enable_dedup"].asBool();
    agentless_enable_windows_vss = t["agentless_enable_windows_vss"].asBool();
    agentless_enable_block_transfer = t["agentless_enable_block_transfer"].asBool();
    agentless_backup_path = t["agentless_backup_path"].asString();
    // The one nested read: only the start time of the latest restore point is kept, the rest of
    // that object is dropped.
    latest_restore_point_time = t["latest_restore_point"]["time_start"].asUInt32();
}

void DeviceInfo::fill(const PObject& d) {
    device_id = d["device_id"].asUInt32();
    device_uuid = d["device_uuid"].asString();
    create_time = d["create_time"].asInt32();
    backup_type = d["backup_type"].asInt32();
    host_name = d["host_name"].asString();
    host_ip = d["host_ip"].asString();
    host_port = d["host_port"].asInt32();
    os_name = d["os_name"].asString();
    login_user = d["login_user"].asString();
    login_user_id = d["login_user_id"].asUInt32();
    login_time = d["login_time"].asInt32();
    inventory_id = d["inventory_id"].asInt32();
    vm_moid_path = d["vm_moid_path"].asString();
    agentless_auth_policy = d["agentless_auth_policy"].asInt32();
}

void TaskVersionInfo::fill(const PObject& v) {
    version_id = v["version_id"].asInt32();
    status = v["status"].asInt32();
    // Read as 64 bits because a 32-bit signed value would end at 2147483647, which a size can
    // exceed.
    used_size = v["used_size"].asInt64();
    folder_name = v["folder_name"].asString();
    time_start = v["time_start"].asInt32();
    time_end = v["time_end"].asInt32();
    locked = v["locked"].asBool();
    is_system_mbr = v["is_system_mbr"].asBool();
    volume_mount_map = v["volume_mount_map"];
    other_spec = v["other_spec"];
    device_spec = v["device_spec"];
    os_name = v["os_name"].asString();
}
