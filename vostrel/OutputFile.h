#pragma once

#include "FFmpeg.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace kelvara {

// The output container. Until Finish() succeeds the file counts as partial: the destructor
// removes whatever was written, so no failure path leaves a file behind.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Chooses the muxer; writes nothing yet.
    bool Create(const std::string &path, const std::string &formatName, std::string &error);
    // Whether the muxer wants codec headers in extradata only (MP4, MOV).
    bool WantsGlobalHeaders() const;
    bool IsAvi() const;
    // Adds a stream with the encoder's parameters; returns its index, or -1.
    int AddStream(const AVCodecContext &encoder, unsigned codecTag, std::string &error);
    // Adds a stream copied from the input as it is.
    int AddCopiedStream(const AVStream &source, unsigned codecTag, std::string &error);
    // Creates the file and writes the header.
    bool Open(std::string &error);
    // Writes one packet whose times are in `timeBase`; safe from any thread.
    bool Write(AVPacket &packet, int streamIndex, AVRational timeBase, std::string &error);
    // Writes the trailer and closes the file; only then is the output complete.
    bool Finish(std::string &error);

    std::int64_t BytesWritten() const { return bytes_.load(); }

private:
    void RemovePartial();

    OutputContextPtr context_;
    std::string path_;
    std::mutex mutex_;
    std::atomic<std::int64_t> bytes_{0};
    bool fileCreated_ = false;
    bool finished_ = false;
};

} // namespace kelvara
