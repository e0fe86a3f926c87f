/*
 * Defines the "debug.message" logging category and the function that returns it.
 */
#include "tarvkel_global.h"

Q_LOGGING_CATEGORY(tarvkelDebugMessageCategory, "debug.message")

const QLoggingCategory& tarvkelDebugMessage() { return tarvkelDebugMessageCategory(); }
