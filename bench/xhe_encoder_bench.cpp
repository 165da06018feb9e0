// Encodes generated 48 kHz stereo audio at 128 kbit/s (or the bit rate given) with the xHE-AAC
// encoder library and reports the speed as a multiple of real time.
// `notns IN.wav BITRATE OUT.loas` instead encodes a 16-bit WAV as `loaspack -l -24 -r BITRATE`
// does, but with TNS off through the library's internal settings: the quality bench's reference
// for what TNS does to pre-echo.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "encoder.h"
#include "tables.h"
#include "wav_input.h"
#include "xheaacenc.h"

namespace {

// Accepts only mono or stereo 16-bit PCM at a rate xhe::rate_index knows. It reads every sample
// into interleaved floats in [-1, 1), encodes with TNS off, and writes the output of every call
// back to back.
int encode_without_tns(const char *in_path, int32_t bitrate, const char *out_path) {
    wav_input *wav = wav_input_open(in_path);
    int32_t format = 0, channels = 0, rate = 0, bits = 0;
    if (!wav || !wav_input_query(wav, &format, &channels, &rate, &bits, nullptr) || format != 1 || bits != 16 ||
        channels < 1 || channels > 2 || xhe::rate_index(rate) < 0) {
        std::fprintf(stderr, "%s: not a mono or stereo 16-bit WAV at a supported rate\n", in_path);
        if (wav) wav_input_close(wav);
        return 1;
    }
    std::vector<float> pcm;
    int16_t chunk[4096];
    for (int64_t n; (n = wav_input_read(wav, chunk, sizeof chunk)) > 0;)
        for (int64_t i = 0; i < n / 2; ++i) pcm.push_back(chunk[i] / 32768.0f);
    // The failure flag is read before the input is closed.
    const bool failed = wav_input_failed(wav);
    wav_input_close(wav);
    if (failed) {
        std::fprintf(stderr, "%s: read failed\n", in_path);
        return 1;
    }
    // What the public interface makes of loaspack's settings: live loudness -24, a random access
    // point every second.
    xhe::CoderSettings s;
    s.stream.rate = rate;
    s.stream.rate_index = xhe::rate_index(rate);
    s.stream.channels = channels;
    s.stream.program_loudness = -24.0f;
    s.bitrate = bitrate;
    s.tns = false;
    // Called after rate, channel count and bit rate are filled in. The frame length is
    // sbr::kFrameLength with SBR, else 1024.
    xhe::choose_sbr(s);
    const int frame_length = s.stream.sbr ? xhe::sbr::kFrameLength : 1024;
    // The second argument is frames per second, rounded and at least 1: 48000/1024 = 46.875 gives
    // 47.
    xhe::Encoder e(s, static_cast<int>(std::max(1L, std::lround(static_cast<double>(rate) / frame_length))));
    std::vector<uint8_t> out(IIS_XHEAACENC_MIN_OUTPUT_BYTES), loas;
    for (size_t pos = 0;;) {
        // Each call gets at most required_samples() samples. Once the input is used up, calls pass
        // null and 0 to flush.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(e.required_samples()), pcm.size() - pos));
        uint32_t len = 0;
        if (e.encode(n ? pcm.data() + pos : nullptr, n, out.data(), &len, static_cast<uint32_t>(out.size()), nullptr)) {
            std::fprintf(stderr, "encode failed\n");
            return 1;
        }
        pos += n;
        loas.insert(loas.end(), out.begin(), out.begin() + len);
        // Ends only when an empty call yields no bytes and the encoder reports flushed.
        if (n == 0 && len == 0 && e.state() == IIS_XHEAACENC_STATE_FLUSHED) break;
    }
    FILE *f = std::fopen(out_path, "wb");
    if (!f || std::fwrite(loas.data(), 1, loas.size(), f) != loas.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "%s: write failed\n", out_path);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && !std::strcmp(argv[1], "notns")) {
        if (argc != 5) {
            std::fprintf(stderr, "usage: %s notns IN.wav BITRATE OUT.loas\n", argv[0]);
            return 2;
        }
        return encode_without_tns(argv[2], std::atoi(argv[3]), argv[4]);
    }
    // Defaults: 600 s of audio at 128000 bit/s.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const int rate = 48000, channels = 2, bitrate = argc > 2 ? std::atoi(argv[2]) : 128000;
    const size_t frames = static_cast<size_t>(seconds * rate);
    // Music-like material: tones with vibrato over pink-ish noise, changing every few seconds.
    std::vector<float> pcm(frames * channels);
    // A fixed seed gives the same audio on every run, so timings compare.
    std::mt19937 g(1);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    float lp[2] = {0, 0};
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / rate;
        // The base note rises a semitone every 3 s from 110 Hz and wraps after 12 steps, i.e.
        // every 36 s.
        double base = 110.0 * std::pow(2.0, static_cast<int>(t / 3.0) % 12 / 12.0);
        for (int c = 0; c < channels; ++c) {
            // A one-pole low-pass of white noise, kept separately per channel.
            lp[c] = 0.95f * lp[c] + 0.05f * nd(g);
            double v = 0.05 * lp[c] * 8.0;
            for (int h = 1; h <= 6; ++h)
                v += 0.08 / h * std::sin(2 * M_PI * base * h * t + 0.3 * std::sin(2 * M_PI * 5 * t) + c);
            pcm[i * channels + c] = static_cast<float>(v);
        }
    }
    IIS_xHEAACEnc_ConfigHandle cfg = nullptr;
    IIS_xHEAACEnc_Handle enc = nullptr;
    // Chained with ||, so the first nonzero result stops set-up. Finalize counts as failing only
    // above 99999.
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
    // Timing covers the encode loop only, not the signal generation or the set-up.
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int32_t want = 0, state = 0;
        // want receives a 4-byte value, used as the number of samples to pass next.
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
        // Ends only after an empty call yields no bytes and the state reads 4.
        if (n == 0 && len == 0 && state == 4) break;
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    IIS_xHEAACEnc_Delete(enc);
    // The bit rate is the output bytes over the audio's duration, not over the encode time.
    std::printf("audio %.1f s, encode %.2f s, %.1fx real time, %.1f kbit/s\n", seconds, elapsed, seconds / elapsed,
                bytes * 8.0 / seconds / 1000.0);
    return 0;
}
