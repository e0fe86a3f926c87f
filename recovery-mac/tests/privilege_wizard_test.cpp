// The stand-alone privilege window: the panels the Mac still needs, in order.
#include <gtest/gtest.h>

#include <vector>

#include "recovery-mac/privilege_wizard/privilege-panels.h"
#include "recovery-mac/strings/str-table.h"
#include "tarvkel-qt/tarvbutton.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;

// The stand-alone privilege window: the panels the Mac still needs, in its order, one button.
TEST(PrivilegeWizardWindow, StepsThroughTheMissingPanels) {
    initResources();
    PrivilegeWizard wizard(5);
    wizard.setPages(false, false, true, false);  // token, disk access and extension missing
    EXPECT_EQ(wizard.pages(), (std::vector<int>{PrivilegeWizard::FullDiskAccess, PrivilegeWizard::KernelExtension,
                                                PrivilegeWizard::SecureToken}));
    EXPECT_EQ(wizard.windowTitle(), StrTable::LoadStr(StrTable::app_name));
    int checks = 0, done = 0, tokens = 0;
    bool tokenFault = false;
    QObject::connect(&wizard, &PrivilegeWizard::sigCheckFullDiskAccess, &wizard, [&checks] { ++checks; });
    QObject::connect(&wizard, &PrivilegeWizard::sigGetConnectionInfoSkipTest, &wizard, [&done] { ++done; });
    auto* token = qobject_cast<SecureTokenWidget*>(wizard.panel(PrivilegeWizard::SecureToken));
    ASSERT_NE(token, nullptr);
    QObject::connect(token, &SecureTokenWidget::sigCreateSecureToken, &wizard, [&](bool fault) {
        ++tokens;
        tokenFault = fault;
    });
    wizard.setLoginUserFileFault(true);
    wizard.showFirstPage();
    EXPECT_TRUE(wizard.isVisible());
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::FullDiskAccess);
    EXPECT_FALSE(wizard.button()->isHidden());
    wizard.button()->click();  // on the disk-access panel: the check, no step
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::FullDiskAccess);
    wizard.goNextPage();
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::KernelExtension);
    EXPECT_TRUE(wizard.button()->isHidden());  // only macOS 10.x goes on from here
    wizard.goNextPage();
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::SecureToken);
    EXPECT_TRUE(wizard.button()->isHidden());
    EXPECT_TRUE(
        static_cast<PrivilegePanel*>(token)->texts().contains(StrTable::LoadStr(StrTable::wizard_secure_token_title)));
    token->button()->click();
    EXPECT_EQ(tokens, 1);
    EXPECT_TRUE(tokenFault);
    wizard.goNextPage();
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(wizard.isVisible());
    // An unknown type changes nothing.
    wizard.showPageByType(static_cast<PrivilegeWizard::PageType>(9));
    EXPECT_EQ(wizard.currentType(), PrivilegeWizard::SecureToken);
}

}  // namespace
