#pragma once

#include <QString>
#include <array>

namespace kelvara {

inline constexpr char EncoderFileName[] = "vostrel.dll";

// One fingerprint byte: its offset inside the 1024-byte block at byte 1024 of the encoder file
// (0 to 1023), and the value expected there.
struct FingerprintByte {
    int position;
    unsigned char value;
};
using Fingerprint = std::array<FingerprintByte, 4>;

// The encoder's path: the program folder (with its trailing separator) and the file name.
QString EncoderPath(const QString &programFolder);

// Whether the file's block at byte 1024 holds the four expected bytes; false on any failure.
bool EncoderFingerprintOk(const QString &path, const Fingerprint &fingerprint);

// Whether the encoder exists beside the program and passes its fingerprint.
bool EncoderReady(const QString &programFolder, const Fingerprint &fingerprint);

} // namespace kelvara
