// recovery-wizard: prepares the process (resources, single instance, paths,
// images, style sheets, log, CA bundle, language, strings, font), builds the
// wizard through ClientManager and runs the event loop.
#include <QDir>
#include <QIcon>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTranslator>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <clocale>

#include "lib/channel/channel.h"
#include "lib/paths.h"
#include "recovery-mac/app/certificate-loader.h"
#include "recovery-mac/app/page-registry.h"
#include "recovery-mac/app/single-application.h"
#include "recovery-mac/app/startup.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/wizard/client-manager.h"
#include "recovery-mac/wizard/wizard.h"
#include "tarvkel-qt/componentstrings.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvlocale.h"
#include "tarvkel-qt/uipathmanager.h"

namespace {
constexpr const char* kComp = "recovery_debug";
constexpr const char* kBuildNumber = "5557";
}  // namespace

// The order below carries the design: the single-instance answer is taken early but acted on only
// once strings and font are ready, and a second instance leaves before the CA bundle or the wizard
// is touched.
int main(int argc, char** argv) {
    StrTable::RegisterTranslations();
    QLoggingCategory::setFilterRules(QStringLiteral("debug.message=false"));
    // Must exist before the paths are built, because applicationDirPath() needs a live application
    // object, and before any icon or widget.
    QtSingleApplication app(argc, argv, true);

    UIPathManager& paths = UIPathManager::getInstance();
    const QString workingSpace = QString::fromStdString(Paths::getInstance().getWorkingSpacePath());
    paths.setPath("application_path", QDir::cleanPath(QCoreApplication::applicationDirPath()));
    // cleanPath() folds the "..": a binary in X/MacOS gives X/Resources rather than
    // X/MacOS/../Resources.
    paths.setPath("resource_path", QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../Resources"));
    paths.setPath("user_data_path", QDir::cleanPath(workingSpace + "/data"));
    paths.setPath("log_path", QDir::cleanPath(workingSpace + "/log"));
    const QString resources = paths.getPath("resource_path");
    // mkdir() also returns false when the folder is already there, so the result says nothing
    // useful on later starts.
    QDir(resources).mkdir(QStringLiteral("command"));
    paths.setPath("command_path", resources + "/command");

    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    StyleManager::getInstance().initialize(
        {resources + "/recovery.stylesheet", resources + "/component.business.stylesheet"});

    const QString logFile = paths.getPath("log_path") + "/recovery.log";
    const QString levelFile = resources + "/recovery.debug";
    QApplication::setWindowIcon(QIcon(getGlobalImage("app_img", ImageManager::normal)));

    // Needs log_path from above; main's first log line comes only after this call.
    wizard::Logger::Initialize(wizard::Logger::TYPE_FILE, logFile.toStdString(), levelFile.toStdString(), 50, 1);
    wizard::Logger::TakeSharedCodeLines();
    WLOG_INFO(kComp, "Stowmere agent for recovery startup (version: %s)", kBuildNumber);

    if (!app.lockFolderIsPrivate()) {
        WLOG_WARNING(kComp, "The single-instance lock's folder is not private: %s",
                     app.lockPath().toUtf8().constData());
    }
    const bool alreadyRunning = app.isRunning();

    setlocale(LC_ALL, "");

    // installTranslator() takes no ownership, so an installed translator has to outlive every text
    // lookup; it stays allocated until the process ends.
    auto* translator = new QTranslator();
    TarvLocale& locale = TarvLocale::getInstance();
    locale.setLanguageMap("de", "ger");
    locale.setLanguageMap("fr", "fre");
    locale.setLanguageMap("es", "spn");
    // A default language of "ger" would give ":/ger.qm", a file in the Qt resources compiled into
    // the program.
    const QString qmName = ":/" + locale.getDefaultLanguage() + ".qm";
    WLOG_INFO(kComp, "load language file: %s", qmName.toUtf8().constData());
    (void)translator->load(qmName);
    // Covers both a failed load and a file without translations; nothing is installed then, and Qt
    // falls back to the source texts.
    if (translator->isEmpty()) {
        translator->deleteLater();
    } else {
        WLOG_INFO(kComp, "install translator language file: %s", qmName.toUtf8().constData());
        QCoreApplication::installTranslator(translator);
    }

    StrTable::InitStrTable();
    ComponentStrings::getInstance().installStrings(startup::componentCaptions());
    QApplication::setFont(startup::applicationFont(locale.getDefaultLanguage()));

    if (alreadyRunning) {
        // Said in the user's language, not left to a silent exit.
        WLOG_INFO(kComp, "Application is already running");
        QMessageBox box(QMessageBox::Information, StrTable::LoadStr(StrTable::app_name),
                        StrTable::LoadStr(StrTable::msg_already_running), QMessageBox::Ok);
        // The default format guesses whether a text is rich text; plain text shows characters such
        // as "<" as they are.
        box.setTextFormat(Qt::PlainText);
        // show() returns at once, so the log line is written before exec() blocks until the user
        // closes the box.
        box.show();
        WLOG_INFO(kComp, "Told the user another instance runs");
        box.exec();
        return 0;
    }

    const QString bundle = resources + "/certs.pem";
    CertificateLoader loader(bundle);
    // Runs before the path is handed to Channel and before the wizard starts. A failed write does
    // not stop startup: the path is set regardless and then names the earlier bundle, if there is
    // one.
    loader.syncNow();
    Channel::SetVerifyCAPath(bundle.toStdString());

    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);

    wizardapp::registerPages();
    auto* manager = new ClientManager();
    // Set before startApplication(). The lambda captures nothing, so it may be called after this
    // frame's locals are gone; the wizard gets no Qt parent, so no parent widget will delete it.
    manager->setWizardFactory([](const PObject& systemInfo) -> QWidget* {
        PObject info = systemInfo;
        return new Wizard(info, nullptr);
    });
    manager->startApplication();
    return QApplication::exec();
}
