// Drives the wizard's pages in tests: steps run from a timer, so they also
// run inside the local event loops of sheets (busy mask, questions, code
// prompt). Each step waits until its condition holds, then acts.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "recovery-mac/widgets/wizard-utility.h"
#include "tarvkel-qt/tarvinputsheet.h"
#include "tarvkel-qt/tarvmessagesheet.h"

namespace wizardtest {

// A message sheet on screen other than the busy mask (and `except`), or null.
inline TarvMessageSheet* openSheet(const QWidget* except = nullptr) {
    TarvMessageSheet* mask = WizardUtility::getInstance()->maskSheet();
    for (QWidget* w : QApplication::allWidgets()) {
        auto* sheet = qobject_cast<TarvMessageSheet*>(w);
        if (sheet != nullptr && sheet != mask && sheet != except && sheet->isRunning() && sheet->isVisible())
            return sheet;
    }
    return nullptr;
}

inline TarvInputSheet* openInputSheet() {
    for (QWidget* w : QApplication::allWidgets()) {
        auto* sheet = qobject_cast<TarvInputSheet*>(w);
        if (sheet != nullptr && sheet->isVisible()) return sheet;
    }
    return nullptr;
}

// Every label text of a sheet, joined by line feeds.
inline QString sheetText(const QWidget* sheet) {
    QStringList texts;
    for (const QLabel* label : sheet->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) texts << label->text();
    }
    return texts.join(QLatin1Char('\n'));
}

class UiDriver {
public:
    struct Step {
        std::string name;
        std::function<bool()> ready;
        std::function<void()> act;
    };

    UiDriver() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
    }

    void then(std::string name, std::function<bool()> ready, std::function<void()> act) {
        m_steps.push_back({std::move(name), std::move(ready), std::move(act)});
    }
    // Waits for a question or warning sheet, records its text, presses `button`.
    void answerSheet(QMessageBox::StandardButton button, QString* text = nullptr) {
        then(
            "sheet", [] { return openSheet() != nullptr; },
            [button, text] {
                TarvMessageSheet* sheet = openSheet();
                if (text != nullptr) *text = sheetText(sheet);
                if (QAbstractButton* b = sheet->button(button); b != nullptr) {
                    b->click();
                } else {
                    sheet->done(button);
                }
            });
    }
    // Waits for the two-step code prompt; a null code cancels it.
    void answerOtp(const char* code) {
        then(
            "otp", [] { return openInputSheet() != nullptr; },
            [code] {
                TarvInputSheet* sheet = openInputSheet();
                if (code == nullptr) {
                    sheet->button(QMessageBox::Discard)->click();
                    return;
                }
                sheet->getLineEdit()->setText(QString::fromLatin1(code));
                sheet->button(QMessageBox::Ok)->click();
            });
    }
    bool finished() const { return m_steps.empty(); }
    std::vector<std::string> pending() const {
        std::vector<std::string> names;
        for (const Step& s : m_steps)
            names.push_back(s.name);
        return names;
    }

private:
    void tick() {
        if (m_steps.empty() || !m_steps.front().ready()) return;
        // Popped before acting: an action may open a nested loop in which later steps run.
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        step.act();
    }

    QTimer m_timer;
    std::deque<Step> m_steps;
};

}  // namespace wizardtest
