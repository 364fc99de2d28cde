/*
 * Exercises HttpClient over real loopback connections, mostly against a WatchSite whose video mode
 * decides how the peer behaves or misbehaves. Text is fetched with GetText and bodies with
 * Download, which goes through a temporary file; the checks then read the HttpResult, the bytes
 * and, where a Heard is attached, the callbacks. A failure must be told apart from an abort, so
 * many tests check both Ok and Aborted. Timing is real: limits are shortened where a test waits
 * for the client to give up.
 */
#include "youtube/HttpClient.h"

#include "QStringPrinter.h"
#include "fixtures/WatchSite.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using namespace kelvara;
using kelvara::fixtures::UnusedLoopbackPort;
using kelvara::fixtures::VideoMode;
using kelvara::fixtures::WatchSite;

namespace {

// What the client reported during one request.
struct Heard {
    QStringList statuses;
    // One entry for each body that begins: its length, or -1 when the server announced none.
    QList<qint64> begins;
    // Running totals of the bytes received, not the size of each piece.
    QList<qint64> work;
    int pumps = 0;
    // The callbacks capture this, so a Heard must stay where it is and outlive the client using
    // them. That is why the tests declare it before the client.
    HttpCallbacks Callbacks() {
        return {[this](const QString &text) { statuses << text; },
                [this](qint64 length) { begins << length; }, [this](qint64 n) { work << n; },
                [this] { ++pumps; }};
    }
};

// The i / 251 term shifts the pattern against the 256-byte period of i * 7, so a lost, repeated or
// swapped block shows up in a comparison. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in
// eight bits.
std::string Bytes(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>(i * 7 + i / 251);
    return body;
}

// Returns whatever reached the file, also when the request failed, so callers can check how much
// was written. The outcome goes out through result.
QByteArray Download(HttpClient &client, const QString &url, HttpResult &result) {
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    result = client.GetToFile(url, file.handle());
    // The descriptor given to the client shares its offset with this file, so reading has to start
    // over from the beginning.
    file.seek(0);
    return file.readAll();
}

} // namespace

TEST(HttpClient, SendsTheFixedHeadersAndNoOthersOfItsOwn) {
    WatchSite site;
    HttpClient client;
    QString text;
    ASSERT_TRUE(client.GetText(site.Address("/headers"), text).Ok);
    QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    // Each expected header is taken out once, name and value together, so a wrong value or a
    // header sent twice leaves a line behind for the last check.
    for (const QString &header : HttpClient::RequestHeaders())
        EXPECT_TRUE(lines.removeOne(header))
            << header.toStdString() << " missing in " << text.toStdString();
    // These lines are not in the client's fixed list: Host follows the address requested, and the
    // other two prefixes describe the ends of the connection.
    lines.removeIf([](const QString &line) {
        return line.startsWith("Host: ") || line.startsWith("REMOTE_") || line.startsWith("LOCAL_");
    });
    EXPECT_EQ(lines, QStringList());
}

TEST(HttpClient, FollowsUpToFifteenRedirectsToHttpOnly) {
    WatchSite site;
    HttpClient client;
    QString text;
    EXPECT_TRUE(client.GetText(site.Address("/hops/15"), text).Ok);
    EXPECT_EQ(text, "arrived");

    // Cleared so that "arrived" from the accepted chain cannot hide what the refused ones leave
    // behind.
    text.clear();
    EXPECT_FALSE(client.GetText(site.Address("/hops/16"), text).Ok);
    EXPECT_FALSE(client.GetText(site.Address("/to-file"), text).Ok);
    EXPECT_EQ(text, "") << "a redirect to a local file is never followed";
}

TEST(HttpClient, ErrorStatusesAndRefusedConnectionsFail) {
    WatchSite site;
    site.SetVideo("video", VideoMode::Forbidden);
    HttpClient client;
    QString text;
    HttpResult result = client.GetText(site.Address("/watch?v=none"), text);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.StatusCode, 404);

    // No cookie from a page yet: the video address refuses.
    const QByteArray body = Download(client, site.Address("/get_video?video_id=x&t=y"), result);
    EXPECT_FALSE(result.Ok);
    EXPECT_EQ(result.StatusCode, 403);
    EXPECT_EQ(body, "") << "an error response's body is not written";

    // Nothing listens on this port, so no HTTP answer arrives and the status stays 0, unlike the
    // 404 and 403 above.
    result = client.GetText(QStringLiteral("http://127.0.0.1:%1/").arg(UnusedLoopbackPort()), text);
    EXPECT_FALSE(result.Ok);
    EXPECT_FALSE(result.Aborted);
    EXPECT_EQ(result.StatusCode, 0);
}

TEST(HttpClient, DecodesTextByTheNamedCharset) {
    WatchSite site;
    HttpClient client;
    QString text;
    EXPECT_TRUE(client.GetText(site.Address("/latin1"), text).Ok);
    // The expected text is spelled as the UTF-8 bytes of its last letter, which keeps it
    // independent of this source file's encoding.
    EXPECT_EQ(text, QString::fromUtf8("caf\xc3\xa9"));
    // A charset the client does not know fails the request instead of yielding wrongly decoded
    // text.
    EXPECT_FALSE(client.GetText(site.Address("/strange-charset"), text).Ok);
}

TEST(HttpClient, KeepsThePageCookieForTheVideoBehindARedirect) {
    WatchSite site;
    const std::string video = Bytes(300 * 1024);
    for (const VideoMode mode : {VideoMode::WithLength, VideoMode::Chunked}) {
        site.SetVideo(video, mode);
        site.SetPage("abc", "page");
        Heard heard;
        // One client makes both requests, because the cookie set by the page has to be sent again
        // for the video.
        HttpClient client(heard.Callbacks());
        QString text;
        ASSERT_TRUE(client.GetText(site.PageAddress("abc"), text).Ok);
        EXPECT_EQ(heard.begins, QList<qint64>({4}));

        // Assigned in place: the client's callbacks still point to this object, and only the
        // page's records are dropped.
        heard = {};
        HttpResult result;
        const QByteArray body =
            Download(client, site.Address("/get_video?video_id=abc&t=tok"), result);
        ASSERT_TRUE(result.Ok) << result.Error.toStdString();
        EXPECT_EQ(result.StatusCode, 200);
        EXPECT_EQ(body, QByteArray::fromStdString(video));
        // One body began, the redirect's was skipped; the length is announced only when known.
        EXPECT_EQ(heard.begins,
                  QList<qint64>({mode == VideoMode::WithLength ? qint64(video.size()) : -1}));
        ASSERT_FALSE(heard.work.isEmpty());
        EXPECT_EQ(heard.work.last(), qint64(video.size()));
        EXPECT_TRUE(std::is_sorted(heard.work.begin(), heard.work.end()));
        EXPECT_TRUE(heard.statuses.contains("Connecting to 127.0.0.1..."));
        EXPECT_EQ(heard.statuses.mid(heard.statuses.size() - 2),
                  QStringList({"Disconnecting.", "Disconnected."}));
    }
}

TEST(HttpClient, ABodyCutShortFails) {
    WatchSite site;
    // The bytes that did arrive are not checked; what matters is that a short body is not reported
    // as complete.
    site.SetVideo(Bytes(400 * 1024), VideoMode::CutHalfway);
    HttpClient client;
    HttpResult result;
    Download(client, site.Address("/videos/x.flv"), result);
    EXPECT_FALSE(result.Ok);
    EXPECT_FALSE(result.Aborted);
}

TEST(HttpClient, KeepsPumpingWhileThePeerIsSilentAndStopsWhenAborted) {
    WatchSite site;
    const std::string video = Bytes(1000);
    site.SetVideo(video, VideoMode::Silent);
    {
        Heard heard;
        HttpClient client(heard.Callbacks());
        HttpResult result;
        EXPECT_EQ(Download(client, site.Address("/videos/x.flv"), result),
                  QByteArray::fromStdString(video));
        EXPECT_TRUE(result.Ok);
        // Five silent seconds pumped every 50 ms or sooner: about a hundred pumps.
        EXPECT_GE(heard.pumps, 50);
    }
    {
        HttpClient client;
        int pumps = 0;
        // GetToFile returns only when the request is over, so the abort has to come from inside a
        // callback. The count must stay at 3: no pump follows the abort.
        client.SetCallbacks({{}, {}, {}, [&] {
                                 if (++pumps == 3)
                                     client.Abort();
                             }});
        HttpResult result;
        EXPECT_EQ(Download(client, site.Address("/videos/x.flv"), result), "");
        EXPECT_FALSE(result.Ok);
        EXPECT_TRUE(result.Aborted);
        EXPECT_EQ(pumps, 3);
        EXPECT_FALSE(client.InProgress());
    }
}

TEST(HttpClient, GivesUpOnAPeerThatSendsTooLittle) {
    // The window is 500 ms here, so the five silent seconds that the default limits let pass in
    // the test above are too long.
    const HttpLimits limits{30000, 100, 500};
    struct Case {
        const char *name;
        VideoMode mode;
        bool ok;
    };
    const Case cases[] = {
        {"never answers", VideoMode::NoAnswer, false},
        {"stops after the headers", VideoMode::HeadersOnly, false},
        {"trickles", VideoMode::Trickle, false},
        {"silent for longer than a window, then sends", VideoMode::Silent, false},
        {"sends at once", VideoMode::WithLength, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchSite site;
        site.SetVideo(Bytes(50 * 1024), c.mode);
        HttpClient client({}, limits);
        HttpResult result;
        const QByteArray body = Download(client, site.Address("/videos/x.flv"), result);
        EXPECT_EQ(result.Ok, c.ok) << result.Error.toStdString();
        EXPECT_FALSE(result.Aborted);
        // On a failing row the size is compared with itself, so a partial body of any length is
        // accepted; only the row that succeeds has its size checked.
        EXPECT_EQ(body.size(), c.ok ? 50 * 1024 : body.size());
        EXPECT_FALSE(client.InProgress());
    }
}

// The default rule asks for 1 KiB a second over a minute: a peer that keeps a row for hours
// with a few bytes a second cannot meet it.
TEST(HttpClient, TheDefaultStallRuleAsksForAKibibyteASecond) {
    const HttpLimits defaults;
    // Multiplying first keeps the integer division from losing the rate: 61440 bytes in 60000 ms
    // give exactly 1024, one byte less gives 1023.
    EXPECT_GE(defaults.MinimumBytes * 1000 / defaults.MinimumBytesWindowMs, 1024);
    // The rate alone would also hold over a very long window, in which a peer could stay silent
    // for just as long.
    EXPECT_LE(defaults.MinimumBytesWindowMs, 60000);
}

TEST(HttpClient, RefusesABodyLargerThanItsCap) {
    struct Case {
        const char *name;
        VideoMode mode;
        qint64 maxBodyBytes;
        bool ok;
    };
    const Case cases[] = {
        {"an endless body", VideoMode::Endless, 1024 * 1024, false},
        {"a length beyond the default cap", VideoMode::Huge, HttpLimits::DefaultMaxBodyBytes,
         false},
        {"a body within the cap", VideoMode::WithLength, 1024 * 1024, true},
        {"a chunked body within the cap", VideoMode::Chunked, 1024 * 1024, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchSite site;
        site.SetVideo(Bytes(64 * 1024), c.mode);
        HttpLimits limits;
        limits.MaxBodyBytes = c.maxBodyBytes;
        HttpClient client({}, limits);
        HttpResult result;
        const QByteArray body = Download(client, site.Address("/videos/x.flv"), result);
        EXPECT_EQ(result.Ok, c.ok) << result.Error.toStdString();
        // Part of a refused body may already be in the file, but never more than the cap.
        EXPECT_LE(body.size(), c.maxBodyBytes);
        if (c.ok)
            EXPECT_EQ(body.size(), 64 * 1024);
        else
            EXPECT_TRUE(result.Error.contains("larger than")) << result.Error.toStdString();
    }
}

TEST(HttpClient, RefusesADownloadItsFileSystemHasNoRoomFor) {
    // Created in the same default folder as Download's file, so the free space measured here is
    // that of the file system the body goes to.
    QTemporaryFile probe;
    ASSERT_TRUE(probe.open());
    struct statvfs info {};
    ASSERT_EQ(::fstatvfs(probe.handle(), &info), 0);
    // f_bavail counts blocks of f_frsize bytes; both are widened before the product is taken.
    const qint64 free = static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize);
    struct Case {
        const char *name;
        // The free space the client has to leave. One TiB more than there is refuses at once,
        // while 8 MiB less than there is lets about 8 MiB be written first.
        qint64 minFree;
        VideoMode mode;
        bool anyBody; // whether some of it is written before the room runs out
    };
    const Case cases[] = {
        {"no room before it begins", free + (qint64{1} << 40), VideoMode::Endless, false},
        {"the room runs out while it is written", free - (8 << 20), VideoMode::Endless, true},
        {"an announced length that does not fit", free - (8 << 20), VideoMode::Huge, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchSite site;
        site.SetVideo(Bytes(64 * 1024), c.mode);
        HttpLimits limits;
        limits.MinFreeBytes = c.minFree;
        // Twice the huge length keeps the size cap from refusing that row before the free space is
        // looked at.
        limits.MaxBodyBytes = 2 * WatchSite::HugeLength; // only the room decides here
        HttpClient client({}, limits);
        HttpResult result;
        const QByteArray body = Download(client, site.Address("/videos/x.flv"), result);
        EXPECT_FALSE(result.Ok);
        EXPECT_TRUE(result.Error.contains("free")) << result.Error.toStdString();
        // Twice the 8 MiB of room, since other programs can change the free space during the
        // download.
        EXPECT_LE(body.size(), 16 << 20);
        if (c.anyBody)
            EXPECT_GT(body.size(), 0);
        else
            EXPECT_LE(body.size(), 64 * 1024) << "refused at its first bytes";
    }
}

TEST(HttpClient, GivesUpConnectingToAPeerThatNeverAccepts) {
    // A listener whose queue is full: the system drops further connection attempts unanswered.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one at bind; getsockname then reads it back for
    // the fillers and the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because connect would otherwise hang here once the queue is full.
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr *>(&address), size);
    }

    // Connecting may take 300 ms. The 60 s window is far longer, so the stall rule cannot be what
    // ends this request.
    HttpClient client({}, HttpLimits{300, 100, 60000});
    QString text;
    const HttpResult result =
        client.GetText(QStringLiteral("http://127.0.0.1:%1/").arg(ntohs(address.sin_port)), text);
    EXPECT_FALSE(result.Ok);
    EXPECT_FALSE(result.Aborted);
    EXPECT_EQ(result.StatusCode, 0);
    EXPECT_TRUE(result.Error.contains("timeout", Qt::CaseInsensitive))
        << result.Error.toStdString();
    // Closed only after the request, since the fillers must hold their places in the queue while
    // the client tries.
    for (const int fd : fillers)
        ::close(fd);
    ::close(listener);
}
