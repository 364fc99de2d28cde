/*
 * Checks the helpers for searching and trimming text, taking paths apart, finding free temporary
 * names and reading file sizes. The text helpers run through tables of cases; the others work on
 * real files in temporary folders that disappear with the test. TempFolder, and UniqueTempName
 * when given a bare name, depend on TMPDIR, so their tests first create a TempFolderScope. That
 * variable belongs to the whole process, so these tests must not overlap in threads. Patterns with
 * a full path stay in their own folder and need no scope.
 */
#include "util/FileHelpers.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <stdexcept>

using namespace kelvara;

namespace {

// Creates the file or empties an existing one. A failed ASSERT returns from this function only, so
// the calling test records the failure but carries on.
void Touch(const QString &path, const QByteArray &content = {}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// Points the system's temporary folder at a fresh folder for the test's lifetime.
class TempFolderScope {
public:
    // The old value is saved in the initialiser list, before the body overwrites the variable;
    // dir_ is declared first and so already exists.
    TempFolderScope() : previous_(qgetenv("TMPDIR")) { qputenv("TMPDIR", dir_.path().toUtf8()); }
    // The body runs before the members are destroyed, so TMPDIR no longer names the folder when it
    // is deleted.
    ~TempFolderScope() { qputenv("TMPDIR", previous_); }
    QString Path() const { return dir_.path() + '/'; }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
};

} // namespace

TEST(FindFrom, PositionsAreOneBasedFromTheStart) {
    // "%) " stands at positions 3 and 8.
    const QString text = "ab%) xy%) ";
    struct Case {
        int start;
        int expected;
    };
    // A result is the position in the searched part plus start - 1, and 0 means not found. From 4
    // the searched part is ") xy%) ", the match is its 5th character, and 5 + 4 - 1 = 8. For start
    // 0 the whole text is searched: 3 + 0 - 1 = 2.
    const Case cases[] = {
        {1, 3},
        {3, 3},
        {4, 8},
        {5, 8},
        {8, 8},
        {9, 0},
        {10, 0},
        {11, 0},
        {99, 0},
        // Below 1 the whole text is searched and the result still shifts by the start.
        {0, 2},
        {-1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FindFrom("%) ", text, c.start), c.expected) << "start " << c.start;
    EXPECT_EQ(FindFrom("f (", text, 1), 0);
    EXPECT_EQ(FindFrom("AB", text, 1), 0) << "the search is case-sensitive";
    // An empty search text counts as not found, unlike QString::indexOf, which would match it at
    // once.
    EXPECT_EQ(FindFrom("", text, 1), 0);
}

TEST(TrimControl, RemovesBlanksAndControlCharactersAtBothEnds) {
    // The NUL is appended as a QChar because it would end a string literal. The blank between a
    // and b stays.
    EXPECT_EQ(TrimControl(QString("\t a b \r\n") + QChar(0) + QChar(31)), "a b");
    EXPECT_EQ(TrimControl(" \x01 "), "");
    // U+00A0 is code 160; QString::trimmed would remove it as a space, so it cannot stand in for
    // this helper.
    EXPECT_EQ(TrimControl(QString::fromUtf8("\u00a0x\u00a0")), QString::fromUtf8("\u00a0x\u00a0"))
        << "only codes up to 32 are trimmed";
}

TEST(ChangeFileExt, ReplacesTheLastExtensionOfTheFileNameOnly) {
    struct Case {
        const char *path;
        const char *ext;
        const char *expected;
    };
    // The new extension is appended as given, with or without a leading dot. A dot in a folder's
    // name does not count, a name that is only ".flv" is all extension, and a final lone dot is
    // replaced.
    const Case cases[] = {
        {"/out/My clip.flv", ".xvid.avi", "/out/My clip.xvid.avi"},
        {"/out/a.b.flv", "(1).psp.mp4", "/out/a.b(1).psp.mp4"},
        {"/out/clip", ".mp4", "/out/clip.mp4"},
        {"/some.folder/clip", ".mp4", "/some.folder/clip.mp4"},
        {"/out/.flv", ".mp4", "/out/.mp4"},
        {"clip.", ".mov", "clip.mov"},
        {"", ".mp4", ".mp4"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ChangeFileExt(c.path, c.ext), c.expected) << c.path;
}

TEST(FolderPart, EverythingBeforeTheLastSeparatorAndARootKeepsIt) {
    // A path ending in a separator has an empty file name, so its last folder is kept whole.
    const struct {
        QString path, folder;
    } cases[] = {
        {"/home/u/videos/a.flv", "/home/u/videos"},
        {"/home/u/videos/", "/home/u/videos"},
        {"/a.flv", "/"}, // the root keeps its separator
        {"/", "/"},
        {"a.flv", ""}, // no separator, no folder
        {"", ""},
        {"relative/dir/a.flv", "relative/dir"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FolderPart(c.path), c.folder) << c.path.toStdString();
}

TEST(FileExists, CountsFilesAndLinksButNotFolders) {
    QTemporaryDir dir;
    const QString file = dir.filePath("file");
    Touch(file);
    QDir(dir.path()).mkdir("folder");
    // The target is never created. QFile::exists follows links and would call this name free, so
    // FileExists has to notice the link itself.
    QFile::link(dir.filePath("nowhere"), dir.filePath("dangling"));
    QFile::link(dir.filePath("folder"), dir.filePath("folder-link"));
    QFile::link(file, dir.filePath("file-link"));

    EXPECT_TRUE(FileExists(file));
    EXPECT_TRUE(FileExists(dir.filePath("file-link")));
    EXPECT_TRUE(FileExists(dir.filePath("dangling"))) << "a dangling link is a taken name";
    EXPECT_FALSE(FileExists(dir.filePath("folder")));
    // A link that does resolve is judged by its target, so one to a folder is no file.
    EXPECT_FALSE(FileExists(dir.filePath("folder-link")));
    EXPECT_FALSE(FileExists(dir.filePath("missing")));
    EXPECT_FALSE(FileExists(""));
}

TEST(TempFolder, EndsInASeparator) {
    TempFolderScope temp;
    EXPECT_EQ(TempFolder(), temp.Path());
    qputenv("TMPDIR", QDir(temp.Path()).absolutePath().toUtf8() + '/');
    EXPECT_EQ(TempFolder(), temp.Path()) << "no second separator";
}

TEST(UniqueTempName, FreeNameIsUsedAsItIs) {
    TempFolderScope temp;
    EXPECT_EQ(UniqueTempName("x.flv"), temp.Path() + "x.flv");
}

TEST(UniqueTempName, TakenNameGetsEightHexDigitsBeforeTheExtension) {
    TempFolderScope temp;
    Touch(temp.Path() + "x.flv");
    const QString name = UniqueTempName("x.flv");
    EXPECT_TRUE(
        QRegularExpression("^x[0-9A-F]{8}\\.flv$").match(name.mid(temp.Path().size())).hasMatch())
        << name.toStdString();
    EXPECT_TRUE(name.startsWith(temp.Path()));
    // The call only proposes a name and creates nothing; until the caller creates the file, the
    // name remains free for others.
    EXPECT_FALSE(QFile::exists(name));

    Touch(temp.Path() + "noext");
    // A name without an extension still gets the dot after the digits, as in "noext0012ABCD.".
    EXPECT_TRUE(QRegularExpression("^noext[0-9A-F]{8}\\.$")
                    .match(UniqueTempName("noext").mid(temp.Path().size()))
                    .hasMatch());
}

TEST(UniqueTempName, PatternWithStarKeepsItsOwnStar) {
    QTemporaryDir dir;
    // The first star marks the place for the digits, and a later one is an ordinary character of
    // the name. Since the pattern has a folder, the result stays there and not in the temporary
    // folder.
    const QString pattern = dir.filePath("a*b*.flv");
    EXPECT_EQ(UniqueTempName(pattern), pattern) << "a free pattern is returned unchanged";

    Touch(pattern);
    const QString name = UniqueTempName(pattern);
    EXPECT_TRUE(QRegularExpression("/a[0-9A-F]{8}b\\*\\.flv$").match(name).hasMatch())
        << name.toStdString();
}

TEST(UniqueTempName, FailsWhenTenThousandAndOneCandidatesAreTaken) {
    QTemporaryDir dir;
    const QString pattern = dir.filePath("v*.flv");
    // The pattern's own name must be taken too, or it would be returned unchanged.
    Touch(pattern);
    // Cover every number the call can start from while these files are being made.
    using namespace std::chrono;
    const auto now = static_cast<quint32>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    // Names carry the number as eight upper-case hex digits, so 255 gives v000000FF.flv. A call
    // starting at s tries s to s + 10000, so 40000 files cover any start up to 29999 ms after now.
    // Comparing with != lets n wrap past 4294967295 to 0, where < could end the loop at once.
    for (quint32 n = now; n != now + 40000; ++n)
        Touch(dir.filePath("v" + QString("%1").arg(n, 8, 16, QChar('0')).toUpper() + ".flv"));
    try {
        UniqueTempName(pattern);
        FAIL() << "expected an error";
    } catch (const std::runtime_error &error) {
        // The message names the full pattern with {UniqueID} in place of the star, not the last
        // candidate tried.
        EXPECT_EQ(QString::fromStdString(error.what()),
                  "Can't create temp file \"" + dir.filePath("v{UniqueID}.flv") + "\".");
    }
}

TEST(FileSizeOf, ReportsBytesAndRaisesForMissingFiles) {
    QTemporaryDir dir;
    Touch(dir.filePath("empty"));
    Touch(dir.filePath("five"), "12345");
    // 0 is a real size, so a missing file has to raise an error to be told apart from an empty
    // one.
    EXPECT_EQ(FileSizeOf(dir.filePath("empty")), 0u);
    EXPECT_EQ(FileSizeOf(dir.filePath("five")), 5u);
    EXPECT_THROW(FileSizeOf(dir.filePath("missing")), std::runtime_error);
}
