/*
 * Writes packets into a container through libavformat, under a partial name that becomes the final
 * one only in Commit. The calls go in order: Create, the streams, Open for the header, Write,
 * Finish for the trailer, Commit. The muxer's bytes pass through the callbacks here to the
 * descriptor in `file_`. Write and Finish share a mutex, so threads encoding different streams can
 * use one output. Without a Commit, the destructor removes the partial file.
 */
#include "OutputFile.h"

#include "util/PartialOutput.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vostrel {
namespace {

constexpr int WriterBufferBytes = 64 * 1024;

#if LIBAVFORMAT_VERSION_MAJOR < 61
using WrittenBytes = std::uint8_t *;
#else
using WrittenBytes = const std::uint8_t *;
#endif

int FileOf(void *file) {
    return static_cast<const kelvara::UniqueFd *>(file)->Get();
}

// write() may take only part of the data. If 40960 of 65536 bytes go out, the next round starts at
// 40960 with 24576 left. A call interrupted by a signal is repeated.
int WriteToFile(void *file, WrittenBytes bytes, int size) {
    int done = 0;
    while (done < size) {
        const ssize_t count = ::write(FileOf(file), bytes + done, static_cast<size_t>(size - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return AVERROR(errno); // a full disk, a file-size limit (EFBIG), a failing device
        done += static_cast<int>(count);
    }
    return size;
}

// AVSEEK_SIZE asks for the file's size and must not move the position. AVSEEK_FORCE is masked out
// because lseek doesn't know it.
std::int64_t SeekInFile(void *file, std::int64_t offset, int whence) {
    if (whence == AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(FileOf(file), &info) == 0 ? info.st_size : AVERROR(errno);
    }
    const off_t position = ::lseek(FileOf(file), offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
}

} // namespace

// The buffer is freed through the context because libavformat may have replaced the one first
// given to it, and avio_context_free doesn't free it.
void OutputFile::WriterDeleter::operator()(AVIOContext *writer) const {
    av_freep(&writer->buffer);
    avio_context_free(&writer);
}

OutputFile::~OutputFile() {
    RemovePartial();
}

void OutputFile::RemovePartial() {
    if (committed_ || !partialCreated_)
        return;
    ::unlink(partialPath_.c_str());
    partialCreated_ = false;
}

// Only unlinks and changes no member, so the open descriptor stays usable and the destructor's own
// unlink then finds nothing to remove.
void OutputFile::Abandon() {
    if (!committed_ && partialCreated_)
        ::unlink(partialPath_.c_str());
}

// Touches no file yet. With an empty `formatName`, libavformat picks the container from the
// extension in `path`.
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

// Such containers keep codec headers apart from the packets, so encoders must know this before
// they are opened.
bool OutputFile::WantsGlobalHeaders() const {
    return (context_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

bool OutputFile::IsAvi() const {
    return std::string(context_->oformat->name) == "avi";
}

// Returns the index that Write expects, or -1. The time base set here is a request: the muxer may
// choose another when the header is written.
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
    // Replaces the tag copied from the source, which may mean nothing in this container; 0 leaves
    // the choice to the muxer.
    stream->codecpar->codec_tag = codecTag;
    return stream->index;
}

// The name is ours alone while we run: it holds our process id. A file found there was left by
// an earlier process with the same id that was killed, so it is removed and the name taken anew.
bool OutputFile::CreatePartial(std::string &error) {
    partialPath_ = kelvara::PartialOutputPath(path_, static_cast<long>(::getpid()));
    // Exclusive and without following links: nothing but a new file of ours is ever written.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(partialPath_.c_str(), flags, 0666);
    // A second attempt is made only if the leftover could be removed; otherwise the message gives
    // the reason unlink failed.
    if (fd < 0 && errno == EEXIST && ::unlink(partialPath_.c_str()) == 0)
        fd = ::open(partialPath_.c_str(), flags, 0666);
    if (fd < 0) {
        error = "Cannot create \"" + partialPath_ + "\": " + std::strerror(errno);
        return false;
    }
    file_.Reset(fd);
    partialCreated_ = true;
    auto *buffer = static_cast<unsigned char *>(av_malloc(WriterBufferBytes));
    // The writer keeps the address of `file_`, so this object must stay where it is while the
    // writer exists.
    AVIOContext *writer = buffer ? avio_alloc_context(buffer, WriterBufferBytes, 1, &file_, nullptr,
                                                      WriteToFile, SeekInFile)
                                 : nullptr;
    if (!writer) {
        av_free(buffer);
        error = "Out of memory";
        return false;
    }
    writer_.reset(writer);
    context_->pb = writer;
    return true;
}

bool OutputFile::Open(std::string &error) {
    // Formats flagged AVFMT_NOFILE do their own output, so they get no partial file or writer.
    if (!(context_->oformat->flags & AVFMT_NOFILE) && !CreatePartial(error))
        return false;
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
    // Uses the stream's time base as it stands after the header: a pts of 10 in 1/25 becomes 400
    // in 1/1000.
    av_packet_rescale_ts(&packet, timeBase, stream->time_base);
    // The size is read first because av_interleaved_write_frame takes over the packet's data and
    // leaves the packet blank.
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
    // avio_flush returns nothing; a failed write shows only in the writer's `error` field.
    if (result >= 0 && writer_) {
        avio_flush(writer_.get());
        result = writer_->error;
    }
    // The output must not appear under its name before its bytes are on the disk.
    if (result >= 0 && file_.IsOpen() && (::fsync(file_.Get()) != 0 || !file_.Close()))
        result = AVERROR(errno);
    if (result < 0) {
        error = "Cannot complete the output \"" + path_ + "\": " + ErrorText(result);
        return false;
    }
    return true;
}

// Belongs after a successful Finish. rename replaces an existing file in one step, so `path_`
// holds either the old file or the whole new one. If it fails, `committed_` stays false and the
// partial file is still removed later.
bool OutputFile::Commit(std::string &error) {
    if (partialCreated_ && ::rename(partialPath_.c_str(), path_.c_str()) != 0) {
        error = "Cannot put the output in place as \"" + path_ + "\": " + std::strerror(errno);
        return false;
    }
    committed_ = true;
    return true;
}

} // namespace vostrel
