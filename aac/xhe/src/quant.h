// Quantisation with scalefactors derived from the allowed noise, and scalefactor coding.
#pragma once
#include <cstdint>

#include "bitwriter.h"
#include "layout.h"

namespace xhe {

// Per-channel analysis of the spectrum to be coded, made once per frame.
struct QuantInput {
    const float *coef = nullptr;  // 1024 coefficients
    float xpow[1024];             // |x|^(3/4)
    BandValues sf_base;           // scalefactor that puts the noise at the allowed level
    BandValues sf_min;            // smallest scalefactor keeping |q| <= 8191
    BandValues sf_keep;           // largest scalefactor the band may take
    BandValues sf_largest;        // scalefactor that brings back the band's largest line at its level
    BandValues energy;
    bool empty[8][kMaxBands];     // nothing to code in the band
    bool keep[8][kMaxBands];      // a band that may not quantise to nothing
    int keep_limit = 0;           // how many such bands may be saved
    // How far (scalefactor steps) the rate control may go past the model's steps before an
    // audible band below the noise filling range gives up its largest line.
    float keep_slack = 12.0f;
    // Per band of the layout: the share of a positive rate control offset the band takes (null: all).
    const float *delta_weight = nullptr;
};

constexpr int kNoiseSilent = -2;

struct ChannelCode {
    int max_sfb = 0;
    int global_gain = 0;
    int sf[8][kMaxBands];  // -1 while a band is quantised to zero
    int32_t q[1024];
    float zero_energy[8][kMaxBands];  // of the lines of a coded band quantised to zero
    int zero_lines[8][kMaxBands];
    // Noise filling (noise_fill.h). noise_sf: the scalefactor of a band quantised to zero that
    // the decoder fills, kNoiseSilent to keep such a band silent, -1 for any other band.
    int noise_level = 0;
    int noise_offset = 16;
    int noise_sf[8][kMaxBands];
};

void prepare_quant(QuantInput &in, const float *coef, const Layout &lay, const BandValues &thr,
                   const BandValues &energy);
// Below the noise filling range a band quantised to zero is a hole. prepare_quant keeps the
// largest line of an audible band while the rate control's steps stay near the model's; this
// marks the bands there within `range` (an energy ratio) of the loudest band of their group as
// bands that keep a line at any step, the lowest `limit` of them that would vanish.
void keep_loud_bands(QuantInput &in, const Layout &lay, float range, int limit);
// Quantises with the scalefactors sf_base + delta for bands below max_sfb (a band marked to keep
// that would quantise to nothing gets the scalefactor that codes its peak as 1); returns the band
// count after dropping empty bands at the top.
int quantize(const QuantInput &in, const Layout &lay, int max_sfb, float delta, ChannelCode &out);
// Fixes the transmitted scalefactors for out.max_sfb bands (noise bands take their noise_sf,
// silent ones drop as far as one difference allows, other empty bands repeat their neighbour;
// differences kept within +-60, values within 0..255; coded bands whose value had to move are
// quantised again) and sets global_gain.
void finalize_scalefactors(const QuantInput &in, const Layout &lay, ChannelCode &out);
// Brings the decoded energy of coarsely quantised bands, noise included, back near the input's:
// sparse ones (most lines zero) both ways, and bands of 1s and 2s, which rounding up to 1 makes
// loud, downwards.
void preserve_energy(const QuantInput &in, const Layout &lay, ChannelCode &out);
int scalefactor_bits(const Layout &lay, const ChannelCode &c);
void write_scalefactors(BitWriter &w, const Layout &lay, const ChannelCode &c);

}  // namespace xhe
