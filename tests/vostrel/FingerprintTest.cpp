// The program's encoder check is generated from the built encoder: the two must agree.
#include "MediaTools.h"
#include "encoder/ShippedFingerprint.h"

#include <QFile>

#include <gtest/gtest.h>

namespace kelvara::test {
namespace {

TEST(ShippedFingerprint, MatchesTheBuiltEncoder) {
    QFile encoder(EncoderPath());
    ASSERT_TRUE(encoder.open(QIODevice::ReadOnly));
    ASSERT_TRUE(encoder.seek(1024));
    const QByteArray block = encoder.read(1024);
    ASSERT_EQ(block.size(), 1024);
    const Fingerprint fingerprint = ShippedEncoderFingerprint();
    for (const FingerprintByte &byte : fingerprint) {
        ASSERT_GE(byte.position, 0);
        ASSERT_LT(byte.position, 1024);
        EXPECT_EQ(static_cast<unsigned char>(block[byte.position]), byte.value)
            << "position " << byte.position;
    }
    // Four different places, so one changed byte elsewhere cannot pass for all of them.
    for (std::size_t i = 0; i < fingerprint.size(); ++i)
        for (std::size_t j = i + 1; j < fingerprint.size(); ++j)
            EXPECT_NE(fingerprint[i].position, fingerprint[j].position);
}

} // namespace
} // namespace kelvara::test
