// The encoder's input buffering and state machine around the frame coder.
#pragma once
#include <cstdint>
#include <vector>

#include "frame_coder.h"
#include "xheaacenc.h"

namespace xhe {

class Encoder {
public:
    Encoder(const CoderSettings &s, int rap_frames);
    int encode(const float *samples, uint32_t count, uint8_t *out, uint32_t *out_bytes, uint32_t out_size,
               IIS_xHEAACEnc_FrameInfo *info);
    int state() const { return state_; }
    int32_t required_samples() const { return ended_ ? 0 : 1024 * channels_; }
    int channels() const { return channels_; }

private:
    FrameCoder coder_;
    int channels_;
    int rap_frames_;  // 0: only the first frame
    std::vector<float> buf_[2];
    std::vector<uint8_t> frame_;
    uint64_t total_ = 0;      // input samples per channel
    uint64_t next_frame_ = 0;
    uint64_t last_frame_ = 0; // valid once ended_
    bool ended_ = false;
    int state_ = IIS_XHEAACENC_STATE_INIT;
};

}  // namespace xhe
