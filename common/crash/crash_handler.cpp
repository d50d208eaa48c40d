/*
 * Turns a fatal signal into a crash log and a dump file, then lets the signal's default action end
 * the process. installCrashHandler fills the shared settings first and registers crashFilter last,
 * so the handler reads finished values without a lock. On a signal, crashFilter maps it to a fault
 * code, derives the log path from the template and the dump path from the log path, writes both
 * files and runs the callback. Text goes through fixed LineBuffers straight to write, because the
 * heap may be damaged or locked at that moment. The alternate stack belongs to a single thread, so
 * a thread has to ask for its own.
 */
#include "common/crash/crash_handler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/files/own_folder.h"

namespace {

constexpr const char* kDefaultTemplate = "crash.log";
// Bounds the stored template including its closing zero; LineBuffer is sized from it so that a
// finished path still fits.
constexpr size_t kPathCapacity = 4096;
constexpr int kMaxFrames = 128;
// A stack overflow faults within a few pages of the stack pointer; a bad
// pointer almost never lands there.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;
// Has to hold the handler's whole call chain. crashFilter keeps two LineBuffers of over 4 KB, and
// writeDump adds a third and a 4 KB chunk, about 16 KB before any library call.
constexpr size_t kAlternateStackSize = 64 * 1024;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

// Everything the handler reads, fixed before any thread can crash.
struct CrashSettings {
    // Zero-terminated by installCrashHandler, which cuts longer templates.
    char logTemplate[kPathCapacity] = {};
    CrashCallback callback = nullptr;
    // Seconds east of UTC, taken at installation so that the handler need not consult the time
    // zone data.
    long utcOffsetSeconds = 0;
};
CrashSettings settings;
// Set by the first crash and not cleared again, so one process writes at most one log and dump.
std::atomic<bool> handling{false};

struct CodeName {
    uint32_t code;
    const char* name;
};
// Searched from the top by exceptionCodeName. The names are literals, so the handler can print
// them without allocating. exceptionCodeOf produces some of these codes; the others are there for
// callers that look up a code directly.
constexpr CodeName kCodeNames[] = {
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
};
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kStackOverflow = 0xC00000FD;

// A line built in a fixed buffer: the handler may not allocate.
class LineBuffer {
public:
    // Text that no longer fits is cut off silently, here and in the number methods.
    void text(const char* value) {
        while (*value != '\0' && length_ < sizeof buffer_) {
            buffer_[length_++] = *value++;
        }
    }
    void hex(uintptr_t value) {
        // Two digits per byte are enough for the largest value. They come out lowest first, so the
        // second loop copies them backwards.
        char digits[2 * sizeof value];
        size_t count = 0;
        // The body runs once even for zero, which therefore prints as "0" and not as nothing.
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        while (count > 0 && length_ < sizeof buffer_) {
            buffer_[length_++] = digits[--count];
        }
    }
    void decimal(unsigned long value, int width) {
        // A 64-bit value has at most 20 decimal digits; the width must not exceed the 24 places
        // here.
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            // Once the value is used up, further rounds add zeros until the width is reached: 7
            // with width 2 gives "07".
            value /= 10;
        } while (value != 0 || count < width);
        while (count > 0 && length_ < sizeof buffer_) {
            buffer_[length_++] = digits[--count];
        }
    }
    void flush(int fd) {
        size_t done = 0;
        while (done < length_) {
            // write may take just part of the data, so the loop goes on from where it stopped. An
            // error gives up the rest of the buffer, as the handler has no way to report it.
            const ssize_t written = ::write(fd, buffer_ + done, length_ - done);
            if (written <= 0) {
                break;
            }
            done += static_cast<size_t>(written);
        }
        // Emptied even after a failure, so the next line starts clean.
        length_ = 0;
    }
    const char* terminated() {
        // A full buffer gives up its last character for the zero. The returned pointer leads into
        // this object and is valid while the object lives and stays unchanged.
        buffer_[length_ < sizeof buffer_ ? length_ : sizeof buffer_ - 1] = '\0';
        return buffer_;
    }

private:
    // The 64 spare bytes take what is added to a template of up to 4095 characters: 18 for the
    // stamp, as in "2023-07-28_110643_", and 4 for ".dmp".
    char buffer_[kPathCapacity + 64];
    size_t length_ = 0;
};

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm), since
// localtime_r may take locks inside a signal handler.
void civilFromDays(long days, long& year, unsigned& month, unsigned& day) {
    // Moves day 0 to 1 March of year 0. With years starting in March, the leap day comes last and
    // the month lengths fit one formula. For 28 July 2023, day 19566 becomes 739034.
    days += 719468;
    // An era is 400 years or 146097 days. Division cuts towards zero, so negative days are shifted
    // first to round down. 739034 gives era 5 and day 8549 within it.
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365: 8549 less 5 gives year 23 of the era, and
    // the next line gives day 149 of that year.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. Day 149 gives index 4 and, two lines on, day 28; index 4 is
    // July.
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February end the March-based year, so they belong to the next calendar year.
    year = static_cast<long>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

void appendStamp(LineBuffer& line, std::time_t localSeconds) {
    long days = static_cast<long>(localSeconds / 86400);
    long secondOfDay = static_cast<long>(localSeconds % 86400);
    // Before 1970 the remainder is negative: second -1 becomes second 86399 of day -1, which is
    // 23:59:59 on 31 December 1969.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    line.decimal(static_cast<unsigned long>(year), 4);
    line.text("-");
    line.decimal(month, 2);
    line.text("-");
    line.decimal(day, 2);
    line.text("_");
    line.decimal(static_cast<unsigned long>(secondOfDay / 3600), 2);
    line.decimal(static_cast<unsigned long>(secondOfDay / 60 % 60), 2);
    line.decimal(static_cast<unsigned long>(secondOfDay % 60), 2);
    line.text("_");
}

// crashLogPath into a fixed buffer.
void buildLogPath(LineBuffer& line, const char* logTemplate, std::time_t localSeconds) {
    const char* slash = std::strrchr(logTemplate, '/');
    const char* name = slash != nullptr ? slash + 1 : logTemplate;
    // Copies the folder part character by character, because text() needs a terminated string and
    // the template must not be modified. Without a slash nothing is copied and the stamp comes
    // first.
    for (const char* c = logTemplate; c != name; ++c) {
        const char one[2] = {*c, '\0'};
        line.text(one);
    }
    appendStamp(line, localSeconds);
    line.text(name);
}

void buildDumpPath(LineBuffer& line, const char* logPath) {
    const char* dot = std::strrchr(logPath, '.');
    const char* end = dot != nullptr ? dot : logPath + std::strlen(logPath);
    // Nothing stands before the dot, or the path is empty; without a substitute the file would be
    // called just ".dmp".
    if (end == logPath) {
        line.text("crash");
    }
    for (const char* c = logPath; c != end; ++c) {
        const char one[2] = {*c, '\0'};
        line.text(one);
    }
    line.text(".dmp");
}

uintptr_t instructionPointer(const ucontext_t* context) {
#if defined(__x86_64__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(context->uc_mcontext.pc);
#else
    (void)context;
    // Zero means unknown: no frame matches it, so writeStackTrace starts at the handler's own
    // first frame.
    return 0;
#endif
}

uintptr_t stackPointer(const ucontext_t* context) {
#if defined(__x86_64__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(context->uc_mcontext.sp);
#else
    (void)context;
    // Zero means unknown, and exceptionCodeOf then does not report a stack overflow.
    return 0;
#endif
}

void writeStackTrace(int fd, uintptr_t faultPc) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // The first frames are the handler's own; the crashed code starts at the
    // frame behind the signal trampoline, whose address is the faulting one.
    int first = 0;
    // Without a match, first stays 0 and the handler's frames are printed too, which is better
    // than losing the trace.
    for (int i = 0; i < count; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == faultPc) {
            first = i;
            break;
        }
    }
    LineBuffer line;
    line.text("Stacktrace:\n");
    line.flush(fd);
    for (int i = first; i < count; ++i) {
        // Outer frames hold return addresses, which lie behind their call
        // and, after a call that never returns, behind the function itself.
        const auto* address = static_cast<const char*>(frames[i]);
        Dl_info info{};
        // The faulting frame holds the address of the instruction itself, so one is subtracted
        // just for the frames outside it.
        const bool known = ::dladdr(i == first ? address : address - 1, &info) != 0;
        const uintptr_t base = known ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
        line.text("module base 0x");
        line.hex(base);
        line.text("\n");
        if (base != 0 && info.dli_fname != nullptr) {
            const char* slash = std::strrchr(info.dli_fname, '/');
            line.text(slash != nullptr ? slash + 1 : info.dli_fname);
            line.text(" ");
        }
        // dladdr knows exported symbols only; for other functions the raw address is printed.
        if (known && info.dli_sname != nullptr) {
            line.text(info.dli_sname);
        } else {
            line.text("address 0x");
            line.hex(reinterpret_cast<uintptr_t>(frames[i]));
        }
        line.text("\n");
        // Written frame by frame, so a fault during the trace leaves the earlier frames in the
        // file.
        line.flush(fd);
    }
    // Each frame's module and offset in it, for the symboliser that reads
    // the build's line tables after the process has gone.
    line.text(kFramesHeading);
    line.text("\n");
    line.flush(fd);
    for (int i = first; i < count; ++i) {
        const auto* address = static_cast<const char*>(frames[i]);
        const char* inCall = i == first ? address : address - 1;
        Dl_info info{};
        if (::dladdr(inCall, &info) == 0 || info.dli_fname == nullptr ||
            info.dli_fbase == nullptr) {
            continue;
        }
        line.text("0x");
        // The offset from the load address stays meaningful after the process has ended, while the
        // absolute address changes with each load under address randomisation.
        line.hex(reinterpret_cast<uintptr_t>(inCall) - reinterpret_cast<uintptr_t>(info.dli_fbase));
        line.text(" ");
        line.text(info.dli_fname);
        line.text("\n");
        line.flush(fd);
    }
}

void writeCrashLog(const char* path, uint32_t code, const ucontext_t* context) {
    // The file is readable by its owner alone. A second crash within the same second and folder
    // gets the same name and replaces the content.
    const int fd = platform::openInOwnFolder(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return;
    }
    LineBuffer line;
    line.text("Error: ");
    line.text(exceptionCodeName(code));
    line.text("\n");
    line.flush(fd);
    if (context != nullptr) {
        // After a stack overflow the stack is not walked: the log holds the error and the bare
        // hexadecimal instruction address, with no frames section.
        if (code == kStackOverflow) {
            line.hex(instructionPointer(context));
            line.text("\n");
            line.flush(fd);
        } else {
            writeStackTrace(fd, instructionPointer(context));
        }
    }
    ::close(fd);
}

// What Linux offers in place of a minidump: the signal, the registers and
// the memory map, as text.
void writeDump(const char* path, int signal, const siginfo_t* info, const ucontext_t* context) {
    const int fd = platform::openInOwnFolder(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return;
    }
    LineBuffer line;
    line.text("signal ");
    line.decimal(static_cast<unsigned long>(signal), 1);
    line.text(" code ");
    // Signals sent by a process, as abort does, have negative codes. They are written as 0, since
    // the unsigned conversion would turn -6 into a 20-digit number.
    line.decimal(static_cast<unsigned long>(info->si_code < 0 ? 0 : info->si_code), 1);
    line.text(" address 0x");
    line.hex(reinterpret_cast<uintptr_t>(info->si_addr));
    line.text("\nprocess ");
    line.decimal(static_cast<unsigned long>(::getpid()), 1);
    line.text("\n");
    line.flush(fd);
#if defined(__x86_64__)
    if (context != nullptr) {
        static constexpr struct {
            int index;
            const char* name;
        } kRegisters[] = {{REG_RIP, "rip"}, {REG_RSP, "rsp"},   {REG_RBP, "rbp"}, {REG_RAX, "rax"},
                          {REG_RBX, "rbx"}, {REG_RCX, "rcx"},   {REG_RDX, "rdx"}, {REG_RSI, "rsi"},
                          {REG_RDI, "rdi"}, {REG_R8, "r8"},     {REG_R9, "r9"},   {REG_R10, "r10"},
                          {REG_R11, "r11"}, {REG_R12, "r12"},   {REG_R13, "r13"}, {REG_R14, "r14"},
                          {REG_R15, "r15"}, {REG_EFL, "eflags"}};
        for (const auto& reg : kRegisters) {
            line.text(reg.name);
            line.text(" 0x");
            line.hex(static_cast<uintptr_t>(context->uc_mcontext.gregs[reg.index]));
            line.text("\n");
        }
        line.flush(fd);
    }
#else
    (void)context;
#endif
    line.text("maps:\n");
    line.flush(fd);
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
        char chunk[4096];
        ssize_t got = 0;
        // Copied in pieces with plain read and write, because the map has no size known in advance
        // and stdio would allocate.
        while ((got = ::read(maps, chunk, sizeof chunk)) > 0) {
            if (::write(fd, chunk, static_cast<size_t>(got)) != got) {
                break;
            }
        }
        ::close(maps);
    }
    ::close(fd);
}

void crashFilter(int signal, siginfo_t* info, void* rawContext) {
    // A second fault while the first is written ends the process at once.
    if (!handling.exchange(true)) {
        const auto* context = static_cast<const ucontext_t*>(rawContext);
        const uint32_t code =
            exceptionCodeOf(signal, info->si_code, reinterpret_cast<uintptr_t>(info->si_addr),
                            context != nullptr ? stackPointer(context) : 0);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        LineBuffer logPath;
        // Log and dump share one stamp, as the dump's path is made from the finished log path and
        // not from a second look at the clock.
        buildLogPath(logPath, settings.logTemplate,
                     static_cast<std::time_t>(now.tv_sec + settings.utcOffsetSeconds));
        const char* log = logPath.terminated();
        writeCrashLog(log, code, context);
        LineBuffer dumpPath;
        buildDumpPath(dumpPath, log);
        writeDump(dumpPath.terminated(), signal, info, context);
        // Runs last, so a callback that crashes or hangs cannot cost the two files. It runs inside
        // the signal handler, and the same limits apply to it.
        if (settings.callback != nullptr) {
            settings.callback();
        }
    }
    // The default action, as if no handler had been there: a fault of the
    // program re-faults on return, an abort or a trap is raised again.
    struct sigaction fallback {};
    // The signal is blocked while its handler runs, so the raised one stays pending and takes the
    // default action on return. The parent process thus sees the real signal as the cause of
    // death.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

long currentUtcOffset() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local.tm_gmtoff;
}

}  // namespace

const char* exceptionCodeName(uint32_t code) {
    for (const CodeName& entry : kCodeNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "Unrecognized Exception";
}

// Uses nothing but its arguments, so the handler can call it and tests can feed it made-up
// addresses.
uint32_t exceptionCodeOf(int signal, int signalCode, uintptr_t faultAddress,
                         uintptr_t stackPointer) {
    switch (signal) {
        case SIGSEGV: {
            // Subtracts the smaller from the larger, as an unsigned difference would wrap. With
            // the stack pointer at 0x7ff000000000, a fault 8 bytes below it is an overflow, while
            // one at address 0 is an access violation.
            const uintptr_t distance = faultAddress > stackPointer ? faultAddress - stackPointer
                                                                   : stackPointer - faultAddress;
            // Without the zero check, a null access would have distance 0 from an unknown stack
            // pointer and pass for an overflow.
            return stackPointer != 0 && distance <= kStackOverflowReach ? kStackOverflow
                                                                        : kAccessViolation;
        }
        case SIGFPE:
            switch (signalCode) {
                case FPE_INTDIV:
                    return 0xC0000094;
                case FPE_INTOVF:
                    return 0xC0000095;
                case FPE_FLTDIV:
                    return 0xC000008E;
                case FPE_FLTOVF:
                    return 0xC0000091;
                case FPE_FLTUND:
                    return 0xC0000093;
                case FPE_FLTRES:
                    return 0xC000008F;
                case FPE_FLTINV:
                    return 0xC0000090;
                case FPE_FLTSUB:
                    return 0xC000008C;
                default:
                    return 0xC0000094;
            }
        case SIGILL:
            return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
        case SIGTRAP:
            return signalCode == TRAP_TRACE ? 0x80000004 : 0x80000003;
        case SIGBUS:
            return signalCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        default:
            return 0;
    }
}

std::string crashLogPath(const std::string& logTemplate, std::time_t localSeconds) {
    LineBuffer line;
    // Shares buildLogPath with the handler, so names made here have the same form as those of real
    // crashes.
    buildLogPath(line, logTemplate.empty() ? kDefaultTemplate : logTemplate.c_str(), localSeconds);
    return line.terminated();
}

std::string minidumpPath(const std::string& logPath) {
    LineBuffer line;
    buildDumpPath(line, logPath.c_str());
    return line.terminated();
}

std::string fileNamePart(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    // A path ending in a separator gives an empty name.
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

namespace {

// A thread's stack for the crash handler, for as long as the thread lives:
// the host's request threads come and go, and a stack left behind by each
// would fill the process's mappings.
class AlternateStack {
public:
    AlternateStack() = default;
    // The object owns its mapping; a copy would unmap it twice.
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;
    ~AlternateStack() {
        if (memory_ == nullptr) {
            return;
        }
        stack_t off{};
        // Switched off before the memory goes, or a signal in between would run on an unmapped
        // stack.
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory_, kAlternateStackSize);
    }

    void prepare() {
        // Makes repeated calls harmless: the thread keeps its first stack.
        if (memory_ != nullptr) {
            return;
        }
        void* memory = ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            // The thread goes on without an alternate stack, and as memory_ stays null, a later
            // call tries again.
            return;
        }
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = kAlternateStackSize;
        if (::sigaltstack(&stack, nullptr) == 0) {
            memory_ = memory;
        } else {
            ::munmap(memory, kAlternateStackSize);
        }
    }

private:
    void* memory_ = nullptr;
};

// glibc keeps a library with thread-local destructors loaded until the
// threads that own them have ended, so the stack is given back even when
// the library goes first.
thread_local AlternateStack alternateStack;

}  // namespace

void prepareThreadForCrashes() {
    alternateStack.prepare();
}

void installCrashHandler(const std::string& logTemplate, CrashCallback callback) {
    const std::string chosen = logTemplate.empty() ? kDefaultTemplate : logTemplate;
    // Leaves room for the closing zero; a longer template is cut to 4095 characters.
    const size_t length = std::min(chosen.size(), kPathCapacity - 1);
    std::memcpy(settings.logTemplate, chosen.data(), length);
    settings.logTemplate[length] = '\0';
    settings.callback = callback;
    settings.utcOffsetSeconds = currentUtcOffset();
    // backtrace loads the unwinder on its first call, which must not happen
    // inside the handler.
    void* warmUp[2];
    ::backtrace(warmUp, 2);
    prepareThreadForCrashes();

    struct sigaction action {};
    action.sa_sigaction = crashFilter;
    // SA_ONSTACK moves the handler to the alternate stack, without which it could not start after
    // an overflow. SA_SIGINFO passes it the fault address and the registers.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // Other fatal signals stay unblocked, so a different fault inside the handler enters
    // crashFilter again and finds handling set.
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

void installHostCrashHandler(const std::string& hostFolder) {
    // An empty folder selects the default name instead of a path under the file system's root.
    installCrashHandler(hostFolder.empty() ? std::string() : hostFolder + "/logs/crash_host.log");
}
