/*
 * Buffers interleaved float input into per-channel core buffers, either directly or through the
 * SBR encoder, which feeds the core at half the rate. Whenever kSpan samples are buffered,
 * FrameCoder codes one frame into a LOAS frame, and 1024 samples are dropped. A call with exactly
 * frame_length · channels samples keeps the input open; a shorter one or an empty one ends it.
 * After that, calls keep producing frames until last_frame_, so that the decoder delay is covered.
 * Every independent frame is also the one that carries the configuration.
 */
#include "encoder.h"

#include <algorithm>
#include <cstring>

namespace xhe {

namespace {
constexpr size_t kSpan = 3072;  // frame span (2048) plus look-ahead for block switching
}

Encoder::Encoder(const CoderSettings &s, int rap_frames)
    : coder_(s), channels_(s.stream.channels), rap_frames_(rap_frames) {
    if (s.stream.sbr) {
        sbr_ = std::make_unique<sbr::SbrEncoder>(s.sbr);
        frame_length_ = sbr::kFrameLength;
        delay_ = sbr::kDecoderDelay;
    }
    for (int c = 0; c < channels_; ++c) {
        buf_[c].reserve(kSpan + 1024);
        // Buffer already holds 1024 samples before the first input.
        buf_[c].assign(1024, 0.0f);  // frame 0 starts 1024 samples before the input
    }
}

int Encoder::encode(const float *samples, uint32_t count, uint8_t *out, uint32_t *out_bytes, uint32_t out_size,
                    IIS_xHEAACEnc_FrameInfo *info) {
    if (!out || !out_bytes || (count > 0 && !samples)) return IIS_XHEAACENC_ERR_NULL;
    if (out_size < IIS_XHEAACENC_MIN_OUTPUT_BYTES) return IIS_XHEAACENC_ERR_BUFFER_TOO_SMALL;
    if (count > 0 && ended_) return IIS_XHEAACENC_ERR_STATE;
    // Once ended, required_samples is 0, so any further samples are refused.
    if (count > static_cast<uint32_t>(required_samples())) return IIS_XHEAACENC_ERR_SAMPLE_COUNT;
    *out_bytes = 0;
    if (info) std::memset(info, 0, sizeof *info);

    // A last call may end inside a sample frame (a truncated input); its missing samples are
    // taken as zero so that nothing given is lost.
    const uint32_t frames = (count + static_cast<uint32_t>(channels_) - 1) / static_cast<uint32_t>(channels_);
    for (int c = 0; c < channels_; ++c) {
        std::vector<float> &b = in_[c];
        b.clear();
        for (uint32_t i = 0; i < frames; ++i) {
            const size_t at = static_cast<size_t>(i) * channels_ + c;
            float v = at < count ? samples[at] : 0.0f;
            // v != v is true only for NaN, which becomes 0; other values are clamped to ±1 and
            // scaled to the 16-bit range.
            v = v != v ? 0.0f : std::clamp(v, -1.0f, 1.0f);
            b.push_back(v * 32768.0f);
        }
        if (sbr_)
            sbr_->push(c, b.data(), b.size(), buf_[c]);
        else
            buf_[c].insert(buf_[c].end(), b.begin(), b.end());
    }
    total_ += frames;
    if (count == static_cast<uint32_t>(frame_length_ * channels_)) {
        state_ = IIS_XHEAACENC_STATE_FULL;
    } else if (count > 0) {
        state_ = IIS_XHEAACENC_STATE_PARTIAL;
        ended_ = true;
    } else {
        if (state_ != IIS_XHEAACENC_STATE_FLUSHED) state_ = IIS_XHEAACENC_STATE_FLUSHING;
        ended_ = true;
    }
    // The frame whose output ends the input.
    if (ended_) last_frame_ = (total_ + delay_ + static_cast<uint64_t>(frame_length_) - 1) / frame_length_ - 1;

    // Before the end a full span is required; after it, frames run through last_frame_ on whatever
    // is buffered.
    const bool due = ended_ ? next_frame_ <= last_frame_ : buf_[0].size() >= kSpan;
    if (sbr_ && due) {
        // Past the input the down-sampler and the SBR analysis run on silence.
        const std::vector<float> silence(static_cast<size_t>(frame_length_), 0.0f);
        while (buf_[0].size() < kSpan)
            for (int c = 0; c < channels_; ++c) sbr_->push(c, silence.data(), silence.size(), buf_[c]);
    }
    bool produced = false;
    if (due) {
        const float *span[2] = {nullptr, nullptr};
        for (int c = 0; c < channels_; ++c) {
            // Without SBR the missing tail is zero-padded in place.
            if (buf_[c].size() < kSpan) buf_[c].resize(kSpan, 0.0f);
            span[c] = buf_[c].data();
        }
        // Frame 0 is always independent; with rap_frames_ > 0, so is every multiple of it.
        auto is_rap = [&](uint64_t f) { return f == 0 || (rap_frames_ > 0 && f % static_cast<uint64_t>(rap_frames_) == 0); };
        const bool rap = is_rap(next_frame_);
        frame_.clear();
        if (sbr_) {
            BitWriter sbr_data;
            // The SBR encoder is also told whether the next frame is independent.
            sbr_->encode_frame(rap, is_rap(next_frame_ + 1), sbr_data);
            coder_.code(span, rap, rap, frame_, &sbr_data);
        } else {
            coder_.code(span, rap, rap, frame_);
        }
        if (frame_.size() > out_size) return IIS_XHEAACENC_ERR_BUFFER_TOO_SMALL;  // cannot happen: frames are capped
        std::memcpy(out, frame_.data(), frame_.size());
        *out_bytes = static_cast<uint32_t>(frame_.size());
        if (info) {
            info->bytes = *out_bytes;
            info->frame_number = static_cast<uint32_t>(next_frame_);
            info->independent = rap ? 1 : 0;
        }
        // Each frame advances the core input by 1024 samples.
        for (int c = 0; c < channels_; ++c) buf_[c].erase(buf_[c].begin(), buf_[c].begin() + 1024);
        ++next_frame_;
        produced = true;
    }
    // A flush call that produced nothing means the output is complete.
    if (count == 0 && !produced) state_ = IIS_XHEAACENC_STATE_FLUSHED;
    if (info) {
        info->samples_taken = count;
        info->delay = delay_;
    }
    return IIS_XHEAACENC_OK;
}

}  // namespace xhe
