/*
 * Gives the wizard's tests an offscreen application shared by the whole process, a temporary root
 * folder that lives as long as one object, and checks on how a window looks. A Qt message handler
 * gathers warnings about absent style sections and pictures in a list behind a mutex, which tests
 * read or empty later. The look check settles pending events, then measures label sizes, text
 * contrast and overlapping siblings, and returns its findings as text, so the caller decides what
 * fails. The root object points an environment variable and the log into its folder; on
 * destruction it restores the variable and sends the log to standard error, so it must outlive
 * whatever uses them.
 */
#include "wizard-test-support.h"

#include <QAbstractScrollArea>
#include <QEventLoop>
#include <QLabel>
#include <QMenuBar>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QRegularExpression>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "recovery-mac/client/daemon-client.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "tarvkel-qt/tarvsheet.h"
#include "testbed/support/qt-wait.h"

namespace wizardtest {

namespace {

// Guards the list below: Qt calls a message handler on whichever thread logged, while the tests
// read the list from their own.
QMutex missingMutex;
QStringList missing;
QtMessageHandler previousHandler = nullptr;

// The widget library names what it could not find in a warning; keep those.
void watchMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const QString kSection = QStringLiteral("Cannot find stylesheet");
    static const QString kImage = QStringLiteral("Cannot load pixmap");
    // A missing hover or click picture falls back to the normal one by design.
    const bool asked =
        message.startsWith(kSection) || (message.startsWith(kImage) && !message.contains(QStringLiteral("with type")));
    // Both texts count only at the start of a warning, so a message that merely quotes one is
    // passed on but not kept.
    if (type == QtWarningMsg && asked) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // GoogleTest has no current test outside a running one, for example while a global
        // environment is set up, hence the null check.
        const QString who = test != nullptr
                                ? QString::fromStdString(std::string(test->test_suite_name()) + "." + test->name())
                                : QStringLiteral("(no test)");
        // The lock ends with this block, before the previous handler runs. A handler that logs
        // something itself can therefore come back in here without a deadlock.
        QMutexLocker lock(&missingMutex);
        missing << message + QStringLiteral(" (") + who + QStringLiteral(")");
    }
    if (previousHandler != nullptr) previousHandler(type, context, message);
}

// isVisible() also needs the window itself to be shown. On a window that was never shown every
// label and child fails this test, and lookDefects() returns an empty list that proves nothing.
bool shownIn(const QWidget* w, const QWidget* window) { return w->isVisible() && w->isVisibleTo(window); }

// Sheets, their masks and what lies in them cover the page on purpose.
bool onPurposeOver(const QWidget* w) {
    // The walk starts at the widget itself and goes on past window borders, so a sheet, its mask
    // and anything nested in them at any depth all count.
    for (const QWidget* p = w; p != nullptr; p = p->parentWidget()) {
        if (qobject_cast<const TarvSheet*>(p) != nullptr || qobject_cast<const TarvMask*>(p) != nullptr) return true;
    }
    return false;
}

// Yields, for example, QLabel#title "Welcome"; the object name and the label text are left out
// where they do not apply.
QString describe(const QWidget* w) {
    QString name = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) name += QStringLiteral("#") + w->objectName();
    if (const auto* label = qobject_cast<const QLabel*>(w)) name += QStringLiteral(" \"") + label->text() + "\"";
    return name;
}

// Relative luminance from 0 for black to 1 for white. Each channel is made linear before
// weighting, because sRGB values do not grow in step with light.
double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The colours a label's text is drawn in: its style's, and any a rich text sets inline.
QList<QColor> textColours(const QLabel* label) {
    // The palette colour always comes first, so a plain text gives exactly one colour and a rich
    // text one more for each inline colour that can be read.
    QList<QColor> colours{label->palette().color(label->foregroundRole())};
    if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text())) return colours;
    // The look-behind keeps background-color and bgcolor out, since those do not colour the text.
    // Both the style form color:#333 and the attribute form color="red" match.
    static const QRegularExpression inline_(
        QStringLiteral(R"((?<![-\w])color\s*[:=]\s*"?\s*(#[0-9A-Fa-f]{3,6}|rgb\([^)]*\)|[A-Za-z]+))"));
    auto it = inline_.globalMatch(label->text());
    while (it.hasNext()) {
        const QString value = it.next().captured(1);
        QColor c;
        if (value.startsWith(QStringLiteral("rgb"))) {
            // Cuts off the four characters of "rgb(" and the closing bracket: "rgb(12,34,56)" has
            // 13 characters, so mid(4, 8) leaves "12,34,56". With any other number of parts the
            // colour stays invalid and is dropped below.
            const QStringList parts = value.mid(4, value.size() - 5).split(QLatin1Char(','));
            if (parts.size() == 3) c = QColor(parts[0].toInt(), parts[1].toInt(), parts[2].toInt());
        } else {
            c = QColor::fromString(value);
        }
        if (c.isValid()) colours << c;
    }
    return colours;
}

// What lies behind a label: the commonest colour of its place in the picture.
QColor backgroundOf(const QImage& picture, const QRect& place) {
    // Counting works as long as the glyphs cover fewer pixels than the ground behind them;
    // smoothed edges spread over many shades and rarely win. The mask drops alpha, so only the
    // visible colour is compared.
    QHash<QRgb, int> counts;
    const QRect inside = place.intersected(picture.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[picture.pixel(x, y) & 0xFFFFFF];
    // White is the answer when the label lies wholly outside the picture and no pixel was counted.
    // On a tie the first colour in hash order wins, and that order is not fixed.
    QRgb best = 0xFFFFFF;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return QColor(best);
}

bool largeText(const QFont& font) {
    // pixelSize() is -1 for a font set in points, which are then converted at 96 dpi: 18 pt gives
    // 24 px, and 14 pt gives about 18.67 px, just over the limit for bold text.
    const double pixels = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
    return pixels >= 24 || (font.bold() && pixels >= 18.66);
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QApplication* app() {
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these have
    // to be static rather than locals.
    static int argc = 1;
    static char name[] = "wizard-test";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        // The platform is chosen while the application is constructed, so the variable must be set
        // first. The handler goes in before construction too, to catch warnings raised during it.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        watchResources();
        return new QApplication(argc, argv);
    }();
    return instance;
}

void watchResources() {
    // Installing twice would hand back watchMessages as its own previous handler, and the next
    // message would recurse without end. The static initialiser runs once however often this is
    // called.
    static const bool installed = [] {
        previousHandler = qInstallMessageHandler(watchMessages);
        return true;
    }();
    (void)installed;
}

QStringList missingResources(bool take) {
    // Copy and clear happen under one lock, so a warning from another thread lands either in this
    // result or in the next one.
    QMutexLocker lock(&missingMutex);
    QStringList out = missing;
    if (take) missing.clear();
    return out;
}

void expectNoMissingResources() {
    // Taking the list also empties it, so one test's missing resources are not reported again by
    // the next.
    const QStringList names = missingResources();
    EXPECT_TRUE(names.isEmpty()) << "asked for and not in the resources:\n"
                                 << names.join(QLatin1Char('\n')).toStdString();
}

QStringList lookDefects(QWidget* window) {
    // Shown, laid out and rid of replaced widgets as the next turn of the
    // event loop would, before anything is measured.
    QCoreApplication::sendPostedEvents();
    // The plain call above may leave objects marked by deleteLater() waiting for their event loop
    // level; naming the event type deletes them now, before they could be measured.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList defects;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!shownIn(label, window) || onPurposeOver(label) || label->text().isEmpty()) continue;
        if (qobject_cast<ElidedLabel*>(label) != nullptr) continue;  // cuts itself to its width
        const QString text = label->text();
        const bool cutOnPurpose =
            (text.endsWith(QStringLiteral("...")) || text.endsWith(QChar(0x2026))) && !label->toolTip().isEmpty();
        if (cutOnPurpose) continue;
        // A label inside a scrolled area may run on below what is shown.
        if (label->wordWrap()) {
            // One pixel of slack absorbs rounding: a label 20 px high passes when it needs 21 and
            // is reported when it needs 22.
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height() + 1)
                defects << QStringLiteral("%1: needs %2 px of height, has %3")
                               .arg(describe(label))
                               .arg(needed)
                               .arg(label->height());
        } else {
            const int needed = label->sizeHint().width();
            if (needed > label->width() + 1)
                defects << QStringLiteral("%1: needs %2 px of width, has %3")
                               .arg(describe(label))
                               .arg(needed)
                               .arg(label->width());
        }
    }
    // Contrast, on the picture a person sees. Disabled texts are meant to recede.
    const QImage picture = window->grab().toImage();
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!shownIn(label, window) || onPurposeOver(label) || label->text().isEmpty() || !label->isEnabled()) continue;
        // The label's own position is relative to its parent, while the picture starts at the
        // window's corner, so the place is mapped first.
        const QColor behind = backgroundOf(picture, QRect(label->mapTo(window, QPoint(0, 0)), label->size()));
        const double needed = largeText(label->font()) ? 3.0 : 4.5;
        for (const QColor& colour : textColours(label)) {
            const double ratio = contrastRatio(colour, behind);
            // The allowance matches the two decimals printed: 4.496 passes, as it would read 4.50,
            // while 4.494 is reported as 4.49.
            if (ratio + 0.005 < needed)
                defects << QStringLiteral("%1: %2 on %3 is %4:1, below %5:1")
                               .arg(describe(label), colour.name(), behind.name())
                               .arg(ratio, 0, 'f', 2)
                               .arg(needed);
        }
    }
    QList<QWidget*> parents = window->findChildren<QWidget*>();
    parents.prepend(window);
    for (QWidget* parent : parents) {
        if (!shownIn(parent, window) && parent != window) continue;
        // Pages of a stack share one place, so they are not compared with each other. What lies
        // inside a visible page is still checked when that page comes up as a parent.
        if (onPurposeOver(parent) || qobject_cast<QStackedWidget*>(parent) != nullptr) continue;
        QList<QWidget*> kids;
        for (QObject* o : parent->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            // A child that is a window of its own has its geometry in screen coordinates, which
            // cannot be compared with its siblings'.
            if (w == nullptr || w->isWindow() || !shownIn(w, window) || onPurposeOver(w)) continue;
            // On the Mac the menu lives in the system's menu bar, not in the window.
            if (qobject_cast<QMenuBar*>(w) != nullptr) continue;
            // An overlay the pointer passes through (a fade) lies over its view on purpose.
            if (w->testAttribute(Qt::WA_TransparentForMouseEvents)) continue;
            kids << w;
        }
        // A layer holding a sheet (a page's own mask) covers the page on purpose.
        auto layer = [](const QWidget* w) { return w->findChild<TarvSheet*>() != nullptr; };
        for (int i = 0; i < kids.size(); ++i) {
            for (int j = i + 1; j < kids.size(); ++j) {
                if (layer(kids[i]) || layer(kids[j])) continue;
                // Siblings share their parent's coordinates, so the rectangles compare directly.
                // Edges that touch or overlap by a single pixel are let through.
                const QRect both = kids[i]->geometry().intersected(kids[j]->geometry());
                if (both.width() > 1 && both.height() > 1)
                    defects << QStringLiteral("%1 overlaps %2").arg(describe(kids[i]), describe(kids[j]));
            }
        }
    }
    return defects;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return testbed::waitUntilWithEvents(done, timeout);
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

WizardRoot::WizardRoot(const std::string& debugComponents) {
    app();
    char tmpl[] = "/tmp/wzr.XXXXXX";
    m_root = mkdtemp(tmpl) ? tmpl : "";
    std::filesystem::create_directories(m_root + "/tmp");
    std::filesystem::create_directories(m_root + "/log");
    std::filesystem::create_directories(m_root + "/Resources");
    if (const char* old = std::getenv("STOWMERE_ROOT")) {
        // The old value is copied, since setenv() may invalidate the pointer, and the flag tells a
        // variable that was unset from one set to an empty text.
        m_hadRoot = true;
        m_oldRoot = old;
    }
    setenv("STOWMERE_ROOT", m_root.c_str(), 1);
    useSecurityFramework(TARV_SECURITY_FRAMEWORK_DIR);
    // The temporary stream is closed at the end of this statement, so the levels are on disk
    // before the logger gets the path.
    std::ofstream(m_root + "/Resources/recovery.debug") << debugComponents;
    wizard::Logger::Initialize(wizard::Logger::TYPE_FILE, logPath(), m_root + "/Resources/recovery.debug", 50, 1);
    m_daemon = std::make_unique<testbed::FakeDaemon>(serviceSocketPath());
}

void WizardRoot::useSecurityFramework(const std::string& dir) {
    const std::filesystem::path frameworks = m_root + "/System/Library/Frameworks";
    std::filesystem::create_directories(frameworks);
    // Creating a link over an existing one would throw, so the old one goes first, which lets a
    // test switch frameworks midway. remove() takes away the link, not the folder it leads to.
    std::filesystem::remove(frameworks / "Security.framework");
    if (!dir.empty())
        std::filesystem::create_directory_symlink(dir + "/Security.framework", frameworks / "Security.framework");
}

WizardRoot::~WizardRoot() {
    // The daemon goes first, while its folder and the variable still exist; then the log leaves
    // the folder, and only after that is the folder deleted.
    m_daemon.reset();
    wizard::Logger::Initialize(wizard::Logger::TYPE_STDERR, "", "", 50, 0);
    if (m_hadRoot) {
        setenv("STOWMERE_ROOT", m_oldRoot.c_str(), 1);
    } else {
        unsetenv("STOWMERE_ROOT");
    }
    // With an error code remove_all() reports failure instead of throwing, which would end the
    // process from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

}  // namespace wizardtest
