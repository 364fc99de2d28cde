#pragma once

// Standard C++ only: the encoder includes this too, and it links nothing but FFmpeg.

#include <cstddef>
#include <string>

namespace kelvara {

// Where the encoder with process id `encoderId` writes the output `outputPath` until it is
// complete: beside it, as "NAME.vostrel-PID.part", NAME being the output's file name. A NAME
// too long for a 255-byte file name is cut at a UTF-8 character boundary. The program derives
// the same name to clean up after an encoder it had to kill, so both sides use this function.
inline std::string PartialOutputPath(const std::string &outputPath, long encoderId) {
    constexpr std::size_t MaxNameBytes = 255;
    const std::size_t slash = outputPath.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string suffix = ".vostrel-" + std::to_string(encoderId) + ".part";
    std::size_t nameBytes = outputPath.size() - nameStart;
    if (nameBytes + suffix.size() > MaxNameBytes) {
        nameBytes = MaxNameBytes - suffix.size();
        while (nameBytes > 0 &&
               (static_cast<unsigned char>(outputPath[nameStart + nameBytes]) & 0xC0) == 0x80)
            --nameBytes;
    }
    return outputPath.substr(0, nameStart + nameBytes) + suffix;
}

} // namespace kelvara
