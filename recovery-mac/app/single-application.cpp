#include "recovery-mac/app/single-application.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <cstdlib>
#include <unistd.h>

#include "lib/paths.h"

namespace {

// The user's own folder for the lock (below the root override): a lock in a
// folder other users can write could be planted by any of them.
QString privateLockFolder() {
    const QString home = QDir::homePath();
    const QString folder = QString::fromStdString(Paths::getInstance().rooted(
        (home + QStringLiteral("/Library/Caches/") + QString::fromStdString(Paths::getInstance().getBundleId()))
            .toStdString()));
    QDir().mkpath(folder);
    const QByteArray path = QFile::encodeName(folder);
    ::chmod(path.constData(), 0700);
    return folder;
}

// The folder is ours and nobody else may write to it.
bool isPrivateFolder(const QString& folder) {
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

QtSingleApplication::QtSingleApplication(int& argc, char** argv, bool GUIenabled) : QApplication(argc, argv) {
    Q_UNUSED(GUIenabled);
    // The identity comes from the program itself, like the application's default one.
    const QByteArray program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath().toUtf8();
    const QString id =
        QString::fromLatin1(QCryptographicHash::hash(program, QCryptographicHash::Sha1).toHex().left(16));
    const QString folder = privateLockFolder();
    m_folderPrivate = isPrivateFolder(folder);
    m_lockPath = QDir(folder).filePath(QStringLiteral("qtsingleapp-%1-%2.lock").arg(id).arg(getuid()));
    m_lock = std::make_unique<QLockFile>(m_lockPath);
    m_lock->setStaleLockTime(0);  // stale when its process is gone, or when it names none
    m_owner = takeInstanceLock(*m_lock, m_lockPath);
}

QtSingleApplication::~QtSingleApplication() {
    if (m_owner) m_lock->unlock();
}

bool takeInstanceLock(QLockFile& lock, const QString& path) {
    if (lock.tryLock(0)) return true;
    qint64 pid = 0;
    QString host;
    QString app;
    if (lock.error() != QLockFile::LockFailedError || lock.getLockInfo(&pid, &host, &app)) return false;
    // A lock that names no process (empty, cut short, garbage) must not keep
    // the wizard from starting for good, but a fresh one is a launch between
    // making the file and writing its owner: two launches would both run.
    const QDateTime modified = QFileInfo(path).lastModified();
    if (modified.isValid() && std::abs(modified.msecsTo(QDateTime::currentDateTimeUtc())) <= kUnreadableLockGraceMs) {
        return false;
    }
    lock.removeStaleLockFile();
    return lock.tryLock(0);
}

bool QtSingleApplication::isRunning() {
    if (!m_owner) m_owner = takeInstanceLock(*m_lock, m_lockPath);
    return !m_owner;
}
