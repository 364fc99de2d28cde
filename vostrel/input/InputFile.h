#pragma once

#include "common/FFmpeg.h"
#include "input/FlvReader.h"
#include "options/CommandLine.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vostrel {

// A stream of the input that goes into the output.
struct InputStream {
    int index = -1;               // in the input; -1 when there is none
    bool copy = false;            // its packets go into the output as they are, undecoded
    CodecContextPtr decoder;      // unless copied
    std::int64_t startOffset = 0; // the output's time zero, in the stream's time base
    int heldPictures = 0;         // held back after the decoder: DecoderThreads::heldPictures
};

// The input, opened so that nothing but its own file is read: the file protocol only, no
// container that names other files, no picture above the size limit. FLV, told by its content
// whatever the name, is read by our own tag reader; another container under an .flv name by
// libavformat's demuxer for it. It chooses the video and audio streams and opens their
// decoders.
class InputFile {
public:
    // `interrupt` cuts any reading short; `stop` alone makes the opening fail as interrupted.
    InputFile(const std::atomic<bool> &stop, AVIOInterruptCB interrupt)
        : stop_(stop), interrupt_(interrupt) {}

    // Opens `line.input` for converting into `line.output`, which must be another file.
    bool Open(const CommandLine &line, std::string &error);
    // Before Open: the video decoder gets one thread, whatever the cores.
    void DecodeOnOneThread() { oneDecoderThread_ = true; }

    AVFormatContext &Context() const { return *context_; }
    // The next packet of any stream: 0, AVERROR_EOF, or another negative error.
    int ReadPacket(AVPacket *packet);
    const AVStream &StreamOf(const InputStream &stream) const {
        return *context_->streams[stream.index];
    }
    InputStream &Video() { return video_; }
    InputStream &Audio() { return audio_; }
    const InputStream &Video() const { return video_; }
    const InputStream &Audio() const { return audio_; }
    // The output's constant frame rate, from -ofps or the input's video.
    AVRational FrameRate() const { return frameRate_; }
    // In seconds; 0 when unknown.
    double Duration() const { return duration_; }

private:
    bool OpenFile(const std::string &path, IoContextPtr &io, std::string &error) const;
    bool OpenContext(const std::string &path, IoContextPtr &io, InputContextPtr &context,
                     std::string &error) const;
    bool OpenFlv(const std::string &path, std::string &error);
    bool OpenWithDemuxer(const std::string &path, std::string &error);
    bool OpenStreams(const CommandLine &line, std::string &error);
    bool OpenDecoder(InputStream &stream, std::string &error);
    void StartVideoAtZero();

    const std::atomic<bool> &stop_;
    const AVIOInterruptCB interrupt_;
    IoContextPtr io_; // outlives context_, which reads through it
    InputContextPtr context_;
    std::unique_ptr<FlvReader> flv_; // reads context_'s packets when the input is FLV
    InputStream video_;
    InputStream audio_;
    AVRational frameRate_{25, 1};
    double duration_ = 0;
    bool oneDecoderThread_ = false;
};

} // namespace vostrel
