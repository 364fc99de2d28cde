/*
 * Checks the mapping between a path's raw bytes and its QString, and the cutting of text to a
 * budget of such bytes. A byte outside valid UTF-8 becomes the lone low surrogate U+DC00 plus its
 * value, so 0xE9 reads as U+DCE9, and NativePath turns that back into the one byte. The tests feed
 * PathFromNative's result to NativePath and expect the starting bytes. CutToNativeBytes counts in
 * the same native form.
 */
#include "util/NativePath.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

using namespace kelvara;

// Every byte string comes back exactly; valid UTF-8 reads as its text, and only the bytes that
// are not part of valid UTF-8 are escaped.
TEST(NativePath, EveryByteStringMapsBackExactly) {
    // Two rows guard against ambiguity. ED B3 A9 would decode to U+DCE9, the escape of the single
    // byte E9, so its bytes are escaped one by one; otherwise two paths would share one text.
    // U+10080 is stored as the pair D800 DC80, and its second half must not be taken for an
    // escaped byte 80.
    const struct {
        const char *name;
        QByteArray native;
        QString text; // what PathFromNative gives
    } cases[] = {
        {"ASCII", "/videos/clip.flv", "/videos/clip.flv"},
        {"UTF-8", "/v/caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xAC.flv",
         QString::fromUtf8("/v/caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xAC.flv")},
        {"Latin-1 byte", "caf\xE9.flv", QString("caf") + QChar(0xDCE9) + ".flv"},
        {"bytes never in UTF-8", "\xFF\xFE\xC0\xC1\xF5",
         QString() + QChar(0xDCFF) + QChar(0xDCFE) + QChar(0xDCC0) + QChar(0xDCC1) + QChar(0xDCF5)},
        {"a sequence cut short", "a\xE6\x97", QString("a") + QChar(0xDCE6) + QChar(0xDC97)},
        {"an overlong slash", "\xC0\xAF", QString() + QChar(0xDCC0) + QChar(0xDCAF)},
        {"an encoded surrogate", "\xED\xB3\xA9",
         QString() + QChar(0xDCED) + QChar(0xDCB3) + QChar(0xDCA9)},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80",
         QString() + QChar(0xDCF4) + QChar(0xDC90) + QChar(0xDC80) + QChar(0xDC80)},
        {"a lone continuation byte", "x\x80y", QString("x") + QChar(0xDC80) + "y"},
        {"U+10080, whose low half lies in the escapes' range", "\xF0\x90\x82\x80",
         QString::fromUtf8("\xF0\x90\x82\x80")},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PathFromNative(c.native), c.text);
        EXPECT_EQ(NativePath(PathFromNative(c.native)), c.native);
    }
}

TEST(NativePath, AllTwoByteStringsRoundTrip) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            QByteArray native;
            native += static_cast<char>(first);
            native += static_cast<char>(second);
            // Covers all 65536 pairs, those with a NUL byte included. ASSERT ends the test at the
            // first mismatch, which the two printed numbers identify.
            ASSERT_EQ(NativePath(PathFromNative(native)), native) << first << ' ' << second;
        }
    }
}

TEST(CutToNativeBytes, CutsBetweenCharactersWithinTheBudget) {
    // Takes three bytes in UTF-8: one for the letter and two for the combining accent.
    const QString accented = QString("e") + QChar(0x0301); // two characters, one to a reader
    const struct {
        const char *name;
        QString text;
        int maxBytes;
        QString cut;
    } cases[] = {
        {"fits", "short", 5, "short"},
        {"ASCII", "abcdef", 4, "abcd"},
        {"a three-byte character is not split", QString::fromUtf8("a\xE6\x97\xA5"), 3, "a"},
        {"a letter keeps its accent", "a" + accented + accented, 4, "a" + accented},
        {"escaped bytes count one each", PathFromNative("\xE9\xE9\xE9"), 2,
         PathFromNative("\xE9\xE9")},
        {"nothing fits", QString::fromUtf8("\xE6\x97\xA5"), 2, ""},
    };
    // The budget is a ceiling, not a target: "a" and a three-byte character need 4, so a budget of
    // 3 leaves just "a". With accents, 1 + 3 fills 4 exactly. An escape counts as the one byte it
    // stands for, not the three its code would take in UTF-8.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CutToNativeBytes(c.text, c.maxBytes), c.cut);
    }
}
