// Pre-echo with and without TNS: encodes a 16-bit WAV with the xHE-AAC encoder library twice,
// the second time with TNS off through the library's internal settings, decodes both with
// fdk-aac and prints the error energy in the 5 ms before each onset of the original.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "encoder.h"
#include "tables.h"
#include "xhe_test_util.h"

namespace {

// Chunks are walked from byte 12. fmt must come before data, since reaching data returns at once
// and needs the channels and rate already set. Only PCM (format 1) at 16 bits is accepted.
bool read_wav(const char *path, std::vector<float> &pcm, int &rate, int &channels) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4)) return false;
    for (size_t p = 12; p + 8 <= d.size();) {
        const size_t len = u32(p + 4);
        if (!std::memcmp(&d[p], "fmt ", 4) && p + 24 <= d.size()) {
            channels = static_cast<int>(u16(p + 10));
            rate = static_cast<int>(u32(p + 12));
            if (u16(p + 8) != 1 || u16(p + 22) != 16) return false;
        } else if (!std::memcmp(&d[p], "data", 4)) {
            // The data length is clamped to the bytes actually present, and samples are kept
            // interleaved, scaled by 1/32768 into [-1, 1).
            const size_t n = std::min(len, d.size() - p - 8) / 2;
            pcm.resize(n);
            for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(u16(p + 8 + 2 * i)) / 32768.0f;
            return channels > 0 && rate > 0;
        }
        // Chunks of odd length are followed by one pad byte.
        p += 8 + len + (len & 1);
    }
    return false;
}

std::vector<uint8_t> encode(const std::vector<float> &pcm, int rate, int channels, int bitrate, bool tns) {
    xhe::CoderSettings s;
    s.stream.rate = rate;
    s.stream.rate_index = xhe::rate_index(rate);
    s.stream.channels = channels;
    s.bitrate = bitrate;
    s.tns = tns;
    xhe::Encoder e(s, 0);
    std::vector<uint8_t> out(IIS_XHEAACENC_MIN_OUTPUT_BYTES), loas;
    for (size_t pos = 0;;) {
        // Each call gets the number of samples the encoder asks for, or what is left. At the end,
        // n is 0 and a null input asks the encoder to flush.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(e.required_samples()), pcm.size() - pos));
        uint32_t len = 0;
        // A nonzero return ends encoding with the bytes gathered so far.
        if (e.encode(n ? pcm.data() + pos : nullptr, n, out.data(), &len, static_cast<uint32_t>(out.size()), nullptr)) break;
        pos += n;
        loas.insert(loas.end(), out.begin(), out.begin() + len);
        // The loop ends once a flush call yields no more bytes.
        if (n == 0 && len == 0) break;
    }
    return loas;
}

// Onsets: 2.5 ms blocks of the differentiated mix whose energy jumps 8-fold over the 20 ms
// before, at least 50 ms apart.
std::vector<size_t> onsets(const std::vector<float> &pcm, int rate, int channels) {
    // block is 2.5 ms: rate/400, e.g. 120 samples at 48 kHz. Samples past the last whole block are
    // left out.
    const size_t block = static_cast<size_t>(rate / 400), frames = pcm.size() / channels;
    std::vector<double> e(frames / block, 0.0);
    for (size_t i = 1; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const double d = pcm[i * channels + c] - pcm[(i - 1) * channels + c];
            if (i / block < e.size()) e[i / block] += d * d;
        }
    std::vector<size_t> out;
    // Starting at block 8 gives every tested block 8 blocks (20 ms) of history.
    for (size_t b = 8; b < e.size(); ++b) {
        double before = 0;
        for (size_t j = b - 8; j < b; ++j) before += e[j];
        // 8.0 * before / 8 equals the 8-block sum, i.e. 8 times their mean energy. The 1e-4 *
        // block floor keeps quiet passages out. (distance) * 20 > rate keeps onsets more than 50
        // ms apart, e.g. more than 2400 samples at 48 kHz.
        if (e[b] > 8.0 * before / 8 && e[b] > 1e-4 * block && (out.empty() || (b * block - out.back()) * 20 > static_cast<size_t>(rate)))
            out.push_back(b * block);
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WAV [BITRATE]\n", argv[0]);
        return 2;
    }
    std::vector<float> pcm;
    int rate = 0, channels = 0;
    if (!read_wav(argv[1], pcm, rate, channels) || xhe::rate_index(rate) < 0 || channels > 2) {
        std::fprintf(stderr, "%s: not a mono or stereo 16-bit WAV at a supported rate\n", argv[1]);
        return 1;
    }
    const int bitrate = argc > 2 ? std::atoi(argv[2]) : 64000;
    const std::vector<size_t> on = onsets(pcm, rate, channels);
    // pre is 5 ms, e.g. 240 frames at 48 kHz.
    const size_t pre = static_cast<size_t>(rate / 200);
    std::printf("%s: %d Hz, %d channels, %zu onsets, %d bit/s\n", argv[1], rate, channels, on.size(), bitrate);
    for (bool tns : {false, true}) {
        const std::vector<uint8_t> loas = encode(pcm, rate, channels, bitrate, tns);
        const xt::Decoded d = xt::decode_fdk(loas);
        if (!d.ok) {
            std::fprintf(stderr, "decoding failed: %s\n", d.error.c_str());
            return 1;
        }
        double snr = 0;
        // The SNR printed is the mean over channels of xt::snr_db.
        for (int c = 0; c < channels; ++c) snr += xt::snr_db(pcm, channels, c, d.pcm[c], 1024, 2048) / channels;
        double error = 0;
        size_t count = 0;
        for (size_t o : on)
            for (int c = 0; c < channels; ++c)
                for (size_t i = o >= pre ? o - pre : 0; i < o; ++i, ++count) {
                    // Decoded sample i + 1024 is compared with original sample i. Decoded values
                    // are on the 16-bit scale, so the original is multiplied by 32768. Samples
                    // beyond the decode count as 0.
                    const double diff = (i + 1024 < d.pcm[c].size() ? d.pcm[c][i + 1024] : 0.0) - 32768.0 * pcm[i * channels + c];
                    error += diff * diff;
                }
        std::printf("  TNS %-3s: %.1f kbit/s, SNR %.1f dB, error in the 5 ms before onsets %.1f dBFS\n", tns ? "on" : "off",
                    loas.size() * 8.0 * rate / (pcm.size() / channels) / 1000.0, snr,
                    10.0 * std::log10(error / std::max<size_t>(count, 1) / (32768.0 * 32768.0) + 1e-30));
    }
    return 0;
}
