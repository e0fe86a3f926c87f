/*
 * Starts the wizard and carries signals between its two threads. The pages talk to a hub object,
 * and the connections made in startApplication pass their requests to a controller living on a
 * second thread and bring its answers back to the hub. Because sender and receiver are on
 * different threads, Qt queues these calls, so requests run one after another in the order they
 * were sent. Shutdown relies on that order: it queues a last step behind the waiting requests, and
 * the objects are deleted after the thread has ended.
 */
#include "recovery-mac/wizard/client-manager.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "recovery-mac/client/daemon-client.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "recovery-mac/wizard/wizard-controller.h"
#include "recovery-mac/wizard/wizard-data-model.h"

namespace {
constexpr const char* kComp = "client_manager_debug";
}

// Builds nothing yet: the accessors return null until startApplication has run.
ClientManager::ClientManager() : QObject(nullptr) {}

// The thread must have stopped before the controller is deleted, since the controller handles its
// events there, and destroying a running QThread aborts the program. If startApplication never
// ran, the pointers are null and the deletes do nothing.
ClientManager::~ClientManager() {
    shutdown();
    delete m_wizard;
    delete m_controller;
    delete m_model;
    delete m_thread;
}

// The reply stays with the caller even when -1 is returned, so startApplication may hand the
// factory an empty or an error reply.
int ClientManager::getSystemInfo(PObject& reply) {
    PObject request;
    request["action"] = "get_system_info";
    if (queryService(request, reply) != 0) {
        WLOG_ERROR(kComp, "GetSystemInfo cannot connect to service");
        return -1;
    }
    const PObject& answer = reply;
    // The presence of the member decides, not its value: a reply holding "error_code" 0 also
    // counts as a failure.
    if (answer.hasMember("error_code")) {
        WLOG_ERROR(kComp, "Protocol error (%d)", answer["error_code"].asInt32());
        return -1;
    }
    const PObject& device = answer["device"];
    WLOG_DEBUG(kComp, "got device info from connection");
    WLOG_DEBUG(kComp, "arch: %s", device["arch"].asString().c_str());
    WLOG_DEBUG(kComp, "os: %s\n", device["os"].asString().c_str());
    WLOG_DEBUG(kComp, "fda_status: %d", device["fda_status"].asBool() ? 1 : 0);
    WLOG_DEBUG(kComp, "m1_boot_security: %d", device["m1_boot_security"].asBool() ? 1 : 0);
    WLOG_DEBUG(kComp, "kext_status: %d", device["kext_status"].asBool() ? 1 : 0);
    return 0;
}

// Builds in a fixed order: the objects first, then the thread and the connections, then the
// thread's start, and the window last.
void ClientManager::startApplication() {
    PObject systemInfo;
    // A failed query is logged and startup goes on, so the window factory must cope with a
    // description that lacks "device".
    if (getSystemInfo(systemInfo) != 0) WLOG_ERROR(kComp, "fail to get system info");

    GlobalConnecter* hub = GlobalConnecter::getInstance();
    // Without a factory m_wizard stays null, which the later steps allow for.
    if (m_factory) m_wizard = m_factory(systemInfo);
    m_model = new WizardDataModel();
    m_controller = new WizardController(nullptr);
    WizardUtility* utility = WizardUtility::getInstance();
    // The window must be set before initialize(), which creates the busy sheet over it.
    utility->setWizard(m_wizard);
    utility->initialize();
    m_controller->setModel(m_model);

    m_thread = new QThread(nullptr);
    // Qt refuses to move an object that has a parent, hence the null argument at construction.
    // From here on the controller's slots run on m_thread when reached through the connections
    // below.
    m_controller->moveToThread(m_thread);
    // A queued connection copies its arguments through Qt's type registry, so this pointer type
    // has to be known by name before a signal carries it across threads.
    qRegisterMetaType<WizardPage*>("WizardPage*");

    WizardController* c = m_controller;
    // Requests go from hub to controller and the matching Done signal returns the same way, so a
    // page needs to know just the hub. The certificate and "chosen" setters have no Done signal; a
    // page that emits them gets no confirmation.
    connect(hub, &GlobalConnecter::sigAuthAccount, c, &WizardController::slotAuthAccount);
    connect(c, &WizardController::sigAuthAccountDone, hub, &GlobalConnecter::sigAuthAccountDone);
    connect(hub, &GlobalConnecter::sigListDeviceTask, c, &WizardController::slotListDeviceTask);
    connect(c, &WizardController::sigListDeviceTaskDone, hub, &GlobalConnecter::sigListDeviceTaskDone);
    connect(hub, &GlobalConnecter::sigSetSSLAllowUntrust, c, &WizardController::slotSetSSLAllowUntrust);
    connect(hub, &GlobalConnecter::sigResetSSLSignature, c, &WizardController::slotResetSSLSignature);
    connect(hub, &GlobalConnecter::sigPinCertificate, c, &WizardController::slotPinCertificate);
    connect(hub, &GlobalConnecter::sigListTaskVersion, c, &WizardController::slotListTaskVersion);
    connect(c, &WizardController::sigListTaskVersionDone, hub, &GlobalConnecter::sigListTaskVersionDone);
    connect(hub, &GlobalConnecter::sigPullTaskVersion, c, &WizardController::slotPullTaskVersion);
    connect(c, &WizardController::sigPullTaskVersionDone, hub, &GlobalConnecter::sigPullTaskVersionDone);
    connect(c, &WizardController::sigChangeToNextPage, hub, &GlobalConnecter::sigChangeToNextPage);
    connect(hub, &GlobalConnecter::sigGetChosenTaskVersion, c, &WizardController::slotGetChosenTaskVersion);
    // The names differ on purpose here: the hub already uses sigGetChosenTaskVersion for the
    // request, so the controller's answer goes out under the Done name.
    connect(c, &WizardController::sigGetChosenTaskVersion, hub, &GlobalConnecter::sigGetChosenTaskVersionDone);
    connect(hub, &GlobalConnecter::sigSetChosenDeviceTask, c, &WizardController::slotSetChosenDeviceTask);
    connect(hub, &GlobalConnecter::sigSetChosenTaskVersion, c, &WizardController::slotSetChosenTaskVersion);
    connect(hub, &GlobalConnecter::sigStartRecovery, c, &WizardController::slotStartRecovery);
    connect(c, &WizardController::sigStartRecoveryDone, hub, &GlobalConnecter::sigStartRecoveryDone);
    connect(hub, &GlobalConnecter::sigStopRecovery, c, &WizardController::slotStopRecovery);
    connect(c, &WizardController::sigStopRecoveryDone, hub, &GlobalConnecter::sigStopRecoveryDone);
    // Progress polls pass a gate: while one is on its way, further timer
    // ticks are dropped instead of piling up behind a slow exchange.
    connect(hub, &GlobalConnecter::sigQueryProgress, this, &ClientManager::forwardProgressPoll);
    // With this object as context, the lambda runs on its thread rather than the controller's, so
    // the flag needs no lock. It is connected ahead of the hub's relay so that the gate is open
    // again when the report is passed on.
    connect(c, &WizardController::sigReportRecovery, this, [this](const PObject&) { m_pollOutstanding = false; });
    connect(c, &WizardController::sigReportRecovery, hub, &GlobalConnecter::sigReportRecovery);
    connect(hub, &GlobalConnecter::sigStartMigrateAsst, c, &WizardController::slotStartMigrateAsst);
    connect(c, &WizardController::sigStartMigrateAsstDone, hub, &GlobalConnecter::sigStartMigrateAsstDone);
    connect(hub, &GlobalConnecter::sigCheckFullDiskAccess, c, &WizardController::slotCheckFullDiskAccess);
    connect(c, &WizardController::sigCheckFullDiskAccessDone, hub, &GlobalConnecter::sigCheckFullDiskAccessDone);

    // A cancel emitted as the wizard closes still reaches recovery-daemon.
    if (QCoreApplication::instance() != nullptr)
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ClientManager::shutdown);

    // Started once wired, so the thread sees every connection made above.
    m_thread->start(QThread::InheritPriority);
    // Shown after the start, so a page that asks for data as soon as it appears finds the
    // controller running.
    if (m_wizard != nullptr) m_wizard->show();
}

// Accepts a poll if none is outstanding. With ticks at 1, 2 and 3 seconds and a report arriving at
// 2.5, the first is sent, the second dropped and the third sent. The flag falls with
// sigReportRecovery, so the controller has to report after a poll or polling stops.
void ClientManager::forwardProgressPoll() {
    if (m_pollOutstanding || m_controller == nullptr) return;
    m_pollOutstanding = true;
    QMetaObject::invokeMethod(m_controller, &WizardController::slotQueryProgress, Qt::QueuedConnection);
}

void ClientManager::shutdown() {
    // A second call, such as the destructor's after aboutToQuit, finds the thread stopped and
    // returns here.
    if (m_thread == nullptr || !m_thread->isRunning()) return;
    // Queued behind every request already posted, so those run first.
    QThread* thread = m_thread;
    // The lambda runs on the controller's thread because m_controller is its context. Calling
    // quit() directly from here could end the event loop with requests still waiting.
    QMetaObject::invokeMethod(
        m_controller,
        [this, thread] {
            std::lock_guard<std::mutex> lock(m_drainMutex);
            m_drained = true;
            thread->quit();
        },
        Qt::QueuedConnection);
    // Blocks the calling thread without a time limit, so a slow request delays quitting until it
    // has finished.
    m_thread->wait();
    // Pairs with the controller thread's last step, so what it did is seen here.
    std::lock_guard<std::mutex> lock(m_drainMutex);
}
