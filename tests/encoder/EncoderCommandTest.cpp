#include "encoder/EncoderCommand.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

using namespace kelvara;

TEST(EncoderCommand, TextQuotesEachPathAndAppendsTheFormatOptions) {
    EXPECT_EQ(BuildEncoderCommand("/opt/kelvara/", "/home/u/My Videos/a clip.flv",
                                  "/home/u/out dir/a clip.mov", 3),
              "\"/opt/kelvara/vostrel.dll\" \"/home/u/My Videos/a clip.flv\" -o "
              "\"/home/u/out dir/a clip.mov\" -of lavf -ovc lavc -lavfopts format=mov "
              "-lavcopts aglobal=1:vglobal=1:vcodec=mpeg4:vmax_b_frames=0:acodec=mp3 "
              "-oac mp3lame -mc 0");
    EXPECT_TRUE(BuildEncoderCommand("/p/", "/a.flv", "/a.mp4", -1)
                    .endsWith("\" -vf pp=lb -oac mp3lame -ovc lavc"));
    EXPECT_TRUE(BuildEncoderCommand("/p/", "/a.flv", "/a.mp4", 5)
                    .endsWith("\" -vf pp=lb -oac mp3lame -ovc lavc"));
}

TEST(EncoderCommand, EveryFormatHasItsOptionsStartingWithABlank) {
    const char *expectedStarts[] = {" -oac lavc -ovc lavc -of lavf", " -srate 32000 -stereo 0",
                                    " -vf pp=lb -oac mp3lame -ovc xvid", " -of lavf -ovc lavc",
                                    " -oac lavc -ovc lavc -of lavf"};
    for (int format = 0; format < 5; ++format)
        EXPECT_TRUE(EncoderOptions(format).startsWith(expectedStarts[format])) << format;
    EXPECT_TRUE(EncoderOptions(0).endsWith("-lavcopts acodec=libfaac"));
    EXPECT_TRUE(EncoderOptions(4).endsWith("-ofps 30000/1001 -srate 22050"));
    EXPECT_TRUE(EncoderOptions(1).endsWith("-ofps 24000/1001"));
}

TEST(EncoderArguments, EachPathStaysOneArgumentWhateverItHolds) {
    const QString source = "/in/a \"quoted\" $HOME `date` ; rm -rf x.flv";
    const QString output = QString::fromUtf8("/out/Ünïcødé 視頻 $(id).mp4");
    const QStringList arguments = BuildEncoderArguments("/opt/k/", source, output, 0);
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
    const QStringList arguments = BuildEncoderArguments("/k/", "-help.flv", "-o.mp4", 3);
    EXPECT_EQ(arguments[1], "./-help.flv");
    EXPECT_EQ(arguments[3], "./-o.mp4");
    EXPECT_EQ(arguments.last(), "0");
    EXPECT_EQ(arguments.size(), 4 + 12);
}
