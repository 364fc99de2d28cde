/*
 * Tests how the encoder's argument list is put together: the program's path, the source, -o, the
 * output, then the words of the format's option string. Paths have to pass through whole, while
 * the option string is split at its blanks.
 */
#include "encoder/EncoderCommand.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

using namespace kelvara;

// The options of the MOV format, as the batch hands them over.
constexpr char MovOptions[] = " -of lavf -ovc lavc -lavfopts format=mov -lavcopts "
                              "aglobal=1:vglobal=1:vcodec=mpeg4:vmax_b_frames=0:acodec=mp3 "
                              "-oac mp3lame -mc 0";

TEST(EncoderArguments, EachPathStaysOneArgumentWhateverItHolds) {
    const QString source = "/in/a \"quoted\" $HOME `date` ; rm -rf x.flv";
    const QString output = QString::fromUtf8("/out/Ünïcødé 視頻 $(id).mp4");
    // The option string begins with a blank, which must not yield an empty argument. The repeated
    // -lavcopts is kept as two separate pairs, in the order given.
    const QStringList arguments =
        BuildEncoderArguments("/opt/k/", source, output,
                              " -oac lavc -ovc lavc -of lavf -lavcopts "
                              "aglobal=1:vglobal=1:vcodec=mpeg4 -lavcopts acodec=libfaac");
    const QStringList expected = {"/opt/k/vostrel.dll",
                                  source,
                                  "-o",
                                  output,
                                  "-oac",
                                  "lavc",
                                  "-ovc",
                                  "lavc",
                                  "-of",
                                  "lavf",
                                  "-lavcopts",
                                  "aglobal=1:vglobal=1:vcodec=mpeg4",
                                  "-lavcopts",
                                  "acodec=libfaac"};
    EXPECT_EQ(arguments, expected);
}

TEST(EncoderArguments, ARelativePathWithALeadingDashCannotReadAsAnOption) {
    const QStringList arguments = BuildEncoderArguments("/k/", "-help.flv", "-o.mp4", MovOptions);
    EXPECT_EQ(arguments[1], "./-help.flv");
    EXPECT_EQ(arguments[3], "./-o.mp4");
    EXPECT_EQ(arguments.last(), "0");
    // Four arguments come before the options: program, source, -o and output. MovOptions adds
    // twelve words, its long colon-joined value counting as one.
    EXPECT_EQ(arguments.size(), 4 + 12);
}
