// The sign-in page against the fake recovery-daemon, driven like a user: the
// two-step code prompt, the certificate questions and the failure texts.
#include <gtest/gtest.h>

#include <QMessageBox>

#include <string>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/widgets/wizard-utility.h"
#include "recovery-mac/wizard/connection-setting-page.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;
using testbed::FakeAnswer;
using wizardtest::waitUntil;

// Presses the sign-in page's button through validatePage and compares the result with what reached
// the fake daemon. A test first scripts the daemon's answers, then opens the page with its fields
// filled in, then queues the user's replies to the sheets. The replies must be queued before
// validatePage is called, because the sheets open and close inside that call. Afterwards
// driver.finished() shows that the expected sheets did appear, and sent() gives the sign-in
// requests in order, so their number and fields tell what was repeated and what was carried over.
class ConnectionPageTest : public PageFixture {
protected:
    ConnectionSettingPage* page = nullptr;
    void startPage() {
        page = start<ConnectionSettingPage>();
        // A failed ASSERT leaves only startPage, not the test that called it; it keeps the lines
        // below from using a null page.
        ASSERT_NE(page, nullptr);
        page->form()->addressLine()->setText(QStringLiteral("nas.local"));
        page->form()->userLine()->setText(QStringLiteral("admin"));
        page->form()->passwordLine()->setText(QStringLiteral("pw-1"));
    }
};

TEST_F(ConnectionPageTest, SignsInWithATwoStepCodeAndForgetsItAfterwards) {
    // The one-time answer is used up by the first request; the standing one serves all later
    // requests. That standing answer is an empty map, and a reply without an error code counts as
    // success.
    w.daemon().once("auth_account", FakeAnswer::Value(code(0x1007)));
    w.daemon().on("auth_account", FakeAnswer::Value(PObject(PObject::map_type{})));
    startPage();
    screenshot(page, "connection-page");
    // The code prompt takes the busy sheet's place: nothing of it shows behind the prompt.
    bool busyBehindPrompt = true;
    // This step only looks at the open prompt, so it has to be queued before answerOtp, which
    // closes it.
    driver.then(
        "code prompt", [] { return wizardtest::openInputSheet() != nullptr; },
        [this, &busyBehindPrompt] {
            busyBehindPrompt = WizardUtility::getInstance()->maskSheet()->isVisible();
            screenshot(page, "connection-two-step-code");
        });
    driver.answerOtp("123456");
    EXPECT_TRUE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_FALSE(busyBehindPrompt);
    auto auth = sent("auth_account");
    // One press gives two requests: the first without a code, the second repeated with the code
    // from the prompt.
    ASSERT_EQ(auth.size(), 2u);
    EXPECT_EQ(auth[0]["otp"].asString(), "");
    EXPECT_EQ(auth[1]["otp"].asString(), "123456");
    EXPECT_EQ(auth[1]["server_ip"].asString(), "nas.local");
    EXPECT_EQ(auth[1]["username"].asString(), "admin");
    EXPECT_EQ(auth[1]["password"].asString(), "pw-1");
    EXPECT_FALSE(auth[1]["ssl_allow_untrust"].asBool());
    // The code was forgotten after the success.
    EXPECT_TRUE(page->validatePage());
    auth = sent("auth_account");
    ASSERT_EQ(auth.size(), 3u);
    // Had the page kept 123456, this third request would send a used code again.
    EXPECT_EQ(auth[2]["otp"].asString(), "");
}

TEST_F(ConnectionPageTest, CancelledCodePromptEndsTheWait) {
    w.daemon().on("auth_account", FakeAnswer::Value(code(0x1007)));
    startPage();
    // A null code stands for cancelling the prompt, as opposed to entering an empty text.
    driver.answerOtp(nullptr);
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    // A second request here would mean that the page signed in again although the user had
    // cancelled.
    EXPECT_EQ(sent("auth_account").size(), 1u);
}

TEST_F(ConnectionPageTest, HostMismatchShowsEscapedNamesAndFingerprintAndPinsThatCertificate) {
    PObject mismatch = code(0x3004);
    // The names carry markup characters because they come from the certificate's side and end up
    // in a sheet that can render rich text.
    mismatch["error"] =
        map({{"hostname", "<b>nas.local</b>"}, {"subject", "evil&co <img src=x>"}, {"fingerprint", "AB:CD:EF"}});
    // One-time answers are used in the order they were added: mismatch, then code request, then
    // the standing success.
    w.daemon().once("auth_account", FakeAnswer::Value(mismatch));
    w.daemon().once("auth_account", FakeAnswer::Value(code(0x1007)));
    w.daemon().on("auth_account", FakeAnswer::Value(code(1)));
    startPage();
    QString question;
    driver.answerSheet(QMessageBox::Apply, &question);
    driver.answerOtp("654321");
    EXPECT_TRUE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    // Escaping is checked in both directions: the escaped form must be present, and the raw tag
    // must be absent.
    EXPECT_TRUE(question.contains(QStringLiteral("&lt;b&gt;nas.local&lt;/b&gt;"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("evil&amp;co &lt;img src=x&gt;"))) << question.toStdString();
    EXPECT_FALSE(question.contains(QStringLiteral("<img")));
    EXPECT_TRUE(question.contains(QStringLiteral("AB:CD:EF")));
    const auto auth = sent("auth_account");
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_FALSE(auth[0]["ssl_allow_untrust"].asBool());
    EXPECT_FALSE(auth[0].hasMember("ssl_signature"));
    // Both requests after the acceptance carry the pin, so the detour through the code prompt must
    // not drop it. Request 1 follows the certificate question, request 2 the code.
    for (size_t i : {1u, 2u}) {
        EXPECT_TRUE(auth[i]["ssl_allow_untrust"].asBool());
        EXPECT_EQ(auth[i]["ssl_signature"].asString(), "AB:CD:EF");
    }
    EXPECT_EQ(auth[2]["otp"].asString(), "654321");
}

TEST_F(ConnectionPageTest, UntrustedCertificateCancelledAndNextPressStartsVerifyingAgain) {
    PObject untrusted = code(0x3002);
    untrusted["error"] = map({{"fingerprint", "11:22"}});
    w.daemon().once("auth_account", FakeAnswer::Value(untrusted));
    w.daemon().once("auth_account", FakeAnswer::Value(code(0x1000)));
    // This standing answer meets the second press, after the two one-time answers were spent on
    // the first.
    w.daemon().on("auth_account", FakeAnswer::Value(untrusted));
    startPage();
    QString first;
    QString warning;
    QString second;
    driver.answerSheet(QMessageBox::Apply, &first);
    driver.answerSheet(QMessageBox::Ok, &warning);
    EXPECT_FALSE(page->validatePage());
    // Queued between the presses, so this reply belongs to the question that the second press
    // raises.
    driver.answerSheet(QMessageBox::Discard, &second);
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(first.contains(QStringLiteral("11:22")));
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(StrTable::err_username_or_password)));
    EXPECT_FALSE(second.isEmpty());
    const auto auth = sent("auth_account");
    ASSERT_EQ(auth.size(), 3u);
    // The acceptance holds for the repeat within the same press only. Request 1 is sent with it,
    // while request 2, from the next press, verifies again and carries no signature.
    EXPECT_TRUE(auth[1]["ssl_allow_untrust"].asBool());
    EXPECT_FALSE(auth[2]["ssl_allow_untrust"].asBool());
    EXPECT_FALSE(auth[2].hasMember("ssl_signature"));
    // The fields stay as typed.
    EXPECT_EQ(page->form()->addressLine()->text(), QStringLiteral("nas.local"));
}

// An answer that names no certificate cannot be accepted: the user sees why and may retry.
class UnidentifiedCertificate : public ConnectionPageTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(UnidentifiedCertificate, OffersOnlyARetry) {
    PObject unnamed = code(GetParam());
    // The details name a host and a subject but no fingerprint, so there is nothing to pin.
    unnamed["error"] = map({{"hostname", "nas.local"}, {"subject", "other"}});
    w.daemon().once("auth_account", FakeAnswer::Value(unnamed));
    w.daemon().once("auth_account", FakeAnswer::Value(unnamed));
    w.daemon().on("auth_account", FakeAnswer::Value(code(1)));
    startPage();
    QString first;
    driver.answerSheet(QMessageBox::Apply, &first);  // Retry
    driver.answerSheet(QMessageBox::Discard);        // then give up
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(first.contains(StrTable::LoadStr(StrTable::msg_ssl_no_fingerprint))) << first.toStdString();
    const auto auth = sent("auth_account");
    // Apply repeats the sign-in once and Discard ends it, which makes two requests; neither may
    // loosen the verification.
    ASSERT_EQ(auth.size(), 2u);
    for (const PObject& a : auth) {
        EXPECT_FALSE(a["ssl_allow_untrust"].asBool());
        EXPECT_FALSE(a.hasMember("ssl_signature"));
    }
    // Retried later with an identified certificate, it signs in normally.
    EXPECT_TRUE(page->validatePage());
}

INSTANTIATE_TEST_SUITE_P(Codes, UnidentifiedCertificate, ::testing::Values(uint64_t{0x3002}, uint64_t{0x3004}));

// One row per refusal: the name becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores.
struct FailureCase {
    const char* name;
    uint64_t code;  // 0: daemon not running
    StrTable::StringID text;
};

class ConnectionFailureTable : public ConnectionPageTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectionFailureTable, ShowsTheTextAndStays) {
    const FailureCase& c = GetParam();
    w.daemon().on("auth_account", FakeAnswer::Value(code(c.code)));
    startPage();
    // For 0x6000 the daemon is stopped once the page is open, so this failure comes from the
    // missing daemon and not from the scripted answer.
    if (c.code == 0x6000) w.daemon().stop();
    QString warning;
    driver.answerSheet(QMessageBox::Ok, &warning);
    EXPECT_FALSE(page->validatePage());
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(c.text))) << warning.toStdString();
    // A refusal must not clear the password, or the user would have to type it again for the next
    // try.
    EXPECT_EQ(page->form()->passwordLine()->text(), QStringLiteral("pw-1"));
}

// Wrong password and wrong user share one text, so the page does not tell which of the two was
// wrong. A code without a text of its own, such as 0x7777, falls back to the internal error.
INSTANTIATE_TEST_SUITE_P(Codes, ConnectionFailureTable,
                         ::testing::Values(FailureCase{"WrongPassword", 0x1000, StrTable::err_username_or_password},
                                           FailureCase{"WrongUser", 0x1002, StrTable::err_username_or_password},
                                           FailureCase{"OtpNotSetUp", 0x1008, StrTable::desc_otp_enforce},
                                           FailureCase{"WrongOtp", 0x1009, StrTable::err_invalid_otp},
                                           FailureCase{"Blocked", 0x100A, StrTable::err_max_tries},
                                           FailureCase{"NoConnection", 0x3000, StrTable::err_connection},
                                           FailureCase{"CertificateChanged", 0x3003, StrTable::err_ssl_change},
                                           FailureCase{"ServerTooOld", 0x5002, StrTable::err_version_too_high},
                                           FailureCase{"DaemonDown", 0x6000, StrTable::err_internal},
                                           FailureCase{"UnknownCode", 0x7777, StrTable::err_internal}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
