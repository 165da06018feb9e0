// Codes one frame: block switching, transform, psychoacoustic model, stereo decision, rate
// control, the access unit and its LOAS frame.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "arith.h"
#include "config.h"
#include "layout.h"
#include "mdct.h"
#include "noise_fill.h"
#include "psy.h"
#include "quant.h"
#include "sbr/sbr_encoder.h"
#include "tns.h"

namespace xhe {

struct CoderSettings {
    sbr::Settings sbr;     // with stream.sbr
    StreamConfig stream;
    int bitrate_mode = 0;  // 0 constant, 1..7 variable
    int32_t bitrate = 64000;
    bool tns = true;  // off only to measure what temporal noise shaping brings
};

// Bits per second per channel the settings stand for (the equivalent of a variable mode).
double channel_bitrate(const CoderSettings &s);
// Codes low rates with SBR: sets stream.sbr, its header and the SBR settings from the rate,
// channels and bit rate.
void choose_sbr(CoderSettings &s);

class FrameCoder {
public:
    explicit FrameCoder(const CoderSettings &s);
    // span[ch]: 3072 samples in 16-bit units: the frame's 2048-sample span and 1024 samples
    // of look-ahead, at the core rate. sbr: the frame's SBR data (null without SBR), written after
    // the core's. Appends one LOAS frame to out.
    void code(const float *const *span, bool independent, bool with_config, std::vector<uint8_t> &out,
              const BitWriter *sbr = nullptr);

private:
    struct Channel {
        PsyChannel psy;
        ArithState arith;
        float coef[1024];
        float coded[1024];
        QuantInput qin;
        ChannelCode code;
        BandValues energy, thr;
        TnsData tns;
        NoiseBands noise;
    };
    int choose_sequence(const float *const *span, Layout &lay);
    void make_layout(Layout &lay, int sequence, int attack_window) const;
    void stereo_decision(const Layout &lay);
    int count_bits(const Layout &lay, int bw_sfb, float delta, bool independent);
    void code_channels(const Layout &lay, int bw_sfb, float delta);
    int write_access_unit(BitWriter &au, const Layout &lay, bool independent, int *last_arith_end,
                          const BitWriter *sbr);

    CoderSettings s_;
    const RateTable &table_;
    Transform transform_;
    Psy psy_;
    Tns tns_;
    int tns_bits_ = 0;
    int channels_;
    std::vector<std::unique_ptr<Channel>> ch_;
    int prev_sequence_ = ONLY_LONG;
    int prev_shape_ = 0;
    int shape_ = 0;
    bool first_frame_ = true;
    int ms_mask_ = 0;
    bool ms_used_[8][kMaxBands] = {};
    double avg_bits_;
    double reservoir_ = 0;  // saved bits
    double reservoir_max_;
    int bw_long_, bw_short_;  // coded lines
    float tilt_long_[kMaxBands], tilt_short_[kMaxBands];  // delta_weight per band, when tilt_
    bool tilt_ = false;
    float vbr_delta_ = 0;
    int last_delta_ = 0;
    double delta_avg_ = 0;  // the quality recent frames were coded at
    bool have_delta_avg_ = false;
};

}  // namespace xhe
