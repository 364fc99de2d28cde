/*
 * Feeds small page fragments to ScanWatchPage and checks the video id, token and title it returns.
 * The fragments pin down a search in two passes, in which each value is looked for on its own:
 * markers of the first pass win, and those of the second fill in what is still empty. A value has
 * to close on the line where it starts, and an id or token needs at least eight characters.
 * Found() asks for id and token but not for a title.
 */
#include "youtube/WatchPageScanner.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

using namespace kelvara;

namespace {
// The address base that player links must begin with; one test scans with another base to show
// that it matters.
const QString Site = "http://www.youtube.com";

WatchPageValues Scan(const QString &page) {
    return ScanWatchPage(page, Site);
}
} // namespace

TEST(ScanWatchPage, LinesEndAtCrLfLoneCrAndLoneLf) {
    // A value must close on its own line, whichever break ends it.
    for (const char *lineBreak : {"\r\n", "\r", "\n", "\n\r"}) {
        // The title and the token are each broken before their closing mark and must come out
        // empty. The id closes on its line, which proves that the page was split and not just
        // dropped. With "\n\r" the lone LF and the lone CR each end a line.
        const QString page = QString("<title>YouTube - a") + lineBreak + "b</title>" + lineBreak +
                             "\"video_id\": \"abcdefgh\"," + lineBreak + "\"t\": \"12345678" +
                             lineBreak + "\",";
        const WatchPageValues values = Scan(page);
        // Printed as hex because the break itself would be invisible in the message.
        EXPECT_EQ(values.VideoTitle, "") << "break " << QByteArray(lineBreak).toHex().constData();
        EXPECT_EQ(values.VideoId, "abcdefgh");
        EXPECT_EQ(values.VideoToken, "");
    }
}

TEST(ScanWatchPage, FirstPassMarkers) {
    // The title loses its "YouTube - " prefix and the space before the closing tag; the token runs
    // from "&t=" to the next "&".
    const WatchPageValues values =
        Scan("<html>\n"
             "<title>YouTube - My video </title>\n"
             "var swfArgs = {\"video_id\": \"abcDEF_123\", \"l\": 1};\n"
             "fullscreenUrl = '/watch_fullscreen?v=x&t=TOKEN-12345&y=1'\n");
    EXPECT_EQ(values.VideoId, "abcDEF_123");
    EXPECT_EQ(values.VideoToken, "TOKEN-12345");
    EXPECT_EQ(values.VideoTitle, "My video");
    EXPECT_TRUE(values.Found());
}

TEST(ScanWatchPage, SecondPassMarkers) {
    // None of the first pass's markers is present, so all three values come from the fallbacks:
    // the meta title, the player address and the "t" argument.
    const WatchPageValues values =
        Scan("<meta name=\"title\" content=\" Second pass title \">\n"
             "<embed src=\"http://www.youtube.com/v/PLAYER_ID9&hl=en\">\n"
             "var args = {\"t\": \"tok_2nd_pass\", \"x\": 2};\n");
    EXPECT_EQ(values.VideoId, "PLAYER_ID9");
    EXPECT_EQ(values.VideoToken, "tok_2nd_pass");
    EXPECT_EQ(values.VideoTitle, "Second pass title");
}

TEST(ScanWatchPage, FirstPassWinsOverSecondPassWhateverTheLineOrder) {
    // The player address and the "t" argument stand above their first-pass rivals, so a scanner
    // that took the first match in page order would return the wrong values.
    const WatchPageValues values = Scan("<embed src=\"http://www.youtube.com/v/PLAYER_ID9&x\">\n"
                                        "\"t\": \"second_pass_token\",\n"
                                        "<meta name=\"title\" content=\"Meta title\">\n"
                                        "\"video_id\": \"DATA_ID_42\",\n"
                                        "fullscreenUrl?&t=first_pass_token&\n"
                                        "<title>YouTube - Page title</title>\n");
    EXPECT_EQ(values.VideoId, "DATA_ID_42");
    EXPECT_EQ(values.VideoToken, "first_pass_token");
    EXPECT_EQ(values.VideoTitle, "Page title");
}

TEST(ScanWatchPage, ShortValuesDontCountAndTheSearchGoesOn) {
    // The limit lies between "1234567", seven characters and refused, and "12345678", eight and
    // taken. A refused value must not end the search for its marker.
    const WatchPageValues values = Scan("\"video_id\": \"short\",\n"
                                        "\"video_id\": \"1234567\",\n"
                                        "\"video_id\": \"longenough\",\n"
                                        "fullscreenUrl&t=1234567&\n"
                                        "fullscreenUrl&t=12345678&\n");
    EXPECT_EQ(values.VideoId, "longenough");
    EXPECT_EQ(values.VideoToken, "12345678");
}

TEST(ScanWatchPage, ValuesMustCloseOnTheirOwnLine) {
    // The title runs over two lines, so only the meta title is taken; a token parameter without
    // the full-screen marker before it gives no first-pass token.
    const WatchPageValues values = Scan("<title>YouTube - Split\n"
                                        "title</title>\n"
                                        "&t=notfullscreen&fullscreenUrl\n"
                                        "<meta name=\"title\" content=\"Meta title\">\n"
                                        "\"video_id\": \"abcdefgh\"\n"
                                        "\"t\": \"unterminated\n");
    EXPECT_EQ(values.VideoTitle, "Meta title");
    EXPECT_EQ(values.VideoToken, "");
    EXPECT_EQ(values.VideoId, "") << "no closing quote and comma on its line";
    // A title alone is not enough.
    EXPECT_FALSE(values.Found());
}

TEST(ScanWatchPage, TokenRunsToTheFirstClosingQuoteAndComma) {
    // A quote closes the value only with a comma right after it. The quote after abc is followed
    // by a space, so it stays part of the token.
    EXPECT_EQ(Scan("\"t\": \"abc\" \"def\", \"g\",\n").VideoToken, "abc\" \"def");
}

TEST(ScanWatchPage, MarkersAreCaseSensitive) {
    // Every value here is ten characters long and properly closed, so only the case of the markers
    // can keep it from being found.
    const WatchPageValues values = Scan("\"Video_Id\": \"abcdefghij\",\n"
                                        "<TITLE>YouTube - x</TITLE>\n"
                                        "FullscreenUrl&t=abcdefghij&\n"
                                        "\"T\": \"abcdefghij\",\n"
                                        "HTTP://WWW.YOUTUBE.COM/v/abcdefghij&\n");
    EXPECT_EQ(values.VideoId, "");
    EXPECT_EQ(values.VideoToken, "");
    EXPECT_EQ(values.VideoTitle, "");
}

TEST(ScanWatchPage, PlayerAddressFollowsTheSiteBase) {
    const QString page = "src=\"http://127.0.0.1:8080/v/LOCAL_ID_1&a\"\n\"t\": \"tokentoken\",";
    // The same page gives an id only when the base passed in matches the start of its player
    // address.
    EXPECT_EQ(ScanWatchPage(page, "http://127.0.0.1:8080").VideoId, "LOCAL_ID_1");
    EXPECT_EQ(ScanWatchPage(page, Site).VideoId, "");
}

TEST(ScanWatchPage, AnEmptyTitleIsAllowed) {
    const WatchPageValues values = Scan("<title>YouTube -  </title>\r\n"
                                        "\"video_id\": \"abcdefgh\", \"t\": \"12345678\",\r\n");
    EXPECT_EQ(values.VideoTitle, "");
    // Both values sit on one line, so finding the first must not use up the rest of it.
    EXPECT_TRUE(values.Found());
}

TEST(ScanWatchPage, TextEndsAtItsFirstNul) {
    // The NUL is appended as a QChar because inside the literal it would end the string there. The
    // token after it is complete, so only the early end of the text can leave it out.
    const QString page =
        QString("\"video_id\": \"abcdefgh\",\n") + QChar(0) + "\n\"t\": \"12345678\",\n";
    EXPECT_EQ(Scan(page).VideoToken, "");
}
