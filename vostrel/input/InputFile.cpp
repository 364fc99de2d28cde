#include "input/InputFile.h"

#include "common/CoreTokens.h"
#include "common/Cores.h"
#include "common/PictureLimit.h"
#include "common/Stop.h"
#include "input/Decoders.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace vostrel {
namespace {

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

bool SameFile(const std::string &first, const std::string &second) {
    struct stat a {};
    struct stat b {};
    return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

bool InputFile::Open(const CommandLine &line, std::string &error) {
    if (SameFile(line.input, line.output)) {
        error = "The output \"" + line.output + "\" is the input file";
        return false;
    }
    WatchPictureRefusals();
    // An opening cut short by a stop request fails as interrupted, whatever the reader said.
    if (!OpenStreams(line, error) || Stopped(stop_, error)) {
        Stopped(stop_, error);
        return false;
    }
    return true;
}

bool InputFile::OpenFile(const std::string &path, IoContextPtr &io, std::string &error) const {
    Dictionary ioOptions;
    ioOptions.Set("protocol_whitelist", "file");
    AVIOContext *file = nullptr;
    const int result = avio_open2(&file, ("file:" + path).c_str(), AVIO_FLAG_READ, &interrupt_,
                                  ioOptions.Address());
    if (result < 0) {
        error = "Cannot open \"" + path + "\": " + ErrorText(result);
        return false;
    }
    io.reset(file);
    return true;
}

bool InputFile::OpenContext(const std::string &path, IoContextPtr &io, InputContextPtr &context,
                            std::string &error) const {
    if (!io && !OpenFile(path, io, error))
        return false;
    const std::string url = "file:" + path;
    const AVInputFormat *format = nullptr;
    int result = av_probe_input_buffer2(io.get(), &format, url.c_str(), nullptr, 0, 0);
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
    opened->interrupt_callback = interrupt_;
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

bool InputFile::OpenFlv(const std::string &path, std::string &error) {
    AVFormatContext *context = avformat_alloc_context();
    if (!context) {
        error = "Out of memory";
        return false;
    }
    context_.reset(context);
    // A context of streams without a demuxer: it reads through io_, which it must not close.
    context->pb = io_.get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->interrupt_callback = interrupt_;
    flv_ = std::make_unique<FlvReader>(*io_, [this] {
        return stop_.load() || (interrupt_.callback && interrupt_.callback(interrupt_.opaque));
    });
    if (!flv_->Open(*context, error)) {
        error = "Cannot read \"" + path + "\": " + error;
        return false;
    }
    return true;
}

bool InputFile::OpenWithDemuxer(const std::string &path, std::string &error) {
    struct stat file {};
    if (stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
        // The stream analysis decodes pictures at whatever size they claim: a first opening
        // checks them under the limit. (A pipe cannot be read twice; it goes without.)
        IoContextPtr io;
        InputContextPtr first;
        if (!OpenContext(path, io, first, error) || !CheckFirstPictures(*first, error) ||
            Stopped(stop_, error))
            return false;
    }
    if (!OpenContext(path, io_, context_, error))
        return false;
    const int result = avformat_find_stream_info(context_.get(), nullptr);
    if (Stopped(stop_, error))
        return false;
    if (result < 0) {
        error = "Cannot read the streams of \"" + path + "\": " + ErrorText(result);
        return false;
    }
    return true;
}

int InputFile::ReadPacket(AVPacket *packet) {
    if (!flv_)
        return av_read_frame(context_.get(), packet);
    const int result = flv_->ReadPacket(*packet);
    // The packet is decoded next, on this thread: its decoder can take the change now.
    if (result >= 0 && packet->stream_index == audio_.index && audio_.decoder)
        ApplyParameterChange(*audio_.decoder, *packet);
    return result;
}

bool InputFile::OpenStreams(const CommandLine &line, std::string &error) {
    const std::string &path = line.input;
    if (!OpenFile(path, io_, error))
        return false;
    // FLV is told by its first bytes, whatever the file's name; another container is left to
    // libavformat's probing.
    std::uint8_t opening[4096];
    const int got = avio_read(io_.get(), opening, sizeof opening);
    if (avio_seek(io_.get(), 0, SEEK_SET) < 0) {
        error = "Cannot read \"" + path + "\"";
        return false;
    }
    const bool flv = got > 0 && LooksLikeFlv(opening, got);
    if (!(flv ? OpenFlv(path, error) : OpenWithDemuxer(path, error)))
        return false;
    AVFormatContext *context = context_.get();
    // An input may have sound only, or pictures only; it needs one of them.
    video_.index =
        std::max(-1, av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0));
    audio_.index = std::max(
        -1, av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, video_.index, nullptr, 0));
    if (video_.index < 0 && audio_.index < 0) {
        error = "No video or audio stream in \"" + path + "\"";
        return false;
    }
    if (video_.index >= 0) {
        const AVCodecParameters &picture = *context->streams[video_.index]->codecpar;
        if (std::int64_t{picture.width} * picture.height > maxPicturePixels) {
            error = PictureTooLargeText(picture.width, picture.height);
            return false;
        }
    }
    if (context->duration > 0)
        duration_ = static_cast<double>(context->duration) / AV_TIME_BASE;
    const std::int64_t start = context->start_time == AV_NOPTS_VALUE ? 0 : context->start_time;
    for (InputStream *stream : {&video_, &audio_}) {
        if (stream->index < 0)
            continue;
        const AVRational timeBase = context->streams[stream->index]->time_base;
        stream->startOffset = av_rescale_q(start, AV_TIME_BASE_Q, timeBase);
        stream->copy = stream == &video_ ? line.videoEncoder == VideoEncoder::Copy
                                         : line.audioEncoder == AudioEncoder::Copy;
        if (!stream->copy && !OpenDecoder(*stream, error))
            return false;
    }
    if (video_.index >= 0) {
        AVStream &video = *context->streams[video_.index];
        frameRate_ = ChooseFrameRate(line.outputFps, av_guess_frame_rate(context, &video, nullptr),
                                     video.avg_frame_rate);
        StartVideoAtZero();
    }
    // An audio stream that is announced but never carries a sample is no audio at all.
    if (audio_.decoder &&
        (audio_.decoder->sample_rate <= 0 || audio_.decoder->ch_layout.nb_channels <= 0)) {
        audio_.decoder.reset();
        audio_.index = -1;
    }
    return true;
}

void InputFile::StartVideoAtZero() {
    const AVStream &stream = *context_->streams[video_.index];
    if (video_.copy || stream.start_time == AV_NOPTS_VALUE)
        return;
    // The output's frames fall on the source's: the time zero moves by the part of an output
    // frame that the first picture is late, so a picture that comes less than a frame after
    // the file's start is shown from 0, and a later one keeps its offset in whole frames (the
    // first picture is shown until then).
    const std::int64_t frame = av_rescale_q(1, av_inv_q(frameRate_), stream.time_base);
    const std::int64_t late = stream.start_time - video_.startOffset;
    if (late <= 0 || frame <= 0)
        return;
    const std::int64_t shift = late % frame;
    video_.startOffset += shift;
    // The sound moves with the picture, which keeps them together.
    if (audio_.index >= 0)
        audio_.startOffset +=
            av_rescale_q(shift, stream.time_base, context_->streams[audio_.index]->time_base);
}

bool InputFile::OpenDecoder(InputStream &stream, std::string &error) {
    const AVStream &source = *context_->streams[stream.index];
    const AVCodec *codec = flv_ ? FindFlvDecoder(source.codecpar->codec_id)
                                : FindFastestDecoder(source.codecpar->codec_id);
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
        // The decoder's threads run beside the encoders' while the reader has room for
        // pictures, and sleep while it waits for them: as many as this conversion's share of
        // the cores, and no more than its pool's.
        const int cores =
            oneDecoderThread_ ? 1 : std::min(CoresPerConversion(), CoreTokens::Shared().Size());
        const int format =
            source.codecpar->format >= 0 ? source.codecpar->format : AV_PIX_FMT_YUV420P;
        const int frameBytes = av_image_get_buffer_size(
            static_cast<AVPixelFormat>(format), source.codecpar->width, source.codecpar->height, 1);
        const DecoderThreads threads =
            PlanDecoderThreads(codec->name, codec->capabilities,
                               static_cast<std::size_t>(std::max(frameBytes, 0)), cores);
        stream.decoder->thread_count = threads.count;
        stream.decoder->thread_type = threads.type;
        if (threads.lowDelay)
            stream.decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
        stream.heldPictures = threads.heldPictures;
    }
    const int result = avcodec_open2(stream.decoder.get(), codec, nullptr);
    if (result < 0) {
        error = std::string("Cannot open the ") + codec->name + " decoder: " + ErrorText(result);
        return false;
    }
    return true;
}

} // namespace vostrel
