#include "recovery-mac/app/single-application.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

#include "lib/paths.h"

QtSingleApplication::QtSingleApplication(int& argc, char** argv, bool GUIenabled) : QApplication(argc, argv) {
    Q_UNUSED(GUIenabled);
    // The identity comes from the program itself, like the application's default one.
    const QByteArray program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath().toUtf8();
    const QString id =
        QString::fromLatin1(QCryptographicHash::hash(program, QCryptographicHash::Sha1).toHex().left(16));
    const QString tmp = QString::fromStdString(Paths::getInstance().rooted("/tmp/"));
    QDir().mkpath(tmp);
    m_lockPath = QDir(tmp).filePath(QStringLiteral("qtsingleapp-%1-%2.lock").arg(id).arg(getuid()));
    m_lock = std::make_unique<QLockFile>(m_lockPath);
    m_lock->setStaleLockTime(0);  // stale only when its process is gone
    m_owner = m_lock->tryLock(0);
}

QtSingleApplication::~QtSingleApplication() {
    if (m_owner) m_lock->unlock();
}

bool QtSingleApplication::isRunning() {
    if (!m_owner) m_owner = m_lock->tryLock(0);
    return !m_owner;
}
