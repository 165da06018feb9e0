// Reading values off the fuzzer's input for the encoder library harnesses.
#pragma once

#include <cstdint>
#include <cstring>

// Hands out the fuzzer's bytes from front to back. Once they run out, every read yields zero, so
// callers can take values without checking the length.
struct fuzz_input {
    const uint8_t* data;
    size_t size;

    bool empty() const { return size == 0; }
    uint8_t byte()
    {
        if (!size) return 0;
        --size;
        return *data++;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        // Big-endian: the bytes 01 02 03 04 give 0x01020304. Bytes past the end count as zero, so
        // 01 02 alone gives 0x01020000.
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    float raw_float()
    {
        uint32_t bits = u32();
        float f;
        // Copies the bits unchanged, so any pattern reaches the caller as a float, including NaN
        // and infinity encodings.
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};

// The harnesses index this table with a value taken modulo 13.
inline const int32_t xhe_rates[] = {7350, 8000, 11025, 12000, 16000, 22050, 24000,
                                    32000, 44100, 48000, 64000, 88200, 96000};
