#include "panel/diagnostics/command_runner.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace command_runner_test {

namespace {

using diagnostics::runCommand;

using testsupport::kSafetyNet;

std::string repeated(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}

// Output of every size is kept whole: less than one read, a multiple of the
// old 128-byte reads, and more than the pipe holds while the program waits
// for its reader.
TEST(RunCommand, KeepsTheWholeOutputOfEverySize) {
    for (size_t size : {size_t{300}, size_t{256}, size_t{200 * 1024}}) {
        const std::string script =
            "i=0; s=abcdefghijklmnopqrstuvwxyz; while :; do printf %s $s; done | head -c " +
            std::to_string(size);
        const auto output = runCommand({"sh", "-c", script}, 10);
        ASSERT_TRUE(output.has_value()) << size;
        EXPECT_EQ(*output, repeated(size)) << size;
    }
}

TEST(RunCommand, StandardErrorJoinsTheOutputAndInputIsEmpty) {
    const auto output = runCommand({"sh", "-c", "echo out; echo err >&2; cat; echo end"}, 5);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(*output, "out\nerr\nend\n");
}

TEST(RunCommand, AProgramThatCannotStartGivesNoOutput) {
    EXPECT_FALSE(runCommand({"/nonexistent/program"}, 2).has_value());
    EXPECT_FALSE(runCommand({}, 2).has_value());
}

// A program that outlives its limit is ended with what it started, and what
// it wrote before is kept. The programs here never end by themselves, so
// only the limit can give the answer back.
TEST(RunCommand, AProgramOverItsLimitIsEndedAndItsOutputKept) {
    auto running = std::async(std::launch::async, [] {
        return runCommand({"sh", "-c", "echo $$; sleep infinity & echo partial; wait"}, 1);
    });
    ASSERT_EQ(running.wait_for(kSafetyNet), std::future_status::ready) << "the limit was ignored";
    const auto output = running.get();
    ASSERT_TRUE(output.has_value());
    const size_t lineEnd = output->find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(output->substr(lineEnd + 1), "partial\n");
    const pid_t shell = std::stoi(output->substr(0, lineEnd));
    // The shell was reaped; its sleeping child went with its process group.
    EXPECT_EQ(::kill(shell, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    auto sleeping = std::async(std::launch::async, [] {
        return runCommand({"sleep", "infinity"}, 1);
    });
    ASSERT_EQ(sleeping.wait_for(kSafetyNet), std::future_status::ready) << "the limit was ignored";
    EXPECT_FALSE(sleeping.get().has_value());
}

TEST(RunCommand, NoDescriptorOfThePanelReachesTheProgram) {
    const auto output = runCommand({"sh", "-c", "ls /proc/$$/fd"}, 5);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(*output, "0\n1\n2\n");
}

}  // namespace

}  // namespace command_runner_test
