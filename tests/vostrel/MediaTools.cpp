/*
 * Makes small input videos with ffmpeg, runs the encoder and ffprobe as child processes, and turns
 * what they print into values that tests can compare. TestInput hands out inputs: MakeInput builds
 * each one on its first request, in a temporary folder shared by the whole test process, and the
 * path is kept for later calls. Probe and VideoBitrate read a finished file through ffprobe, while
 * SyncOffsets and PictureLumas have ffmpeg write brightness values to a text file that ReadLumas
 * parses. Failures come back as empty or zero values rather than as failed assertions, so a caller
 * has to check what it gets.
 */
#include "MediaTools.h"

#include "batch/OutputFormats.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace kelvara::test {
namespace {

// Generator arguments for each input; every input is short and small so the suite stays fast.
const QMap<QString, QStringList> &InputRecipes() {
    // The last argument of a recipe is its output file, relative to the folder ffmpeg runs in. It
    // has to be the key plus ".flv", because MakeInput looks for exactly that file afterwards and
    // reports failure without it.
    static const QMap<QString, QStringList> recipes = {
        {"sorenson_mp3",
         {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2", "-c:v", "flv1", "-c:a",
          "libmp3lame", "sorenson_mp3.flv"}},
        {"h264_aac",
         {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "libx264", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "h264_aac.flv"}},
        {"nellymoser",
         {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=1.5", "-f", "lavfi", "-i",
          "sine=sample_rate=22050:duration=1.5", "-c:v", "flv1", "-c:a", "nellymoser",
          "nellymoser.flv"}},
        {"adpcm",
         {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=1.5", "-f", "lavfi", "-i",
          "sine=sample_rate=22050:duration=1.5", "-c:v", "flv1", "-c:a", "adpcm_swf", "adpcm.flv"}},
        {"silent",
         {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1.5", "-an", "-c:v", "flv1",
          "silent.flv"}},
        {"odd_size",
         {"-f", "lavfi", "-i", "testsrc=size=321x241:rate=25:duration=1.5", "-f", "lavfi", "-i",
          "sine=sample_rate=44100:duration=1.5", "-c:v", "flv1", "-c:a", "libmp3lame",
          "odd_size.flv"}},
        {"long",
         {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=40", "-f", "lavfi", "-i",
          "sine=sample_rate=44100:duration=40", "-c:v", "flv1", "-c:a", "libmp3lame", "long.flv"}},
        // Detailed enough that Xvid needs the bitrate it is given.
        {"xvid_20s",
         {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=20", "-f", "lavfi", "-i",
          "sine=sample_rate=44100:duration=20", "-c:v", "flv1", "-q:v", "2", "-c:a", "libmp3lame",
          "xvid_20s.flv"}},
        // Non-square pixels, which FLV cannot carry: an AVI under the same name.
        {"anamorphic",
         {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1.5", "-vf", "setsar=4/3",
          "-an", "-c:v", "mpeg4", "-f", "avi", "anamorphic.flv"}},
        {"audio_only",
         {"-f", "lavfi", "-i", "sine=sample_rate=22050:duration=1", "-c:a", "libmp3lame",
          "audio_only.flv"}},
    };
    return recipes;
}

// Created on first use and deleted with its contents when the process ends, so paths kept by
// TestInput stay good for the whole run.
QTemporaryDir &InputFolder() {
    static QTemporaryDir folder;
    return folder;
}

// Returns the new file's path, or an empty string when the name is unknown or the file could not
// be made. The three names handled first are damaged or fake inputs written directly; the rest
// come from the recipes.
QString MakeInput(const QString &name) {
    const QString folder = InputFolder().path();
    const QString path = folder + "/" + name + ".flv";
    // Opening for writing is enough to create the file, which stays at zero bytes.
    if (name == "empty") {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) ? path : QString();
    }
    if (name == "not_media") {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(QByteArray("This is a shopping list, not a video.\n").repeated(200));
        return path;
    }
    if (name == "truncated") {
        // Cut mid-way through the data, as an interrupted download leaves it.
        QFile whole(TestInput("sorenson_mp3"));
        QFile cut(path);
        if (!whole.open(QIODevice::ReadOnly) || !cut.open(QIODevice::WriteOnly))
            return {};
        cut.write(whole.read(whole.size() / 2));
        return path;
    }
    if (!InputRecipes().contains(name))
        return {};
    QStringList arguments = {"-v", "error", "-y"};
    arguments += InputRecipes().value(name);
    const ProcessResult result = RunProcess("ffmpeg", arguments, folder);
    // The exit code alone is not trusted to mean a file: the expected path has to exist as well.
    return result.finishedNormally && result.exitCode == 0 && QFile::exists(path) ? path
                                                                                  : QString();
}

// The pictures that signalstats' metadata printed into `path`.
std::vector<PictureLuma> ReadLumas(const QString &path) {
    std::vector<PictureLuma> pictures;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return pictures;
    // The filter prints a "frame:" line with the time and then the value on a line of its own, so
    // the time is carried over. "frame:25 pts:25 pts_time:1" followed by
    // "lavfi.signalstats.YAVG=16.5" gives the pair 1 and 16.5.
    double time = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("frame:"))
            time = line.mid(line.indexOf("pts_time:") + 9).toDouble();
        else if (line.contains("YAVG="))
            pictures.push_back({time, line.mid(line.indexOf('=') + 1).toDouble()});
    }
    return pictures;
}

} // namespace

// Blocks until the program ends, for at most 10 s to start and 120 s to finish. A program that
// ends with an error code still counts as finished normally, so callers test both finishedNormally
// and exitCode.
ProcessResult RunProcess(const QString &program, const QStringList &arguments,
                         const QString &workingFolder) {
    ProcessResult result;
    QProcess process;
    process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    result.started = process.waitForStarted(10000);
    if (!result.started)
        return result;
    if (!process.waitForFinished(120000)) {
        // A program that hangs is killed and then waited for, so that it is gone before the
        // QProcess is destroyed. The result keeps its initial values apart from started, and any
        // output is dropped.
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.finishedNormally = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

QString EncoderPath() {
    return QStringLiteral(KELVARA_PROGRAM_DIR) + "/vostrel.dll";
}

// An unreadable file and an empty one both give an empty array.
QByteArray FileContents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Describes the container and the first stream of each kind; later video or audio streams are
// ignored. A key that ffprobe leaves out reads as zero or an empty string.
MediaInfo Probe(const QString &path) {
    MediaInfo info;
    const ProcessResult result =
        RunProcess("ffprobe", {"-v", "error", "-of", "json", "-show_format", "-show_streams", path},
                   QDir::tempPath());
    if (!result.finishedNormally || result.exitCode != 0)
        return info;
    const QJsonObject root = QJsonDocument::fromJson(result.standardOutput).object();
    const QJsonObject format = root["format"].toObject();
    info.valid = !format.isEmpty();
    info.formatName = format["format_name"].toString();
    info.majorBrand = format["tags"].toObject()["major_brand"].toString().trimmed();
    info.duration = format["duration"].toString().toDouble();
    for (const QJsonValue &value : root["streams"].toArray()) {
        const QJsonObject stream = value.toObject();
        const QString type = stream["codec_type"].toString();
        if (type == "video" && !info.hasVideo) {
            info.hasVideo = true;
            info.videoCodec = stream["codec_name"].toString();
            info.videoTag = stream["codec_tag_string"].toString();
            info.width = stream["width"].toInt();
            info.height = stream["height"].toInt();
            info.frameRate = stream["r_frame_rate"].toString();
            info.videoStart = stream["start_time"].toString().toDouble();
            info.videoExtradataSize = stream["extradata_size"].toInt();
            info.hasBFrames = stream["has_b_frames"].toInt();
        } else if (type == "audio" && !info.hasAudio) {
            info.hasAudio = true;
            info.audioCodec = stream["codec_name"].toString();
            info.sampleRate = stream["sample_rate"].toString().toInt();
            info.audioBitrate = stream["bit_rate"].toString().toLong();
        }
    }
    return info;
}

// Bits per second of the first video stream, from its packet sizes alone, so container overhead
// and sound are not counted. The divisor is the duration of the whole file: 250000 bytes over 2 s
// give 1000000. Returns 0 when ffprobe fails or the duration is unknown.
long VideoBitrate(const QString &path) {
    const ProcessResult result =
        RunProcess("ffprobe",
                   {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of",
                    "csv=p=0", path},
                   QDir::tempPath());
    const double duration = Probe(path).duration;
    if (!result.finishedNormally || result.exitCode != 0 || duration <= 0)
        return 0;
    long long bytes = 0;
    for (const QByteArray &line : result.standardOutput.split('\n'))
        bytes += line.trimmed().toLongLong();
    return static_cast<long>(bytes * 8 / duration);
}

QString TestInput(const QString &name) {
    static QMap<QString, QString> made;
    // A failed input is stored too, as an empty string, so it is tried only once per run and each
    // test that asks for it sees the same failure.
    if (!made.contains(name))
        made.insert(name, MakeInput(name));
    return made.value(name);
}

namespace {

// The processors this thread may run on, by number, which need not start at 0 or be consecutive.
// Empty when the affinity cannot be read.
std::vector<int> UsableProcessorList() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> processors;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return processors;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor)
        if (CPU_ISSET(processor, &set))
            processors.push_back(processor);
    return processors;
}

} // namespace

// Ascending counts without duplicates, ending with all usable processors: 6 give 1, 2, 4, 6, and 8
// give 1, 2, 4, 8, since only counts below the total come from the fixed list. An unreadable
// affinity gives just 1.
std::vector<int> CoreCounts() {
    const int usable = static_cast<int>(UsableProcessorList().size());
    std::vector<int> counts;
    for (const int count : {1, 2, 4, 8})
        if (count < usable)
            counts.push_back(count);
    counts.push_back(std::max(usable, 1));
    return counts;
}

// Pins the encoder to the first `cores` usable processors. With 2, 3, 6 and 7 usable, two cores
// become "2,3"; asking for more than there are takes them all.
ProcessResult RunEncoderOnCores(int cores, const QStringList &arguments,
                                const QString &workingFolder) {
    const std::vector<int> processors = UsableProcessorList();
    QStringList list;
    for (int i = 0; i < cores && i < static_cast<int>(processors.size()); ++i)
        list += QString::number(processors[static_cast<std::size_t>(i)]);
    // taskset needs at least one processor, so with none to name the encoder runs unpinned.
    if (list.isEmpty())
        return RunProcess(EncoderPath(), arguments, workingFolder);
    return RunProcess("taskset", QStringList{"-c", list.join(','), EncoderPath()} + arguments,
                      workingFolder);
}

// Splits at every space with no regard for quotes, so an option value must not contain one.
QStringList FormatArguments(int index) {
    return EncoderOptions(index).split(' ', Qt::SkipEmptyParts);
}

// Seconds by which each beep follows a bright picture, negative when the sound comes first. One
// ffmpeg run measures both streams, so the file needs pictures and sound; without either the
// filter graph fails and the list is empty.
std::vector<double> SyncOffsets(const QString &path, const QString &folder) {
    const QString pictures = folder + "/luma.txt";
    const ProcessResult result =
        RunProcess("ffmpeg",
                   {"-hide_banner", "-nostats", "-i", path, "-filter_complex",
                    "[0:v]signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=" + pictures +
                        "[v];[0:a]silencedetect=n=-20dB:d=0.3[a]",
                    "-map", "[v]", "-map", "[a]", "-f", "null", "-"},
                   folder);
    std::vector<double> beeps;
    // silencedetect reports on standard error at the normal log level, which is why the command
    // does not use "-v error". The end of a silence marks the start of a beep, and only silences
    // of at least 0.3 s are reported.
    const QRegularExpression beep("silence_end: ([-0-9.]+)");
    for (auto match = beep.globalMatch(result.standardError); match.hasNext();)
        beeps.push_back(match.next().captured(1).toDouble());
    std::vector<double> offsets;
    // A picture with mean luma above 128 counts as a flash and is paired with beeps less than 0.3
    // s away. A flash at 2.00 and a beep at 2.04 give 0.04, while a beep at 3.00 is skipped. A
    // flash lasting several pictures adds one offset for each of them.
    for (const PictureLuma &picture : ReadLumas(pictures))
        if (picture.luma > 128)
            for (const double at : beeps)
                if (std::abs(at - picture.time) < 0.3)
                    offsets.push_back(at - picture.time);
    return offsets;
}

// Needs no sound, unlike SyncOffsets, but writes the same luma.txt, so two calls must not share a
// folder at the same time.
std::vector<PictureLuma> PictureLumas(const QString &path, const QString &folder) {
    const QString pictures = folder + "/luma.txt";
    RunProcess("ffmpeg",
               {"-hide_banner", "-nostats", "-i", path, "-map", "0:v", "-vf",
                "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=" + pictures, "-f",
                "null", "-"},
               folder);
    return ReadLumas(pictures);
}

} // namespace kelvara::test
