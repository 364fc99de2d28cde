#pragma once

#include "common/FFmpeg.h"
#include "options/XvidOptions.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrel {

// One libxvidcore encoder instance, driven directly so that Xvid can run its own threads. It takes
// YUV 4:2:0 frames whose pts count frames and gives MPEG-4 packets in the same order (no
// B-frames, so decoding order is display order).
class XvidEncoder {
public:
    XvidEncoder() = default;
    XvidEncoder(const XvidEncoder &) = delete;
    XvidEncoder &operator=(const XvidEncoder &) = delete;
    ~XvidEncoder();

    // `threads` is the number of Xvid's own worker threads (0 or 1: none).
    bool Open(const XvidConfig &config, int width, int height, AVRational frameRate, int threads,
              std::string &error);
    // The stream's headers (VOS, VO, VOL) for containers that keep them apart from the frames;
    // with `globalOnly` they are then left out of the key frames.
    bool TakeGlobalHeader(bool globalOnly, std::vector<std::uint8_t> &header, std::string &error);
    // Another encoder with the same settings and headers, for another stretch of the pictures.
    std::unique_ptr<XvidEncoder> Twin(std::string &error) const;
    int KeyInterval() const { return config_.keyInterval; }
    // Encodes `frame`, a key frame if its picture type is I; `packet` is filled when Xvid gives
    // data (`produced` then true).
    bool Encode(const AVFrame &frame, AVPacket &packet, bool &produced, std::string &error);

private:
    int EncodeRaw(const std::uint8_t *const planes[3], const int strides[3], bool forceKey,
                  bool &key);

    void *handle_ = nullptr;
    XvidConfig config_;
    int width_ = 0;
    int height_ = 0;
    AVRational frameRate_{25, 1};
    int threads_ = 0;
    bool stripHeaders_ = false;
    // Left uninitialised: at 4K the worst case is near 100 MB, of which a frame touches only
    // the few pages it writes, so only those ever become resident.
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t bufferSize_ = 0;
};

} // namespace vostrel
