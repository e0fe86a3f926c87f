// The texts of the client codes: details from outside are shown as text.
#include <gtest/gtest.h>

#include <ios>

#include "shared-struct/client_error_type.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;

TEST_F(OutsideText, DetailsInErrorTextsAreText) {
    PObject detail;
    detail["device_path"] = kMarkup;
    detail["raid_path"] = kMarkup;
    detail["container"] = kMarkup;
    for (int code : {0xA008, 0xB003}) {
        const QString text = ClientError::toErrorMsg(code, detail);
        EXPECT_FALSE(text.contains(kLiveLink)) << std::hex << code << ": " << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("&lt;a href="))) << text.toStdString();
    }
}

}  // namespace
