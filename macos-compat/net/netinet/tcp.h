// <netinet/tcp.h> with the macOS name of the keep-alive idle time option.
#pragma once

#include_next <netinet/tcp.h>

#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE TCP_KEEPIDLE
#endif
