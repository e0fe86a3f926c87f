// The instruction panels of the prerequisite pages: how to grant full disk
// access, lower the startup security policy and allow the kernel extension,
// step by step beside an illustration. Texts and pictures follow the OS code
// (1 macOS 10.x, 2 macOS 11, 3 macOS 12, 4 and above macOS 13 and later, 0 unknown).
#pragma once

#include <QLabel>
#include <QList>
#include <QWidget>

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
