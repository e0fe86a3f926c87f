// The backup versions of the chosen task, newest first, fetched 100 at a time
// while the user scrolls. The current version's backed-up layout goes to the
// disk managers and is shown per container in the detail pane.
#pragma once

#include <QFrame>
#include <QKeyEvent>
#include <QPointer>
#include <QSignalMapper>
#include <QTableWidget>

#include <cstdint>
#include <string>

#include "recovery-mac/wizard/meta-types.h"
#include "recovery-mac/wizard/wizard-page.h"

class TarvButton;
class TarvFootbar;
#include "tarvkel-qt/tarvmessagesheet.h"

// Copies each version's device description text from "device_specs" into the version.
class VersionRepacker {
public:
    static void repackVersion(PObject& reply);
};

// OS generation of a macOS major version: 10..14 give 1..5, anything else 0.
int osGenerationOfMajor(int major);
// From a device OS name such as "Mac OS 13.4.1 (22F82)"; 0 when it has no number.
int deviceOsGeneration(const std::string& deviceVersion);
// From a backup's "mac_os_ver" such as "14.2"; 0 when it does not begin with a number.
int backupOsGeneration(const std::string& macOsVer);

class DeviceTaskVersionPage : public WizardPage {
    Q_OBJECT
public:
    DeviceTaskVersionPage(int localOsGeneration, QWidget* parent = nullptr);
    ~DeviceTaskVersionPage() override;

    int currId() override { return WizardPages::DeviceTaskVersion; }
    bool initializePage() override;
    void cleanUpPage() override;
    bool validatePage() override;

    QTableWidget* versionTable() const { return m_versions; }
    QTableWidget* detailTable() const { return m_detail; }
    TarvButton* nextButton() const { return m_next; }
    const PObject& versionList() const { return m_list; }
    int choosableCount() const { return m_choosable; }
    int deviceOsGeneration() const { return m_deviceOs; }
    // The text of the mask over the page, empty when none is shown.
    QString maskText() const { return m_maskText; }
    // The detail pane's lines, for the container rows and their volumes.
    QStringList detailLines() const;

signals:
    void sigChangeToNextPage();
    void sigChangeToPreviousPage();
    void sigListTaskVersion(PObject filter);
    void sigPullTaskVersion(PObject filter, const QString& token);
    void sigSetChosenTaskVersion(PObject task_version_info);
    void sigSetSSLAllowUntrust();
    void sigResetSSLSignature();

public slots:
    void slotListTaskVersionDone(uint64_t error_code, PObject response);
    void slotPullTaskVersionDone(uint64_t error_code, PObject response, const QString& token);
    void displayVersionInformation(const QModelIndex& current, const QModelIndex& previous);
    void slotRadioButtonClicked(int row);
    void slotVersionTableScroll(int value);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void initializeUI();
    void initializeTableBody();
    void connectSignal();
    void pushBackupVersion(PObject& reply);
    bool versionIsChoosable(const PObject& version);
    void showCustomMask(int code);
    void hideCustomMask();
    void insertVersionInfoHeader(QTableWidget* table, const QList<QString>& texts);
    void insertVersionInfoContent(QTableWidget* table, const QString& text, const QString& textStyle,
                                  const QString& suffix, const QString& suffixStyle);
    static PObject pageFilter(int offset);

    TarvFootbar* m_footbar = nullptr;
    TarvButton* m_next = nullptr;
    TarvButton* m_back = nullptr;
    QTableWidget* m_versions = nullptr;
    QTableWidget* m_detail = nullptr;
    QSignalMapper* m_mapper = nullptr;
    int m_total = 0;
    int m_choosable = 0;
    PObject m_list;
    PObject m_chosen;
    QPointer<TarvMessageSheet> m_mask;
    QPointer<QFrame> m_maskFrame;
    QString m_maskText;
    bool m_loaded = false;
    bool m_pulling = false;
    QString m_token;
    int m_highestScroll = 0;
    int m_localOs = 0;
    int m_deviceOs = 0;
};
