// Forwarding of the default logger: a program with a log of its own
// (recovery-wizard) takes every message that the shared code writes through
// TARV_LOG into that log instead of ::Logger's stream.
#pragma once

#include <cstdarg>
#include <string_view>

namespace logforward {

// Receives the level, component, format and arguments of one message and decides itself.
using Forward = void (*)(int level, std::string_view component, const char* format, va_list args);

// Null ends the forwarding.
void setForward(Forward forward);
Forward forward();

}  // namespace logforward
