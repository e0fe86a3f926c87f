// The signal hub between pages (GUI thread) and the controller (its own
// thread). Pages connect their signals to the hub's signals of the same name
// and their slots to the hub's result signals; ClientManager connects the hub
// to the controller. The hub holds no data.
#pragma once

#include <QAction>
#include <QObject>
#include <QString>

#include <cstdint>
#include <string>

#include "recovery-mac/wizard/meta-types.h"
#include "recovery-mac/wizard/wizard-page.h"

class GlobalConnecter : public QObject {
    Q_OBJECT
public:
    // The one hub, created on first use; it belongs to the thread of that first call.
    static GlobalConnecter* getInstance();

signals:
    void sigCheckFullDiskAccess();
    void sigCheckFullDiskAccessDone(PObject reply);
    void sigAuthAccount(ConnectionInfo conn_info, ProxyInfo proxy_info, QString otp);
    void sigAuthAccountDone(uint64_t code, PObject reply);
    void sigListDeviceTask();
    void sigListDeviceTaskDone(uint64_t code, PObject reply);
    void sigSetSSLAllowUntrust();
    void sigResetSSLSignature();
    // The certificate (SHA-256 fingerprint) the user accepted with "Proceed anyway".
    void sigPinCertificate(QString fingerprint);
    void sigListTaskVersion(PObject filter);
    void sigListTaskVersionDone(uint64_t code, PObject reply);
    void sigPullTaskVersion(PObject filter, const QString& token);
    void sigPullTaskVersionDone(uint64_t code, PObject reply, const QString& token);
    void sigSetChosenDeviceTask(PObject device_task_info);
    void sigSetChosenTaskVersion(PObject task_version_info);
    void sigGetChosenTaskVersion(WizardPage* page);
    void sigGetChosenTaskVersionDone(WizardPage* page, PObject summary);
    void sigVolumeSourceChecked(const VolumeOrVG& source, const std::string& container, bool checked);
    void sigMoveToContainer(QAction* action);
    void sigRemoveVolume(QAction* action);
    void sigUpdateDiskMapping();
    void sigInformMappingError(int code);
    void sigStartHandleBoot();
    void sigReportRecovery(PObject progress);
    void sigWarningAllComplete();
    void sigApplyDiskMapping();
    void sigDiscardDiskMapping();
    void sigStartRecovery();
    void sigStartRecoveryDone(uint64_t code, PObject response);
    void sigQueryProgress();
    void sigStopRecovery();
    void sigStopRecoveryDone(uint64_t code);
    void sigStartMigrateAsst();
    void sigStartMigrateAsstDone(uint64_t code);
    void sigChangeToNextPage();

private:
    GlobalConnecter();
};
