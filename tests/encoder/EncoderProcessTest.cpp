#include "encoder/EncoderProcess.h"

#include "QStringPrinter.h"
#include "batch/TestEncoder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

class EncoderProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // Starts the stand-in encoder on `script`, with any further arguments after the output.
    bool Start(const QString &script, const QStringList &more = {}) {
        return StartOn(process, script, more);
    }

    // The stand-in, like the encoder, never replaces an output that is there: each start gets a
    // fresh name.
    bool StartOn(EncoderProcess &child, const QString &script, const QStringList &more = {}) {
        QFile::remove(outputPath);
        const QString scriptPath = folder.filePath("script.flv");
        return test::WriteScript(scriptPath, script) &&
               child.Start(QStringList{test::TestEncoderPath(), scriptPath, "-o", outputPath} +
                           more);
    }

    // Polls every millisecond for up to 30 seconds. The condition is asked once more at the end,
    // so one that comes true just at the deadline still counts.
    bool WaitUntil(const std::function<bool()> &done) {
        const QDeadlineTimer deadline(30s);
        while (!done() && !deadline.hasExpired())
            std::this_thread::sleep_for(1ms);
        return done();
    }

    bool WaitForExit() {
        return WaitUntil([this] { return process.ExitCode() != StillActive; });
    }

    // A missing file reads as empty, just like an empty one, so a child that wrote nothing shows
    // up as a failed comparison.
    QByteArray OutputFile() const {
        QFile file(outputPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The order of these members matters: outputPath is built from folder, and process is
    // destroyed first, which ends a running child before its folder is removed.
    QTemporaryDir folder;
    QString outputPath = folder.filePath("out.mp4");
    EncoderProcess process;
};

// The child sleeps on with its end of the pipe open, so a read that waited for more data or for
// the end of the output would hang here.
TEST_F(EncoderProcessTest, AFullChunkIsReadWithoutWaitingForMore) {
    ASSERT_TRUE(Start("fill 1024 A\nsleep 60000\n"));
    ASSERT_TRUE(WaitUntil([this] { return process.BytesWaiting() == 1024; }));

    EXPECT_EQ(process.ReadEncoderOutput(1024), QString(1024, 'A'));
    // With the pipe empty but the child alive, a read returns an empty string at once.
    EXPECT_EQ(process.ReadEncoderOutput(1024), QString());
    EXPECT_EQ(process.ExitCode(), StillActive);

    process.Kill();
    // A child ended by a signal reports 128 plus the signal's number, here 128 + 9 = 137. The
    // status is asked for without waiting first, so it has to be known once Kill returns.
    EXPECT_EQ(process.ExitCode(), 128 + SIGKILL);
}

TEST_F(EncoderProcessTest, OnlyTheLastChunkIsReturned) {
    struct Case {
        quint32 chunkSize;
        QString expected;
    };
    // The 2500 bytes make two full chunks of 1024 and a last one of 452, or two of 1000 and a last
    // one of 500. The C's begin at byte 2000, so both last chunks hold nothing else.
    for (const Case &c : {Case{1024, QString(452, 'C')}, Case{1000, QString(500, 'C')}}) {
        SCOPED_TRACE(c.chunkSize);
        ASSERT_TRUE(Start("fill 1024 A\nfill 976 B\nfill 500 C\n"));
        ASSERT_TRUE(WaitForExit());
        // The output stays in the pipe after the child has ended and can still be read.
        ASSERT_EQ(process.BytesWaiting(), 2500);

        EXPECT_EQ(process.ReadEncoderOutput(c.chunkSize), c.expected);
        // The earlier chunks are dropped, not kept for the next read: one call empties the pipe.
        EXPECT_EQ(process.BytesWaiting(), 0);
        EXPECT_EQ(process.ReadEncoderOutput(c.chunkSize), QString());
    }
}

TEST_F(EncoderProcessTest, OutputIsUtf8UpToTheFirstNul) {
    ASSERT_TRUE(Start(QString::fromUtf8("print Größe 日本 5%\\0hidden\n")));
    ASSERT_TRUE(WaitForExit());
    EXPECT_EQ(process.ReadEncoderOutput(1024), QString::fromUtf8("Größe 日本 5%"));
}

TEST_F(EncoderProcessTest, StdoutAndStderrShareOnePipe) {
    ASSERT_TRUE(Start("print out|\nstderr err\n"));
    ASSERT_TRUE(WaitForExit());
    // One read returns both texts in the order they were written. The bar is part of the printed
    // text, not a separator that is added.
    EXPECT_EQ(process.ReadEncoderOutput(1024), "out|err");
}

TEST_F(EncoderProcessTest, ExitStatusIsKept) {
    struct Case {
        const char *script;
        int exitCode;
    };
    for (const Case &c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"crash", 128 + SIGABRT}}) {
        SCOPED_TRACE(c.script);
        ASSERT_TRUE(Start(c.script));
        ASSERT_TRUE(WaitForExit());
        EXPECT_EQ(process.ExitCode(), c.exitCode);
        // The system hands out a child's exit status only once, when it is reaped, so later calls
        // have to answer from a kept copy.
        EXPECT_EQ(process.ExitCode(), c.exitCode) << "asked a second time";
        // A child that has ended by itself still counts as started.
        EXPECT_TRUE(process.Started());
    }
}

TEST_F(EncoderProcessTest, TheChildGetsOnlyItsStandardDescriptors) {
    ASSERT_TRUE(Start("fds\n"));
    ASSERT_TRUE(WaitForExit());
    // Any further number would be a descriptor leaked from this process, such as an end of the
    // pipe.
    EXPECT_EQ(OutputFile(), "0 1 2");

    ASSERT_TRUE(Start("stdin\n"));
    ASSERT_TRUE(WaitForExit());
    EXPECT_EQ(OutputFile(), "silent pipe");
}

// The child learns how many encoders share the cores: the batch's own count times what this
// process was told by whoever runs several of it; a count that is not one is taken as 1.
TEST_F(EncoderProcessTest, TheChildIsToldHowManyEncodersRunAtOnce) {
    struct Case {
        const char *inherited; // null: unset
        int atOnce;
        const char *told;
    };
    // An inherited 3 with 4 at once gives 3 * 4 = 12. Both "x" and "-5" are taken as 1, so 2 at
    // once stays 2.
    const Case cases[] = {{nullptr, 1, "1"}, {nullptr, 4, "4"}, {"3", 1, "3"},
                          {"3", 4, "12"},    {"x", 2, "2"},     {"-5", 2, "2"}};
    for (const Case &c : cases) {
        if (c.inherited)
            qputenv("KELVARA_JOBS", c.inherited);
        else
            qunsetenv("KELVARA_JOBS");
        EncoderProcess child;
        child.SetJobsAtOnce(c.atOnce);
        ASSERT_TRUE(StartOn(child, "env KELVARA_JOBS\n"));
        ASSERT_TRUE(WaitUntil([&child] { return child.ExitCode() != StillActive; }));
        EXPECT_EQ(OutputFile(), c.told)
            << (c.inherited ? c.inherited : "unset") << " x " << c.atOnce;
    }
    // The environment belongs to the whole test process, so the last case's value must not reach
    // the tests that follow.
    qunsetenv("KELVARA_JOBS");
}

// The encoder's allocator settings go with it, and a user's own stand instead of them.
TEST_F(EncoderProcessTest, TheChildGetsItsAllocatorUnlessTheUserChoseOne) {
    const QByteArray before = qgetenv("GLIBC_TUNABLES");
    // qgetenv returns an empty value both for an unset and for an empty variable, so this flag is
    // needed to restore the right one.
    const bool wasSet = qEnvironmentVariableIsSet("GLIBC_TUNABLES");
    struct Case {
        const char *inherited; // null: unset
        bool ours;
    };
    for (const Case c : {Case{nullptr, true}, Case{"glibc.malloc.arena_max=2", false}}) {
        if (c.inherited)
            qputenv("GLIBC_TUNABLES", c.inherited);
        else
            qunsetenv("GLIBC_TUNABLES");
        EncoderProcess child;
        ASSERT_TRUE(StartOn(child, "env GLIBC_TUNABLES\n"));
        ASSERT_TRUE(WaitUntil([&child] { return child.ExitCode() != StillActive; }));
        const QByteArray told = OutputFile();
        if (c.ours) {
            EXPECT_TRUE(told.contains("glibc.malloc.hugetlb=1")) << told.constData();
            EXPECT_TRUE(told.contains("glibc.malloc.arena_max=1")) << told.constData();
            // The benchmarks that run vostrel themselves give it the same settings.
            QFile benchmarks(KELVARA_SOURCE_DIR "/bench/encoder-allocator.sh");
            ASSERT_TRUE(benchmarks.open(QIODevice::ReadOnly));
            // In the shell, ${NAME-value} uses the value only if NAME is unset, so there too a
            // user's own setting stands. The text has to match exactly, including the order of the
            // settings.
            EXPECT_TRUE(benchmarks.readAll().contains("${GLIBC_TUNABLES-" + told + "}"))
                << "bench/encoder-allocator.sh differs from " << told.constData();
        } else {
            EXPECT_EQ(told, c.inherited);
        }
    }
    if (wasSet)
        qputenv("GLIBC_TUNABLES", before);
    else
        qunsetenv("GLIBC_TUNABLES");
}

TEST_F(EncoderProcessTest, ArgumentsReachTheChildUnchanged) {
    // Each of these would be changed by a shell or by splitting at blanks: quotes, a variable,
    // separators, a wildcard, repeated blanks and a command substitution.
    const QStringList tricky{QString::fromUtf8("it's a \"clip\" ü 日本.flv"),
                             "$HOME",
                             "a;b|c",
                             "*",
                             "  two  blanks ",
                             "`id`"};
    ASSERT_TRUE(Start("args\n", tricky));
    ASSERT_TRUE(WaitForExit());
    EXPECT_EQ(QString::fromUtf8(OutputFile()),
              (QStringList{folder.filePath("script.flv"), "-o", outputPath} + tricky).join('\n') +
                  '\n');
}

TEST_F(EncoderProcessTest, AFailedStartLeavesNothingOpen) {
    // Counted before the attempts, so that a pipe end left open by a failed start shows as a
    // difference.
    const int descriptors = test::OpenDescriptorCount();
    EXPECT_FALSE(process.Start({folder.filePath("missing-encoder")}));
    EXPECT_FALSE(process.Start({}));
    EXPECT_FALSE(process.Started());
    EXPECT_EQ(process.ReadEncoderOutput(1024), QString());
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

// Many children are stopped together: each is asked to end without waiting, and each is then
// ended within the grace period that began when it was asked; one that will not end is killed.
TEST_F(EncoderProcessTest, AskingToEndSendsSigtermOnceAndDoesNotWait) {
    EncoderProcess obeying;
    EncoderProcess refusing;
    // One after the other: both read their script from the same file.
    ASSERT_TRUE(StartOn(obeying, "print ready\nsleep 60000\n"));
    // Once "ready" has arrived the script has been read, and the next start may overwrite it.
    ASSERT_TRUE(WaitUntil([&] { return obeying.BytesWaiting() > 0; }));
    ASSERT_TRUE(StartOn(refusing, "ignore-term\nprint ready\nsleep 60000\n"));
    // Here "ready" also tells that SIGTERM is already being ignored; asked any sooner, the child
    // could still die of it.
    ASSERT_TRUE(WaitUntil([&] { return refusing.BytesWaiting() > 0; }));
    obeying.AskToEnd();
    refusing.AskToEnd();
    EXPECT_EQ(refusing.ExitCode(), StillActive) << "asking does not wait, nor kill";
    ASSERT_TRUE(WaitUntil([&] { return obeying.ExitCode() != StillActive; }));
    EXPECT_EQ(obeying.ExitCode(), 128 + SIGTERM);
    // Ending gracefully has to work both for a child that has already ended and for one that
    // ignores SIGTERM and must be killed.
    obeying.EndGracefully();
    refusing.EndGracefully();
    EXPECT_FALSE(refusing.Started());
    EXPECT_TRUE(test::ChildProcesses().empty());
}

TEST_F(EncoderProcessTest, EveryWayOutReapsARunningChild) {
    using Child = std::unique_ptr<EncoderProcess>;
    struct Case {
        const char *name;
        const char *script;
        std::function<void(Child &)> end;
    };
    // Each way out gets the owning pointer itself, so that the destructor case can reset it. The
    // next start names a program that does not exist, so the old child must go even though no new
    // one takes its place.
    const Case cases[] = {
        {"release", "", [](Child &child) { child->Release(); }},
        {"next start", "", [](Child &child) { child->Start({"/nonexistent"}); }},
        {"end gracefully", "", [](Child &child) { child->EndGracefully(); }},
        {"end gracefully, SIGTERM ignored", "ignore-term\n",
         [](Child &child) { child->EndGracefully(); }},
        {"destructor", "", [](Child &child) { child.reset(); }},
    };
    const int descriptors = test::OpenDescriptorCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Child child = std::make_unique<EncoderProcess>();
        ASSERT_TRUE(StartOn(*child, QString(c.script) + "print ready\nsleep 60000\n"));
        ASSERT_TRUE(WaitUntil([&child] { return child->BytesWaiting() > 0; }));
        const pid_t pid = child->ProcessId();
        c.end(child);
        EXPECT_TRUE(!child || !child->Started());
        EXPECT_TRUE(test::ChildProcesses().empty()) << "a child is left, or not reaped";
        // Signal 0 sends nothing and only asks whether the process exists. A child that has ended
        // but was not reaped still exists, so failure here means it was reaped.
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
    }
}

// A spare of the program is the next start: the start's arguments, descriptors and
// environment reach it as they reach a child started then, and no new process is made.
TEST_F(EncoderProcessTest, ASpareTakesTheNextStartAsANewChildWould) {
    // The empty argument and the repeated blanks would be lost if the arguments were handed to the
    // waiting process as text split at blanks.
    const QStringList tricky{QString::fromUtf8("it's a \"clip\" ü 日本.flv"), "", "  two  blanks "};
    struct Case {
        const char *script;
        QByteArray expected;
    };
    // The last case makes sure that this variable is not visible to the program once it runs its
    // script.
    const Case cases[] = {
        {"args\n", (QStringList{folder.filePath("script.flv"), "-o", outputPath} + tricky)
                           .join('\n')
                           .toUtf8() +
                       '\n'},
        {"fds\n", "0 1 2"},
        {"stdin\n", "silent pipe"},
        {"env KELVARA_ARGUMENTS_ON_STDIN\n", "(unset)"},
    };
    if (!process.StartsSpares())
        GTEST_SKIP() << "KELVARA_JOBS leaves no core for a spare";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        process.PrepareSpare(test::TestEncoderPath());
        ASSERT_TRUE(process.HasSpare());
        const std::vector<pid_t> spare = test::ChildProcesses();
        // The spare is already a running process before any start, and the only child there is.
        ASSERT_EQ(spare.size(), 1u);
        ASSERT_TRUE(Start(c.script, tricky));
        // The same process id proves that the spare itself became the child.
        EXPECT_EQ(process.ProcessId(), spare.front());
        // A spare serves one start, so each case prepares its own.
        EXPECT_FALSE(process.HasSpare());
        ASSERT_TRUE(WaitForExit());
        EXPECT_EQ(process.ExitCode(), 0);
        EXPECT_EQ(OutputFile(), c.expected);
    }
}

// A spare that cannot be the next start gives way to a new child, and is reaped: its program
// file was replaced or changed since it started (an update mid-batch), the start is of
// another program or tells of another number of encoders at once, or the spare has ended.
TEST_F(EncoderProcessTest, ASpareThatCannotTakeTheStartGivesWay) {
    const QString program = folder.filePath("encoder");
    const auto copyProgram = [&] {
        // QFile::copy refuses to overwrite, so the old file goes first. The replacement is
        // therefore a new file with the same content under the same path.
        QFile::remove(program);
        return QFile::copy(test::TestEncoderPath(), program) &&
               QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    };
    struct Case {
        const char *name;
        std::function<void(pid_t spare)> meanwhile;
        QString started;
    };
    const Case cases[] = {
        {"replaced", [&](pid_t) { ASSERT_TRUE(copyProgram()); }, program},
        {"permissions changed",
         [&](pid_t) {
             // Only the owner's write permission is added; the content stays the same, and yet the
             // spare may no longer be used.
             ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ReadOwner |
                                                            QFileDevice::ExeOwner |
                                                            QFileDevice::WriteOwner));
         },
         program},
        {"another program", nullptr, test::TestEncoderPath()},
        {"other encoders at once", [&](pid_t) { process.SetJobsAtOnce(2); }, program},
        {"ended",
         [&](pid_t spare) {
             ::kill(spare, SIGKILL);
             // A killed child stays as a zombie, state Z after the name in parentheses, until its
             // parent reaps it. Waiting for that state makes sure the spare has ended before the
             // start.
             ASSERT_TRUE(WaitUntil([spare] {
                 QFile stat(QString("/proc/%1/stat").arg(spare));
                 return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
             }));
         },
         program},
    };
    if (!process.StartsSpares())
        GTEST_SKIP() << "KELVARA_JOBS leaves no core for a spare";
    const int descriptors = test::OpenDescriptorCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(copyProgram());
        process.PrepareSpare(program);
        const std::vector<pid_t> spare = test::ChildProcesses();
        ASSERT_EQ(spare.size(), 1u);
        // The case without a step changes nothing in between; there only the program being started
        // differs.
        if (c.meanwhile)
            c.meanwhile(spare.front());
        const QString scriptPath = folder.filePath("script.flv");
        ASSERT_TRUE(test::WriteScript(scriptPath, "args\n"));
        QFile::remove(outputPath);
        ASSERT_TRUE(process.Start({c.started, scriptPath, "-o", outputPath}));
        EXPECT_NE(process.ProcessId(), spare.front());
        // The new process must be the only child, so the rejected spare has to be gone by the time
        // Start returns.
        EXPECT_EQ(test::ChildProcesses(), std::vector<pid_t>{process.ProcessId()})
            << "the spare is reaped";
        ASSERT_TRUE(WaitForExit());
        EXPECT_EQ(OutputFile(),
                  (QStringList{scriptPath, "-o", outputPath}.join('\n') + '\n').toUtf8());
        process.Release();
        // The cases share one EncoderProcess, and one of them has set this to 2.
        process.SetJobsAtOnce(1);
        EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
    }
}

// Beside as many other encoders as there are cores, none is started ahead.
TEST_F(EncoderProcessTest, NoSpareWhereTheEncodersTakeTheCores) {
    // 1 << 12 is 4096 encoders at once, meant to exceed the cores of the machine running the test.
    process.SetJobsAtOnce(1 << 12);
    EXPECT_FALSE(process.StartsSpares());
    // Asking for a spare is still allowed here; it just starts nothing.
    process.PrepareSpare(test::TestEncoderPath());
    EXPECT_FALSE(process.HasSpare());
    EXPECT_TRUE(test::ChildProcesses().empty());
}

TEST_F(EncoderProcessTest, NoSpareOutlivesItsOwner) {
    using Owner = std::unique_ptr<EncoderProcess>;
    const std::pair<const char *, std::function<void(Owner &)>> cases[] = {
        {"release the spare", [](Owner &owner) { owner->ReleaseSpare(); }},
        {"destructor", [](Owner &owner) { owner.reset(); }},
    };
    if (!process.StartsSpares())
        GTEST_SKIP() << "KELVARA_JOBS leaves no core for a spare";
    const int descriptors = test::OpenDescriptorCount();
    for (const auto &[name, end] : cases) {
        SCOPED_TRACE(name);
        Owner owner = std::make_unique<EncoderProcess>();
        ASSERT_TRUE(StartOn(*owner, "sleep 60000\n"));
        owner->PrepareSpare(test::TestEncoderPath());
        owner->Release(); // the child, not the spare
        // Release has ended the sleeping child, so the one process left is the spare, which only
        // the case's own step may end.
        EXPECT_EQ(test::ChildProcesses().size(), 1u);
        end(owner);
        EXPECT_TRUE(test::ChildProcesses().empty()) << "a spare is left, or not reaped";
        EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
    }
}

} // namespace
} // namespace kelvara
