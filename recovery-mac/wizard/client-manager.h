// The application object: asks recovery-daemon for the device description,
// builds the wizard window, the data model and the controller, moves the
// controller onto its own thread and wires the signal hub to it.
#pragma once

#include <QObject>
#include <QThread>
#include <QWidget>

#include <functional>
#include <mutex>

#include "lib/protocol/pobject.h"

class WizardController;
class WizardDataModel;

class ClientManager : public QObject {
    Q_OBJECT
public:
    // Builds the main window from the "get_system_info" reply (the wizard frame).
    using WizardFactory = std::function<QWidget*(const PObject& systemInfo)>;

    ClientManager();
    // Stops the controller's thread (after the requests already queued to it) and deletes what it built.
    ~ClientManager() override;

    void setWizardFactory(WizardFactory factory) { m_factory = std::move(factory); }

    void startApplication();
    // 0 when recovery-daemon answered "get_system_info" without an error; -1 otherwise.
    int getSystemInfo(PObject& reply);

    // Lets the controller finish every request queued so far (a cancel among
    // them), then stops its thread. Runs when the application quits; idempotent.
    void shutdown();

    QWidget* wizard() const { return m_wizard; }
    WizardController* controller() const { return m_controller; }
    WizardDataModel* model() const { return m_model; }
    QThread* controllerThread() const { return m_thread; }

private:
    void forwardProgressPoll();

    QWidget* m_wizard = nullptr;
    WizardController* m_controller = nullptr;
    WizardDataModel* m_model = nullptr;
    QThread* m_thread = nullptr;
    WizardFactory m_factory;
    // GUI thread only: a progress poll is on its way to the controller or back.
    bool m_pollOutstanding = false;
    std::mutex m_drainMutex;
    bool m_drained = false;  // the controller thread ran every request queued before shutdown()
};
