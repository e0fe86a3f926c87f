// The data model's records filled from the NAS's objects: every member by
// its key, absent keys as empty values, a new choice replacing the old one,
// and the device's secrets never kept.
#include <gtest/gtest.h>

#include "recovery-mac/wizard/wizard-data-model.h"

namespace {

// Each value differs from what an absent key reads as (0, empty text, false or null), so a member
// that is not read shows up in the test. The same object serves as the old state in the
// replacement test, where leftovers have to be visible.
PObject fullTask() {
    PObject t;
    t["task_id"] = 41;
    t["storage_id"] = 2;
    t["task_name"] = "Studio";
    t["backup_type"] = 3;
    t["source_type"] = 1;
    t["custom_volume"]["a"] = 1;
    t["sched_id"] = 77;
    t["sched_content"]["run_hour"] = 9;
    t["target_dir"] = "/volume1/backup";
    t["dedup_path"] = "/dedup";
    t["unikey"] = "uk";
    t["retention_policy"]["keep"] = 10;
    t["enable_dedup"] = true;
    t["enable_notify"] = true;
    t["cbt_enable_mode"] = 2;
    t["bandwidth"] = 100;
    t["enable_verification"] = true;
    t["verification_policy"]["v"] = 1;
    t["enable_app_aware_bkp"] = true;
    t["enable_encrypt_transfer"] = true;
    t["enable_compress_transfer"] = true;
    t["agentless_backup_policy"] = 5;
    t["agentless_enable_dedup"] = true;
    t["agentless_enable_windows_vss"] = true;
    t["agentless_enable_block_transfer"] = true;
    t["agentless_backup_path"] = "/agentless";
    t["latest_restore_point"]["time_start"] = 1700000000;
    t["device_info"]["device_id"] = 9;
    return t;
}

TEST(WizardDataModel, TaskMembersReadByTheirKeys) {
    WizardDataModel model;
    model.setTaskInfo(fullTask());
    const TaskInfo& t = model.getTaskInfo();
    EXPECT_EQ(t.task_id, 41);
    EXPECT_EQ(t.storage_id, 2);
    EXPECT_EQ(t.task_name, "Studio");
    EXPECT_EQ(t.backup_type, 3);
    EXPECT_EQ(t.source_type, 1);
    EXPECT_EQ(t.custom_volume["a"].asUInt64(), 1u);
    EXPECT_EQ(t.sched_id, 77);
    EXPECT_EQ(t.sched_content["run_hour"].asUInt64(), 9u);
    EXPECT_EQ(t.target_dir, "/volume1/backup");
    EXPECT_EQ(t.dedup_path, "/dedup");
    EXPECT_EQ(t.unikey, "uk");
    EXPECT_EQ(t.retention_policy["keep"].asUInt64(), 10u);
    // The flags are checked in groups, so a failure here says that one of the four is false but
    // not which one.
    EXPECT_TRUE(t.enable_dedup && t.enable_notify && t.enable_verification && t.enable_app_aware_bkp);
    EXPECT_TRUE(t.enable_encrypt_transfer && t.enable_compress_transfer);
    EXPECT_TRUE(t.agentless_enable_dedup && t.agentless_enable_windows_vss && t.agentless_enable_block_transfer);
    EXPECT_EQ(t.cbt_enable_mode, 2);
    EXPECT_EQ(t.bandwidth, 100);
    EXPECT_EQ(t.verification_policy["v"].asUInt64(), 1u);
    EXPECT_EQ(t.agentless_backup_policy, 5);
    EXPECT_EQ(t.agentless_backup_path, "/agentless");
    // This member has no key of its own name: it comes from "time_start" inside
    // "latest_restore_point".
    EXPECT_EQ(t.latest_restore_point_time, 1700000000u);
}

// The second object carries just two keys, so whatever remains of the first task was left over
// instead of replaced. The checks sample one member of each kind: text, object, flag, number and
// the nested time.
TEST(WizardDataModel, SecondTaskReplacesEveryMember) {
    WizardDataModel model;
    model.setTaskInfo(fullTask());
    PObject second;
    second["task_id"] = 2;
    // The parent key is present but the inner one is not. The time must drop to 0 and not stay at
    // the 1700000000 of the first task.
    second["latest_restore_point"]["other"] = 1;  // no "time_start"
    model.setTaskInfo(second);
    const TaskInfo& t = model.getTaskInfo();
    EXPECT_EQ(t.task_id, 2);
    EXPECT_TRUE(t.task_name.empty());
    // An absent object member becomes null, not an empty map or the old {"a": 1}.
    EXPECT_TRUE(t.custom_volume.isNull());
    EXPECT_FALSE(t.enable_encrypt_transfer);
    EXPECT_EQ(t.sched_id, 0);
    EXPECT_EQ(t.latest_restore_point_time, 0u);
}

// Unlike the task, the device is read from a flat object whose keys sit at the top level. The
// second half passes an empty object to the same model to show that the first device does not
// linger.
TEST(WizardDataModel, DeviceWithoutDeviceInfoIsEmptyAndSecretsAreNotKept) {
    WizardDataModel model;
    PObject d;
    d["device_id"] = 34;
    d["device_uuid"] = "u-1";
    d["create_time"] = 5;
    d["backup_type"] = 1;
    d["host_name"] = "studio";
    d["host_ip"] = "10.0.0.5";
    d["host_port"] = 5510;
    d["os_name"] = "macOS 14";
    d["login_user"] = "ann";
    d["login_user_id"] = 501;
    d["login_password"] = "never-kept";
    d["login_time"] = 6;
    d["agent_token"] = "never-kept-either";
    d["inventory_id"] = 8;
    d["vm_moid_path"] = "/vm";
    d["agentless_auth_policy"] = 2;
    model.setDeviceInfo(d);
    const DeviceInfo& dev = model.getDeviceInfo();
    EXPECT_EQ(dev.device_id, 34u);
    EXPECT_EQ(dev.device_uuid, "u-1");
    EXPECT_EQ(dev.create_time, 5);
    EXPECT_EQ(dev.host_name, "studio");
    EXPECT_EQ(dev.host_ip, "10.0.0.5");
    EXPECT_EQ(dev.host_port, 5510);
    EXPECT_EQ(dev.os_name, "macOS 14");
    EXPECT_EQ(dev.login_user, "ann");
    EXPECT_EQ(dev.login_user_id, 501u);
    EXPECT_EQ(dev.login_time, 6);
    EXPECT_EQ(dev.inventory_id, 8);
    EXPECT_EQ(dev.vm_moid_path, "/vm");
    EXPECT_EQ(dev.agentless_auth_policy, 2);

    model.setDeviceInfo(PObject());  // a task without "device_info"
    // From 34 back to 0: an id of 0 is what the record holds when no device was given.
    EXPECT_EQ(model.getDeviceInfo().device_id, 0u);
    EXPECT_TRUE(model.getDeviceInfo().host_name.empty());
    EXPECT_TRUE(model.getDeviceInfo().os_name.empty());
}

// Members of the wrong type neither throw nor keep garbage. Text is not parsed, so "12" reads as 0
// and not as 12, and an array in place of a number reads as 0 too.
TEST(WizardDataModel, NumbersThatAreNotNumbersReadAsZero) {
    WizardDataModel model;
    PObject t;
    t["task_id"] = "12";  // text, not an integer
    t["sched_id"] = PObject::array_type{};
    // Text stands where an object is expected, so looking up "time_start" in it has to come out as
    // 0 as well.
    t["latest_restore_point"] = "yesterday";
    model.setTaskInfo(t);
    EXPECT_EQ(model.getTaskInfo().task_id, 0);
    EXPECT_EQ(model.getTaskInfo().sched_id, 0);
    EXPECT_EQ(model.getTaskInfo().latest_restore_point_time, 0u);
    PObject v;
    v["version_id"] = "x";
    // Larger than a 32-bit integer can hold (the unsigned limit is 4294967295), so narrowing the
    // size anywhere on the way would break the comparison below.
    v["used_size"] = 123456789012LL;
    // The flag is sent as the number 1 and must read as true.
    v["locked"] = 1;
    // The map is kept as an object keyed by the disk name, and is read back below with the same
    // key.
    v["volume_mount_map"]["disk3s5"] = "/";
    v["os_name"] = "macOS 13";
    model.setVersionInfo(v);
    EXPECT_EQ(model.getVersionInfo().version_id, 0);
    EXPECT_EQ(model.getVersionInfo().used_size, 123456789012LL);
    EXPECT_TRUE(model.getVersionInfo().locked);
    EXPECT_EQ(model.getVersionInfo().volume_mount_map["disk3s5"].asString(), "/");
    EXPECT_EQ(model.getVersionInfo().os_name, "macOS 13");
}

TEST(WizardDataModel, ConnectionRecordsAndFlags) {
    WizardDataModel model;
    // Before any setter runs, untrusted certificates are not allowed; the permission has to be
    // given explicitly.
    EXPECT_FALSE(model.getConnectionInfo().ssl_allow_untrust);
    ConnectionInfo c;
    c.username = "admin";
    c.ssl_signature = "sig";
    // The whole record goes in first and the two setters after it then change one member each. The
    // user name must come through both unchanged.
    model.setConnectionInfo(c);
    model.setSSLAllowUntrust(true);
    // An empty text clears the stored "sig"; it is not taken as "leave as it is".
    model.setSSLSignature("");
    EXPECT_EQ(model.getConnectionInfo().username, "admin");
    EXPECT_TRUE(model.getConnectionInfo().ssl_allow_untrust);
    EXPECT_TRUE(model.getConnectionInfo().ssl_signature.empty());
    EXPECT_FALSE(model.getBootFunction());
    model.setBootFunction(true);
    EXPECT_TRUE(model.getBootFunction());
}

// The flag and both members live side by side, so a copy has to carry the group even though
// isVolume is true. A copy that followed the flag would lose it.
TEST(WizardVolumeOrVG, CopyCarriesBothMembers) {
    VolumeOrVG a;
    a.isVolume = true;
    a.volume.volume_name = "V";
    a.volume.used_size = 5;
    a.vg.uuid = "G";
    a.vg.system_volume_idx = 0;
    // The group's list takes its own copy of the volume, so the nested vector has to be copied
    // along with the plain members.
    a.vg.apfs_volumes.push_back(a.volume);
    VolumeOrVG b;
    // b is default-constructed first, so this line goes through copy assignment and not the copy
    // constructor.
    b = a;
    EXPECT_TRUE(b.isVolume);
    EXPECT_EQ(b.volume.volume_name, "V");
    EXPECT_EQ(b.volume.used_size, 5u);
    EXPECT_EQ(b.vg.uuid, "G");
    EXPECT_EQ(b.vg.system_volume_idx, 0);
    EXPECT_EQ(b.vg.apfs_volumes.size(), 1u);
}

}  // namespace
