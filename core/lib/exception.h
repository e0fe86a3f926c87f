// Typed errors of the core library: every failure carries a message, an error
// code (the errno for system-call failures), JSON parameters and a backtrace.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>
#include <vector>

#include <json/value.h>

namespace tarvsfb::exception {

// printf into a new string; an empty string when the format is invalid.
std::string sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

class Exception : public std::exception {
public:
    Exception(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~Exception() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }

    std::vector<std::string> getBacktrace() const { return m_backtrace; }
    int getErrorCode() const { return m_errorCode; }
    Json::Value getErrorParams() const { return m_errorParams; }
    std::string getExceptionName() const;

    void _setErrorCode(int code) { m_errorCode = code; }
    void setErrorParams(const Json::Value& params) { m_errorParams = params; }
    void updateWhat(const std::string& what) { m_message = what; }
    void updateWhat(std::string&& what) { m_message = std::move(what); }

    void dump() const;
    Json::Value toJson() const;

protected:
    struct VaTag {};
    // Code and backtrace only; the subclass sets the message.
    Exception(VaTag, int code);
    void _setBacktrace();

private:
    std::string m_message;
    std::vector<std::string> m_backtrace;
    int m_errorCode = 0;
    Json::Value m_errorParams;
};

#define TARVSFB_DECLARE_EXCEPTION(Name)                                                \
    class Name : public Exception {                                                    \
    public:                                                                            \
        Name(int code, const char* format, ...) __attribute__((format(printf, 3, 4))); \
        explicit Name(const char* format, ...) __attribute__((format(printf, 2, 3)));  \
    };

TARVSFB_DECLARE_EXCEPTION(InvalidArgument)
TARVSFB_DECLARE_EXCEPTION(NoQuota)
TARVSFB_DECLARE_EXCEPTION(IOError)
TARVSFB_DECLARE_EXCEPTION(TypeError)
TARVSFB_DECLARE_EXCEPTION(NotFound)
TARVSFB_DECLARE_EXCEPTION(NoPerm)
TARVSFB_DECLARE_EXCEPTION(FsReadonly)
TARVSFB_DECLARE_EXCEPTION(NoSpace)
TARVSFB_DECLARE_EXCEPTION(Exist)

#undef TARVSFB_DECLARE_EXCEPTION

// Throws the class that matches the error number; the message gets
// ", errno=[<n>/<text>]" appended.
[[noreturn]] void throwErrnoError(int errnum, const std::string& message);
// Reads errno first, then formats the message.
[[noreturn]] void throwErrnoError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvsfb::exception
