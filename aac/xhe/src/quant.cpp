#include "quant.h"

#include <algorithm>
#include <cmath>

#include "noise_fill.h"
#include "tables.h"

namespace xhe {

namespace {

// 2^(-3/16 (sf - 100)): the gain of the 3/4-power domain for a scalefactor.
struct GainTable {
    float g[256];
    float dequant[256];  // 2^(1/4 (sf - 100))
    GainTable() {
        for (int s = 0; s < 256; ++s) {
            g[s] = static_cast<float>(std::pow(2.0, -0.1875 * (s - 100)));
            dequant[s] = static_cast<float>(std::pow(2.0, 0.25 * (s - 100)));
        }
    }
};
const GainTable kGain;

constexpr float kRound = 0.4054f;
constexpr double kMaxQ43 = 165000.0;  // just below 8191^(4/3)
constexpr double kKeepOne = 1.0;  // the largest line is reconstructed at its own level

// Also notes the energy of the lines quantised to zero, which sets the noise filling level.
inline void quant_band(const QuantInput &in, const Layout &lay, int g, int b, int sf, ChannelCode &c) {
    int w0 = 0;
    for (int i = 0; i < g; ++i) w0 += lay.group_len[i];
    const float gain = kGain.g[sf];
    for (int w = w0; w < w0 + lay.group_len[g]; ++w) {
        const int base = w * lay.win_lines;
        for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) {
            int v = static_cast<int>(in.xpow[base + k] * gain + kRound);
            if (v > 8191) v = 8191;
            c.q[base + k] = in.coef[base + k] < 0 ? -v : v;
        }
    }
    if (lay.swb[b] < noise_start_line(lay)) return;  // never filled
    // Four partial sums: one would chain every line's addition to the last.
    float zero_energy[4] = {};
    int zero_lines = 0;
    for (int w = w0; w < w0 + lay.group_len[g]; ++w) {
        const int base = w * lay.win_lines;
        for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) {
            const float x = c.q[base + k] == 0 ? in.coef[base + k] : 0.0f;
            zero_energy[k & 3] += x * x;
            zero_lines += c.q[base + k] == 0;
        }
    }
    c.zero_energy[g][b] = (zero_energy[0] + zero_energy[1]) + (zero_energy[2] + zero_energy[3]);
    c.zero_lines[g][b] = zero_lines;
}

inline bool band_zero(const Layout &lay, int g, int b, const int32_t *q) {
    int w0 = 0;
    for (int i = 0; i < g; ++i) w0 += lay.group_len[i];
    for (int w = w0; w < w0 + lay.group_len[g]; ++w)
        for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k)
            if (q[w * lay.win_lines + k] != 0) return false;
    return true;
}

}  // namespace

void prepare_quant(QuantInput &in, const float *coef, const Layout &lay, const BandValues &thr,
                   const BandValues &energy) {
    in.coef = coef;
    float root[1024];
    for (int k = 0; k < 1024; ++k) {
        float r = std::sqrt(std::fabs(coef[k]));
        root[k] = r;
        in.xpow[k] = r * std::sqrt(r);  // |x|^(3/4)
    }
    in.energy = energy;
    const int noise_start = noise_start_band(lay);
    int w0 = 0;
    for (int g = 0; g < lay.num_groups; ++g) {
        for (int b = 0; b < lay.num_swb; ++b) {
            double sum_sqrt = 0, max_abs = 0;
            for (int w = w0; w < w0 + lay.group_len[g]; ++w)
                for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) {
                    const int i = w * lay.win_lines + k;
                    sum_sqrt += root[i];
                    max_abs = std::max(max_abs, static_cast<double>(std::fabs(coef[i])));
                }
            in.empty[g][b] = max_abs < 0.5;
            in.sf_keep.v[g][b] = in.sf_largest.v[g][b] = 255.0f;
            in.keep[g][b] = false;
            if (in.empty[g][b]) {
                in.sf_base.v[g][b] = 255.0f;
                in.sf_min.v[g][b] = 0.0f;
                continue;
            }
            in.sf_largest.v[g][b] = static_cast<float>(std::floor(100.0 + 4.0 * std::log2(max_abs / kKeepOne)));
            // Below the noise filling range a band quantised to zero is a hole: an audible band
            // keeps at least its largest line.
            if (b < noise_start && energy.v[g][b] > thr.v[g][b]) in.sf_keep.v[g][b] = in.sf_largest.v[g][b];
            // Noise of the 3/4-power quantiser: (4/27) G^1.5 sum sqrt|x| with G = 2^((sf-100)/4).
            double t = std::max(static_cast<double>(thr.v[g][b]), 1e-9);
            in.sf_base.v[g][b] = static_cast<float>(100.0 + (8.0 / 3.0) * std::log2(6.75 * t / sum_sqrt));
            in.sf_min.v[g][b] = static_cast<float>(std::ceil(100.0 + 4.0 * std::log2(max_abs / kMaxQ43)));
        }
        w0 += lay.group_len[g];
    }
}

void keep_loud_bands(QuantInput &in, const Layout &lay, float range, int limit) {
    in.keep_limit = limit;
    const int noise_start = noise_start_band(lay);
    for (int g = 0; g < lay.num_groups; ++g) {
        float loudest = 0;
        for (int b = 0; b < lay.num_swb; ++b) loudest = std::max(loudest, in.energy.v[g][b]);
        for (int b = 0; b < noise_start; ++b) in.keep[g][b] = !in.empty[g][b] && in.energy.v[g][b] > range * loudest;
    }
}

// The scalefactor at which the largest line of a band quantises to 1.
static int peak_scalefactor(const QuantInput &in, const Layout &lay, int g, int b) {
    int w0 = 0;
    for (int i = 0; i < g; ++i) w0 += lay.group_len[i];
    float peak = 0;
    for (int w = w0; w < w0 + lay.group_len[g]; ++w)
        for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) peak = std::max(peak, in.xpow[w * lay.win_lines + k]);
    // |x|^(3/4) 2^(-3/16 (sf - 100)) + kRound >= 1
    const int sf = static_cast<int>(std::floor(100.0 - (16.0 / 3.0) * std::log2((1.0 - kRound) / peak)));
    return std::clamp(sf, static_cast<int>(in.sf_min.v[g][b]), 255);
}

// Quantises a band that must not vanish with the scalefactor whose unit steps carry the band's
// energy (fewer if several lines reach 1), or if the peak does not reach 1 there, the one at which
// it does (the peak then comes out up to twice too large).
static int keep_scalefactor(const QuantInput &in, const Layout &lay, int g, int b, ChannelCode &c) {
    const double energy = in.energy.v[g][b];
    const int lowest = static_cast<int>(in.sf_min.v[g][b]);
    int w0 = 0;
    for (int i = 0; i < g; ++i) w0 += lay.group_len[i];
    double units = 1;  // decoded energy in unit steps
    int sf = 0;
    for (int pass = 0; pass < 2; ++pass) {
        sf = std::clamp(static_cast<int>(std::lround(100.0 + 2.0 * std::log2(energy / units))), lowest, 255);
        quant_band(in, lay, g, b, sf, c);
        double sum = 0;
        for (int w = w0; w < w0 + lay.group_len[g]; ++w)
            for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) {
                const double v = std::pow(std::abs(c.q[w * lay.win_lines + k]), 4.0 / 3.0);
                sum += v * v;
            }
        if (sum <= units) break;
        units = sum;
    }
    if (band_zero(lay, g, b, c.q)) {
        sf = peak_scalefactor(in, lay, g, b);
        quant_band(in, lay, g, b, sf, c);
    }
    return sf;
}

int quantize(const QuantInput &in, const Layout &lay, int max_sfb, float delta, ChannelCode &out) {
    int top = 0, kept = 0;
    for (int g = 0; g < lay.num_groups; ++g)
        for (int b = 0; b < max_sfb; ++b) {
            if (in.empty[g][b]) {
                out.sf[g][b] = -1;
                int w0 = 0;
                for (int i = 0; i < g; ++i) w0 += lay.group_len[i];
                for (int w = w0; w < w0 + lay.group_len[g]; ++w)
                    std::fill(out.q + w * lay.win_lines + lay.swb[b], out.q + w * lay.win_lines + lay.swb[b + 1], 0);
                continue;
            }
            // The kept line gives way when the rate needs steps coarser than the model's by more
            // than the slack.
            const float d = delta > 0 && in.delta_weight ? delta * in.delta_weight[b] : delta;
            const float keep = in.sf_keep.v[g][b] + std::max(d - in.keep_slack, 0.0f);
            float s = std::max(std::min(in.sf_base.v[g][b] + d, keep), in.sf_min.v[g][b]);
            int sf = static_cast<int>(std::lround(std::clamp(s, 0.0f, 255.0f)));
            if (sf < in.sf_min.v[g][b]) sf = static_cast<int>(in.sf_min.v[g][b]);
            sf = std::clamp(sf, 0, 255);
            quant_band(in, lay, g, b, sf, out);
            if (in.keep[g][b] && kept < in.keep_limit && band_zero(lay, g, b, out.q)) {
                sf = keep_scalefactor(in, lay, g, b, out);
                ++kept;
            }
            if (band_zero(lay, g, b, out.q))
                out.sf[g][b] = -1;
            else {
                out.sf[g][b] = sf;
                top = std::max(top, b + 1);
            }
        }
    // Lines above the coded bands are never sent; clear them for a clean context.
    for (int w = 0; w < lay.num_windows; ++w)
        std::fill(out.q + w * lay.win_lines + lay.swb[max_sfb], out.q + (w + 1) * lay.win_lines, 0);
    out.max_sfb = top;
    return top;
}

void finalize_scalefactors(const QuantInput &in, const Layout &lay, ChannelCode &c) {
    const int n = lay.num_groups * c.max_sfb;
    auto coded = [&](int i) { return c.sf[i / c.max_sfb][i % c.max_sfb] >= 0; };
    auto noise = [&](int i) { return c.sf[i / c.max_sfb][i % c.max_sfb] < 0 ? c.noise_sf[i / c.max_sfb][i % c.max_sfb] : -1; };
    int first = -1;
    for (int i = 0; i < n && first < 0; ++i) first = coded(i) ? c.sf[i / c.max_sfb][i % c.max_sfb] : noise(i);
    if (first < 0) {
        c.global_gain = 0;
        for (int g = 0; g < lay.num_groups; ++g)
            for (int b = 0; b < c.max_sfb; ++b) c.sf[g][b] = 0;
        return;
    }
    // The lowest value a band may take so that the next coded band is reached without clamping.
    int low[8 * kMaxBands];
    int next = -1000;
    for (int i = n - 1; i >= 0; --i) {
        low[i] = next;
        next = coded(i) ? c.sf[i / c.max_sfb][i % c.max_sfb] - 60 : next - 60;
    }
    int prev = first;
    bool prev_silent = false;
    c.global_gain = first;
    for (int i = 0; i < n; ++i) {
        const int g = i / c.max_sfb, b = i % c.max_sfb;
        int s = c.sf[g][b];
        const int ns = noise(i);
        bool silent = false;
        if (s >= 0) {
            const int fixed = std::clamp(s, prev - 60, prev + 60);
            if (fixed != s) quant_band(in, lay, g, b, fixed, c);
            s = fixed;
        } else if (ns >= 0) {
            // Noise levels 3 dB off are not heard; a repeated value costs one bit.
            s = std::abs(ns - prev) <= 2 ? prev : ns;
            s = std::clamp(s, std::max(prev - 60, low[i]), prev + 60);
        } else if (ns == kNoiseSilent) {
            // Filled all the same: 60 steps below its neighbour the noise is 90 dB down.
            silent = true;
            s = prev_silent ? std::max(prev, low[i]) : std::max({prev - 60, low[i], 0});
        } else {
            s = std::max(prev, low[i]);  // any value: the cheapest is the previous one
        }
        s = std::clamp(std::clamp(s, prev - 60, prev + 60), 0, 255);
        c.sf[g][b] = s;
        prev = s;
        prev_silent = silent;
    }
    c.global_gain = c.sf[0][0];
}

void preserve_energy(const QuantInput &in, const Layout &lay, ChannelCode &c) {
    const int noise_start = noise_start_band(lay);
    const double nv = noise_value(c.noise_level);
    int w0 = 0;
    for (int g = 0; g < lay.num_groups; ++g) {
        for (int b = 0; b < c.max_sfb; ++b) {
            if (in.empty[g][b] || c.sf[g][b] < 0) continue;
            double eq = 0;
            int nz = 0, peak = 0;
            for (int w = w0; w < w0 + lay.group_len[g]; ++w)
                for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) {
                    int v = std::abs(c.q[w * lay.win_lines + k]);
                    if (v == 0) continue;
                    peak = std::max(peak, v);
                    const double r = v == 1 ? 1.0 : v == 2 ? 2.5198421 : 4.3267487;  // v^(4/3)
                    eq += r * r;
                    ++nz;
                }
            const int lines = (lay.swb[b + 1] - lay.swb[b]) * lay.group_len[g];
            // Coarse, sparse bands (most lines quantised to zero) lose audible energy, or, where a
            // line is kept at its band's peak level, overshoot; bands of 1s and 2s come out loud.
            const bool sparse = nz * 2 <= lines && peak <= 3;
            if (nz == 0 || (!sparse && peak > 2)) continue;
            if (b >= noise_start) eq += (lines - nz) * nv * nv;
            double d = kGain.dequant[c.sf[g][b]];
            double decoded = eq * d * d;
            double target = in.energy.v[g][b];
            if (decoded <= 0 || target <= 0) continue;
            double ratio_db = 10.0 * std::log10(target / decoded);
            if (sparse ? std::fabs(ratio_db) > 0.75 : ratio_db < -0.75) {
                const int step = std::clamp(static_cast<int>(std::lround(ratio_db / 1.5)), sparse ? -8 : -4, 8);
                c.sf[g][b] = std::clamp(c.sf[g][b] + step, 0, 255);
            }
        }
        w0 += lay.group_len[g];
    }
}

int scalefactor_bits(const Layout &lay, const ChannelCode &c) {
    int bits = 0, prev = c.global_gain;
    for (int g = 0; g < lay.num_groups; ++g)
        for (int b = 0; b < c.max_sfb; ++b) {
            if (g == 0 && b == 0) continue;
            int d = c.sf[g][b] - prev;
            bits += kSfHuffman[std::clamp(d, -60, 60) + 60].length;
            prev = c.sf[g][b];
        }
    return bits;
}

void write_scalefactors(BitWriter &w, const Layout &lay, const ChannelCode &c) {
    int prev = c.global_gain;
    for (int g = 0; g < lay.num_groups; ++g)
        for (int b = 0; b < c.max_sfb; ++b) {
            if (g == 0 && b == 0) continue;
            const SfCode &code = kSfHuffman[c.sf[g][b] - prev + 60];
            w.put(code.code, code.length);
            prev = c.sf[g][b];
        }
}

}  // namespace xhe
