# Writes OUTPUT, a C++ source defining kelvara::ShippedEncoderFingerprint(), from the encoder file
# ENCODER: one byte from each quarter of the block at byte 1024, the first non-zero byte from the
# quarter's middle on (wrapping inside the quarter), or the middle byte if the quarter is all zero.
if(NOT EXISTS "${ENCODER}")
    message(FATAL_ERROR "No encoder file at ${ENCODER}")
endif()
file(SIZE "${ENCODER}" encoder_size)
if(encoder_size LESS 2048)
    message(FATAL_ERROR "${ENCODER} has ${encoder_size} bytes; the fingerprint needs 2048")
endif()
file(READ "${ENCODER}" block OFFSET 1024 LIMIT 1024 HEX)

set(entries "")
foreach(quarter RANGE 3)
    math(EXPR start "${quarter} * 256")
    math(EXPR chosen "${start} + 128")
    foreach(step RANGE 255)
        math(EXPR position "${start} + (128 + ${step}) % 256")
        math(EXPR hex_offset "${position} * 2")
        string(SUBSTRING "${block}" ${hex_offset} 2 byte)
        if(NOT byte STREQUAL "00")
            set(chosen ${position})
            break()
        endif()
    endforeach()
    math(EXPR hex_offset "${chosen} * 2")
    string(SUBSTRING "${block}" ${hex_offset} 2 byte)
    list(APPEND entries "FingerprintByte{${chosen}, 0x${byte}}")
endforeach()
list(JOIN entries ", " entry_text)

file(WRITE "${OUTPUT}" "// Generated at build time from ${ENCODER}; do not edit.
#include \"encoder/ShippedFingerprint.h\"

namespace kelvara {

Fingerprint ShippedEncoderFingerprint() {
    return {${entry_text}};
}

} // namespace kelvara
")
