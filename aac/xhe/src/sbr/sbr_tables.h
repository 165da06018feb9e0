// Constant tables of SBR: the Huffman codebooks of envelopes and noise floors, the QMF
// prototype window and the start band offsets per rate class.
#pragma once
#include <cstdint>

#include "tables.h"

namespace xhe::sbr {

using HuffCode = SfCode;

// Index = delta + largest delta (60, 24, 31 or 12).
extern const HuffCode kEnvLevel15Time[121];
extern const HuffCode kEnvLevel15Freq[121];
extern const HuffCode kEnvBalance15Time[49];
extern const HuffCode kEnvBalance15Freq[49];
extern const HuffCode kEnvLevel30Time[63];
extern const HuffCode kEnvLevel30Freq[63];    // also the noise level frequency book
extern const HuffCode kEnvBalance30Time[25];
extern const HuffCode kEnvBalance30Freq[25];  // also the noise balance frequency book
extern const HuffCode kNoiseLevel30Time[63];
extern const HuffCode kNoiseBalance30Time[25];

extern const float kQmfWindow[640];
// 6 rate classes (16000, 22050, 24000, 32000, 44100/48000/64000, 88200/96000) x 16 start values.
extern const int8_t kStartOffsets[96];

}  // namespace xhe::sbr
