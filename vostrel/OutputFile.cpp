#include "OutputFile.h"

#include <cstdio>

namespace kelvara {

OutputFile::~OutputFile() {
    RemovePartial();
}

void OutputFile::RemovePartial() {
    if (finished_ || !fileCreated_)
        return;
    context_.reset();
    std::remove(path_.c_str());
    fileCreated_ = false;
}

bool OutputFile::Create(const std::string &path, const std::string &formatName,
                        std::string &error) {
    path_ = path;
    AVFormatContext *context = nullptr;
    const int result = avformat_alloc_output_context2(
        &context, nullptr, formatName.empty() ? nullptr : formatName.c_str(), path.c_str());
    if (result < 0 || !context) {
        error = formatName.empty() ? "Cannot tell the container from the name \"" + path +
                                         "\"; give -lavfopts format=NAME"
                                   : "Unknown container format \"" + formatName + "\"";
        return false;
    }
    context_.reset(context);
    return true;
}

bool OutputFile::WantsGlobalHeaders() const {
    return (context_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

bool OutputFile::IsAvi() const {
    return std::string(context_->oformat->name) == "avi";
}

int OutputFile::AddStream(const AVCodecContext &encoder, unsigned codecTag, std::string &error) {
    AVStream *stream = avformat_new_stream(context_.get(), nullptr);
    if (!stream || avcodec_parameters_from_context(stream->codecpar, &encoder) < 0) {
        error = "Cannot add a stream to the output";
        return -1;
    }
    stream->time_base = encoder.time_base;
    if (encoder.codec_type == AVMEDIA_TYPE_VIDEO) {
        stream->avg_frame_rate = encoder.framerate;
        stream->sample_aspect_ratio = encoder.sample_aspect_ratio;
    }
    stream->codecpar->codec_tag = codecTag;
    return stream->index;
}

int OutputFile::AddCopiedStream(const AVStream &source, unsigned codecTag, std::string &error) {
    AVStream *stream = avformat_new_stream(context_.get(), nullptr);
    if (!stream || avcodec_parameters_copy(stream->codecpar, source.codecpar) < 0) {
        error = "Cannot add a stream to the output";
        return -1;
    }
    stream->time_base = source.time_base;
    stream->avg_frame_rate = source.avg_frame_rate;
    stream->sample_aspect_ratio = source.sample_aspect_ratio;
    stream->codecpar->codec_tag = codecTag;
    return stream->index;
}

bool OutputFile::Open(std::string &error) {
    if (!(context_->oformat->flags & AVFMT_NOFILE)) {
        Dictionary options;
        options.Set("protocol_whitelist", "file");
        const int result = avio_open2(&context_->pb, ("file:" + path_).c_str(), AVIO_FLAG_WRITE,
                                      nullptr, options.Address());
        if (result < 0) {
            error = "Cannot create \"" + path_ + "\": " + ErrorText(result);
            return false;
        }
        fileCreated_ = true;
    }
    const int result = avformat_write_header(context_.get(), nullptr);
    if (result < 0) {
        error = "Cannot start the output \"" + path_ + "\": " + ErrorText(result);
        return false;
    }
    return true;
}

bool OutputFile::Write(AVPacket &packet, int streamIndex, AVRational timeBase, std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    AVStream *stream = context_->streams[streamIndex];
    packet.stream_index = streamIndex;
    av_packet_rescale_ts(&packet, timeBase, stream->time_base);
    bytes_ += packet.size;
    const int result = av_interleaved_write_frame(context_.get(), &packet);
    if (result < 0) {
        error = "Cannot write to \"" + path_ + "\": " + ErrorText(result);
        return false;
    }
    return true;
}

bool OutputFile::Finish(std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    int result = av_write_trailer(context_.get());
    if (result >= 0 && context_->pb && !(context_->oformat->flags & AVFMT_NOFILE))
        result = avio_closep(&context_->pb);
    if (result < 0) {
        error = "Cannot complete the output \"" + path_ + "\": " + ErrorText(result);
        return false;
    }
    finished_ = true;
    return true;
}

} // namespace kelvara
