// Carries out every request of the wizard's pages on a thread of its own:
// each slot is reached through a queued hub signal, sends at most one request
// to recovery-daemon, keeps what later requests need in the data model and
// emits a result signal that the hub carries back to the pages.
//
// Result codes: 1 success; 0x6000 recovery-daemon unreachable or Migration
// Assistant not opened; 4 Migration Assistant not ready; else a code from
// the reply.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "recovery-mac/wizard/meta-types.h"
#include "recovery-mac/wizard/wizard-page.h"
#include "shared-struct/platform/mac/mapping-info.h"

class Wizard;
class WizardDataModel;

class WizardController : public QObject {
    Q_OBJECT
public:
    explicit WizardController(QObject* parent = nullptr);

    void setView(Wizard* view) { m_view = view; }
    void setModel(WizardDataModel* model) { m_model = model; }

    // The UI language code sent with "list_task_version" (the widget library's choice unless set).
    using LanguageProvider = std::function<std::string()>;
    void setLanguageProvider(LanguageProvider provider) { m_language = std::move(provider); }

    // The restore mode of a plan against the backed-up layout: 1 the system
    // volume group with every other restorable unit, 2 the group alone, 3 anything else.
    static int restoreMode(const DiskLayout& remote, const MappingInfo& plan);

    static constexpr uint64_t kSuccess = 1;
    static constexpr uint64_t kUnreachable = 0x6000;
    static constexpr uint64_t kMigrationNotReady = 4;
    static constexpr const char* kOpenTool = "/usr/bin/open";
    static constexpr const char* kMigrationAssistant = "/System/Applications/Utilities/Migration Assistant.app";

signals:
    void sigAuthAccountDone(uint64_t code, PObject reply);
    void sigListDeviceTaskDone(uint64_t code, PObject reply);
    void sigListTaskVersionDone(uint64_t code, PObject reply);
    void sigPullTaskVersionDone(uint64_t code, PObject reply, const QString& token);
    void sigGetChosenTaskVersion(WizardPage* page, PObject summary);
    void sigReportRecovery(PObject progress);
    void sigStartRecoveryDone(uint64_t code, PObject response);
    void sigStopRecoveryDone(uint64_t code);
    void sigRecoveryDone(PObject result);
    void sigStartMigrateAsstDone(uint64_t code);
    void sigChangeToNextPage();
    void sigCheckFullDiskAccessDone(PObject reply);

public slots:
    void slotSetSSLAllowUntrust();
    void slotResetSSLSignature();
    // Keeps the accepted certificate with the account; no request is sent.
    void slotPinCertificate(QString fingerprint);
    void slotAuthAccount(ConnectionInfo conn_info, ProxyInfo proxy_info, QString otp);
    void slotListDeviceTask();
    void slotListTaskVersion(PObject filter);
    void slotPullTaskVersion(PObject filter, const QString& token);
    void slotSetChosenDeviceTask(PObject device_task_info);
    void slotSetChosenTaskVersion(PObject task_version_info);
    void slotStartRecovery();
    void slotGetChosenTaskVersion(WizardPage* page);
    void slotStopRecovery();
    void slotQueryProgress();
    void slotStartMigrateAsst();
    void slotCheckFullDiskAccess();

private:
    void listVersionInternal(const PObject& filter, PObject& reply, unsigned long long& code);
    void listLocalVolumes(unsigned long long& code, PObject& reply);
    // 0x6000 on transport failure, else the reply's "error_code", else 1.
    static uint64_t replyCode(int transport, const PObject& reply);

    Wizard* m_view = nullptr;
    WizardDataModel* m_model = nullptr;
    LanguageProvider m_language;
};
