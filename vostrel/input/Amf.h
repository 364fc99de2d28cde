#pragma once

#include <cstdint>
#include <string>

namespace vostrel {

// AMF0, as script tags hold it: just enough to skip values and find onMetaData's duration.
class AmfReader {
public:
    AmfReader(const std::uint8_t *data, int size) : at_(data), end_(data + size) {}

    // A string of a 16-bit length.
    bool String(std::string &text);
    bool Byte(int &value);
    bool Number(double &value);
    bool Skip(std::int64_t bytes);
    // Skips one value of `type` (already read); false on a broken value.
    bool SkipValue(int type, int depth);
    // Reads the properties of an object up to its end marker, calling `found` for each
    // number property.
    template <typename Found> bool Properties(int depth, Found found) {
        for (;;) {
            std::string key;
            int type = 0;
            if (!String(key) || !Byte(type))
                return false;
            if (key.empty() && type == 9)
                return true;
            if (type == 0) {
                double value = 0;
                if (!Number(value))
                    return false;
                found(key, value);
            } else if (!SkipValue(type, depth + 1)) {
                return false;
            }
        }
    }

private:
    bool SkipProperties(int depth);

    const std::uint8_t *at_;
    const std::uint8_t *end_;
};

} // namespace vostrel
