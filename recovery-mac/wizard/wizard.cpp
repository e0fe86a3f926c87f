/*
 * Builds the main window with its pages and moves the user through them. The constructor turns the
 * system description into flags, makes the pages those flags call for, and then connects them by
 * signal name. A forward step validates the current page, picks the next, initializes it, and only
 * then shows it and records the old one in the history; Back takes pages off that history. Closing
 * the window asks the current page whether a restore is underway, and Help probes the help site
 * before choosing between the online and the offline help.
 */
#include "recovery-mac/wizard/wizard.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <QVBoxLayout>

#include <map>

#include "recovery-mac/app/tool-launcher.h"
#include "recovery-mac/disk-info/disk-mapping-manager.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvfootbar.h"
#include "tarvkel-qt/tarvmessagesheet.h"
#include "tarvkel-qt/tarvsheet.h"

namespace {
constexpr const char* kComp = "wizard_debug";
// Black at alpha 20 of 255, about 8 percent, so the window behind a sheet is only slightly
// darkened.
const QColor kMaskColor(0, 0, 0, 20);

// The cast drops the fraction: with a factor of 1.25, a length of 18 gives 22.5 and so 22 pixels.
int px(double length) { return static_cast<int>(length * DPIinfo::getInstance().getDPI()); }
QString scaledSheet(const char* sheet) {
    return DPIinfo::getInstance().getScaledStyleSheet(QString::fromLatin1(sheet));
}

// A function-local static is built on first use, so a factory can be registered even while other
// static objects are still being set up.
std::map<int, WizardPages::Factory>& factories() {
    static std::map<int, WizardPages::Factory> table;
    return table;
}

// Asks the mapping manager afresh on each call, so the answer follows the plan as it stands at
// that moment. Either a volume or a volume group is enough.
bool planHasRestores() {
    const MappingInfo plan = Recovery::DiskMappingManager::getInstance().getMappingInfo();
    return !plan.asr_volumes.empty() || !plan.asr_vgs.empty();
}

// A page's answer to one of the close rule's questions; false when it has none.
bool askPage(WizardPage* page, const char* method) {
    bool answer = false;
    // The lookup wants the full signature, so "isRecoveryRunning" is looked up as
    // "isRecoveryRunning()". Checking first means a page without the method, such as a blank one,
    // answers false without a failed call.
    if (page == nullptr || page->metaObject()->indexOfMethod(QByteArray(method) + "()") < 0) return false;
    // The call must be direct: a queued call returns before the method has run and cannot deliver
    // a return value.
    QMetaObject::invokeMethod(page, method, Qt::DirectConnection, Q_RETURN_ARG(bool, answer));
    return answer;
}

// The signature is given in normalized form and without the SIGNAL macro. Connecting by name to a
// missing signal fails only at run time, so callers check here first.
bool hasSignal(QObject* sender, const char* signature) { return sender->metaObject()->indexOfSignal(signature) >= 0; }
}  // namespace

namespace WizardPages {
// Registering an id again replaces its factory. Pages are made only while a Wizard is being
// constructed, so a later registration does not change an existing window.
void setFactory(int id, Factory factory) { factories()[id] = std::move(factory); }
void clearFactories() { factories().clear(); }
}  // namespace WizardPages

WizardTitle::WizardTitle(const QString& title, QWidget* parent) : QWidget(parent) {
    setFixedSize(px(720), px(58));
    // A QWidget subclass does not paint its style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(scaledSheet("QWidget { background-color: #0086E6; }"));
    m_title = new QLabel(title, this);
    m_title->setFixedSize(px(720), px(24));
    m_title->setStyleSheet(getStyleSheet("wizard_title_label"));
    m_subtitle = new QLabel(this);
    m_subtitle->setStyleSheet(getStyleSheet("wizard_subtitle_label"));
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->setSpacing(0);
    layout->setContentsMargins(px(20), 0, 0, 0);
    layout->addWidget(m_title);
    layout->addSpacing(px(4));
    layout->addWidget(m_subtitle);
    layout->addSpacing(px(16));
}

void WizardTitle::setTitle(const QString& title) { m_title->setText(title); }
void WizardTitle::setSubtitle(const QString& subtitle) { m_subtitle->setText(subtitle); }
QString WizardTitle::title() const { return m_title->text(); }
QString WizardTitle::subtitle() const { return m_subtitle->text(); }

Wizard::Wizard(PObject& systemInfo, QWidget* parent) : QWidget(parent) {
    // Read through a const view: a missing member reads as empty without being added.
    const PObject& info = systemInfo;
    const PObject& device = info["device"];
    const std::string arch = device["arch"].asString();
    const int os = device["os"].asInt32();
    const bool fda = device["fda_status"].asBool();
    const bool kext = device["kext_status"].asBool();
    // The boot security flag is read only for "arm"; any other architecture counts as passed, so
    // its wizard has no SecureLevel page.
    const bool bootSecurity = arch == "arm" ? device["m1_boot_security"].asBool() : true;
    // The order matters: connectSignal looks at the page table that initializeUI fills.
    initializeUI(os, fda, bootSecurity, kext);
    connectSignal(fda, bootSecurity, kext);
}

Wizard::~Wizard() {
    // These two windows were created without a parent, so Qt does not delete them with the wizard.
    // The pages are child widgets and need no delete here; the history only points at them.
    delete m_about;
    delete m_offlineHelp;
    m_history.clear();
}

// Takes effect with the next probe; one already running keeps its host and time limit.
void Wizard::setHelpSite(const QString& host, quint16 port, int timeoutMs) {
    m_helpHost = host;
    m_helpPort = port;
    m_helpTimeoutMs = timeoutMs;
}

// Does not return null: with no factory, an empty one, or one that returns null, the id gets a
// blank page. That page still reports its id, so the switches on currId work for it too.
WizardPage* Wizard::makePage(int id, int os) {
    auto it = factories().find(id);
    if (it != factories().end() && it->second) {
        if (WizardPage* page = it->second(os, this)) return page;
    }
    return new WizardPages::BlankPage(id, this);
}

void Wizard::initializeUI(int os, bool fdaStatus, bool bootSecurity, bool kextStatus) {
    using namespace WizardPages;
    setObjectName("WIZARD");
    setFixedSize(px(720), px(530));
    setStyleSheet(scaledSheet("QWidget#WIZARD { background-color: white; }"));

    m_title = new WizardTitle(QString(), this);
    m_about = new AboutWindow(nullptr);
    m_about->hide();
    m_offlineHelp = new OfflineHelpWindow(nullptr);
    m_offlineHelp->hide();

    auto* helpMenu = new QMenu(StrTable::LoadStr(StrTable::act_help), this);
    QAction* help = helpMenu->addAction(StrTable::LoadStr(StrTable::act_help));
    connect(help, &QAction::triggered, this, &Wizard::slotShowHelpWindow);
    QAction* about = helpMenu->addAction(StrTable::LoadStr(StrTable::action_about));
    // On macOS, Qt uses this role to move the action out of the Help menu into the application
    // menu.
    about->setMenuRole(QAction::AboutQtRole);
    connect(about, &QAction::triggered, this, &Wizard::slotShowAboutWindows);
    m_menuBar = new QMenuBar(this);
    m_menuBar->addMenu(helpMenu);
    // The Mac shows it in the system's menu bar; where it stays in the window it
    // keeps within the top band, which covers it, in every font.
    m_menuBar->setFixedHeight(px(18));

    m_topBand = new TarvFootbar(this);
    m_topBand->setFixedHeight(px(18));
    m_topBand->init();
    m_topBand->setAttribute(Qt::WA_StyledBackground, true);
    m_topBand->setStyleSheet(scaledSheet("QWidget { background-color: #0086E6; }"));

    // A null entry in the page table means that the step is not needed. The connection page and
    // those from DeviceTask on are always made; the three before it exist only when their check
    // failed.
    m_pages[ConnectionSetting] = makePage(ConnectionSetting, os);
    if (!kextStatus) m_pages[KernelExtension] = makePage(KernelExtension, os);
    if (!bootSecurity) m_pages[SecureLevel] = makePage(SecureLevel, os);
    if (!fdaStatus) m_pages[FullDiskAccess] = makePage(FullDiskAccess, os);
    for (int id = DeviceTask; id <= MigrationAssistant; ++id)
        m_pages[id] = makePage(id, os);

    m_stack = new QStackedWidget(this);
    m_stack->setFixedSize(px(720), px(454));
    // Pages are added in id order with the gaps closed, so a stack index is not a page id: if only
    // the kernel extension check failed, index 0 holds page 2 and index 1 holds page 3.
    for (WizardPage* page : m_pages)
        if (page != nullptr) m_stack->addWidget(page);
    // Index 0 is the first failed check, or the connection page if there was none. No forward step
    // leads to this page, so its initializePage is not called here.
    m_stack->setCurrentIndex(0);
    updateTitle();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_topBand);
    layout->addWidget(m_title);
    layout->addWidget(m_stack);
    // The heights 18 + 58 + 454 make up the window's 530. Each is rounded down by itself, so a
    // small gap can remain, at a factor of 1.25 for example 22 + 72 + 567 = 661 of 662, and the
    // stretch takes it up.
    layout->addStretch();

    setWindowTitle(StrTable::LoadStr(StrTable::app_name));
    setWindowIcon(QIcon(getGlobalImage("app_img", ImageManager::normal)));
    // Changing the flags of a visible window hides it, so this is done during construction, before
    // the window is shown.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::NonModal);
}

void Wizard::connectSignal(bool, bool, bool) {
    using namespace WizardPages;
    // By name: a page declares the signals of its own way through the wizard.
    for (int id : {FullDiskAccess, KernelExtension, ConnectionSetting, DeviceTask, DeviceTaskVersion, ContainerMapping,
                   RecoverySummary, RecoveryProgress, MigrationAssistant}) {
        // Pages whose check passed have no entry, and SecureLevel is not in the list because its
        // own signal, connected below, leads to the shutdown request.
        WizardPage* page = m_pages[id];
        if (page == nullptr) continue;
        if (hasSignal(page, "sigChangeToNextPage()"))
            connect(page, SIGNAL(sigChangeToNextPage()), this, SLOT(slotChangeToNextPage()));
        // Back is connected from DeviceTask on only; the connection page and the checks before it
        // get no way back, even if they declare the signal.
        if (id >= DeviceTask && hasSignal(page, "sigChangeToPreviousPage()"))
            connect(page, SIGNAL(sigChangeToPreviousPage()), this, SLOT(slotChangeToPrevPage()));
    }
    if (WizardPage* page = m_pages[SecureLevel]; page != nullptr && hasSignal(page, "sigPopoutShutdownDialog()"))
        connect(page, SIGNAL(sigPopoutShutdownDialog()), this, SLOT(slotPopoutShutdownDialog()));
    GlobalConnecter* hub = GlobalConnecter::getInstance();
    // A forward request from the hub acts on whichever page is current when it arrives, and passes
    // the same validation as one from a page.
    connect(hub, &GlobalConnecter::sigChangeToNextPage, this, &Wizard::slotChangeToNextPage);
    connect(this, &Wizard::sigStopRecovery, hub, &GlobalConnecter::sigStopRecovery);
}

WizardPage* Wizard::currentPage() const { return qobject_cast<WizardPage*>(m_stack->currentWidget()); }

WizardPage* Wizard::page(int id) const { return id >= 0 && id < WizardPages::kPageCount ? m_pages[id] : nullptr; }

WizardPage* Wizard::getNextPageWidget(WizardPage* current) {
    using namespace WizardPages;
    // Takes the first listed page that exists. Both lists end with the connection page, which is
    // always made, so a result is certain: after FullDiskAccess with no SecureLevel page,
    // KernelExtension is next if present, else ConnectionSetting.
    auto firstOf = [this](std::initializer_list<int> ids) -> WizardPage* {
        for (int id : ids)
            if (m_pages[id] != nullptr) return m_pages[id];
        return nullptr;
    };
    switch (current->currId()) {
        case FullDiskAccess:
            return firstOf({SecureLevel, KernelExtension, ConnectionSetting});
        case SecureLevel:
            return firstOf({KernelExtension, ConnectionSetting});
        case KernelExtension:
            return m_pages[ConnectionSetting];
        case ConnectionSetting:
        case DeviceTask:
        case DeviceTaskVersion:
        case ContainerMapping:
            // Relies on the ids being consecutive: ConnectionSetting, 3, leads to DeviceTask, 4,
            // and ContainerMapping, 6, to RecoverySummary, 7. A page inserted between them must
            // keep this order.
            return m_pages[current->currId() + 1];
        case RecoverySummary:
            // A plan with no volume or group to restore has no progress to show, so it skips page
            // 8 and goes from 7 straight to 9.
            return planHasRestores() ? m_pages[RecoveryProgress] : m_pages[MigrationAssistant];
        case RecoveryProgress:
            return m_pages[MigrationAssistant];
        // MigrationAssistant is the last page, and the caller treats null as a refusal to move.
        default:
            return nullptr;
    }
}

void Wizard::slotChangeToNextPage() {
    WizardPage* current = currentPage();
    if (current == nullptr || !current->validatePage()) {
        WLOG_WARNING(kComp, "Current page validation failure");
        return;
    }
    WizardPage* next = getNextPageWidget(current);
    if (next == nullptr) {
        WLOG_WARNING(kComp, "Get next wizard page failure");
        return;
    }
    // Runs while the old page is still shown, so a refusal leaves the stack, the history and the
    // title untouched.
    if (!next->initializePage()) return;
    m_stack->setCurrentWidget(next);
    // Only pages really left by a forward step are recorded, so Back also skips what was skipped
    // on the way: from page 9 it returns to 7 if page 8 was passed over.
    m_history.append(current);
    updateTitle();
}

void Wizard::slotChangeToPrevPage() {
    if (m_history.isEmpty()) return;
    WizardPage* current = currentPage();
    if (current == nullptr) {
        WLOG_WARNING(kComp, "Get current page failure");
        return;
    }
    // The page being left cleans up before the switch. The page returned to is not initialized
    // again and shows what it held when the user left it.
    current->cleanUpPage();
    WizardPage* previous = m_history.takeLast();
    m_stack->setCurrentWidget(previous);
    updateTitle();
}

void Wizard::updateTitle() {
    using namespace WizardPages;
    // Cleared first because only the connection page sets a subtitle; otherwise it would stay on
    // the pages after it.
    m_title->setSubtitle(QString());
    WizardPage* current = currentPage();
    const int id = current != nullptr ? current->currId() : NoPage;
    QString title;
    switch (id) {
        case FullDiskAccess:
            title = StrTable::LoadStr(StrTable::wizard_secure_token_title);
            break;
        case SecureLevel:
        case KernelExtension:
            title = StrTable::LoadStr(StrTable::wizard_kext_title);
            break;
        case ConnectionSetting:
            title = StrTable::LoadStr(StrTable::wizard_welcome_title);
            m_title->setSubtitle(StrTable::LoadStr(StrTable::desc_log_in));
            break;
        case DeviceTask:
            title = StrTable::LoadStr(StrTable::device_task_title);
            break;
        case DeviceTaskVersion:
            title = StrTable::LoadStr(StrTable::list_choose_version_title);
            break;
        case ContainerMapping:
            title = StrTable::LoadStr(StrTable::map_destination_title);
            break;
        case RecoverySummary:
            title = StrTable::LoadStr(StrTable::summary_title);
            break;
        case RecoveryProgress:
            // The time is that of the page change: the title is set once on arrival and does not
            // run on with the clock.
            title = StrTable::LoadStr(StrTable::desc_progress_title)
                        .arg(QDateTime::currentDateTime().toString(QLatin1String(kMinuteForm)));
            if (Recovery::DiskMappingManager::getInstance().getMappingInfo().restore_system) title += " (1/2)";
            break;
        case MigrationAssistant:
            title = StrTable::LoadStr(StrTable::restore_system_volume_title);
            // The count appears only if a volume or group restore came before this page; coming
            // straight from the summary, it is not a second step.
            if (planHasRestores()) title += " (2/2)";
            break;
        default:
            break;
    }
    m_title->setTitle(title);
}

void Wizard::showEvent(QShowEvent* event) { QWidget::showEvent(event); }

bool Wizard::restoreUnderway() const {
    using namespace WizardPages;
    WizardPage* current = currentPage();
    const int id = current != nullptr ? current->currId() : NoPage;
    switch (id) {
        case RecoverySummary:
            return askPage(current, "isRecoveryStarting");
        case RecoveryProgress:
            return askPage(current, "isRecoveryRunning");
        case MigrationAssistant:
            // Negated, unlike the other two: this page counts as underway until Migration
            // Assistant has been started. A page without the method answers false and so counts as
            // underway too.
            return !askPage(current, "isMigrateAsstStarted");
        default:
            return false;
    }
}

void Wizard::closeEvent(QCloseEvent* event) {
    if (restoreUnderway()) {
        // The question names the restore that runs (or is being started).
        CheckBoxSheet sheet(TarvMessageSheet::Question, StrTable::LoadStr(StrTable::msg_confirm_cancel_mac),
                            StrTable::LoadStr(StrTable::msg_confirm_cancel_chk_mac), window());
        if (QAbstractButton* apply = sheet.button(QMessageBox::Apply)) {
            apply->setText(StrTable::LoadStr(StrTable::btn_cancel_anyway));
            apply->setStyleSheet(getStyleSheet("component.red_button"));
        }
        TarvMask::createMask(&sheet, window(), kMaskColor);
        // The sheet runs its own event loop, so the restore goes on and its page can change state
        // while the question is open. Apply closes the window in either case; only the stop signal
        // depends on the second look.
        if (sheet.exec() == QMessageBox::Apply) {
            // Looked at again: a restore that ended while the sheet was open is not cancelled.
            if (restoreUnderway()) emit sigStopRecovery();
            event->accept();
        } else {
            event->ignore();
        }
        return;
    }
    const int id = currentPage() != nullptr ? currentPage()->currId() : WizardPages::NoPage;
    // Reached only when nothing is underway, so on these two pages the window closes without a
    // question. The summary page, when no restore is starting, still gets the general question
    // below.
    if (id == WizardPages::RecoveryProgress || id == WizardPages::MigrationAssistant) {
        event->accept();
        return;
    }
    TarvMessageSheet sheet(TarvMessageSheet::Question, StrTable::LoadStr(StrTable::msg_confirm_close_mac), window(),
                           true);
    TarvMask::createMask(&sheet, window(), kMaskColor);
    if (sheet.exec() == QMessageBox::Apply)
        event->accept();
    else
        event->ignore();
}

void Wizard::slotShowHelpWindow() {
    // The probe runs on the event loop: the wizard stays responsive while the
    // help site is tried (up to the probe's time).
    if (!m_probe.isNull()) return;
    auto* socket = new QTcpSocket(this);
    // Owned by the socket, so deleting the socket removes the timer as well.
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    m_probe = socket;
    m_probeTimer = timer;
    connect(socket, &QTcpSocket::connected, this, [this] { finishHelpProbe(true); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] { finishHelpProbe(false); });
    connect(timer, &QTimer::timeout, this, [this] { finishHelpProbe(false); });
    // Started before the connection attempt so that the limit also covers the host name lookup.
    timer->start(m_helpTimeoutMs);
    socket->connectToHost(m_helpHost, m_helpPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void Wizard::finishHelpProbe(bool connected) {
    QTcpSocket* socket = m_probe.data();
    // Connection, error and timeout all end here; the first one clears the pointer, and a later
    // one finds it null and leaves.
    if (socket == nullptr) return;
    m_probe.clear();
    // Cut off before closing, so signals raised by close or abort cannot come back into this
    // method.
    socket->disconnect(this);
    if (connected)
        socket->close();
    else
        socket->abort();
    // This can run inside one of the socket's own signals, where deleting it at once would destroy
    // the sender during its emit.
    socket->deleteLater();
    // The link is opened only after the site answered. A failed probe, or an open tool that does
    // not start, falls through to the offline help.
    if (connected && ToolLauncher::startDetached(ToolLauncher::kOpen, {QString::fromLatin1(kHelpLink)})) return;
    showOfflineHelp();
}

void Wizard::showOfflineHelp() {
    m_offlineHelp->show();
    // Show alone does not bring a window that is already open to the front.
    m_offlineHelp->raise();
}

void Wizard::slotShowAboutWindows() {
    m_about->show();
    m_about->raise();
}

void Wizard::slotPopoutShutdownDialog() {
    // Hiding does not go through closeEvent, so no close question gets in the way of the shutdown
    // request.
    hide();
    ToolLauncher::startDetached(
        ToolLauncher::kOsascript,
        {QStringLiteral("-e"), QString::fromUtf8("tell application \"loginwindow\" to «event aevtrsdn»")});
}
