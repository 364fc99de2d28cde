#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vostrel {

// The largest picture a conversion takes, in pixels: 4096x2304. A damaged or hostile header
// can claim any size, and each decoded picture, times the frames in flight, is held in memory.
constexpr int maxPictureWidth = 4096;
constexpr int maxPictureHeight = 2304;
constexpr std::int64_t maxPicturePixels = std::int64_t{maxPictureWidth} * maxPictureHeight;

// The message for a picture of `width` x `height` that is above the limit.
std::string PictureTooLargeText(std::int64_t width, std::int64_t height);

// libavcodec refuses pictures above a decoder's max_pixels but tells why only in its log: this
// watches the log for those refusals (and keeps them out of it), from any thread.
void WatchPictureRefusals();
// The last refused size since the previous call, or false.
bool TakePictureRefusal(std::int64_t &width, std::int64_t &height);

// The same watch notes a video decoder's reports of damage (errors, and the warnings of its
// concealment): libavcodec's frame threads may conceal damage differently from one run to the
// next, so a conversion decoding on them starts again on one thread once they report any.
void ForgetVideoDamage();
bool VideoDamageReported();

// Decodes the first pictures of `context`'s video (a separate opening of the input, read from
// its start) under the limit, so that a header claiming a huge size fails here, before the
// stream analysis of the real opening would decode it at any size.
bool CheckFirstPictures(AVFormatContext &context, std::string &error);

} // namespace vostrel
