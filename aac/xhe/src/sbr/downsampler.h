// 2:1 down-sampler for the core: a linear-phase half-band low-pass whose delay is taken back by
// look-ahead, so that core sample n stands for input sample 2n.
#pragma once
#include <cstddef>
#include <vector>

namespace xhe::sbr {

class Downsampler {
public:
    static constexpr int kHalfLength = 47;  // input samples of look-ahead (odd: the outer taps are not zero)

    Downsampler();
    // Takes n input samples and appends every core sample they complete to out.
    void push(const float *in, size_t n, std::vector<float> &out);

private:
    float centre_;                       // h[0]
    float taps_[(kHalfLength + 1) / 2];  // h[1], h[3], ..., h[kHalfLength]
    std::vector<float> buf_;             // input from sample 2 * next - kHalfLength on
};

}  // namespace xhe::sbr
