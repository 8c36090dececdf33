/*
 * Runs real shell commands through a CommandRunner and checks how each run ended, which output was
 * kept and how long it took. One test walks a table of commands through exits, signals, the output
 * bound and the time limit. The others stop the runner from outside while commands run, replace
 * the process's standard input, and pass awkward words through shell quoting. Commands that must
 * be seen to die write their process ids to files, so the processes themselves are checked and not
 * just the reported outcome.
 */
#include "shared/util/CommandRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

#include "shared/ChildProcesses.h"
#include "shared/TestFiles.h"

namespace
{
    using Outcome = CommandRunner::Outcome;
    using Clock = std::chrono::steady_clock;

    // What ending a command may take past its cause: the grace, the wait after SIGKILL, and room
    // for a loaded machine.
    constexpr auto kRunnerEndingMargin =
        std::chrono::milliseconds(CommandRunner::kTermGraceMs + CommandRunner::kKillWaitMs + 3000);

    // Whole milliseconds by the steady clock, so a change of the system time during a run cannot
    // disturb the bounds.
    long long msSinceRunStart(Clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    // All rows share one runner, so a run that left something behind would show up in the row
    // after it.
    TEST(CommandRunnerTest, EachOutcomeAndWhatWasPrintedWithinTheBound)
    {
        struct Row
        {
            const char* command;
            uint64_t timeoutMs;
            size_t maxOutputBytes;
            Outcome outcome;
            // The exit code for exited, the signal number for signalled; not compared for the
            // other outcomes.
            int status;
            std::string output;
            std::string words;
        };
        // The output bound is inclusive: ten bytes with a bound of 10 exit normally, while the
        // eleventh byte of "0123456789a" ends the run with the first ten kept. The sleep after it
        // shows that the bound ended the command, not its own exit.
        const Row rows[] = {
            {"echo one; echo two", 10000, 1024, Outcome::exited, 0, "one\ntwo\n", "exited with status 0"},
            {"printf abc; exit 3", 10000, 1024, Outcome::exited, 3, "abc", "exited with status 3"},
            {"printf abc; kill -9 $$", 10000, 1024, Outcome::signalled, 9, "abc", "was ended by signal 9 (Killed)"},
            {"printf 0123456789", 10000, 10, Outcome::exited, 0, "0123456789", "exited with status 0"},
            {"printf 0123456789a; sleep 30", 10000, 10, Outcome::outputTooLarge, 0, "0123456789",
             "printed more than 10 bytes and was ended"},
            {"yes", 10000, 65536, Outcome::outputTooLarge, 0, std::string(65536 / 2, 'y'),
             "printed more than 65536 bytes and was ended"},
            {"printf early; sleep 30", 300, 1024, Outcome::timedOut, 0, "early", "timed out after 300 ms"},
            // Standard output closed early: the limit still bounds the run.
            {"exec >&-; sleep 30", 300, 1024, Outcome::timedOut, 0, "", "timed out after 300 ms"},
            {"echo elsewhere", 10000, CommandRunner::kDiscardOutput, Outcome::exited, 0, "", "exited with status 0"},
        };
        CommandRunner runner;
        for (const Row& row : rows)
        {
            SCOPED_TRACE(row.command);
            const auto start = Clock::now();
            const CommandRunner::Result result = runner.run(row.command, row.timeoutMs, row.maxOutputBytes);
            // For a limit of 300 ms the run may take 300 plus the margin, since ending the process
            // group takes time of its own.
            EXPECT_LT(msSinceRunStart(start), static_cast<long long>(row.timeoutMs) + kRunnerEndingMargin.count());
            EXPECT_EQ(result.outcome, row.outcome);
            EXPECT_EQ(result.describe(), row.words);
            if (row.outcome == Outcome::exited || row.outcome == Outcome::signalled)
            {
                EXPECT_EQ(result.status, row.status);
            }
            // Exiting is not enough: "exit 3" has the outcome exited and still must not count as a
            // success.
            EXPECT_EQ(result.succeeded(), row.outcome == Outcome::exited && row.status == 0);
            if (std::string(row.command) == "yes")
            {
                // Lines of "y\n" up to the bound, never past it.
                ASSERT_EQ(result.output.size(), row.maxOutputBytes);
                EXPECT_EQ(result.output.find_first_not_of("y\n"), std::string::npos);
            }
            else
                EXPECT_EQ(result.output, row.output);
        }
    }

    // A stop ends every command the runner has running, their whole process groups, also those
    // that ignore SIGTERM; until resume, later runs start nothing.
    TEST(CommandRunnerTest, AStopEndsEveryRunningGroupAndRefusesLaterRuns)
    {
        TestFiles::TempDir dir("command-runner");
        ASSERT_TRUE(dir.valid());
        const std::string plain = dir.file("plain");
        const std::string deaf = dir.file("deaf");
        // Declared before the futures: the destructor of a std::async future waits for its run,
        // which uses the runner by reference.
        CommandRunner runner;
        // The command is copied into the task because the caller's string may be gone before the
        // thread reads it. The limit of 60 s lies well beyond the test, so that the stop and not
        // the time ends the run.
        const auto runInBackground = [&runner](const std::string& command) {
            return std::async(std::launch::async, [&runner, command] { return runner.run(command, 60000, 1024); });
        };
        // $$ is the shell and $! the sleep it started. Recording both lets the test see that the
        // whole group goes, and wait keeps the shell alive until then.
        auto first = runInBackground("sleep 60 & echo $$ $! > " + plain + "; wait");
        // An ignored signal stays ignored in child processes, so neither the shell nor its sleep
        // ends on SIGTERM.
        auto second = runInBackground("trap '' TERM; sleep 60 & echo $$ $! > " + deaf + "; wait");
        // Gone before the futures wait for their runs, whichever way the test leaves.
        const ChildProcesses::EndOnExit endPlain(plain);
        const ChildProcesses::EndOnExit endDeaf(deaf);
        const std::vector<pid_t> plainIds = ChildProcesses::idsIn(plain, 2);
        const std::vector<pid_t> deafIds = ChildProcesses::idsIn(deaf, 2);
        ASSERT_EQ(plainIds.size(), 2u);
        ASSERT_EQ(deafIds.size(), 2u);

        const auto start = Clock::now();
        runner.stop();
        // A bounded wait, since a plain get() would block for the full 60 s if the stop did not
        // work.
        ASSERT_EQ(first.wait_for(kRunnerEndingMargin), std::future_status::ready);
        ASSERT_EQ(second.wait_for(kRunnerEndingMargin), std::future_status::ready);
        EXPECT_EQ(first.get().outcome, Outcome::stopped);
        EXPECT_EQ(second.get().outcome, Outcome::stopped);
        EXPECT_LT(msSinceRunStart(start), kRunnerEndingMargin.count());
        for (pid_t id : {plainIds[0], plainIds[1], deafIds[0], deafIds[1]})
            EXPECT_TRUE(ChildProcesses::isGone(id)) << id;

        // The marker exists only if the command really ran, which the outcome alone would not
        // show.
        const std::string marker = dir.file("marker");
        EXPECT_EQ(runner.run("touch " + marker, 10000, 1024).outcome, Outcome::stopped);
        EXPECT_FALSE(std::filesystem::exists(marker));

        runner.resume();
        EXPECT_TRUE(runner.run("touch " + marker, 10000, 1024).succeeded());
        EXPECT_TRUE(std::filesystem::exists(marker));
    }

    // The process's standard input (the console of an interactive service) is not the command's:
    // a command that reads it ends at once instead of waiting for, or taking, the operator's lines.
    TEST(CommandRunnerTest, ACommandReadsNothingOfTheProcessInput)
    {
        // The write end stays open and nothing is written to it. A cat that inherited this pipe
        // would see neither data nor an end of file and would run into the limit of 2000 ms.
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        const int saved = dup(STDIN_FILENO);
        ASSERT_GE(saved, 0);
        dup2(input[0], STDIN_FILENO);
        CommandRunner runner;
        const CommandRunner::Result result = runner.run("cat; echo done", 2000, 1024);
        // Put back before the checks, so that a failing one cannot leave the test process with the
        // wrong input.
        dup2(saved, STDIN_FILENO);
        for (int fd : {saved, input[0], input[1]})
            close(fd);
        EXPECT_EQ(result.outcome, Outcome::exited) << result.describe();
        EXPECT_EQ(result.output, "done\n");
    }

    TEST(CommandRunnerTest, AQuotedWordReachesTheCommandAsItIs)
    {
        CommandRunner runner;
        // Each word would be split, expanded, run or rejected by the shell if a character of it
        // escaped the quoting. It is handed to printf as an argument of %s, so printf does not
        // interpret it either.
        for (const std::string text : {"plain", "it's", "$(touch /tmp/x) `id` ; & | > *", "", "'\\''", "a\nb"})
        {
            SCOPED_TRACE(text);
            const CommandRunner::Result result =
                runner.run("printf %s " + CommandRunner::shellQuote(text), 10000, 1024);
            EXPECT_TRUE(result.succeeded());
            EXPECT_EQ(result.output, text);
        }
    }
} // namespace
