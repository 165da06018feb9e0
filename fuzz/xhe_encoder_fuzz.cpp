// The xHE-AAC encoder library driven by arbitrary configurations and call sequences, with
// arbitrary sample values: raw floats from the input (NaN, infinities, denormals), full-scale
// square waves, constants, silence, bursts with sharp onsets and sparse tones (for TNS and
// noise filling). Every call must return a result code, never crash, and no frame may be larger
// than the output buffer the library asks for.
#include "xheaacenc.h"
#include "xhe_fuzz_input.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace {

void fill(fuzz_input& in, std::vector<float>& samples, uint8_t kind)
{
    switch (kind % 8) {
    case 6: {
        // Decaying bursts with sharp onsets over a quiet floor: TNS, short windows.
        unsigned period = 64 + in.byte() * 8u;
        float decay = 1.0f / (4.0f + in.byte()), level = (1 + in.byte()) / 256.0f;
        uint32_t noise = in.u32() | 1u;
        for (size_t i = 0; i < samples.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            float white = static_cast<int32_t>(noise) / 2147483648.0f;
            samples[i] = white * (0.001f + level * std::exp(-decay * static_cast<float>(i % period)));
        }
        break;
    }
    case 7: {
        // A few tones with clean gaps between them, some above where noise filling starts.
        float freq[4], amp[4];
        for (int t = 0; t < 4; ++t) {
            freq[t] = (1 + in.byte()) / 512.0f;  // cycles per sample
            amp[t] = in.byte() / 1024.0f;
        }
        for (size_t i = 0; i < samples.size(); ++i) {
            float v = 0.0f;
            for (int t = 0; t < 4; ++t) v += amp[t] * std::sin(6.2831853f * freq[t] * static_cast<float>(i));
            samples[i] = v;
        }
        break;
    }
    case 0:
        for (float& s : samples) s = in.raw_float();
        break;
    case 1: {  // full-scale square wave, period from the input
        unsigned half = 1 + in.byte() % 64;
        float level = in.byte() & 1 ? 1.0f : -1.0f;
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i / half) % 2 ? -level : level;
        break;
    }
    case 2: {
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), 1.0f, -1.0f, 0.0f,
                                  std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max(), 0.99999994f};
        for (float& s : samples) s = specials[in.byte() % 10];
        break;
    }
    case 3: {
        float v = in.raw_float();
        for (float& s : samples) s = v;
        break;
    }
    case 4:  // samples as 8-bit values, cheap for the fuzzer to shape
        for (float& s : samples) s = static_cast<int8_t>(in.byte()) / 128.0f;
        break;
    default:
        for (float& s : samples) s = 0.0f;
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16) return -1;
    fuzz_input in{data, size};
    uint8_t setup = in.byte();
    int32_t rate = xhe_rates[(setup & 15) % 13];
    int32_t mode = setup & 16 ? 2 : 1;

    IIS_xHEAACEnc_ConfigHandle config;
    if (IIS_xHEAACEnc_Config_Open(&config, rate, mode) != IIS_XHEAACENC_OK) std::abort();
    IIS_xHEAACEnc_LoudnessHandle loudness = nullptr;

    // Configuration calls, any number and order, with raw values; then Finalize.
    for (int n = in.byte() % 8; n > 0; --n) {
        uint8_t op = in.byte();
        switch (op % 8) {
        case 0:
            IIS_xHEAACEnc_Config_AddParamValueInt(config, IIS_XHEAACENC_PARAM_BITRATE_MODE, op >> 3);
            break;
        case 1:
            // Any bit rate, or one of the low ones coded with SBR.
            IIS_xHEAACEnc_Config_AddParamValueInt(
                config, IIS_XHEAACENC_PARAM_BITRATE,
                op & 8 ? mode * static_cast<int32_t>(8000 + in.u32() % 32000)
                       : static_cast<int32_t>(in.u32() % (2 * 6 * 96000 + 1)));
            break;
        case 2:
            IIS_xHEAACEnc_Config_AddParamValueInt(config, IIS_XHEAACENC_PARAM_RAP_OCCURRENCE, (op >> 3) & 1);
            IIS_xHEAACEnc_Config_AddParamValueInt(config, IIS_XHEAACENC_PARAM_RAP_INTERVAL,
                                                  static_cast<int32_t>(in.u32() % 70000));
            break;
        case 3:
            IIS_xHEAACEnc_Config_AddParamValueInt(config, IIS_XHEAACENC_PARAM_STREAM_ID,
                                                  static_cast<int32_t>(in.u32()));
            break;
        case 4:
            IIS_xHEAACEnc_Config_AddParamValueFloat(config, IIS_XHEAACENC_PARAM_LIVE_LOUDNESS,
                                                    op & 8 ? in.raw_float() : -57.75f + (in.byte() % 64));
            break;
        case 6:
            // Finalizing early: a usable configuration takes no more changes.
            if (IIS_xHEAACEnc_Config_Finalize(config) <= 99999 &&
                IIS_xHEAACEnc_Config_AddParamValueInt(config, IIS_XHEAACENC_PARAM_STREAM_ID, 1) !=
                    IIS_XHEAACENC_ERR_FINALIZED)
                std::abort();
            break;
        case 7: {
            // Any parameter number with any value, through each typed call.
            int32_t param = static_cast<int32_t>(in.u32());
            IIS_xHEAACEnc_Config_AddParamValueInt(config, param, static_cast<int32_t>(in.u32()));
            IIS_xHEAACEnc_Config_AddParamValueFloat(config, param, in.raw_float());
            break;
        }
        default: {
            // A measured loudness handle, possibly for another format.
            if (loudness) break;
            IIS_xHEAACEnc_LoudnessSettings settings{};
            settings.sample_rate = op & 8 ? rate : xhe_rates[in.byte() % 13];
            settings.channel_mode = op & 16 ? mode : 3 - mode;
            if (IIS_xHEAACEnc_Loudness_Open(&loudness, &settings) != IIS_XHEAACENC_OK) std::abort();
            std::vector<float> samples(in.byte() * 16u);
            fill(in, samples, in.byte());
            IIS_xHEAACEnc_Loudness_Measure(loudness, samples.data(), static_cast<uint32_t>(samples.size()));
            IIS_xHEAACEnc_Config_AddParamValuePointer(config, IIS_XHEAACENC_PARAM_LOUDNESS_HANDLE, loudness);
            break;
        }
        }
    }
    int finalized = IIS_xHEAACEnc_Config_Finalize(config);
    IIS_xHEAACEnc_Handle encoder = nullptr;
    int opened = IIS_xHEAACEnc_Open(&encoder, config);
    if ((finalized <= 99999) != (opened == IIS_XHEAACENC_OK)) std::abort();
    IIS_xHEAACEnc_Config_Delete(config);

    if (encoder) {
        std::vector<uint8_t> out(IIS_XHEAACENC_MIN_OUTPUT_BYTES + 16);
        std::vector<float> samples;
        for (int calls = 0; calls < 12 && !in.empty(); ++calls) {
            uint8_t op = in.byte();
            int32_t required = 0;
            if (IIS_xHEAACEnc_GetParam(encoder, IIS_XHEAACENC_PARAM_REQUIRED_SAMPLES, IIS_XHEAACENC_TYPE_INT,
                                       &required, 4) != IIS_XHEAACENC_OK)
                std::abort();
            uint32_t count;
            switch (op >> 5) {
            case 0:
                count = 0;  // flushing call
                break;
            case 1:  // any count, mostly wrong ones
                count = in.byte() * 9u;
                break;
            case 2:  // a partial last frame
                count = required > 0 ? static_cast<uint32_t>(in.u32() % static_cast<uint32_t>(required)) : 0;
                break;
            default:
                count = static_cast<uint32_t>(required);
                break;
            }
            samples.assign(count, 0.0f);
            fill(in, samples, op);
            if ((op & 0x16) == 0x16) {
                // Missing output arguments are refused, and change nothing.
                IIS_xHEAACEnc_FrameInfo info;
                uint32_t bytes;
                if (IIS_xHEAACEnc_EncodeFrame(encoder, samples.data(), count, nullptr, &bytes, 8194, &info) !=
                        IIS_XHEAACENC_ERR_NULL ||
                    IIS_xHEAACEnc_EncodeFrame(encoder, samples.data(), count, out.data(), nullptr, 8194, &info) !=
                        IIS_XHEAACENC_ERR_NULL)
                    std::abort();
                int32_t value;
                IIS_xHEAACEnc_GetParam(encoder, static_cast<int32_t>(in.u32()), IIS_XHEAACENC_TYPE_INT, &value, 4);
            }
            uint32_t out_size = op & 8 ? static_cast<uint32_t>(out.size()) : IIS_XHEAACENC_MIN_OUTPUT_BYTES - (op & 1);
            uint32_t bytes = 0xdeadbeef;
            IIS_xHEAACEnc_FrameInfo info;
            int r = IIS_xHEAACEnc_EncodeFrame(encoder, count ? samples.data() : nullptr, count, out.data(), &bytes,
                                              out_size, &info);
            if (r == IIS_XHEAACENC_OK && (bytes > out_size || bytes != info.bytes)) std::abort();
            int32_t state;
            IIS_xHEAACEnc_GetEncoderState(encoder, &state);
            if (state < IIS_XHEAACENC_STATE_INIT || state > IIS_XHEAACENC_STATE_FLUSHED) std::abort();
        }
        IIS_xHEAACEnc_Delete(encoder);
    }
    if (loudness) IIS_xHEAACEnc_Loudness_Delete(loudness);
    return 0;
}
