// The encoder library's loudness data import on arbitrary blocks. First byte: bits 0-3 the
// handle's sample rate (of the 13), bit 4 stereo, bit 5 the block is made consistent (rate,
// channel mode, size and checksum fields set to match) so that its values are what is tested,
// bit 6 the block comes from measuring the input as samples and exporting instead. A block that
// imports must configure an encoder that codes a frame; an exported block must import again.
#include "xheaacenc.h"
#include "xhe_fuzz_input.h"

#include <cstdlib>
#include <vector>

namespace {

uint32_t crc32(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_le(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void encode_with(IIS_xHEAACEnc_LoudnessHandle loudness, int32_t rate, int32_t mode)
{
    IIS_xHEAACEnc_ConfigHandle config;
    if (IIS_xHEAACEnc_Config_Open(&config, rate, mode) != IIS_XHEAACENC_OK) std::abort();
    IIS_xHEAACEnc_Config_AddParamValuePointer(config, IIS_XHEAACENC_PARAM_LOUDNESS_HANDLE, loudness);
    int r = IIS_xHEAACEnc_Config_Finalize(config);
    if (r > 99999) std::abort();  // a block that imported is usable
    IIS_xHEAACEnc_Handle encoder;
    if (IIS_xHEAACEnc_Open(&encoder, config) != IIS_XHEAACENC_OK) std::abort();
    IIS_xHEAACEnc_Config_Delete(config);
    std::vector<float> silence(1024 * static_cast<size_t>(mode));
    std::vector<uint8_t> out(IIS_XHEAACENC_MIN_OUTPUT_BYTES);
    uint32_t bytes;
    IIS_xHEAACEnc_FrameInfo info;
    for (int i = 0; i < 3; ++i)
        IIS_xHEAACEnc_EncodeFrame(encoder, silence.data(), static_cast<uint32_t>(silence.size()), out.data(), &bytes,
                                  static_cast<uint32_t>(out.size()), &info);
    IIS_xHEAACEnc_EncodeFrame(encoder, nullptr, 0, out.data(), &bytes, static_cast<uint32_t>(out.size()), &info);
    IIS_xHEAACEnc_Delete(encoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16) return -1;
    uint8_t flags = data[0];
    int32_t rate = xhe_rates[(flags & 15) % 13];
    int32_t mode = flags & 16 ? 2 : 1;
    std::vector<uint8_t> block(data + 1, data + size);

    IIS_xHEAACEnc_LoudnessSettings settings{};
    settings.sample_rate = rate;
    settings.channel_mode = mode;
    IIS_xHEAACEnc_LoudnessHandle loudness;
    if (IIS_xHEAACEnc_Loudness_Open(&loudness, &settings) != IIS_XHEAACENC_OK) std::abort();

    if (flags & 64) {
        // Arbitrary sample values, split into calls of arbitrary length.
        fuzz_input in{block.data(), block.size()};
        std::vector<float> samples;
        while (!in.empty()) {
            samples.assign(in.byte() % 9, 0.0f);
            for (float& s : samples) s = in.raw_float();
            if (IIS_xHEAACEnc_Loudness_Measure(loudness, samples.data(), static_cast<uint32_t>(samples.size())) != 0)
                break;
        }
        uint8_t* exported;
        uint32_t length;
        if (IIS_xHEAACEnc_Loudness_Export(loudness, &exported, &length) == IIS_XHEAACENC_OK) {
            IIS_xHEAACEnc_LoudnessHandle again;
            if (IIS_xHEAACEnc_Loudness_Open(&again, &settings) != IIS_XHEAACENC_OK) std::abort();
            // A block the library wrote itself must read back.
            if (IIS_xHEAACEnc_Loudness_Import(again, exported, length) != IIS_XHEAACENC_OK) std::abort();
            encode_with(again, rate, mode);
            IIS_xHEAACEnc_Loudness_Delete(again);
        }
    } else {
        if ((flags & 32) && block.size() >= 52) {
            block.resize(52);
            std::memcpy(block.data(), "XHEL", 4);
            put_le(&block[4], 1, 2);
            put_le(&block[6], 52, 2);
            put_le(&block[8], static_cast<uint32_t>(rate), 4);
            put_le(&block[12], static_cast<uint32_t>(mode), 4);
            put_le(&block[48], crc32(block.data(), 48), 4);
        }
        if (IIS_xHEAACEnc_Loudness_Import(loudness, block.data(), static_cast<uint32_t>(block.size())) ==
            IIS_XHEAACENC_OK)
            encode_with(loudness, rate, mode);
    }
    IIS_xHEAACEnc_Loudness_Delete(loudness);
    return 0;
}
