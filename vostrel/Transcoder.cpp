#include "Transcoder.h"

#include "PictureLimit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace vostrel {
namespace {

// Frame threads for the decoder on the reader's side: one more than the cores, so that a
// core freed while a decoding thread waits on its neighbour's rows, or while the reader waits
// on a full queue, still has decoding to do. The encoders get none: the three threads of the
// pipeline already keep both cores busy, and slice threads in libavcodec's encoders only took
// time from them (and from the audio encoder, which often sets the pace).
constexpr int decoderThreads = 3;

// The longest jump forward in a stream's timestamps that is kept as a real gap (a recording
// that lost its signal for a moment); a longer one is a discontinuity.
constexpr double maxTimestampGap = 3;

// Containers that name other files or addresses (playlists, concatenation lists, references)
// could make us read more than the input: every open but the input's own is refused.
int RefuseNestedOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
    return AVERROR(EPERM);
}

// Demuxers whose input is a list of other files or addresses. Some open them on contexts of
// their own, past the refusal above, so they are not used at all.
bool NamesOtherFiles(const AVInputFormat &format) {
    static const std::set<std::string> listFormats = {
        "concat", "hls",      "applehttp",   "dash",   "imf",        "sdp",
        "rtsp",   "avisynth", "vapoursynth", "image2", "image2pipe", "webm_dash_manifest"};
    // A demuxer's name may list several, as in "mov,mp4,m4a".
    const std::string names = std::string(format.name) + ",";
    for (std::string::size_type start = 0, end; (end = names.find(',', start)) != names.npos;
         start = end + 1)
        if (listFormats.count(names.substr(start, end - start)))
            return true;
    return false;
}

// A stamp relative to the start; any stamp, however damaged, gives a number.
std::int64_t SinceStart(std::int64_t stamp, std::int64_t start) {
    return stamp == AV_NOPTS_VALUE ? stamp : av_sat_sub64(stamp, start);
}

std::string RateText(AVRational rate) {
    return std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

bool SameFile(const std::string &first, const std::string &second) {
    struct stat a {};
    struct stat b {};
    return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// A constant frame rate for the output: the one asked for, else the input's own.
AVRational OutputFrameRate(const CommandLine &line, AVFormatContext &input, AVStream &stream) {
    return ChooseFrameRate(line.outputFps, av_guess_frame_rate(&input, &stream, nullptr),
                           stream.avg_frame_rate);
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
    : commandLine_(commandLine), stop_(stop) {}

int Transcoder::Interrupted(void *transcoder) {
    const auto *self = static_cast<const Transcoder *>(transcoder);
    return self->stop_.load() || self->Failed() ? 1 : 0;
}

bool Transcoder::Stopped(std::string &error) const {
    if (!stop_.load())
        return false;
    error = "Interrupted";
    return true;
}

bool Transcoder::Open(std::string &error) {
    const CommandLine &line = commandLine_;
    if (SameFile(line.input, line.output)) {
        error = "The output \"" + line.output + "\" is the input file";
        return false;
    }
    WatchPictureRefusals();
    // An opening cut short by a stop request fails as interrupted, whatever the reader said.
    if (!OpenInput(error) || Stopped(error)) {
        Stopped(error);
        return false;
    }
    if (!output_.Create(line.output, MuxerName(line), error))
        return false;
    if (!OpenVideoEncoder(error))
        return false;
    if (audio_.input >= 0 && !OpenAudioEncoder(error))
        return false;
    return !Stopped(error) && AddOutputStreams(error) && output_.Open(error);
}

bool Transcoder::OpenFile(IoContextPtr &io, InputContextPtr &context, std::string &error) {
    const std::string &path = commandLine_.input;
    const AVIOInterruptCB interrupt{&Transcoder::Interrupted, this};
    Dictionary ioOptions;
    ioOptions.Set("protocol_whitelist", "file");
    AVIOContext *file = nullptr;
    int result = avio_open2(&file, ("file:" + path).c_str(), AVIO_FLAG_READ, &interrupt,
                            ioOptions.Address());
    if (result < 0) {
        error = "Cannot open \"" + path + "\": " + ErrorText(result);
        return false;
    }
    io.reset(file);
    const std::string url = "file:" + path;
    const AVInputFormat *format = nullptr;
    result = av_probe_input_buffer2(io.get(), &format, url.c_str(), nullptr, 0, 0);
    if (result < 0 || !format) {
        error =
            "Cannot open \"" + path + "\": " + ErrorText(result < 0 ? result : AVERROR_INVALIDDATA);
        return false;
    }
    if (NamesOtherFiles(*format)) {
        error = "Cannot open \"" + path + "\": it is a list of other files (" + format->name +
                "), and only the input itself is read";
        return false;
    }
    AVFormatContext *opened = avformat_alloc_context();
    if (!opened) {
        error = "Out of memory";
        return false;
    }
    opened->pb = io.get();
    opened->interrupt_callback = interrupt;
    opened->io_open = RefuseNestedOpen;
    Dictionary options;
    options.Set("protocol_whitelist", "file");
    result = avformat_open_input(&opened, url.c_str(), format, options.Address());
    if (result < 0) {
        error = "Cannot open \"" + path + "\": " + ErrorText(result);
        return false;
    }
    context.reset(opened);
    return true;
}

bool Transcoder::OpenInput(std::string &error) {
    const std::string &path = commandLine_.input;
    struct stat file {};
    if (stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
        // The stream analysis decodes pictures at whatever size they claim: a first opening
        // checks them under the limit. (A pipe cannot be read twice; it goes without.)
        IoContextPtr io;
        InputContextPtr first;
        if (!OpenFile(io, first, error) || !CheckFirstPictures(*first, error) || Stopped(error))
            return false;
    }
    if (!OpenFile(inputIo_, input_, error))
        return false;
    AVFormatContext *context = input_.get();
    const int result = avformat_find_stream_info(context, nullptr);
    if (Stopped(error))
        return false;
    if (result < 0) {
        error = "Cannot read the streams of \"" + path + "\": " + ErrorText(result);
        return false;
    }
    video_.input = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video_.input < 0) {
        error = "No video stream in \"" + path + "\"";
        return false;
    }
    audio_.input = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, video_.input, nullptr, 0);
    if (audio_.input < 0)
        audio_.input = -1;
    const AVCodecParameters &picture = *context->streams[video_.input]->codecpar;
    if (std::int64_t{picture.width} * picture.height > maxPicturePixels) {
        error = PictureTooLargeText(picture.width, picture.height);
        return false;
    }
    if (context->duration > 0)
        duration_ = static_cast<double>(context->duration) / AV_TIME_BASE;
    const std::int64_t start = context->start_time == AV_NOPTS_VALUE ? 0 : context->start_time;
    for (Stream *stream : {&video_, &audio_}) {
        if (stream->input < 0)
            continue;
        const AVRational timeBase = context->streams[stream->input]->time_base;
        stream->startOffset = av_rescale_q(start, AV_TIME_BASE_Q, timeBase);
        stream->timeline.emplace(timeBase, maxTimestampGap);
        stream->copy = stream == &video_ ? commandLine_.videoEncoder == VideoEncoder::Copy
                                         : commandLine_.audioEncoder == AudioEncoder::Copy;
        if (!stream->copy && !OpenDecoder(*stream, error))
            return false;
    }
    frameRate_ = OutputFrameRate(commandLine_, *context, *context->streams[video_.input]);
    StartVideoAtZero();
    // An audio stream that is announced but never carries a sample is no audio at all.
    if (audio_.decoder &&
        (audio_.decoder->sample_rate <= 0 || audio_.decoder->ch_layout.nb_channels <= 0)) {
        audio_.decoder.reset();
        audio_.input = -1;
    }
    return true;
}

void Transcoder::StartVideoAtZero() {
    AVStream &stream = *input_->streams[video_.input];
    if (video_.copy || stream.start_time == AV_NOPTS_VALUE)
        return;
    // A first picture less than an output frame after the file's start is shown from 0: the
    // output's frames then follow the source's one for one, and the muxer needs no edit list.
    // A later start keeps its offset, so sound and picture stay together.
    const AVRational rate = OutputFrameRate(commandLine_, *input_, stream);
    const std::int64_t frame = av_rescale_q(1, av_inv_q(rate), stream.time_base);
    const std::int64_t late = stream.start_time - video_.startOffset;
    if (late > 0 && late < frame)
        video_.startOffset = stream.start_time;
}

bool Transcoder::OpenDecoder(Stream &stream, std::string &error) {
    const AVStream &source = *input_->streams[stream.input];
    const AVCodec *codec = avcodec_find_decoder(source.codecpar->codec_id);
    if (!codec) {
        error = std::string("No decoder for the ") +
                av_get_media_type_string(source.codecpar->codec_type) + " codec " +
                avcodec_get_name(source.codecpar->codec_id);
        return false;
    }
    stream.decoder.reset(avcodec_alloc_context3(codec));
    if (!stream.decoder ||
        avcodec_parameters_to_context(stream.decoder.get(), source.codecpar) < 0) {
        error = "Out of memory";
        return false;
    }
    stream.decoder->pkt_timebase = source.time_base;
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        stream.decoder->max_pixels = maxPicturePixels;
        // Each frame thread holds a picture of its own: large pictures get fewer.
        const bool large =
            std::int64_t{source.codecpar->width} * source.codecpar->height > maxPicturePixels / 4;
        stream.decoder->thread_count = large ? 1 : decoderThreads;
        stream.decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    const int result = avcodec_open2(stream.decoder.get(), codec, nullptr);
    if (result < 0) {
        error = std::string("Cannot open the ") + codec->name + " decoder: " + ErrorText(result);
        return false;
    }
    return true;
}

bool Transcoder::BuildVideoFilters(const std::string &pixelFormat, AVRational frameRate,
                                   bool evenSize, std::string &error) {
    const AVCodecContext &decoder = *video_.decoder;
    const AVRational timeBase = input_->streams[video_.input]->time_base;
    const AVRational aspect =
        decoder.sample_aspect_ratio.num > 0 ? decoder.sample_aspect_ratio : AVRational{0, 1};
    const std::string source =
        "video_size=" + std::to_string(decoder.width) + "x" + std::to_string(decoder.height) +
        ":pix_fmt=" + std::to_string(decoder.pix_fmt) + ":time_base=" + RateText(timeBase) +
        ":pixel_aspect=" + RateText(aspect);
    const std::string user = UserVideoFilters(commandLine_.videoFilters);
    // A first graph tells the size the user's filters make; the real one then ends in a scale to
    // that size, which holds the output size even when the input changes its frame size midway.
    // Xvid needs even sizes, so there the size is rounded down to even numbers.
    if (!video_.filters.Build(AVMEDIA_TYPE_VIDEO, source, user + "null", error))
        return false;
    const int evenMask = evenSize ? ~1 : ~0;
    const int width = std::max(2, av_buffersink_get_w(&video_.filters.Sink()) & evenMask);
    const int height = std::max(2, av_buffersink_get_h(&video_.filters.Sink()) & evenMask);
    const std::string description = user + "scale=" + std::to_string(width) + ":" +
                                    std::to_string(height) + ",format=" + pixelFormat +
                                    ",fps=" + RateText(frameRate);
    return video_.filters.Build(AVMEDIA_TYPE_VIDEO, source, description, error);
}

bool Transcoder::OpenVideoEncoder(std::string &error) {
    if (video_.copy)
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
    const AVRational frameRate = OutputFrameRate(line, *input_, *input_->streams[video_.input]);
    frameRate_ = frameRate;
    if (!BuildVideoFilters(av_get_pix_fmt_name(pixelFormat), frameRate, xvid, error))
        return false;

    video_.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext *encoder = video_.encoder.get();
    if (!encoder) {
        error = "Out of memory";
        return false;
    }
    const AVFilterContext &sink = video_.filters.Sink();
    encoder->width = av_buffersink_get_w(&sink);
    encoder->height = av_buffersink_get_h(&sink);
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
    encoder->max_b_frames = line.lavc.maxBFrames;
    SetHeaderFlags(*encoder, line.lavc.videoGlobal, output_.WantsGlobalHeaders());
    const int result = avcodec_open2(encoder, codec, nullptr);
    if (result < 0) {
        error = "Cannot open the " + name + " encoder: " + ErrorText(result);
        return false;
    }
    return true;
}

// Xvid runs in libxvidcore itself, where it gets its own threads (libavcodec's wrapper gives it
// none); `parameters` tells the muxer what the stream is.
bool Transcoder::OpenXvidEncoder(AVCodecContext &parameters, std::string &error) {
    const XvidSettings &settings = commandLine_.xvid;
    parameters.codec_type = AVMEDIA_TYPE_VIDEO;
    parameters.codec_id = AV_CODEC_ID_MPEG4;
    parameters.bit_rate = settings.bitrate;
    if (!settings.autoAspect)
        parameters.sample_aspect_ratio = AVRational{1, 1};
    const XvidConfig config = MakeXvidConfig(settings, frameRate_, parameters.sample_aspect_ratio);
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    xvid_ = std::make_unique<XvidEncoder>();
    if (!xvid_->Open(config, parameters.width, parameters.height, frameRate_, cores, error))
        return false;
    const int level = commandLine_.lavc.videoGlobal;
    if (level == 0 && !output_.WantsGlobalHeaders())
        return true;
    std::vector<std::uint8_t> header;
    if (!xvid_->TakeGlobalHeader(level != 2, header, error))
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
    if (audio_.copy)
        return true;
    const CommandLine &line = commandLine_;
    const std::string name = AudioEncoderName(line);
    const AVCodec *codec = FindEncoder(name, AVMEDIA_TYPE_AUDIO);
    if (!codec) {
        error =
            "No audio encoder \"" + name + "\" in libavcodec (" + AudioEncoderOption(line) + ")";
        return false;
    }
    audio_.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext *encoder = audio_.encoder.get();
    if (!encoder) {
        error = "Out of memory";
        return false;
    }
    const AVCodecContext &decoder = *audio_.decoder;
    AVChannelLayout inputLayout{};
    if (decoder.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inputLayout, decoder.ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inputLayout, &decoder.ch_layout);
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
    return BuildAudioFilters(error);
}

bool Transcoder::BuildAudioFilters(std::string &error) {
    const AVCodecContext &decoder = *audio_.decoder;
    const AVCodecContext &encoder = *audio_.encoder;
    AVChannelLayout inputLayout{};
    if (decoder.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inputLayout, decoder.ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inputLayout, &decoder.ch_layout);
    const std::string source = "time_base=" + RateText(input_->streams[audio_.input]->time_base) +
                               ":sample_rate=" + std::to_string(decoder.sample_rate) +
                               ":sample_fmt=" + av_get_sample_fmt_name(decoder.sample_fmt) +
                               ":channel_layout=" + ChannelLayoutText(inputLayout);
    std::string description;
    if (commandLine_.stereo != 0 && inputLayout.nb_channels >= 2)
        description =
            commandLine_.stereo == 1 ? "pan=stereo|c0=c0|c1=c0," : "pan=stereo|c0=c1|c1=c1,";
    av_channel_layout_uninit(&inputLayout);
    description += "aresample=" + std::to_string(encoder.sample_rate) +
                   ",aformat=sample_fmts=" + av_get_sample_fmt_name(encoder.sample_fmt) +
                   ":channel_layouts=" + ChannelLayoutText(encoder.ch_layout);
    if (!audio_.filters.Build(AVMEDIA_TYPE_AUDIO, source, description, error))
        return false;
    if (!(encoder.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && encoder.frame_size > 0)
        audio_.filters.SetAudioFrameSize(encoder.frame_size);
    return true;
}

bool Transcoder::AddOutputStreams(std::string &error) {
    const std::string &fourcc = commandLine_.fourcc;
    const unsigned videoTag = fourcc.size() == 4 && output_.IsAvi()
                                  ? MKTAG(fourcc[0], fourcc[1], fourcc[2], fourcc[3])
                                  : 0;
    for (Stream *stream : {&video_, &audio_}) {
        if (stream->input < 0)
            continue;
        const unsigned tag = stream == &video_ ? videoTag : 0;
        stream->output = stream->copy
                             ? output_.AddCopiedStream(*input_->streams[stream->input], tag, error)
                             : output_.AddStream(*stream->encoder, tag, error);
        if (stream->output < 0)
            return false;
    }
    return true;
}

bool Transcoder::Run(const std::function<void(const Status &)> &report, std::string &error) {
    started_ = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    runningThreads_ = 1;
    threads.emplace_back([this] { ReadInput(); });
    for (auto [stream, queue] : {std::pair{&video_, &videoFrames_}, {&audio_, &audioFrames_}}) {
        if (stream->input < 0 || stream->copy)
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++runningThreads_;
        }
        threads.emplace_back(
            [this, stream = stream, queue = queue] { EncodeStream(*stream, *queue); });
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (runningThreads_ > 0) {
            threadsChanged_.wait_for(lock, std::chrono::milliseconds(200));
            lock.unlock();
            report(Snapshot(false)); // may itself ask to stop: the status line's reader is gone
            if (stop_.load())
                Fail("Interrupted");
            lock.lock();
        }
    }
    for (std::thread &thread : threads)
        thread.join();
    if (!Failed() && stop_.load())
        Fail("Interrupted");
    if (!Failed()) {
        std::string finishError;
        if (!output_.Finish(finishError))
            Fail(finishError);
    }
    if (Failed()) {
        std::lock_guard<std::mutex> lock(mutex_);
        error = failure_;
        return false;
    }
    report(Snapshot(true));
    return true;
}

void Transcoder::Fail(const std::string &error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_.empty())
            failure_ = error;
        failed_ = true;
    }
    videoFrames_.Abort();
    audioFrames_.Abort();
}

void Transcoder::ThreadDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    --runningThreads_;
    threadsChanged_.notify_all();
}

Status Transcoder::Snapshot(bool finished) {
    Status status;
    status.position = video_.position.load();
    status.audioPosition = audio_.position.load();
    status.frames = frames_.load();
    status.videoBytes = video_.bytes.load();
    status.audioBytes = audio_.bytes.load();
    status.elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    double percent =
        duration_ > 0 ? 100 * status.position / duration_ : 100 * inputFraction_.load();
    percent = std::clamp(percent, 0.0, finished ? 100.0 : 99.0);
    lastPercent_ = std::max(lastPercent_, finished ? 100.0 : percent);
    status.percent = lastPercent_;
    return status;
}

void Transcoder::ReadInput() {
    PacketPtr packet = MakePacket();
    bool ok = packet != nullptr;
    if (!ok)
        Fail("Out of memory");
    const std::int64_t size = avio_size(input_->pb);
    while (ok && !Failed()) {
        // A read error is the end of a damaged or cut file: what was read so far is converted.
        if (av_read_frame(input_.get(), packet.get()) < 0)
            break;
        if (inputLimit_ > 0 && packet->stream_index >= 0 &&
            static_cast<unsigned>(packet->stream_index) < input_->nb_streams) {
            const AVRational timeBase = input_->streams[packet->stream_index]->time_base;
            const Stream *stream = packet->stream_index == video_.input   ? &video_
                                   : packet->stream_index == audio_.input ? &audio_
                                                                          : nullptr;
            if (stream && StreamEnd(*stream) * av_q2d(timeBase) > inputLimit_)
                break;
        }
        if (packet->stream_index == video_.input)
            ok = video_.copy ? CopyPacket(video_, *packet)
                             : Decode(video_, packet.get(), videoFrames_);
        else if (packet->stream_index == audio_.input)
            ok = audio_.copy ? CopyPacket(audio_, *packet)
                             : Decode(audio_, packet.get(), audioFrames_);
        av_packet_unref(packet.get());
        // The decoder refuses a picture above the limit; the conversion fails with it.
        if (ok && PictureRefused())
            ok = false;
        if (size > 0)
            inputFraction_ = static_cast<double>(avio_tell(input_->pb)) / size;
    }
    if (ok && !Failed() && !stop_.load()) {
        if (!video_.copy)
            ok = Decode(video_, nullptr, videoFrames_);
        if (ok && audio_.input >= 0 && !audio_.copy)
            Decode(audio_, nullptr, audioFrames_);
    }
    videoFrames_.Close();
    audioFrames_.Close();
    ThreadDone();
}

bool Transcoder::Decode(Stream &stream, const AVPacket *packet, FrameQueue &queue) {
    AVCodecContext &decoder = *stream.decoder;
    const bool video = decoder.codec_type == AVMEDIA_TYPE_VIDEO;
    // Damaged packets are skipped; the decoder resynchronises on the next good one.
    if (avcodec_send_packet(&decoder, packet) < 0 && packet)
        return true;
    FramePtr frame = MakeFrame();
    if (!frame) {
        Fail("Out of memory");
        return false;
    }
    for (;;) {
        const int result = avcodec_receive_frame(&decoder, frame.get());
        if (result == AVERROR(EAGAIN))
            return true;
        if (result == AVERROR_EOF || (result < 0 && !packet))
            return Filter(stream, nullptr, queue, StreamEnd(stream));
        if (result < 0)
            return true;
        if (video && std::int64_t{frame->width} * frame->height > maxPicturePixels) {
            Fail(PictureTooLargeText(frame->width, frame->height));
            return false;
        }
        const std::int64_t time = SinceStart(frame->best_effort_timestamp, stream.startOffset);
        const bool matches =
            video ||
            (frame->sample_rate == decoder.sample_rate && frame->format == decoder.sample_fmt &&
             frame->ch_layout.nb_channels == decoder.ch_layout.nb_channels);
        if (video) {
            frame->pts = stream.timeline->Map(time, VideoFrameLength(frame->pkt_duration));
        } else if (matches) {
            // Audio time is the samples decoded, from where the first of them was stamped.
            if (!stream.timeline->Started())
                stream.timeline->Map(time, 1);
            frame->pts = StreamEnd(stream);
            stream.samples += frame->nb_samples;
        }
        // Audio whose layout or rate changes midway cannot enter the configured graph.
        const bool ok = !matches || Filter(stream, frame.get(), queue, 0);
        av_frame_unref(frame.get());
        if (!ok)
            return false;
    }
}

bool Transcoder::PictureRefused() {
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (!TakePictureRefusal(width, height))
        return false;
    Fail(PictureTooLargeText(width, height));
    return true;
}

// A video frame lasts at least an output frame: after a discontinuity the next one then starts
// in a slot of its own, even where damaged stamps made the durations libavformat derives tiny.
std::int64_t Transcoder::VideoFrameLength(std::int64_t duration) const {
    const AVRational timeBase = input_->streams[video_.input]->time_base;
    return std::max(duration, av_rescale_q(1, av_inv_q(frameRate_), timeBase));
}

// Where the stream's output time has reached, in its input's time base.
std::int64_t Transcoder::StreamEnd(const Stream &stream) const {
    const Timeline &timeline = *stream.timeline;
    const AVStream &source = *input_->streams[stream.input];
    const int rate = stream.decoder ? stream.decoder->sample_rate : source.codecpar->sample_rate;
    if (&stream != &audio_ || rate <= 0)
        return timeline.End();
    // The audio timeline maps only the first frame, which it gives a length of 1.
    const std::int64_t start = timeline.Started() ? timeline.End() - 1 : 0;
    return start + av_rescale_q(stream.samples, AVRational{1, rate}, source.time_base);
}

bool Transcoder::Filter(Stream &stream, AVFrame *frame, FrameQueue &queue, std::int64_t endPts) {
    std::string error;
    if (!(frame ? stream.filters.Push(frame, error) : stream.filters.Close(endPts, error))) {
        Fail(error);
        return false;
    }
    for (;;) {
        FramePtr filtered = MakeFrame();
        if (!filtered) {
            Fail("Out of memory");
            return false;
        }
        const int result = stream.filters.Pull(*filtered);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        if (result < 0) {
            Fail("Filtering failed: " + ErrorText(result));
            return false;
        }
        if (!queue.Push(std::move(filtered)))
            return false;
    }
}

bool Transcoder::CopyPacket(Stream &stream, AVPacket &packet) {
    const AVRational timeBase = input_->streams[stream.input]->time_base;
    // Decoding times rise strictly, as muxers need; the presentation time keeps its distance
    // from the decoding time (a reordering delay), within the longest gap.
    const std::int64_t stamp = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    const std::int64_t delay = packet.dts != AV_NOPTS_VALUE && packet.pts != AV_NOPTS_VALUE
                                   ? av_sat_sub64(packet.pts, packet.dts)
                                   : 0;
    const std::int64_t time = SinceStart(stamp, stream.startOffset);
    if (&stream == &video_) {
        packet.dts = stream.timeline->Map(time, VideoFrameLength(packet.duration));
    } else {
        // Audio time is the samples copied, as for decoded audio: durations rounded to the
        // container's time base would drift and collide once the muxer rescales them.
        const AVCodecParameters &source = *input_->streams[stream.input]->codecpar;
        std::int64_t samples =
            av_get_audio_frame_duration2(const_cast<AVCodecParameters *>(&source), packet.size);
        if (samples <= 0 && source.sample_rate > 0)
            samples = av_rescale_q(std::max<std::int64_t>(packet.duration, 1), timeBase,
                                   AVRational{1, source.sample_rate});
        if (!stream.timeline->Started())
            stream.timeline->Map(time, 1);
        packet.dts = std::max(StreamEnd(stream), stream.copiedDts + 1);
        stream.samples += samples;
    }
    stream.copiedDts = packet.dts;
    const auto maxDelay = static_cast<std::int64_t>(maxTimestampGap / av_q2d(timeBase));
    packet.pts = packet.dts + std::clamp<std::int64_t>(delay, 0, maxDelay);
    const std::int64_t end = packet.pts + std::max<std::int64_t>(packet.duration, 0);
    stream.position = end * av_q2d(timeBase);
    stream.bytes += packet.size;
    if (&stream == &video_)
        ++frames_;
    std::string error;
    if (!output_.Write(packet, stream.output, timeBase, error)) {
        Fail(error);
        return false;
    }
    return true;
}

bool Transcoder::EncodeXvid(const AVFrame &frame) {
    PacketPtr packet = MakePacket();
    bool produced = false;
    std::string error;
    if (!packet) {
        Fail("Out of memory");
        return false;
    }
    if (!xvid_->Encode(frame, *packet, produced, error)) {
        Fail(error);
        return false;
    }
    if (produced) {
        video_.bytes += packet->size;
        if (!output_.Write(*packet, video_.output, video_.encoder->time_base, error)) {
            Fail(error);
            return false;
        }
        video_.position =
            std::max(video_.position.load(), (frame.pts + 1) * av_q2d(video_.encoder->time_base));
        ++frames_;
    }
    return true;
}

void Transcoder::EncodeStream(Stream &stream, FrameQueue &queue) {
    FramePtr frame;
    bool ok = true;
    while (ok && queue.Pop(frame)) {
        // The decoder's picture types would force key frames where the source had them.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        ok = Encode(stream, frame.get());
        frame.reset();
    }
    if (ok && !Failed())
        Encode(stream, nullptr);
    ThreadDone();
}

bool Transcoder::Encode(Stream &stream, const AVFrame *frame) {
    if (&stream == &video_ && xvid_)
        return !frame || EncodeXvid(*frame);
    AVCodecContext &encoder = *stream.encoder;
    int result = avcodec_send_frame(&encoder, frame);
    PacketPtr packet = MakePacket();
    if (!packet)
        result = AVERROR(ENOMEM);
    const bool video = encoder.codec_type == AVMEDIA_TYPE_VIDEO;
    while (result >= 0) {
        result = avcodec_receive_packet(&encoder, packet.get());
        if (result < 0)
            break;
        if (video && packet->duration <= 0)
            packet->duration = 1;
        const std::int64_t end = packet->pts + packet->duration;
        stream.bytes += packet->size;
        std::string error;
        if (!output_.Write(*packet, stream.output, encoder.time_base, error)) {
            Fail(error);
            return false;
        }
        stream.position = std::max(stream.position.load(), end * av_q2d(encoder.time_base));
        if (video)
            ++frames_;
    }
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
        return true;
    Fail(std::string("Encoding failed (") + encoder.codec->name + "): " + ErrorText(result));
    return false;
}

} // namespace vostrel
