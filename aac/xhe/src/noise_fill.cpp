#include "noise_fill.h"

#include <algorithm>
#include <cmath>

namespace xhe {

namespace {

// Spectral flatness (geometric over arithmetic mean of the line powers) in dB below which a
// band counts as tonal: Gaussian noise sits near -5.5 dB, the skirt of a tone far lower.
constexpr double kTonalFrom = -8.0, kTonalRange = 10.0;
// Bands this far below the allowed noise need no noise to hold the bandwidth.
constexpr double kRelevant = 0.1;

// 1 / 2^((sf - 100) / 2): the inverse power of a dequantised 1.
struct StepPower {
    double inverse[256];
    StepPower() {
        for (int s = 0; s < 256; ++s) inverse[s] = std::exp2(-0.5 * (s - 100));
    }
};
const StepPower kStepPower;

}  // namespace

int noise_start_band(const Layout &lay) {
    const int line = noise_start_line(lay);
    int b = 0;
    while (b < lay.num_swb && lay.swb[b] < line) ++b;
    return b;
}

double noise_value(int noise_level) { return noise_level > 0 ? std::exp2((noise_level - 14) / 3.0) : 0.0; }

void prepare_noise(NoiseBands &nb, const QuantInput &in, const Layout &lay, const BandValues &thr, int bw_sfb) {
    nb.start = noise_start_band(lay);
    nb.top = 0;
    int w0 = 0;
    for (int g = 0; g < lay.num_groups; ++g) {
        for (int b = nb.start; b < bw_sfb; ++b) {
            nb.rms[g][b] = 0.0f;
            if (in.empty[g][b]) continue;  // nothing in the original: stays silent
            double e = 0, log_sum = 0, product = 1;
            int n = 0;
            for (int w = w0; w < w0 + lay.group_len[g]; ++w)
                for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k, ++n) {
                    const double p = static_cast<double>(in.coef[w * lay.win_lines + k]) * in.coef[w * lay.win_lines + k];
                    e += p;
                    // One logarithm per 16 lines: 16 powers of 1e-6..1e13 stay within a double.
                    product *= p + 1e-6;
                    if ((n & 15) == 15) {
                        log_sum += std::log(product);
                        product = 1;
                    }
                }
            log_sum += std::log(product);
            const double mean = e / n;
            // A tonal band is the skirt of a tone or a gap between partials: noise there would
            // be heard as dirt, so it is weakened, and dropped where the band is clearly tonal.
            const double flatness_db = 10.0 / std::log(10.0) * (log_sum / n - std::log(mean + 1e-6));
            const double tonal = (kTonalFrom - flatness_db) / kTonalRange;
            if (tonal >= 1.0) continue;
            nb.rms[g][b] = static_cast<float>(std::sqrt(mean) * std::pow(10.0, -std::max(tonal, 0.0)));
            if (e >= kRelevant * thr.v[g][b]) nb.top = std::max(nb.top, b + 1);
        }
        w0 += lay.group_len[g];
    }
}

void noise_fill(const NoiseBands &nb, const Layout &lay, ChannelCode &c) {
    c.noise_level = 0;
    c.noise_offset = 16;
    for (int g = 0; g < lay.num_groups; ++g) std::fill(c.noise_sf[g], c.noise_sf[g] + kMaxBands, -1);
    if (nb.start >= c.max_sfb) return;

    // The RMS of the zeroed lines of coded bands, in quantiser steps, sets noise_level.
    double zero_sum = 0;
    long zero_lines = 0;
    bool wanted = false;
    for (int g = 0; g < lay.num_groups; ++g)
        for (int b = nb.start; b < c.max_sfb; ++b) {
            if (c.sf[g][b] < 0) {
                wanted |= nb.rms[g][b] > 0;
                continue;
            }
            zero_sum += c.zero_energy[g][b] * kStepPower.inverse[c.sf[g][b]];
            zero_lines += c.zero_lines[g][b];
        }
    int level = wanted ? 4 : 0;  // any level serves bands quantised to zero entirely
    if (zero_lines > 0 && zero_sum > 0) {
        level = static_cast<int>(std::lround(14.0 + 1.5 * std::log2(zero_sum / static_cast<double>(zero_lines))));
        // Where the zeroed lines are quieter than the lowest level, noise only where a whole
        // band asks for it.
        level = std::min(level, 7);
        if (level < 1) level = wanted ? 1 : 0;
    }
    c.noise_level = level;
    if (level == 0) return;

    // Every band quantised to zero entirely is now filled: the effective scalefactor that gives
    // its RMS, then one offset that brings the transmitted values near the coded bands' (cheap
    // differences).
    const double nv = noise_value(level);
    int eff[8][kMaxBands];
    double eff_sum = 0, coded_sum = 0;
    int effs = 0, coded = 0, last_coded = -1;
    for (int g = 0; g < lay.num_groups; ++g)
        for (int b = 0; b < c.max_sfb; ++b) {
            if (c.sf[g][b] >= 0) {
                last_coded = c.sf[g][b];
                if (b >= nb.start) {
                    coded_sum += c.sf[g][b];
                    ++coded;
                }
            } else if (b >= nb.start && nb.rms[g][b] > 0) {
                eff[g][b] = static_cast<int>(std::lround(100.0 + 4.0 * std::log2(nb.rms[g][b] / nv)));
                eff_sum += eff[g][b];
                ++effs;
            }
        }
    int offset = 0;
    if (effs > 0) {
        const double mean_eff = eff_sum / effs;
        const double ref = coded > 0 ? coded_sum / coded : last_coded >= 0 ? last_coded : mean_eff;
        offset = static_cast<int>(std::clamp(std::lround(mean_eff - ref), -16L, 15L));
    }
    c.noise_offset = offset + 16;
    for (int g = 0; g < lay.num_groups; ++g)
        for (int b = nb.start; b < c.max_sfb; ++b)
            if (c.sf[g][b] < 0)
                c.noise_sf[g][b] = nb.rms[g][b] > 0 ? std::clamp(eff[g][b] - offset, 0, 255) : kNoiseSilent;
}

void keep_unfilled_bands(QuantInput &in, const NoiseBands &nb, const Layout &lay, const BandValues &thr, int bw_sfb) {
    for (int g = 0; g < lay.num_groups; ++g)
        for (int b = nb.start; b < bw_sfb; ++b) {
            if (in.empty[g][b] || in.energy.v[g][b] <= thr.v[g][b]) continue;
            const double lines = static_cast<double>(lay.group_len[g]) * (lay.swb[b + 1] - lay.swb[b]);
            if (static_cast<double>(nb.rms[g][b]) * nb.rms[g][b] * lines > 0.1 * in.energy.v[g][b]) continue;
            in.sf_keep.v[g][b] = in.sf_largest.v[g][b];
        }
}

}  // namespace xhe
