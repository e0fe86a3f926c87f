/*
 * Builds exceptions that carry formatted text, a code and the stack at the point of construction,
 * and maps errno values to their classes. Constructors record the stack first and set the message
 * after it. The subclass constructors come from one macro and go through the VaTag constructor,
 * since a variadic argument list cannot be passed on to another variadic constructor. Both
 * throwErrnoError overloads end in the one taking a number, where the class is chosen.
 */
#include "core/lib/exception.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>
#include <typeinfo>
#include <unistd.h>

namespace tarvsfb::exception {

// Formats into a stack buffer first and repeats the work in a string of exact size only when the
// result is too long.
std::string vsprintf(const char* format, va_list args) {
    char buf[128];
    va_list copy;
    // vsnprintf consumes the list it is given, so each pass works on its own copy. The caller's
    // list stays unread, and ending it remains the caller's job.
    va_copy(copy, args);
    int n = std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    if (n < 0) {
        return std::string();
    }
    // n excludes the terminator: 127 characters still fit, while 128 would have been cut and need
    // the second pass.
    if (n < static_cast<int>(sizeof(buf))) {
        return std::string(buf, n);
    }
    // The extra byte is for the terminator that vsnprintf writes; the resize below drops it again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, args);
    int m = std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    out.resize(m < 0 ? 0 : static_cast<size_t>(m));
    return out;
}

std::string sprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = vsprintf(format, args);
    va_end(args);
    return out;
}

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. A name that is
    // not mangled, such as main, makes it fail and is returned as it came.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status != 0 || !out) {
        return name;
    }
    return out.get();
}

}  // namespace

// The parameters start as an empty object, so toJson() gives {} for them and not null when none
// are set.
Exception::Exception(VaTag, int code) : m_errorCode(code), m_errorParams(Json::objectValue) { _setBacktrace(); }

Exception::Exception(int code, const char* format, ...) : m_errorCode(code), m_errorParams(Json::objectValue) {
    _setBacktrace();
    va_list args;
    va_start(args, format);
    m_message = vsprintf(format, args);
    va_end(args);
}

// Without an explicit code the error code is 0.
Exception::Exception(const char* format, ...) : m_errorCode(0), m_errorParams(Json::objectValue) {
    _setBacktrace();
    va_list args;
    va_start(args, format);
    m_message = vsprintf(format, args);
    va_end(args);
}

// Keeps at most the 64 innermost frames. If the stack or its symbols cannot be obtained, the trace
// stays empty and the exception is otherwise complete.
void Exception::_setBacktrace() {
    void* frames[64];
    int count = ::backtrace(frames, 64);
    if (count <= 0) {
        return;
    }
    // The array and its strings share one malloc'ed block, so a single free of the array releases
    // everything; the strings must be copied before that.
    char** symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        return;
    }
    const unsigned pid = static_cast<unsigned>(::getpid());
    for (int i = 0; i < count; ++i) {
        std::string line = symbols[i];
        std::string prefix = "#" + std::to_string(i) + " (" + std::to_string(pid) + ") ";
        // Looks for "module(symbol+offset)", each search starting at the previous hit so the three
        // positions are in order. "app(_Z1fv+0x1f)" becomes "app(f()+0x1f)". A frame without a
        // symbol, "app(+0x1f)", has plus directly after open and is kept as is.
        size_t open = line.find('(');
        size_t plus = open == std::string::npos ? std::string::npos : line.find('+', open);
        size_t close = plus == std::string::npos ? std::string::npos : line.find(')', plus);
        if (open != std::string::npos && plus != std::string::npos && close != std::string::npos && plus > open + 1) {
            std::string name = line.substr(open + 1, plus - open - 1);
            m_backtrace.push_back(prefix + line.substr(0, open) + "(" + demangle(name.c_str()) + "+" +
                                  line.substr(plus + 1));
        } else {
            m_backtrace.push_back(prefix + line);
        }
    }
    std::free(symbols);
}

// typeid on a polymorphic object gives the dynamic class, so a caught Exception& still reports its
// subclass, with namespace.
std::string Exception::getExceptionName() const { return demangle(typeid(*this).name()); }

// Writes name, message and trace to stderr; code and parameters appear only in toJson().
void Exception::dump() const {
    std::fprintf(stderr, "===== Exception Dump Start =====\n");
    std::fprintf(stderr, "Exception class: %s\n", getExceptionName().c_str());
    std::fprintf(stderr, "Exception what: %s\n", m_message.c_str());
    for (const auto& line : m_backtrace) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fprintf(stderr, "===== Exception Dump End =====\n");
}

// The backtrace is not part of the JSON.
Json::Value Exception::toJson() const {
    Json::Value out(Json::objectValue);
    out["name"] = getExceptionName();
    out["error_code"] = m_errorCode;
    out["error_params"] = m_errorParams;
    out["error_msg"] = m_message;
    return out;
}

// Defines the two constructors that the header's macro declares for a class. A name added to the
// list there needs an entry here too, or its uses will not link.
#define TARVSFB_DEFINE_EXCEPTION(Name)                                         \
    Name::Name(int code, const char* format, ...) : Exception(VaTag{}, code) { \
        va_list args;                                                          \
        va_start(args, format);                                                \
        updateWhat(vsprintf(format, args));                                    \
        va_end(args);                                                          \
    }                                                                          \
    Name::Name(const char* format, ...) : Exception(VaTag{}, 0) {              \
        va_list args;                                                          \
        va_start(args, format);                                                \
        updateWhat(vsprintf(format, args));                                    \
        va_end(args);                                                          \
    }

TARVSFB_DEFINE_EXCEPTION(InvalidArgument)
TARVSFB_DEFINE_EXCEPTION(NoQuota)
TARVSFB_DEFINE_EXCEPTION(IOError)
TARVSFB_DEFINE_EXCEPTION(TypeError)
TARVSFB_DEFINE_EXCEPTION(NotFound)
TARVSFB_DEFINE_EXCEPTION(NoPerm)
TARVSFB_DEFINE_EXCEPTION(FsReadonly)
TARVSFB_DEFINE_EXCEPTION(NoSpace)
TARVSFB_DEFINE_EXCEPTION(Exist)

#undef TARVSFB_DEFINE_EXCEPTION

void throwErrnoError(int errnum, const std::string& message) {
    char text[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* errText = strerror_r(errnum, text, sizeof(text));
    // The message is passed as an argument and not as the format, so percent signs in it stay
    // literal. ENOENT with "open a" gives "open a, errno=[2/No such file or directory]" on Linux.
    const char* fmt = "%s, errno=[%d/%s]";
    switch (errnum) {
        case EPERM:
        case EACCES:
            throw NoPerm(errnum, fmt, message.c_str(), errnum, errText);
        case ENOENT:
            throw NotFound(errnum, fmt, message.c_str(), errnum, errText);
        case EIO:
            throw IOError(errnum, fmt, message.c_str(), errnum, errText);
        case EEXIST:
            throw Exist(errnum, fmt, message.c_str(), errnum, errText);
        case ENOSPC:
            throw NoSpace(errnum, fmt, message.c_str(), errnum, errText);
        case EROFS:
            throw FsReadonly(errnum, fmt, message.c_str(), errnum, errText);
        case EDQUOT:
            throw NoQuota(errnum, fmt, message.c_str(), errnum, errText);
        // Numbers without a class of their own throw the base class, still carrying errnum as the
        // code.
        default:
            throw Exception(errnum, fmt, message.c_str(), errnum, errText);
    }
}

void throwErrnoError(const char* format, ...) {
    // Saved before formatting, because library calls made there may overwrite errno.
    const int errnum = errno;
    va_list args;
    va_start(args, format);
    std::string message = vsprintf(format, args);
    va_end(args);
    // The int argument selects the other overload, which always throws; the argument list has to
    // be ended before this call.
    throwErrnoError(errnum, message);
}

}  // namespace tarvsfb::exception
