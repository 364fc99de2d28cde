// Watch-page rows through the batch driver: fetched from the loopback site, converted by the
// batch tests' stand-in encoder (the downloaded "video" is its script) or by the real encoder.
#include "batch/BatchDriver.h"

#include "QStringPrinter.h"
#include "batch/RecordingView.h"
#include "batch/TestEncoder.h"
#include "fixtures/WatchSite.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include "EventLoop.h"
#include "fixtures/Media.h"
#include <fcntl.h>

#include <gtest/gtest.h>
#include <unistd.h>

namespace kelvara {
namespace {

using namespace std::chrono_literals;
using fixtures::ScopedTempFolder;
using fixtures::UnusedLoopbackPort;
using fixtures::VideoMode;
using fixtures::WatchSite;

// Compared whole with what the view was told, so it must match the driver's text to the letter,
// grammar included.
const QString Finished = "Conversion successfully, output MP4 files save in the output folder.";
const std::string Id = "abcDEF_1234";
const std::string Token = "vjVQa1PpcFMfMzJhnZzZzbd1Sf8Kj";

// The message format, written out here so that the tests do not take it from the code under test.
QString Quoted(const QString &text) {
    return '"' + text + '"';
}

// The initialiser runs before main, which registers the environment in time for its set-up to
// precede the first test. GoogleTest owns and deletes the object; the pointer exists to make the
// call happen.
[[maybe_unused]] ::testing::Environment *const qtApplication =
    ::testing::AddGlobalTestEnvironment(new kelvara::test::QtApplication);

using kelvara::test::RunUntil;

// Puts a BatchDriver between a recording view, a job list and the loopback site. Tests fill the
// list with AddPage and AddLocal, start the driver through RunBatch and read the results from the
// view's records, the list's rows and the output folder.
class YouTubeRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(programFolder.isValid() && outputFolder.isValid() && sourceFolder.isValid());
        // QTemporaryDir::path() ends without a slash, and the encoder's path is derived from this
        // folder text.
        state.ProgramFolder = programFolder.path() + '/';
        UseEncoder(test::TestEncoderPath());
        view.folderAnswer = outputFolder.path();
        // The downloaded body is the test encoder's script: this one makes it write an output of
        // 1000 bytes.
        site.SetVideo("output 1000\n");
    }

    // Creating a link fails when the name is taken, so the old entry goes first; removing a link
    // leaves its target alone. The driver is rebuilt because it receives the encoder's fingerprint
    // in its constructor, so a test that changes encoders has to come through here.
    void UseEncoder(const QString &encoder) {
        QFile::remove(EncoderPath(state.ProgramFolder));
        ASSERT_TRUE(QFile::link(encoder, EncoderPath(state.ProgramFolder)));
        driver = std::make_unique<BatchDriver>(view, jobs, state, test::FingerprintOf(encoder),
                                               site.Base());
    }

    // A watch-page row whose page the site serves under `name`.
    QString AddPage(const std::string &name, const std::string &page) {
        site.SetPage(name, page);
        const QString address = site.PageAddress(name);
        jobs.AppendRow(JobKind::YouTubePage, address);
        return address;
    }

    // The script is written under a video's name and read by the test encoder. EXPECT is used
    // because GoogleTest's ASSERT macros can't return from a function that yields a value.
    QString AddLocal(const QString &name, const QString &script) {
        const QString path = sourceFolder.filePath(name);
        EXPECT_TRUE(test::WriteScript(path, script));
        jobs.AppendRow(JobKind::LocalFile, path);
        return path;
    }

    // A new case of a table: an empty list and a view that has seen nothing.
    void StartCase() {
        // Rows are deleted from the front until none is left. The view is overwritten in place, so
        // the driver's reference to it stays good, but the folder answer is lost with the old
        // contents and must be given again. The batch state, the site's pages and counters and the
        // files in the output folder carry over from case to case.
        while (jobs.RowCount() > 0)
            jobs.DeleteRow(0);
        view = RecordingView();
        view.folderAnswer = outputFolder.path();
    }

    QString Output(const QString &name) const { return outputFolder.filePath(name); }
    // The name a download of Id gets while that name is still free in the folder.
    QString TempDownload() const { return temp.Path() + "/" + QString::fromStdString(Id) + ".flv"; }

    // The batch goes on in the event loop after the click, so the end is recognised by two signs
    // together: the timer has stopped and the view is no longer busy. A failed ASSERT here leaves
    // this function alone; the calling test continues with its own checks.
    void RunBatch() {
        driver->ConvertToolButtonClick();
        ASSERT_TRUE(RunUntil([this] { return !driver->Timer().isActive() && !view.busy; }));
        EXPECT_TRUE(test::ChildProcesses().empty());
        EXPECT_EQ(temp.Entries(), QStringList()) << "a temporary download survived the batch";
    }

    QTemporaryDir programFolder, outputFolder, sourceFolder;
    ScopedTempFolder temp; // after the folders above, which stay in the real temporary folder
    WatchSite site;
    BatchState state;
    JobListModel jobs;
    RecordingView view;
    // Declared last, so it is destroyed first, while the view, the list and the state it was given
    // still exist.
    std::unique_ptr<BatchDriver> driver;
};

TEST_F(YouTubeRowTest, ARowIsDownloadedAndConvertedUnderItsCleanedTitle) {
    // The long title in numbers: 76 characters of three bytes are 228, the extension adds 4 and
    // the marker 13, making 245. The longest counter, "(100000)", takes 8 more and gives 253. With
    // 77 characters the sum would be 256, one byte over the limit.
    const struct {
        std::string title;
        QString output;
    } cases[] = {
        {"a: b/c", "a b c.mp4"},
        {"", QString::fromStdString(Id) + ".mp4"},
        {".profile", "profile.mp4"},
        {" ...: x", "x.mp4"},
        // 200 three-byte characters: cut so that a counter, the extension and the name's marker
        // (".kelvara.part") still fit in 255 bytes.
        {QString(200, QChar(0x6F22)).toStdString(), QString(76, QChar(0x6F22)) + ".mp4"},
        // A title that would retitle a terminal, ring it, and read backwards after the override.
        {"clip\x1b]0;owned\x07\xe2\x80\xae"
         "gpj.exe",
         "clip ]0;owned gpj.exe.mp4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output.toStdString());
        StartCase();
        AddPage("p", WatchSite::PassOnePage(Id, Token, c.title));
        RunBatch();
        EXPECT_EQ(view.errors, QStringList());
        EXPECT_EQ(view.information, QStringList{Finished});
        EXPECT_EQ(jobs.Output(0), Output(c.output));
        EXPECT_EQ(QFileInfo(Output(c.output)).size(), 1000);
        // Hidden has to be asked for, or QDir would leave out the very names this check looks for.
        EXPECT_EQ(QDir(outputFolder.path())
                      .entryList(QDir::Hidden | QDir::Files)
                      .filter(QRegularExpression("^\\.")),
                  QStringList())
            << "no output is hidden";
        EXPECT_EQ(state.VideoId, QString::fromStdString(Id));
        // A batch that ran to its end resets the index to -1; one that stopped at a failing row
        // keeps that row's number.
        EXPECT_EQ(state.CurrentIndex, -1);
        // indexOf gives the first occurrence, or -1 when there is none. Demanding 0 or more for
        // the first and a strict rise after it therefore also proves that all three calls took
        // place. The window turns busy between download and conversion.
        const qsizetype downloading = view.calls.indexOf("status Downloading");
        const qsizetype converting = view.calls.indexOf("status Converting");
        EXPECT_TRUE(downloading >= 0 && downloading < view.calls.indexOf("busy") &&
                    view.calls.indexOf("busy") < converting)
            << view.calls.join(", ").toStdString();
    }
}

TEST_F(YouTubeRowTest, AMixedBatchConvertsEveryRow) {
    // An id of its own gives the second video another temporary file name, and its page takes the
    // other route through the parser. The local rows at both ends show that the driver changes
    // between the two kinds in either direction.
    site.SetPage("second", site.PassTwoPage("zyxWVU_9876", Token, "second video"));
    AddLocal("one.flv", "output 10\n");
    AddPage("first", WatchSite::PassOnePage(Id, Token, "first video"));
    jobs.AppendRow(JobKind::YouTubePage, site.PageAddress("second"));
    AddLocal("four.flv", "output 10\n");
    RunBatch();

    EXPECT_EQ(view.errors, QStringList());
    EXPECT_EQ(view.information, QStringList{Finished});
    EXPECT_EQ(jobs.Output(0), Output("one.mp4"));
    EXPECT_EQ(jobs.Output(1), Output("first video.mp4"));
    EXPECT_EQ(jobs.Output(2), Output("second video.mp4"));
    EXPECT_EQ(jobs.Output(3), Output("four.mp4"));
    EXPECT_EQ(site.PageRequests(), 2);
    EXPECT_EQ(site.VideoRequests(), 2);
}

TEST_F(YouTubeRowTest, AFailingRowStopsTheBatchThereInIdleMode) {
    const QString refused =
        QStringLiteral("http://127.0.0.1:%1/watch?v=p").arg(UnusedLoopbackPort());
    // An empty page means that no page is set for the row. The first four cases fail before a
    // video is asked for, the last two while it is fetched, and the expected message changes at
    // that point.
    const struct {
        std::string what, page;
        VideoMode video;
        QString message; // %1: the row's address
    } cases[] = {
        {"missing page", "", VideoMode::WithLength, "Can't read YouTube webpage %1."},
        {"refused", "", VideoMode::WithLength, "Can't read YouTube webpage %1."},
        {"no token", WatchSite::PassOnePage(Id, "short", "t"), VideoMode::WithLength,
         "Can't read YouTube video information in webpage %1."},
        {"climbing id", WatchSite::PassOnePage("../xxxxxxxx", Token, "t"), VideoMode::WithLength,
         "Can't read YouTube video information in webpage %1."},
        {"forbidden video", WatchSite::PassOnePage(Id, Token, "t"), VideoMode::Forbidden,
         "Can't read this YouTube webpage URL %1."},
        {"cut video", WatchSite::PassOnePage(Id, Token, "t"), VideoMode::CutHalfway,
         "Can't read this YouTube webpage URL %1."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StartCase();
        site.SetVideo(std::string(300000, 'x'), c.video);
        AddLocal("one.flv", "output 10\n");
        QString address;
        // The case's label chooses the branch here, so renaming "refused" in the table would send
        // that case to the missing page instead.
        if (c.what == "refused") {
            address = refused;
            jobs.AppendRow(JobKind::YouTubePage, address);
        } else if (c.page.empty()) {
            // The site is shared by all cases and keeps the page "p" from earlier ones, so a
            // missing page needs a name that was not served before.
            address = site.PageAddress("absent");
            jobs.AppendRow(JobKind::YouTubePage, address);
        } else {
            address = AddPage("p", c.page);
        }
        AddLocal("three.flv", "output 10\n");
        // The site's counter runs on through the cases; the count before the batch is what the
        // later comparison starts from.
        const int videoRequests = site.VideoRequests();
        RunBatch();

        EXPECT_EQ(view.errors, QStringList{c.message.arg(Quoted(address))});
        EXPECT_EQ(view.calls.last(), "idle");
        EXPECT_EQ(state.CurrentIndex, 1);
        EXPECT_EQ(jobs.Output(0), Output("one.mp4"));
        EXPECT_EQ(jobs.Output(1), QString());
        EXPECT_EQ(jobs.Output(2), QString()) << "rows after the failing one are not attempted";
        EXPECT_TRUE(view.information.isEmpty());
        // The cases with this mode are those that fail at the page, so the video must not have
        // been asked for at all.
        if (c.video == VideoMode::WithLength) {
            EXPECT_EQ(site.VideoRequests(), videoRequests);
        }
        // StartCase leaves the output folder alone. With this file still there, the next case's
        // first row would find its name taken and be given a counter.
        QFile::remove(Output("one.mp4"));
    }
}

// A peer that never answers, stops after its headers or trickles fails the step it holds up,
// with that step's message, and the batch stops there as after any failed request.
TEST_F(YouTubeRowTest, AStalledPeerFailsItsStepSaysWhyAndStopsTheBatch) {
    const QString page = "Can't read YouTube webpage %1.";
    const QString video = "Can't read this YouTube webpage URL %1.";
    const struct {
        const char *what;
        VideoMode page, video;
        QString message; // %1: the row's address
    } cases[] = {
        {"page never answers", VideoMode::NoAnswer, VideoMode::WithLength, page},
        {"page stops after the headers", VideoMode::HeadersOnly, VideoMode::WithLength, page},
        {"page trickles", VideoMode::Trickle, VideoMode::WithLength, page},
        {"video never answers", VideoMode::WithLength, VideoMode::NoAnswer, video},
        {"video stops after the headers", VideoMode::WithLength, VideoMode::HeadersOnly, video},
        {"video trickles", VideoMode::WithLength, VideoMode::Trickle, video},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StartCase();
        WatchSite stalling; // its own, so that no peer it holds back outlives the case
        stalling.SetPage("p", WatchSite::PassOnePage(Id, Token, "t"));
        stalling.SetPageMode(c.page);
        stalling.SetVideo("output 1000\n", c.video);
        // The site's address is fixed when a driver is built, so a case with its own site needs
        // its own driver. It shares the view, the list and the state with the fixture's driver,
        // which stays idle, and for that reason RunBatch can't be used here.
        BatchDriver batch(view, jobs, state, test::FingerprintOf(test::TestEncoderPath()),
                          stalling.Base());
        // The last two values return in the expected reason: fewer than 100 bytes in 500 ms. The
        // short window lets each stalled case end quickly.
        batch.SetTransferLimits({30000, 100, 500});
        const QString address = stalling.PageAddress("p");
        jobs.AppendRow(JobKind::YouTubePage, address);
        AddLocal("two.flv", "output 10\n");
        batch.ConvertToolButtonClick();
        ASSERT_TRUE(RunUntil([&] { return !batch.Timer().isActive() && !view.busy; }));

        EXPECT_EQ(view.errors, QStringList{c.message.arg(Quoted(address))});
        EXPECT_EQ(view.reasons, QStringList{"fewer than 100 bytes arrived in 500 ms"});
        // The reason is also kept with the row, so it can still be read after the view was told.
        EXPECT_EQ(jobs.Failure(0).Reason, view.reasons.value(0));
        EXPECT_EQ(view.calls.last(), "idle");
        EXPECT_EQ(state.CurrentIndex, 0);
        EXPECT_EQ(jobs.Output(1), QString()) << "rows after the failing one are not attempted";
        // A page that stalls ends the row before the video's address is known; with a good page
        // exactly one request for the video goes out, and that one stalls.
        EXPECT_EQ(stalling.VideoRequests(), c.page == VideoMode::WithLength ? 1 : 0);
        EXPECT_EQ(temp.Entries(), QStringList()) << "the temporary download is removed";
        EXPECT_TRUE(test::ChildProcesses().empty());
    }
}

// A download that would not end, would not fit or would take hours fails its step with that
// step's message, and its temporary file goes.
TEST_F(YouTubeRowTest, ADownloadBeyondItsBoundsFailsItsStepAndSaysWhy) {
    const QString video = "Can't read this YouTube webpage URL %1.";
    // Each object changes the bound its case is about and leaves the rest at their defaults, so
    // that the reason can be traced to one limit. 1024 * 1024 is the 1048576 of the first message.
    HttpLimits small;
    small.MaxBodyBytes = 1024 * 1024;
    HttpLimits noRoom;
    // The operand must be 64 bits wide before the shift, since an int can't be shifted by 60. The
    // result, 1152921504606846976 bytes, is more than the temporary folder can offer.
    noRoom.MinFreeBytes = qint64{1} << 60;
    HttpLimits kibibyteASecond; // the default rate over a shorter window
    kibibyteASecond.MinimumBytes = 1024;
    kibibyteASecond.MinimumBytesWindowMs = 1000;
    const struct {
        const char *what;
        VideoMode video;
        HttpLimits limits;
        QString reason;
    } cases[] = {
        {"an endless body", VideoMode::Endless, small, "the body is larger than 1048576 bytes"},
        {"an announced length beyond the cap", VideoMode::Huge, HttpLimits{},
         "the body is larger than 4294967296 bytes"},
        {"no room in the temporary folder", VideoMode::WithLength, noRoom,
         "less than 1152921504606846976 bytes are free for the download"},
        {"a trickle", VideoMode::Trickle, kibibyteASecond,
         "fewer than 1024 bytes arrived in 1000 ms"},
        {"a refused video", VideoMode::Forbidden, HttpLimits{},
         "the server answered with HTTP status 403"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StartCase();
        WatchSite bounded; // its own, so that no peer it holds back outlives the case
        bounded.SetPage("p", WatchSite::PassOnePage(Id, Token, "t"));
        // 64 KiB lies well below the 1 MiB cap, so the body's size can't be the reason in the case
        // about free space.
        bounded.SetVideo(std::string(64 * 1024, 'v'), c.video);
        BatchDriver batch(view, jobs, state, test::FingerprintOf(test::TestEncoderPath()),
                          bounded.Base());
        batch.SetTransferLimits(c.limits);
        const QString address = bounded.PageAddress("p");
        jobs.AppendRow(JobKind::YouTubePage, address);
        batch.ConvertToolButtonClick();
        ASSERT_TRUE(RunUntil([&] { return !batch.Timer().isActive() && !view.busy; }));

        EXPECT_EQ(view.errors, QStringList{video.arg(Quoted(address))});
        EXPECT_EQ(view.reasons, QStringList{c.reason});
        EXPECT_EQ(jobs.Failure(0).Reason, c.reason);
        // A bound that is hit must not lead to a second attempt at the video.
        EXPECT_LE(bounded.VideoRequests(), 1);
        EXPECT_EQ(temp.Entries(), QStringList()) << "the temporary download is removed";
        // A download that failed must not reach the encoder, not even with the part that did
        // arrive.
        EXPECT_TRUE(QDir(outputFolder.path()).isEmpty());
        EXPECT_TRUE(test::ChildProcesses().empty());
    }
}

TEST_F(YouTubeRowTest, AnEncoderThatCannotStartAfterTheDownloadLeavesTheWindowIdle) {
    const QString encoder = EncoderPath(state.ProgramFolder);
    ASSERT_TRUE(QFile::remove(encoder));
    // A copy, because setPermissions follows a link and would take the execute right from the
    // shared test encoder. The link has to be removed first, as QFile::copy does not overwrite.
    ASSERT_TRUE(QFile::copy(test::TestEncoderPath(), encoder));
    ASSERT_TRUE(QFile::setPermissions(encoder, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    AddPage("p", WatchSite::PassOnePage(Id, Token, "t"));
    AddLocal("two.flv", "output 10\n");
    RunBatch();

    // The download succeeded, yet an encoder that can't start ends the whole batch: the index
    // stays at 0 and the local row after it gets no output.
    EXPECT_EQ(view.errors, QStringList{"Can't convert video."});
    EXPECT_FALSE(view.busy);
    EXPECT_EQ(state.CurrentIndex, 0);
    EXPECT_EQ(jobs.Output(0), QString());
    EXPECT_EQ(jobs.Output(1), QString());
}

TEST_F(YouTubeRowTest, ARowWithoutAFreeNameFailsAndTheBatchGoesOn) {
    // Takes t.mp4 and t(1).mp4 to t(100000).mp4, that is 100001 names, which uses up the counters
    // the driver tries for the title "t". Empty files are enough, since the name alone matters.
    for (int i = 0; i <= 100000; ++i) {
        const QByteArray name =
            QFile::encodeName(Output(i == 0 ? QString("t.mp4") : QString("t(%1).mp4").arg(i)));
        const int fd = ::open(name.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    AddPage("p", WatchSite::PassOnePage(Id, Token, "t"));
    AddLocal("two.flv", "output 10\n");
    RunBatch();

    // The message names the downloaded file and not the page's address, because by now that file
    // is the input. Unlike a failed download, this costs just the one row: the next is converted
    // and the batch still reports its end.
    EXPECT_EQ(view.errors, QStringList{"Can't convert " + Quoted(TempDownload()) + "."});
    EXPECT_EQ(jobs.Output(0), QString());
    EXPECT_EQ(jobs.Output(1), Output("two.mp4"));
    EXPECT_EQ(view.information, QStringList{Finished});
}

TEST_F(YouTubeRowTest, ShutdownDuringADownloadAbortsItQuietly) {
    site.SetVideo("output 1000\n", VideoMode::Silent);
    AddPage("p", WatchSite::PassOnePage(Id, Token, "t"));
    bool shutDown = false;
    QTimer shutdown;
    // The timer can fire during the download because the job pumps events while it waits. It holds
    // back until the body was requested, so the shutdown falls into the transfer, and the flag
    // keeps later ticks from calling Shutdown again.
    QObject::connect(&shutdown, &QTimer::timeout, [&] {
        if (site.BodyRequests() > 0 && !shutDown) {
            shutDown = true;
            driver->Shutdown();
        }
    });
    shutdown.start(10);
    RunBatch();

    // Closing the window is no failure, so neither an error nor the closing message may appear;
    // RunBatch has already checked that the temporary file is gone.
    EXPECT_EQ(view.errors, QStringList());
    EXPECT_EQ(view.information, QStringList());
    EXPECT_EQ(jobs.Output(0), QString());
    EXPECT_TRUE(shutDown) << "the window pumped while the video was awaited";
}

// The window closes, or the user stops the batch, inside any of the batch's message pumps:
// between two rows, before a download starts, between the page and the video, during either.
// From then on no row begins and no request starts, and nothing partial is left.
TEST_F(YouTubeRowTest, ABatchStoppedAtAnyPumpGoesNoFurther) {
    site.SetVideo("output 1000\n");
    for (const bool pageFirst : {true, false}) {
        for (const bool closing : {true, false}) {
            bool ranOut = false;
            // The number of pumps isn't known beforehand, so the stop moves one pump further with
            // each round until a batch finishes without reaching it. That last round must be an
            // ordinary complete run.
            for (int stopAt = 1; !ranOut; ++stopAt) {
                SCOPED_TRACE(std::string(pageFirst ? "page, local" : "local, page") +
                             (closing ? ", closed" : ", stopped") + " at pump " +
                             std::to_string(stopAt));
                // Outputs of the previous round would push this one to names with a counter, and
                // the check of what is left would then see files it does not expect.
                for (const QString &file : QDir(outputFolder.path()).entryList(QDir::Files))
                    QFile::remove(Output(file));
                StartCase();
                if (pageFirst)
                    AddPage("p", WatchSite::PassOnePage(Id, Token, "t"));
                AddLocal("local.flv", "output 10\n");
                if (!pageFirst)
                    AddPage("p", WatchSite::PassOnePage(Id, Token, "t"));

                // Every request the client begins says "Resolving" first.
                const auto requestsBegun = [this] {
                    // Counts the requests from the view's record and not from the site, so one
                    // that was begun but had not reached the server is seen as well.
                    return view.calls.filter(QRegularExpression("^status Resolving ")).size();
                };
                bool stopped = false;
                size_t rowsBegun = 0;
                qsizetype requests = 0;
                qsizetype calls = 0;
                // Set after StartCase, which replaces the view and its hook with it. The snapshots
                // are taken right after the stop, inside the same pump, so whatever is added to
                // them later was begun by a batch that should have ended.
                view.onPump = [&] {
                    if (view.pumps != stopAt)
                        return;
                    stopped = true;
                    closing ? driver->Shutdown() : driver->StopConversion();
                    rowsBegun = view.selectedRows.size();
                    requests = requestsBegun();
                    calls = view.calls.size();
                };
                driver->ConvertToolButtonClick();
                // Once the stop has happened the view's busy flag is not waited for, because a
                // closed window may stay busy. Without a stop both signs are needed, as in
                // RunBatch.
                ASSERT_TRUE(RunUntil(
                    [&] { return !driver->Timer().isActive() && (stopped || !view.busy); }));
                // Gives events that were still queued at the stop a chance to run, so that a row
                // or request they would start shows up in the counts below.
                QCoreApplication::processEvents();
                QCoreApplication::processEvents();
                if (!stopped) { // the batch had fewer pumps: every one has been tried
                    ranOut = true;
                    EXPECT_EQ(view.information, QStringList{Finished});
                    continue;
                }

                EXPECT_EQ(view.selectedRows.size(), rowsBegun) << "a row began after the stop";
                EXPECT_EQ(requestsBegun(), requests) << "a request began after the stop";
                // Just the calls made since the stop are looked at; a batch ended by the user or
                // by closing has no result to announce.
                for (const QString &call : view.calls.mid(calls)) {
                    EXPECT_FALSE(call.startsWith("error") || call.startsWith("information"))
                        << call.toStdString();
                }
                EXPECT_FALSE(driver->Timer().isActive());
                // Idle is demanded for a stop alone, since after closing there is no window left
                // to use.
                if (!closing) {
                    EXPECT_FALSE(view.busy) << "a stopped batch leaves the window idle";
                }
                EXPECT_TRUE(test::ChildProcesses().empty());
                EXPECT_EQ(temp.Entries(), QStringList());
                // The encoder puts an output at its name only once it is complete; one that
                // completed just as the batch stopped stays, though its row was not filled in.
                QStringList recorded;
                for (int row = 0; row < jobs.RowCount(); ++row) {
                    if (!jobs.Output(row).isEmpty())
                        recorded << QFileInfo(jobs.Output(row)).fileName();
                }
                // Hidden entries include names with a leading dot, and System adds broken links
                // and special files, so no kind of leftover escapes the list.
                const QStringList left = QDir(outputFolder.path())
                                             .entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                        QDir::Hidden | QDir::System);
                // One direction only: a row that names an output must have its file, while a file
                // without a filled row is allowed.
                for (const QString &name : recorded)
                    EXPECT_TRUE(left.contains(name)) << name.toStdString();
                // In the order t.mp4, local.mp4: the default video script says 1000 and the local
                // one 10, so another size means an output that was cut short.
                const qint64 complete[] = {1000, 10}; // the sizes the two rows' scripts write
                for (const QString &name : left) {
                    const qint64 size = QFileInfo(Output(name)).size();
                    EXPECT_TRUE((name == "t.mp4" && size == complete[0]) ||
                                (name == "local.mp4" && size == complete[1]))
                        << "nothing partial stays: " << name.toStdString();
                }
            }
        }
    }
}

TEST_F(YouTubeRowTest, TheRealEncoderConvertsADownloadedVideo) {
    const QString encoder = QStringLiteral(KELVARA_PROGRAM_DIR "/vostrel.dll");
    ASSERT_TRUE(QFileInfo(encoder).isExecutable())
        << "vostrel.dll is not built in " << KELVARA_PROGRAM_DIR;
    // Replaces the link that SetUp made and builds a driver with the fingerprint of this encoder.
    UseEncoder(encoder);
    const QString clip = sourceFolder.filePath("clip.flv");
    ASSERT_TRUE(fixtures::MakeFlv(clip, 2, "320x240"));
    QFile file(clip);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Here the site serves the bytes of a real FLV clip, where the other tests serve a script.
    site.SetVideo(file.readAll().toStdString());
    AddPage("p", WatchSite::PassOnePage(Id, Token, "My: clip"));
    RunBatch();

    // ASSERT and not EXPECT: after an error there may be no file to probe.
    ASSERT_TRUE(view.errors.isEmpty()) << view.errors.join(' ').toStdString();
    EXPECT_EQ(jobs.Output(0), Output("My clip.mp4"));
    QProcess probe;
    // These options make ffprobe print the bare format name, without key or section lines. For
    // this container it is a list of related names, mp4 among them, hence contains and not
    // equality. The program must be on the PATH; if it can't start, the output is empty and the
    // check fails.
    probe.start("ffprobe", {"-v", "error", "-show_entries", "format=format_name", "-of",
                            "default=nw=1:nk=1", Output("My clip.mp4")});
    probe.waitForFinished();
    EXPECT_TRUE(QString::fromUtf8(probe.readAllStandardOutput()).contains("mp4"));
}

} // namespace
} // namespace kelvara
