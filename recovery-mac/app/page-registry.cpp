/*
 * Fills the frame's page factories, one per page id, and builds no page itself: a lambda creates
 * its page when it is called. The factories share one signature, an int and a parent widget, so
 * that the frame can call them alike. Pages that do not depend on the int leave it unnamed.
 */
#include "recovery-mac/app/page-registry.h"

#include "recovery-mac/wizard/connection-setting-page.h"
#include "recovery-mac/wizard/device-task-page.h"
#include "recovery-mac/wizard/device-task-version-page.h"
#include "recovery-mac/wizard/migration-assistant-help-page.h"
#include "recovery-mac/wizard/multiple-container-mapping-page.h"
#include "recovery-mac/wizard/prerequisite-pages.h"
#include "recovery-mac/wizard/recovery-progress-page.h"
#include "recovery-mac/wizard/recovery-summary-page.h"
#include "recovery-mac/wizard/wizard.h"

namespace wizardapp {

void registerPages() {
    using namespace WizardPages;
    // Three factories pass the int on to the page: this one, KernelExtension and
    // DeviceTaskVersion. The raw pointer a factory returns is neither kept nor deleted here.
    setFactory(FullDiskAccess, [](int os, QWidget* parent) { return new FullDiskAccessPage(os, parent); });
    setFactory(SecureLevel, [](int, QWidget* parent) { return new SecureLevelPage(parent); });
    setFactory(KernelExtension, [](int os, QWidget* parent) { return new KernelExtensionPage(os, parent); });
    setFactory(ConnectionSetting, [](int, QWidget* parent) { return new ConnectionSettingPage(parent); });
    setFactory(DeviceTask, [](int, QWidget* parent) { return new DeviceTaskPage(parent); });
    setFactory(DeviceTaskVersion, [](int os, QWidget* parent) { return new DeviceTaskVersionPage(os, parent); });
    // The id and the class name differ here.
    setFactory(ContainerMapping, [](int, QWidget* parent) { return new MultipleContainerMappingPage(parent); });
    setFactory(RecoverySummary, [](int, QWidget* parent) { return new RecoverySummaryPage(parent); });
    setFactory(RecoveryProgress, [](int, QWidget* parent) { return new RecoveryProgressPage(parent); });
    setFactory(MigrationAssistant, [](int, QWidget* parent) { return new MigrationAssistantHelpPage(parent); });
}

}  // namespace wizardapp
