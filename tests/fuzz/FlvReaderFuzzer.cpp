// libFuzzer target: the FLV tag reader alone, on an input in memory: its scan ahead (which
// decodes the first frames), then every packet it reads, decoded as the conversion decodes
// them (the changes midway that it signals included). Built and run by scripts/fuzz.
#include "common/PictureLimit.h"
#include "input/FlvReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The cursor that Read and Seek share through the opaque pointer. The bytes are borrowed from the
// fuzzer's input; at may lie beyond size after a seek, which Read then reports as the end.
struct Memory {
    const std::uint8_t *data;
    std::int64_t size;
    std::int64_t at = 0;
};

int Read(void *opaque, std::uint8_t *buffer, int size) {
    Memory &memory = *static_cast<Memory *>(opaque);
    const std::int64_t left = memory.size - memory.at;
    // A seek past the end leaves this negative, so the test is not just for 0. AVIO takes
    // AVERROR_EOF, not a count of 0, as the end.
    if (left <= 0)
        return AVERROR_EOF;
    // The minimum is taken in 64 bits and is at most size, so narrowing it to int loses nothing.
    // With 10 bytes left and 4096 asked for, 10 are copied and the next call reports the end.
    const int count = static_cast<int>(std::min<std::int64_t>(left, size));
    std::memcpy(buffer, memory.data + memory.at, count);
    memory.at += count;
    return count;
}

std::int64_t Seek(void *opaque, std::int64_t offset, int whence) {
    Memory &memory = *static_cast<Memory *>(opaque);
    // A question about the length, not a move: the cursor stays where it is.
    if (whence == AVSEEK_SIZE)
        return memory.size;
    const std::int64_t base = whence == SEEK_CUR ? memory.at : whence == SEEK_END ? memory.size : 0;
    // An unknown whence gets base 0 above but is refused here before that base is used. The force
    // flag is accepted together with SEEK_SET only.
    if ((whence & ~AVSEEK_FORCE) != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return AVERROR(EINVAL);
    if (base + offset < 0)
        return AVERROR(EINVAL);
    memory.at = base + offset;
    return memory.at;
}

struct IoDeleter {
    void operator()(AVIOContext *io) const {
        // AVIO may have replaced the buffer it was given, so the current one is freed, and before
        // the context that holds its pointer; avio_context_free leaves the buffer alone.
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    av_log_set_level(AV_LOG_QUIET);
    Memory memory{data, static_cast<std::int64_t>(size)};
    constexpr int bufferSize = 4096;
    auto *buffer = static_cast<unsigned char *>(av_malloc(bufferSize));
    if (!buffer)
        return 0;
    // Declared before the reader that is given it, so it is destroyed after the reader.
    std::unique_ptr<AVIOContext, IoDeleter> io(
        avio_alloc_context(buffer, bufferSize, 0, &memory, Read, nullptr, Seek));
    if (!io) {
        // Without a context nothing has taken over the buffer, and the deleter does not run for a
        // null pointer.
        av_free(buffer);
        return 0;
    }
    vostrel::InputContextPtr context(avformat_alloc_context());
    if (!context)
        return 0;
    vostrel::FlvReader reader(*io, [] { return false; });
    std::string error;
    if (!reader.Open(*context, error))
        return 0;
    // One entry per stream, null where no decoder could be opened, so a packet's stream_index
    // serves directly as the index.
    std::vector<vostrel::CodecContextPtr> decoders;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters &parameters = *context->streams[i]->codecpar;
        const AVCodec *codec = vostrel::FindFlvDecoder(parameters.codec_id);
        vostrel::CodecContextPtr decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
        if (decoder && avcodec_parameters_to_context(decoder.get(), &parameters) >= 0) {
            // Both limits go in before avcodec_open2, which sets up the threads. One thread keeps
            // a run repeatable; the pixel limit bounds the memory that dimensions declared by the
            // input can claim.
            decoder->thread_count = 1;
            decoder->max_pixels = vostrel::maxPicturePixels;
            if (avcodec_open2(decoder.get(), codec, nullptr) < 0)
                decoder.reset();
        }
        decoders.push_back(std::move(decoder));
    }
    vostrel::PacketPtr packet = vostrel::MakePacket();
    vostrel::FramePtr frame = vostrel::MakeFrame();
    for (int read = 0; packet && frame && read < 100000; ++read) {
        if (reader.ReadPacket(*packet) < 0)
            break;
        // The cast makes a negative index huge (-1 becomes 4294967295), so one comparison covers
        // both ends. An index out of range counts as a failure of the reader, not of the input.
        if (static_cast<unsigned>(packet->stream_index) >= context->nb_streams)
            __builtin_trap();
        AVCodecContext *decoder = decoders[packet->stream_index].get();
        if (decoder) {
            vostrel::ApplyParameterChange(*decoder, *packet);
            // A refused packet is an ordinary result and the loop goes on to the next. Taking out
            // every ready frame keeps the decoder able to accept more packets.
            if (avcodec_send_packet(decoder, packet.get()) >= 0)
                while (avcodec_receive_frame(decoder, frame.get()) >= 0)
                    av_frame_unref(frame.get());
        }
        av_packet_unref(packet.get());
    }
    return 0;
}
