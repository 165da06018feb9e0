/*
 * Derives the SBR band tables from the header and the output rate, in a fixed order where each
 * step reads fields the previous one set. The order is: start band k0, stop band k2, master table,
 * high and low tables, noise bands, then patches. Any failed check returns false and leaves t
 * partly filled.
 */
#include "sbr/freq_tables.h"

#include <algorithm>
#include <cmath>

#include "sbr/sbr_tables.h"

namespace xhe::sbr {

namespace {

constexpr int kBandsPerOctave = 10;  // freq_scale 2
constexpr double kWarp = 1.3;        // alter_scale 1
constexpr int kNoiseBandsPerOctave = 2;

// Halves round towards +infinity for negative values too: -0.5 gives 0.
int round_half_up(double x) { return static_cast<int>(std::floor(x + 0.5)); }

// Widths of n bands from QMF band a to b on a logarithmic scale.
void make_bands(int a, int b, int n, int *width) {
    // Borders grow by a constant ratio and are rounded one by one, so the widths always sum to b -
    // a. For a = 10, b = 40, n = 2: r = 2, borders 10, 20, 40, widths 10 and 20. a must be
    // positive.
    const double r = std::pow(static_cast<double>(b) / a, 1.0 / n);
    double p = a;
    int prev = a;
    for (int j = 0; j < n - 1; ++j) {
        p *= r;
        const int cur = round_half_up(p);
        width[j] = cur - prev;
        prev = cur;
    }
    width[n - 1] = b - prev;
}

// 44100 and 48000 share row 4 of kStartOffsets, 16 entries per row.
int rate_class(int32_t rate) {
    switch (rate) {
    case 16000: return 0;
    case 22050: return 1;
    case 24000: return 2;
    case 32000: return 3;
    case 44100:
    case 48000: return 4;
    default: return -1;
    }
}

bool derive_master(FreqTables &t) {
    const int k0 = t.k0, k2 = t.k2;
    // Beyond this ratio the range splits at 2 * k0, and the upper region gets fewer, warped bands.
    // For k0 10 and k2 20 there is one region: n0 = 10 bands of width 1.
    const bool two_regions = static_cast<double>(k2) / k0 > 2.2449;
    const int k1 = two_regions ? 2 * k0 : k2;
    const int n0 = 2 * round_half_up(kBandsPerOctave * std::log2(static_cast<double>(k1) / k0) / 2.0);
    if (n0 <= 0 || n0 > kMaxMaster) return false;
    int w0[kMaxMaster], w1[kMaxMaster];
    make_bands(k0, k1, n0, w0);
    // Sorting puts the narrower bands at the bottom.
    std::sort(w0, w0 + n0);
    int n1 = 0;
    if (two_regions) {
        n1 = 2 * round_half_up(kBandsPerOctave * std::log2(static_cast<double>(k2) / k1) / (2.0 * kWarp));
        if (n1 <= 0 || n0 + n1 > kMaxMaster) return false;
        make_bands(k1, k2, n1, w1);
        std::sort(w1, w1 + n1);
        if (w0[n0 - 1] > w1[0]) {  // keep widths non-decreasing across k1
            // The shift is capped at half the spread of the upper region's widths.
            const int c = std::min(w0[n0 - 1] - w1[0], (w1[n1 - 1] - w1[0]) / 2);
            w1[0] += c;
            w1[n1 - 1] -= c;
            std::sort(w1, w1 + n1);
        }
    }
    t.n_master = n0 + n1;
    t.master[0] = k0;
    for (int i = 0; i < n0; ++i) t.master[i + 1] = t.master[i] + w0[i];
    for (int i = 0; i < n1; ++i) t.master[n0 + i + 1] = t.master[n0 + i] + w1[i];
    // A zero-width band rejects the table.
    for (int i = 0; i < t.n_master; ++i)
        if (t.master[i + 1] <= t.master[i]) return false;
    return true;
}

bool derive_patches(int32_t rate, FreqTables &t) {
    const int k0 = t.k0, kx = t.kx, m = t.high[t.n_high] - kx;
    // This is the QMF band nearest 16 kHz (16000 * 128 / rate): at 48000 it is 43.
    const int goal = round_half_up(2.048e6 / rate);
    int k = t.n_master;
    if (goal < kx + m)
        for (int i = 0; i <= t.n_master; ++i)
            if (t.master[i] >= goal) {
                k = i;
                break;
            }
    int msb = k0, usb = kx, sb = 0;
    t.n_patches = 0;
    // The loop gives up after 16 attempts.
    for (int guard = 0; guard < 16; ++guard) {
        int j = k, odd = 0;
        // Walks down the master table to the highest border whose source band, kept even-aligned
        // by odd, still lies below k0.
        for (;; --j) {
            if (j < 0) return false;
            sb = t.master[j];
            odd = (sb - 2 + k0) % 2;
            if (sb <= k0 - 1 + msb - odd) break;
        }
        const int n = std::max(sb - usb, 0);
        if (n > 0) {
            if (t.n_patches == kMaxPatches) return false;
            t.patches[t.n_patches++] = {k0 - odd - n, n, usb};
            usb = sb;
            msb = sb;
        } else {
            // When no band was gained, the next attempt may take sources up to kx.
            msb = kx;
        }
        // When fewer than 3 bands would remain to the goal border, the next patch aims at the top.
        if (t.master[k] - sb < 3) k = t.n_master;
        if (sb == kx + m) {
            // A last patch of fewer than 3 bands is dropped by the decoders, leaving its bands
            // without a source: such headers are not used.
            return !(t.n_patches > 1 && t.patches[t.n_patches - 1].count < 3);
        }
    }
    return false;
}

}  // namespace

bool derive_tables(int32_t rate, const Header &h, FreqTables &t) {
    const int rc = rate_class(rate);
    if (rc < 0 || h.start_freq < 0 || h.start_freq > 15 || h.stop_freq < 0 || h.stop_freq > 15) return false;
    const int f = rate < 32000 ? 3000 : 4000;
    // At 48000, f is 4000: start_min = round(10.67) = 11 and stop_min = round(21.33) = 21.
    const int start_min = round_half_up(f * 128.0 / rate);
    const int stop_min = round_half_up(2.0 * f * 128.0 / rate);
    t.k0 = start_min + kStartOffsets[rc * 16 + h.start_freq];
    // Stop values 0..13 add the stop_freq smallest of 13 log-spaced widths between stop_min and
    // 64. Values 14 and 15 give 2 * k0 and 3 * k0.
    if (h.stop_freq < 14) {
        int d[13];
        make_bands(stop_min, 64, 13, d);
        std::sort(d, d + 13);
        t.k2 = stop_min;
        for (int i = 0; i < h.stop_freq; ++i) t.k2 += d[i];
    } else {
        t.k2 = (h.stop_freq == 14 ? 2 : 3) * t.k0;
    }
    t.k2 = std::min(t.k2, 64);
    const int max_span = rate <= 32000 ? 48 : rate == 44100 ? 35 : 32;
    if (t.k2 <= t.k0 || t.k2 - t.k0 > max_span) return false;
    if (!derive_master(t)) return false;

    // With bs_xover_band 0 the high table is the master table.
    t.n_high = t.n_master;
    std::copy(t.master, t.master + t.n_master + 1, t.high);
    t.kx = t.high[0];
    if (t.kx > 32) return false;
    t.n_low = (t.n_high + 1) / 2;
    if (t.n_high % 2 == 0) {
        for (int i = 0; i <= t.n_low; ++i) t.low[i] = t.high[2 * i];
    } else {
        t.low[0] = t.high[0];
        for (int i = 1; i <= t.n_low; ++i) t.low[i] = t.high[2 * i - 1];
    }
    // The noise band count is two per octave of k2 / kx, at least one.
    t.n_noise = std::max(1, round_half_up(kNoiseBandsPerOctave * std::log2(static_cast<double>(t.k2) / t.kx)));
    if (t.n_noise > kMaxNoiseBands) return false;
    int idx = 0;
    t.noise[0] = t.low[0];
    for (int i = 1; i <= t.n_noise; ++i) {
        // Borders spread evenly over the low table: with n_low 7 and n_noise 2, idx goes 3 then 7.
        idx += (t.n_low - idx) / (t.n_noise + 1 - i);
        t.noise[i] = t.low[idx];
    }
    return derive_patches(rate, t);
}

}  // namespace xhe::sbr
