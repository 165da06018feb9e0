// Round trips through fdk-aac (LOAS) and libavcodec (ASC + access units), quality and rate.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "xhe_test_util.h"

namespace {

constexpr int kDelay = 1024;

// Decoded length: the input plus the decoder delay, rounded up to whole frames.
size_t expected_length(size_t input) { return (input + kDelay + 1023) / 1024 * 1024; }

void expect_decodes(const xt::EncodeSettings &s, const std::vector<float> &pcm, const std::string &what,
                    double min_snr) {
    xt::EncodeResult r = xt::encode(s, pcm);
    ASSERT_EQ(r.status, 0) << what;
    const size_t n = pcm.size() / s.channels;
    xt::Decoded dec[2];
    for (int which = 0; which < 2; ++which) {
        xt::Decoded &d = dec[which];
        d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
        const char *name = which == 0 ? "fdk" : "ffmpeg";
        ASSERT_TRUE(d.ok) << what << " " << name << ": " << d.error;
        ASSERT_EQ(d.channels, s.channels) << what << " " << name;
        EXPECT_EQ(d.rate, s.rate) << what << " " << name;
        ASSERT_EQ(d.pcm[0].size(), expected_length(n)) << what << " " << name;
        for (int c = 0; c < s.channels && !std::isnan(min_snr); ++c) {
            double snr = xt::snr_db(pcm, s.channels, c, d.pcm[c], kDelay, 0);
            EXPECT_GE(snr, min_snr) << what << " " << name << " channel " << c;
        }
    }
    // Both decoders parse the same spectrum: their outputs agree to rounding.
    for (int c = 0; c < s.channels; ++c) {
        double diff = 0;
        for (size_t i = 0; i < dec[0].pcm[c].size(); ++i)
            diff = std::max(diff, std::fabs(static_cast<double>(dec[0].pcm[c][i]) - dec[1].pcm[c][i]));
        EXPECT_LT(diff, 2.0) << what << " channel " << c;
    }
}

TEST(XheRoundTrip, RatesAndChannelsDecodeInBothDecoders) {
    for (int rate : {16000, 22050, 24000, 32000, 44100, 48000}) {
        for (int channels : {1, 2}) {
            xt::EncodeSettings s;
            s.rate = rate;
            s.channels = channels;
            s.bitrate = 48000 * channels;
            std::vector<float> x = xt::sines(rate, channels, 0.5, {440.0, 1250.0, 3100.0}, 0.15);
            std::vector<float> nz = xt::noise(rate, channels, 0.5, 0.02, false, 7);
            for (size_t i = 0; i < x.size(); ++i) x[i] += nz[i];
            x.resize(x.size() - 333 * channels);  // end inside a frame
            expect_decodes(s, x, std::to_string(rate) + "/" + std::to_string(channels), 6.0);
        }
    }
}

TEST(XheRoundTrip, SignalKindsDecode) {
    xt::EncodeSettings s;
    std::vector<float> left_right = xt::sine(48000, 2, 1.0, 1000.0, 0.3);
    for (size_t i = 0; i < left_right.size(); i += 2) left_right[i + 1] = 0.0f;  // right channel silent
    const struct {
        const char *name;
        std::vector<float> pcm;
        double snr;
    } cases[] = {
        {"silence", xt::silence(48000, 2, 0.3), NAN},
        {"white noise", xt::noise(48000, 2, 1.0, 0.2, false, 3), 2.0},
        {"clicks", xt::clicks(48000, 2, 1.0, 0.25, 0.8), 10.0},
        {"left only", left_right, NAN},
        {"empty", {}, NAN},
    };
    for (const auto &c : cases) expect_decodes(s, c.pcm, c.name, c.snr);
    // The silent right channel stays silent.
    xt::EncodeResult r = xt::encode(s, left_right);
    xt::Decoded d = xt::decode_fdk(r.loas);
    ASSERT_TRUE(d.ok);
    double e = 0;
    for (float v : d.pcm[1]) e += v * v;
    EXPECT_LT(e / d.pcm[1].size(), 1.0);
}

}  // namespace
