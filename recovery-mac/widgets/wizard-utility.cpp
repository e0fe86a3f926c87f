/*
 * Shows the wizard's busy sheet and its code prompt, and builds the help and about windows. One
 * busy sheet is made over the wizard and used again for each request: showMask() fills it and runs
 * its loop, and hideMask() ends that loop from an event handled inside it. The prompt runs a loop
 * of its own and puts a visible busy sheet aside meanwhile. The two windows lay out their content
 * in their constructors and take their size from it.
 */
#include "recovery-mac/widgets/wizard-utility.h"

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/widgets/small-widgets.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvinputsheet.h"
#include "tarvkel-qt/tarvsheet.h"

namespace {

const QColor kMaskColor(0, 0, 0, 20);

int px(double length) { return DPIinfo::getInstance().scaled(length); }

// The Dialog flag makes a widget with a parent a window of its own instead of a part of that
// parent. The title bar gets a close button but none to minimize or maximize.
constexpr Qt::WindowFlags kWindowFlags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

}  // namespace

// Built on the first call and shared by later ones. It is a static object, so callers must not
// delete the pointer.
WizardUtility* WizardUtility::getInstance() {
    static WizardUtility instance;
    return &instance;
}

WizardUtility::WizardUtility() { initialize(); }

WizardUtility::WizardUtility(QWidget* wizard) : m_wizard(wizard) { initialize(); }

void WizardUtility::initialize() {
    // Calling this again is harmless: an existing sheet is kept, and without a wizard none is
    // made. While there is no sheet, showMask() and hideMask() do nothing.
    if (m_mask || !m_wizard) return;
    m_mask = new TarvMessageSheet(TarvMessageSheet::Processing, QString(), m_wizard, true);
    TarvMask::createMask(m_mask, nullptr, kMaskColor);
    m_mask->hide();
}

void WizardUtility::showMask(TarvMessageSheet::MessageType type, const QString& text) {
    if (!m_mask) return;
    m_mask->setMessageType(type);
    m_mask->setText(text, QString());
    // Blocks in the sheet's loop, so the type and text have to be set before it, and code after a
    // showMask() call runs only once the sheet has ended.
    m_mask->exec();
}

void WizardUtility::hideMask() {
    if (m_mask) m_mask->quit();
}

// Returns 0 with the content in `code` when the prompt is confirmed; any other answer gives -1 and
// leaves `code` untouched.
int WizardUtility::getOtp(QWidget* parent, QString& code) {
    TarvInputSheet sheet(StrTable::LoadStr(StrTable::desc_otp_input), parent);
    if (parent != nullptr) TarvMask::createMask(&sheet, parent->window(), kMaskColor);
    // The prompt takes the busy sheet's place instead of sitting on top of it;
    // the busy sheet's loop goes on, and it shows again for the next request.
    const bool busyShown = m_mask && m_mask->isRunning() && m_mask->isVisible();
    if (busyShown) m_mask->hide();
    const int answer = sheet.exec();
    // Events went on being handled while the prompt was open, so the busy work may have ended
    // meanwhile. The sheet is checked again, since showing one whose loop is over would leave it
    // standing with nothing to end it.
    if (busyShown && m_mask && m_mask->isRunning()) m_mask->show();
    if (answer != QMessageBox::Ok) return -1;
    code = sheet.getContent();
    return 0;
}

OfflineHelpWindow::OfflineHelpWindow(QWidget* parent) : QWidget(parent) {
    setStyleSheet(getStyleSheet("about_window"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(px(36), px(26), px(36), px(18));

    auto* text = new QLabel(StrTable::LoadStr(StrTable::desc_offline_help), this);
    text->setStyleSheet(getStyleSheet("about_app_name"));
    text->setAlignment(Qt::AlignCenter);
    text->setFixedHeight(px(24));
    text->setOpenExternalLinks(false);
    layout->addWidget(text);
    layout->addSpacing(px(8));

    auto* code = new QLabel(this);
    code->setPixmap(getGlobalImage("qrcode_migrate_tutorial", ImageManager::normal));
    code->setAlignment(Qt::AlignCenter);
    layout->addWidget(code);

    setWindowTitle(StrTable::LoadStr(StrTable::app_name));
    setWindowIcon(QIcon(getGlobalImage("app_img", ImageManager::normal)));
    setWindowFlags(kWindowFlags);
    // Changing the flags hides a widget, so this is done while building, before the caller shows
    // the window.
    setWindowModality(Qt::WindowModal);
    // Ties the window to its layout's size hint: it follows the content and the user cannot resize
    // it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

AboutWindow::AboutWindow(QWidget* parent) : QWidget(parent) { initUI(); }

void AboutWindow::initUI() {
    setStyleSheet(getStyleSheet("about_window"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(px(36), px(26), px(36), px(18));

    auto* top = new QVBoxLayout();
    top->setContentsMargins(px(36), 0, px(36), 0);
    top->setAlignment(Qt::AlignCenter);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("about_icon"));
    // The picture keeps its proportions inside a 64 by 64 box, and the label is fixed to that box,
    // so an image that is not square does not shift the rows below.
    icon->setPixmap(getGlobalImage("app_img", ImageManager::normal)
                        .scaled(px(64), px(64), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setFixedSize(px(64), px(64));
    top->addWidget(icon, 0, Qt::AlignCenter);
    top->addSpacing(px(10));

    auto* nameRow = new QHBoxLayout();
    nameRow->setAlignment(Qt::AlignCenter);
    auto* name = new QLabel(StrTable::LoadStr(StrTable::package_name), this);
    name->setStyleSheet(getStyleSheet("about_package_name"));
    name->setAlignment(Qt::AlignCenter);
    name->setFixedHeight(px(28));
    nameRow->addWidget(name);
    nameRow->addSpacing(px(4));
    // The smaller suffix sits in a column of its own so that it can be placed lower than the name:
    // its 24 plus the 4 below add up to the name's 28 at a scale of 1.
    auto* postColumn = new QVBoxLayout();
    auto* post = new QLabel(StrTable::LoadStr(StrTable::package_name_post), this);
    post->setStyleSheet(getStyleSheet("about_package_post_name"));
    post->setAlignment(Qt::AlignBottom);
    post->setFixedHeight(px(24));
    postColumn->addWidget(post);
    postColumn->addSpacing(4);  // raw, as the name row's baseline needs
    nameRow->addLayout(postColumn);
    top->addLayout(nameRow);
    top->addSpacing(px(4));

    auto* appName = new QLabel(StrTable::LoadStr(StrTable::app_name_short), this);
    appName->setObjectName(QStringLiteral("about_app_name"));
    appName->setStyleSheet(getStyleSheet("about_app_name"));
    appName->setAlignment(Qt::AlignCenter);
    appName->setFixedHeight(px(24));
    top->addWidget(appName);
    top->addSpacing(px(6));

    // One arg() call fills all five markers in a single pass, so a percent sign in the translated
    // label is not taken for a marker. The text ends in "3.2.3-5557".
    auto* version = new QLabel(QStringLiteral("%1: %2.%3.%4-%5")
                                   .arg(StrTable::LoadStr(StrTable::label_version), QStringLiteral("3"),
                                        QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("5557")),
                               this);
    version->setObjectName(QStringLiteral("about_version"));
    version->setStyleSheet(getStyleSheet("about_version"));
    version->setAlignment(Qt::AlignCenter);
    version->setFixedHeight(px(20));
    top->addWidget(version);
    layout->addLayout(top);
    layout->addSpacing(px(14));

    auto* separator = new QLabel(this);
    separator->setAutoFillBackground(true);
    separator->setStyleSheet(
        DPIinfo::getInstance().getScaledStyleSheet(QStringLiteral("background-color: rgba(198,212,224,0.40);")));
    // This line sets the least width of the window: 480 plus the side margins of 36 each gives 552
    // at a scale of 1.
    separator->setFixedSize(px(480), px(1));
    layout->addWidget(separator);
    layout->addSpacing(px(8));

    auto* bottom = new QVBoxLayout();
    bottom->setContentsMargins(px(36), 0, px(36), 0);
    bottom->setAlignment(Qt::AlignCenter);
    auto* links = new QHBoxLayout();
    links->setAlignment(Qt::AlignCenter);
    // The label's constructor accepts only a QLabel as parent, so this window cannot be passed. It
    // becomes the parent when the rows join the window's layout below.
    auto* terms = new wizard::LinkLabel(StrTable::LoadStr(StrTable::label_terms));
    terms->setObjectName(QStringLiteral("about_terms"));
    terms->setStyleSheet(getStyleSheet("about_link_label"));
    terms->setToolTip(QString::fromUtf8(kTermsLink));
    terms->setFixedHeight(px(20));
    auto* privacy = new wizard::LinkLabel(StrTable::LoadStr(StrTable::label_privacy_statements));
    privacy->setObjectName(QStringLiteral("about_privacy"));
    privacy->setStyleSheet(getStyleSheet("about_link_label"));
    privacy->setToolTip(QString::fromUtf8(kPrivacyLink));
    privacy->setFixedHeight(px(20));
    links->addWidget(terms);
    links->addSpacing(px(20));
    links->addWidget(privacy);
    bottom->addLayout(links);
    bottom->addSpacing(px(6));
    // The loaded text needs a %1 marker, which the year replaces.
    auto* notice = new QLabel(StrTable::LoadStr(StrTable::desc_about_msg).arg(QString::fromUtf8(kNoticeYear)), this);
    notice->setObjectName(QStringLiteral("about_notice"));
    notice->setStyleSheet(getStyleSheet("about_copyright"));
    notice->setAlignment(Qt::AlignCenter);
    notice->setFixedHeight(px(20));
    bottom->addWidget(notice);
    layout->addLayout(bottom);

    setWindowTitle(StrTable::LoadStr(StrTable::app_name));
    setWindowIcon(QIcon(getGlobalImage("app_img", ImageManager::normal)));
    setWindowFlags(kWindowFlags);
    // Blocks every window of the application while open, whereas the help window's WindowModal
    // blocks only the windows it belongs to.
    setWindowModality(Qt::ApplicationModal);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void AboutWindow::keyPressEvent(QKeyEvent* event) {
    // A plain QWidget, unlike QDialog, does not close on Escape by itself. Other keys are accepted
    // too, so none of them goes on to a parent widget.
    if (event->key() == Qt::Key_Escape) close();
    event->accept();
}
