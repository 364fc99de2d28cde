#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace kelvara::test {

struct ProcessResult {
    bool started = false;
    bool finishedNormally = false; // not killed by a signal, not timed out
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Runs `program` in `workingFolder` and waits for it (two minutes at most).
ProcessResult RunProcess(const QString &program, const QStringList &arguments,
                         const QString &workingFolder);

// The encoder under test, as built beside the program.
QString EncoderPath();

// The bytes of the file at `path`; empty when it cannot be read.
QByteArray FileContents(const QString &path);

// The core counts a conversion is tried on: 1, 2, 4 and 8 where this process may use that many
// processors, and all of them.
std::vector<int> CoreCounts();
// Runs the encoder with `arguments` on the first `cores` processors this process may use
// (taskset), in `workingFolder`.
ProcessResult RunEncoderOnCores(int cores, const QStringList &arguments,
                                const QString &workingFolder);

// What ffprobe tells about a media file; `valid` is false when it cannot read it.
struct MediaInfo {
    bool valid = false;
    QString formatName;
    QString majorBrand;
    double duration = 0;
    bool hasVideo = false;
    QString videoCodec;
    QString videoTag;
    int width = 0;
    int height = 0;
    QString frameRate;
    double videoStart = 0; // seconds
    int videoExtradataSize = 0;
    int hasBFrames = 0;
    bool hasAudio = false;
    QString audioCodec;
    int sampleRate = 0;
    long audioBitrate = 0;
};
MediaInfo Probe(const QString &path);

// The video stream's bitrate in bit/s: its packets' bytes over the file's duration; 0 when
// ffprobe cannot read it.
long VideoBitrate(const QString &path);

// The test inputs, generated on first use into one temporary folder per test process:
// "sorenson_mp3", "h264_aac", "nellymoser", "adpcm", "silent", "odd_size", "truncated",
// "long", "xvid_20s", "anamorphic" (4:3 pixels), "empty", "not_media", "audio_only". Empty when
// the input could not be made.
QString TestInput(const QString &name);

// The program's encoder options of output format `index` (any other index: the options of an
// unknown format), split into arguments as the program passes them.
QStringList FormatArguments(int index);

// Sync as a viewer sees it, in an output whose picture flashes white (average luma above 128)
// where its sound beeps: for each flash, the nearest beep's time minus the flash's, in seconds.
// `folder` takes a file of the measurement.
std::vector<double> SyncOffsets(const QString &path, const QString &folder);

// Each decoded picture of `path`'s video: its time in seconds and its average luma.
struct PictureLuma {
    double time = 0;
    double luma = 0;
};
std::vector<PictureLuma> PictureLumas(const QString &path, const QString &folder);

} // namespace kelvara::test
