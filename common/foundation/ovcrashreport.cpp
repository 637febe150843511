/*
 * Turns fatal signals, uncaught C++ exceptions and pure virtual calls into a text report beside
 * the executable, then ends the process with status 1. Signals are translated into Windows-style
 * exception codes, and the one thread that wins the reporting role builds the text in static
 * buffers. Frames that dladdr cannot name are looked up in a map file next to the program.
 * ovInstallCrashHandlers comes first, as it prepares paths, buffers and signal actions; further
 * threads then call ovInstallExceptionTranslator for their own signal stack. The exception classes
 * and ovStackTrace build the same texts in heap strings.
 */
#include "ovcrashreport.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

// Everything that runs inside a fault handler uses only fixed buffers and
// system calls; what needs memory or file names is prepared at installation.
// Symbol lookup through dladdr and demangling are the exceptions the platform
// leaves no way around; a failure there ends the process all the same.

namespace {

// Checked between frames, so it is no hard cut: the frame that crosses it is still written, and
// the 8192-byte trace buffer leaves room for that line and the closing note.
constexpr std::size_t kTraceLimit = 4000;
constexpr int kMaxFrames = 128;

// A text in a fixed buffer that cuts what does not fit.
class SafeText
{
public:
    // Writes the terminator at once, so the capacity must be at least 1. The buffer stays the
    // caller's and must outlive this object.
    SafeText(char *buffer, std::size_t capacity): m_buffer(buffer), m_capacity(capacity)
    {
        m_buffer[0] = '\0';
    }

    std::size_t size() const { return m_size; }
    const char *c_str() const { return m_buffer; }

    // Appends up to the last free byte but one, which is kept for the terminator, so the text is
    // terminated after every call. A null text adds nothing.
    SafeText &add(const char *text)
    {
        while (text && *text && m_size + 1 < m_capacity)
            m_buffer[m_size++] = *text++;
        m_buffer[m_size] = '\0';
        return *this;
    }

    // Collects the digits from the lowest up and then reverses them: 0x2f with minDigits 4 gathers
    // f, 2, 0, 0 and adds "002f". Zero gives "0", because the loop runs at least once, and padding
    // stops at 16 digits.
    SafeText &addHex(quint64 value, int minDigits = 1)
    {
        char digits[17];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value && n < 16);
        while (n < minDigits && n < 16)
            digits[n++] = '0';
        char out[17];
        for (int i = 0; i < n; ++i)
            out[i] = digits[n - 1 - i];
        out[n] = '\0';
        return add(out);
    }

    SafeText &addDec(quint64 value)
    {
        // The largest 64-bit value has 20 decimal digits; one more byte holds the terminator.
        char digits[21];
        int n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value);
        char out[21];
        for (int i = 0; i < n; ++i)
            out[i] = digits[n - 1 - i];
        out[n] = '\0';
        return add(out);
    }

private:
    char *m_buffer;
    std::size_t m_capacity;
    std::size_t m_size = 0;
};

std::atomic<bool> g_installed{false};
// The thread (kernel id) that writes the one report of the process; 0 while
// none does.
std::atomic<long> g_reportingThread{0};

// "<dir>/<base>_" and "<dir>/<base>.map", prepared by installation.
char g_reportPrefix[4096];
char g_mapPath[4096];
bool g_pathsReady = false;

// Load address of the program itself: map files list its symbols at
// addresses relative to it.
quint64 g_programBase = 0;
// Kept apart from the address because a load address of 0 is a possible value, not a sign that the
// lookup has not run.
bool g_programBaseKnown = false;

// Must come from malloc, not be a static array: __cxa_demangle may replace the block by a larger
// one when a name does not fit.
char *g_demangleBuffer = nullptr;
std::size_t g_demangleLength = 0;

// The process-wide result buffer of the map-file lookup.
char g_mapSymbol[512];

// Frames of the report text: a static buffer, as the handler may not allocate.
char g_textBuffer[16384];
char g_traceBuffer[8192];

int findProgramBase(struct dl_phdr_info *info, std::size_t, void *)
{
    // The first object is the program itself.
    g_programBase = quint64(info->dlpi_addr);
    g_programBaseKnown = true;
    // A non-zero result stops dl_iterate_phdr, so the libraries that follow do not overwrite the
    // program's address.
    return 1;
}

// Derives both paths from the executable's own path, cutting its name at the first dot:
// "/opt/ov/server.bin.1" gives "/opt/ov/server_" and "/opt/ov/server.map". When the link cannot be
// read, the flag stays false and a later call tries again.
void preparePaths()
{
    if (g_pathsReady)
        return;
    char exe[4096];
    // readlink does not terminate its result, so one byte is held back for the terminator set
    // below.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return;
    exe[n] = '\0';
    const char *slash = std::strrchr(exe, '/');
    const std::size_t dirLength = slash ? std::size_t(slash - exe) : 0;
    const char *name = slash ? slash + 1 : exe;
    const char *dot = std::strchr(name, '.');
    const std::size_t baseLength = dot ? std::size_t(dot - name) : std::strlen(name);

    SafeText prefix(g_reportPrefix, sizeof(g_reportPrefix));
    SafeText map(g_mapPath, sizeof(g_mapPath));
    char dir[4096];
    std::memcpy(dir, exe, dirLength);
    dir[dirLength] = '\0';
    char base[4096];
    std::memcpy(base, name, baseLength);
    base[baseLength] = '\0';
    prefix.add(dir).add("/").add(base).add("_");
    map.add(dir).add("/").add(base).add(".map");
    g_pathsReady = true;
}

// Lets the kernel copy the bytes from this very process: an unmapped address then gives an error
// or a short count instead of a second fault inside the handler. Only a complete copy counts as
// readable.
bool readable(quint64 address, unsigned char *out, std::size_t size)
{
    struct iovec local = {out, size};
    struct iovec remote = {reinterpret_cast<void *>(address), size};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
}

// Returns the given pointer itself when there is nothing to demangle, no buffer yet, or a failure;
// formatStackTrace compares pointers to tell the cases apart. A demangled result lies in the
// shared buffer and lasts until the next call.
const char *demangled(const char *name)
{
    if (!name || name[0] != '_' || name[1] != 'Z' || !g_demangleBuffer)
        return name;
    int status = 0;
    std::size_t length = g_demangleLength;
    char *result = abi::__cxa_demangle(name, g_demangleBuffer, &length, &status);
    if (status != 0 || !result)
        return name;
    // The call may have freed our block and returned another, so the pointer and its length are
    // taken over for the next name.
    g_demangleBuffer = result;
    if (length > g_demangleLength)
        g_demangleLength = length;
    return result;
}

// The program counter at the moment of the fault, or 0 without a context or on another processor
// type; callers take 0 as unknown.
quint64 contextPc(const void *context)
{
#if defined(__x86_64__)
    if (context)
        return quint64(static_cast<const ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
    return 0;
}

// Writes the code bytes at the fault address, if info is given, then one line per frame. Names
// come from dladdr first and from the map file second; a frame that neither can name keeps its
// address and, where known, its module.
void formatStackTrace(SafeText &text, const OvExceptionInfo *info, const void *context)
{
    if (info) {
        text.add(" at ").addHex(info->address, 16).add(":");
        unsigned char bytes[12];
        if (readable(info->address, bytes, sizeof(bytes))) {
            for (unsigned char b: bytes)
                text.add(" ").addHex(b, 2);
        } else {
            text.add(" Invalid Address");
        }
        text.add("\n");
    }
    text.add("Stack Trace:\n");

    void *frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    int first = 0;
    // The handler's own frames come first; the report starts at the fault.
    if (const quint64 pc = contextPc(context)) {
        for (int i = 0; i < count; ++i) {
            if (quint64(frames[i]) == pc) {
                first = i;
                break;
            }
        }
    }
    for (int i = first; i < count; ++i) {
        if (text.size() > kTraceLimit) {
            text.add("No more room for trace\n");
            break;
        }
        const quint64 pc = quint64(frames[i]);
        text.addHex(pc, 16).add(":");
        Dl_info dl;
        std::memset(&dl, 0, sizeof(dl));
        const bool known = ::dladdr(frames[i], &dl) != 0;
        if (known && dl.dli_fname && *dl.dli_fname) {
            const char *slash = std::strrchr(dl.dli_fname, '/');
            text.add(" ").add(slash ? slash + 1 : dl.dli_fname);
        }
        if (known && dl.dli_sname) {
            const char *name = demangled(dl.dli_sname);
            text.add(" ").add(name);
            // A demangled C++ function already shows its parameter list; a plain C name such as
            // main gets "()" so that both read as functions.
            if (!std::strchr(name, '('))
                text.add("()");
            // The offset into the function: a pc of 0x1234 in a symbol that starts at 0x1200 gives
            // "+ 0x34".
            text.add(" + 0x").addHex(pc - quint64(dl.dli_saddr)).add("\n");
            continue;
        }
        quint64 displacement = 0;
        const char *symbol = nullptr;
        // The map file describes the program alone, so an address inside a library must not be
        // looked up there: it would find an unrelated symbol. A frame of unknown origin is still
        // tried.
        const bool inProgram = !known || !g_programBaseKnown || quint64(dl.dli_fbase) == g_programBase;
        if (g_pathsReady && inProgram)
            symbol = ovMapFileSymbol(pc - (g_programBaseKnown ? g_programBase : 0), g_mapPath, &displacement);
        if (symbol) {
            const char *name = demangled(symbol);
            // Names that begin with '?' or were demangled are printed as they are; only a plain
            // name gets "()".
            if (symbol[0] == '?' || name != symbol)
                text.add(" ").add(name).add(" + 0x").addHex(displacement);
            else
                text.add(" ").add(symbol).add("() + 0x").addHex(displacement);
        }
        text.add("\n");
    }
}

// The code is written in decimal, so 0xC0000005 appears as 3221225477, while addresses and the
// parameter count are in hexadecimal.
void formatExceptionText(SafeText &text, const OvExceptionInfo &info, const void *context)
{
    text.add("WIN32 SYSTEM EXCEPTION. ").add(ovExceptionCodeName(info.code));
    text.add("\nCall stack:\n");
    char *trace = g_traceBuffer;
    SafeText traceText(trace, sizeof(g_traceBuffer));
    // An address of 0 means there is none, so the line with the code bytes is left out.
    formatStackTrace(traceText, info.address ? &info : nullptr, context);
    text.add(traceText.c_str());
    text.add("ExceptionCode: ").addDec(info.code).add(".");
    text.add(" ExceptionFlags: ").addDec(info.flags).add(".");
    text.add(" ExceptionAddress: 0x").addHex(info.address).add(".");
    text.add(" NumberParameters: ").addHex(info.numberParameters).add(".");
    if (info.code == OV_EXCEPTION_ACCESS_VIOLATION)
        text.add(" BadAddress: 0x").addHex(info.parameters[1]).add(".");
}

// How long a thread that faults while another writes the report waits for
// it before it ends the process itself.
constexpr int kReportWaitMs = 10000;

// Makes the calling thread the one that writes the report. A fault of that
// same thread while it reports ends the process at once; any other thread
// that faults meanwhile waits (bounded) for the report to be written, which
// ends the process, instead of ending it before anything is written.
void enterReport()
{
    const long self = long(::syscall(SYS_gettid));
    long expected = 0;
    // On failure the exchange stores the current owner's id in expected, which the next test uses
    // to recognise a fault of the reporting thread itself. The role is not given back, as its
    // holder ends the process.
    if (g_reportingThread.compare_exchange_strong(expected, self))
        return;
    if (expected == self)
        ::_exit(1);
    for (int waited = 0; waited < kReportWaitMs; ++waited) {
        const timespec oneMs = {0, 1000000};
        ::nanosleep(&oneMs, nullptr);
    }
    ::_exit(1);
}

// The reporting role must be won before the static buffers are touched, since they are shared by
// all threads. _exit ends the process without running exit handlers or static destructors, which
// could fault again in the damaged state.
[[noreturn]] void reportAndExit(const char *label, const OvExceptionInfo &info, const void *context)
{
    enterReport();
    SafeText text(g_textBuffer, sizeof(g_textBuffer));
    formatExceptionText(text, info, context);
    ovWriteCrashReport(label, text.c_str());
    ::_exit(1);
}

// Maps a signal and its si_code to the code that ovExceptionCodeName can name; the bare numbers
// are the floating-point cases, such as 0xC0000091 for an overflow. A SIGFPE with another si_code
// counts as an integer division by zero, and an unlisted signal as an access violation.
quint32 codeForSignal(int signal, const siginfo_t *si)
{
    switch (signal) {
    case SIGFPE:
        switch (si->si_code) {
        case FPE_INTDIV: return OV_EXCEPTION_INT_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return OV_EXCEPTION_INT_OVERFLOW;
        case FPE_FLTDIV: return OV_EXCEPTION_FLT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTINV: return 0xC0000090;
        case FPE_FLTSUB: return 0xC000008C;
        default: return OV_EXCEPTION_INT_DIVIDE_BY_ZERO;
        }
    case SIGBUS:
        return si->si_code == BUS_ADRALN ? OV_EXCEPTION_DATATYPE_MISALIGNMENT : OV_EXCEPTION_IN_PAGE_ERROR;
    case SIGILL:
        return si->si_code == ILL_PRVOPC ? OV_EXCEPTION_PRIV_INSTRUCTION : OV_EXCEPTION_ILLEGAL_INSTRUCTION;
    case SIGSEGV:
    default:
        return OV_EXCEPTION_ACCESS_VIOLATION;
    }
}

bool isStackOverflow(quint64 faultAddress);

void faultSignalHandler(int signal, siginfo_t *si, void *context)
{
    OvExceptionInfo info;
    info.code = codeForSignal(signal, si);
    // The kernel raises the same signal for a stack overflow as for a bad pointer, so only the
    // address tells them apart. This comes before the parameters are filled: an overflow is
    // reported without a BadAddress.
    if (info.code == OV_EXCEPTION_ACCESS_VIOLATION && isStackOverflow(quint64(si->si_addr)))
        info.code = OV_EXCEPTION_STACK_OVERFLOW;
    info.address = contextPc(context);
    // Where the program counter is not available, the address that was accessed stands in for it.
    if (!info.address)
        info.address = quint64(si->si_addr);
    if (info.code == OV_EXCEPTION_ACCESS_VIOLATION) {
        info.numberParameters = 2;
#if defined(__x86_64__)
        // Bit 1 of the page-fault error code marks a write.
        const auto *uc = static_cast<const ucontext_t *>(context);
        // An error code of 6 has the bit set and gives 1, a write; 4 gives 0, a read.
        // access_violation reads the parameters in this same order.
        info.parameters[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#endif
        info.parameters[1] = quint64(si->si_addr);
    }
    ovStructuredExceptionTranslator(info, context);
}

// Called by the run-time for an uncaught exception, among others. There is no signal context here,
// so the trace begins with this handler's own frames.
void terminateHandler()
{
    OvExceptionInfo info;
    info.code = OV_EXCEPTION_CPP;
    ovUnhandledExceptionFilter(info, nullptr);
}

// One signal stack per thread, freed when the thread ends.
struct ThreadSignalStack
{
    void *memory = nullptr;
    ~ThreadSignalStack()
    {
        if (!memory)
            return;
        stack_t ss;
        std::memset(&ss, 0, sizeof(ss));
        // The kernel must forget the stack before its memory is freed, or a later signal in this
        // thread would run on freed memory.
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
        std::free(memory);
    }
};

thread_local ThreadSignalStack t_signalStack;
// Lowest address of the thread's own stack, to tell an overflow from other
// access violations.
thread_local quint64 t_stackLow = 0;

// Runs in the thread concerned, since both the query and the result are per thread. On failure
// t_stackLow stays 0 and an overflow is then reported as an access violation.
void recordStackBounds()
{
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
        return;
    void *low = nullptr;
    std::size_t size = 0;
    if (::pthread_attr_getstack(&attr, &low, &size) == 0)
        t_stackLow = quint64(low);
    ::pthread_attr_destroy(&attr);
}

bool isStackOverflow(quint64 faultAddress)
{
    // The guard area lies just below the stack; allow a few pages of it.
    constexpr quint64 kGuard = 256 * 1024;
    // With the lowest address at 0x100000, faults from 0xc0000 up to 0x100fff count as an
    // overflow: 256 KiB below the stack and its own last page.
    return t_stackLow != 0 && faultAddress < t_stackLow + 4096 && faultAddress + kGuard >= t_stackLow;
}

} // namespace

// Builds the text in a heap string of its own as large as the report buffer and cuts it to the
// length used. It allocates, so it is not for use inside a signal handler.
win32_exception::win32_exception(const OvExceptionInfo &info, const void *context):
    m_address(info.address),
    m_code(info.code)
{
    std::string buffer(sizeof(g_textBuffer), '\0');
    SafeText text(&buffer[0], buffer.size());
    formatExceptionText(text, info, context);
    buffer.resize(text.size());
    m_message = buffer;
}

access_violation::access_violation(const OvExceptionInfo &info, const void *context):
    win32_exception(info, context),
    m_writeAccess(info.parameters[0] == 1),
    m_badAddress(info.parameters[1])
{
}

// The known names bring their own full stop, which the report text relies on. The returned strings
// are literals and need no release.
const char *ovExceptionCodeName(quint32 code)
{
    switch (code) {
    case 0x80000002: return "EXCEPTION_DATATYPE_MISALIGNMENT.";
    case 0x80000003: return "EXCEPTION_BREAKPOINT.";
    case 0x80000004: return "EXCEPTION_SINGLE_STEP.";
    case 0xC0000005: return "EXCEPTION_ACCESS_VIOLATION.";
    case 0xC0000006: return "EXCEPTION_IN_PAGE_ERROR.";
    case 0xC000001D: return "EXCEPTION_ILLEGAL_INSTRUCTION.";
    case 0xC0000025: return "EXCEPTION_NONCONTINUABLE_EXCEPTION.";
    case 0xC0000026: return "EXCEPTION_INVALID_DISPOSITION.";
    case 0xC000008C: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED.";
    case 0xC000008D: return "EXCEPTION_FLT_DENORMAL_OPERAND.";
    case 0xC000008E: return "EXCEPTION_FLT_DIVIDE_BY_ZERO.";
    case 0xC000008F: return "EXCEPTION_FLT_INEXACT_RESULT.";
    case 0xC0000090: return "EXCEPTION_FLT_INVALID_OPERATION.";
    case 0xC0000091: return "EXCEPTION_FLT_OVERFLOW.";
    case 0xC0000092: return "EXCEPTION_FLT_STACK_CHECK.";
    case 0xC0000093: return "EXCEPTION_FLT_UNDERFLOW.";
    case 0xC0000094: return "EXCEPTION_INT_DIVIDE_BY_ZERO.";
    case 0xC0000095: return "EXCEPTION_INT_OVERFLOW.";
    case 0xC0000096: return "EXCEPTION_PRIV_INSTRUCTION.";
    case 0xC00000FD: return "EXCEPTION_STACK_OVERFLOW.";
    default: return "Unknown exception";
    }
}

// Gives the trace alone, for ordinary code: it allocates its buffer, and the result is cut to the
// text's length. Null arguments leave out the code bytes and the search for the faulting frame.
std::string ovStackTrace(const OvExceptionInfo *info, const void *context)
{
    std::string buffer(sizeof(g_traceBuffer), '\0');
    SafeText text(&buffer[0], buffer.size());
    formatStackTrace(text, info, context);
    buffer.resize(text.size());
    return buffer;
}

// Reads the whole file and keeps the highest address not above the one asked for, so the entries
// need no order. The result is null when the file cannot be opened or no entry qualifies;
// otherwise it lies in the shared buffer and lasts until the next call.
const char *ovMapFileSymbol(quint64 address, const char *mapFilePath, quint64 *displacement)
{
    const int fd = ::open(mapFilePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;

    char word[512];
    char previous[512];
    std::size_t wordLength = 0;
    previous[0] = '\0';
    bool found = false;
    quint64 best = 0;
    g_mapSymbol[0] = '\0';

    // Judges each finished word: an address takes the word before it as its symbol. In
    // "0001:00000010 ?run@@YAXXZ 00401010" the first word has 13 characters and is no address, but
    // the last one is; a search for 0x401018 then gives "?run@@YAXXZ" with displacement 8.
    auto endWord = [&]() {
        if (wordLength == 0)
            return;
        word[wordLength] = '\0';
        // Eight hexadecimal digits (sixteen for 64-bit maps) make an address.
        bool isAddress = wordLength == 8 || wordLength == 16;
        quint64 value = 0;
        for (std::size_t i = 0; isAddress && i < wordLength; ++i) {
            const char c = word[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else {
                isAddress = false;
                break;
            }
            value = (value << 4) | quint64(digit);
        }
        // The strict comparison keeps the first of several symbols at one address. The found flag
        // lets an entry at address 0 count, which best alone could not tell from no entry.
        if (isAddress && value <= address && (!found || value > best)) {
            found = true;
            best = value;
            std::memcpy(g_mapSymbol, previous, sizeof(g_mapSymbol));
        }
        std::memcpy(previous, word, wordLength + 1);
        wordLength = 0;
    };

    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            // This character range also takes in ':', '?', '@' and '_', which keeps decorated
            // names and section offsets in one piece; spaces, line ends and dots separate words.
            if (c >= '0' && c <= 'z') {
                // Longer words are cut, not split. The word and its length live outside the read
                // loop, so a word that crosses two chunks stays whole.
                if (wordLength < sizeof(word) - 1)
                    word[wordLength++] = c;
            } else {
                endWord();
            }
        }
    }
    // The last word may end with the file, without a separator after it.
    endWord();
    ::close(fd);

    if (!found)
        return nullptr;
    if (displacement)
        *displacement = address - best;
    return g_mapSymbol;
}

// Builds the name just as ovWriteCrashReport does, so the two must change together. Process 1234
// of /opt/ov/server gives "/opt/ov/server_1234.except".
std::string ovCrashReportPath()
{
    preparePaths();
    char buffer[4200];
    SafeText path(buffer, sizeof(buffer));
    path.add(g_reportPrefix).addDec(quint64(::getpid())).add(".except");
    return std::string(path.c_str());
}

// Writes the label on a line of its own and then the text; both must be non-null. A report left by
// an earlier process with the same id is replaced, and if the file cannot be opened nothing is
// written.
void ovWriteCrashReport(const char *label, const char *text)
{
    if (!g_pathsReady)
        preparePaths();
    char buffer[4200];
    SafeText path(buffer, sizeof(buffer));
    path.add(g_reportPrefix).addDec(quint64(::getpid())).add(".except");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // write may take only part of the data or be interrupted by a signal, so it repeats until all
    // is out or a real error comes.
    auto writeAll = [fd](const char *data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data += n;
            size -= std::size_t(n);
        }
    };
    writeAll(label, std::strlen(label));
    writeAll("\n", 1);
    writeAll(text, std::strlen(text));
    ::close(fd);
}

// Does not return. Only an access violation gets its own label; the exact code of the others, a
// stack overflow included, stands in the text.
void ovStructuredExceptionTranslator(const OvExceptionInfo &info, const void *context)
{
    reportAndExit(info.code == OV_EXCEPTION_ACCESS_VIOLATION ? "EXCEPTION_ACCESS_VIOLATION"
                                                             : "STRUCTURED EXCEPTION",
                  info, context);
}

void ovUnhandledExceptionFilter(const OvExceptionInfo &info, const void *context)
{
    ovStructuredExceptionTranslator(info, context);
}

// For failures without exception data: the report holds only the label and the calling thread's
// trace, which starts with the reporting functions themselves.
void ovReportThreadAndTerminate(const char *label)
{
    enterReport();
    SafeText text(g_textBuffer, sizeof(g_textBuffer));
    formatStackTrace(text, nullptr, nullptr);
    ovWriteCrashReport(label, text.c_str());
    ::_exit(1);
}

void ovInvalidParameterHandler()
{
    ovReportThreadAndTerminate("CRT_INVALID_PARAMETER");
}

void ovPureCallHandler()
{
    ovReportThreadAndTerminate("PURE_VIRTUAL_CALL");
}

// To be called in each thread that is to report its own stack overflow: with its stack used up,
// the handler can run only on a separate one. It has no effect before ovInstallCrashHandlers or
// when the thread already has its signal stack.
void ovInstallExceptionTranslator()
{
    if (!g_installed.load(std::memory_order_acquire) || t_signalStack.memory)
        return;
    constexpr std::size_t kStackSize = 128 * 1024;
    void *memory = std::malloc(kStackSize);
    if (!memory)
        return;
    stack_t ss;
    std::memset(&ss, 0, sizeof(ss));
    ss.ss_sp = memory;
    ss.ss_size = kStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        std::free(memory);
        return;
    }
    // Recorded only once the kernel has accepted the stack, so the destructor disables and frees
    // nothing that was not in use.
    t_signalStack.memory = memory;
    recordStackBounds();
}

// Prepares all that the handler will need before the signal actions are set, because a fault may
// arrive as soon as they are. A repeated call keeps the paths and the demangling buffer that
// exist.
void ovInstallCrashHandlers()
{
    preparePaths();
    if (!g_programBaseKnown)
        ::dl_iterate_phdr(findProgramBase, nullptr);
    if (!g_demangleBuffer) {
        g_demangleLength = 4096;
        g_demangleBuffer = static_cast<char *>(std::malloc(g_demangleLength));
    }
    // The first backtrace loads the unwinder; that must not happen in a handler.
    void *frames[2];
    ::backtrace(frames, 2);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = faultSignalHandler;
    // SA_SIGINFO delivers the fault address and registers; SA_ONSTACK moves the handler to the
    // thread's signal stack, if it has one.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // No further signals are blocked, so a different fault raised during the report still reaches
    // the handler, where enterReport ends the process.
    sigemptyset(&sa.sa_mask);
    for (int signal: {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::sigaction(signal, &sa, nullptr);
    std::set_terminate(terminateHandler);
    // Release pairs with the acquire loads, so a thread that sees true also sees the prepared
    // paths and buffers. It must precede the next call, which returns at once while the flag is
    // false.
    g_installed.store(true, std::memory_order_release);
    ovInstallExceptionTranslator();
}

bool ovCrashHandlersInstalled()
{
    return g_installed.load(std::memory_order_acquire);
}

// The run-time calls this for a pure virtual call; without our handlers it
// behaves as the run-time's own.
extern "C" void __cxa_pure_virtual()
{
    if (g_installed.load(std::memory_order_acquire))
        ovPureCallHandler();
    // Reached only without the handlers, as ovPureCallHandler does not return. The message goes
    // straight to standard error, without its terminating zero.
    static const char message[] = "pure virtual method called\n";
    const ssize_t ignored = ::write(2, message, sizeof(message) - 1);
    (void)ignored;
    std::terminate();
}
