// The encoder's 64-band complex QMF analysis, scaled so that its band energies are the ones a
// decoder's analysis of the core output compares the transmitted envelopes with.
#pragma once
#include <complex>

namespace xhe::sbr {

constexpr int kQmfBands = 64;

class QmfAnalysis {
public:
    QmfAnalysis();
    // Analyses one slot: 64 new input samples (oldest first) into 64 subband values.
    void slot(const float *in, std::complex<float> *out);

private:
    void fft128(float *re, float *im) const;

    float history_[640] = {};  // oldest first
    float window_[640];        // the prototype in history order
    float pre_re_[128], pre_im_[128], post_re_[64], post_im_[64], tw_re_[64], tw_im_[64];
    int bitrev_[128];
};

}  // namespace xhe::sbr
