// The SBR frequency band tables a decoder derives from the header: master, high and low
// resolution, noise bands and patches (64-band QMF at the output rate).
#pragma once
#include <cstdint>

namespace xhe::sbr {

constexpr int kMaxMaster = 64;
constexpr int kMaxNoiseBands = 5;
constexpr int kMaxPatches = 5;

struct Patch {
    int source;  // first source QMF band
    int count;
    int target;  // first target QMF band
};

// Header values written in the configuration; the rest are the defaults of dflt_header_extra1/2 = 0
// (10 bands per octave with wider upper bands, 2 noise bands per octave, 2 limiter bands per
// octave, gains per QMF band, no gain smoothing).
struct Header {
    int start_freq = 7;
    int stop_freq = 9;
    int limiter_gains = 2;  // 2: +3 dB (the default), 3: unlimited
};

struct FreqTables {
    int k0 = 0, k2 = 0;
    int kx = 0;                    // first SBR band (= k0 with bs_xover_band 0)
    int n_master = 0;
    int master[kMaxMaster + 1];
    int n_high = 0, n_low = 0, n_noise = 0;
    int high[kMaxMaster + 1];
    int low[kMaxMaster / 2 + 2];
    int noise[kMaxNoiseBands + 1];
    int n_patches = 0;
    Patch patches[kMaxPatches + 1];
};

// Derives the tables for an output rate of 16000, 22050, 24000, 32000, 44100 or 48000 Hz; false
// when the header is one that the decoders refuse or that leaves part of the range unpatched.
bool derive_tables(int32_t rate, const Header &h, FreqTables &t);

}  // namespace xhe::sbr
