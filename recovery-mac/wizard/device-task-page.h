// The list of the NAS's Mac backup tasks, 100 to a paging page, in natural
// order of device and task name; the chosen task goes to the controller.
#pragma once

#include <QKeyEvent>
#include <QSignalMapper>
#include <QTableWidget>

#include <cstdint>
#include <vector>

#include "recovery-mac/wizard/meta-types.h"
#include "recovery-mac/wizard/wizard-page.h"

class TarvButton;
class TarvFootbar;
class TarvIconButton;
class TarvPagingBar;
class TarvPagingModel;

// The user's answer to the certificate question of a failed request.
enum class CertificateAnswer { Proceed, Retry, Cancel };
// Asks the certificate question of a failed list request (ClientError::
// kUntrustedCertificate, kCertificateChanged, kHostNameMismatch); Proceed when
// the user chose "Proceed anyway". An untrusted or mismatched certificate
// without a fingerprint cannot be accepted: the user is told so and may only
// retry. Other codes: Cancel, nothing asked.
CertificateAnswer askCertificateQuestion(uint64_t code, const PObject& reply, QWidget* parent);

class DeviceTaskPage : public WizardPage {
    Q_OBJECT
public:
    explicit DeviceTaskPage(QWidget* parent = nullptr);

    int currId() override { return WizardPages::DeviceTask; }
    bool initializePage() override;
    void cleanUpPage() override;
    bool validatePage() override;

    QTableWidget* table() const { return m_table; }
    TarvButton* nextButton() const { return m_next; }
    TarvButton* backButton() const { return m_back; }
    TarvIconButton* sortButton() const { return m_sort; }
    TarvPagingBar* pagingBar() const { return m_paging; }
    TarvPagingModel* pagingModel() const { return m_model; }
    const std::vector<PObject>& tasks() const { return m_tasks; }
    QString footerText() const { return m_footer; }

signals:
    void sigChangeToNextPage();
    void sigChangeToPreviousPage();
    void sigListDeviceTask();
    void sigSetChosenDeviceTask(PObject device_task_info);
    void sigSetSSLAllowUntrust();
    void sigResetSSLSignature();

public slots:
    void slotReloadFromCache();
    void slotReloadFromServer();
    void slotListDeviceTaskDone(uint64_t error_code, PObject response);
    void slotCurrentItemChanged(QTableWidgetItem* current, QTableWidgetItem* previous);
    void slotRadioButtonClicked(int row);
    void slotSectionClicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void initializeUI();
    void connectSignal();
    void initializeTable();
    void insertDeviceTaskItem();
    void setRadio(int row, bool checked);

    TarvFootbar* m_footbar = nullptr;
    TarvButton* m_next = nullptr;
    TarvButton* m_back = nullptr;
    QTableWidget* m_table = nullptr;
    TarvIconButton* m_sort = nullptr;
    TarvPagingModel* m_model = nullptr;
    TarvPagingBar* m_paging = nullptr;
    QSignalMapper* m_mapper = nullptr;
    std::vector<PObject> m_tasks;
    int m_count = 0;
    bool m_ascending = true;
    bool m_validated = false;
    bool m_loaded = false;
    QString m_footer;
};
