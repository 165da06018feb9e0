// Loudness handle: BS.1770-4 measurement through libebur128, and the exported data block.
#pragma once
#include <cstdint>
#include <vector>

#include "xheaacenc.h"

#include <ebur128.h>

namespace xhe {

struct LoudnessValues {
    double integrated = -70.0;  // LKFS
    double true_peak = -120.0;  // dBTP
    double range = 0.0;         // LU
    uint64_t duration = 0;      // sample frames
};

// Layout of the block (little-endian): "XHEL", u16 version, u16 size, u32 rate,
// u32 channel mode, f64 integrated, f64 true peak, f64 range, u64 duration, u32 CRC-32 of all
// bytes before it.
constexpr uint16_t kLoudnessVersion = 1;
constexpr uint32_t kLoudnessBlockSize = 52;

std::vector<uint8_t> encode_loudness_block(int32_t rate, int32_t channel_mode, const LoudnessValues &v);
// Returns 0 or the import refusal code.
int decode_loudness_block(const uint8_t *data, uint32_t length, int32_t rate, int32_t channel_mode,
                          LoudnessValues &v);

}  // namespace xhe

struct IIS_xHEAACEnc_Loudness {
    int32_t rate = 0;
    int32_t channel_mode = 0;
    ebur128_state *meter = nullptr;
    uint64_t measured = 0;      // sample frames fed to the meter
    bool imported = false;
    xhe::LoudnessValues values;  // imported values
    std::vector<uint8_t> block;  // last exported block
    std::vector<float> carry;    // incomplete sample frame between Measure calls
    // Current values: imported ones, else the measurement so far.
    int current(xhe::LoudnessValues &v);
};
