#include "options/Settings.h"

#include <algorithm>
#include <iterator>

extern "C" {
#include <libavutil/avutil.h>
}

namespace vostrel {
namespace {

// LAME's algorithmic quality, 0 (best, slowest) to 9.
constexpr int lameAlgorithmicQuality = 5;

// The highest frame rate taken from an input; above it the stamps are damaged.
constexpr double maxInputFrameRate = 240;

bool Usable(AVRational rate) {
    return rate.num > 0 && rate.den > 0 && av_q2d(rate) <= maxInputFrameRate;
}

// libavcodec's name for an audio codec as MEncoder's -lavcopts acodec spells it.
std::string LavcAudioCodecName(const std::string &name) {
    if (name == "libfaac" || name == "faac")
        return "aac";
    if (name == "mp3")
        return "libmp3lame";
    return name;
}

constexpr const char *ownMuxers[] = {"avi", "mov", "mp4", "psp", "ipod"};

} // namespace

bool IsOwnMuxer(const std::string &name) {
    for (const char *muxer : ownMuxers)
        if (name == muxer)
            return true;
    return false;
}

std::string OwnMuxersText() {
    std::string text;
    const std::size_t count = std::size(ownMuxers);
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + ownMuxers[i];
    return text;
}

std::string MuxerName(const CommandLine &line) {
    return line.container == Container::Avi ? "avi" : line.lavfFormat;
}

std::string AudioEncoderName(const CommandLine &line) {
    switch (line.audioEncoder) {
    case AudioEncoder::Mp3Lame:
        return "libmp3lame";
    case AudioEncoder::Lavc:
        return LavcAudioCodecName(line.lavc.audioCodec);
    case AudioEncoder::Copy:
    case AudioEncoder::Pcm:
        break;
    }
    return "pcm_s16le";
}

HeaderFlags ChooseHeaderFlags(int level, bool muxerWantsGlobal) {
    HeaderFlags flags;
    flags.global = level == 1 || level == 2 || (level == 0 && muxerWantsGlobal);
    flags.local = level == 2;
    return flags;
}

std::optional<LameEncoding> ChooseLameEncoding(const CommandLine &line) {
    if (line.audioEncoder == AudioEncoder::Copy || AudioEncoderName(line) != "libmp3lame")
        return std::nullopt;
    LameEncoding lame;
    lame.jointStereo = line.lame.mode == 1;
    lame.mono = line.lame.mode == 3;
    // -oac mp3lame encodes at -lameopts' default algorithmic quality (aq=5). libavcodec would
    // leave LAME at its own 3, which takes about a quarter longer and, with three threads on two
    // cores, lengthens the audio thread that often sets the pace. -lavcopts acodec=mp3 keeps
    // libavcodec's setting.
    if (line.audioEncoder == AudioEncoder::Mp3Lame)
        lame.algorithmicQuality = lameAlgorithmicQuality;
    if (line.lame.constantBitrate)
        lame.constantBitrate = line.lame.bitrate * 1000L;
    lame.vbrQuality = line.lame.quality;
    return lame;
}

AVRational ChooseFrameRate(std::optional<AVRational> asked, AVRational guessed,
                           AVRational average) {
    AVRational rate = asked ? *asked : guessed;
    if (!Usable(rate))
        rate = average;
    if (!Usable(rate))
        rate = AVRational{25, 1};
    // MPEG-4 video stores the time base in 16 bits.
    if (rate.num > 65535 || rate.den > 65535)
        rate = av_d2q(av_q2d(rate), 65535);
    return rate;
}

AVPixelFormat ChoosePixelFormat(VideoEncoder encoder, const AVPixelFormat *supported) {
    if (encoder == VideoEncoder::Xvid || !supported)
        return AV_PIX_FMT_YUV420P;
    for (const AVPixelFormat *format = supported; *format != AV_PIX_FMT_NONE; ++format)
        if (*format == AV_PIX_FMT_YUV420P)
            return AV_PIX_FMT_YUV420P;
    return supported[0];
}

PictureSize ChooseEncodedSize(VideoEncoder encoder, bool userScales, PictureSize made) {
    if (encoder != VideoEncoder::Xvid)
        return made;
    double factor = 1;
    if (!userScales) {
        const int longSide = std::max(made.width, made.height);
        const int shortSide = std::min(made.width, made.height);
        factor = std::min({1.0, double{largestXvidPicture.width} / longSide,
                           double{largestXvidPicture.height} / shortSide});
    }
    const auto side = [factor](int length) {
        return std::max(2, static_cast<int>(length * factor) & ~1);
    };
    return PictureSize{side(made.width), side(made.height)};
}

std::string UserVideoFilters(const std::vector<VideoFilter> &filters) {
    std::string description;
    for (const VideoFilter &filter : filters) {
        std::string item;
        if (filter.name == "pp")
            item = "pp=subfilters=" + filter.argument;
        else if (filter.name == "scale")
            item = "scale=" + filter.argument;
        // harddup: the constant-rate output always encodes duplicated frames as frames.
        if (!item.empty())
            description += item + ",";
    }
    return description;
}

} // namespace vostrel
