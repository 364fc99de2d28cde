/*
 * Tells whether the encoder file is present and is the expected one, by comparing a few bytes of
 * one block instead of reading the whole file.
 */
#include "encoder/EncoderCheck.h"

#include "util/FileHelpers.h"

#include <QFile>

namespace kelvara {

namespace {
constexpr qint64 BlockOffset = 1024;
constexpr qint64 BlockSize = 1024;
} // namespace

QString EncoderPath(const QString &programFolder) {
    return programFolder + EncoderFileName;
}

bool EncoderFingerprintOk(const QString &path, const Fingerprint &fingerprint) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(BlockOffset))
        return false;
    const QByteArray block = file.read(BlockSize);
    // A file shorter than 2048 bytes ends up here, so the loop below always has a full block to
    // index.
    if (block.size() != BlockSize)
        return false;
    for (const FingerprintByte &expected : fingerprint) {
        // The range test must precede the indexing: position 1023 reads file byte 2047, while 1024
        // fails.
        if (expected.position < 0 || expected.position >= BlockSize ||
            static_cast<unsigned char>(block[expected.position]) != expected.value)
            return false;
    }
    return true;
}

bool EncoderReady(const QString &programFolder, const Fingerprint &fingerprint) {
    const QString path = EncoderPath(programFolder);
    return FileExists(path) && EncoderFingerprintOk(path, fingerprint);
}

} // namespace kelvara
