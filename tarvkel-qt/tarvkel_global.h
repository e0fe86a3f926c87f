// Export macro and logging category of libtarvkel-qt.
#pragma once

#include <QLoggingCategory>
#include <QtGlobal>

#if defined(TARVKEL_QT_LIBRARY)
#define TARVKEL_EXPORT Q_DECL_EXPORT
#else
#define TARVKEL_EXPORT Q_DECL_IMPORT
#endif

// Every problem the library notices is a warning in "debug.message"; no call
// throws or returns an error code.
TARVKEL_EXPORT const QLoggingCategory& tarvkelDebugMessage();
#define TARV_WARN() qCWarning(tarvkelDebugMessage).noquote()
