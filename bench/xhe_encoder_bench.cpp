// Encodes generated 48 kHz stereo audio at 128 kbit/s (or the bit rate given) with the xHE-AAC
// encoder library and reports the speed as a multiple of real time.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "xheaacenc.h"

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const int rate = 48000, channels = 2, bitrate = argc > 2 ? std::atoi(argv[2]) : 128000;
    const size_t frames = static_cast<size_t>(seconds * rate);
    // Music-like material: tones with vibrato over pink-ish noise, changing every few seconds.
    std::vector<float> pcm(frames * channels);
    std::mt19937 g(1);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    float lp[2] = {0, 0};
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / rate;
        double base = 110.0 * std::pow(2.0, static_cast<int>(t / 3.0) % 12 / 12.0);
        for (int c = 0; c < channels; ++c) {
            lp[c] = 0.95f * lp[c] + 0.05f * nd(g);
            double v = 0.05 * lp[c] * 8.0;
            for (int h = 1; h <= 6; ++h)
                v += 0.08 / h * std::sin(2 * M_PI * base * h * t + 0.3 * std::sin(2 * M_PI * 5 * t) + c);
            pcm[i * channels + c] = static_cast<float>(v);
        }
    }
    IIS_xHEAACEnc_ConfigHandle cfg = nullptr;
    IIS_xHEAACEnc_Handle enc = nullptr;
    if (IIS_xHEAACEnc_Config_Open(&cfg, rate, channels) || IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 30, bitrate) ||
        IIS_xHEAACEnc_Config_AddParamValueFloat(cfg, 1400, -23.0f) ||
        static_cast<unsigned>(IIS_xHEAACEnc_Config_Finalize(cfg)) > 99999u || IIS_xHEAACEnc_Open(&enc, cfg)) {
        std::fprintf(stderr, "encoder set-up failed\n");
        return 1;
    }
    IIS_xHEAACEnc_Config_Delete(cfg);
    std::vector<uint8_t> out(20480);
    IIS_xHEAACEnc_FrameInfo info;
    size_t pos = 0, bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int32_t want = 0, state = 0;
        IIS_xHEAACEnc_GetParam(enc, 290, 5, &want, 4);
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(want), pcm.size() - pos));
        uint32_t len = 0;
        if (IIS_xHEAACEnc_EncodeFrame(enc, n ? pcm.data() + pos : nullptr, n, out.data(), &len, 20480, &info)) {
            std::fprintf(stderr, "encode failed\n");
            return 1;
        }
        pos += n;
        bytes += len;
        IIS_xHEAACEnc_GetEncoderState(enc, &state);
        if (n == 0 && len == 0 && state == 4) break;
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    IIS_xHEAACEnc_Delete(enc);
    std::printf("audio %.1f s, encode %.2f s, %.1fx real time, %.1f kbit/s\n", seconds, elapsed, seconds / elapsed,
                bytes * 8.0 / seconds / 1000.0);
    return 0;
}
