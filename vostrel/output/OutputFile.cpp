#include "output/OutputFile.h"

#include "options/Settings.h"
#include "util/PartialOutput.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

std::atomic<bool> outputBegun{false};

bool IsMovFamily(const std::string &muxer) {
    return muxer == "mp4" || muxer == "mov" || muxer == "psp" || muxer == "ipod";
}

// What stands at the output's name, in words; empty when it may be replaced: an empty regular
// file (the program reserves the name so) or a link, which is replaced and never followed.
std::string InTheWay(const struct stat &entry) {
    if (S_ISLNK(entry.st_mode) || (S_ISREG(entry.st_mode) && entry.st_size == 0))
        return "";
    if (S_ISDIR(entry.st_mode))
        return "a folder";
    return S_ISREG(entry.st_mode) ? "a file that is not empty" : "a special file";
}

std::string KeptText(const std::string &path, const std::string &inTheWay) {
    return "\"" + path + "\" is already there (" + inTheWay +
           ", which vostrel did not write): it is kept as it is, and the output is not put in "
           "its place";
}

std::string PlaceErrorText(const std::string &path, int number) {
    return "Cannot put the output in place as \"" + path + "\": " + std::strerror(number);
}

// A file system that lacks one of renameat2's flags (or a kernel without renameat2).
bool FlagUnsupported() {
    return errno == EINVAL || errno == ENOSYS;
}

int RenameNoReplace(const std::string &from, const std::string &to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

int Exchange(const std::string &first, const std::string &second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
}

// Moves our own file `from` to `to` unless something is at `to`. A file system without
// renameat2's flags (EINVAL) gets a hard link, which never replaces, and the old name's removal.
int MoveOursNoReplace(const std::string &from, const std::string &to) {
    if (RenameNoReplace(from, to) == 0)
        return 0;
    if (!FlagUnsupported() || ::link(from.c_str(), to.c_str()) != 0)
        return -1;
    ::unlink(from.c_str());
    return 0;
}

// Moves the entry at `path` to `aside`, a name of ours that nothing else writes.
int MoveAside(const std::string &path, const std::string &aside) {
    if (RenameNoReplace(path, aside) == 0)
        return 0;
    struct stat entry {};
    if (!FlagUnsupported() || ::lstat(aside.c_str(), &entry) == 0)
        return -1;
    return ::rename(path.c_str(), aside.c_str());
}

int FileOf(void *file) {
    return static_cast<const kelvara::UniqueFd *>(file)->Get();
}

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

std::int64_t SeekInFile(void *file, std::int64_t offset, int whence) {
    if (whence == AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(FileOf(file), &info) == 0 ? info.st_size : AVERROR(errno);
    }
    const off_t position = ::lseek(FileOf(file), offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
}

} // namespace

void OutputFile::WriterDeleter::operator()(AVIOContext *writer) const {
    av_freep(&writer->buffer);
    avio_context_free(&writer);
}

OutputFile::~OutputFile() {
    RemovePartial();
}

bool OutputBegun() {
    return outputBegun.load();
}

void OutputFile::RemovePartial() {
    UnlinkPartialIfOurs();
    partialCreated_ = false;
}

void OutputFile::Abandon() {
    UnlinkPartialIfOurs();
}

// Only while the partial name still holds the file this process made: anything put there
// since (by a user, or another run that took the name over) is not ours to remove.
void OutputFile::UnlinkPartialIfOurs() const {
    if (committed_ || kept_ || !partialCreated_)
        return;
    if (IsPartialFile(partialPath_))
        ::unlink(partialPath_.c_str());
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
    // The command line refuses these already; a muxer that opens files of its own would write
    // past the partial file.
    if (!IsOwnMuxer(context->oformat->name)) {
        error = "Unsupported muxer \"" + std::string(context->oformat->name) + "\" (" +
                OwnMuxersText() + ")";
        return false;
    }
    return true;
}

bool OutputFile::WantsGlobalHeaders() const {
    return (context_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

bool OutputFile::IsAvi() const {
    return std::string(context_->oformat->name) == "avi";
}

void OutputFile::ParametersDeleter::operator()(AVCodecParameters *parameters) const {
    avcodec_parameters_free(&parameters);
}

int OutputFile::AddStream(const AVCodecContext &encoder, unsigned codecTag, std::string &error) {
    Stream stream;
    stream.parameters.reset(avcodec_parameters_alloc());
    if (!stream.parameters ||
        avcodec_parameters_from_context(stream.parameters.get(), &encoder) < 0) {
        error = "Cannot add a stream to the output";
        return -1;
    }
    stream.timeBase = encoder.time_base;
    if (encoder.codec_type == AVMEDIA_TYPE_VIDEO) {
        stream.frameRate = encoder.framerate;
        stream.aspect = encoder.sample_aspect_ratio;
    }
    return Add(std::move(stream), codecTag);
}

int OutputFile::AddCopiedStream(const AVStream &source, unsigned codecTag, std::string &error) {
    Stream stream;
    stream.parameters.reset(avcodec_parameters_alloc());
    if (!stream.parameters ||
        avcodec_parameters_copy(stream.parameters.get(), source.codecpar) < 0) {
        error = "Cannot add a stream to the output";
        return -1;
    }
    stream.timeBase = source.time_base;
    stream.frameRate = source.avg_frame_rate;
    stream.aspect = source.sample_aspect_ratio;
    return Add(std::move(stream), codecTag);
}

int OutputFile::Add(Stream stream, unsigned codecTag) {
    stream.parameters->codec_tag = codecTag;
    streams_.push_back(std::move(stream));
    return static_cast<int>(streams_.size()) - 1;
}

// The name is ours alone while we run: it holds our process id. A file found there was left by
// an earlier process with the same id that was killed, so it is removed and the name taken anew.
bool OutputFile::CreatePartial(std::string &error) {
    // Refused now rather than after the whole conversion; the final step checks again.
    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0 && !InTheWay(existing).empty()) {
        error = KeptText(path_, InTheWay(existing));
        return false;
    }
    partialPath_ = kelvara::PartialOutputPath(path_, static_cast<long>(::getpid()));
    outputBegun = true;
    // Exclusive and without following links: nothing but a new file of ours is ever written.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(partialPath_.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST && ::unlink(partialPath_.c_str()) == 0)
        fd = ::open(partialPath_.c_str(), flags, 0666);
    if (fd < 0) {
        error = "Cannot create \"" + partialPath_ + "\": " + std::strerror(errno);
        return false;
    }
    file_.Reset(fd);
    partialCreated_ = true;
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
        error = "Cannot create \"" + partialPath_ + "\": " + std::strerror(errno);
        ::unlink(partialPath_.c_str());
        partialCreated_ = false;
        return false;
    }
    partialDevice_ = created.st_dev;
    partialInode_ = created.st_ino;
    auto *buffer = static_cast<unsigned char *>(av_malloc(WriterBufferBytes));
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
    if (!(context_->oformat->flags & AVFMT_NOFILE) && !CreatePartial(error))
        return false;
    // libavformat moves the index of an MP4 or MOV before the media by reading the file again
    // by its name: the partial file's, which is ours alone.
    av_freep(&context_->url);
    context_->url = av_strdup(("file:" + partialPath_).c_str());
    if (!context_->url) {
        error = "Out of memory";
        return false;
    }
    return true;
}

bool OutputFile::Failure(int result, const std::string &text, std::string &error) {
    failure_ = text + " \"" + path_ + "\": " + ErrorText(result);
    error = failure_;
    return false;
}

// Only the streams that have packets, or may still have some, are in the file: a stream that
// the header names but that holds nothing makes players drop the sound. A file without any
// packet names them all, as its input does.
bool OutputFile::WriteHeader(std::string &error) {
    const bool none = std::none_of(streams_.begin(), streams_.end(),
                                   [](const Stream &stream) { return stream.given; });
    int muxed = 0;
    for (const Stream &stream : streams_)
        muxed += none || stream.given || !stream.ended ? 1 : 0;
    // libavformat's PSP muxer takes only one picture and one sound stream together; without
    // either the file is the MP4 that it would otherwise be.
    if (std::string(context_->oformat->name) == "psp" && muxed != 2) {
        AVFormatContext *mp4 = nullptr;
        if (avformat_alloc_output_context2(&mp4, nullptr, "mp4", nullptr) < 0 || !mp4)
            return Failure(AVERROR(ENOMEM), "Cannot start the output", error);
        mp4->pb = context_->pb;
        std::swap(mp4->url, context_->url);
        context_.reset(mp4);
    }
    for (Stream &stream : streams_) {
        if (!none && !stream.given && stream.ended)
            continue;
        AVStream *muxer = avformat_new_stream(context_.get(), nullptr);
        if (!muxer || avcodec_parameters_copy(muxer->codecpar, stream.parameters.get()) < 0)
            return Failure(AVERROR(ENOMEM), "Cannot add a stream to", error);
        muxer->time_base = stream.timeBase;
        muxer->avg_frame_rate = stream.frameRate;
        muxer->sample_aspect_ratio = stream.aspect;
        stream.muxed = muxer->index;
    }
    Dictionary options;
    if (IsMovFamily(context_->oformat->name))
        options.Set("movflags", "+faststart"); // plays while it downloads
    headerWritten_ = true;
    const int result = avformat_write_header(context_.get(), options.Address());
    return result < 0 ? Failure(result, "Cannot start the output", error) : true;
}

bool OutputFile::Write(AVPacket &packet, int streamIndex, AVRational timeBase, std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    Stream &stream = streams_.at(static_cast<std::size_t>(streamIndex));
    Queued queued{MakePacket(), timeBase, 0};
    if (!queued.packet || av_packet_ref(queued.packet.get(), &packet) < 0)
        return Failure(AVERROR(ENOMEM), "Cannot write to", error);
    av_packet_unref(&packet);
    // A packet without times goes where its stream has reached.
    const std::int64_t time =
        queued.packet->dts != AV_NOPTS_VALUE ? queued.packet->dts : queued.packet->pts;
    queued.time = time != AV_NOPTS_VALUE ? time : stream.lastTime;
    stream.lastTime = queued.time;
    stream.given = true;
    bytes_ += queued.packet->size;
    queuedBytes_ += queued.packet->size;
    stream.queue.push_back(std::move(queued));
    return WriteDue(false, error);
}

bool OutputFile::EndStream(int streamIndex, std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    streams_.at(static_cast<std::size_t>(streamIndex)).ended = true;
    return WriteDue(false, error);
}

// The queued packet that is first in time, the earlier stream first on a tie.
OutputFile::Stream *OutputFile::Due() {
    Stream *due = nullptr;
    for (Stream &stream : streams_) {
        if (stream.queue.empty())
            continue;
        const Queued &head = stream.queue.front();
        if (!due || av_compare_ts(head.time, head.timeBase, due->queue.front().time,
                                  due->queue.front().timeBase) < 0)
            due = &stream;
    }
    return due;
}

// A packet is due once every stream that goes on has one queued: only then is it known that no
// earlier packet can come. A stream that stays silent for very long without ending would hold
// the others in memory without a bound, so beyond one the earliest packet is written anyway.
bool OutputFile::WriteDue(bool all, std::string &error) {
    constexpr std::int64_t maxQueuedBytes = 64 << 20;
    for (;;) {
        Stream *due = Due();
        if (!due)
            return true;
        const bool waiting =
            std::any_of(streams_.begin(), streams_.end(),
                        [](const Stream &stream) { return !stream.ended && stream.queue.empty(); });
        if (!all && waiting && queuedBytes_ <= maxQueuedBytes)
            return true;
        if (!headerWritten_ && !WriteHeader(error))
            return false;
        if (!WriteQueued(*due, error))
            return false;
    }
}

bool OutputFile::WriteQueued(Stream &stream, std::string &error) {
    Queued queued = std::move(stream.queue.front());
    stream.queue.pop_front();
    AVPacket &packet = *queued.packet;
    queuedBytes_ -= packet.size;
    packet.stream_index = stream.muxed;
    av_packet_rescale_ts(&packet, queued.timeBase, context_->streams[stream.muxed]->time_base);
    // The order is made already: libavformat's own interleaving would make it again from how
    // far each thread had come.
    const int result = av_write_frame(context_.get(), &packet);
    return result < 0 ? Failure(result, "Cannot write to", error) : true;
}

bool OutputFile::Finish(std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    if (!WriteDue(true, error) || (!headerWritten_ && !WriteHeader(error)))
        return false;
    int result = av_write_trailer(context_.get());
    if (result >= 0 && writer_) {
        avio_flush(writer_.get());
        result = writer_->error;
    }
    // The output must not appear under its name before its bytes are on the disk.
    if (result >= 0 && file_.IsOpen() && (::fsync(file_.Get()) != 0 || !file_.Close()))
        result = AVERROR(errno);
    return result < 0 ? Failure(result, "Cannot complete the output", error) : true;
}

bool OutputFile::Commit(std::string &error) {
    if (!partialCreated_) {
        committed_ = true;
        return true;
    }
    // An entry that goes away between two steps is tried again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (MoveOursNoReplace(partialPath_, path_) == 0) {
            committed_ = true;
            return true;
        }
        if (errno != EEXIST)
            break;
        struct stat entry {};
        if (::lstat(path_.c_str(), &entry) != 0) {
            if (errno == ENOENT)
                continue;
            break;
        }
        if (!InTheWay(entry).empty())
            return KeepComplete(KeptText(path_, InTheWay(entry)), error);
        switch (ReplaceThroughKeptName(error)) {
        case Placement::Placed:
            committed_ = true;
            return true;
        case Placement::Failed:
            return false;
        case Placement::Gone:
            continue;
        case Placement::NoExchange:
            return committed_ = ReplaceThroughAside(error);
        }
    }
    error = PlaceErrorText(path_, errno);
    return false;
}

bool OutputFile::KeepComplete(const std::string &why, std::string &error) {
    if (!keepComplete_) {
        error = why;
        return false;
    }
    kept_ = true;
    error = why + "; the complete output is left as \"" + partialPath_ + "\"";
    return false;
}

bool OutputFile::IsPartialFile(const std::string &path) const {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0 && entry.st_dev == partialDevice_ &&
           entry.st_ino == partialInode_;
}

// An empty file or a link at the name may be replaced, in one step that cannot replace anything
// else: the exchange. Its other name is a second link to the output under the kept name, never
// the partial name, so that what comes out of the output's name is never where clean-up removes
// what a killed encoder left; the partial name keeps the output until it is at its name.
OutputFile::Placement OutputFile::ReplaceThroughKeptName(std::string &error) {
    const std::string kept = kelvara::KeptOutputPath(path_, static_cast<long>(::getpid()));
    if (::link(partialPath_.c_str(), kept.c_str()) != 0) {
        if (errno != EEXIST)
            return Placement::NoExchange; // a file system without hard links
        // What an earlier process of this id moved aside is there, and it is not ours.
        KeepComplete(PlaceErrorText(path_, EEXIST) + " (\"" + kept + "\" is there)", error);
        return Placement::Failed;
    }
    if (Exchange(kept, path_) != 0) {
        const int number = errno;
        ::unlink(kept.c_str());
        errno = number;
        if (FlagUnsupported())
            return Placement::NoExchange;
        if (number == ENOENT)
            return Placement::Gone;
        error = PlaceErrorText(path_, number);
        return Placement::Failed;
    }
    // The output is at its name and still at the partial name; what was there is at the kept name.
    struct stat entry {};
    const std::string inTheWay = ::lstat(kept.c_str(), &entry) == 0 ? InTheWay(entry) : "";
    if (inTheWay.empty()) {
        ::unlink(kept.c_str());
        ::unlink(partialPath_.c_str());
        return Placement::Placed;
    }
    // It changed between the look and the exchange: it goes back, and the output stays whole.
    if (Exchange(kept, path_) != 0) {
        error = "The output is at \"" + path_ + "\", and what was there is now \"" + kept +
                "\": " + std::strerror(errno);
        ::unlink(partialPath_.c_str());
        committed_ = true;
        return Placement::Failed;
    }
    if (IsPartialFile(kept))
        ::unlink(kept.c_str());
    KeepComplete(KeptText(path_, inTheWay), error);
    return Placement::Failed;
}

// Without an exchange (some file systems have only the no-replace rename, or neither), what is
// at the name goes to a name of ours beside it first, is judged there, and comes back when it
// is not ours to replace. The name is empty for a moment, and never replaced.
bool OutputFile::ReplaceThroughAside(std::string &error) {
    struct stat entry {};
    // What is plainly in the way is never moved; the look after the move catches a change.
    if (::lstat(path_.c_str(), &entry) == 0 && !InTheWay(entry).empty())
        return KeepComplete(KeptText(path_, InTheWay(entry)), error);
    const std::string aside = kelvara::KeptOutputPath(path_, static_cast<long>(::getpid()));
    if (MoveAside(path_, aside) != 0 && errno != ENOENT) {
        error = PlaceErrorText(path_, errno);
        return false;
    }
    const std::string inTheWay = ::lstat(aside.c_str(), &entry) == 0 ? InTheWay(entry) : "";
    if (inTheWay.empty()) {
        ::unlink(aside.c_str());
        if (MoveOursNoReplace(partialPath_, path_) == 0)
            return true;
        if (errno == EEXIST)
            return KeepComplete(KeptText(path_, "an entry"), error);
        error = PlaceErrorText(path_, errno);
        return false;
    }
    // A folder cannot be linked back; a rename can replace at most an empty folder.
    const bool back = MoveOursNoReplace(aside, path_) == 0 ||
                      (S_ISDIR(entry.st_mode) && ::rename(aside.c_str(), path_.c_str()) == 0);
    if (!back) {
        error = "\"" + path_ + "\" was in the way and is now \"" + aside +
                "\": " + std::strerror(errno);
        return false;
    }
    return KeepComplete(KeptText(path_, inTheWay), error);
}

} // namespace vostrel
