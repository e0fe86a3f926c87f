/*
 * Turns the pages' requests into daemon queries and sends the answers back as signals. A slot
 * builds an action request, waits for queryService() and reduces a transport failure or the
 * daemon's error_code to one code for the page. Sign-in data and the user's choices are kept in
 * m_model, and later requests take their ids from there, so task, device and version must be
 * chosen before a restore is started. Certificate decisions also go into WizardAccount. m_model
 * may be null; requests then go out without the ids.
 */
#include "recovery-mac/wizard/wizard-controller.h"

#include <QProcess>
#include <QStringList>

#include "lib/paths.h"
#include "recovery-mac/client/daemon-client.h"
#include "recovery-mac/disk-info/disk-manager.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/wizard/wizard-account.h"
#include "recovery-mac/wizard/wizard-data-model.h"
#include "shared-struct/client_error_type.h"
#include "tarvkel-qt/tarvlocale.h"

namespace {
constexpr const char* kComp = "wizard_debug";

PObject action(const char* name) {
    PObject request;
    request["action"] = name;
    return request;
}
}  // namespace

WizardController::WizardController(QObject* parent) : QObject(parent) {
    // Queued signals between threads can carry only types known to Qt's meta-type system, so
    // registration comes before the first signal.
    registerWizardMetaTypes();
    // Held as a function and called for each version request, so a changed language takes effect
    // with the next one.
    m_language = [] { return TarvLocale::getInstance().getDefaultLanguage().toStdString(); };
}

// Transport comes first, because without a connection the reply says nothing. Transport 0 with an
// empty reply gives kSuccess, transport 0 with error_code 5 gives 5, and a non-zero transport
// gives kUnreachable whatever the reply holds.
uint64_t WizardController::replyCode(int transport, const PObject& reply) {
    if (transport != 0) return kUnreachable;
    if (reply.hasMember("error_code")) return reply["error_code"].asUInt64();
    return kSuccess;
}

void WizardController::slotSetSSLAllowUntrust() {
    ConnectionInfo conn;
    ProxyInfo proxy;
    WizardAccount& account = WizardAccount::getInstance();
    // Read, change one field, write back: setConnectionInfo() replaces both records, so the other
    // fields have to be carried over.
    account.getConnectionInfo(conn, proxy);
    conn.ssl_allow_untrust = true;
    account.setConnectionInfo(conn, proxy);
    if (m_model != nullptr) m_model->setSSLAllowUntrust(true);
    emit sigChangeToNextPage();
}

// Stores the fingerprint without changing the page, unlike the two neighbouring certificate slots,
// which also emit sigChangeToNextPage.
void WizardController::slotPinCertificate(QString fingerprint) {
    ConnectionInfo conn;
    ProxyInfo proxy;
    WizardAccount& account = WizardAccount::getInstance();
    account.getConnectionInfo(conn, proxy);
    conn.ssl_signature = fingerprint.toStdString();
    account.setConnectionInfo(conn, proxy);
    if (m_model != nullptr) m_model->setSSLSignature(conn.ssl_signature);
}

void WizardController::slotResetSSLSignature() {
    ConnectionInfo conn;
    ProxyInfo proxy;
    WizardAccount& account = WizardAccount::getInstance();
    account.getConnectionInfo(conn, proxy);
    conn.ssl_signature.clear();
    account.setConnectionInfo(conn, proxy);
    emit sigChangeToNextPage();
}

// conn_info and proxy_info are taken by value, so the passwords can be wiped from these copies
// before they are stored. A failed sign-in stores nothing and leaves the earlier records in place.
void WizardController::slotAuthAccount(ConnectionInfo conn_info, ProxyInfo proxy_info, QString otp) {
    PObject request = action("auth_account");
    request["server_ip"] = conn_info.server_ip;
    request["username"] = conn_info.username;
    request["password"] = conn_info.password;
    request["otp"] = otp.toStdString();
    request["ssl_allow_untrust"] = conn_info.ssl_allow_untrust;
    // The certificate the user accepted; the daemon refuses any other one.
    if (!conn_info.ssl_signature.empty()) request["ssl_signature"] = conn_info.ssl_signature;
    PObject reply;
    uint64_t code = kSuccess;
    if (queryService(request, reply) != 0) {
        WLOG_ERROR(kComp, "AuthAccount cannot connect to service");
        code = kUnreachable;
    } else if (reply.hasMember("error_code") && reply["error_code"].asUInt64() != kSuccess) {
        code = reply["error_code"].asUInt64();
        // The daemon asking for the two-step code is a step of the sign-in, not a failure.
        if (code == ClientError::kNeedOneTimePassword)
            WLOG_INFO(kComp, "Client error (%d)", static_cast<int>(code));
        else
            WLOG_ERROR(kComp, "Client error (%d)", static_cast<int>(code));
    } else {
        // Nothing reads the password after the sign-in: it is not kept, like the two-step code.
        conn_info.password.clear();
        proxy_info.password.clear();
        if (m_model != nullptr) {
            m_model->setConnectionInfo(conn_info);
            m_model->setProxyInfo(proxy_info);
        }
        WizardAccount::getInstance().setConnectionInfo(conn_info, proxy_info);
    }
    // Reached on success, refusal and lost connection alike, so the waiting page gets an answer in
    // each case.
    emit sigAuthAccountDone(code, reply);
}

void WizardController::slotListDeviceTask() {
    PObject reply;
    int transport = queryService(action("list_device_task"), reply);
    uint64_t code = replyCode(transport, reply);
    if (transport == 0 && reply.hasMember("error_code")) WLOG_ERROR(kComp, "Client error (%d)", static_cast<int>(code));
    // The step through uint32_t stops sign extension: a mapped code of -1 becomes 4294967295, not
    // 18446744073709551615.
    code = static_cast<uint64_t>(static_cast<uint32_t>(ClientError::toClientError(static_cast<int>(code))));
    // The device records carry the device's password and agent token; the
    // pages never read them, so they do not leave this thread.
    dropDeviceSecrets(reply);
    emit sigListDeviceTaskDone(code, reply);
}

// Shared by the full listing and the pull. The code is the daemon's own, not yet mapped by
// toClientError(); when the daemon cannot be reached, it is also written into the reply.
void WizardController::listVersionInternal(const PObject& filter, PObject& reply, unsigned long long& code) {
    code = kSuccess;
    PObject request = action("list_task_version");
    if (m_model != nullptr) {
        request["task_id"] = m_model->getTaskInfo().task_id;
        request["device_id"] = m_model->getDeviceInfo().device_id;
    }
    request["filter"] = filter;
    request["lang"] = m_language ? m_language() : std::string("enu");
    if (queryService(request, reply) != 0) {
        reply["error_code"] = kUnreachable;
        code = kUnreachable;
        return;
    }
    if (reply.hasMember("error_code")) {
        code = reply["error_code"].asUInt64();
        WLOG_ERROR(kComp, "Client error (%d)", static_cast<int>(code));
    }
}

void WizardController::listLocalVolumes(unsigned long long& code, PObject& reply) {
    code = kSuccess;
    if (queryService(action("get_volume_info"), reply) != 0) {
        reply["error_code"] = kUnreachable;
        code = kUnreachable;
        return;
    }
    // A layout the daemon could not read is a failure, not an empty Mac.
    const PObject& answer = reply;
    if (answer.hasMember("error")) {
        code = answer["error"]["code"].asUInt64();
        // The caller judges by the code alone, so an error object whose code is 0 or kSuccess
        // would pass as a good answer. An error with code 0 is therefore reported as kUnreachable.
        if (code == 0 || code == kSuccess) code = kUnreachable;
        WLOG_ERROR(kComp, "get_volume_info failed (%d)", static_cast<int>(code));
    } else if (answer["local_layout_str"].asString().empty()) {
        code = kUnreachable;
        WLOG_ERROR(kComp, "get_volume_info answered without a local layout");
    }
}

// Runs two queries, versions first and the local layout only if that worked. When the second
// fails, the reply still holds the version list, so a receiver has to look at the code before
// using it.
void WizardController::slotListTaskVersion(PObject filter) {
    PObject reply;
    unsigned long long code = kSuccess;
    listVersionInternal(filter, reply, code);
    if (code != kSuccess) {
        emit sigListTaskVersionDone(code, reply);
        return;
    }
    PObject local;
    unsigned long long localCode = kSuccess;
    listLocalVolumes(localCode, local);
    if (localCode != kSuccess) {
        emit sigListTaskVersionDone(localCode, reply);
        return;
    }
    const PObject& localReply = local;
    reply["device_version"] = m_model != nullptr ? m_model->getDeviceInfo().os_name : std::string();
    reply["local_layout_str"] = localReply["local_layout_str"];
    emit sigListTaskVersionDone(kSuccess, reply);
}

// The token comes back untouched, so the receiver can match the answer to its request. Unlike
// slotListTaskVersion(), this skips the local layout and maps the code for the client.
void WizardController::slotPullTaskVersion(PObject filter, const QString& token) {
    PObject reply;
    unsigned long long code = kSuccess;
    listVersionInternal(filter, reply, code);
    uint64_t client = static_cast<uint32_t>(ClientError::toClientError(static_cast<int>(code)));
    emit sigPullTaskVersionDone(client, reply, token);
}

void WizardController::slotSetChosenDeviceTask(PObject device_task_info) {
    if (m_model == nullptr) return;
    // Dropped before the model is filled, so the secrets are not stored with the chosen task and
    // device.
    dropDeviceSecrets(device_task_info);
    const PObject& task = device_task_info;
    m_model->setTaskInfo(task);
    m_model->setDeviceInfo(task["device_info"]);
}

void WizardController::slotSetChosenTaskVersion(PObject task_version_info) {
    if (m_model != nullptr) m_model->setVersionInfo(task_version_info);
}

// The page pointer is handed back without being used here; the asking page compares it with
// itself. Without a model the summary is empty.
void WizardController::slotGetChosenTaskVersion(WizardPage* page) {
    PObject summary;
    if (m_model != nullptr) {
        summary["device_name"] = m_model->getDeviceInfo().host_name;
        summary["task_name"] = m_model->getTaskInfo().task_name;
        summary["version_time"] = m_model->getVersionInfo().time_start;
    }
    emit sigGetChosenTaskVersion(page, summary);
}

// Compares the plan with what the backup holds. Two groups and one volume of role 0 make 3 units:
// the system plus the 2 others gives 1, the system alone gives 2, the system plus one other gives
// 3, and a plan without the system gives 3.
int WizardController::restoreMode(const DiskLayout& remote, const MappingInfo& plan) {
    size_t units = 0;
    for (const auto& [disk, container] : remote.apfs_containers) {
        units += container.apfs_volume_groups.size();
        for (const VolumeInfo& volume : container.apfs_volumes) {
            // Volumes with another role do not count as units of their own.
            if (volume.role == 0) ++units;
        }
    }
    if (!plan.restore_system) return 3;
    const size_t n = plan.asr_volumes.size() + plan.asr_vgs.size();
    // Tested before the full match: with a single unit, n is 0 and equals units - 1, and the
    // result has to be 2, not 1.
    if (n == 0) return 2;
    // units is unsigned, so with 0 units the subtraction would wrap round to a huge number; the
    // first test prevents that.
    if (units > 0 && n == units - 1) return 1;
    return 3;
}

void WizardController::slotStartRecovery() {
    const MappingInfo plan = Recovery::DiskMappingManager::getInstance().getMappingInfo();
    const DiskLayout remote = Recovery::DiskManager::getInstance().remoteDiskLayout();
    PObject request = action("start_recovery");
    if (m_model != nullptr) {
        request["encrypt"] = m_model->getTaskInfo().enable_encrypt_transfer;
        request["device_id"] = m_model->getDeviceInfo().device_id;
        request["task_id"] = m_model->getTaskInfo().task_id;
        request["version_id"] = m_model->getVersionInfo().version_id;
    }
    request["mapping_info"] = plan.toString();
    request["restore_mode"] = restoreMode(remote, plan);
    PObject reply;
    // replyCode() takes the reply by reference and its body runs after queryService() has
    // returned, so it sees the filled reply.
    uint64_t code = replyCode(queryService(request, reply), reply);
    // The answer goes along: a refusal says why.
    emit sigStartRecoveryDone(code, reply);
}

void WizardController::slotStopRecovery() {
    PObject reply;
    uint64_t code = replyCode(queryService(action("recovery_cancel"), reply), reply);
    emit sigStopRecoveryDone(code);
}

void WizardController::slotQueryProgress() {
    PObject reply;
    if (queryService(action("get_recovery_status"), reply) != 0) {
        // Starts from a fresh object so that nothing left in the reply mixes with the error; the
        // receiver finds just error_code.
        reply = PObject();
        reply["error_code"] = kUnreachable;
    }
    emit sigReportRecovery(reply);
}

void WizardController::slotStartMigrateAsst() {
    PObject reply;
    uint64_t code = kSuccess;
    if (queryService(action("start_migration_assistant"), reply) != 0) {
        code = kUnreachable;
    } else {
        const PObject& answer = reply;
        const uint64_t error = answer["error"].asUInt64();
        // In this answer 1 means no error; another value is passed on as the code.
        if (error != 1) {
            code = error;
        } else if (!answer["ready"].asBool()) {
            code = kMigrationNotReady;
        } else {
            const QString tool = QString::fromStdString(Paths::getInstance().rooted(kOpenTool));
            // Blocks until the tool exits. The arguments go as a list without a shell, so spaces
            // need no quoting. A tool that cannot be started or crashes gives a negative result,
            // which also counts as a failure.
            const int rc = QProcess::execute(tool, QStringList{QString::fromUtf8(kMigrationAssistant)});
            if (rc != 0) {
                WLOG_ERROR(kComp, "fail to launch Migration Assistant");
                code = kUnreachable;
            }
        }
    }
    emit sigStartMigrateAsstDone(code);
}

void WizardController::slotCheckFullDiskAccess() {
    PObject reply;
    (void)queryService(action("get_system_info"), reply);
    // Sent even when the query failed, so the receiver must cope with a reply that lacks the
    // system information.
    emit sigCheckFullDiskAccessDone(reply);
}
