#pragma once

// Standard C++ and POSIX only: the encoder includes this too, and it links nothing but FFmpeg.

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvara {

// The encoder's exit status when its output is complete but a file it did not write came to the
// output's name meanwhile: the output is left whole under its partial name (PartialOutputPath),
// for the program to put at another name. Only when the program asks for it, by this variable
// set to "1" in the encoder's environment; otherwise such a run fails and removes its output,
// as an encoder run alone does.
inline constexpr int OutputLeftAsPartialStatus = 3;
inline constexpr char keepCompleteOutputVariable[] = "KELVARA_KEEP_COMPLETE_OUTPUT";

namespace detail {

inline std::string EncoderFileName(const std::string &outputPath, long encoderId,
                                   const char *ending) {
    constexpr std::size_t MaxNameBytes = 255;
    const std::size_t slash = outputPath.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string suffix = ".vostrel-" + std::to_string(encoderId) + ending;
    std::size_t nameBytes = outputPath.size() - nameStart;
    if (nameBytes + suffix.size() > MaxNameBytes) {
        nameBytes = MaxNameBytes - suffix.size();
        while (nameBytes > 0 &&
               (static_cast<unsigned char>(outputPath[nameStart + nameBytes]) & 0xC0) == 0x80)
            --nameBytes;
    }
    return outputPath.substr(0, nameStart + nameBytes) + suffix;
}

} // namespace detail

// Where the encoder with process id `encoderId` writes the output `outputPath` until it is
// complete: beside it, as "NAME.vostrel-PID.part", NAME being the output's file name. A NAME
// too long for a 255-byte file name is cut at a UTF-8 character boundary. The program derives
// the same name to clean up after an encoder it had to kill, so both sides use this function.
inline std::string PartialOutputPath(const std::string &outputPath, long encoderId) {
    return detail::EncoderFileName(outputPath, encoderId, ".part");
}

// The name through which the encoder puts its output in place when something stands at the
// output's name: "NAME.vostrel-PID.kept", as long as the partial name. Whatever stood at the
// output's name comes out here, so clean-up removes a file at this name only while it is the
// partial file itself (a second link to the encoder's own output), never anything else.
inline std::string KeptOutputPath(const std::string &outputPath, long encoderId) {
    return detail::EncoderFileName(outputPath, encoderId, ".kept");
}

// Removes what the encoder `encoderId` left for `outputPath` when it can no longer write: its
// partial file, and the kept name while it is that same file.
inline void RemoveEncoderLeftovers(const std::string &outputPath, long encoderId) {
    const std::string partial = PartialOutputPath(outputPath, encoderId);
    const std::string kept = KeptOutputPath(outputPath, encoderId);
    struct stat partialEntry {};
    struct stat keptEntry {};
    if (::lstat(partial.c_str(), &partialEntry) != 0 || !S_ISREG(partialEntry.st_mode))
        return;
    if (::lstat(kept.c_str(), &keptEntry) == 0 && S_ISREG(keptEntry.st_mode) &&
        keptEntry.st_dev == partialEntry.st_dev && keptEntry.st_ino == partialEntry.st_ino)
        ::unlink(kept.c_str());
    ::unlink(partial.c_str());
}

} // namespace kelvara
