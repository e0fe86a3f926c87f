// The texts of the client codes, from the string table and so translated.
#include <QString>

#include "lib/protocol/pobject.h"
#include "recovery-mac/strings/str-table.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/accessible.h"

namespace {

// Link addresses the texts point at (settings of the program).
constexpr const char* kPermissionHelpLink = "https://kb.tarvelon.com/stowmere/permissions";
constexpr const char* kDownloadCenterLink = "https://www.tarvelon.com/download-center";

// The texts render as rich text: a detail from the daemon or the NAS is shown as given.
QString detailText(const PObject& detail, const char* member) {
    // The escaping happens before the value reaches arg(), so a character such as < in a device
    // path shows up as itself and does not start a tag.
    return escapeForRichText(QString::fromStdString(detail[member].asString()));
}

}  // namespace

// Enough for codes with a fixed text. 0xA008 and 0xB003 fill their placeholders from members of
// the detail, so callers reporting those need the form with two arguments.
QString ClientError::toErrorMsg(int clientCode) { return toErrorMsg(clientCode, PObject()); }

namespace {
// Declared ahead because toErrorMsg calls it before its definition. Both unnamed namespace blocks
// are one namespace within this source file, so this declares the very function defined below.
QString codeText(int clientCode, const PObject& detail);
}  // namespace

// The detail is used in one of two ways. An object is read by member name inside codeText to fill
// placeholders, while a plain string is appended here. With 0xB006 and the string "disk0 < disk1",
// the result is the code's text, an empty line, then the escaped reason.
QString ClientError::toErrorMsg(int clientCode, const PObject& detail) {
    QString text = codeText(clientCode, detail);
    // A reason given as text (a refused restore plan) is shown under the code's text, as text.
    if (!text.isEmpty() && detail.isString() && !detail.asString().empty())
        text += QStringLiteral("<br><br>") + escapeForRichText(QString::fromStdString(detail.asString()));
    // An empty result means there is nothing to show. The check above keeps it empty even when a
    // reason came along, so a reason never appears without a code's text before it.
    return text;
}

namespace {
// Picks the text for one code and fills in its links or details. A text with placeholders must
// keep them in every translation, because arg() can only insert a value where a placeholder
// stands.
QString codeText(int clientCode, const PObject& detail) {
    switch (clientCode) {
        // These two codes have no message, and toErrorMsg also drops any reason given with them.
        case 0x0001:
        case 0x1007:
            return QString();
        case 0x0003:
            return StrTable::LoadStr(StrTable::err_abort_from_server);
        case 0x1000:
        // Both codes share one text, so the message alone does not tell which of them occurred.
        case 0x1002:
            return StrTable::LoadStr(StrTable::err_username_or_password);
        case 0x1001:
            return StrTable::LoadStr(StrTable::err_user_disable);
        case 0x1003:
            return StrTable::LoadStr(StrTable::err_user_expire);
        case 0x1004:
            return StrTable::LoadStr(StrTable::err_user_rename);
        case 0x1005:
            // The label, colon and link are joined first and fill a single placeholder. The link
            // is a constant of this file, so it goes in without escaping.
            return StrTable::LoadStr(StrTable::err_user_no_privilege_v2)
                .arg(StrTable::LoadStr(StrTable::learn_more_msg) + StrTable::LoadStr(StrTable::colon) +
                     QString::fromUtf8(kPermissionHelpLink));
        case 0x1006:
            return StrTable::LoadStr(StrTable::err_user_service_offline);
        case 0x1008:
            return StrTable::LoadStr(StrTable::desc_otp_enforce);
        case 0x1009:
            return StrTable::LoadStr(StrTable::err_invalid_otp);
        case 0x100A:
            return StrTable::LoadStr(StrTable::err_max_tries);
        case 0x100B:
            return StrTable::LoadStr(StrTable::no_task_permission);
        case 0x100C:
            return StrTable::LoadStr(StrTable::err_user_brix_managed_admin_only);
        case 0x2000:
            return StrTable::LoadStr(StrTable::err_system);
        case 0x2001:
            return StrTable::LoadStr(StrTable::err_system_quota);
        case 0x2003:
            return StrTable::LoadStr(StrTable::err_system_diskfull);
        case 0x3000:
            return StrTable::LoadStr(StrTable::err_connection);
        case 0x3001:
            return StrTable::LoadStr(StrTable::err_connection_ip_not_allow);
        // Named constants and plain numbers share one switch. A new case whose number equals one
        // of these constants does not compile.
        case ClientError::kUntrustedCertificate:
            return StrTable::LoadStr(StrTable::err_ssl_verify_fail);
        case ClientError::kCertificateChanged:
            return StrTable::LoadStr(StrTable::err_ssl_change);
        case ClientError::kHostNameMismatch:
            return StrTable::LoadStr(StrTable::err_ssl_hostname);
        case 0x3005:
            return StrTable::LoadStr(StrTable::err_connect_zud);
        case 0x4000:
            return StrTable::LoadStr(StrTable::err_io);
        case 0x4001:
            return StrTable::LoadStr(StrTable::err_io_create_file);
        case 0x4002:
            return StrTable::LoadStr(StrTable::err_io_write_file);
        case 0x5001:
            return StrTable::LoadStr(StrTable::err_recovery_version_too_low_v2)
                .arg(QString::fromUtf8(kDownloadCenterLink));
        case 0x5002:
            return StrTable::LoadStr(StrTable::err_version_too_high);
        case 0x6001:
            return StrTable::LoadStr(StrTable::err_boot_function);
        case 0x6002:
            return StrTable::LoadStr(StrTable::err_boot_grub_missing);
        case 0x6003:
            return StrTable::LoadStr(StrTable::err_boot_no_efi_space);
        case 0x7001:
            return StrTable::LoadStr(StrTable::err_recovery_running_task_not_found);
        case 0x7002:
            return StrTable::LoadStr(StrTable::err_recovery_running_task_create_failure);
        case 0x7003:
            return StrTable::LoadStr(StrTable::err_recovery_add_job_fail_resource_lock);
        case 0x7004:
            return StrTable::LoadStr(StrTable::err_recovery_add_job_fail_forbidden);
        // Codes from two different ranges meet here on purpose of the shared text: a change to it
        // shows for both.
        case 0x8001:
        case 0x9003:
            return StrTable::LoadStr(StrTable::err_no_target_database);
        case 0x8002:
            return StrTable::LoadStr(StrTable::err_package_no_shared_folder_permission);
        case 0x8003:
            return StrTable::LoadStr(StrTable::device_not_found);
        case 0x8004:
            return StrTable::LoadStr(StrTable::restore_task_not_found);
        case 0x8005:
            return StrTable::LoadStr(StrTable::restore_task_version_not_found);
        case 0x8006:
            return StrTable::LoadStr(StrTable::restore_task_get_used_block_fail);
        case 0x9001:
            return StrTable::LoadStr(StrTable::reason_no_target_folder);
        case 0x9002:
            return StrTable::LoadStr(StrTable::reason_no_target_version_folder);
        case 0x9004:
            return StrTable::LoadStr(StrTable::err_backup_image_open_failure);
        case 0x9005:
            return StrTable::LoadStr(StrTable::err_storage_encrypted);
        case 0x9006:
            return StrTable::LoadStr(StrTable::err_share_tiered_share);
        case 0xA008:
            // Both values go into one arg() call, which replaces the placeholders in a single
            // pass. With two chained calls, a "%2" inside the device path would be taken for the
            // second placeholder.
            return StrTable::LoadStr(StrTable::err_partition_used_by_md)
                .arg(detailText(detail, "device_path"), detailText(detail, "raid_path"));
        case 0xB001:
            return StrTable::LoadStr(StrTable::pc_restore_delete_volume_error);
        case 0xB002:
            return StrTable::LoadStr(StrTable::pc_restore_mount_sys_volume_error);
        case 0xB003:
            return StrTable::LoadStr(StrTable::err_container_not_4k).arg(detailText(detail, "container"));
        case 0xB004:
            return StrTable::LoadStr(StrTable::pc_restore_need_kext_allow);
        case 0xB005:
            return StrTable::LoadStr(StrTable::pc_kext_in_use);
        case 0xB006:
            return StrTable::LoadStr(StrTable::err_local_layout_too_large);
        // A code without a case, such as 0x2002, gets the general internal error and not an empty
        // text, so it still shows. A string reason is appended to it as usual.
        default:
            return StrTable::LoadStr(StrTable::err_internal);
    }
}
}  // namespace
