/*
 * Tests that a file passes as the encoder only if four bytes of its second kilobyte have the
 * expected values, and that the encoder is looked for under a fixed name in the program folder.
 * The files hold a computable pattern, so the fingerprint comes from the same arithmetic and no
 * real encoder is needed. Single bytes are then flipped inside and outside the block to show which
 * of them count.
 */
#include "encoder/EncoderCheck.h"

#include "QStringPrinter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace kelvara;

namespace {

// A file of `size` bytes where byte n holds n * 7 modulo 256.
void WritePatternFile(const QString &path, int size) {
    QByteArray bytes(size, 0);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

unsigned char PatternAt(int offset) {
    return static_cast<unsigned char>(offset * 7);
}

// Positions count from byte 1024, so 1023 is byte 2047, the last of a 2048-byte file. Position 17
// expects 1041 * 7 = 7287, which is 119 modulo 256.
Fingerprint PatternFingerprint() {
    const int positions[] = {0, 17, 600, 1023};
    Fingerprint fingerprint{};
    for (int i = 0; i < 4; ++i)
        fingerprint[i] = {positions[i], PatternAt(1024 + positions[i])};
    return fingerprint;
}

void FlipByte(const QString &path, qint64 offset) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(offset);
    char byte = 0;
    file.getChar(&byte);
    // Reading moved the file position on by one; it goes back so that the same byte is
    // overwritten.
    file.seek(offset);
    file.putChar(static_cast<char>(byte ^ 0x01));
}

} // namespace

TEST(EncoderFingerprint, MatchesOnlyTheExpectedBytesOfTheSecondKilobyte) {
    QTemporaryDir dir;
    const QString path = dir.filePath("encoder");
    const Fingerprint fingerprint = PatternFingerprint();

    WritePatternFile(path, 2048);
    EXPECT_TRUE(EncoderFingerprintOk(path, fingerprint)) << "exactly 2048 bytes is enough";
    WritePatternFile(path, 100000);
    EXPECT_TRUE(EncoderFingerprintOk(path, fingerprint));

    FlipByte(path, 1024 + 600);
    EXPECT_FALSE(EncoderFingerprintOk(path, fingerprint)) << "one changed byte";
    // Writing the file anew undoes the first flip, so byte 600 is the only difference.
    WritePatternFile(path, 100000);
    FlipByte(path, 600);
    EXPECT_TRUE(EncoderFingerprintOk(path, fingerprint)) << "bytes outside the block don't count";

    // The last byte here is number 2046, so position 1023 lies just past the end.
    WritePatternFile(path, 2047);
    EXPECT_FALSE(EncoderFingerprintOk(path, fingerprint)) << "a 2047-byte file";
    WritePatternFile(path, 1000);
    EXPECT_FALSE(EncoderFingerprintOk(path, fingerprint));
    EXPECT_FALSE(EncoderFingerprintOk(dir.filePath("missing"), fingerprint));
    EXPECT_FALSE(EncoderFingerprintOk(dir.path(), fingerprint)) << "a folder";

    Fingerprint outside = fingerprint;
    outside[3].position = 1024;
    EXPECT_FALSE(EncoderFingerprintOk(path, outside));
}

TEST(EncoderReady, LooksForTheEncoderInTheProgramFolder) {
    QTemporaryDir dir;
    const QString programFolder = dir.path() + '/';
    const Fingerprint fingerprint = PatternFingerprint();
    EXPECT_EQ(EncoderPath(programFolder), programFolder + "vostrel.dll");
    EXPECT_FALSE(EncoderReady(programFolder, fingerprint)) << "missing";

    ASSERT_TRUE(QDir(dir.path()).mkdir("vostrel.dll"));
    EXPECT_FALSE(EncoderReady(programFolder, fingerprint)) << "a folder of that name";
    ASSERT_TRUE(QDir(dir.path()).rmdir("vostrel.dll"));

    WritePatternFile(programFolder + "vostrel.dll", 4096);
    EXPECT_TRUE(EncoderReady(programFolder, fingerprint));
    FlipByte(programFolder + "vostrel.dll", 1024);
    EXPECT_FALSE(EncoderReady(programFolder, fingerprint));
}
