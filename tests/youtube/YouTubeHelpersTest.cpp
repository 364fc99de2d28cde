#include "youtube/YouTubeHelpers.h"
#include "youtube/YouTubeJob.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

using namespace kelvara;

TEST(IsWatchPageAddress, TheSiteInAnyCaseButNotItsBareWatchAddress) {
    const QString site = "http://www.youtube.com";
    const struct {
        QString text;
        bool accepted;
    } cases[] = {
        {"http://www.youtube.com/watch?v=k3lv4r4dem0", true},
        {"HTTP://WWW.YouTube.COM/watch?v=k3lv4r4dem0", true}, // the site's part in any case
        {"http://www.youtube.com", true},                     // the site alone
        {"http://www.youtube.com/watch?v=", false},           // the bare watch address
        {"HTTP://www.youtube.com/watch?v=", true},            // ... only in its exact case
        {"http://www.youtube.co", false},                     // shorter than the site
        {"https://www.youtube.com/watch?v=k3lv4r4dem0", false},
        {"http://www.example.com/watch?v=k3lv4r4dem0", false},
        {"www.youtube.com/watch?v=k3lv4r4dem0", false},
        {"", false},
        {"http://www.youtube.com:80/watch?v=k3lv4r4dem0", true}, // the default port, written
        {"http://WWW.YOUTUBE.COM:80/watch?v=k3lv4r4dem0", true},
        {"http://www.youtube.com/watch?v=k3lv4r4dem0#t=10", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsWatchPageAddress(c.text, site), c.accepted) << c.text.toStdString();
}

// Addresses that begin with the site's text but lead elsewhere: the host that would be
// fetched is not the site's.
TEST(IsWatchPageAddress, RefusesEveryAddressThatLeadsToAnotherHost) {
    const QString site = "http://www.youtube.com";
    const QString refused[] = {
        "http://www.youtube.com@127.0.0.1:18080/watch?v=k3lv4r4dem0",
        "http://www.youtube.com:80@127.0.0.1/watch?v=k3lv4r4dem0",
        "http://www.youtube.com:@127.0.0.1/watch?v=k3lv4r4dem0",
        "http://www.youtube.com\\@127.0.0.1/watch?v=k3lv4r4dem0",
        "http://www.youtube.community/watch?v=k3lv4r4dem0",
        "http://www.youtube.com.x.invalid/watch?v=k3lv4r4dem0",
        "http://www.youtube.com:8080/watch?v=k3lv4r4dem0",
        "http://www.youtube.com:443/watch?v=k3lv4r4dem0",
        "http://www.youtube.com.:80/watch?v=k3lv4r4dem0",
        "http://www.youtube.com%2e127.0.0.1/watch?v=k3lv4r4dem0",
    };
    for (const QString &address : refused)
        EXPECT_FALSE(IsWatchPageAddress(address, site)) << address.toStdString();

    // The same rule for a site on a port of its own, as the tests' loopback site is.
    const QString local = "http://127.0.0.1:18080";
    EXPECT_TRUE(IsWatchPageAddress(local + "/watch?v=k3lv4r4dem0", local));
    EXPECT_FALSE(IsWatchPageAddress(local + "0/watch?v=k3lv4r4dem0", local));
    EXPECT_FALSE(IsWatchPageAddress(local + ".5/watch?v=k3lv4r4dem0", local));
    EXPECT_FALSE(IsWatchPageAddress(local + "@10.0.0.1/watch?v=k3lv4r4dem0", local));
}

TEST(SanitiseTitle, ReplacesUnsafeCharactersThenHalvesDoubleSpacesOnce) {
    const struct {
        QString title, cleaned;
    } cases[] = {
        {"a: b/c", "a b c"},
        {"x\\y*z?w<v>u|t", "x y z w v u t"},
        {"a:/b", "a b"},    // two spaces left by two replacements become one
        {"a   b", "a  b"},  // a single pass: three spaces become two
        {"a    b", "a  b"}, // four become two
        {"a:::b", "a  b"},  // "   " after replacement, one pass
        {"plain title", "plain title"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SanitiseTitle(c.title), c.cleaned) << c.title.toStdString();
}

// A page's title must not be able to drive a terminal or reorder what a name shows.
TEST(SanitiseTitle, ControlsAndReorderingMarksBecomeSpaces) {
    const struct {
        QString title, cleaned;
    } cases[] = {
        {"a\x1b]0;owned\x07"
         "b",
         "a ]0;owned b"},                                         // ESC and BEL: a terminal title
        {"\x1b[31mred\x1b[0m", " [31mred [0m"},                   // colours
        {QString::fromUtf8("clip\u202Egpj.exe"), "clip gpj.exe"}, // right-to-left override
        {QString::fromUtf8("a\u061Cb\u200Ec\u200Fd"), "a b c d"},
        {QString::fromUtf8("a\u202Ab\u202Bc\u202Cd\u202De"), "a b c d e"},
        {QString::fromUtf8("a\u2066b\u2067c\u2068d\u2069e"), "a b c d e"},
        {QString("a") + QChar(0) + "b\tc\nd\re", "a b c d e"},
        {QString::fromUtf8("a\x7f"
                           "b\u0085c\u009Fd"),
         "a b c d"}, // DEL and C1
        {"a\x01\x02"
         "b",
         "a b"}, // two controls, halved once
        {QString::fromUtf8("caf\u00e9 \u65e5\u672c \u200Bzw"),
         QString::fromUtf8("caf\u00e9 \u65e5\u672c \u200Bzw")}, // ordinary text stays
    };
    for (const auto &c : cases)
        EXPECT_EQ(SanitiseTitle(c.title), c.cleaned) << c.title.toStdString();
}

TEST(VisibleTitle, DropsLeadingDotsAndBlanksAndFallsBackToTheVideoId) {
    const struct {
        QString cleaned, visible;
    } cases[] = {
        {"Harbour at dawn", "Harbour at dawn"},
        {".hidden", "hidden"},
        {" . .. config", "config"},
        {"\t\n.x", "x"},
        {"a.b. c", "a.b. c"},
        {"", "abcDEF_1234"},
        {"...", "abcDEF_1234"},
        {" . ", "abcDEF_1234"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VisibleTitle(c.cleaned, "abcDEF_1234"), c.visible) << c.cleaned.toStdString();
}

TEST(CutToUtf8Bytes, CutsAtCharacterBoundariesWithinTheBudget) {
    EXPECT_EQ(CutToUtf8Bytes("short", 255), "short");

    const QString cjk(200, QChar(0x6F22)); // three bytes each in UTF-8
    const QString cut = CutToUtf8Bytes(cjk, 243);
    EXPECT_EQ(cut, QString(81, QChar(0x6F22)));

    // A character outside the BMP (a surrogate pair, four bytes) is kept whole or dropped.
    const QString emoji = QString("ab") + QString::fromUcs4(U"\U0001F600\U0001F600");
    EXPECT_EQ(CutToUtf8Bytes(emoji, 9), QString("ab") + QString::fromUcs4(U"\U0001F600"));
    EXPECT_EQ(CutToUtf8Bytes(emoji, 5), "ab");

    // A letter with a combining accent is one character.
    const QString accented = QString("e") + QChar(0x0301) + "e" + QChar(0x0301);
    EXPECT_EQ(CutToUtf8Bytes(accented, 4), QString("e") + QChar(0x0301));
}

TEST(IsPlainVideoId, AcceptsOnlyLettersDigitsDashAndUnderscore) {
    for (const QString id : {"abcDEF_123", "a-b_c-1234"})
        EXPECT_TRUE(IsPlainVideoId(id)) << id.toStdString();
    for (const QString id :
         {"", "../abcdefgh", "abc/defghi", "abcd efgh", "abcd.efgh", "abc\\defgh", "abcd%2Fefgh"})
        EXPECT_FALSE(IsPlainVideoId(id)) << id.toStdString();
}

TEST(TransferArithmetic, ExpectedLengthKeepsTheLow32Bits) {
    EXPECT_EQ(ExpectedLengthOf(-1), 4294967295u);
    EXPECT_EQ(ExpectedLengthOf(512000), 512000u);
    EXPECT_EQ(ExpectedLengthOf(0x100000400LL), 1024u);
    EXPECT_EQ(ExpectedLengthOf(0), 0u);
}

TEST(TransferArithmetic, PercentInWholeKibibytes) {
    EXPECT_FALSE(HasDownloadProgress(0));
    EXPECT_FALSE(HasDownloadProgress(1023));
    EXPECT_TRUE(HasDownloadProgress(1024));

    EXPECT_EQ(DownloadPercent(512000, 256000), 50);
    EXPECT_EQ(DownloadPercent(512000, 512000), 100);
    EXPECT_EQ(DownloadPercent(512000, 1023), 0);
    EXPECT_EQ(DownloadPercent(2048, 3072), 150); // more than announced: outside the bar
    // No announced length: the bar leaves 0 only after 41 944 KiB.
    EXPECT_EQ(DownloadPercent(4294967295u, 41943LL * 1024), 0);
    EXPECT_EQ(DownloadPercent(4294967295u, 41944LL * 1024), 1);
}

namespace {
struct Feedback {
    QStringList statuses;
    QList<int> positions;
    int pumps = 0;
    YouTubeJobCallbacks Callbacks() {
        return {[this](const QString &text) { statuses << text; },
                [this](int position) { positions << position; }, [this] { ++pumps; }};
    }
};
} // namespace

TEST(YouTubeJobFeedback, StatusTextsExceptTheDisconnectNoticesReachTheStatusLine) {
    Feedback feedback;
    YouTubeJob job("http://127.0.0.1", feedback.Callbacks());
    for (const QString text : {"Connecting to 127.0.0.1...", "Disconnecting.", "Disconnected.",
                               "Chunk Started", "Connected to 127.0.0.1."})
        job.IdHTTPStatus(text);
    EXPECT_EQ(feedback.statuses,
              QStringList({"Connecting to 127.0.0.1...", "Connected to 127.0.0.1."}));
    EXPECT_EQ(feedback.pumps, 5);
}

TEST(YouTubeJobFeedback, WorkMovesTheBarOnlyWhenALengthOfAKibibyteOrMoreWasAnnounced) {
    const struct {
        qint64 announced;
        qint64 work;
        bool downloading;
        QList<int> positions;
    } cases[] = {
        {512000, 256000, true, {50}}, {512000, 600000, true, {}}, // 117 %: the bar stays
        {1000, 900, false, {}},                                   // below a KiB: only pumps
        {0, 900, false, {}},                                      // announced as empty
        {-1, 5000000, true, {0}},                                 // no length announced
    };
    for (const auto &c : cases) {
        Feedback feedback;
        YouTubeJob job("http://127.0.0.1", feedback.Callbacks());
        job.IdHTTPWorkBegin(c.announced);
        job.IdHTTPWork(c.work);
        EXPECT_EQ(job.ExpectedLength(), ExpectedLengthOf(c.announced));
        EXPECT_EQ(feedback.statuses, c.downloading ? QStringList({"Downloading"}) : QStringList());
        EXPECT_EQ(feedback.positions, c.positions) << c.announced << " " << c.work;
        EXPECT_EQ(feedback.pumps, 1);
    }
}
