// The resources the wizard's code names: every style section and image is there.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>

#include <cstdlib>

#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "page-fixture.h"

namespace {

using namespace pagetest;

// Every style section and image the wizard's code names outright is in the
// resources (names built at run time are caught by the page tests' watch).
TEST(ResourceNames, EveryNameTheCodeAsksForIsInTheResources) {
    initResources();
    const char* source = std::getenv("TARV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const QRegularExpression section(QStringLiteral(R"re(getStyleSheet\("([^"]+)")re"));
    const QRegularExpression image(QStringLiteral(
        R"re((?:getGlobalImage|imageLabel|numberImage)\("([^"]+)"|(?:TarvIconButton|setAllIcon)\(QStringLiteral\("([^"]+)")re"));
    int sections = 0;
    int images = 0;
    QDirIterator files(QString::fromUtf8(source) + QStringLiteral("/recovery-mac"), {QStringLiteral("*.cpp")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.contains(QStringLiteral("/tests/"))) continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QString text = QString::fromUtf8(file.readAll());
        for (auto it = section.globalMatch(text); it.hasNext(); ++sections)
            getStyleSheet(it.next().captured(1), false);
        for (auto it = image.globalMatch(text); it.hasNext(); ++images) {
            const QRegularExpressionMatch m = it.next();
            getGlobalImage(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1), ImageManager::normal);
        }
    }
    ASSERT_TRUE(section.isValid() && image.isValid());
    EXPECT_GT(sections, 40);
    EXPECT_GT(images, 10);
    wizardtest::expectNoMissingResources();
}

}  // namespace
