// The FLV tag reader alone: the packets, times and stream parameters it hands the decoders, and
// how it tells them of changes midway, on FLV files that ffmpeg writes and the tests splice.
#include "input/FlvReader.h"
#include "FlvWriter.h"
#include "MediaTools.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

namespace kelvara::test {
namespace {

using vostrel::CodecContextPtr;
using vostrel::FlvReader;
using vostrel::FramePtr;
using vostrel::IoContextPtr;
using vostrel::PacketPtr;

// Makes `name` in `folder` with ffmpeg from a test picture and a tone; empty on failure.
std::string Make(const QTemporaryDir &folder, const QString &name, const QStringList &arguments) {
    // -y lets a name be made again without a question. The output name goes last and is relative,
    // so the file lands in `folder`, where ffmpeg runs.
    QStringList all = {"-v", "error", "-y"};
    all += arguments;
    all += name;
    const ProcessResult result = RunProcess("ffmpeg", all, folder.path());
    const std::string path = (folder.path() + "/" + name).toStdString();
    return result.finishedNormally && result.exitCode == 0 ? path : std::string();
}

// At 25 pictures a second the duration fixes the counts that the tests expect: "1" gives 25
// pictures, "2" gives 50.
QStringList Picture(const char *size, const char *duration) {
    return {"-f", "lavfi", "-i",
            QString("testsrc=size=%1:rate=25:duration=%2").arg(size, duration)};
}

QStringList Tone(int rate, const char *duration) {
    return {"-f", "lavfi", "-i",
            QString("sine=sample_rate=%1:duration=%2").arg(rate).arg(duration)};
}

// The tags of `second` after those of `first`, its times continued from `offset` ms.
std::vector<FlvTag> Spliced(std::vector<FlvTag> first, const std::vector<FlvTag> &second,
                            std::int64_t offset) {
    // `tag` is a copy, so `second` may be spliced in again at another offset. Its configuration
    // tags come along, which is what puts a new sequence header in the middle of the file.
    for (FlvTag tag : second) {
        tag.time += offset;
        first.push_back(std::move(tag));
    }
    return first;
}

// What the tests look at in one packet. The two flags tell whether side data announced a change: a
// new decoder configuration, or a new rate or channel count. `packet` keeps the data for Decode().
struct ReadPacket {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    bool newExtradata = false;
    bool paramChange = false;
    PacketPtr packet;
};

// The result of ReadAll(), a refused file included: `opened` is false then, and `error` holds the
// reason. It owns `context`, which the destructor frees, so the struct must not be copied.
struct ReadFile {
    bool opened = false;
    std::string error;
    AVFormatContext *context = nullptr;
    std::vector<ReadPacket> packets;
    std::int64_t bytesRead = 0; // from the file, by the reader

    ~ReadFile() { avformat_free_context(context); }
    // The first stream of the type, or null if there is none. A null `context` gives null too,
    // because the loop then does not start.
    const AVStream *Stream(AVMediaType type) const {
        for (unsigned i = 0; context && i < context->nb_streams; ++i)
            if (context->streams[i]->codecpar->codec_type == type)
                return context->streams[i];
        return nullptr;
    }
    // The pointers lead into `packets`, so they hold only while that vector is neither changed nor
    // destroyed.
    std::vector<const ReadPacket *> Of(AVMediaType type) const {
        std::vector<const ReadPacket *> found;
        for (const ReadPacket &packet : packets)
            if (packet.type == type)
                found.push_back(&packet);
        return found;
    }
};

// Opens `path` with the reader and reads all its packets.
void ReadAll(
    const std::string &path, ReadFile &file,
    const std::function<bool()> &stopped = [] { return false; }) {
    // The function returns void because gtest's ASSERT macros need that. Results go into `file`,
    // and a caller has to check `opened` before using the streams, as a refused file is no failure
    // here.
    AVIOContext *opened = nullptr;
    ASSERT_GE(avio_open(&opened, path.c_str(), AVIO_FLAG_READ), 0);
    // Declared before `reader`, so it is destroyed after it: the reader refers to the open file.
    // The context belongs to `file` and outlives both, which lets the tests use the streams
    // afterwards.
    IoContextPtr io(opened);
    file.context = avformat_alloc_context();
    FlvReader reader(*io, stopped);
    file.opened = reader.Open(*file.context, file.error);
    if (!file.opened)
        return;
    for (;;) {
        PacketPtr packet = vostrel::MakePacket();
        const int result = reader.ReadPacket(*packet);
        if (result == AVERROR_EOF)
            break;
        ASSERT_EQ(result, 0);
        // The cast turns a negative index into a huge number, so one comparison covers both bounds
        // before the array is indexed.
        ASSERT_LT(static_cast<unsigned>(packet->stream_index), file.context->nb_streams);
        ReadPacket read;
        read.type = file.context->streams[packet->stream_index]->codecpar->codec_type;
        read.pts = packet->pts;
        read.dts = packet->dts;
        read.newExtradata =
            av_packet_get_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, nullptr);
        read.paramChange = av_packet_get_side_data(packet.get(), AV_PKT_DATA_PARAM_CHANGE, nullptr);
        read.packet = std::move(packet);
        file.packets.push_back(std::move(read));
    }
    // Taken while the file is still open. The AVIOContext is new in each call, so the count covers
    // the scan in Open() as well as the packets.
    file.bytesRead = io->bytes_read;
}

// Decodes `type`'s packets of `file` as the conversion does; `each` sees every frame.
void Decode(const ReadFile &file, AVMediaType type,
            const std::function<void(const AVFrame &)> &each) {
    // Follows FFmpeg's send and receive pattern: the decoder is set up from the stream's first
    // parameters, then takes the packets in file order. Changes midway reach it through the
    // packets, not by opening it again.
    const AVStream *stream = file.Stream(type);
    ASSERT_NE(stream, nullptr);
    CodecContextPtr decoder(
        avcodec_alloc_context3(vostrel::FindFlvDecoder(stream->codecpar->codec_id)));
    ASSERT_TRUE(decoder);
    ASSERT_GE(avcodec_parameters_to_context(decoder.get(), stream->codecpar), 0);
    ASSERT_GE(avcodec_open2(decoder.get(), decoder->codec, nullptr), 0);
    FramePtr frame = vostrel::MakeFrame();
    const auto drain = [&] {
        // Takes frames until the decoder wants more input or has ended; one packet can yield none
        // or several. Frames left inside could make the decoder refuse the next packet.
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            each(*frame);
            av_frame_unref(frame.get());
        }
    };
    for (const ReadPacket *packet : file.Of(type)) {
        // As the conversion's input does before it decodes.
        vostrel::ApplyParameterChange(*decoder, *packet->packet);
        avcodec_send_packet(decoder.get(), packet->packet.get());
        drain();
    }
    // A null packet starts draining. With B-frames the decoder holds pictures back, and without
    // this step the last of them would be missing from counts such as 50.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
}

TEST(FlvReader, StreamsTimesAndParametersComeFromTheMedia) {
    QTemporaryDir folder;
    // B-frames give composition times; AAC at 22.05 kHz mono, where the tag header says
    // 44.1 kHz stereo as FLV requires for AAC.
    const std::string path = Make(folder, "clip.flv",
                                  Picture("160x120", "2") + Tone(22050, "2") +
                                      QStringList{"-c:v", "libx264", "-bf", "2", "-pix_fmt",
                                                  "yuv420p", "-c:a", "aac", "-ac", "1"});
    ASSERT_FALSE(path.empty());
    ReadFile file;
    ReadAll(path, file);
    ASSERT_TRUE(file.opened) << file.error;
    const AVStream *video = file.Stream(AVMEDIA_TYPE_VIDEO);
    const AVStream *audio = file.Stream(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->codecpar->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(video->codecpar->width, 160);
    EXPECT_EQ(video->codecpar->height, 120);
    // Times are in milliseconds, so the pts and dts that the tests compare are too.
    EXPECT_EQ(av_cmp_q(video->time_base, AVRational{1, 1000}), 0);
    EXPECT_EQ(av_cmp_q(video->avg_frame_rate, AVRational{25, 1}), 0);
    EXPECT_EQ(audio->codecpar->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(audio->codecpar->sample_rate, 22050);
    EXPECT_EQ(audio->codecpar->ch_layout.nb_channels, 1);
    EXPECT_NEAR(file.context->duration / double(AV_TIME_BASE), 2.0, 0.1);

    const auto pictures = file.Of(AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(pictures.size(), 50u);
    // Proves that the clip has composition times at all; with pts equal to dts throughout, the
    // check in the loop would pass without testing them.
    bool reordered = false;
    for (const ReadPacket *packet : pictures) {
        EXPECT_GE(packet->pts, packet->dts);
        reordered |= packet->pts != packet->dts;
    }
    EXPECT_TRUE(reordered);
    int decoded = 0;
    Decode(file, AVMEDIA_TYPE_VIDEO, [&](const AVFrame &) { ++decoded; });
    EXPECT_EQ(decoded, 50);
}

TEST(FlvReader, NewSequenceHeaderMidwayReachesTheDecoder) {
    QTemporaryDir folder;
    const QStringList h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    const std::string small =
        Make(folder, "small.flv", Picture("160x120", "1") + Tone(44100, "1") + h264);
    const std::string large =
        Make(folder, "large.flv", Picture("320x240", "1") + Tone(44100, "1") + h264);
    ASSERT_FALSE(small.empty() || large.empty());
    const std::string path = (folder.path() + "/spliced.flv").toStdString();
    // The second half repeats its sequence headers: only the first of them is a change.
    std::vector<FlvTag> tags = Spliced(ReadFlvTags(small), ReadFlvTags(large), 1000);
    // Three parts of one second: 160x120 from 0 ms, 320x240 from 1000, and the same 320x240 tags
    // again from 2000.
    tags = Spliced(tags, ReadFlvTags(large), 2000);
    ASSERT_TRUE(WriteFlv(path, tags));

    ReadFile file;
    ReadAll(path, file);
    ASSERT_TRUE(file.opened) << file.error;
    EXPECT_EQ(file.Stream(AVMEDIA_TYPE_VIDEO)->codecpar->width, 160);
    int changes = 0;
    for (const ReadPacket *packet : file.Of(AVMEDIA_TYPE_VIDEO))
        if (packet->newExtradata) {
            ++changes;
            // The first picture of the second part, which cannot be decoded without the new
            // configuration. The repeat at 2000 must not be flagged.
            EXPECT_EQ(packet->dts, 1000);
        }
    EXPECT_EQ(changes, 1);
    // The same AAC configuration both times: no change.
    for (const ReadPacket *packet : file.Of(AVMEDIA_TYPE_AUDIO))
        EXPECT_FALSE(packet->newExtradata);
    // Both large parts count, 25 pictures each, so 50. A decoder that missed the change would give
    // fewer.
    int large_pictures = 0;
    Decode(file, AVMEDIA_TYPE_VIDEO,
           [&](const AVFrame &frame) { large_pictures += frame.width == 320; });
    EXPECT_EQ(large_pictures, 50);
}

TEST(FlvReader, NewAacConfigurationMidwayReachesTheDecoder) {
    QTemporaryDir folder;
    const std::string first =
        Make(folder, "first.flv", Tone(44100, "1") + QStringList{"-c:a", "aac", "-ac", "1"});
    const std::string second =
        Make(folder, "second.flv", Tone(22050, "1") + QStringList{"-c:a", "aac", "-ac", "2"});
    ASSERT_FALSE(first.empty() || second.empty());
    const std::string path = (folder.path() + "/spliced.flv").toStdString();
    ASSERT_TRUE(WriteFlv(path, Spliced(ReadFlvTags(first), ReadFlvTags(second), 1000)));

    ReadFile file;
    ReadAll(path, file);
    ASSERT_TRUE(file.opened) << file.error;
    EXPECT_EQ(file.Stream(AVMEDIA_TYPE_AUDIO)->codecpar->sample_rate, 44100);
    int changes = 0;
    for (const ReadPacket *packet : file.Of(AVMEDIA_TYPE_AUDIO))
        changes += packet->newExtradata;
    EXPECT_EQ(changes, 1);
    std::int64_t changed = 0;
    Decode(file, AVMEDIA_TYPE_AUDIO, [&](const AVFrame &frame) {
        changed += frame.sample_rate == 22050 && frame.ch_layout.nb_channels == 2;
    });
    EXPECT_GT(changed, 15); // of the 22 frames of a second at 22.05 kHz
}

TEST(FlvReader, RateAndChannelsFromTheTagHeaderChangeMidway) {
    // Codecs whose decoder takes the rate and the channels from the container; ADPCM's blocks of
    // 4096 samples pad each part's end.
    const std::pair<const char *, int> codecs[] = {{"pcm_s16le", 0}, {"adpcm_swf", 4096}};
    for (const auto &[codec, padding] : codecs) {
        SCOPED_TRACE(codec);
        QTemporaryDir folder;
        const std::string first =
            Make(folder, "first.flv", Tone(22050, "1") + QStringList{"-c:a", codec, "-ac", "1"});
        const std::string second =
            Make(folder, "second.flv", Tone(11025, "1") + QStringList{"-c:a", codec, "-ac", "2"});
        ASSERT_FALSE(first.empty() || second.empty());
        const std::string path = (folder.path() + "/spliced.flv").toStdString();
        ASSERT_TRUE(WriteFlv(path, Spliced(ReadFlvTags(first), ReadFlvTags(second), 1000)));

        ReadFile file;
        ReadAll(path, file);
        ASSERT_TRUE(file.opened) << file.error;
        EXPECT_EQ(file.Stream(AVMEDIA_TYPE_VIDEO), nullptr);
        EXPECT_EQ(file.Stream(AVMEDIA_TYPE_AUDIO)->codecpar->sample_rate, 22050);
        int changes = 0;
        for (const ReadPacket *packet : file.Of(AVMEDIA_TYPE_AUDIO))
            changes += packet->paramChange;
        EXPECT_EQ(changes, 1);
        std::int64_t firstSamples = 0;
        std::int64_t secondSamples = 0;
        // A frame must match one part in both rate and channels. A mix, such as 11025 Hz with one
        // channel, means that a change was applied by half, and fails at once.
        Decode(file, AVMEDIA_TYPE_AUDIO, [&](const AVFrame &frame) {
            if (frame.sample_rate == 22050 && frame.ch_layout.nb_channels == 1)
                firstSamples += frame.nb_samples;
            else if (frame.sample_rate == 11025 && frame.ch_layout.nb_channels == 2)
                secondSamples += frame.nb_samples;
            else
                ADD_FAILURE() << frame.sample_rate << " Hz, " << frame.ch_layout.nb_channels;
        });
        // nb_samples counts per channel, so one second of stereo at 11025 Hz is 11025 samples, not
        // 22050. PCM has a padding of 0 and must match exactly; the ADPCM blocks allow a
        // difference of up to 4096.
        EXPECT_NEAR(firstSamples, 22050, padding);
        EXPECT_NEAR(secondSamples, 11025, padding);
    }
}

TEST(FlvReader, PcmByteOrderFollowsTheSamples) {
    // Codec 0 is linear PCM in the writer's byte order: ffmpeg writes it big-endian, Flash on
    // PCs little-endian. A tone at -18 dB must come out as that tone either way.
    QTemporaryDir folder;
    for (const char *codec : {"pcm_s16be", "pcm_s16le"}) {
        SCOPED_TRACE(codec);
        const std::string path =
            Make(folder, QString(codec) + ".flv",
                 {"-f", "lavfi", "-i", "sine=sample_rate=22050:duration=1", "-c:a", codec});
        ASSERT_FALSE(path.empty());
        ReadFile file;
        ReadAll(path, file);
        ASSERT_TRUE(file.opened) << file.error;
        double peak = 0;
        Decode(file, AVMEDIA_TYPE_AUDIO, [&](const AVFrame &frame) {
            // The decoder gives samples in the machine's own order, whichever order the file has.
            // A wrong guess shows as a large peak: 127 is 0x007f, and swapped it is 0x7f00 or
            // 32512, nearly full scale.
            const auto *samples = reinterpret_cast<const std::int16_t *>(frame.data[0]);
            for (int i = 0; i < frame.nb_samples; ++i)
                peak = std::max(peak, std::abs(samples[i]) / 32768.0);
        });
        EXPECT_NEAR(peak, 0.125, 0.01); // ffmpeg's sine source: amplitude 1/8
    }
}

TEST(FlvReader, Mp3FramesCutByTagEndsDecodeWhole) {
    QTemporaryDir folder;
    const std::string clean =
        Make(folder, "clean.flv", Tone(44100, "2") + QStringList{"-c:a", "libmp3lame"});
    ASSERT_FALSE(clean.empty());
    // The same MP3 stream in tags of 317 bytes each, as a writer of fixed-size chunks cuts it.
    Bytes stream;
    std::int64_t end = 0;
    for (const FlvTag &tag : ReadFlvTags(clean))
        if (tag.type == flvAudio) {
            // The first body byte is the tag's sound header, not MP3 data, and is left out so that
            // the frames join without gaps.
            stream.insert(stream.end(), tag.body.begin() + 1, tag.body.end());
            end = tag.time;
        }
    std::vector<FlvTag> chunks;
    for (std::size_t at = 0; at < stream.size(); at += 317) {
        // The time is in proportion to the position in the stream: a chunk that starts halfway
        // gets half of the last tag's time. The body starts with 0x2e, the sound header for MP3,
        // 44.1 kHz, 16 bits, mono.
        FlvTag chunk{flvAudio, static_cast<std::int64_t>(end * at / stream.size()), {0x2e}, -1};
        chunk.body.insert(chunk.body.end(), stream.begin() + at,
                          stream.begin() + std::min(stream.size(), at + 317));
        chunks.push_back(std::move(chunk));
    }
    const std::string cut = (folder.path() + "/cut.flv").toStdString();
    ASSERT_TRUE(WriteFlv(cut, chunks));

    std::int64_t samples[2] = {};
    const std::string paths[2] = {clean, cut};
    for (int i = 0; i < 2; ++i) {
        ReadFile file;
        ReadAll(paths[i], file);
        ASSERT_TRUE(file.opened) << file.error;
        std::size_t frames = 0;
        Decode(file, AVMEDIA_TYPE_AUDIO, [&](const AVFrame &frame) {
            samples[i] += frame.nb_samples;
            ++frames;
        });
        // A frame a packet, as a copied stream needs them.
        EXPECT_EQ(frames, file.Of(AVMEDIA_TYPE_AUDIO).size());
    }
    // Makes sure that the clean file really holds about 2 s, 88200 samples; otherwise two equally
    // empty results would pass the next check.
    EXPECT_GT(samples[0], 2 * 44100 - 2000);
    EXPECT_EQ(samples[1], samples[0]);
}

TEST(FlvReader, UndecodableTagsAreNamed) {
    QTemporaryDir folder;
    const std::string sound =
        Make(folder, "sound.flv", Tone(22050, "1") + QStringList{"-c:a", "libmp3lame"});
    ASSERT_FALSE(sound.empty());
    // Codec id 1 (JPEG) never made it into any player.
    std::vector<FlvTag> pictures;
    // 0x11 is a key frame with codec id 1, and ff d8 ff is how a JPEG picture starts. The ten tags
    // are 100 ms apart.
    for (int i = 0; i < 10; ++i)
        pictures.push_back({flvVideo, i * 100, Bytes{0x11, 0xff, 0xd8, 0xff}, -1});
    const std::string mixed = (folder.path() + "/mixed.flv").toStdString();
    const std::string alone = (folder.path() + "/alone.flv").toStdString();
    // Offset 0 leaves the sound's times alone: the pictures come first in the file, though the
    // times of both overlap.
    ASSERT_TRUE(WriteFlv(mixed, Spliced(pictures, ReadFlvTags(sound), 0)));
    ASSERT_TRUE(WriteFlv(alone, pictures));

    ReadFile withSound;
    ReadAll(mixed, withSound);
    ASSERT_TRUE(withSound.opened) << withSound.error;
    EXPECT_EQ(withSound.Stream(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_NE(withSound.Stream(AVMEDIA_TYPE_AUDIO), nullptr);
    EXPECT_FALSE(withSound.Of(AVMEDIA_TYPE_AUDIO).empty());

    ReadFile onlyPictures;
    ReadAll(alone, onlyPictures);
    EXPECT_FALSE(onlyPictures.opened);
    // Searched without its first letter, so the message may begin with a capital or a small c.
    EXPECT_NE(onlyPictures.error.find("odec id 1 in a video tag is not supported"),
              std::string::npos)
        << onlyPictures.error;
}

TEST(FlvReader, StopEndsTheScanAhead) {
    QTemporaryDir folder;
    const std::string path =
        Make(folder, "clip.flv", Picture("160x120", "2") + QStringList{"-c:v", "flv1"});
    ASSERT_FALSE(path.empty());
    int asked = 0;
    ReadFile file;
    // The sixth call and later ones ask for a stop, so Open() has to ask several times while it
    // scans, and must then fail.
    ReadAll(path, file, [&] { return ++asked > 5; });
    EXPECT_FALSE(file.opened);
    EXPECT_EQ(file.error, vostrel::ErrorText(AVERROR_EXIT));
}

// The times of each stream's packets, as read.
std::vector<std::int64_t> Times(const ReadFile &file, AVMediaType type) {
    std::vector<std::int64_t> times;
    for (const ReadPacket *packet : file.Of(type))
        times.push_back(packet->dts);
    return times;
}

// An AAC tag of the legacy kind (0xaf, packet type, payload) as an Enhanced RTMP multitrack
// tag: `decoys` tracks of `decoySize` bytes each (ids 1 to 255, again and again), then the
// sound as track 0.
Bytes AsManyTracks(const Bytes &legacy, int decoys, std::size_t decoySize) {
    // 0x95 is 9, the mark of extended sound, with packet type 5, multitrack. The second byte has 1
    // for many tracks of one codec in its high half and the legacy packet type in its low half:
    // 0x10 for a configuration, 0x11 for sound.
    Bytes body = {0x90 | 5, static_cast<std::uint8_t>(1 << 4 | legacy.at(1)), 'm', 'p', '4', 'a'};
    const auto addTrack = [&](int id, const Bytes &bytes) {
        body.push_back(static_cast<std::uint8_t>(id));
        // The size as three bytes, highest first: 256 is written as 0, 1, 0.
        for (int shift = 16; shift >= 0; shift -= 8)
            body.push_back(static_cast<std::uint8_t>(bytes.size() >> shift));
        body.insert(body.end(), bytes.begin(), bytes.end());
    };
    // Id 0 is kept for the sound. With 256 decoys the ids run from 1 to 255 and then give 1 again.
    for (int id = 1; id <= decoys; ++id)
        addTrack(1 + (id - 1) % 255, Garbage(decoySize));
    addTrack(0, Bytes(legacy.begin() + 2, legacy.end()));
    return body;
}

// The sound of multitrack tags, its track the last of many: each packet holds its own bytes,
// not the whole tag's, and a tag listing more tracks than there are track ids is dropped.
TEST(FlvReader, ATrackOfManyKeepsOnlyItsOwnBytes) {
    QTemporaryDir folder;
    const std::string clean =
        Make(folder, "tone.flv", Tone(44100, "1") + QStringList{"-c:a", "aac"});
    ASSERT_FALSE(clean.empty());
    ReadFile expected;
    ReadAll(clean, expected);
    ASSERT_TRUE(expected.opened) << expected.error;
    const std::vector<std::int64_t> times = Times(expected, AVMEDIA_TYPE_AUDIO);
    ASSERT_GT(times.size(), 20u);

    std::vector<FlvTag> tags = ReadFlvTags(clean);
    // A time from the middle, so packets follow the dropped one and the loss shows as a gap, not
    // as an early end.
    const std::int64_t droppedTime = times[times.size() / 2];
    for (FlvTag &tag : tags) {
        if (tag.type != flvAudio)
            continue;
        // body.at(1) is 1 for sound, so the configuration tag, with 0, is not the one dropped;
        // losing it would leave the stream undecodable.
        const bool tooMany = tag.time == droppedTime && tag.body.at(1) == 1;
        // 256 decoys and the sound are 257 tracks, one more than there are ids. 255 decoys and the
        // sound are a full set of ids, and at 256 bytes each the decoys add over 65000 bytes to
        // the tag.
        tag.body = tooMany ? AsManyTracks(tag.body, 256, 0) : AsManyTracks(tag.body, 255, 256);
    }
    const std::string path = (folder.path() + "/tracks.flv").toStdString();
    ASSERT_TRUE(WriteFlv(path, tags));
    ReadFile read;
    ReadAll(path, read);
    ASSERT_TRUE(read.opened) << read.error;
    std::vector<std::int64_t> kept = times;
    kept.erase(std::find(kept.begin(), kept.end(), droppedTime));
    EXPECT_EQ(Times(read, AVMEDIA_TYPE_AUDIO), kept);
    // A packet that merely pointed into the tag would hold on to a buffer of the tag's full size,
    // over 65000 bytes, for the little sound that is its own.
    for (const ReadPacket *packet : read.Of(AVMEDIA_TYPE_AUDIO))
        EXPECT_LE(packet->packet->buf->size, packet->packet->size + AV_INPUT_BUFFER_PADDING_SIZE);
    int frames = 0;
    Decode(read, AVMEDIA_TYPE_AUDIO, [&](const AVFrame &) { ++frames; });
    EXPECT_GE(frames, static_cast<int>(kept.size()) - 2);
}

struct DamageCase {
    const char *name;
    std::function<std::vector<FlvTag>(const std::vector<FlvTag> &)> damage;
    FlvLayout layout;
    std::size_t lost = 0; // tags that the damage itself destroyed
};

std::ostream &operator<<(std::ostream &stream, const DamageCase &testCase) {
    return stream << testCase.name;
}

std::vector<FlvTag> Unchanged(const std::vector<FlvTag> &tags) {
    return tags;
}

FlvLayout Layout(bool header, int previousSizeError, bool previousSizes, std::uint32_t streamId) {
    FlvLayout layout;
    layout.header = header;
    layout.previousSizeError = previousSizeError;
    layout.previousSizes = previousSizes;
    layout.streamId = streamId;
    return layout;
}

// A 2 s H.264 and MP3 clip, the undamaged file of the damage tests.
std::string MakeCleanClip(const QTemporaryDir &folder) {
    return Make(folder, "clean.flv",
                Picture("160x120", "2") + Tone(22050, "2") +
                    QStringList{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libmp3lame"});
}

class FlvDamage : public ::testing::TestWithParam<DamageCase> {};

// Every tag of the clean file is read from the damaged one, at its time.
TEST_P(FlvDamage, LosesNoTag) {
    // Static in the test body, so the cases of one process share one clean clip and ffmpeg makes
    // it once. Damaged files go into the same folder under the case's name.
    static QTemporaryDir folder;
    static const std::string clean = MakeCleanClip(folder);
    ASSERT_FALSE(clean.empty());
    ReadFile expected;
    ReadAll(clean, expected);
    ASSERT_TRUE(expected.opened) << expected.error;

    const std::string path = (folder.path() + "/" + GetParam().name + ".flv").toStdString();
    ASSERT_TRUE(WriteFlv(path, GetParam().damage(ReadFlvTags(clean)), GetParam().layout));
    ReadFile damaged;
    ReadAll(path, damaged);
    ASSERT_TRUE(damaged.opened) << damaged.error;
    std::size_t found = 0;
    for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
        const std::vector<std::int64_t> times = Times(damaged, type);
        const std::vector<std::int64_t> all = Times(expected, type);
        // With nothing lost the times have to match one for one. Otherwise the damaged file's
        // times must be a subset of the clean ones, so no packet is invented or shifted, and the
        // count below fixes how many are missing.
        if (GetParam().lost == 0)
            EXPECT_EQ(times, all);
        else
            EXPECT_TRUE(std::includes(all.begin(), all.end(), times.begin(), times.end()));
        found += times.size();
    }
    EXPECT_EQ(found + GetParam().lost, expected.packets.size());
    EXPECT_NEAR(damaged.context->duration / double(AV_TIME_BASE), 2.0, 0.1);
}

// Every tag around bytes that a resync must go through is read, and the file's bytes are read
// a few times at most, not once for each fake header in them.
TEST(FlvReader, FakeTagHeadersCostAFewReadsOfTheFile) {
    QTemporaryDir folder;
    const std::string clean = MakeCleanClip(folder);
    ASSERT_FALSE(clean.empty());
    ReadFile expected;
    ReadAll(clean, expected);
    ASSERT_TRUE(expected.opened) << expected.error;
    const std::vector<FlvTag> tags = ReadFlvTags(clean);
    ASSERT_GT(tags.size(), 20u);
    // The fake headers carry a time from the middle of the clip, so they cannot be told from real
    // ones by an absurd time.
    const std::int64_t time = tags[tags.size() / 2].time;
    struct Fake {
        const char *name;
        Bytes bytes;
        bool atTheEnd;
    };
    // With a header in each 11 bytes, 64 KiB holds nearly 6000 of them; 2 MiB with one in each
    // 2048 bytes holds 1024. Reading on through the file again for each one would multiply the
    // bytes read accordingly.
    const Fake fakes[] = {
        // Headers end to end, each claiming more than the file holds.
        {"lattice", FakeTagHeaders(64 << 10, 11, 0xffffff, time), false},
        {"lattice at the end", FakeTagHeaders(64 << 10, 11, 0xffffff, time), true},
        // Headers far apart, each claiming a body that lands in the random bytes.
        {"far apart", FakeTagHeaders(2 << 20, 2048, 100000, time), false},
    };
    for (const Fake &fake : fakes) {
        SCOPED_TRACE(fake.name);
        std::vector<FlvTag> damaged = tags;
        const auto at = fake.atTheEnd ? damaged.end() : damaged.begin() + damaged.size() / 2;
        damaged.insert(at, FlvTag{flvRawBytes, 0, fake.bytes, -1});
        const std::string path = (folder.path() + "/damaged.flv").toStdString();
        ASSERT_TRUE(WriteFlv(path, damaged));
        ReadFile read;
        ReadAll(path, read);
        ASSERT_TRUE(read.opened) << read.error;
        for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO})
            EXPECT_EQ(Times(read, type), Times(expected, type));
        // The limit is relative to the damaged file's own size, the fake bytes included, and
        // covers the scan in Open() too.
        EXPECT_LE(read.bytesRead, 5 * static_cast<std::int64_t>(ReadBytes(path).size()));
    }
}

const DamageCase damages[] = {
    {"PreviousTagSizeOffBy4", Unchanged, Layout(true, 4, true, 0)},
    {"PreviousTagSizeOffBy15", Unchanged, Layout(true, 15, true, 0)},
    {"PreviousTagSizeMissing", Unchanged, Layout(true, 0, false, 0)},
    {"Headerless", Unchanged, Layout(false, 0, true, 0)},
    {"StreamIdNotZero", Unchanged, Layout(true, 0, true, 1)},
    {"GarbageBetweenTags",
     [](const std::vector<FlvTag> &tags) {
         // One garbage byte picks the length of the run: 0 to 255, plus 1 so that a run is never
         // empty.
         return Interleaved(tags, 3, [] { return Garbage(1 + Garbage(1)[0]); });
     },
     Layout(true, 0, true, 0)},
    {"ZeroRunsBetweenTags",
     [](const std::vector<FlvTag> &tags) {
         return Interleaved(tags, 4, [] { return Bytes(3000, 0); });
     },
     Layout(true, 0, true, 0)},
    {"GarbageAtTheStart",
     [](const std::vector<FlvTag> &tags) {
         std::vector<FlvTag> damaged = {{flvRawBytes, 0, Garbage(5000), -1}};
         damaged.insert(damaged.end(), tags.begin(), tags.end());
         return damaged;
     },
     Layout(true, 0, true, 0)},
    {"TagCutShort",
     [](const std::vector<FlvTag> &tags) {
         // A recorder stopped midway through a picture and went on with the next tag.
         std::vector<FlvTag> damaged = tags;
         FlvTag &cut = damaged.at(40);
         // The header keeps the full size while half of the body is written, so following the size
         // leads into the tags after it. `lost` is 0, so the cut picture itself must still come
         // out at its time. The size has to be saved before the resize.
         cut.claimedSize = static_cast<std::int64_t>(cut.body.size());
         cut.body.resize(cut.body.size() / 2);
         return damaged;
     },
     Layout(true, 0, true, 0)},
    {"SizeReachingPastTheEnd",
     [](const std::vector<FlvTag> &tags) {
         // A bit flip makes a tag near the end claim megabytes.
         std::vector<FlvTag> damaged = tags;
         FlvTag &flipped = damaged.at(damaged.size() - 12);
         // Sets the top bit of the 24-bit size: a body of 100 bytes would claim 8388708. The
         // flipped tag counts as lost, but the 11 tags after it must be found again.
         flipped.claimedSize = static_cast<std::int64_t>(flipped.body.size()) | 0x800000;
         return damaged;
     },
     Layout(true, 0, true, 0), 1},
    {"UnknownTagTypes",
     [](const std::vector<FlvTag> &tags) {
         std::vector<FlvTag> damaged = tags;
         // size() is read again in each round as the list grows, and the position is computed anew
         // because inserting invalidates iterators. A step of 10 over the grown list leaves 9
         // clean tags between two bad ones.
         for (std::size_t i = 5; i < damaged.size(); i += 10)
             damaged.insert(damaged.begin() + i, FlvTag{flvScript, 0, Garbage(300), -1});
         return damaged;
     },
     Layout(true, 0, true, 0)},
};

std::string DamageName(const ::testing::TestParamInfo<DamageCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Tags, FlvDamage, ::testing::ValuesIn(damages), DamageName);

struct SignatureCase {
    const char *name;
    Bytes start;
    bool flv;
};

std::ostream &operator<<(std::ostream &stream, const SignatureCase &testCase) {
    return stream << testCase.name;
}

class FlvSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(FlvSignature, ToldByContent) {
    const Bytes &start = GetParam().start;
    EXPECT_EQ(vostrel::LooksLikeFlv(start.data(), static_cast<int>(start.size())), GetParam().flv);
}

// A script tag of 3 bytes, and an audio tag after its PreviousTagSize (or right after it).
const Bytes scriptThenAudio = {18, 0, 0,  3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
                               0,  0, 14, 8, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2f};
// The script tag is 11 bytes of header and 3 of body, so the audio tag, type 8, starts at 14. In
// the array above, the size bytes 0, 0, 0, 14 lie between the two and move it to 18.
const Bytes scriptThenAudioUnsized = {18, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0,
                                      0,  8, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2f};

// The first three rows must be accepted: the "FLV" signature, and bare tags with and without sizes
// between them. The MP4 row starts with a box size and "ftyp"; the 64 zeros make sure that empty
// fields alone are not taken for tags.
const SignatureCase signatures[] = {
    {"Header", {'F', 'L', 'V', 1, 5, 0, 0, 0, 9}, true},
    {"TagsFromTheFirstByte", scriptThenAudio, true},
    {"TagsWithoutPreviousSizes", scriptThenAudioUnsized, true},
    {"Mp4", {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0}, false},
    {"Text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '\n'}, false},
    {"Zeros", Bytes(64, 0), false},
};

std::string SignatureName(const ::testing::TestParamInfo<SignatureCase> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FlvSignature, ::testing::ValuesIn(signatures), SignatureName);

} // namespace
} // namespace kelvara::test
