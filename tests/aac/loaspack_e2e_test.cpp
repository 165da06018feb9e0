// loaspack end to end: music-like WAV input made by ffmpeg, encoded, then decoded by adtsunpack
// (fdk-aac) and by libavcodec; the loudness export against ffmpeg's own BS.1770 meter, and the
// loudness metadata as the fdk-aac decoder reports it back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "process.h"
#include "xhe_test_util.h"

using testsupport::TempDir;

namespace {

std::vector<float> s16_to_float(const std::string& bytes)
{
    std::vector<float> v(bytes.size() / 2);
    for (size_t i = 0; i < v.size(); ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + 2 * i, 2);
        v[i] = s / 32768.0f;
    }
    return v;
}

// The offset of `decoded` against `input` (both interleaved) that correlates best, searched on
// channel 0 over a stretch in the middle.
int best_offset(const std::vector<float>& input, const std::vector<float>& decoded, int channels)
{
    size_t frames = input.size() / channels;
    size_t start = frames / 3, length = 4096;
    int best = 0;
    double best_score = -1e300;
    for (int off = -4096; off <= 4096; ++off) {
        double score = 0;
        for (size_t i = start; i < start + length; ++i) {
            long j = static_cast<long>(i) + off;
            if (j < 0 || static_cast<size_t>(j) * channels >= decoded.size()) continue;
            score += input[i * channels] * decoded[static_cast<size_t>(j) * channels];
        }
        if (score > best_score) {
            best_score = score;
            best = off;
        }
    }
    return best;
}

// SNR of the decoded signal against the input after the delay, leaving out the first and last
// 2048 sample frames. The decoded signal is first scaled by the gain that fits it best: with
// the loudness metadata fdk-aac normalises its output level (by default to -24 LKFS), which is a
// gain, not coding noise.
double snr(const std::vector<float>& input, const std::vector<float>& decoded, int channels, int offset)
{
    size_t frames = input.size() / channels;
    auto decoded_at = [&](size_t i, int c) {
        long j = static_cast<long>(i) + offset;
        return (j >= 0 && static_cast<size_t>(j) * channels + c < decoded.size())
                   ? decoded[static_cast<size_t>(j) * channels + c]
                   : 0.0f;
    };
    double xy = 0, yy = 0;
    for (size_t i = 2048; i + 2048 < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            xy += input[i * channels + c] * decoded_at(i, c);
            yy += static_cast<double>(decoded_at(i, c)) * decoded_at(i, c);
        }
    double gain = yy > 0 ? xy / yy : 1.0;
    double s = 0, e = 0;
    for (size_t i = 2048; i + 2048 < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            double a = input[i * channels + c], b = gain * decoded_at(i, c);
            s += a * a;
            e += (a - b) * (a - b);
        }
    return 10 * std::log10(s / std::max(e, 1e-12));
}

struct Signal {
    const char* name;
    int rate, channels;
    std::string filter;  // lavfi graph producing the signal
    bool tonal;          // sines only: the decoded audio is compared sample by sample
};

class LoaspackEndToEnd : public ::testing::TestWithParam<Signal> {
protected:
    testsupport::Result run(std::vector<std::string> argv)
    {
        testsupport::RunOptions o;
        o.cwd = dir.path();
        o.input_from_null = true;
        return testsupport::run(argv, o);
    }
    TempDir dir;
};

TEST_P(LoaspackEndToEnd, DecodesInBothDecodersWithItsLoudness)
{
    const Signal& sig = GetParam();
    auto made = run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", sig.filter, "-ar", std::to_string(sig.rate), "-ac",
                     std::to_string(sig.channels), "-c:a", "pcm_s16le", "-y", "in.wav"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto raw = run({"ffmpeg", "-v", "error", "-i", "in.wav", "-f", "s16le", "-"});
    ASSERT_EQ(raw.status, 0);
    std::vector<float> input = s16_to_float(raw.out);
    const size_t frames = input.size() / sig.channels;

    // Live loudness, 128 kbit/s: decodes without a message in adtsunpack.
    auto encode_decode = [&](const std::string& wav, std::vector<float>& decoded) {
        auto enc = run({PROGRAM_LOASPACK, "-l", "-23", "-r", "128000", wav, "out.loas"});
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_EQ(enc.err, "");
        auto dec = run({PROGRAM_ADTSUNPACK, "out.loas", "dec.wav"});
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(dec.err, "");
        auto pcm = run({"ffmpeg", "-v", "error", "-i", dir.file("dec.wav"), "-f", "s16le", "-"});
        ASSERT_EQ(pcm.status, 0) << pcm.err;
        decoded = s16_to_float(pcm.out);
    };
    // The delay of encoder and decoder together, found on white noise of the same format, where
    // the correlation has one clear peak.
    auto probe = run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anoisesrc=d=1:a=0.3:r=" + std::to_string(sig.rate),
                      "-ac", std::to_string(sig.channels), "-c:a", "pcm_s16le", "-y", "probe.wav"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    auto probe_raw = run({"ffmpeg", "-v", "error", "-i", "probe.wav", "-f", "s16le", "-"});
    std::vector<float> probe_in = s16_to_float(probe_raw.out), probe_out;
    encode_decode("probe.wav", probe_out);
    int delay = best_offset(probe_in, probe_out, sig.channels);
    EXPECT_GE(delay, 0);

    // The whole input comes back, with at most one frame more once the delay is taken off.
    std::vector<float> decoded;
    encode_decode("in.wav", decoded);
    long decoded_frames = static_cast<long>(decoded.size() / sig.channels) - delay;
    EXPECT_GE(decoded_frames, static_cast<long>(frames));
    EXPECT_LE(decoded_frames, static_cast<long>(frames) + 1024);
    if (sig.tonal) {
        EXPECT_GE(snr(input, decoded, sig.channels, delay), 30.0) << "delay " << delay;
    }

    // The same stream through libavcodec's USAC decoder, and its loudness through fdk-aac.
    std::string loas = testsupport::read_file(dir.file("out.loas"));
    std::vector<uint8_t> bytes(loas.begin(), loas.end());
    xt::Decoded by_ffmpeg = xt::decode_ffmpeg(bytes);
    EXPECT_TRUE(by_ffmpeg.ok) << by_ffmpeg.error;
    EXPECT_EQ(by_ffmpeg.channels, sig.channels);
    if (!by_ffmpeg.pcm.empty()) {
        EXPECT_GE(by_ffmpeg.pcm[0].size() + 1024, frames);
    }
    xt::Decoded by_fdk = xt::decode_fdk(bytes);
    ASSERT_TRUE(by_fdk.ok) << by_fdk.error;
    EXPECT_EQ(by_fdk.output_loudness, 92);  // -23 LKFS in steps of -0.25 dB

    // Export: the program loudness agrees with ffmpeg's ebur128 meter within 0.2 LU.
    auto exp = run({PROGRAM_LOASPACK, "-e", "in.lds", "in.wav"});
    ASSERT_EQ(exp.status, 0) << exp.err;
    std::string block = testsupport::read_file(dir.file("in.lds"));
    ASSERT_GE(block.size(), 24u);
    double exported;
    std::memcpy(&exported, block.data() + 16, 8);  // the library's block: integrated loudness, f64
    auto meter = run({"ffmpeg", "-nostats", "-i", "in.wav", "-af", "ebur128", "-f", "null", "-"});
    ASSERT_EQ(meter.status, 0) << meter.err;
    size_t at = meter.err.rfind("I:");
    ASSERT_NE(at, std::string::npos) << meter.err;
    double measured = std::stod(meter.err.substr(at + 2));
    EXPECT_NEAR(exported, measured, 0.2);

    // Import: the stream carries the exported loudness, as fdk-aac reports it.
    auto imp = run({PROGRAM_LOASPACK, "-i", "in.lds", "in.wav", "imported.loas"});
    ASSERT_EQ(imp.status, 0) << imp.err;
    std::string loas2 = testsupport::read_file(dir.file("imported.loas"));
    xt::Decoded imported = xt::decode_fdk(std::vector<uint8_t>(loas2.begin(), loas2.end()));
    ASSERT_TRUE(imported.ok) << imported.error;
    EXPECT_NEAR(imported.output_loudness, -4 * exported, 0.51);
}

const Signal signals[] = {
    {"sines_stereo_48k", 48000, 2,
     "sine=f=440:r=48000:d=3,volume=0.3[a];sine=f=1330:r=48000:d=3,volume=0.2[b];[a][b]amerge=inputs=2", true},
    {"sines_mono_44k", 44100, 1, "sine=f=523:r=44100:d=3,volume=0.4", true},
    {"music_like_stereo_44k", 44100, 2,
     "sine=f=220:r=44100:d=3[a];anoisesrc=r=44100:d=3:a=0.2:c=pink,volume='if(lt(mod(t,1),0.3),1,0)':eval=frame[n];"
     "anullsrc=r=44100:cl=mono,atrim=0:0.5[z];[a][n]amix=inputs=2[m];[m][z]concat=v=0:a=1,aformat=channel_layouts=mono,"
     "pan=stereo|c0=c0|c1=0.5*c0",
     false},
    {"music_like_mono_48k", 48000, 1,
     "sine=f=330:r=48000:d=2[a];anoisesrc=r=48000:d=2:a=0.1[n];[a][n]amix=inputs=2", false},
};

INSTANTIATE_TEST_SUITE_P(Signals, LoaspackEndToEnd, ::testing::ValuesIn(signals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
