/*
 * Runs YouTubeJob against a loopback WatchSite and checks what it returns, what it leaves in the
 * temporary folder and what it reports on the way. A test gives the site a page and a video body,
 * calls Run with the page's address and compares the returned YouTubeDownload with the folder's
 * entries and the site's request counts. The fixture builds a new folder, site, Feedback and job
 * for each test. Run pumps through a callback while it waits, and some tests use that hook to
 * abort the job or delete its file before Run has returned.
 */
#include "youtube/YouTubeJob.h"

#include "QStringPrinter.h"
#include "fixtures/WatchSite.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace kelvara;
using kelvara::fixtures::ScopedTempFolder;
using kelvara::fixtures::UnusedLoopbackPort;
using kelvara::fixtures::VideoMode;
using kelvara::fixtures::WatchSite;

namespace {

const std::string Id = "abcDEF_1234";
const std::string Token = "vjVQa1PpcFMfMzJhnZzZzbd1Sf8Kj";

// Bytes count 0 to 252 and start again, so byte 1024 is 12 and not 0. A period that does not
// divide a power-of-two block makes a lost, repeated or swapped block show up in the comparison.
std::string Video(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>(i % 253);
    return body;
}

// A file that can't be opened reads as empty, which then differs from the non-empty body a test
// expects.
QByteArray ReadAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The callbacks capture this object's address, so it has to stay in place and outlive the job that
// holds them. onPump is looked up at each pump, which lets a test set it after the job was built.
struct Feedback {
    QStringList statuses;
    QList<int> positions;
    int pumps = 0;
    std::function<void()> onPump;
    YouTubeJobCallbacks Callbacks() {
        return {[this](const QString &text) { statuses << text; },
                [this](int position) { positions << position; },
                [this] {
                    ++pumps;
                    if (onPump)
                        onPump();
                }};
    }
};

// Members are built in this order: the job's initialiser needs the site's base address and the
// callbacks of a finished Feedback. Destruction runs backwards, so the job goes before the objects
// it reports to.
class YouTubeJobTest : public ::testing::Test {
protected:
    ScopedTempFolder temp;
    WatchSite site;
    Feedback feedback;
    YouTubeJob job{site.Base(), feedback.Callbacks()};
};

} // namespace

TEST_F(YouTubeJobTest, DownloadsTheVideoOfAPageIntoATemporaryFileNamedAfterIt) {
    const std::string video = Video(512000);
    for (const VideoMode mode : {VideoMode::WithLength, VideoMode::Chunked}) {
        site.SetVideo(video, mode);
        for (const bool secondPass : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "chunked " << (mode == VideoMode::Chunked)
                                              << " second pass " << secondPass);
            site.SetPage("p", secondPass ? site.PassTwoPage(Id, Token, "a: b/c")
                                         : WatchSite::PassOnePage(Id, Token, "a: b/c"));
            // Assigning in place clears the records but keeps the address that the job's callbacks
            // captured.
            feedback = {};
            const YouTubeDownload download = job.Run(site.PageAddress("p"));
            ASSERT_EQ(download.Outcome, YouTubeOutcome::Downloaded);
            EXPECT_EQ(download.VideoId, QString::fromStdString(Id));
            EXPECT_EQ(download.VideoToken, QString::fromStdString(Token));
            // Run hands the title over raw, colon and slash included; cleaning it for a file name
            // is left to a later step.
            EXPECT_EQ(download.VideoTitle, "a: b/c");
            EXPECT_EQ(download.VideoUrl, site.Base() + "/get_video?video_id=" +
                                             QString::fromStdString(Id + "&t=" + Token));
            EXPECT_EQ(site.LastVideoQuery(), "video_id=" + Id + "&t=" + Token);
            EXPECT_EQ(download.TempDownload,
                      temp.Path() + "/" + QString::fromStdString(Id) + ".flv");
            EXPECT_EQ(ReadAll(download.TempDownload), QByteArray::fromStdString(video));
            // An exact match: a permission bit for the group or for others fails it. Qt reports
            // the owner's rights a second time as those of the current user.
            EXPECT_EQ(QFileInfo(download.TempDownload).permissions(),
                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
            // A chunked body announces no length, so the status text is demanded just for the mode
            // that does.
            EXPECT_TRUE(feedback.statuses.contains("Downloading") || mode == VideoMode::Chunked);
            if (mode == VideoMode::WithLength) {
                EXPECT_EQ(job.ExpectedLength(), 512000u);
                EXPECT_EQ(feedback.positions.last(), 100);
            } else {
                // The missing length is -1, whose low 32 bits read as 4294967295.
                EXPECT_EQ(job.ExpectedLength(), 4294967295u);
            }
            for (const int position : feedback.positions)
                EXPECT_TRUE(position >= 0 && position <= 100);
            EXPECT_FALSE(feedback.statuses.contains("Disconnected."));
            // Frees the plain name for the next round; with the file still there, the next
            // download would get a longer name and the TempDownload check would fail.
            QFile::remove(download.TempDownload);
        }
    }
    // Page, video address and the redirected body, every one with the fixed headers.
    EXPECT_EQ(site.PageRequests(), 4);
    // Two modes times two passes make four runs, each with one request of each kind.
    EXPECT_EQ(site.VideoRequests(), 4);
    EXPECT_EQ(site.BodyRequests(), 4);
    for (const httplib::Headers &headers : site.RequestHeaders()) {
        EXPECT_EQ(headers.find("User-Agent")->second,
                  "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)");
        EXPECT_EQ(headers.find("Pragma")->second, "no-cache");
    }
}

TEST_F(YouTubeJobTest, PagesWithoutUsableValuesRequestNoVideo) {
    // The three malformed ids have eleven characters like the good one, so their length can't be
    // what gets them refused. The id becomes the temporary file's name, and a slash or ".." in it
    // would lead out of the folder.
    const struct {
        std::string name, page;
    } cases[] = {
        {"no-token", WatchSite::PassOnePage(Id, "short", "t")},
        {"no-id", WatchSite::PassOnePage("short", Token, "t")},
        {"climbing-id", WatchSite::PassOnePage("../xxxxxxxx", Token, "t")},
        {"folder-id", WatchSite::PassOnePage("abc/defghij", Token, "t")},
        {"spaced-id", WatchSite::PassOnePage("abcd efghij", Token, "t")},
    };
    site.SetVideo(Video(1000));
    for (const auto &c : cases) {
        site.SetPage(c.name, c.page);
        EXPECT_EQ(job.Run(site.PageAddress(c.name)).Outcome, YouTubeOutcome::NoVideoInformation)
            << c.name;
    }
    EXPECT_EQ(site.VideoRequests(), 0);
    EXPECT_EQ(temp.Entries(), QStringList());
}

TEST_F(YouTubeJobTest, FailedRequestsLeaveNoTemporaryFile) {
    site.SetPage("p", WatchSite::PassOnePage(Id, Token, "t"));
    EXPECT_EQ(job.Run(site.PageAddress("missing")).Outcome, YouTubeOutcome::PageUnreadable);
    {
        // Nothing listens on this port, so the connection itself fails, whereas the "missing" page
        // above fails with a site that answers.
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(UnusedLoopbackPort());
        YouTubeJob refused(base);
        EXPECT_EQ(refused.Run(base + "/watch?v=p").Outcome, YouTubeOutcome::PageUnreadable);
    }
    for (const VideoMode mode : {VideoMode::Forbidden, VideoMode::CutHalfway}) {
        site.SetVideo(Video(300000), mode);
        EXPECT_EQ(job.Run(site.PageAddress("p")).Outcome, YouTubeOutcome::DownloadFailed);
        // In the cut case part of the body may already be on disk, and that part has to go as
        // well.
        EXPECT_EQ(temp.Entries(), QStringList());
    }
}

TEST_F(YouTubeJobTest, ASecondDownloadOfTheSameVideoGetsANumberedName) {
    site.SetPage("p", WatchSite::PassOnePage(Id, Token, "t"));
    site.SetVideo(Video(2000));
    const YouTubeDownload first = job.Run(site.PageAddress("p"));
    const YouTubeDownload second = job.Run(site.PageAddress("p"));
    ASSERT_EQ(second.Outcome, YouTubeOutcome::Downloaded);
    EXPECT_EQ(QFileInfo(first.TempDownload).fileName(), QString::fromStdString(Id) + ".flv");
    // The first file still holds the plain name, so eight hexadecimal digits go between id and
    // extension, as in abcDEF_12340000002A.flv.
    EXPECT_TRUE(QRegularExpression("^" + QString::fromStdString(Id) + "[0-9A-F]{8}\\.flv$")
                    .match(QFileInfo(second.TempDownload).fileName())
                    .hasMatch())
        << second.TempDownload.toStdString();
    EXPECT_EQ(ReadAll(first.TempDownload), ReadAll(second.TempDownload));
}

TEST_F(YouTubeJobTest, NeverWritesThroughALinkPlantedUnderTheName) {
    // QFileInfo::exists follows links and calls a dangling one absent, so such a check alone would
    // take the name for free. Opening it for writing would then create the target, which is why
    // the target must still be absent after the run.
    const QString target = temp.Path() + "/target";
    const QString planted = temp.Path() + "/" + QString::fromStdString(Id) + ".flv";
    ASSERT_TRUE(QFile::link(target, planted)); // dangling: not a file, yet the name is taken
    site.SetPage("p", WatchSite::PassOnePage(Id, Token, "t"));
    site.SetVideo(Video(2000));
    const YouTubeDownload download = job.Run(site.PageAddress("p"));
    ASSERT_EQ(download.Outcome, YouTubeOutcome::Downloaded);
    EXPECT_NE(download.TempDownload, planted);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QFileInfo(planted).isSymLink());
}

TEST_F(YouTubeJobTest, PumpsThroughASilentPeerAndCanBeAborted) {
    site.SetPage("p", WatchSite::PassOnePage(Id, Token, "t"));
    site.SetVideo(Video(2000), VideoMode::Silent);
    EXPECT_EQ(job.Run(site.PageAddress("p")).Outcome, YouTubeOutcome::Downloaded);
    EXPECT_GE(feedback.pumps, 50);

    // The first run's file stays in the fixture's folder. A second folder takes over for the
    // aborted run, so its entries show what that run alone left behind.
    ScopedTempFolder second;
    feedback.pumps = 0;
    // Abort is called from inside Run, at the twentieth pump since the counter was reset; Run then
    // has to unwind by itself and report Aborted.
    feedback.onPump = [this] {
        if (feedback.pumps == 20)
            job.Abort();
    };
    EXPECT_EQ(job.Run(site.PageAddress("p")).Outcome, YouTubeOutcome::Aborted);
    EXPECT_FALSE(job.Running());
    EXPECT_EQ(second.Entries(), QStringList());
}

TEST_F(YouTubeJobTest, ADownloadWhoseFileVanishedIsReportedMissing) {
    site.SetPage("p", WatchSite::PassOnePage(Id, Token, "t"));
    site.SetVideo(Video(2000), VideoMode::Silent);
    // Deletes the file at each pump once the body was requested. On a POSIX system an open file
    // can be unlinked while writing goes on, so the transfer itself succeeds and the loss shows up
    // afterwards, as TempFileMissing and not as DownloadFailed.
    feedback.onPump = [this] {
        if (site.BodyRequests() > 0)
            QFile::remove(temp.Path() + "/" + QString::fromStdString(Id) + ".flv");
    };
    const YouTubeDownload download = job.Run(site.PageAddress("p"));
    EXPECT_EQ(download.Outcome, YouTubeOutcome::TempFileMissing);
    // The path is cleared too, so a caller is not handed the name of a file that is gone.
    EXPECT_EQ(download.TempDownload, QString());
    EXPECT_EQ(temp.Entries(), QStringList());
}
