// The instruction panels of the prerequisite pages: how to grant full disk
// access, lower the startup security policy and allow the kernel extension,
// step by step beside an illustration. Texts and pictures follow the OS code
// (1 macOS 10.x, 2 macOS 11, 3 macOS 12, 4 and above macOS 13 and later, 0 unknown).
#pragma once

#include <QLabel>
#include <QList>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <vector>

class TarvButton;
class TarvFootbar;

// A panel's visible texts, in layout order, and its illustration's name.
class PrivilegePanel : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QStringList texts() const;
    const QString& illustration() const { return m_illustration; }

protected:
    QLabel* textLabel(const QString& text);
    QLabel* imageLabel(const char* name, int width, int height);
    QWidget* stepRow(int number, QWidget* text);

    QString m_illustration;
    QList<QLabel*> m_texts;
};

class FullDiskAccessWidget : public PrivilegePanel {
    Q_OBJECT
public:
    FullDiskAccessWidget(int osCode, QWidget* parent = nullptr);

private:
    void initUI(int osCode);
    void initLayout(int osCode);
    QLabel* m_desc = nullptr;
    QLabel* m_desc2 = nullptr;
    QLabel* m_image = nullptr;
    QList<QLabel*> m_steps;
};

class KernelExtensionWidget : public PrivilegePanel {
    Q_OBJECT
public:
    KernelExtensionWidget(int osCode, QWidget* parent = nullptr);

private:
    void initUI(int osCode);
    void initLayout(int osCode);
    QLabel* m_desc = nullptr;
    QLabel* m_restart = nullptr;
    QLabel* m_image = nullptr;
    QLabel* m_note = nullptr;
    QList<QLabel*> m_steps;
};

class SecureLevelWidget : public PrivilegePanel {
    Q_OBJECT
public:
    explicit SecureLevelWidget(QWidget* parent = nullptr);

private:
    void initUI();
    void initLayout();
    QLabel* m_desc = nullptr;
    QLabel* m_step1 = nullptr;
    QLabel* m_step2 = nullptr;
    QLabel* m_qr = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_image = nullptr;
};

// Asks the user to configure a secure token. Only PrivilegeWizard shows it.
class SecureTokenWidget : public PrivilegePanel {
    Q_OBJECT
public:
    explicit SecureTokenWidget(QWidget* parent = nullptr);
    void setLoginUserFileFault(bool fault) { m_loginUserFileFault = fault; }
    bool loginUserFileFault() const { return m_loginUserFileFault; }
    TarvButton* button() const { return m_button; }

signals:
    void sigCreateSecureToken(bool hasPermission);

public slots:
    void slotSetSecureToken();

private:
    void initUI();
    void initLayout();
    QLabel* m_title = nullptr;
    QLabel* m_desc = nullptr;
    TarvButton* m_button = nullptr;
    QLabel* m_note = nullptr;
    bool m_loginUserFileFault = false;
};

// A stand-alone window that steps through the privilege panels a Mac still
// needs with one button. The wizard frame uses the panels through its own pages.
class PrivilegeWizard : public QWidget {
    Q_OBJECT
public:
    enum PageType : int { SecureToken = 0, FullDiskAccess = 1, SecureLevel = 2, KernelExtension = 3 };

    PrivilegeWizard(int osCode, QWidget* parent = nullptr);

    void initialize();
    // The statuses in this order: secure token, full disk access, secure level, kernel extension.
    void setPages(bool secureToken, bool fullDiskAccess, bool secureLevel, bool kernelExtension);
    void showPageByType(PageType type);
    void showFirstPage();
    void goNextPage();
    void popOutShutdownDialog();
    void setLoginUserFileFault(bool fault) { m_loginUserFileFault = fault; }
    void forceMaximizeAndRaise();

    const std::vector<int>& pages() const { return m_pages; }
    int currentType() const { return m_stack->currentIndex(); }
    TarvButton* button() const { return m_button; }
    QWidget* panel(PageType type) const { return m_stack->widget(type); }

signals:
    void sigGetConnectionInfoSkipTest();
    void sigCheckFullDiskAccess();
    void sigChangeButtonState(bool enabled);
    void sigChangeButtonVisibility(bool visible);
    void sigChangeButtonString(QString string);

public slots:
    void slotNextClicked();
    void slotChangeButtonState(bool enabled);
    void slotChangeButtonVisibility(bool visible);
    void slotChangeButtonString(QString string);

private:
    QVBoxLayout* m_layout = nullptr;
    QStackedWidget* m_stack = nullptr;
    SecureTokenWidget* m_secureToken = nullptr;
    FullDiskAccessWidget* m_fullDiskAccess = nullptr;
    SecureLevelWidget* m_secureLevel = nullptr;
    KernelExtensionWidget* m_kernelExtension = nullptr;
    TarvFootbar* m_footbar = nullptr;
    TarvButton* m_button = nullptr;
    int m_index = 0;
    std::vector<int> m_pages;
    int m_osCode = 0;
    bool m_loginUserFileFault = false;
};
