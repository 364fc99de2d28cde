/*
 * Walks AMF0 data with one cursor, checking the bytes left before each read. SkipValue and the
 * header's Properties call each other to pass nested values, and the depth bounds that recursion.
 * A failed call can leave the cursor partway through a value.
 */
#include "input/Amf.h"

extern "C" {
#include <libavutil/intfloat.h>
#include <libavutil/intreadwrite.h>
}

namespace vostrel {

bool AmfReader::String(std::string &text) {
    if (end_ - at_ < 2)
        return false;
    const int length = AV_RB16(at_);
    at_ += 2;
    if (end_ - at_ < length)
        return false;
    text.assign(reinterpret_cast<const char *>(at_), length);
    at_ += length;
    return true;
}

bool AmfReader::Byte(int &value) {
    if (at_ >= end_)
        return false;
    value = *at_++;
    return true;
}

bool AmfReader::Number(double &value) {
    if (end_ - at_ < 8)
        return false;
    value = av_int2double(AV_RB64(at_));
    at_ += 8;
    return true;
}

bool AmfReader::Skip(std::int64_t bytes) {
    // A negative count would move the cursor backwards.
    if (bytes < 0 || end_ - at_ < bytes)
        return false;
    at_ += bytes;
    return true;
}

bool AmfReader::SkipValue(int type, int depth) {
    if (depth > 16)
        return false;
    std::string text;
    switch (type) {
    case 0: // number
        return Skip(8);
    case 1: // boolean
        return Skip(1);
    case 2: // string
        return String(text);
    case 3: // object
        return SkipProperties(depth);
    case 5: // null
    case 6: // undefined
        return true;
    case 7: // reference
        return Skip(2);
    case 8: // ECMA array: a count that writers get wrong, then properties as an object's
        return Skip(4) && SkipProperties(depth);
    case 10: { // strict array
        if (end_ - at_ < 4)
            return false;
        const std::uint32_t count = AV_RB32(at_);
        at_ += 4;
        // Each item takes at least its type byte, so a count larger than the data ends in a failed
        // Byte.
        for (std::uint32_t i = 0; i < count; ++i) {
            int item = 0;
            if (!Byte(item) || !SkipValue(item, depth + 1))
                return false;
        }
        return true;
    }
    case 11: // date
        return Skip(10);
    case 12: // long string
        // Added in 64 bits, so a length of 0xFFFFFFFF gives 4294967299 and fails in Skip, where 32
        // bits would wrap to 3.
        return end_ - at_ >= 4 && Skip(4 + std::int64_t{AV_RB32(at_)});
    case 16: // typed object
        return String(text) && SkipProperties(depth);
    default:
        return false;
    }
}

bool AmfReader::SkipProperties(int depth) {
    // The empty callback drops the numbers; the end marker is consumed too, leaving the cursor
    // just after the object.
    return Properties(depth, [](const std::string &, double) {});
}

} // namespace vostrel
