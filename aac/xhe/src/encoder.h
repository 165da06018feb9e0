// The encoder's input buffering and state machine around the frame coder.
#pragma once
#include <cstdint>
#include <vector>

#include "frame_coder.h"
#include "sbr/sbr_encoder.h"
#include "xheaacenc.h"

namespace xhe {

class Encoder {
public:
    Encoder(const CoderSettings &s, int rap_frames);
    int encode(const float *samples, uint32_t count, uint8_t *out, uint32_t *out_bytes, uint32_t out_size,
               IIS_xHEAACEnc_FrameInfo *info);
    int state() const { return state_; }
    int32_t required_samples() const { return ended_ ? 0 : frame_length_ * channels_; }
    int channels() const { return channels_; }
    int32_t frame_length() const { return frame_length_; }

private:
    FrameCoder coder_;
    int channels_;
    int rap_frames_;  // 0: only the first frame
    int32_t frame_length_ = 1024;  // input samples per channel and frame
    uint32_t delay_ = 1024;        // decoder output delay
    std::unique_ptr<sbr::SbrEncoder> sbr_;  // feeds the core at half the rate
    std::vector<float> in_[2];     // one call's input per channel
    std::vector<float> buf_[2];    // core input
    std::vector<uint8_t> frame_;
    uint64_t total_ = 0;      // input samples per channel
    uint64_t next_frame_ = 0;
    uint64_t last_frame_ = 0; // valid once ended_
    bool ended_ = false;
    int state_ = IIS_XHEAACENC_STATE_INIT;
};

}  // namespace xhe
