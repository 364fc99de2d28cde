#pragma once

#include "encoder/EncoderCheck.h"

namespace kelvara {

// The fingerprint of the encoder file shipped beside the program, generated at build time from
// that file. Defined by the `kelvara_fingerprint` library, which the program links.
Fingerprint ShippedEncoderFingerprint();

} // namespace kelvara
