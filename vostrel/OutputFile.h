#pragma once

#include "FFmpeg.h"
#include "util/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace vostrel {

// Whether this process has begun to create an output's partial file. Until then a stop has
// nothing to remove. Safe in a signal handler.
bool OutputBegun();

// The output container. It is written into a partial file of its own beside the output's name
// (see PartialOutputPath) and put in place under that name only by Commit(); until then the
// destructor removes the partial file, so no failure path leaves a file behind and no reader
// ever sees a half-written output.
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
    // Creates the partial file and writes the header.
    bool Open(std::string &error);
    // Writes one packet whose times are in `timeBase`; safe from any thread.
    bool Write(AVPacket &packet, int streamIndex, AVRational timeBase, std::string &error);
    // Writes the trailer and closes the partial file once every byte has reached it.
    bool Finish(std::string &error);
    // Puts the finished file in place under the output's name in one atomic step. Only an
    // empty file (the program's reservation) or a link there is replaced, never followed; any
    // other entry is kept as it is and the output is not put in place. Only then is the output
    // complete.
    bool Commit(std::string &error);

    std::int64_t BytesWritten() const { return bytes_.load(); }
    // Removes the partial file at once, while threads may still write into it: for a process
    // that has to end without them.
    void Abandon();

private:
    struct WriterDeleter {
        void operator()(AVIOContext *writer) const;
    };

    bool CreatePartial(std::string &error);
    void RemovePartial();
    void UnlinkPartialIfOurs() const;
    bool ReplaceExchanged(std::string &error);
    bool ReplaceThroughAside(std::string &error);

    kelvara::UniqueFd file_;
    std::unique_ptr<AVIOContext, WriterDeleter> writer_; // writes into file_
    OutputContextPtr context_;                           // writes through writer_
    std::string path_;
    std::string partialPath_;
    std::mutex mutex_;
    std::atomic<std::int64_t> bytes_{0};
    bool partialCreated_ = false;
    dev_t partialDevice_ = 0; // the partial file is removed only while its name still holds it
    ino_t partialInode_ = 0;
    bool committed_ = false;
};

} // namespace vostrel
