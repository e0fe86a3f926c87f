// Logging shorthand for the proxy client: every line goes to the default
// logger under the component "proxy_debug" with the source's base name.
#pragma once

#include "core/lib/log/logger.h"

enum {
  PROXY_LOG_CRIT = 2,
  PROXY_LOG_ERR = 3,
  PROXY_LOG_WARNING = 4,
  PROXY_LOG_INFO = 6,
  PROXY_LOG_DEBUG = 7,
};

#define PROXY_LOG(level, fmt, ...)                                              \
  Logger::LogMsg(static_cast<Logger::Level>(level), "proxy_debug", fmt,        \
                 kProxyLogSource, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
