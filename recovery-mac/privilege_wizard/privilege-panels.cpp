/*
 * Builds the panels that walk a user through the permissions a Mac still needs, and the
 * stand-alone window that steps through them. The constructors of the panels run initUI, which
 * creates the labels, before initLayout, which places them and would otherwise meet null pointers.
 * PrivilegeWizard holds the panels in one stack, and setPages decides which of them are visited.
 * After showFirstPage, a click on the shared button goes through slotNextClicked to the next page,
 * a permission check or the shutdown dialog. The OS code selects texts, pictures and the number of
 * steps.
 */
#include "recovery-mac/privilege_wizard/privilege-panels.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

#include "recovery-mac/app/tool-launcher.h"
#include "recovery-mac/log/wizard-logger.h"
#include "recovery-mac/strings/str-table.h"
#include "recovery-mac/ui/ui-common.h"
#include "recovery-mac/wizard/global-connecter.h"
#include "tarvkel-qt/dpiinfo.h"
#include "tarvkel-qt/imagemanager.h"
#include "tarvkel-qt/stylemanager.h"
#include "tarvkel-qt/tarvbutton.h"
#include "tarvkel-qt/tarvfootbar.h"

namespace {
int px(double length) { return DPIinfo::getInstance().scaled(length); }

// The system's settings link for the security pane at `anchor`.
QString settingsLink(const char* anchor) {
    // Only the opening tag is returned. The callers pass the closing tag as a second argument, so
    // the translated sentence decides which words form the link. For "General" the address ends in
    // "?General".
    return QStringLiteral(
               "<a class=\"link-font\" target=\"_blank\" "
               "href=\"x-apple.systempreferences:com.apple.preference.security?%1\">")
        .arg(QString::fromLatin1(anchor));
}

// The symbol is written as raw UTF-8 bytes, so it has to go through fromUtf8; read as Latin-1, its
// four bytes would become four separate characters.
QString lockStep() {
    return StrTable::LoadStr(StrTable::wizard_fda_step_enter_password).arg(QString::fromUtf8("\xF0\x9F\x94\x92"));
}

QString noteText(StrTable::StringID id) {
    // One arg() call fills all four places in a single pass, so a percent sign with a digit inside
    // a translated text is not taken for another placeholder.
    return QStringLiteral("<font style=\"%1\">%2</font> <font style=\"%3\">%4</font>")
        .arg(QStringLiteral("font-size: 12px; color: %1;").arg(QLatin1String(kNoteGreen)),
             StrTable::LoadStr(StrTable::note) + StrTable::LoadStr(StrTable::colon),
             QStringLiteral("font-size: 12px; color: #505A64;"), StrTable::LoadStr(id));
}

// The layout has no parent yet. The caller must hand it to setLayout or addLayout, which takes
// ownership. Spacing is zero because the panels add each gap themselves with addSpacing.
QVBoxLayout* column() {
    auto* c = new QVBoxLayout;
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(0);
    c->setAlignment(Qt::AlignTop);
    return c;
}
}  // namespace

// Returns texts in the order the labels were created, so each initUI has to create its labels in
// the order they appear on the panel.
QStringList PrivilegePanel::texts() const {
    QStringList out;
    for (const QLabel* l : m_texts) {
        // isHidden() is true for labels switched off explicitly, while isVisible() would also be
        // false for every label of a panel not yet on screen. The list can therefore be read
        // before the panel is shown.
        if (!l->isHidden()) out << l->text();
    }
    return out;
}

QLabel* PrivilegePanel::textLabel(const QString& text) {
    auto* label = new QLabel(text, this);
    label->setStyleSheet(getStyleSheet("permission_desc_label", false));
    label->setWordWrap(true);
    // A click on a link in the text is opened by the system, which is how the settings links work
    // without a slot here.
    label->setOpenExternalLinks(true);
    m_texts << label;
    return label;
}

QLabel* PrivilegePanel::imageLabel(const char* name, int width, int height) {
    const DPIinfo& dpi = DPIinfo::getInstance();
    // The size is rounded once after the DPI factor and again after the pixel ratio, so the
    // picture matches a whole number of layout units. With factors 1.25 and 2, a width of 28
    // becomes 35 and then 70 pixels.
    const int w = static_cast<int>(std::lround(std::lround(width * dpi.getDPI()) * dpi.getDPR()));
    const int h = static_cast<int>(std::lround(std::lround(height * dpi.getDPI()) * dpi.getDPR()));
    auto* label = new QLabel(this);
    label->setPixmap(
        getGlobalImage(name, ImageManager::normal).scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return label;
}

// Puts a numbered picture to the left of `text`. Adding `text` to the row's layout makes the row
// its parent, but m_texts still points to the same label.
QWidget* PrivilegePanel::stepRow(int number, QWidget* text) {
    static const char* const kNumbers[3] = {"number_one", "number_two", "number_three"};
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Aligning the whole layout would shrink it to its hint and leave a wrapped
    // step text a narrow column: the text takes the row's whole width instead.
    QLabel* image = imageLabel(kNumbers[(number - 1) % 3], 28, 28);
    image->setFixedWidth(40);
    image->setAlignment(Qt::AlignTop);
    layout->addWidget(image, 0, Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(text, 1, Qt::AlignTop);
    return row;
}

FullDiskAccessWidget::FullDiskAccessWidget(int osCode, QWidget* parent) : PrivilegePanel(parent) {
    initUI(osCode);
    initLayout(osCode);
}

void FullDiskAccessWidget::initUI(int osCode) {
    // Codes below 4, including 0 for an unknown system, get the older texts and picture.
    const bool modern = osCode >= 4;
    m_desc = textLabel(StrTable::LoadStr(StrTable::wizard_fda_reason_recovery));
    m_desc2 = textLabel(StrTable::LoadStr(modern ? StrTable::wizard_fda_desc : StrTable::wizard_fda_before_13_desc));
    m_illustration = QString::fromLatin1(modern ? "permission_fda_13" : "permission_fda");
    m_image = imageLabel(modern ? "permission_fda_13" : "permission_fda", 340, 300);
    m_steps << textLabel(StrTable::LoadStr(StrTable::wizard_fda_step_launch_preference)
                             .arg(settingsLink("Privacy_AllFiles"), QStringLiteral("</a>")));
    // The extra step shifts the numbering: code 3 gives launch, unlock, enable as steps 1 to 3,
    // while code 4 gives launch and enable as steps 1 and 2.
    if (!modern) m_steps << textLabel(lockStep());
    m_steps << textLabel(StrTable::LoadStr(StrTable::wizard_fda_step_enable_app_recovery));
}

void FullDiskAccessWidget::initLayout(int) {
    auto* layout = column();
    setLayout(layout);
    layout->addSpacing(px(20));
    layout->addWidget(m_desc);
    layout->addSpacing(px(20));
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignTop);
    row->setSpacing(0);
    row->addWidget(m_image);
    row->addSpacing(px(20));
    auto* steps = column();
    steps->addWidget(m_desc2);
    for (int i = 0; i < m_steps.size(); ++i) {
        steps->addSpacing(px(15));
        // The picture number comes from the position in m_steps, so adding or dropping a step in
        // initUI renumbers the rest without a change here.
        steps->addWidget(stepRow(i + 1, m_steps[i]));
    }
    steps->addStretch(1);
    row->addLayout(steps);
    layout->addLayout(row);
}

KernelExtensionWidget::KernelExtensionWidget(int osCode, QWidget* parent) : PrivilegePanel(parent) {
    initUI(osCode);
    initLayout(osCode);
}

void KernelExtensionWidget::initUI(int osCode) {
    const bool modern = osCode >= 4;
    m_desc = textLabel(StrTable::LoadStr(StrTable::wizard_kext_desc_recovery));
    m_restart = textLabel(StrTable::LoadStr(StrTable::wizard_kext_restart));
    // For code 1 the label is also left out of the layout in initLayout. Hiding it keeps it from
    // being drawn at the panel's corner and keeps its text out of texts(); the two conditions must
    // stay the same.
    m_restart->setVisible(osCode != 1);
    m_illustration = QString::fromLatin1(modern ? "permission_kext_13" : "permission_kext");
    m_image = imageLabel(modern ? "permission_kext_13" : "permission_kext", 340, 300);
    m_steps << textLabel(StrTable::LoadStr(StrTable::wizard_kext_step_launch_perference)
                             .arg(settingsLink("General"), QStringLiteral("</a>")));
    if (!modern) m_steps << textLabel(lockStep());
    m_steps << textLabel(StrTable::LoadStr(StrTable::wizard_kext_step_enable_app));
    // m_note stays null for codes below 4, and initLayout tests the pointer instead of the code.
    if (modern) {
        m_note = textLabel(QStringLiteral("<div style=\"line-height: 20px;\">") +
                           StrTable::LoadStr(StrTable::wizard_kext_note).arg(QLatin1String(kNoteGreen)) +
                           QStringLiteral("</div>"));
        // Replaces the style that textLabel has just set.
        m_note->setStyleSheet(getStyleSheet("text_13px_grey_tier2", false));
        m_note->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    }
}

void KernelExtensionWidget::initLayout(int osCode) {
    auto* layout = column();
    setLayout(layout);
    layout->addSpacing(px(20));
    layout->addWidget(m_desc);
    if (osCode != 1) {
        layout->addSpacing(px(20));
        layout->addWidget(m_restart);
    }
    layout->addSpacing(px(20));
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignTop);
    row->setSpacing(0);
    row->addWidget(m_image);
    row->addSpacing(px(20));
    auto* steps = column();
    for (int i = 0; i < m_steps.size(); ++i) {
        // No gap goes before the first step, because here the steps start level with the picture;
        // the disk access panel has a text above them.
        if (i > 0) steps->addSpacing(px(15));
        steps->addWidget(stepRow(i + 1, m_steps[i]));
    }
    if (m_note != nullptr) {
        steps->addSpacing(px(15));
        steps->addWidget(m_note);
    }
    steps->addStretch(1);
    row->addLayout(steps);
    layout->addLayout(row);
}

SecureLevelWidget::SecureLevelWidget(QWidget* parent) : PrivilegePanel(parent) {
    initUI();
    initLayout();
}

void SecureLevelWidget::initUI() {
    m_desc = textLabel(StrTable::LoadStr(StrTable::wizard_secure_level_desc_recovery));
    // Only the template passes through getScaledStyleSheet. The translated text is inserted
    // afterwards, so the scaling cannot touch anything in it.
    m_step1 = textLabel(DPIinfo::getInstance()
                            .getScaledStyleSheet(QStringLiteral("<div style=\"line-height: 12px;\">%1</div>"))
                            .arg(StrTable::LoadStr(StrTable::wizard_secure_level_restart)));
    m_step1->setFixedWidth(px(260));
    m_step2 = textLabel(StrTable::LoadStr(StrTable::wizard_secure_level_bk_link));
    m_qr = imageLabel("permission_qrcode", 64, 64);
    m_note = textLabel(noteText(StrTable::wizard_secure_level_note));
    m_note->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    m_illustration = QStringLiteral("permission_reduced_security");
    m_image = imageLabel("permission_reduced_security", 340, 300);
}

void SecureLevelWidget::initLayout() {
    auto* layout = column();
    setLayout(layout);
    layout->addSpacing(px(20));
    layout->addWidget(m_desc);
    layout->addSpacing(px(20));
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignTop);
    row->setSpacing(0);
    row->addWidget(m_image);
    row->addSpacing(px(20));
    auto* steps = column();
    // The second step consists of a link text, a QR picture and a note, so they are gathered in
    // one widget that stepRow can place beside a single number.
    auto* col2 = new QWidget(this);
    auto* col2Layout = new QVBoxLayout(col2);
    col2Layout->setContentsMargins(px(5), px(5), px(5), px(5));
    col2Layout->addWidget(m_step2);
    col2Layout->addSpacing(px(10));
    col2Layout->addWidget(m_qr, 0, Qt::AlignLeft | Qt::AlignTop);
    col2Layout->addSpacing(px(10));
    col2Layout->addWidget(m_note);
    auto* col1 = new QWidget(this);
    // Left and top by a stretch beside it: an aligned item would lose the height its wrapped lines need.
    auto* col1Layout = new QHBoxLayout(col1);
    col1Layout->setContentsMargins(px(5), px(5), px(5), px(5));
    col1Layout->addWidget(m_step1);
    col1Layout->addStretch();
    steps->addWidget(stepRow(1, col1));
    steps->addSpacing(px(20));
    steps->addWidget(stepRow(2, col2));
    steps->addStretch();
    row->addLayout(steps);
    layout->addLayout(row);
}

SecureTokenWidget::SecureTokenWidget(QWidget* parent) : PrivilegePanel(parent) {
    initUI();
    initLayout();
    // m_button exists only after initUI, so the connection has to come after it.
    connect(m_button, &QPushButton::clicked, this, &SecureTokenWidget::slotSetSecureToken);
    // The hub declares no such signal: the request reaches nothing in recovery-wizard.
}

void SecureTokenWidget::initUI() {
    m_title = new QLabel(StrTable::LoadStr(StrTable::wizard_secure_token_title), this);
    m_title->setStyleSheet(getStyleSheet("permission_title_label", false));
    m_title->setFixedHeight(px(24));
    // The title does not come from textLabel, so it is recorded by hand, and first, to keep
    // texts() in layout order.
    m_texts << m_title;
    m_desc = textLabel(StrTable::LoadStr(StrTable::wizard_secure_token_desc));
    m_desc->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    m_button = new TarvButton(StrTable::LoadStr(StrTable::wizard_secure_token_btn), 0);
    m_button->setParent(this);
    m_note = textLabel(noteText(StrTable::wizard_secure_token_note));
    m_note->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
}

void SecureTokenWidget::initLayout() {
    auto* layout = column();
    setLayout(layout);
    layout->addWidget(m_title);
    layout->addSpacing(px(20));
    layout->addWidget(m_desc);
    layout->addSpacing(px(20));
    layout->addWidget(m_button, 0, Qt::AlignLeft);
    layout->addSpacing(px(20));
    layout->addWidget(m_note);
}

// Passes on the flag as it stands at the click. The wizard copies its own value into the panel
// when it shows this page.
void SecureTokenWidget::slotSetSecureToken() { emit sigCreateSecureToken(m_loginUserFileFault); }

PrivilegeWizard::PrivilegeWizard(int osCode, QWidget* parent) : QWidget(parent), m_osCode(osCode) {
    // m_osCode is already set by the initialiser list, which matters because initialize() passes
    // it to two of the panels.
    initialize();
    setWindowTitle(StrTable::LoadStr(StrTable::app_name));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::WindowModal);
    setStyleSheet(getStyleSheet("permission_wizard", false));
}

void PrivilegeWizard::initialize() {
    m_stack = new QStackedWidget(this);
    m_secureToken = new SecureTokenWidget(m_stack);
    m_fullDiskAccess = new FullDiskAccessWidget(m_osCode, m_stack);
    m_secureLevel = new SecureLevelWidget(m_stack);
    m_kernelExtension = new KernelExtensionWidget(m_osCode, m_stack);
    // Inserting in ascending order makes each stack index equal its PageType value. currentType()
    // and panel() depend on this, so a new page type needs the matching position here.
    m_stack->insertWidget(SecureToken, m_secureToken);
    m_stack->insertWidget(FullDiskAccess, m_fullDiskAccess);
    m_stack->insertWidget(SecureLevel, m_secureLevel);
    m_stack->insertWidget(KernelExtension, m_kernelExtension);
    m_footbar = new TarvFootbar(this);
    m_button = new TarvButton(StrTable::LoadStr(StrTable::btn_continue), 0);
    m_button->setParent(m_footbar);
    m_footbar->pushRightWidget(m_button);
    m_footbar->init();
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(px(20), px(20), px(20), px(20));
    m_layout->setSpacing(0);
    m_layout->addWidget(m_stack);
    m_layout->addWidget(m_footbar);
    connect(m_button, &QPushButton::clicked, this, &PrivilegeWizard::slotNextClicked);
    // A signal connected to a signal: the request is passed on to the shared hub, and this window
    // handles no answer itself.
    connect(this, &PrivilegeWizard::sigCheckFullDiskAccess, GlobalConnecter::getInstance(),
            &GlobalConnecter::sigCheckFullDiskAccess);
    // The window listens to its own signals, so code that only holds the window can change the
    // button by emitting them. With the default connection type, an emit from another thread is
    // queued to the window's thread.
    connect(this, &PrivilegeWizard::sigChangeButtonState, this, &PrivilegeWizard::slotChangeButtonState);
    connect(this, &PrivilegeWizard::sigChangeButtonVisibility, this, &PrivilegeWizard::slotChangeButtonVisibility);
    connect(this, &PrivilegeWizard::sigChangeButtonString, this, &PrivilegeWizard::slotChangeButtonString);
}

// Each argument says whether that requirement is already met, so only the false ones add a page.
// The visiting order differs from the argument order, with the secure token last. For example,
// (true, false, true, false) appends FullDiskAccess and KernelExtension, that is 1 and 3.
void PrivilegeWizard::setPages(bool secureToken, bool fullDiskAccess, bool secureLevel, bool kernelExtension) {
    if (!fullDiskAccess) m_pages.push_back(FullDiskAccess);
    if (!secureLevel) m_pages.push_back(SecureLevel);
    if (!kernelExtension) m_pages.push_back(KernelExtension);
    if (!secureToken) m_pages.push_back(SecureToken);
}

void PrivilegeWizard::showFirstPage() {
    m_index = 0;
    // The window is not shown in this case, and no signal is sent.
    if (m_pages.empty()) return;  // nothing the Mac still needs
    showPageByType(static_cast<PageType>(m_pages.front()));
}

void PrivilegeWizard::showPageByType(PageType type) {
    switch (type) {
        case SecureToken:
            m_stack->setCurrentWidget(m_secureToken);
            // This panel has its own button for the action, so the shared one is hidden.
            m_button->hide();
            // The flag reaches the panel only here, so setLoginUserFileFault must be called on the
            // wizard before this page is shown.
            m_secureToken->setLoginUserFileFault(m_loginUserFileFault);
            break;
        case FullDiskAccess:
            m_stack->setCurrentWidget(m_fullDiskAccess);
            m_button->show();
            break;
        case SecureLevel:
            m_stack->setCurrentWidget(m_secureLevel);
            m_button->setText(StrTable::LoadStr(StrTable::btn_secure_level_shutdown));
            m_button->show();
            break;
        case KernelExtension:
            m_stack->setCurrentWidget(m_kernelExtension);
            // The secure level page may have left its shutdown text on the shared button, so the
            // text is set back.
            m_button->setText(StrTable::LoadStr(StrTable::btn_continue));
            // Only code 1 can continue from here by button. For the other codes the panel shows
            // the restart text instead.
            m_button->setVisible(m_osCode == 1);
            break;
        default:
            WLOG_ERROR("default_component", "incorrect type for showPageByType: (%d)", static_cast<int>(type));
            break;
    }
    show();
    raise();
}

// Decides by the panel on screen, not by m_index, so it also fits a page opened directly through
// showPageByType.
void PrivilegeWizard::slotNextClicked() {
    QWidget* shown = m_stack->currentWidget();
    if (shown == m_secureLevel) {
        popOutShutdownDialog();
    } else if (shown == m_fullDiskAccess) {
        // Only asks for the check. The page stays until goNextPage is called, so a click alone
        // does not get past it.
        emit sigCheckFullDiskAccess();
    } else {
        goNextPage();
    }
}

void PrivilegeWizard::goNextPage() {
    // The last page ends the sequence. With pages {1, 3}, the first call moves m_index from 0 to 1
    // and shows page 3; the second finds 2 >= 2, emits the signal and hides the window.
    if (m_pages.empty() || m_index + 1 >= static_cast<int>(m_pages.size())) {
        emit sigGetConnectionInfoSkipTest();
        hide();
        return;
    }
    ++m_index;
    showPageByType(static_cast<PageType>(m_pages[static_cast<size_t>(m_index)]));
}

void PrivilegeWizard::popOutShutdownDialog() {
    hide();
    // The script runs as a separate process and nothing waits for it. The angle quotes are
    // AppleScript's marks for a raw event code and are not ASCII, hence fromUtf8. m_index is left
    // on the current page.
    ToolLauncher::startDetached(
        ToolLauncher::kOsascript,
        {QStringLiteral("-e"), QString::fromUtf8("tell application \"loginwindow\" to \u00ABevent aevtrsdn\u00BB")});
}

// Brings the window to the front by making it stay on top for a moment and then restoring its
// flags. It does not change the window to a maximized state.
void PrivilegeWizard::forceMaximizeAndRaise() {
    const Qt::WindowFlags flags = windowFlags();
    setWindowFlags(flags | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint);
    show();
    // setWindowFlags hides a window that is showing, so each change of flags needs its own show().
    setWindowFlags(flags);
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    activateWindow();
    raise();
}

// showPageByType does not touch the enabled state, so a disabled button stays disabled on later
// pages until it is enabled here.
void PrivilegeWizard::slotChangeButtonState(bool enabled) { m_button->setEnabled(enabled); }

// Lasts until the next page change, because showPageByType sets the visibility again for each of
// its four page types.
void PrivilegeWizard::slotChangeButtonVisibility(bool visible) { m_button->setVisible(visible); }

void PrivilegeWizard::slotChangeButtonString(QString string) { m_button->setText(string); }
