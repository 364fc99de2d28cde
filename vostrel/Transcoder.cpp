#include "vostrel/Transcoder.h"

#include "common/PictureLimit.h"
#include "common/Stop.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace vostrel {
namespace {

std::string RateText(AVRational rate) {
    return std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

std::string ChannelLayoutText(const AVChannelLayout &layout) {
    char text[128] = {};
    av_channel_layout_describe(&layout, text, sizeof text);
    return text;
}

// The encoder's layout nearest to the input's: the same one, else stereo or mono.
AVChannelLayout ChooseLayout(const AVCodec &codec, const AVChannelLayout &input, bool mono) {
    AVChannelLayout wanted{};
    if (mono)
        wanted = AV_CHANNEL_LAYOUT_MONO;
    else if (input.nb_channels == 1)
        wanted = AV_CHANNEL_LAYOUT_MONO;
    else if (input.order == AV_CHANNEL_ORDER_NATIVE && input.nb_channels <= 2)
        av_channel_layout_copy(&wanted, &input);
    else
        wanted = AV_CHANNEL_LAYOUT_STEREO;
    if (!codec.ch_layouts)
        return wanted;
    for (const AVChannelLayout *layout = codec.ch_layouts; layout->nb_channels; ++layout)
        if (av_channel_layout_compare(layout, &wanted) == 0)
            return wanted;
    for (const AVChannelLayout *layout = codec.ch_layouts; layout->nb_channels; ++layout)
        if (layout->nb_channels == wanted.nb_channels)
            return *layout;
    return codec.ch_layouts[0];
}

int ChooseSampleRate(const AVCodec &codec, int wanted) {
    if (!codec.supported_samplerates)
        return wanted;
    int best = codec.supported_samplerates[0];
    for (const int *rate = codec.supported_samplerates; *rate; ++rate)
        if (std::abs(*rate - wanted) < std::abs(best - wanted))
            best = *rate;
    return best;
}

AVSampleFormat ChooseSampleFormat(const AVCodec &codec, AVSampleFormat input) {
    if (!codec.sample_fmts)
        return input;
    for (const AVSampleFormat *format = codec.sample_fmts; *format != AV_SAMPLE_FMT_NONE; ++format)
        if (*format == input)
            return input;
    return codec.sample_fmts[0];
}

const AVCodec *FindEncoder(const std::string &name, AVMediaType type) {
    const AVCodec *codec = avcodec_find_encoder_by_name(name.c_str());
    return codec && codec->type == type ? codec : nullptr;
}

// The option that chose the audio encoder, as the user wrote it.
std::string AudioEncoderOption(const CommandLine &line) {
    switch (line.audioEncoder) {
    case AudioEncoder::Lavc:
        return "-lavcopts acodec=" + line.lavc.audioCodec;
    case AudioEncoder::Mp3Lame:
        return "-oac mp3lame";
    case AudioEncoder::Copy:
    case AudioEncoder::Pcm:
        break;
    }
    return "-oac pcm";
}

void SetHeaderFlags(AVCodecContext &encoder, int level, bool muxerWantsGlobal) {
    const HeaderFlags flags = ChooseHeaderFlags(level, muxerWantsGlobal);
    if (flags.global)
        encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (flags.local)
        encoder.flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
}

} // namespace

Transcoder::Transcoder(const CommandLine &commandLine, const std::atomic<bool> &stop)
    : commandLine_(commandLine), stop_(stop),
      input_(stop, AVIOInterruptCB{&Pipeline::Interrupted, &pipeline_}),
      pipeline_(input_, output_, video_, audio_, stop) {}

bool Transcoder::Open(std::string &error) {
    const CommandLine &line = commandLine_;
    if (!input_.Open(line, error))
        return false;
    // libavformat's PSP muxer takes only one picture and one sound stream together; without
    // either the file is the MP4 that it would otherwise be.
    std::string muxer = MuxerName(line);
    if (muxer == "psp" && (input_.Video().index < 0 || input_.Audio().index < 0))
        muxer = "mp4";
    if (!output_.Create(line.output, muxer, error))
        return false;
    if (!OpenVideoEncoder(error))
        return false;
    if (input_.Audio().index >= 0 && !OpenAudioEncoder(error))
        return false;
    return !Stopped(stop_, error) && AddOutputStreams(error) && output_.Open(error);
}

bool Transcoder::BuildVideoFilters(const std::string &pixelFormat, AVRational frameRate,
                                   std::string &error) {
    const AVRational timeBase = input_.StreamOf(input_.Video()).time_base;
    const FrameFormat source = FrameFormat::Of(*input_.Video().decoder, timeBase);
    FilterChain &filters = video_.reader.filters;
    const std::vector<VideoFilter> &userFilters = commandLine_.videoFilters;
    const std::string user = UserVideoFilters(userFilters);
    // A first graph tells the size the user's filters make; the real one then ends in a scale to
    // the size the encoder is fed, which holds the output size when the input changes its
    // picture size midway.
    if (!filters.Build(source, user + "null", error))
        return false;
    const PictureSize made{av_buffersink_get_w(&filters.Sink()),
                           av_buffersink_get_h(&filters.Sink())};
    const bool userScales =
        std::any_of(userFilters.begin(), userFilters.end(),
                    [](const VideoFilter &filter) { return filter.name == "scale"; });
    const PictureSize encoded = ChooseEncodedSize(commandLine_.videoEncoder, userScales, made);
    // Rounding to even sides is not worth a word; bringing a large picture down is.
    if (encoded.width < (made.width & ~1) || encoded.height < (made.height & ~1))
        std::fprintf(stderr,
                     "vostrel: the %dx%d picture is encoded at %dx%d, the largest that "
                     "Xvid's profiles take\n",
                     made.width, made.height, encoded.width, encoded.height);
    const int width = encoded.width;
    const int height = encoded.height;
    AVRational aspect = av_buffersink_get_sample_aspect_ratio(&filters.Sink());
    if (aspect.num <= 0 || aspect.den <= 0)
        aspect = AVRational{1, 1};
    const std::string description = user + "scale=" + std::to_string(width) + ":" +
                                    std::to_string(height) + ",format=" + pixelFormat +
                                    ",setsar=" + RateText(aspect);
    if (!filters.Build(source, description, error))
        return false;
    // The frame rate is made after the filters that are built again on a change, so that it
    // runs on unbroken. A late first picture is shown from the start.
    FrameFormat converted = source;
    converted.width = width;
    converted.height = height;
    converted.format = av_get_pix_fmt(pixelFormat.c_str());
    converted.aspect = aspect;
    return video_.reader.output.Build(converted, "fps=" + RateText(frameRate) + ":start_time=0",
                                      error);
}

bool Transcoder::OpenVideoEncoder(std::string &error) {
    if (input_.Video().index < 0 || input_.Video().copy)
        return true;
    const CommandLine &line = commandLine_;
    const bool xvid = line.videoEncoder == VideoEncoder::Xvid;
    const std::string &name = line.lavc.videoCodec;
    const AVCodec *codec = xvid ? nullptr : FindEncoder(name, AVMEDIA_TYPE_VIDEO);
    if (!xvid && !codec) {
        error = "No video encoder \"" + name + "\" in libavcodec (-lavcopts vcodec=" + name + ")";
        return false;
    }
    const AVPixelFormat pixelFormat =
        ChoosePixelFormat(line.videoEncoder, codec ? codec->pix_fmts : nullptr);
    const AVRational frameRate = input_.FrameRate();
    if (!BuildVideoFilters(av_get_pix_fmt_name(pixelFormat), frameRate, error))
        return false;

    video_.encoder.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext *encoder = video_.encoder.encoder.get();
    if (!encoder) {
        error = "Out of memory";
        return false;
    }
    const AVFilterContext &sink = video_.reader.filters.Sink();
    encoder->width = av_buffersink_get_w(&sink);
    encoder->height = av_buffersink_get_h(&sink);
    // -vf scale with a side of -1 follows the input: only now is its size known.
    if (std::int64_t{encoder->width} * encoder->height > maxPicturePixels) {
        error = PictureTooLargeText(encoder->width, encoder->height) + ", asked for by -vf scale";
        return false;
    }
    encoder->pix_fmt = pixelFormat;
    encoder->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(&sink);
    encoder->framerate = frameRate;
    encoder->time_base = av_inv_q(frameRate);
    if (xvid)
        return OpenXvidEncoder(*encoder, error);
    encoder->gop_size = 250;
    encoder->qmin = 2;
    encoder->qmax = 31;
    encoder->thread_count = 1;
    encoder->bit_rate = line.lavc.videoBitrate;
    // How far the rate control may run over before it pays back: two seconds, and a key frame
    // (up to about four bits a pixel). libavcodec's default of 4 Mbit lets a small bitrate run
    // 10 % over on a short file; a tolerance below one key frame, which it can never pay back,
    // makes it give up (720p at 800 kbit/s with a tolerance of one second: 1160 kbit/s).
    const double tolerance =
        2.0 * static_cast<double>(line.lavc.videoBitrate) + 4.0 * encoder->width * encoder->height;
    encoder->bit_rate_tolerance = static_cast<int>(std::min<double>(tolerance, INT_MAX));
    encoder->max_b_frames = line.lavc.maxBFrames;
    SetHeaderFlags(*encoder, line.lavc.videoGlobal, output_.WantsGlobalHeaders());
    const int result = avcodec_open2(encoder, codec, nullptr);
    if (result < 0) {
        error = "Cannot open the " + name + " encoder: " + ErrorText(result);
        return false;
    }
    return true;
}

// Xvid runs in libxvidcore itself, where it can have threads of its own (libavcodec's wrapper
// gives it none); `parameters` tells the muxer what the stream is.
bool Transcoder::OpenXvidEncoder(AVCodecContext &parameters, std::string &error) {
    const XvidSettings &settings = commandLine_.xvid;
    parameters.codec_type = AVMEDIA_TYPE_VIDEO;
    parameters.codec_id = AV_CODEC_ID_MPEG4;
    parameters.bit_rate = settings.bitrate;
    if (!settings.autoAspect)
        parameters.sample_aspect_ratio = AVRational{1, 1};
    const AVRational frameRate = input_.FrameRate();
    const XvidConfig config = MakeXvidConfig(settings, frameRate, parameters.sample_aspect_ratio);
    // Xvid's own workers search motion only, are started anew for every frame and wait for
    // each other by yielding: they cost more CPU than they save, and the stretches' instances
    // already take the cores.
    const int xvidThreads = 0;
    std::unique_ptr<XvidEncoder> &xvid = video_.encoder.xvid;
    xvid = std::make_unique<XvidEncoder>();
    if (!xvid->Open(config, parameters.width, parameters.height, frameRate, xvidThreads, error))
        return false;
    const int level = commandLine_.lavc.videoGlobal;
    if (level == 0 && !output_.WantsGlobalHeaders())
        return true;
    std::vector<std::uint8_t> header;
    if (!xvid->TakeGlobalHeader(level != 2, header, error))
        return false;
    parameters.extradata =
        static_cast<std::uint8_t *>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters.extradata) {
        error = "Out of memory";
        return false;
    }
    std::copy(header.begin(), header.end(), parameters.extradata);
    parameters.extradata_size = static_cast<int>(header.size());
    return true;
}

bool Transcoder::OpenAudioEncoder(std::string &error) {
    if (input_.Audio().copy)
        return true;
    const CommandLine &line = commandLine_;
    const std::string name = AudioEncoderName(line);
    const AVCodec *codec = FindEncoder(name, AVMEDIA_TYPE_AUDIO);
    if (!codec) {
        error =
            "No audio encoder \"" + name + "\" in libavcodec (" + AudioEncoderOption(line) + ")";
        return false;
    }
    audio_.encoder.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext *encoder = audio_.encoder.encoder.get();
    if (!encoder) {
        error = "Out of memory";
        return false;
    }
    const AVCodecContext &decoder = *input_.Audio().decoder;
    AVChannelLayout inputLayout{};
    CopyKnownLayout(inputLayout, decoder.ch_layout);
    const std::optional<LameEncoding> lame = ChooseLameEncoding(line);
    const AVChannelLayout layout = ChooseLayout(*codec, inputLayout, lame && lame->mono);
    av_channel_layout_uninit(&inputLayout);
    av_channel_layout_copy(&encoder->ch_layout, &layout);
    encoder->sample_rate = ChooseSampleRate(*codec, line.sampleRate.value_or(decoder.sample_rate));
    encoder->sample_fmt = ChooseSampleFormat(*codec, decoder.sample_fmt);
    encoder->time_base = AVRational{1, encoder->sample_rate};
    if (lame) {
        av_opt_set_int(encoder->priv_data, "joint_stereo", lame->jointStereo ? 1 : 0, 0);
        if (lame->algorithmicQuality)
            encoder->compression_level = *lame->algorithmicQuality;
        if (lame->constantBitrate) {
            encoder->bit_rate = *lame->constantBitrate;
        } else {
            encoder->flags |= AV_CODEC_FLAG_QSCALE;
            encoder->global_quality = lame->vbrQuality * FF_QP2LAMBDA;
        }
    } else if (line.audioEncoder == AudioEncoder::Lavc) {
        encoder->bit_rate = line.lavc.audioBitrate;
    }
    SetHeaderFlags(*encoder, line.lavc.audioGlobal, output_.WantsGlobalHeaders());
    const int result = avcodec_open2(encoder, codec, nullptr);
    if (result < 0) {
        error = "Cannot open the " + name + " encoder: " + ErrorText(result);
        return false;
    }
    // The encoder's first samples are its own priming, which an MP4 or MOV edit list hides
    // and AVI cannot: there players play them, so as many of the input's first samples give
    // way, and the packets start at 0 (a muxer would otherwise move every stream, the pictures
    // included, past the priming).
    if (output_.IsAvi() && encoder->initial_padding > 0) {
        audio_.reader.samplesToDrop = encoder->initial_padding;
        audio_.encoder.ptsShift = encoder->initial_padding;
    }
    return BuildAudioFilters(error);
}

bool Transcoder::BuildAudioFilters(std::string &error) {
    const AVCodecContext &decoder = *input_.Audio().decoder;
    const AVCodecContext &encoder = *audio_.encoder.encoder;
    const FrameFormat source =
        FrameFormat::Of(decoder, AVRational{1, std::max(1, decoder.sample_rate)});
    std::string description;
    if (commandLine_.stereo != 0 && decoder.ch_layout.nb_channels >= 2)
        description =
            commandLine_.stereo == 1 ? "pan=stereo|c0=c0|c1=c0," : "pan=stereo|c0=c1|c1=c1,";
    description += "aresample=" + std::to_string(encoder.sample_rate) +
                   ",aformat=sample_fmts=" + av_get_sample_fmt_name(encoder.sample_fmt) +
                   ":channel_layouts=" + ChannelLayoutText(encoder.ch_layout);
    if (!audio_.reader.filters.Build(source, description, error))
        return false;
    // The encoder's frame size is made after the filters that are built again on a change, so
    // that no short frame comes out midway.
    FrameFormat encoded;
    encoded.type = AVMEDIA_TYPE_AUDIO;
    encoded.format = encoder.sample_fmt;
    encoded.sampleRate = encoder.sample_rate;
    encoded.layout = ChannelLayoutText(encoder.ch_layout);
    encoded.timeBase = encoder.time_base;
    FilterChain &output = audio_.reader.output;
    if (!output.Build(encoded, "anull", error))
        return false;
    if (!(encoder.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && encoder.frame_size > 0)
        output.SetAudioFrameSize(encoder.frame_size);
    return true;
}

bool Transcoder::AddOutputStreams(std::string &error) {
    const std::string &fourcc = commandLine_.fourcc;
    const unsigned videoTag = fourcc.size() == 4 && output_.IsAvi()
                                  ? MKTAG(fourcc[0], fourcc[1], fourcc[2], fourcc[3])
                                  : 0;
    for (auto [input, stream] :
         {std::pair{&input_.Video(), &video_}, std::pair{&input_.Audio(), &audio_}}) {
        if (input->index < 0)
            continue;
        const unsigned tag = stream == &video_ ? videoTag : 0;
        stream->output = input->copy ? output_.AddCopiedStream(input_.StreamOf(*input), tag, error)
                                     : output_.AddStream(*stream->encoder.encoder, tag, error);
        if (stream->output < 0)
            return false;
    }
    return true;
}

} // namespace vostrel
