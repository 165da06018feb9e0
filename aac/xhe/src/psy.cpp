#include "psy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "mdct.h"

namespace xhe {

namespace {

double bark(double f) { return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0)); }

// Threshold in quiet in dB SPL, flattened at top_db above the most sensitive region: the steep
// rise of the curve would empty the top bands of quiet material entirely.
double ath_db(double f, double top_db) {
    f = std::max(f, 20.0) / 1000.0;
    double db = 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) + 1e-3 * f * f * f * f;
    return std::min(db, top_db) - 6.0;
}

// Energy of the spectrum of a full-scale sine: the level that stands for 96 dB SPL.
float full_scale_energy(int window_length) {
    Mdct m(window_length);
    std::vector<float> x(window_length), y(window_length / 2);
    for (int n = 0; n < window_length; ++n) {
        double w = std::sin(M_PI / window_length * (n + 0.5));
        x[n] = static_cast<float>(w * 32767.0 * std::sin(2.0 * M_PI * 0.0213 * n));
    }
    m.forward(x.data(), y.data());
    double e = 0;
    for (float v : y) e += static_cast<double>(v) * v;
    return static_cast<float>(e);
}

// log2 to about 1e-4, enough for a flatness measure.
inline float fast_log2(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    const float e = static_cast<float>(static_cast<int>((bits >> 23) & 0xFF) - 127);
    bits = (bits & 0x007FFFFFu) | 0x3F800000u;
    float m;
    std::memcpy(&m, &bits, 4);  // 1 <= m < 2
    const float t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
    return e + 2.8853901f * t * (1.0f + t2 * (0.33333333f + t2 * (0.2f + t2 * 0.14285714f)));
}

// Low bands keep at least this signal-to-noise ratio, falling to none at kFloorTopHz: there the
// bands are a few lines wide, partials fill them, and their noise is heard as roughness long
// before the spread energy masks it; the lines are few, so the bits are few. Noise-like bands keep
// kFloorNoiseShare of it (in dB), bands of tonality 0.5 and more all of it.
constexpr double kFloorSnrDb = 35.0, kFloorFullHz = 1000.0, kFloorTopHz = 3000.0;
constexpr float kFloorNoiseShare = 0.4f;
// Flatness is measured over at least this many lines: narrower bands hold a partial's main lobe
// and look flat whatever the signal.
constexpr int kTonalityLines = 32;

}  // namespace

void Psy::init_scale(Scale &s, const uint16_t *swb, int num_swb, int lines, int32_t rate, float fs_energy) {
    s.num_swb = num_swb;
    s.swb = swb;
    s.ath.resize(num_swb);
    s.bark.resize(num_swb);
    s.spread.resize(static_cast<size_t>(num_swb) * num_swb);
    const double hz_per_line = rate / (2.0 * lines);
    for (int b = 0; b < num_swb; ++b) {
        double lo = swb[b] * hz_per_line, hi = swb[b + 1] * hz_per_line;
        s.bark[b] = static_cast<float>(bark(0.5 * (lo + hi)));
        const double centre = 0.5 * (lo + hi);
        const double snr = centre <= kFloorFullHz ? kFloorSnrDb
                           : centre >= kFloorTopHz ? 0.0
                                                   : kFloorSnrDb * std::log(kFloorTopHz / centre) / std::log(kFloorTopHz / kFloorFullHz);
        s.floor_bels.push_back(static_cast<float>(snr / 10.0));
        double a = 1e9;
        for (int k = swb[b]; k < swb[b + 1]; ++k) a = std::min(a, ath_db((k + 0.5) * hz_per_line, ath_top_db_));
        // Quantisation noise spreads over the band's lines; the band may hold that much.
        s.ath[b] = static_cast<float>(fs_energy * std::pow(10.0, (a - 96.0) / 10.0) * (swb[b + 1] - swb[b]) * 0.5);
    }
    for (int b = 0; b < num_swb; ++b)
        for (int j = 0; j < num_swb; ++j) {
            double dz = s.bark[b] - s.bark[j];  // > 0: band b above the masker j
            double db = dz >= 0 ? -15.0 * dz : 27.0 * dz;
            s.spread[static_cast<size_t>(b) * num_swb + j] = static_cast<float>(std::pow(10.0, db / 10.0));
        }
}

Psy::Psy(int32_t rate, const RateTable &t, float max_rise, double ath_top_db)
    : max_rise_(max_rise), ath_top_db_(ath_top_db) {
    init_scale(long_, t.swb_long, t.num_swb_long, 1024, rate, full_scale_energy(2048));
    init_scale(short_, t.swb_short, t.num_swb_short, 128, rate, full_scale_energy(256));
    for (int b = 0; b < short_.num_swb; ++b) {
        const int centre = 4 * (short_.swb[b] + short_.swb[b + 1]);  // in long lines
        int lb = 0;
        while (lb + 1 < long_.num_swb && long_.swb[lb + 1] <= centre) ++lb;
        short_.long_band.push_back(lb);
    }
}

// Tonality 0..1 from the spectral flatness of lines [lo, hi), widened to kTonalityLines
// (Gaussian noise sits near -5.5 dB, counted from -2.5 dB up to a clear tone 15 dB lower);
// power and log_power are running sums over the window's lines.
float Psy::tonality(const double *power, const double *log_power, int lo, int hi, int lines) const {
    if (hi - lo < kTonalityLines) {
        lo = std::max(0, std::min((lo + hi - kTonalityLines) / 2, lines - kTonalityLines));
        hi = std::min(lines, lo + kTonalityLines);
    }
    const int n = hi - lo;
    const double sum = power[hi] - power[lo];
    if (!(sum > 0)) return 0.0f;
    const double log_mean = (log_power[hi] - log_power[lo]) * 0.69314718 / n;  // natural log
    const double sfm_db = 10.0 / std::log(10.0) * (log_mean - std::log(sum / n + 1e-3));
    return static_cast<float>(std::clamp((-sfm_db - 2.5) / 15.0, 0.0, 1.0));
}

void Psy::analyze(const float *coef, const Layout &lay, PsyChannel &st, BandValues &energy, BandValues &thr) {
    const bool is_short = lay.num_windows == 8;
    const Scale &s = is_short ? short_ : long_;
    const int nb = s.num_swb;
    float e[kMaxBands], t[kMaxBands], smr[kMaxBands], floor_share[kMaxBands];
    int w = 0;
    for (int g = 0; g < lay.num_groups; ++g) {
        for (int b = 0; b < nb; ++b) {
            energy.v[g][b] = 0.0f;
            thr.v[g][b] = 0.0f;
        }
        for (int i = 0; i < lay.group_len[g]; ++i, ++w) {
            const float *x = coef + w * lay.win_lines;
            double power[1025], log_power[1025];
            power[0] = log_power[0] = 0;
            for (int k = 0; k < lay.win_lines; ++k) {
                const float p = x[k] * x[k];
                power[k + 1] = power[k] + p;
                log_power[k + 1] = log_power[k] + fast_log2(p + 1e-3f);
            }
            for (int b = 0; b < nb; ++b) {
                e[b] = static_cast<float>(power[s.swb[b + 1]] - power[s.swb[b]]);
                // A short window resolves too few lines to tell a tone: it takes the tonality
                // the last long window found at its frequency.
                float tonal;
                if (is_short) {
                    tonal = st.tonality[s.long_band[b]];
                } else {
                    tonal = tonality(power, log_power, s.swb[b], s.swb[b + 1], lay.win_lines);
                    st.tonality[b] = tonal;
                }
                smr[b] = tonal * (14.5f + s.bark[b]) + (1.0f - tonal) * 6.0f;
                floor_share[b] = kFloorNoiseShare + (1.0f - kFloorNoiseShare) * std::min(2.0f * tonal, 1.0f);
            }
            for (int b = 0; b < nb; ++b) {
                const float *row = &s.spread[static_cast<size_t>(b) * nb];
                double sp = 0;
                for (int j = 0; j < nb; ++j) sp += row[j] * e[j];
                t[b] = static_cast<float>(sp * std::pow(10.0f, -smr[b] / 10.0f));
                t[b] = std::min(t[b], e[b] * std::pow(10.0f, -s.floor_bels[b] * floor_share[b]));
                t[b] = std::max(t[b], s.ath[b]);
                energy.v[g][b] += e[b];
                thr.v[g][b] += t[b];
            }
        }
    }
    if (!is_short) {
        // Pre-echo control: the threshold rises by at most max_rise_ from frame to frame.
        for (int b = 0; b < nb; ++b) {
            st.unlimited_thr[b] = thr.v[0][b];
            float limited = st.prev_valid ? std::max(max_rise_ * st.prev_thr[b], s.ath[b]) : thr.v[0][b];
            thr.v[0][b] = std::min(thr.v[0][b], limited);
            st.prev_thr[b] = thr.v[0][b];
        }
        st.prev_valid = true;
    } else {
        st.prev_valid = false;
    }
}

}  // namespace xhe
