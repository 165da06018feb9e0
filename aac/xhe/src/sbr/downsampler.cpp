#include "sbr/downsampler.h"

#include <cmath>

#include "mdct.h"

namespace xhe::sbr {

Downsampler::Downsampler() {
    // Windowed sinc with its cut-off at a quarter of the input rate; the Kaiser window's beta of 8
    // keeps the stop band (from about 0.28 of the rate) near 80 dB down, so that nothing folds
    // into the band the core codes.
    const double beta = 8.0;
    double taps[kHalfLength + 1];
    double sum = 0.5;
    for (int m = 1; m <= kHalfLength; m += 2) {
        const double r = static_cast<double>(m) / (kHalfLength + 1);
        const double w = bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
        taps[m] = std::sin(M_PI * m / 2.0) / (M_PI * m) * w;
        sum += 2.0 * taps[m];
    }
    // Unit gain at DC.
    centre_ = static_cast<float>(0.5 / sum);
    for (int m = 1; m <= kHalfLength; m += 2) taps_[m / 2] = static_cast<float>(taps[m] / sum);
    buf_.assign(kHalfLength, 0.0f);  // the silence before the first sample
}

void Downsampler::push(const float *in, size_t n, std::vector<float> &out) {
    buf_.insert(buf_.end(), in, in + n);
    // Core sample `next` needs input 2 next - K .. 2 next + K: buf_[0 .. 2K].
    const size_t span = 2 * kHalfLength + 1;
    size_t pos = 0;
    for (; pos + span <= buf_.size(); pos += 2) {
        const float *x = buf_.data() + pos + kHalfLength;
        float acc = 0.0f;
        for (int i = 0; i < (kHalfLength + 1) / 2; ++i) acc += taps_[i] * (x[-(2 * i + 1)] + x[2 * i + 1]);
        out.push_back(acc + centre_ * x[0]);
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace xhe::sbr
