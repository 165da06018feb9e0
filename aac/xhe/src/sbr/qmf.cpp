/*
 * Performs the 64-band complex QMF analysis, one slot of 64 new samples per call. Each call shifts
 * the 640-sample history, windows it and folds it into 128 values. It then pre-twiddles them, runs
 * a 128-point FFT and post-twiddles the first 64 bins. The constructor precomputes the window in
 * history order, the twiddles and the bit-reversal table. History carries over between calls, so
 * slots must be pushed in time order.
 */
#include "sbr/qmf.h"

#include <cmath>
#include <cstring>

#include "sbr/sbr_tables.h"

namespace xhe::sbr {

QmfAnalysis::QmfAnalysis() {
    // history_[639 - n] is the analysis buffer's x[n] (newest at x[0]).
    for (int n = 0; n < 640; ++n) window_[639 - n] = kQmfWindow[n];
    // X[k] = sum u[n] e^(i pi (k + 1/2)(2n - 1) / 128)
    //      = e^(-i pi (k + 1/2) / 128) * sum (u[n] e^(i pi n / 128)) e^(i 2 pi k n / 128).
    for (int n = 0; n < 128; ++n) {
        pre_re_[n] = static_cast<float>(std::cos(M_PI * n / 128.0));
        pre_im_[n] = static_cast<float>(std::sin(M_PI * n / 128.0));
    }
    for (int k = 0; k < 64; ++k) {
        post_re_[k] = static_cast<float>(std::cos(M_PI * (k + 0.5) / 128.0));
        post_im_[k] = static_cast<float>(-std::sin(M_PI * (k + 0.5) / 128.0));
        tw_re_[k] = static_cast<float>(std::cos(2.0 * M_PI * k / 128.0));
        tw_im_[k] = static_cast<float>(std::sin(2.0 * M_PI * k / 128.0));
    }
    // Reverses 7 bits: 1 becomes 64, 3 becomes 96.
    for (int i = 0; i < 128; ++i) {
        int r = 0;
        for (int b = 0; b < 7; ++b)
            if (i & (1 << b)) r |= 1 << (6 - b);
        bitrev_[i] = r;
    }
}

// In-place 128-point transform with the positive exponent, input in bit-reversed order.
void QmfAnalysis::fft128(float *re, float *im) const {
    // Radix-2 butterflies on bit-reversed input. step picks every step-th twiddle for a stage of
    // length len.
    for (int len = 2; len <= 128; len <<= 1) {
        const int half = len / 2, step = 128 / len;
        for (int i = 0; i < 128; i += len)
            for (int j = 0; j < half; ++j) {
                const int a = i + j, b = a + half;
                const float wr = tw_re_[j * step], wi = tw_im_[j * step];
                const float tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    }
}

void QmfAnalysis::slot(const float *in, std::complex<float> *out) {
    // Drops the oldest 64 samples and appends the new ones at the end.
    std::memmove(history_, history_ + 64, 576 * sizeof(float));
    std::memcpy(history_ + 576, in, 64 * sizeof(float));
    float re[128], im[128];
    for (int n = 0; n < 128; ++n) {
        float u = 0.0f;
        // Folds five 128-sample blocks: u[n] adds windowed x[n + 128 j], with x[n] stored at
        // history_[639 - n].
        for (int j = 0; j < 5; ++j) {
            const int m = 639 - n - 128 * j;
            u += history_[m] * window_[m];
        }
        re[bitrev_[n]] = u * pre_re_[n];
        im[bitrev_[n]] = u * pre_im_[n];
    }
    fft128(re, im);
    // Only the first 64 bins are kept, each multiplied by e^(-i pi (k + 1/2) / 128).
    for (int k = 0; k < 64; ++k)
        out[k] = {re[k] * post_re_[k] - im[k] * post_im_[k], re[k] * post_im_[k] + im[k] * post_re_[k]};
}

}  // namespace xhe::sbr
