// Shared by the widget library's tests: the application object, warnings of
// "debug.message", private folders and the library set up with its resources.
#pragma once

#include <QApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tarvkel_test {

// Collects the library's warnings while it lives.
class WarningCatcher {
public:
    WarningCatcher();
    ~WarningCatcher();
    const QStringList& messages() const { return m_messages; }
    bool contains(const QString& text) const;
    int count(const QString& text) const;
    void clear() { m_messages.clear(); }

private:
    QStringList m_messages;
    QtMessageHandler m_previous;
};

// The folder of the built resources (images.json, images/, style sheets).
QString resourceDir();
// Registers resource_path and a private user_data_path, then initialises
// images (on demand) and both style sheets as recovery-wizard does.
void setUpLibrary(const QString& userDataPath);
// The DPI factor the test run expects (TARVKEL_EXPECT_DPI, default 1).
double expectedDpi();
double expectedDpr();
// Runs fn from the event loop as soon as it turns, e.g. while exec waits.
void later(std::function<void()> fn, int ms = 0);
// Turns the event loop until done() or the time limit passes; done's value.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);

}  // namespace tarvkel_test
