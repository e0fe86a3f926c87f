// One-call messages: a message sheet over the parent's window, or a plain
// message box when there is no parent. Texts render as rich text: escape
// outside text with escapeForRichText (accessible.h).
#pragma once

#include <QString>
#include <QWidget>

#include "tarvkel_global.h"
#include "tarvmessagesheet.h"

TARVKEL_EXPORT void showInfoMsg(const QString& title, const QString& text, QWidget* parent, bool showIcon = true);
TARVKEL_EXPORT void showWarningMsg(const QString& title, const QString& text, QWidget* parent, bool showIcon = true);
TARVKEL_EXPORT void showWarningMsg(const QString& title, const QString& text, const QString& informativeText,
                                   QWidget* parent, bool showIcon = true);
TARVKEL_EXPORT void showUpgradingMsg(const QString& title, const QString& text, QWidget* parent, bool showIcon = true);
// QMessageBox::Apply (0x02000000) when accepted; Discard, Cancel or 0 otherwise.
TARVKEL_EXPORT int showConfirmMsg(const QString& title, const QString& text, QWidget* parent, bool showIcon = true);
TARVKEL_EXPORT int showConfirmMsgCustomBtn(const QString& title, const QString& text, const MsgBoxCustomBtnText& texts,
                                           QWidget* parent, bool showIcon = true);
