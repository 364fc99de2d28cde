#pragma once

#include "common/FFmpeg.h"
#include "util/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vostrel {

// Whether this process has begun to create an output's partial file. Until then a stop has
// nothing to remove. Safe in a signal handler.
bool OutputBegun();

// The output container. It is written into a partial file of its own beside the output's name
// (see PartialOutputPath) and put in place under that name only by Commit(); until then the
// destructor removes the partial file, so no failure path leaves a file behind and no reader
// ever sees a half-written output.
//
// Packets come from several threads at their own pace; the file's order is made here from
// their times alone, so that the file's bytes never depend on which thread was faster, and the
// streams stay side by side in the file however far one thread runs ahead of another.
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
    // Adds a stream with the encoder's parameters; returns its index, or -1. A stream that
    // ends without a packet is left out of the file.
    int AddStream(const AVCodecContext &encoder, unsigned codecTag, std::string &error);
    // Adds a stream copied from the input as it is.
    int AddCopiedStream(const AVStream &source, unsigned codecTag, std::string &error);
    // Creates the partial file. The header follows once every stream has a packet or has
    // ended, when it is known which streams the file has.
    bool Open(std::string &error);
    // Takes one packet whose times are in `timeBase`, and writes what is then due; safe from
    // any thread.
    bool Write(AVPacket &packet, int streamIndex, AVRational timeBase, std::string &error);
    // The stream gives no more packets; safe from any thread.
    bool EndStream(int streamIndex, std::string &error);
    // Writes what is still queued and the trailer, and closes the partial file once every
    // byte has reached it.
    bool Finish(std::string &error);
    // Puts the finished file in place under the output's name in one atomic step. Only an
    // empty file (the program's reservation) or a link there is replaced, never followed; any
    // other entry is kept as it is, and the output is not put in place but left whole under its
    // partial name when asked to (OutputKept()). Only then is the output complete.
    bool Commit(std::string &error);
    // Whether Commit found the name taken and left the complete output under its partial name.
    bool OutputKept() const { return kept_; }
    // Whether Commit, finding the name taken, leaves the complete output under its partial name
    // for the caller to put elsewhere (Kelvara asks for this), rather than removing it.
    void KeepCompleteOutput(bool keep) { keepComplete_ = keep; }

    std::int64_t BytesWritten() const { return bytes_.load(); }
    // Removes the partial file at once, while threads may still write into it: for a process
    // that has to end without them.
    void Abandon();

private:
    struct WriterDeleter {
        void operator()(AVIOContext *writer) const;
    };
    struct ParametersDeleter {
        void operator()(AVCodecParameters *parameters) const;
    };
    struct Queued {
        PacketPtr packet;
        AVRational timeBase;
        std::int64_t time; // its decoding time, else its presentation time, in timeBase
    };
    // A stream as it was added, with its packets that wait for the other streams'.
    struct Stream {
        std::unique_ptr<AVCodecParameters, ParametersDeleter> parameters;
        AVRational timeBase{0, 1};
        AVRational frameRate{0, 1};
        AVRational aspect{0, 1};
        std::deque<Queued> queue;
        std::int64_t lastTime = 0;
        bool given = false; // a packet came
        bool ended = false;
        int muxed = -1; // its index in the muxer; -1 while it is not there
    };

    int Add(Stream stream, unsigned codecTag);
    Stream *Due();
    bool WriteDue(bool all, std::string &error);
    bool WriteHeader(std::string &error);
    bool WriteQueued(Stream &stream, std::string &error);
    bool Failure(int result, const std::string &text, std::string &error);

    bool CreatePartial(std::string &error);
    void RemovePartial();
    void UnlinkPartialIfOurs() const;
    // What an attempt to replace the entry at the output's name came to.
    enum class Placement { Placed, Failed, Gone, NoExchange };
    Placement ReplaceThroughKeptName(std::string &error);
    bool ReplaceThroughAside(std::string &error);
    // Leaves the complete output under its partial name; `why` the name is taken. False.
    bool KeepComplete(const std::string &why, std::string &error);
    bool IsPartialFile(const std::string &path) const;

    kelvara::UniqueFd file_;
    std::unique_ptr<AVIOContext, WriterDeleter> writer_; // writes into file_
    OutputContextPtr context_;                           // writes through writer_
    std::string path_;
    std::string partialPath_;
    std::vector<Stream> streams_;  // under mutex_ once the pipeline runs
    std::int64_t queuedBytes_ = 0; // under mutex_
    bool headerWritten_ = false;   // under mutex_
    std::string failure_;          // under mutex_; the muxer is not used again
    std::mutex mutex_;
    std::atomic<std::int64_t> bytes_{0};
    bool partialCreated_ = false;
    dev_t partialDevice_ = 0; // the partial file is removed only while its name still holds it
    ino_t partialInode_ = 0;
    bool committed_ = false;
    bool kept_ = false; // complete, under the partial name: the destructor leaves it
    bool keepComplete_ = false;
};

} // namespace vostrel
