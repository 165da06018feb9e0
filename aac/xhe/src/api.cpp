// The IIS_xHEAACEnc_* configuration and encoder calls.
#include <cmath>
#include <memory>
#include <new>

#include "encoder.h"
#include "loudness.h"
#include "tables.h"
#include "xheaacenc.h"

// Collects settings between Config_Open and Finalize; Finalize turns them into settings and
// rap_frames, which Open passes to the encoder. The loudness member is a plain pointer with no
// destructor, so deleting the config leaves that handle to the caller.
struct IIS_xHEAACEnc_Config {
    int32_t rate = 0;
    int32_t channels = 0;
    int rate_index = 0;
    int32_t bitrate_mode = 0;
    bool bitrate_set = false;
    int32_t bitrate = 0;
    int32_t rap_occurrence = 1;
    int32_t rap_interval_ms = 1000;
    int32_t stream_id = 0;
    bool live_set = false;
    float live_loudness = 0.0f;
    IIS_xHEAACEnc_LoudnessHandle loudness = nullptr;
    // A value of 0..99999 means the last Finalize succeeded, possibly with a warning. In that case
    // the Add calls refuse changes and Open accepts the config, while a failure code leaves the
    // config open to changes.
    int finalized = -1;  // result of the last Finalize, -1 before
    xhe::CoderSettings settings;
    int rap_frames = 0;
};

// Wraps xhe::Encoder behind the C handle type, constructed from the finalized settings and the RAP
// frame count.
struct IIS_xHEAACEnc_Encoder {
    explicit IIS_xHEAACEnc_Encoder(const xhe::CoderSettings &s, int rap) : enc(s, rap) {}
    xhe::Encoder enc;
};

namespace {

// Example: stereo at 44100 Hz gives lo = 2 * 12000 = 24000 and hi = 2 * 6 * 44100 = 529200 bit/s.
void bitrate_range(int32_t rate, int32_t channels, int32_t &lo, int32_t &hi) {
    lo = channels * (rate <= 24000 ? 8000 : rate <= 48000 ? 12000 : 16000);
    hi = channels * 6 * rate;
}

}  // namespace

int IIS_xHEAACEnc_Config_Open(IIS_xHEAACEnc_ConfigHandle *config, int32_t sample_rate, int32_t channel_mode) {
    if (!config) return IIS_XHEAACENC_ERR_NULL;
    *config = nullptr;
    // A negative index means the rate has no table entry.
    int idx = xhe::rate_index(sample_rate);
    if (idx < 0) return IIS_XHEAACENC_ERR_SAMPLE_RATE;
    if (channel_mode != 1 && channel_mode != 2) return IIS_XHEAACENC_ERR_CHANNEL_MODE;
    auto *c = new (std::nothrow) IIS_xHEAACEnc_Config;
    if (!c) return IIS_XHEAACENC_ERR_MEMORY;
    c->rate = sample_rate;
    c->channels = channel_mode;
    c->rate_index = idx;
    *config = c;
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Config_AddParamValueInt(IIS_xHEAACEnc_ConfigHandle c, int32_t param, int32_t value) {
    if (!c) return IIS_XHEAACENC_ERR_NULL;
    if (c->finalized >= 0 && c->finalized <= 99999) return IIS_XHEAACENC_ERR_FINALIZED;
    switch (param) {
    case IIS_XHEAACENC_PARAM_AOT:
        // Only 42 is accepted and nothing is stored; the transport parameter is handled the same
        // way with 4.
        return value == 42 ? IIS_XHEAACENC_OK : IIS_XHEAACENC_ERR_VALUE;
    case IIS_XHEAACENC_PARAM_BITRATE_MODE:
        if (value < 0 || value > 7) return IIS_XHEAACENC_ERR_VALUE;
        c->bitrate_mode = value;
        return IIS_XHEAACENC_OK;
    case IIS_XHEAACENC_PARAM_BITRATE: {
        int32_t lo, hi;
        bitrate_range(c->rate, c->channels, lo, hi);
        if (value < lo || value > hi) return IIS_XHEAACENC_ERR_VALUE;
        c->bitrate = value;
        c->bitrate_set = true;
        return IIS_XHEAACENC_OK;
    }
    case IIS_XHEAACENC_PARAM_TRANSPORT:
        return value == IIS_XHEAACENC_TRANSPORT_LOAS ? IIS_XHEAACENC_OK : IIS_XHEAACENC_ERR_VALUE;
    case IIS_XHEAACENC_PARAM_RAP_OCCURRENCE:
        if (value != 0 && value != 1) return IIS_XHEAACENC_ERR_VALUE;
        c->rap_occurrence = value;
        return IIS_XHEAACENC_OK;
    case IIS_XHEAACENC_PARAM_RAP_INTERVAL:
        if (value < 1 || value > 60000) return IIS_XHEAACENC_ERR_VALUE;
        c->rap_interval_ms = value;
        return IIS_XHEAACENC_OK;
    case IIS_XHEAACENC_PARAM_STREAM_ID:
        if (value < 0 || value > 65535) return IIS_XHEAACENC_ERR_VALUE;
        c->stream_id = value;
        return IIS_XHEAACENC_OK;
    default:
        return IIS_XHEAACENC_ERR_PARAM;
    }
}

int IIS_xHEAACEnc_Config_AddParamValueFloat(IIS_xHEAACEnc_ConfigHandle c, int32_t param, float value) {
    if (!c) return IIS_XHEAACENC_ERR_NULL;
    if (c->finalized >= 0 && c->finalized <= 99999) return IIS_XHEAACENC_ERR_FINALIZED;
    if (param != IIS_XHEAACENC_PARAM_LIVE_LOUDNESS) return IIS_XHEAACENC_ERR_PARAM;
    // The range the loudness metadata can carry; NaN fails the test.
    if (!(value >= -57.75f && value <= 6.0f)) return IIS_XHEAACENC_ERR_VALUE;
    c->live_loudness = value;
    c->live_set = true;
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Config_AddParamValuePointer(IIS_xHEAACEnc_ConfigHandle c, int32_t param, void *value) {
    if (!c) return IIS_XHEAACENC_ERR_NULL;
    if (c->finalized >= 0 && c->finalized <= 99999) return IIS_XHEAACENC_ERR_FINALIZED;
    if (param != IIS_XHEAACENC_PARAM_LOUDNESS_HANDLE) return IIS_XHEAACENC_ERR_PARAM;
    if (!value) return IIS_XHEAACENC_ERR_NULL;
    c->loudness = static_cast<IIS_xHEAACEnc_LoudnessHandle>(value);
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Config_Finalize(IIS_xHEAACEnc_ConfigHandle c) {
    if (!c) return IIS_XHEAACENC_ERR_NULL;
    int warning = IIS_XHEAACENC_OK;
    xhe::CoderSettings s;
    s.stream.rate = c->rate;
    s.stream.rate_index = c->rate_index;
    s.stream.channels = c->channels;
    s.stream.stream_id = c->stream_id;
    if (c->loudness) {
        IIS_xHEAACEnc_Loudness *h = c->loudness;
        // A loudness handle takes precedence over live loudness when both are given. It must match
        // the configuration's rate and channel mode, and must hold imported or measured data.
        if (h->rate != c->rate || h->channel_mode != c->channels) return c->finalized = IIS_XHEAACENC_ERR_LOUDNESS_MISMATCH;
        if (!h->imported && h->measured == 0) return c->finalized = IIS_XHEAACENC_ERR_NO_LOUDNESS;
        xhe::LoudnessValues v;
        int r = h->current(v);
        if (r != IIS_XHEAACENC_OK) return c->finalized = r;
        s.stream.program_loudness = static_cast<float>(v.integrated);
        // A true peak at or below -120 is treated as absent.
        s.stream.true_peak_present = v.true_peak > -120.0;
        s.stream.true_peak = static_cast<float>(v.true_peak);
    } else if (c->live_set) {
        s.stream.program_loudness = c->live_loudness;
    } else {
        return c->finalized = IIS_XHEAACENC_ERR_NO_LOUDNESS;
    }
    s.bitrate_mode = c->bitrate_mode;
    int32_t lo, hi;
    bitrate_range(c->rate, c->channels, lo, hi);
    // Constant bitrate without parameter 30 uses 64000 per channel, clamped to the allowed range.
    // For example, mono at 8000 Hz has lo 8000 and hi 48000, so the result is 48000 with warning
    // 1.
    if (c->bitrate_mode == 0 && !c->bitrate_set) {
        s.bitrate = std::min(std::max(64000 * c->channels, lo), hi);
        warning = IIS_XHEAACENC_WARN_DEFAULT_BITRATE;
    } else {
        // A variable mode still stores any given bitrate, but reports warning 2.
        s.bitrate = c->bitrate_set ? c->bitrate : 64000 * c->channels;
        if (c->bitrate_mode != 0 && c->bitrate_set) warning = IIS_XHEAACENC_WARN_BITRATE_IGNORED;
    }
    // Low rates code the top of the spectrum with SBR; the core then runs at half the rate.
    xhe::choose_sbr(s);
    const double frame_length = s.stream.sbr ? xhe::sbr::kFrameLength : 1024.0;
    // rap_frames stays 0 when only the first frame is a random access point.
    c->rap_frames = 0;
    if (c->rap_occurrence == 1) {
        // Frames between random access points, rounded to nearest: 1000 ms at 48000 Hz with
        // 1024-sample frames is 48000000 / 1024000 = 46.875, giving 47.
        long frames = std::lround(static_cast<double>(c->rap_interval_ms) * c->rate / (1000.0 * frame_length));
        // An interval under half a frame rounds to 0 and is raised to 1. For example, 1 ms at 8000
        // Hz gives 0.0078. The rounding warning shows only when no bitrate warning came first,
        // since one code is returned.
        if (frames < 1) {
            frames = 1;
            if (warning == IIS_XHEAACENC_OK) warning = IIS_XHEAACENC_WARN_RAP_ROUNDED;
        }
        c->rap_frames = static_cast<int>(frames);
    }
    // Settings are stored only after every check passed. Earlier failures return before this
    // point, keep the previous settings, and record their code in finalized.
    c->settings = s;
    return c->finalized = warning;
}

int IIS_xHEAACEnc_Config_Delete(IIS_xHEAACEnc_ConfigHandle c) {
    if (!c) return IIS_XHEAACENC_ERR_NULL;
    delete c;
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Open(IIS_xHEAACEnc_Handle *encoder, IIS_xHEAACEnc_ConfigHandle c) {
    if (!encoder || !c) return IIS_XHEAACENC_ERR_NULL;
    *encoder = nullptr;
    // Accepts warnings as well as success, matching the test in the Add calls.
    if (c->finalized < 0 || c->finalized > 99999) return IIS_XHEAACENC_ERR_NOT_FINALIZED;
    auto *e = new (std::nothrow) IIS_xHEAACEnc_Encoder(c->settings, c->rap_frames);
    if (!e) return IIS_XHEAACENC_ERR_MEMORY;
    *encoder = e;
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_GetParam(IIS_xHEAACEnc_Handle e, int32_t param, int32_t type, void *value, uint32_t size) {
    if (!e || !value) return IIS_XHEAACENC_ERR_NULL;
    // Both readable parameters are 32-bit integers, so only that type with size 4 is accepted.
    if (type != IIS_XHEAACENC_TYPE_INT || size != 4) return IIS_XHEAACENC_ERR_PARAM;
    int32_t v;
    if (param == IIS_XHEAACENC_PARAM_FRAME_SIZE)
        v = e->enc.frame_length();
    else if (param == IIS_XHEAACENC_PARAM_REQUIRED_SAMPLES)
        v = e->enc.required_samples();
    else
        return IIS_XHEAACENC_ERR_PARAM;
    *static_cast<int32_t *>(value) = v;
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_EncodeFrame(IIS_xHEAACEnc_Handle e, const float *samples, uint32_t count, uint8_t *out,
                              uint32_t *out_bytes, uint32_t out_size, IIS_xHEAACEnc_FrameInfo *info) {
    if (!e) return IIS_XHEAACENC_ERR_NULL;
    // An allocation failure inside the encoder comes back as IIS_XHEAACENC_ERR_MEMORY instead of
    // an exception crossing the C interface.
    try {
        return e->enc.encode(samples, count, out, out_bytes, out_size, info);
    } catch (const std::bad_alloc &) {
        return IIS_XHEAACENC_ERR_MEMORY;
    }
}

int IIS_xHEAACEnc_GetEncoderState(IIS_xHEAACEnc_Handle e, int32_t *state) {
    if (!e || !state) return IIS_XHEAACENC_ERR_NULL;
    *state = e->enc.state();
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Delete(IIS_xHEAACEnc_Handle e) {
    if (!e) return IIS_XHEAACENC_ERR_NULL;
    delete e;
    return IIS_XHEAACENC_OK;
}
