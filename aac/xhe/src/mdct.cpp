/*
 * Computes the forward MDCT by folding windowed input into a DCT-IV and evaluating that with a
 * radix-2 complex FFT of a quarter of the window length, and applies sine or KBD windows for the
 * four window sequences. The Mdct constructor precomputes all twiddles and the bit-reversal table,
 * so forward() only works in its own scratch buffers. Transform holds one long and one short Mdct
 * plus the rising window halves of both shapes.
 */
#include "mdct.h"

#include <cmath>

namespace xhe {

// For window_length 2048: m_ = 1024 coefficients and an FFT of h_ = 512 points; the bit reversal
// and radix-2 stages need h_ to be a power of two.
Mdct::Mdct(int window_length) : m_(window_length / 2), h_(window_length / 4) {
    pre_.resize(h_);
    post_.resize(h_);
    for (int n = 0; n < h_; ++n) {
        // Forward scale factor 2 folded into the pre-twiddle.
        pre_[n] = std::polar(2.0f, static_cast<float>(-M_PI * (4 * n + 1) / (4.0 * m_)));
        post_[n] = std::polar(1.0f, static_cast<float>(-M_PI * n / m_));
    }
    tw_.resize(h_ / 2);
    for (int k = 0; k < h_ / 2; ++k) tw_[k] = std::polar(1.0f, static_cast<float>(-2.0 * M_PI * k / h_));
    rev_.resize(h_);
    int bits = 0;
    while ((1 << bits) < h_) ++bits;
    for (int i = 0; i < h_; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        rev_[i] = r;
    }
    buf_.resize(h_);
    fold_.resize(m_);
}

void Mdct::forward(const float *x, float *out) {
    // Fold the quarters (a, b, c, d) into (-c_r - d, a - b_r): the MDCT becomes a DCT-IV.
    const int q = m_ / 2;
    for (int n = 0; n < q; ++n) {
        fold_[n] = -x[3 * q - 1 - n] - x[3 * q + n];
        fold_[q + n] = x[n] - x[2 * q - 1 - n];
    }
    // DCT-IV through a complex FFT of m/2 points.
    for (int n = 0; n < h_; ++n) buf_[rev_[n]] = std::complex<float>(fold_[2 * n], fold_[m_ - 1 - 2 * n]) * pre_[n];
    // Iterative decimation-in-time stages: at size len the twiddle index j * h_ / len reuses the
    // single table of h_ / 2 roots.
    for (int len = 2; len <= h_; len <<= 1) {
        int half = len / 2, step = h_ / len;
        for (int i = 0; i < h_; i += len)
            for (int j = 0; j < half; ++j) {
                std::complex<float> t = buf_[i + j + half] * tw_[j * step];
                buf_[i + j + half] = buf_[i + j] - t;
                buf_[i + j] += t;
            }
    }
    // Undoes the packing: real parts fill the even outputs from the front, negated imaginary parts
    // the odd outputs from the back.
    for (int k = 0; k < h_; ++k) {
        std::complex<float> y = buf_[k] * post_[k];
        out[2 * k] = y.real();
        out[m_ - 1 - 2 * k] = -y.imag();
    }
}

// Power series summing ((x/2)^k / k!)^2, each term got from the last by the factor (x/2k)^2; it
// stops when a term falls below 1e-14 of the sum or after 59 terms.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-14 * sum) break;
    }
    return sum;
}

namespace {

// Rising half (n = 0 .. len-1) of a window of 2 len samples.
std::vector<float> rising_half(int len, int shape) {
    std::vector<float> w(len);
    if (shape == 0) {
        for (int n = 0; n < len; ++n) w[n] = static_cast<float>(std::sin(M_PI / (2.0 * len) * (n + 0.5)));
        return w;
    }
    // KBD: the square root of the running sum of a symmetric Kaiser kernel of len + 1 points over
    // its total, so the sums up to n and up to len-1-n add to the total and w[n]^2 + w[len-1-n]^2
    // = 1, as overlap-add needs.
    const double alpha = len == 1024 ? 4.0 : 6.0;
    std::vector<double> kernel(len + 1);
    double total = 0;
    for (int j = 0; j <= len; ++j) {
        double r = 2.0 * j / len - 1.0;
        kernel[j] = bessel_i0(M_PI * alpha * std::sqrt(std::max(0.0, 1.0 - r * r)));
        total += kernel[j];
    }
    double acc = 0;
    for (int n = 0; n < len; ++n) {
        acc += kernel[n];
        w[n] = static_cast<float>(std::sqrt(acc / total));
    }
    return w;
}

}  // namespace

Transform::Transform() : long_(2048), short_(256), tmp_(2048) {
    for (int s = 0; s < 2; ++s) {
        wl_[s] = rising_half(1024, s);
        ws_[s] = rising_half(128, s);
    }
}

void Transform::frame(const float *x, int seq, int prev_shape, int shape, float *coef) {
    const std::vector<float> &wl_prev = wl_[prev_shape], &wl = wl_[shape];
    const std::vector<float> &ws_prev = ws_[prev_shape], &ws = ws_[shape];
    // Eight 256-sample windows with a hop of 128 starting at 448, the last ending at 1600; only
    // the first takes the previous shape for its rising half.
    if (seq == EIGHT_SHORT) {
        for (int j = 0; j < 8; ++j) {
            const float *s = x + 448 + 128 * j;
            const std::vector<float> &left = j == 0 ? ws_prev : ws;
            for (int n = 0; n < 128; ++n) {
                tmp_[n] = s[n] * left[n];
                tmp_[255 - n] = s[255 - n] * ws[n];
            }
            short_.forward(tmp_.data(), coef + 128 * j);
        }
        return;
    }
    // Rising half.
    if (seq == LONG_STOP) {
        // The rising edge is a short window over 448..575, exactly where the previous frame's last
        // short window fell (1472..1599 there, minus the 1024 hop); zeros before it, flat after
        // it.
        for (int n = 0; n < 448; ++n) tmp_[n] = 0.0f;
        for (int n = 0; n < 128; ++n) tmp_[448 + n] = x[448 + n] * ws_prev[n];
        for (int n = 576; n < 1024; ++n) tmp_[n] = x[n];
    } else {
        for (int n = 0; n < 1024; ++n) tmp_[n] = x[n] * wl_prev[n];
    }
    // Falling half.
    if (seq == LONG_START) {
        // Mirrors LONG_STOP: flat up to 1471, a short falling edge over 1472..1599 matching the
        // next frame's first short window, then zeros.
        for (int n = 1024; n < 1472; ++n) tmp_[n] = x[n];
        for (int n = 0; n < 128; ++n) tmp_[1472 + n] = x[1472 + n] * ws[127 - n];
        for (int n = 1600; n < 2048; ++n) tmp_[n] = 0.0f;
    } else {
        // The long falling half is the rising half read backwards.
        for (int n = 0; n < 1024; ++n) tmp_[1024 + n] = x[1024 + n] * wl[1023 - n];
    }
    long_.forward(tmp_.data(), coef);
}

}  // namespace xhe
