#include "batch/OutputFormats.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <thread>
#include <vector>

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

TEST(OutputFormats, EveryFormatHasItsOptionsStartingWithABlank) {
    const char *expectedStarts[] = {" -oac lavc -ovc lavc -of lavf", " -srate 32000 -stereo 0",
                                    " -vf pp=lb -oac mp3lame -ovc xvid", " -of lavf -ovc lavc",
                                    " -oac lavc -ovc lavc -of lavf"};
    for (int format = 0; format < FormatCount; ++format)
        EXPECT_TRUE(EncoderOptions(format).startsWith(expectedStarts[format])) << format;
    EXPECT_TRUE(EncoderOptions(0).endsWith("-lavcopts acodec=libfaac"));
    EXPECT_TRUE(EncoderOptions(4).endsWith("-ofps 30000/1001 -srate 22050"));
    EXPECT_TRUE(EncoderOptions(1).endsWith("-ofps 24000/1001"));
    EXPECT_EQ(EncoderOptions(3), " -of lavf -ovc lavc -lavfopts format=mov -lavcopts "
                                 "aglobal=1:vglobal=1:vcodec=mpeg4:vmax_b_frames=0:acodec=mp3 "
                                 "-oac mp3lame -mc 0");
    for (const int unknown : {-1, FormatCount})
        EXPECT_EQ(EncoderOptions(unknown), " -vf pp=lb -oac mp3lame -ovc lavc") << unknown;
}

TEST(OutputFormats, CommandLineNames) {
    const char *names[] = {"mp4", "divx", "xvid", "mov", "psp"};
    for (int format = 0; format < FormatCount; ++format)
        EXPECT_EQ(FormatName(format), names[format]) << format;
    EXPECT_EQ(FormatName(-1), "");
    EXPECT_EQ(FormatName(FormatCount), "");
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
        for (const QString &name : QDir(Folder()).entryList(QDir::Files))
            QFile::remove(In(name));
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
    EXPECT_EQ(MakeOutputName(Folder() + '/', 3, "clip.flv"), In("clip.mov"));
    EXPECT_EQ(MakeOutputName(Folder(), 0, ".flv"), In(".mp4")) << "an empty title";
    // The file system's root may be writable here, so whatever the call reserved there goes.
    const QString atRoot = MakeOutputName("", 4, "kelvara-output-name-test.flv");
    EXPECT_EQ(atRoot, "/kelvara-output-name-test.psp.mp4");
    if (QFile(atRoot).size() == 0)
        QFile::remove(atRoot);
}

TEST_F(OutputNames, EachNameIsReservedByAnEmptyFileSoTheNextCallMovesOn) {
    const QString plain = MakeOutputName(Folder(), 0, "clip.flv");
    ASSERT_EQ(plain, In("clip.mp4"));
    EXPECT_TRUE(QFileInfo(plain).isFile());
    EXPECT_EQ(QFileInfo(plain).size(), 0);
    EXPECT_EQ(MakeOutputName(Folder(), 0, "clip.flv"), In("clip(1).mp4"));

    // A link at the plain name is taken, even one that leads nowhere, and is never followed.
    ASSERT_TRUE(QFile::link(In("nowhere"), In("link.mp4")));
    EXPECT_EQ(MakeOutputName(Folder(), 0, "link.flv"), In("link(1).mp4"));
    EXPECT_FALSE(QFileInfo::exists(In("nowhere")));
}

TEST_F(OutputNames, CallsRacingForOneNameEachGetTheirOwn) {
    constexpr int Threads = 8;
    constexpr int CallsEach = 25;
    std::vector<QStringList> names(Threads);
    std::vector<std::thread> racers;
    for (int t = 0; t < Threads; ++t)
        racers.emplace_back([&, t] {
            for (int call = 0; call < CallsEach; ++call)
                names[t] << MakeOutputName(Folder(), 1, "race.flv");
        });
    for (std::thread &racer : racers)
        racer.join();
    QSet<QString> distinct;
    for (const QStringList &list : names)
        for (const QString &name : list)
            distinct.insert(name);
    EXPECT_EQ(distinct.size(), Threads * CallsEach);
    EXPECT_FALSE(distinct.contains(QString()));
}

TEST_F(OutputNames, AnUnwritableFolderStillGetsANameForTheEncoderToFailOn) {
    EXPECT_EQ(MakeOutputName(In("missing"), 0, "clip.flv"), In("missing/clip.mp4"));
    EXPECT_FALSE(QFileInfo::exists(In("missing")));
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
