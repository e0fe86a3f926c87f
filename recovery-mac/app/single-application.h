// The application object with a single-instance guard: the first process of
// the same program and user holds a lock file in the user's own caches folder
// (below the root override); isRunning() reports that another live process
// holds it. A lock left by a process that died, or one that names no process
// and is older than a few seconds, is taken over.
#pragma once

#include <QApplication>
#include <QLockFile>

#include <memory>

// Takes `lock` (whose file is `path`), or takes over a lock that no running
// instance holds: one whose process is gone, or one whose owner cannot be
// read once its file is older than kUnreadableLockGraceMs. A younger one is
// held: a launch makes the file first and writes itself into it after.
bool takeInstanceLock(QLockFile& lock, const QString& path);
constexpr qint64 kUnreadableLockGraceMs = 5000;

class QtSingleApplication : public QApplication {
    Q_OBJECT
public:
    QtSingleApplication(int& argc, char** argv, bool GUIenabled = true);
    ~QtSingleApplication() override;

    // True when another instance holds the lock.
    bool isRunning();
    // The lock file that identifies the instance (derived from the program's path and the user).
    QString lockPath() const { return m_lockPath; }
    // The lock's folder belongs to this user and no one else may write to it.
    bool lockFolderIsPrivate() const { return m_folderPrivate; }

private:
    QString m_lockPath;
    std::unique_ptr<QLockFile> m_lock;
    bool m_owner = false;
    bool m_folderPrivate = false;
};
