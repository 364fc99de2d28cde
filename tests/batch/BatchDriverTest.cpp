#include "batch/BatchDriver.h"

#include "QStringPrinter.h"
#include "batch/OutputFormats.h"
#include "batch/RecordingView.h"
#include "batch/TestEncoder.h"
#include "encoder/EncoderCommand.h"

#include "EventLoop.h"
#include "fixtures/Media.h"
#include "fixtures/Process.h"
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <functional>

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;

const QString Finished = "Conversion successfully, output MP4 files save in the output folder.";

QString CantConvert(const QString &source) {
    return "Can't convert \"" + source + "\".";
}

// GoogleTest takes ownership of the environment, so nothing here deletes it. Initialising this
// namespace-scope variable is what registers it before the tests run; the variable itself is not
// read, hence maybe_unused.
[[maybe_unused]] ::testing::Environment *const qtApplication =
    ::testing::AddGlobalTestEnvironment(new kelvara::test::QtApplication);

using kelvara::test::RunUntil;

class BatchDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(programFolder.isValid() && outputFolder.isValid() && sourceFolder.isValid());
        state.ProgramFolder = programFolder.path() + '/';
        // A symbolic link is enough: reading through it gives the bytes of the target, so the
        // fingerprint taken from the target also fits the file in the program folder.
        ASSERT_TRUE(QFile::link(test::TestEncoderPath(), EncoderPath(state.ProgramFolder)));
        driver = MakeDriver(test::FingerprintOf(test::TestEncoderPath()));
        view.folderAnswer = outputFolder.path();
    }

    std::unique_ptr<BatchDriver> MakeDriver(const Fingerprint &fingerprint) {
        return std::make_unique<BatchDriver>(view, jobs, state, fingerprint, "http://127.0.0.1:9");
    }

    // Adds a local row whose file is a script for the stand-in encoder.
    QString AddRow(const QString &name, const QString &script) {
        // The name may hold a subfolder, as in "sub/a.flv", so the parent folder is created before
        // the script is written. A failed write is reported with EXPECT, since the fatal ASSERT
        // macros cannot be used in a function that returns a value.
        const QString path = sourceFolder.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(test::WriteScript(path, script));
        jobs.AppendRow(JobKind::LocalFile, path);
        return path;
    }

    // A row for each script, named row0.flv, row1.flv, ...; an empty script stands for a
    // watch-page row of a site that is not there.
    void AddRows(const QStringList &scripts) {
        for (int row = 0; row < scripts.size(); ++row) {
            if (scripts[row].isEmpty())
                jobs.AppendRow(JobKind::YouTubePage, "http://127.0.0.1:9/watch?v=a");
            else
                AddRow(QString("row%1.flv").arg(row), scripts[row]);
        }
    }

    QString Output(const QString &name) const { return outputFolder.filePath(name); }

    // Both halves count: the closing message can come before the view goes idle. It is also true
    // before a batch has begun, so it says something only after Convert has been pressed.
    bool BatchOver() const { return !driver->Timer().isActive() && !view.busy; }

    // Presses Convert and runs the event loop until the batch has ended or stopped.
    void RunBatch(std::chrono::seconds limit = std::chrono::seconds(60)) {
        driver->ConvertToolButtonClick();
        // A fatal failure here leaves only RunBatch. The calling test carries on with its own
        // checks, so a batch that hangs is usually followed by further failures.
        ASSERT_TRUE(RunUntil([this] { return BatchOver(); }, limit));
        EXPECT_FALSE(state.PollBusy);
        EXPECT_TRUE(test::ChildProcesses().empty()) << "an encoder is left running or unreaped";
    }

    // Empties the list and the recordings for the next case of a table.
    void Reset() {
        while (jobs.RowCount() > 0)
            jobs.DeleteRow(0);
        // Assigning a new view in place keeps the object the driver works with, but also drops the
        // chosen format, the folder answer and any callback, so a test sets those after Reset. The
        // state and the files in the output folder are not cleared: an "a.mp4" left by one case
        // still occupies that name in the next.
        view = RecordingView();
        view.folderAnswer = outputFolder.path();
    }

    QTemporaryDir programFolder, outputFolder, sourceFolder;
    BatchState state;
    JobListModel jobs;
    RecordingView view;
    // Declared last and so destroyed first, while the view, list, state and folders it works with
    // still exist.
    std::unique_ptr<BatchDriver> driver;
};

TEST_F(BatchDriverTest, AnEmptyListShowsNothing) {
    driver->ConvertToolButtonClick();
    EXPECT_TRUE(view.calls.isEmpty()) << view.calls.join(", ").toStdString();
    EXPECT_TRUE(view.selectedRows.empty());
    EXPECT_FALSE(driver->Timer().isActive());
}

TEST_F(BatchDriverTest, AMissingOrWrongEncoderIsReportedBeforeAnyFolderDialog) {
    AddRow("a.flv", "output 10\n");
    jobs.SetOutput(0, "earlier output");
    Fingerprint wrong = test::FingerprintOf(test::TestEncoderPath());
    // Flipping eight bits guarantees a value that differs from the real one, so the encoder file
    // is present but no longer matches. The second attempt then has the right fingerprint but no
    // file.
    wrong[2].value ^= 0xff;
    const std::unique_ptr<BatchDriver> wrongDriver = MakeDriver(wrong);
    wrongDriver->ConvertToolButtonClick();
    ASSERT_TRUE(QFile::remove(EncoderPath(state.ProgramFolder)));
    driver->ConvertToolButtonClick();

    const QString missed = "error MPEG4 codec files missed, software need re-install.";
    // Two entries in total: both faults give the same message, and the missing "folder dialog"
    // entry shows that the encoder is checked before the user is asked for anything.
    EXPECT_EQ(view.calls, QStringList({missed, missed}));
    EXPECT_EQ(jobs.Output(0), "earlier output");
    EXPECT_EQ(state.CurrentIndex, -1);
}

TEST_F(BatchDriverTest, NoFolderOrAMissingOneStopsBeforeAnyJob) {
    struct Case {
        const char *name;
        std::optional<QString> answer;
        QString message;
        // Cancelling leaves the earlier folder in place, whereas a chosen folder is stored even
        // when it turns out not to exist.
        QString folderAfter;
    };
    const QString missing = outputFolder.filePath("missing");
    const Case cases[] = {
        {"cancelled", std::nullopt, "information Please select a output folder.", "/earlier"},
        {"missing", missing, "error Directory \"" + missing + "\" don't exists.", missing},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        AddRow("a.flv", "output 10\n");
        jobs.SetOutput(0, "earlier output");
        state.OutputFolder = "/earlier";
        view.folderAnswer = c.answer;

        driver->ConvertToolButtonClick();
        EXPECT_EQ(view.calls, QStringList({"folder dialog", c.message}));
        EXPECT_EQ(state.OutputFolder, c.folderAfter);
        // The output of an earlier run survives, because the rows are put back to waiting only
        // once a batch really starts.
        EXPECT_EQ(jobs.Output(0), "earlier output");
        EXPECT_FALSE(driver->Timer().isActive());
        EXPECT_FALSE(QFile::exists(Output("a.mp4")));
    }
}

TEST_F(BatchDriverTest, AFailedRowDoesNotStopTheBatch) {
    AddRow("a.flv", "print 30f (  5%)  0.00fps\\r\noutput 100\n");
    const QString second = AddRow("b.flv", "stderr cannot read the input\nexit 1\n");
    AddRow("c.flv", "output 100\n");
    RunBatch();

    EXPECT_EQ(jobs.Output(0), Output("a.mp4"));
    EXPECT_EQ(jobs.Output(1), QString());
    EXPECT_EQ(jobs.Output(2), Output("c.mp4"));
    EXPECT_EQ(view.errors, QStringList{CantConvert(second)});
    // The closing message follows the last row. Here c.flv converts, so success is announced
    // although b.flv failed in between.
    EXPECT_EQ(view.information, QStringList{Finished});
    EXPECT_EQ(view.selectedRows, std::vector<int>({0, 1, 2}));
    EXPECT_EQ(view.calls.count("busy"), 1) << "busy from the first start to the end";
    EXPECT_EQ(view.calls.last(), "idle");
    EXPECT_EQ(view.calls.count("status Converting"), 3);
    EXPECT_EQ(state.CurrentIndex, -1);
    EXPECT_EQ(state.CurrentOutput, QString());
}

TEST_F(BatchDriverTest, AFailedEncoderLeavesNoOutput) {
    struct Case {
        const char *name;
        const char *script;
    };
    // The first script ends normally but leaves an empty file. The other two write a non-empty
    // output and then crash or exit with 2. So a good exit status and a non-empty file are both
    // required, and in each case the file must be gone afterwards.
    const Case cases[] = {
        {"empty output", "output 0\n"},
        {"crash", "print 30f ( 50%) \\r\noutput 100\ncrash\n"},
        {"non-zero exit", "output 100\nexit 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        const QString source = AddRow("a.flv", c.script);
        RunBatch();
        EXPECT_EQ(view.errors, QStringList{CantConvert(source)});
        EXPECT_TRUE(view.information.isEmpty());
        EXPECT_EQ(jobs.Output(0), QString());
        EXPECT_FALSE(QFile::exists(Output("a.mp4")));
        EXPECT_EQ(view.calls.last(), "idle");
    }
}

// Reads files as an unprivileged user on this thread, so that even root cannot read a file
// whose permissions forbid it.
class ReadAsNobody {
public:
    // setfsuid returns the previous id, which the destructor puts back. It affects file access by
    // the calling thread only, and when root moves to a non-zero id the kernel also takes away the
    // capabilities that let it bypass file permissions.
    ReadAsNobody() : previous_(::setfsuid(65534)) {}
    ~ReadAsNobody() { ::setfsuid(previous_); }
    // Passing -1 changes nothing and returns the current id, which is the way to find out whether
    // the switch worked. A process that is not root cannot switch, but is already bound by file
    // permissions, so it counts as active too.
    bool Active() const { return ::setfsuid(static_cast<uid_t>(-1)) == 65534 || ::geteuid() != 0; }

private:
    int previous_;
};

TEST_F(BatchDriverTest, AnOutputWhoseSizeCannotBeReadCountsAsFailed) {
    // The unprivileged reader still starts the encoder and lets it write the outputs.
    ASSERT_TRUE(QFile::setPermissions(programFolder.path(), QFileDevice::Permissions(0x7755)));
    // The hex digits stand for owner, user, group and others. 0x7755 lets others list and enter a
    // folder, and 0x7777 lets them create files in it as well; a temporary folder starts out open
    // to its owner alone.
    ASSERT_TRUE(QFile::setPermissions(sourceFolder.path(), QFileDevice::Permissions(0x7755)));
    ASSERT_TRUE(QFile::setPermissions(outputFolder.path(), QFileDevice::Permissions(0x7777)));
    const QString first = AddRow("a.flv", "output 100\nunreadable\n");
    AddRow("b.flv", "output 100\n");
    // Convert is pressed before the switch of user, and the rest of the batch, including the check
    // of the first output and the start of the second row, runs inside the block below.
    driver->ConvertToolButtonClick();
    {
        const ReadAsNobody nobody;
        if (!nobody.Active())
            GTEST_SKIP() << "this process cannot read files as another user";
        ASSERT_TRUE(RunUntil([this] { return BatchOver(); }));
    }
    EXPECT_FALSE(state.PollBusy);
    EXPECT_EQ(view.errors, QStringList{CantConvert(first)});
    EXPECT_EQ(jobs.Output(0), QString());
    EXPECT_EQ(jobs.Output(1), Output("b.mp4"));
    EXPECT_EQ(view.information, QStringList{Finished});
}

// Most children write their text and end at once, so their output still waits when the first
// tick comes: the percentage must be read before the job is finished (the final 100).
TEST_F(BatchDriverTest, TheBarFollowsThePercentageOfTheLastChunk) {
    struct Case {
        const char *name;
        const char *script;
        std::vector<int> progress;
    };
    // Each list begins with the 0 set at the start and ends with the 100 of a finished job; a
    // usable percentage adds one entry between them. Thus "(  5%)" gives 0, 5, 100, while 101 and
    // "5x" are ignored. In the last two cases the position decides: a marker behind 2000 bytes is
    // found, but one followed by 2500 more bytes is no longer in the last chunk.
    const Case cases[] = {
        {"status line", "print 30f (  5%)  0.00fps\n", {0, 5, 100}},
        {"read while the encoder runs", "print 30f ( 42%) \\r\nsleep 250\n", {0, 42, 100}},
        {"mencoder line",
         "print Pos:   1.2s   1234f ( 56%) 25.00fps Trem: 0min\\r\n",
         {0, 56, 100}},
        {"zero", "print 30f (  0%)  0.00fps\n", {0, 100}},
        {"above 100", "print 30f (101%)  0.00fps\n", {0, 100}},
        {"not a number", "print 30f ( 5x%)  0.00fps\n", {0, 100}},
        {"no marker", "print Pos:   1.2s   30f\n", {0, 100}},
        {"marker after 2000 bytes", "fill 2000 x\nprint 31f (  9%) \\r\n", {0, 9, 100}},
        {"marker before 2500 bytes", "print 31f (  9%) \\r\nfill 2500 x\n", {0, 100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // The added output makes each case succeed, and without that the final 100 would not be
        // reached.
        AddRow("a.flv", QString(c.script) + "output 10\n");
        RunBatch();
        EXPECT_EQ(view.progress, c.progress);
        EXPECT_TRUE(view.errors.isEmpty());
    }
}

TEST_F(BatchDriverTest, AnEncoderThatCannotStartStopsTheBatch) {
    const QString encoder = EncoderPath(state.ProgramFolder);
    ASSERT_TRUE(QFile::remove(encoder));
    // The link is replaced by a copy, because changing permissions through the link would disable
    // the shared test encoder for the other tests.
    ASSERT_TRUE(QFile::copy(test::TestEncoderPath(), encoder));
    // The content still matches the fingerprint, so the check at Convert passes. Only the missing
    // execute permission makes the start itself fail.
    ASSERT_TRUE(QFile::setPermissions(encoder, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    AddRow("a.flv", "output 10\n");
    AddRow("b.flv", "output 10\n");
    RunBatch();

    EXPECT_EQ(view.errors, QStringList{"Can't convert video."});
    // In this ending the view goes idle before the message, the reverse of the order after a batch
    // that ran to its last row.
    EXPECT_EQ(view.calls.mid(view.calls.size() - 2),
              QStringList({"idle", "error Can't convert video."}));
    EXPECT_EQ(view.selectedRows, std::vector<int>{0});
    // The index stays on the row that could not start instead of going back to -1 as after a
    // finished batch, and the second row was not even selected.
    EXPECT_EQ(state.CurrentIndex, 0);
    EXPECT_EQ(jobs.Output(0), QString());
    EXPECT_EQ(jobs.Output(1), QString());
}

// The end of the batch is announced once, with the counts of the rows it reached, before the
// message box that closes it.
TEST_F(BatchDriverTest, TheEndIsAnnouncedWithItsCountsBeforeTheLastBox) {
    struct Case {
        const char *name;
        QStringList scripts; // a local row each; an empty script stands for a watch-page row
        bool encoderStarts;
        QStringList lastCalls;
    };
    const QString broken = "stderr cannot read the input\nexit 1\n";
    // The counts cover the rows that were reached. The unreadable watch page ends its batch, so
    // "ended 1 1" leaves out the third row, and "ended 0 1" leaves out the second. The case
    // without a working encoder has to be the last one, because it disables the encoder in the
    // program folder and Reset does not restore it.
    const Case cases[] = {
        {"a failed row in the middle",
         {"output 10\n", broken, "output 10\n"},
         true,
         {"ended 2 1", "information " + Finished, "idle"}},
        {"the last row fails",
         {"output 10\n", broken},
         true,
         {"ended 1 1", "error " + CantConvert(sourceFolder.filePath("row1.flv")), "idle"}},
        {"a watch page that cannot be read",
         {"output 10\n", "", "output 10\n"},
         true,
         {"ended 1 1", "error Can't read YouTube webpage \"http://127.0.0.1:9/watch?v=a\".",
          "idle"}},
        {"an encoder that cannot start",
         {"output 10\n", "output 10\n"},
         false,
         {"idle", "ended 0 1", "error Can't convert video."}},
    };
    // Writing the signal into the same list as the view's calls makes their relative order
    // visible. One connection serves all cases, since the driver stays the same and the lambda
    // reaches the view through the fixture.
    QObject::connect(driver.get(), &BatchDriver::BatchEnded, [this](int converted, int failed) {
        view.calls << QString("ended %1 %2").arg(converted).arg(failed);
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        AddRows(c.scripts);
        if (!c.encoderStarts) {
            const QString encoder = EncoderPath(state.ProgramFolder);
            ASSERT_TRUE(QFile::remove(encoder) && QFile::copy(test::TestEncoderPath(), encoder));
            ASSERT_TRUE(
                QFile::setPermissions(encoder, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        RunBatch();
        // The filter counts the entries containing "ended", so a second announcement anywhere in
        // the batch fails the case, not just one near its end.
        EXPECT_EQ(view.calls.filter("ended").size(), 1) << view.calls.join(", ").toStdString();
        EXPECT_EQ(view.calls.mid(view.calls.size() - 3), c.lastCalls);
    }
}

// What each row's Status cell showed, in order, once per change.
class StatusRecorder {
public:
    explicit StatusRecorder(JobListModel &jobs) : jobs_(jobs) {
        // The lambda holds a pointer to this recorder while the model lives on, so the connection
        // is kept and cut in the destructor. Without that, the next case's changes would reach a
        // destroyed object.
        connection_ = QObject::connect(&jobs, &QAbstractItemModel::dataChanged,
                                       [this](const QModelIndex &first, const QModelIndex &last) {
                                           // One signal may cover a range of rows, so each row in
                                           // it is looked at.
                                           for (int row = first.row(); row <= last.row(); ++row)
                                               Note(row);
                                       });
    }
    ~StatusRecorder() { QObject::disconnect(connection_); }
    // A copy would hold the same connection and cut it when destroyed, while the lambda still
    // served the original.
    StatusRecorder(const StatusRecorder &) = delete;
    StatusRecorder &operator=(const StatusRecorder &) = delete;

    // A row that never changed yields an empty list, without an entry being added to the map.
    QStringList Shown(int row) const { return shown_.value(row); }

private:
    void Note(int row) {
        const QString text = jobs_.data(jobs_.index(row, JobListModel::StatusColumn)).toString();
        QStringList &shown = shown_[row];
        // The signal also comes for changes that leave this cell's text alone, so a text equal to
        // the last one noted is skipped.
        if (shown.isEmpty() || shown.last() != text)
            shown << text;
    }
    JobListModel &jobs_;
    QMap<int, QStringList> shown_;
    QMetaObject::Connection connection_;
};

// Each row's states through a batch, as the Status column shows them; a batch first puts every
// row back to waiting.
TEST_F(BatchDriverTest, EachRowGoesThroughItsStates) {
    struct Case {
        const char *name;
        QStringList scripts; // a local row each; an empty script stands for a watch-page row
        int stopAtRow;       // the batch is stopped once this row converts; -1: never
        QList<QStringList> shown;
        QStringList reasons; // of the rows that failed, in order: how each begins
    };
    const QString good = "print 30f ( 41%) \\r\noutput 10\n";
    // Status lines between the messages, as the encoder writes them, and its last word
    // without a newline.
    const QString corrupt = "print 30f ( 20%) \\r\nstderr vostrel: a first problem\\n\n"
                            "print Pos: 1.2s 31f\\r\nstderr vostrel: the last word\nexit 1\n";
    // The output is written before the long sleep, so the row is stopped with something already
    // produced, and it still must end up without an output.
    const QString slow = "output 10\nsleep 60000\n";
    const Case cases[] = {
        {"a good row", {good}, -1, {{"Waiting", "Converting 0 %", "Converting 41 %", "Done"}}, {}},
        {"a corrupt row between good ones",
         {good, corrupt, good},
         -1,
         {{"Waiting", "Converting 0 %", "Converting 41 %", "Done"},
          {"Waiting", "Converting 0 %", "Converting 20 %", "Failed"},
          {"Waiting", "Converting 0 %", "Converting 41 %", "Done"}},
         {"vostrel: the last word"}},
        {"a refused download ends the batch",
         {good, "", good},
         -1,
         {{"Waiting", "Converting 0 %", "Converting 41 %", "Done"},
          {"Waiting", "Downloading 0 %", "Failed"},
          {"Waiting"}},
         {"Failed to connect to 127.0.0.1 port 9"}}, // and how long the attempt took
        {"stopped midway",
         {good, slow, good},
         1,
         {{"Waiting", "Converting 0 %", "Converting 41 %", "Done"},
          {"Waiting", "Converting 0 %", "Stopped"},
          {"Waiting"}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        AddRows(c.scripts);
        // Outputs are set before the recorder exists, so these changes are not noted. The first
        // "Waiting" in each list therefore comes from the batch putting the row back, even for
        // rows that it does not reach.
        for (int row = 0; row < jobs.RowCount(); ++row)
            jobs.SetOutput(row, "an earlier output");
        const StatusRecorder recorder(jobs);
        driver->ConvertToolButtonClick();
        if (c.stopAtRow >= 0) {
            ASSERT_TRUE(RunUntil([&] {
                // The state alone is not enough: waiting for a child process as well makes sure
                // that the stop meets a running encoder.
                return jobs.State(c.stopAtRow) == RowState::Converting &&
                       !test::ChildProcesses().empty();
            }));
            driver->StopConversion();
        }
        ASSERT_TRUE(RunUntil([this] { return BatchOver(); }));
        EXPECT_TRUE(test::ChildProcesses().empty());

        for (int row = 0; row < c.scripts.size(); ++row) {
            SCOPED_TRACE(row);
            EXPECT_EQ(recorder.Shown(row), c.shown[row]);
            // The two sides must agree in both directions: a finished row has an output, and a
            // failed, stopped or waiting one has lost the earlier output.
            EXPECT_EQ(jobs.Output(row).isEmpty(), jobs.State(row) != RowState::Done);
            if (jobs.State(row) == RowState::Failed) {
                // No case has more than one failed row, so the first error belongs to it.
                EXPECT_EQ(jobs.Failure(row).Text(), view.errors.value(0));
                // The tooltip prefers the encoder's reason and falls back to the general message
                // when there is none.
                EXPECT_EQ(jobs.data(jobs.index(row, JobListModel::StatusColumn), Qt::ToolTipRole),
                          jobs.Failure(row).Reason.isEmpty() ? jobs.Failure(row).Text()
                                                             : jobs.Failure(row).Reason);
            }
        }
        // Fatal on purpose: the loop below indexes both lists with the same number.
        ASSERT_EQ(view.reasons.size(), c.reasons.size()) << view.reasons.join('\n').toStdString();
        for (qsizetype i = 0; i < c.reasons.size(); ++i)
            EXPECT_TRUE(view.reasons[i].startsWith(c.reasons[i])) << view.reasons[i].toStdString();
    }
}

// A failed row's reason is the encoder's last line that is not a status line, and its end when
// the line is endless.
TEST_F(BatchDriverTest, AFailedRowsReasonIsTheEncodersLastLine) {
    struct Case {
        const char *name;
        QString script;
        QString reason;
    };
    const QString last = "vostrel: the last word";
    // Status lines and blank lines are passed over, so the last real line wins even when others
    // follow it. The last case has no newline at all: 3000 x and then 22 characters of text. Its
    // reason keeps the final 1024 characters, which are 1002 x followed by the text.
    const Case cases[] = {
        {"one line", "stderr vostrel: the last word\\n\nexit 1\n", last},
        {"status lines around it",
         "print 30f (  5%) \\r\nstderr vostrel: the last word\\n\nprint 31f ( 6%) \\r\nexit 1\n",
         last},
        {"blank lines after it", "stderr vostrel: the last word\\n \\n\\n\nexit 1\n", last},
        {"only status lines", "print 30f (  5%) \\r\nexit 1\n", ""},
        {"nothing said", "exit 1\n", ""},
        {"across reads, at the end of an endless line",
         "fill 3000 x\nstderr vostrel: the last word\nexit 1\n",
         QString(1024 - last.size(), 'x') + last},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        AddRow("a.flv", c.script);
        RunBatch();
        EXPECT_EQ(view.reasons, QStringList{c.reason});
        EXPECT_EQ(jobs.Failure(0).Reason, c.reason);
    }
}

TEST_F(BatchDriverTest, TheOutputColumnHoldsTheMadeNamesAndTheEncoderGetsThemIntact) {
    for (const char *taken : {"a.psp.mp4", "a(1).psp.mp4"})
        ASSERT_TRUE(test::WriteScript(Output(taken), "taken"));
    // With this format the outputs end in ".psp.mp4", and the same number is given to
    // EncoderOptions below to build the arguments expected in the files.
    view.format = 4;
    // Quotes, a dollar sign, backticks, spaces and non-ASCII letters would be altered if the
    // command went through a shell or a wrong encoding.
    const QString odd = QString::fromUtf8("it's a \"clip\" $HOME `id` ü 日本.flv");
    // A braced list is evaluated from left to right, so the rows are added in the order of the
    // expected names.
    const QString sources[] = {AddRow("a.flv", "args\n"), AddRow("sub/a.flv", "args\n"),
                               AddRow(odd, "args\n")};
    // Two names are taken, so the first row gets number 2. The second row has the same base name
    // in another folder and must step over the first row's output as well, which gives number 3.
    const QString expected[] = {
        Output("a(2).psp.mp4"), Output("a(3).psp.mp4"),
        Output(QString::fromUtf8("it's a \"clip\" $HOME `id` ü 日本.psp.mp4"))};
    RunBatch();

    EXPECT_TRUE(view.errors.isEmpty()) << view.errors.join('\n').toStdString();
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(jobs.Output(row), expected[row]);
        QFile written(expected[row]);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        // The "args" script makes the encoder write the arguments it received, one per line. The
        // first element of the built list is the program itself, so it is left out of the
        // comparison.
        const QStringList arguments = BuildEncoderArguments(state.ProgramFolder, sources[row],
                                                            expected[row], EncoderOptions(4));
        EXPECT_EQ(QString::fromUtf8(written.readAll()), arguments.mid(1).join('\n') + '\n');
    }
}

TEST_F(BatchDriverTest, RowsWithoutAFreeNameFailAndTheBatchGoesOn) {
    // Takes "a.mp4" and "a(1).mp4" up to "a(100000).mp4", 100001 names in all, after which the
    // search for a free name gives up. Empty files are enough, since a name counts as taken
    // whatever the file holds.
    for (int i = 0; i <= 100000; ++i) {
        const QByteArray name =
            QFile::encodeName(Output(i == 0 ? QString("a.mp4") : QString("a(%1).mp4").arg(i)));
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const QString first = AddRow("a.flv", "output 10\n");
    AddRow("b.flv", "output 10\n");
    const QString last = AddRow("sub/a.flv", "output 10\n");
    RunBatch();

    // Both inputs called a.flv want the same exhausted names, while b.flv between them is
    // unaffected.
    EXPECT_EQ(view.errors, QStringList({CantConvert(first), CantConvert(last)}));
    EXPECT_EQ(jobs.Output(0), QString());
    EXPECT_EQ(jobs.Output(1), Output("b.mp4"));
    EXPECT_EQ(jobs.Output(2), QString());
    EXPECT_TRUE(view.information.isEmpty()) << "the last row failed";
    EXPECT_EQ(view.selectedRows, std::vector<int>({0, 1, 2}));
    EXPECT_EQ(state.CurrentIndex, -1);
}

TEST_F(BatchDriverTest, ShutdownEndsARunningJobAndRemovesItsFiles) {
    struct Case {
        const char *name;
        const char *script;
    };
    const Case cases[] = {
        {"encoder running", "output 10\nsleep 60000\n"},
        {"encoder ignoring SIGTERM", "ignore-term\noutput 10\nsleep 60000\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        AddRow("a.flv", c.script);
        driver->ConvertToolButtonClick();
        // The partial file appears only when the encoder is at work, so the shutdown is sure to
        // interrupt a job with something to clean up.
        ASSERT_TRUE(RunUntil([this] {
            return !QDir(outputFolder.path()).entryList({"a.mp4.vostrel-*.part"}).isEmpty();
        }));
        // Plays the part of a downloaded video that is still recorded in the state; the shutdown
        // has to delete it together with the encoder's files.
        state.TempDownload = sourceFolder.filePath("download.flv");
        ASSERT_TRUE(test::WriteScript(state.TempDownload, "video"));

        driver->Shutdown();
        EXPECT_TRUE(test::ChildProcesses().empty());
        EXPECT_FALSE(driver->Timer().isActive());
        // Hidden and system entries are included, because an ordinary listing could overlook a
        // leftover.
        EXPECT_TRUE(
            QDir(outputFolder.path())
                .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            << "the partial file and the name's marker are gone";
        EXPECT_FALSE(QFile::exists(state.TempDownload));
    }
}

TEST_F(BatchDriverTest, ShutdownKeepsFinishedOutputs) {
    AddRow("a.flv", "output 10\n");
    RunBatch();
    // After a finished batch there is no job to undo, so a shutdown must not touch the output that
    // the row already owns.
    driver->Shutdown();
    EXPECT_EQ(jobs.Output(0), Output("a.mp4"));
    EXPECT_TRUE(QFile::exists(Output("a.mp4")));
}

// Something else in the program (a library's own child handling) collects the encoder first,
// so its exit status is lost: the file it left decides.
TEST_F(BatchDriverTest, AStatusCollectedElsewhereLeavesTheFileToDecide) {
    struct Case {
        const char *name;
        const char *script;
        bool converted;
    };
    const Case cases[] = {
        {"a complete output is kept", "output 10\nsleep 200\n", true},
        {"an empty output still fails", "output 0\nsleep 200\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // Reset leaves files alone, and an "a.mp4" kept by the first case would push the second
        // one to another name.
        QFile::remove(Output("a.mp4"));
        const QString source = AddRow("a.flv", c.script);
        driver->ConvertToolButtonClick();
        ASSERT_TRUE(RunUntil([] { return test::ChildProcesses().size() == 1; }));
        const pid_t encoder = test::ChildProcesses().front();
        int status = 0;
        // The script's sleep keeps the encoder alive long enough to be found here. No events are
        // handled while this call blocks, so the driver cannot collect the status first and later
        // finds the child already gone.
        ASSERT_EQ(::waitpid(encoder, &status, 0), encoder);
        ASSERT_TRUE(RunUntil([this] { return BatchOver(); }));

        EXPECT_EQ(jobs.Output(0), c.converted ? Output("a.mp4") : QString());
        EXPECT_EQ(QFile::exists(Output("a.mp4")), c.converted);
        EXPECT_EQ(view.errors, c.converted ? QStringList() : QStringList{CantConvert(source)});
        EXPECT_EQ(view.information, c.converted ? QStringList{Finished} : QStringList());
    }
}

TEST_F(BatchDriverTest, ALongBatchKeepsItsDescriptorsAndLeavesNoZombie) {
    constexpr int Rows = 300;
    for (int row = 0; row < Rows; ++row)
        AddRow(QString("clip%1.flv").arg(row), "print 30f ( 50%) \\r\noutput 1\n");
    std::vector<int> descriptors;
    std::vector<size_t> children;
    // Takes its samples as each row is selected, before that row's own encoder runs, so a
    // descriptor or process left over from the previous row shows in the numbers.
    view.onSelectRow = [&] {
        descriptors.push_back(test::OpenDescriptorCount());
        children.push_back(test::ChildProcesses().size());
    };
    // Pending events are handled first, so that descriptors opened or closed by them do not
    // disturb the starting count.
    QCoreApplication::processEvents();
    const int before = test::OpenDescriptorCount();

    // Three hundred encoders take 25 s under the sanitizers alone, more beside other tests.
    RunBatch(std::chrono::minutes(5));

    EXPECT_TRUE(view.errors.isEmpty());
    EXPECT_EQ(jobs.Output(Rows - 1), Output(QString("clip%1.mp4").arg(Rows - 1)));
    ASSERT_EQ(descriptors.size(), size_t(Rows));
    // The first sample is left out because the first start may open descriptors that then stay for
    // the whole batch. The remaining 299 must equal the second sample, so even one leaked
    // descriptor per row would be noticed.
    EXPECT_EQ(std::count(descriptors.begin() + 1, descriptors.end(), descriptors[1]), Rows - 1)
        << "every start after the first finds the same descriptors open";
    // From the second row on, the encoder started ahead for the row waits, where one is.
    std::vector<size_t> expected(Rows, EncoderProcess().StartsSpares() ? 1u : 0u);
    // Nothing has been started ahead when the first row is selected, so its count is zero whether
    // or not spare encoders are in use.
    expected.front() = 0u;
    EXPECT_EQ(children, expected) << "every finished encoder is reaped before the next starts";
    driver->Shutdown();
    // After the shutdown, whatever the batch held open between rows must be closed too, bringing
    // the count back to where it began.
    EXPECT_EQ(test::OpenDescriptorCount(), before);
    EXPECT_TRUE(test::ChildProcesses().empty());
}

// The real encoder on real FLV files, once it is built and converts.
class RealEncoderBatchTest : public BatchDriverTest {
protected:
    void SetUp() override {
        const QString encoder = QStringLiteral(KELVARA_PROGRAM_DIR "/vostrel.dll");
        ASSERT_TRUE(QFileInfo(encoder).isExecutable())
            << "vostrel.dll is not built in " << KELVARA_PROGRAM_DIR;
        ASSERT_TRUE(programFolder.isValid() && outputFolder.isValid() && sourceFolder.isValid());
        state.ProgramFolder = programFolder.path() + '/';
        ASSERT_TRUE(QFile::link(encoder, EncoderPath(state.ProgramFolder)));
        driver = MakeDriver(test::FingerprintOf(encoder));
        view.folderAnswer = outputFolder.path();

        clip = sourceFolder.filePath("clip.flv");
        ASSERT_TRUE(fixtures::MakeFlv(clip, 2, "320x240"));
        QProcess probe;
        // The trial output goes to the source folder, so the output folder is still empty when a
        // test compares its whole listing.
        const QString probeOutput = sourceFolder.filePath("probe.mp4");
        const QStringList arguments =
            BuildEncoderArguments(state.ProgramFolder, clip, probeOutput, EncoderOptions(0));
        // Converts a clip once, outside the driver. An encoder that does not work at all is then
        // reported here with its own error text, and not as a puzzling failure of a batch check.
        probe.start(arguments[0], arguments.mid(1));
        probe.waitForFinished(120000);
        ASSERT_TRUE(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0 &&
                    QFileInfo(probeOutput).size() > 0)
            << "vostrel.dll cannot convert an FLV file: "
            << probe.readAllStandardError().toStdString();
    }

    static QString FormatName(const QString &path) {
        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-show_entries", "format=format_name", "-of",
                                "default=nw=1:nk=1", path});
        probe.waitForFinished();
        return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    }

    // A clip that takes the encoder long enough to be caught at work.
    QString LongClip() {
        // Made on first use and then reused, so the cases of one test share a single clip.
        const QString path = sourceFolder.filePath("long.flv");
        if (!QFile::exists(path)) {
            EXPECT_TRUE(fixtures::MakeFlv(path, 30, "320x240"));
        }
        return path;
    }

    // The encoder's partial files in the output folder.
    QStringList Partials() const {
        return QDir(outputFolder.path()).entryList({"*.vostrel-*.part"}, QDir::Files);
    }

    QStringList OutputEntries() const {
        return QDir(outputFolder.path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    // The encoder that converts row 0, caught once its partial file ("NAME.vostrel-PID.part")
    // shows; -1 if it never does.
    pid_t EncoderAtWork() {
        // The wait also ends when the batch does, so an encoder that finishes or fails early gives
        // -1 at once and not after the full time limit.
        if (!RunUntil([this] { return !Partials().isEmpty() || BatchOver(); }) ||
            Partials().size() != 1)
            return -1;
        const QString partial = Partials().front();
        // In "long.mp4.vostrel-4321.part" the marker "vostrel-" begins at 9, so the number begins
        // at 17. The name has 26 characters, and 26 - 5 - 17 leaves the 4 digits before ".part".
        const qsizetype from = partial.lastIndexOf("vostrel-") + 8;
        const pid_t encoder = partial.mid(from, partial.size() - 5 - from).toInt();
        const std::vector<pid_t> children = test::ChildProcesses();
        // The number is returned only if it is one of this process's children, since the callers
        // go on to send signals to it.
        return std::count(children.begin(), children.end(), encoder) == 1 ? encoder : -1;
    }

    QString clip;
};

// A file-size limit for what this process starts while it lives: the encoder inherits it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Only the soft limit is lowered. The hard limit stays as it was, so even an unprivileged
        // process can raise the soft one again in the destructor.
        const rlimit limit{bytes, previous_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &previous_); }
    // A copy would restore the old limit a second time, possibly while another limit is in force.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit previous_{};
};

TEST_F(RealEncoderBatchTest, ConvertsFlvFilesAndReportsABrokenOne) {
    const QString odd =
        sourceFolder.filePath(QString::fromUtf8("it's a \"clip\" $HOME ü 日本.flv"));
    ASSERT_TRUE(QFile::copy(clip, odd));
    // The file starts with the letters FLV but holds no usable stream, and it sits between two
    // good rows to show that the batch carries on past it.
    const QString broken = sourceFolder.filePath("broken.flv");
    ASSERT_TRUE(test::WriteScript(broken, "FLV but not really"));
    jobs.AppendRow(JobKind::LocalFile, clip);
    jobs.AppendRow(JobKind::LocalFile, broken);
    jobs.AppendRow(JobKind::LocalFile, odd);
    RunBatch();

    EXPECT_EQ(view.errors, QStringList{CantConvert(broken)});
    EXPECT_EQ(view.information, QStringList{Finished});
    EXPECT_EQ(jobs.Output(0), Output("clip.mp4"));
    EXPECT_EQ(jobs.Output(2), Output(QString::fromUtf8("it's a \"clip\" $HOME ü 日本.mp4")));
    for (int row : {0, 2}) {
        SCOPED_TRACE(row);
        EXPECT_GT(QFileInfo(jobs.Output(row)).size(), 0);
        // ffprobe names the whole family of related containers in one comma-separated list, so the
        // check looks for "mp4" within it.
        EXPECT_TRUE(FormatName(jobs.Output(row)).contains("mp4"));
    }
    EXPECT_FALSE(QFile::exists(Output("broken.mp4")));
}

// An encoder that will not end when asked is killed, and so cannot remove its partial file:
// the batch removes exactly that file, named after the row's output and the encoder's id. The
// kept name goes with it only while it is the partial file itself, as an encoder killed while
// putting its output in place leaves it; anything else there came from the output's name.
TEST_F(RealEncoderBatchTest, ThePartialFileOfAKilledEncoderIsRemovedAndNothingElse) {
    struct Case {
        const char *name;
        // How the encoder is brought down. The first case lets the batch discover the death and
        // report the row as failed; the second goes through the shutdown, which reports no error.
        std::function<void(pid_t)> kill;
        QStringList errors;
        bool keptIsThePartial; // the kept name is a second link to the partial file
    };
    const QString source = LongClip();
    const Case cases[] = {
        {"encoder killed outright",
         [this](pid_t encoder) {
             ::kill(encoder, SIGKILL);
             EXPECT_TRUE(RunUntil([this] { return BatchOver(); }));
         },
         {CantConvert(source)},
         true},
        // A stopped encoder cannot take SIGTERM within its grace second.
        {"shut down while the encoder hangs",
         [this](pid_t encoder) {
             ::kill(encoder, SIGSTOP);
             driver->Shutdown();
         },
         {},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // The folder is emptied before each case, because the final check compares the complete
        // listing.
        for (const QString &entry : OutputEntries())
            ASSERT_TRUE(QFile::remove(Output(entry)));
        jobs.AppendRow(JobKind::LocalFile, source);
        driver->ConvertToolButtonClick();
        const pid_t encoder = EncoderAtWork();
        ASSERT_GT(encoder, 0) << "the encoder was not caught at work";
        ASSERT_EQ(Partials(), QStringList{QString("long.mp4.vostrel-%1.part").arg(encoder)});
        // Names that come close to the partial file's: another process id, another output and an
        // added suffix. A removal by a loose pattern would take one of them along.
        QStringList others = {QString("long.mp4.vostrel-%1.part").arg(encoder + 1),
                              QString("other.mp4.vostrel-%1.part").arg(encoder),
                              QString("long.mp4.vostrel-%1.part.kept").arg(encoder)};
        for (const QString &other : others)
            ASSERT_TRUE(test::WriteScript(Output(other), "not the encoder's"));
        const QString kept = QString("long.mp4.vostrel-%1.kept").arg(encoder);
        if (c.keptIsThePartial) {
            // A hard link makes the kept name the very same file as the partial one. In the other
            // case the same name holds separate content, which has to survive.
            ASSERT_EQ(::link(QFile::encodeName(Output(Partials().value(0))).constData(),
                             QFile::encodeName(Output(kept)).constData()),
                      0);
        } else {
            ASSERT_TRUE(test::WriteScript(Output(kept), "what stood at the output's name"));
            others << kept;
        }

        c.kill(encoder);
        EXPECT_TRUE(test::ChildProcesses().empty());
        EXPECT_EQ(view.errors, c.errors);
        QStringList expected = others;
        // QDir lists entries sorted by name, so the expected names are put in order too.
        expected.sort();
        EXPECT_EQ(OutputEntries(), expected);
    }
}

// A user, a sync tool or another program puts a file at the output's name, or over the name's
// marker, while the row runs: it is kept byte for byte however the row ends, and the encoder's
// output never replaces it. A conversion that completes is kept too, at the next free name.
TEST_F(RealEncoderBatchTest, AFileSwappedInWhileTheRowRunsIsKeptByteForByte) {
    struct Case {
        const char *name;
        const char *swapped;            // which name gets the user's file
        std::function<void(pid_t)> end; // how the row ends
        const char *output;             // where the row still gets its output; null: nowhere
    };
    const QString source = LongClip();
    // Three ways for the row to end: the program shuts down, the encoder dies, or the conversion
    // runs to its end. Each is tried with the user's file at the output name and again over the
    // marker.
    const auto stop = [this](pid_t) { driver->Shutdown(); };
    const auto fail = [this](pid_t encoder) {
        ::kill(encoder, SIGKILL);
        EXPECT_TRUE(RunUntil([this] { return BatchOver(); }));
    };
    const auto complete = [this](pid_t) { EXPECT_TRUE(RunUntil([this] { return BatchOver(); })); };
    const Case cases[] = {
        {"at the output name, then stopped", "long.mp4", stop, nullptr},
        {"at the output name, then the encoder fails", "long.mp4", fail, nullptr},
        {"at the output name, then the encoder completes", "long.mp4", complete, "long(1).mp4"},
        {"over the marker, then stopped", "long.mp4.kelvara.part", stop, nullptr},
        {"over the marker, then the encoder fails", "long.mp4.kelvara.part", fail, nullptr},
        {"over the marker, then the encoder completes", "long.mp4.kelvara.part", complete,
         "long.mp4"},
    };
    QByteArray users(100000, '\0');
    // The pattern shifts by one every 97 bytes: byte 97 is 97 * 31 + 1 = 3008, stored as 192.
    // Lost, moved or overwritten stretches therefore change the comparison, which a file of equal
    // bytes would hide.
    for (int i = 0; i < users.size(); ++i)
        users[i] = static_cast<char>(i * 31 + i / 97);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        for (const QString &entry : OutputEntries())
            ASSERT_TRUE(QFile::remove(Output(entry)));
        jobs.AppendRow(JobKind::LocalFile, source);
        driver->ConvertToolButtonClick();
        const pid_t encoder = EncoderAtWork();
        ASSERT_GT(encoder, 0) << "the encoder was not caught at work";
        // Removing first creates a new file at that name and does not write into the one already
        // there. The result is not checked, because the name may well be free.
        QFile::remove(Output(c.swapped));
        ASSERT_TRUE(test::WriteScript(Output(c.swapped), QString::fromLatin1(users)));
        // The bytes are read back from disk, because writing them as text may encode them
        // differently from the array above.
        const QByteArray swapped = [&] {
            QFile file(Output(c.swapped));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();

        c.end(encoder);
        EXPECT_TRUE(test::ChildProcesses().empty());
        QFile kept(Output(c.swapped));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << "the user's file is gone";
        EXPECT_TRUE(kept.readAll() == swapped) << "the user's file changed";
        // Whatever happens to the row, the user's file stays. Only a completed conversion adds a
        // second entry: "long(1).mp4" when the output name is occupied, or "long.mp4" itself when
        // just the marker was replaced.
        QStringList expected{c.swapped};
        if (c.output != nullptr)
            expected << c.output;
        expected.sort();
        EXPECT_EQ(OutputEntries(), expected) << "nothing partial is left";
        EXPECT_EQ(jobs.Output(0), c.output != nullptr ? Output(c.output) : QString());
        if (c.output != nullptr) {
            EXPECT_EQ(jobs.State(0), RowState::Done);
        }
    }
}

// A row whose input has gone fails before any encoder is started, with the row's message, and
// the batch goes on.
TEST_F(BatchDriverTest, AMissingInputFailsItsRowBeforeAnyEncoderStarts) {
    const QString started = sourceFolder.filePath("started");
    const QString encoderFile = EncoderPath(state.ProgramFolder);
    ASSERT_TRUE(QFile::remove(encoderFile));
    ASSERT_TRUE(test::WriteScript(encoderFile, "#!/bin/sh\n#" + QString(2048, 'x') +
                                                   "\necho \"$1\" >> '" + started + "'\nexec " +
                                                   test::TestEncoderPath() + " \"$@\"\n"));
    ASSERT_TRUE(QFile::setPermissions(encoderFile, QFile::ReadOwner | QFile::ExeOwner));
    // The wrapper has different content, so the driver needs a new fingerprint or it would refuse
    // the encoder at Convert.
    driver = MakeDriver(test::FingerprintOf(encoderFile));
    const QString missing = sourceFolder.filePath("missing.flv");
    const QString folder = sourceFolder.filePath("folder.flv");
    // A folder named like a video exists but is not a file, so checking mere existence would let
    // this row through.
    ASSERT_TRUE(QDir().mkpath(folder));
    jobs.AppendRow(JobKind::LocalFile, missing);
    jobs.AppendRow(JobKind::LocalFile, folder);
    const QString present = AddRow("present.flv", "output 10\n");
    RunBatch();

    EXPECT_EQ(view.errors, QStringList({CantConvert(missing), CantConvert(folder)}));
    EXPECT_EQ(jobs.Output(2), Output("present.mp4"));
    QFile log(started);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(log.readAll()), present + '\n') << "one encoder, for the last row";
    EXPECT_EQ(QDir(outputFolder.path())
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList{"present.mp4"});
}

// A folder that refuses the output, goes away or fills up fails its row like any failed
// conversion, leaves nothing partial, and the batch goes on.
TEST_F(RealEncoderBatchTest, AnOutputFolderThatFailsMidBatchFailsOnlyItsRow) {
    // Each case breaks the output folder in one place, before Convert, by a limit on the encoder
    // or during the first row, and where needed repairs it in time for the second row. The first
    // row must fail and the second must convert.
    struct Case {
        const char *name;
        std::function<void()> before;      // breaks the folder before Convert
        rlim_t fileSizeLimit;              // for the first row's encoder; 0: none
        std::function<void(pid_t)> midRow; // breaks it while the first row converts
        std::function<void()> mend;        // as the second row begins
    };
    const QString folder = outputFolder.path();
    const QString encoderFile = EncoderPath(state.ProgramFolder);
    const auto readOnly = [&] {
        // The assertions in this lambda return from the lambda alone, and the case then goes on to
        // its own checks.
        ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        if (::geteuid() != 0)
            return;
        // Root writes into any folder; the encoder runs without that power instead.
        ASSERT_TRUE(QFile::remove(encoderFile));
        ASSERT_TRUE(test::WriteScript(
            encoderFile, "#!/bin/sh\n#" + QString(2048, 'x') +
                             "\nexec setpriv --inh-caps=-all "
                             "--bounding-set=-dac_override,-dac_read_search,-fowner -- " +
                             QStringLiteral(KELVARA_PROGRAM_DIR "/vostrel.dll") + " \"$@\"\n"));
        ASSERT_TRUE(QFile::setPermissions(encoderFile, QFile::ReadOwner | QFile::ExeOwner));
        driver = MakeDriver(test::FingerprintOf(encoderFile));
    };
    const Case cases[] = {
        {"read-only folder", readOnly, 0, nullptr,
         [&] {
             QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
         }},
        {"folder removed mid-row", nullptr, 0,
         [&](pid_t encoder) {
             ::kill(encoder, SIGSTOP); // so that it cannot finish before the folder is gone
             EXPECT_TRUE(QDir(folder).removeRecursively());
             ::kill(encoder, SIGCONT);
         },
         [&] { QDir().mkpath(folder); }},
        {"disk full", nullptr, 64 * 1024, nullptr, nullptr},
    };
    const QString first = sourceFolder.filePath("first.flv");
    ASSERT_TRUE(QFile::copy(LongClip(), first));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        jobs.AppendRow(JobKind::LocalFile, first);
        jobs.AppendRow(JobKind::LocalFile, clip);
        if (c.before)
            c.before();
        // Set after Reset, which replaces the view and its callbacks. The current index is already
        // 1 when the second row is selected, so the repair comes before that row needs the folder.
        view.onSelectRow = [&] {
            if (state.CurrentIndex == 1 && c.mend)
                c.mend();
        };
        {
            // The limit ends with this block. The encoder started by the click inherits it and
            // keeps it, while a process started afterwards runs with the normal one. Writing past
            // 65536 bytes then fails much as on a full disk.
            std::optional<FileSizeLimit> limit;
            if (c.fileSizeLimit > 0)
                limit.emplace(c.fileSizeLimit);
            driver->ConvertToolButtonClick();
        }
        if (c.midRow) {
            const pid_t encoder = EncoderAtWork();
            ASSERT_GT(encoder, 0) << "the encoder was not caught at work";
            c.midRow(encoder);
        }
        ASSERT_TRUE(RunUntil([this] { return BatchOver(); }));
        EXPECT_TRUE(test::ChildProcesses().empty());
        EXPECT_EQ(view.errors, QStringList{CantConvert(first)});
        EXPECT_EQ(jobs.Output(0), QString());
        EXPECT_EQ(jobs.Output(1), Output("clip.mp4"));
        EXPECT_EQ(view.information, QStringList{Finished});
        EXPECT_EQ(OutputEntries(), QStringList{"clip.mp4"}) << "nothing partial is left";
        // Frees the name, otherwise the next case would produce "clip(1).mp4".
        ASSERT_TRUE(QFile::remove(Output("clip.mp4")));
    }
}

// The program killed outright closes the encoder's status pipe with it: the encoder's next
// status line fails, and it stops and removes its partial file by itself.
TEST_F(RealEncoderBatchTest, AnEncoderWhoseProgramIsKilledStopsAndLeavesNothing) {
    const QString output = Output("long.mp4");
    const QStringList arguments =
        BuildEncoderArguments(state.ProgramFolder, LongClip(), output, EncoderOptions(0));
    // The encoder outlives the program; as its new parent this process can wait for it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Carries the encoder's process id from the forked program to this process, which did not
    // start the encoder and cannot know it otherwise.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // The program: it starts the encoder as the batch does, then never reads its pipe.
        EncoderProcess encoder;
        const pid_t started = encoder.Start(arguments) ? encoder.ProcessId() : -1;
        // Uses _exit, so that the forked copy does not run the test program's exit handlers or
        // flush its buffers a second time.
        if (::write(report[1], &started, sizeof started) != sizeof started)
            ::_exit(1);
        // Stays alive with the status pipe open until it is killed. It must not return, because
        // leaving the block would destroy the EncoderProcess and carry on with the test in a
        // second process.
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    pid_t encoder = -1;
    // This process has closed its own writing end, so if the child dies without reporting, the
    // read returns 0 and does not wait forever.
    const bool reported = ::read(report[0], &encoder, sizeof encoder) == sizeof encoder;
    ::close(report[0]);
    const QDeadlineTimer deadline(60s);
    while (reported && encoder > 0 && Partials().isEmpty() && !deadline.hasExpired())
        std::this_thread::sleep_for(5ms);
    // Noted before the kill, since the encoder is expected to delete the file soon afterwards.
    const bool atWork = !Partials().isEmpty();

    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // The orphaned encoder is waited for, and the subreaper setting undone, before the first fatal
    // check, so a failure cannot leave either behind for later tests.
    const std::optional<int> status =
        encoder > 0 ? fixtures::WaitForEnd(encoder) : std::optional<int>();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(reported && encoder > 0) << "the encoder did not start";
    ASSERT_TRUE(atWork) << "no partial file while the encoder ran";
    ASSERT_TRUE(status.has_value()) << "the encoder is still running";
    // A normal exit with code 1 shows that the encoder noticed the failed write and ended by
    // itself; death by a signal would have left no chance to remove the partial file.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_TRUE(OutputEntries().isEmpty()) << OutputEntries().join(' ').toStdString();
}

// Started by a parent that ignores SIGCHLD, the system would collect every encoder and lose its
// status; the batch puts the default back and keeps a real conversion.
TEST_F(RealEncoderBatchTest, AnInheritedIgnoredSigchldLosesNoOutput) {
    struct sigaction ignore {};
    // While SIGCHLD is ignored, the kernel discards ended children by itself and waitpid has no
    // status left to return.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    jobs.AppendRow(JobKind::LocalFile, clip);
    RunBatch();
    // The handling in force after the batch is read first and the original one restored next, both
    // ahead of the checks, so that later tests start from the usual setting whatever these find.
    struct sigaction now {};
    ::sigaction(SIGCHLD, nullptr, &now);
    ::sigaction(SIGCHLD, &previous, nullptr);

    EXPECT_EQ(now.sa_handler, SIG_DFL);
    EXPECT_EQ(view.errors, QStringList());
    EXPECT_EQ(view.information, QStringList{Finished});
    EXPECT_EQ(jobs.Output(0), Output("clip.mp4"));
    EXPECT_GT(QFileInfo(Output("clip.mp4")).size(), 0);
}

} // namespace
} // namespace kelvara
