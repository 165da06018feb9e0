#include "tns.h"

#include <algorithm>
#include <cmath>

#include "tables.h"

namespace xhe {

namespace {

constexpr double kLowHz = 1000.0;      // filters start at the first band from here
// or, in a long window where a filter from there does not pay, from here: in music the bands of
// a few kHz mostly hold sustained tones, whose flat envelope hides an attack in the bands above.
constexpr double kHighHz = 5000.0;
constexpr int kHighMinLines = 128;     // fewer lines above kHighHz do not pay for a second try
constexpr double kMinGain = 1.4;       // prediction gain below which a filter does not pay
constexpr double kEmptyBelow = 1e-6;   // band power, relative to the loudest, of an empty band
constexpr int kOrderLong = 8, kOrderShort = 4;
constexpr int kCoefTable = 12;         // kTnsCoef row of coef_res 1, uncompressed

// Gaussian lag window exp(-0.5 (0.05 j)^2): a smooth temporal envelope, a stable filter.
const double kLagWindow[kTnsMaxOrder + 1] = {1.0,      0.998751, 0.995012, 0.988813, 0.980199, 0.969233,
                                             0.955997, 0.940588, 0.923116, 0.903707, 0.882497, 0.859633,
                                             0.835270, 0.809572, 0.782705, 0.754840};

// Largest coefficient index a filter from kHighHz sends. The table's outer steps (|k| from 0.93)
// put the decoder's poles next to the unit circle: on a click the filter then gains 20 dB on noise
// where the spectrum gained 10, so the level that comes back hangs on the fine structure of a
// residual quantised near 0 dB SNR. Clicks over tones lost 2-3 dB at the top of the core band.
constexpr long kHighMaxIndex = 5, kFullIndex = 8;

int quantize_coef(double k, long max_index) {
    const double a = std::asin(std::clamp(k, -1.0, 1.0)) / (M_PI / 2.0);
    return static_cast<int>(std::clamp(std::lround(a * (k >= 0 ? 7.5 : 8.5)), -max_index, std::min(max_index, 7L)));
}

}  // namespace

void tns_coefficients(const TnsWindow &w, double *a) {
    a[0] = 1.0;
    for (int m = 1; m <= w.order; ++m) {
        const double k = kTnsCoef[kCoefTable + (w.index[m - 1] & 15)];
        double prev[kTnsMaxOrder + 1];
        std::copy(a, a + m, prev);
        for (int i = 1; i < m; ++i) a[i] = prev[i] + k * prev[m - i];
        a[m] = k;
    }
}

void tns_filter(float *x, int start, int end, const double *a, int order) {
    // Backwards, so that every output line still sees the unfiltered lines below it.
    for (int n = end - 1; n >= start; --n) {
        double e = x[n];
        for (int i = 1; i <= order && n - i >= start; ++i) e += a[i] * x[n - i];
        x[n] = static_cast<float>(e);
    }
}

Tns::Tns(int32_t rate, int rate_index)
    : rate_(rate), max_bands_long_(kTnsMaxBands[rate_index][0]), max_bands_short_(kTnsMaxBands[rate_index][1]) {}

// Analyses one window's lines from band lo up to band hi and, where a filter pays, filters them
// and describes the filter in tw, its coefficient indices within +-max_index; returns the decoder
// filter's gain on white noise, 0 for no filter.
double Tns::filter_window(float *x, const Layout &lay, int lo, int hi, long max_index, TnsWindow &tw) const {
    const bool is_short = lay.num_windows == 8;
    const int max_order = is_short ? kOrderShort : kOrderLong;
    const int start = lay.swb[lo];
    // Each band scaled to unit power, so that the envelope of every band counts alike and not
    // only that of the loudest.
    float y[1024];
    double power[kMaxBands], loudest = 0;
    for (int b = lo; b < hi; ++b) {
        double e = 0;
        for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) e += static_cast<double>(x[k]) * x[k];
        power[b] = e / (lay.swb[b + 1] - lay.swb[b]);
        loudest = std::max(loudest, power[b]);
        const float scale = power[b] > 0.25 ? static_cast<float>(1.0 / std::sqrt(power[b])) : 0.0f;
        for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) y[k] = x[k] * scale;
    }
    // The filter ends with the signal: above it the decoder's filter would only spread the
    // quantisation noise of the bands below into bands the input leaves empty.
    int top = hi;
    while (top > lo && power[top - 1] < kEmptyBelow * loudest) --top;
    if (is_short && top < hi) return 0;  // a short window has room for one filter only
    const int end = lay.swb[top];
    if (end - start < 4 * max_order) return 0;
    // All lags in one pass: independent sums keep the pipeline full.
    double r[kTnsMaxOrder + 1] = {};
    for (int k = start; k < end; ++k) {
        const int lags = std::min(max_order, k - start);
        for (int j = 0; j <= lags; ++j) r[j] += y[k] * y[k - j];
    }
    for (int j = 1; j <= max_order; ++j) r[j] *= kLagWindow[j];
    if (r[0] <= 0) return 0;
    // Levinson-Durbin in the decoder's sign convention.
    double a[kTnsMaxOrder + 1] = {1.0}, k[kTnsMaxOrder + 1] = {};
    double err = r[0];
    for (int m = 1; m <= max_order && err > 0; ++m) {
        double acc = r[m];
        for (int j = 1; j < m; ++j) acc += a[j] * r[m - j];
        k[m] = -acc / err;
        double prev[kTnsMaxOrder + 1];
        std::copy(a, a + m, prev);
        for (int j = 1; j < m; ++j) a[j] = prev[j] + k[m] * prev[m - j];
        a[m] = k[m];
        err *= 1.0 - k[m] * k[m];
    }
    if (!(err > 0) || r[0] / err < kMinGain) return 0;

    tw = TnsWindow();
    for (int m = 1; m <= max_order; ++m) {
        tw.index[m - 1] = static_cast<int8_t>(quantize_coef(k[m], max_index));
        if (tw.index[m - 1] != 0) tw.order = m;
    }
    if (tw.order == 0) return 0;
    tw.skip = top < hi ? lay.num_swb - top : 0;
    tw.length = lay.num_swb - tw.skip - lo;
    tw.coef_compress = 1;
    for (int m = 0; m < tw.order; ++m)
        if (tw.index[m] < -4 || tw.index[m] > 3) tw.coef_compress = 0;
    double aq[kTnsMaxOrder + 1];
    tns_coefficients(tw, aq);
    // The gain must hold on the spectrum itself too: on tones the weighted envelope promises a
    // gain that the sparse lines do not give.
    float saved[1024];
    double before = 0, after = 0;
    for (int n = start; n < end; ++n) before += static_cast<double>(x[n]) * x[n];
    std::copy(x + start, x + end, saved);
    tns_filter(x, start, end, aq, tw.order);
    for (int n = start; n < end; ++n) after += static_cast<double>(x[n]) * x[n];
    if (!(after * kMinGain < before)) {
        std::copy(saved, saved + (end - start), x + start);
        tw = TnsWindow();
        return 0;
    }
    double noise_gain = 1.0;
    for (int m = 0; m < tw.order; ++m) {
        const double kq = kTnsCoef[kCoefTable + (tw.index[m] & 15)];
        noise_gain /= 1.0 - kq * kq;
    }
    return noise_gain;
}

void Tns::apply(float *coef, const Layout &lay, int top_band, TnsData &tns, BandValues &thr, BandValues &energy,
                const float *unlimited) const {
    tns = TnsData();
    const bool is_short = lay.num_windows == 8;
    const double hz_per_line = rate_ / 2.0 / lay.win_lines;
    auto first_band = [&](double hz) {
        int b = 0;
        while (b < lay.num_swb && lay.swb[b] * hz_per_line < hz) ++b;
        return b;
    };
    const int lo = first_band(kLowHz), lo_high = first_band(kHighHz);
    const int hi = std::min(is_short ? max_bands_short_ : max_bands_long_, top_band);
    if (hi - lo < 2) return;
    // A short window resolves the attack itself.
    const bool try_high = !is_short && hi - lo_high >= 2 && lay.swb[hi] - lay.swb[lo_high] >= kHighMinLines;

    int w = 0;
    for (int g = 0; g < lay.num_groups; ++g) {
        double group_gain = 1.0;
        int group_lo = hi;
        for (int i = 0; i < lay.group_len[g]; ++i, ++w) {
            float *x = coef + w * lay.win_lines;
            int from = lo;
            double gain = filter_window(x, lay, lo, hi, kFullIndex, tns.win[w]);
            if (gain == 0 && try_high) gain = filter_window(x, lay, from = lo_high, hi, kHighMaxIndex, tns.win[w]);
            if (gain == 0) continue;
            group_gain = std::max(group_gain, gain);
            group_lo = std::min(group_lo, from);
            tns.present = true;
        }
        if (group_gain <= 1.0) continue;
        const int w0 = w - lay.group_len[g];
        for (int b = group_lo; b < hi; ++b) {
            double e = 0;
            for (int v = w0; v < w; ++v)
                for (int n = lay.swb[b]; n < lay.swb[b + 1]; ++n) {
                    const double s = coef[v * lay.win_lines + n];
                    e += s * s;
                }
            energy.v[g][b] = static_cast<float>(e);
            // The noise drops by the filter's gain, from the threshold before the model held it
            // down against pre-echo and not above the held one: the filter now keeps the noise
            // from the quiet part before the attack, and paying for both would only take the bits
            // from the other bands.
            const double free = unlimited ? unlimited[b] : thr.v[g][b];
            thr.v[g][b] = static_cast<float>(std::min<double>(thr.v[g][b], free / group_gain));
        }
    }
}

int write_tns_data(BitWriter *w, const TnsData &tns, const Layout &lay) {
    const bool is_short = lay.num_windows == 8;
    int bits = 0;
    auto put = [&](uint32_t v, int n) {
        if (w) w->put(v, n);
        bits += n;
    };
    for (int i = 0; i < lay.num_windows; ++i) {
        const TnsWindow &tw = tns.win[i];
        put(tw.order == 0 ? 0 : tw.skip > 0 ? 2 : 1, is_short ? 1 : 2);  // n_filt
        if (tw.order == 0) continue;
        put(1, 1);  // coef_res: the 4-bit table
        if (tw.skip > 0) {
            put(static_cast<uint32_t>(tw.skip), 6);  // length, order 0: no filter there
            put(0, 4);
        }
        put(static_cast<uint32_t>(tw.length), is_short ? 4 : 6);
        put(static_cast<uint32_t>(tw.order), is_short ? 3 : 4);
        put(0, 1);  // direction: upwards
        put(static_cast<uint32_t>(tw.coef_compress), 1);
        const int width = 4 - tw.coef_compress;
        for (int m = 0; m < tw.order; ++m) put(static_cast<uint32_t>(tw.index[m]) & ((1u << width) - 1), width);
    }
    return bits;
}

}  // namespace xhe
