/*
 * Checks the crash handler from outside, by letting a helper program die, and from inside, by
 * calling its path, code and stack functions. The crashes need a process of their own, since the
 * handler ends the one it runs in; a shell starts the program and prints its exit status. The
 * tests then read the files left in a temporary folder, and two of them go on to the step that
 * adds source lines to a log. The remaining tests need no crash and use fixed times, addresses and
 * signal codes.
 */
#include "common/crash/crash_handler.h"
#include "common/crash/crash_symbols.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace crash_handler_test {

namespace {

namespace fs = std::filesystem;

// Line ends are dropped, and an empty file gives an empty list.
std::vector<std::string> linesOf(const fs::path& path) {
    const Bytes data = testsupport::readFile(path);
    std::istringstream in(std::string(data.begin(), data.end()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(CrashHandler, EachCrashLeavesItsLogAndDumpAndTheProcessDiesOfItsSignal) {
    // SIGSEGV appears twice because the handler has to tell a bad access from a stack overflow by
    // the fault address. SIGABRT has no code of its own and gets the fallback name.
    const struct Case {
        const char* mode;
        int signal;
        const char* name;
        const char* frame;  // a function the trace must name; empty: none
    } cases[] = {
        {"null", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION", "crashByNullWrite"},
        {"recursion", SIGSEGV, "EXCEPTION_STACK_OVERFLOW", ""},
        {"divide", SIGFPE, "EXCEPTION_INT_DIVIDE_BY_ZERO", "crashByDivision"},
        {"trap", SIGTRAP, "EXCEPTION_BREAKPOINT", "crashByTrap"},
        {"abort", SIGABRT, "Unrecognized Exception", "crashByAbort"},
    };
    for (const Case& c : cases) {
        // A new folder per case, so that the count of files below covers one crash only.
        testsupport::TemporaryFolder folder;
        const fs::path logs = folder / "logs";
        fs::create_directories(logs);
        // The program runs inside the temporary folder, so callback.txt lands there too. The shell
        // reports death by a signal as 128 plus its number, for instance 139 for SIGSEGV, and echo
        // passes that on as output.
        const std::string command = std::string("cd ") + testsupport::shellQuoted(folder.path()) +
                                    " && " + QUOLT_CRASH_PROGRAM + " " + c.mode + " " +
                                    testsupport::shellQuoted(logs / "crash_host.log") +
                                    " 2>callback.txt; echo $?";
        const auto result = testsupport::runCommand(command);
        EXPECT_EQ(std::atoi(result.output.c_str()), 128 + c.signal) << c.mode;
        // The shell adds its own line on how the program ended.
        const auto callback = linesOf(folder / "callback.txt");
        ASSERT_FALSE(callback.empty()) << c.mode;
        // The callback's line must come first, as it is printed while the process is still alive.
        EXPECT_EQ(callback[0], "callback") << c.mode;

        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(logs)) {
            files.push_back(entry.path());
        }
        // Directory order is arbitrary. Both names share their stem, so sorting puts ".dmp" before
        // ".log" and fixes the indexes used below.
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files.size(), 2u) << c.mode;
        const fs::path dump = files[0];
        const fs::path log = files[1];
        EXPECT_EQ(dump.extension(), ".dmp") << c.mode;
        EXPECT_EQ(dump.stem(), log.stem()) << c.mode;
        // 2023-07-28_110643_crash_host.log
        const std::string name = log.filename().string();
        // The time of the crash is unknown here, so the length and the places of two separators
        // stand in for an exact comparison.
        EXPECT_EQ(name.size(), std::string("2023-07-28_110643_crash_host.log").size()) << name;
        EXPECT_TRUE(name.ends_with("_crash_host.log")) << name;
        EXPECT_EQ(name[4], '-');
        EXPECT_EQ(name[10], '_');

        const auto lines = linesOf(log);
        ASSERT_GE(lines.size(), 2u) << c.mode;
        EXPECT_EQ(lines[0], std::string("Error: ") + c.name);
        if (std::string(c.mode) == "recursion") {
            // The stack is not walked after an overflow: the error line and one bare hexadecimal
            // address are the whole log.
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].find_first_not_of("0123456789abcdef"), std::string::npos)
                << lines[1];
        } else {
            EXPECT_EQ(lines[1], "Stacktrace:");
            // Error line, heading, module base and symbol: the least that one traced frame
            // produces.
            ASSERT_GE(lines.size(), 4u);
            EXPECT_TRUE(lines[2].starts_with("module base 0x")) << lines[2];
            const Bytes traceBytes = testsupport::readFile(log);
            const std::string trace(traceBytes.begin(), traceBytes.end());
            // Searched as a part of the text, because the symbol may appear in its mangled form
            // with other characters around it.
            EXPECT_NE(trace.find(c.frame), std::string::npos) << c.mode << "\n" << trace;
        }
        const auto dumpLines = linesOf(dump);
        ASSERT_FALSE(dumpLines.empty());
        // The dump's first line goes on with the signal's code and address, so just its start is
        // compared.
        EXPECT_TRUE(dumpLines[0].starts_with("signal " + std::to_string(c.signal))) << c.mode;
    }
}

// After the crash, the log gains its frames' functions and source lines,
// read by addr2line from the program's line tables, once.
TEST(CrashHandler, ALaterStartAddsTheFramesSourceLines) {
    testsupport::TemporaryFolder folder;
    const fs::path logs = folder / "logs";
    fs::create_directories(logs);
    testsupport::runCommand(std::string("cd ") + testsupport::shellQuoted(folder.path()) + " && " +
                            QUOLT_CRASH_PROGRAM + " null " +
                            testsupport::shellQuoted(logs / "crash_host.log") + " 2>/dev/null");
    // The name holds the time of the crash, so the log is found by its extension.
    fs::path log;
    for (const auto& entry : fs::directory_iterator(logs)) {
        if (entry.path().extension() == ".log") {
            log = entry.path();
        }
    }
    ASSERT_FALSE(log.empty());
    const Bytes before = testsupport::readFile(log);
    const std::vector<CrashFrame> frames = crashFramesOf(std::string(before.begin(), before.end()));
    ASSERT_FALSE(frames.empty());
    // The first frame must be the crashed code and not the handler or the C library, or the trace
    // has been cut at the wrong place.
    EXPECT_EQ(fs::path(frames[0].module).filename(), "crash_test_program");

    // The second call stands for another start of the program and must leave a log that already
    // has its source lines alone.
    symbolizeCrashLogs(logs.string());
    symbolizeCrashLogs(logs.string());
    const Bytes after = testsupport::readFile(log);
    const std::string text(after.begin(), after.end());
    const size_t section = text.find(kSourceLinesHeading);
    ASSERT_NE(section, std::string::npos) << text;
    EXPECT_EQ(text.find(kSourceLinesHeading, section + 1), std::string::npos) << "added twice";
    // The function's name already occurs in the stack trace above, so the search is limited to the
    // added section.
    const std::string lines = text.substr(section);
    EXPECT_NE(lines.find("crashByNullWrite"), std::string::npos) << lines;
    // The colon after the file name is where the line number follows, which shows that the line
    // table was really read.
    EXPECT_NE(lines.find("crash_test_program.cpp:"), std::string::npos) << lines;
}

// A link in place of "logs" takes neither the crash's files nor source
// lines for the logs it leads to: those stay as they were, byte for byte,
// and the process still dies of its signal.
TEST(CrashHandler, ALinkedLogsFolderIsNeverWrittenThrough) {
    testsupport::TemporaryFolder folder;
    const fs::path outside = folder / "outside";
    // The planted log has a frames section naming a real module, so it is one that could receive
    // source lines. If it stays unchanged, that is due to the link and not to a lack of anything
    // to add.
    testsupport::writeFile(
        outside / "2023-07-28_110643_crash_host.log",
        testsupport::bytesOf("Error: EXCEPTION_ACCESS_VIOLATION\n" + std::string(kFramesHeading) +
                             "\n0x10 " + QUOLT_CRASH_PROGRAM + "\n"));
    const fs::path logs = folder / "logs";
    fs::create_directory_symlink(outside, logs);
    // Taken before the crash, so that both a new file and a changed one would show up in the
    // comparison at the end.
    const auto theirs = testsupport::treeOf(outside);

    const auto result = testsupport::runCommand(
        std::string("cd ") + testsupport::shellQuoted(folder.path()) + " && " +
        QUOLT_CRASH_PROGRAM + " null " + testsupport::shellQuoted(logs / "crash_host.log") +
        " 2>/dev/null; echo $?");
    // Being unable to write its files must not keep the process alive or change how it dies.
    EXPECT_EQ(std::atoi(result.output.c_str()), 128 + SIGSEGV);
    symbolizeCrashLogs(logs.string());

    EXPECT_EQ(testsupport::treeOf(outside), theirs);
}

TEST(CrashHandler, FileNamesFollowTheTemplate) {
    // 28 July 2023, 11:06:43 as local seconds since the epoch.
    const std::time_t stamp = 1690542403;
    // The stamp is 19566 days of 86400 seconds plus 40003 seconds, which is 11 hours, 6 minutes
    // and 43 seconds. No time zone is applied, so the result is the same on any machine.
    EXPECT_EQ(crashLogPath("/h/logs/crash_host.log", stamp),
              "/h/logs/2023-07-28_110643_crash_host.log");
    EXPECT_EQ(crashLogPath("", stamp), "2023-07-28_110643_crash.log");
    EXPECT_EQ(crashLogPath("crash_panel.log", stamp), "2023-07-28_110643_crash_panel.log");

    // The rows cover an extension to replace, none at all, and a name that is nothing but an
    // extension.
    const struct {
        const char* log;
        const char* dump;
    } dumps[] = {
        {"/h/logs/2023_crash_host.log", "/h/logs/2023_crash_host.dmp"},
        {"/h/logs/noextension", "/h/logs/noextension.dmp"},
        {".log", "crash.dmp"},
    };
    for (const auto& d : dumps) {
        EXPECT_EQ(minidumpPath(d.log), d.dump) << d.log;
    }
    // Backslashes separate folders too, even though the tests run on Linux.
    EXPECT_EQ(fileNamePart("C:\\a\\b.dll"), "b.dll");
    EXPECT_EQ(fileNamePart("/usr/lib/libc.so.6"), "libc.so.6");
    EXPECT_EQ(fileNamePart("plain"), "plain");
}

TEST(CrashHandler, SignalsMapToTheirCodes) {
    // The stack value matters for SIGSEGV alone: address 0 is far from it, while 8 bytes below it
    // is within reach of an overflow. The other rows leave both addresses at zero.
    const struct {
        int signal;
        int code;
        uintptr_t address;
        uintptr_t stack;
        const char* name;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, 0x7ff000000000, "EXCEPTION_ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_MAPERR, 0x7ff000000000 - 8, 0x7ff000000000, "EXCEPTION_STACK_OVERFLOW"},
        {SIGFPE, FPE_INTDIV, 0, 0, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_FLTDIV, 0, 0, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {SIGILL, ILL_ILLOPC, 0, 0, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {SIGTRAP, TRAP_BRKPT, 0, 0, "EXCEPTION_BREAKPOINT"},
        {SIGBUS, BUS_ADRALN, 0, 0, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {SIGBUS, BUS_ADRERR, 0, 0, "EXCEPTION_IN_PAGE_ERROR"},
        {SIGABRT, 0, 0, 0, "Unrecognized Exception"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(exceptionCodeName(exceptionCodeOf(c.signal, c.code, c.address, c.stack)),
                     c.name)
            << c.signal << "/" << c.code;
    }
    // A code absent from the table must give the fallback text and not a null pointer.
    EXPECT_STREQ(exceptionCodeName(0xC0000409), "Unrecognized Exception");
}

// Request threads come and go: each gives its crash stack back when it ends.
TEST(CrashHandler, AThreadsAlternateStackGoesWithTheThread) {
    void* stackOfThread = nullptr;
    std::thread([&stackOfThread] {
        prepareThreadForCrashes();
        // The second call must keep the first stack; a replacement would leave the old mapping
        // without an owner.
        prepareThreadForCrashes();
        stack_t current{};
        // Passing no new stack makes this a pure query. A failed ASSERT leaves just the lambda, so
        // the null check after the join is what stops the test itself.
        ASSERT_EQ(::sigaltstack(nullptr, &current), 0);
        ASSERT_EQ(current.ss_flags & SS_DISABLE, 0);
        stackOfThread = current.ss_sp;
    }).join();
    ASSERT_NE(stackOfThread, nullptr);
    unsigned char resident = 0;
    // mincore fails with ENOMEM for addresses that are not mapped, so the stack can be tested
    // without touching it. By the time join returns, the thread's local objects have been
    // destroyed.
    EXPECT_EQ(::mincore(stackOfThread, static_cast<size_t>(::getpagesize()), &resident), -1);
    EXPECT_EQ(errno, ENOMEM) << "the stack is still mapped";
}

}  // namespace

}  // namespace crash_handler_test
