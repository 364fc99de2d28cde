// decode_only INPUT: reads INPUT as vostrel does (its tag reader, its choice of decoders and
// their threads) and decodes every picture and sound, writing nothing. Prints the decoders, the
// threads and the pictures decoded.
#include "input/InputFile.h"
#include "options/CommandLine.h"

#include <atomic>
#include <cstdio>

namespace {

// Sends one packet and counts the frames that come out, which may be none or several, as decoders
// hold pictures back. Receiving until an error, normally the request for more input, leaves room
// for the next packet. A null packet starts the final drain.
long DecodeAll(AVCodecContext &decoder, const AVPacket *packet, AVFrame &frame) {
    long frames = 0;
    // A packet the decoder rejects counts as no frames and the run goes on; a failed null send
    // still falls through to the receive loop.
    if (avcodec_send_packet(&decoder, packet) < 0 && packet)
        return 0;
    while (avcodec_receive_frame(&decoder, &frame) >= 0) {
        ++frames;
        av_frame_unref(&frame);
    }
    return frames;
}

} // namespace

int main(int argc, char **argv) {
    using namespace vostrel;
    if (argc != 2) {
        std::fprintf(stderr, "usage: decode_only INPUT\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    // Open takes its settings from a parsed command line, so one is made up here; nothing in this
    // program opens the output path.
    const ParseResult parsed =
        ParseCommandLine({argv[1], "-o", "/dev/null/none.avi", "-ovc", "lavc", "-oac", "mp3lame"});
    const std::atomic<bool> stop{false};
    InputFile input(stop, AVIOInterruptCB{});
    std::string error;
    if (!parsed.commandLine || !input.Open(*parsed.commandLine, error)) {
        std::fprintf(stderr, "decode_only: %s\n", error.c_str());
        return 1;
    }
    PacketPtr packet = MakePacket();
    FramePtr frame = MakeFrame();
    long pictures = 0;
    while (input.ReadPacket(packet.get()) >= 0) {
        for (InputStream *stream : {&input.Video(), &input.Audio()})
            if (stream->decoder && packet->stream_index == stream->index) {
                const long got = DecodeAll(*stream->decoder, packet.get(), *frame);
                pictures += stream == &input.Video() ? got : 0;
            }
        av_packet_unref(packet.get());
    }
    // After the last packet both decoders are drained, or pictures they still hold for reordering
    // or in their threads would be missing from the count.
    for (InputStream *stream : {&input.Video(), &input.Audio()})
        if (stream->decoder) {
            const long got = DecodeAll(*stream->decoder, nullptr, *frame);
            pictures += stream == &input.Video() ? got : 0;
        }
    const AVCodecContext *video = input.Video().decoder.get();
    std::printf("%s %d %ld\n", video ? video->codec->name : "-", video ? video->thread_count : 0,
                pictures);
    return 0;
}
