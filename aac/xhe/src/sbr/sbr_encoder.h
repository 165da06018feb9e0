// SBR encoder of one channel element: feeds the core through the 2:1 down-sampler, analyses the
// full-rate input with the QMF bank and writes each frame's UsacSbrData: time grid (with
// transients), envelopes, noise floors, inverse filtering, stereo coupling.
#pragma once
#include <complex>
#include <cstdint>
#include <vector>

#include "bitwriter.h"
#include "sbr/bitstream.h"
#include "sbr/downsampler.h"
#include "sbr/freq_tables.h"
#include "sbr/qmf.h"

namespace xhe::sbr {

struct Settings {
    int32_t rate = 48000;  // output rate; the core runs at half of it
    int channels = 2;
    Header header;
    int amp_res = 1;       // bs_amp_res
    int envelopes = 2;     // envelopes of a frame without transient (1 or 2)
    int short_low_res = 0; // envelopes shorter than this many slots use the low resolution
};

// Whether a stream of this rate, channel count and bit rate per channel is coded with SBR, and
// with which settings.
bool choose_settings(int32_t rate, int channels, double channel_bitrate, Settings &s);

// Upper edge of the band the core codes.
double crossover_hz(const Settings &s);

// Output samples per frame and the decoders' delay with SBR.
constexpr int kFrameLength = 2048;
constexpr int kDecoderDelay = 3010;

class SbrEncoder {
public:
    explicit SbrEncoder(const Settings &s);
    const FreqTables &tables() const { return t_; }
    // Full-rate input of channel ch in 16-bit units; appends the core samples it completes.
    void push(int ch, const float *in, size_t n, std::vector<float> &core);
    // UsacSbrData of the next frame. next_independent: the frame after it is a random access
    // point, whose grid must start at the frame border.
    void encode_frame(bool independent, bool next_independent, BitWriter &w);

private:
    static constexpr int kRing = 256;  // QMF slots kept

    struct Channel {
        Downsampler down;
        QmfAnalysis qmf;
        std::vector<float> pending;  // input not yet analysed
        std::vector<std::complex<float>> slots;  // kRing x 64
        int64_t analysed = 0;        // slots analysed
        History history;
        int invf[kMaxNoiseBands] = {};
        bool sine[kMaxMaster] = {};       // sinusoids of the last frame
        bool candidate[kMaxMaster] = {};  // tones seen in the last frame
        int amp_res = -1;            // effective resolution of the last frame
    };
    // Tile and tonality measures of one channel and frame.
    struct Analysis {
        double env[kMaxEnvelopes][kMaxMaster];  // energy per QMF sample, as the decoder should output it
        double q[2][kMaxNoiseBands];            // noise-to-signal ratio per noise envelope and band
        int invf[kMaxNoiseBands];
        bool sine[kMaxMaster];                  // additional sinusoid per high-resolution band
    };

    const std::complex<float> *slot(int c, int64_t q) const;
    int find_transient(int start) const;
    Grid make_grid(int start, int transient, bool end_at_border) const;
    void analyse(int c, const Grid &g, Analysis &a);
    void tonality(int c, int k, int64_t q0, int64_t q1, double &energy, double &residual) const;
    void quantise(const Analysis *a, const Grid &g, bool coupling, ElementData &d) const;
    int choose_directions(ElementData &d, bool independent) const;
    double envelope_error(const Analysis *a, const Grid &g, const ElementData &d) const;

    Settings s_;
    FreqTables t_;
    std::vector<Channel> ch_;
    int64_t frame_ = 0;
    int start_ = 0;         // first border of the next frame
    bool prev_coupling_ = false;
    int last_amp_res_ = -1;  // bs_amp_res last sent
    std::complex<float> zeros_[kQmfBands] = {};
};

}  // namespace xhe::sbr
