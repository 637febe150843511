#pragma once

#include <QtCore/QtGlobal>

#include <exception>
#include <string>

// Crash reports: a fatal fault (a hardware fault signal, an exception that
// nothing caught, a pure virtual call) becomes the text file
// "<program dir>/<base name>_<pid>.except" holding a label, a line feed and a
// description with a stack trace; then the process ends with exit code 1.
// Nothing is installed unless ovInstallCrashHandlers() is called.

// What the fault handler learned about one fault, in the terms of the report:
// the code is one of the exception codes below.
struct OvExceptionInfo
{
    quint32 code = 0;
    quint32 flags = 0;
    // The faulting instruction.
    quint64 address = 0;
    // For an access violation: 0 read, 1 write; then the data address.
    quint32 numberParameters = 0;
    quint64 parameters[2] = {0, 0};
};

enum : quint32
{
    OV_EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002,
    OV_EXCEPTION_BREAKPOINT = 0x80000003,
    OV_EXCEPTION_ACCESS_VIOLATION = 0xC0000005,
    OV_EXCEPTION_IN_PAGE_ERROR = 0xC0000006,
    OV_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D,
    OV_EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E,
    OV_EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094,
    OV_EXCEPTION_INT_OVERFLOW = 0xC0000095,
    OV_EXCEPTION_PRIV_INSTRUCTION = 0xC0000096,
    OV_EXCEPTION_STACK_OVERFLOW = 0xC00000FD,
    // The code under which an uncaught C++ exception is reported.
    OV_EXCEPTION_CPP = 0xE06D7363
};

class win32_exception: public std::exception
{
public:
    // context: the processor context of the fault (a ucontext_t) or null; the
    // stack trace then starts at the faulting frame.
    win32_exception(const OvExceptionInfo &info, const void *context);

    const char *what() const noexcept override { return m_message.c_str(); }
    quint64 exceptionAddress() const { return m_address; }
    quint32 exceptionCode() const { return m_code; }

protected:
    std::string m_message;
    quint64 m_address;
    quint32 m_code;
};

class access_violation: public win32_exception
{
public:
    access_violation(const OvExceptionInfo &info, const void *context);

    bool writeAccess() const { return m_writeAccess; }
    quint64 badAddress() const { return m_badAddress; }

private:
    bool m_writeAccess;
    quint64 m_badAddress;
};

// "EXCEPTION_..." names followed by a full stop; "Unknown exception" otherwise.
const char *ovExceptionCodeName(quint32 code);

// The fault bytes (when info is given) and the calling thread's stack, from
// the faulting frame of context on when one is given.
std::string ovStackTrace(const OvExceptionInfo *info, const void *context);

// Symbol of the greatest address in the map file that is not above address;
// null when there is none. The name lives in a process-wide buffer that the
// next call overwrites. Async-signal-safe.
const char *ovMapFileSymbol(quint64 address, const char *mapFilePath, quint64 *displacement);

// Creates or truncates the report file and writes label, '\n' and text.
// Async-signal-safe once the handlers are installed.
void ovWriteCrashReport(const char *label, const char *text);
// "<dir>/<base>_<pid>.except" for the running program.
std::string ovCrashReportPath();

// Write the report for the fault and end the process with exit code 1.
[[noreturn]] void ovStructuredExceptionTranslator(const OvExceptionInfo &info, const void *context);
[[noreturn]] void ovUnhandledExceptionFilter(const OvExceptionInfo &info, const void *context);
[[noreturn]] void ovInvalidParameterHandler();
[[noreturn]] void ovPureCallHandler();
[[noreturn]] void ovReportThreadAndTerminate(const char *label);

// Prepares the calling thread for fault reports (its own signal stack, so
// that a stack overflow can be reported). Does nothing until the handlers are
// installed.
void ovInstallExceptionTranslator();
// Installs the fault signal handlers, the handler for uncaught exceptions and
// the pure-call handler, and prepares the calling thread.
void ovInstallCrashHandlers();
bool ovCrashHandlersInstalled();
