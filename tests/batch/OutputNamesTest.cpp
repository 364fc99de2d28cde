#include "batch/OutputFormats.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace kelvara;

namespace {

void Touch(const QString &path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

class OutputNames : public ::testing::Test {
protected:
    QString Folder() const { return dir_.path(); }
    QString In(const QString &name) const { return dir_.path() + '/' + name; }
    QTemporaryDir dir_;
};

} // namespace

TEST(OutputFormats, TableOfLabelsAndExtensions) {
    struct Row {
        int index;
        const char *label;
        const char *extension;
    };
    const Row rows[] = {
        {0, "MPEG4", ".mp4"},
        {1, "MPEG4 (DivX)", ".divx"},
        {2, "MPEG4 (Xvid)", ".xvid.avi"},
        {3, "MOV (Quicktime)", ".mov"},
        {4, "MP4 for Song PSP", ".psp.mp4"},
        {-1, "", ".mp4"},
        {5, "", ".mp4"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(FormatLabel(row.index), row.label) << row.index;
        EXPECT_EQ(FormatExtension(row.index), row.extension) << row.index;
    }
}

TEST_F(OutputNames, EveryFormatCountsUpFromOneWhenTaken) {
    for (int format = -1; format <= FormatCount; ++format) {
        const QString ext = FormatExtension(format);
        const QString plain = In("My clip" + ext);
        ASSERT_EQ(MakeOutputName(Folder(), format, "My clip.flv"), plain) << format;
        Touch(plain);
        const QString first = In("My clip(1)" + ext);
        ASSERT_EQ(MakeOutputName(Folder(), format, "My clip.flv"), first) << format;
        Touch(first);
        EXPECT_EQ(MakeOutputName(Folder(), format, "My clip.flv"), In("My clip(2)" + ext));
        QFile::remove(plain);
        EXPECT_EQ(MakeOutputName(Folder(), format, "My clip.flv"), plain)
            << "every call starts from the plain name";
        QFile::remove(first);
    }
}

TEST_F(OutputNames, ExtensionsWithTwoDotsReplaceOnlyTheLastExtension) {
    EXPECT_EQ(MakeOutputName(Folder(), 4, "a.b.flv"), In("a.b.psp.mp4"));
    Touch(In("a.b.psp.mp4"));
    EXPECT_EQ(MakeOutputName(Folder(), 4, "a.b.flv"), In("a.b(1).psp.mp4"));
    EXPECT_EQ(MakeOutputName(Folder(), 2, "clip"), In("clip.xvid.avi")) << "appended if none";
}

TEST_F(OutputNames, NameIsTrimmedAndFolderGetsOneSeparator) {
    EXPECT_EQ(MakeOutputName(Folder(), 0, " \tclip.flv \r\n"), In("clip.mp4"));
    EXPECT_EQ(MakeOutputName(Folder() + '/', 0, "clip.flv"), In("clip.mp4"));
    EXPECT_EQ(MakeOutputName("", 3, "clip.flv"), "/clip.mov");
    EXPECT_EQ(MakeOutputName(Folder(), 0, ".flv"), In(".mp4")) << "an empty title";
}

TEST_F(OutputNames, AFolderOfTheCandidatesNameDoesNotBlockIt) {
    ASSERT_TRUE(QDir(Folder()).mkdir("clip.mov"));
    EXPECT_EQ(MakeOutputName(Folder(), 3, "clip.flv"), In("clip.mov"));
}

TEST_F(OutputNames, EmptyWhenEverySuffixIsTaken) {
    Touch(In("full.mp4"));
    for (int i = 1; i <= 100000; ++i)
        Touch(In("full(" + QString::number(i) + ").mp4"));
    EXPECT_EQ(MakeOutputName(Folder(), 0, "full.flv"), "");
    QFile::remove(In("full(100000).mp4"));
    EXPECT_EQ(MakeOutputName(Folder(), 0, "full.flv"), In("full(100000).mp4"));
}
