// Forward MDCT (scaled as the decoders' inverse expects) and the sine windows of the four
// window sequences.
#pragma once
#include <complex>
#include <vector>

namespace xhe {

enum WindowSequence { ONLY_LONG = 0, LONG_START = 1, EIGHT_SHORT = 2, LONG_STOP = 3 };

// Zeroth-order modified Bessel function of the first kind, for Kaiser windows.
double bessel_i0(double x);

class Mdct {
public:
    explicit Mdct(int window_length);  // 2048 or 256
    // in: window_length windowed samples; out: window_length / 2 coefficients.
    void forward(const float *in, float *out);

private:
    int m_, h_;
    std::vector<std::complex<float>> pre_, post_, tw_, buf_;
    std::vector<int> rev_;
    std::vector<float> fold_;
};

class Transform {
public:
    Transform();
    // span: 2048 samples of the frame span; coef: 1024 coefficients (8 x 128 for EIGHT_SHORT).
    // The rising half takes the previous frame's window shape, the rest this frame's
    // (0 sine, 1 KBD).
    void frame(const float *span, int sequence, int prev_shape, int shape, float *coef);

private:
    Mdct long_, short_;
    std::vector<float> wl_[2], ws_[2], tmp_;
};

}  // namespace xhe
