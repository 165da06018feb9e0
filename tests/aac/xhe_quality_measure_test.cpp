// The quality bench's measure on copies of a recording-like signal that sox altered in known ways:
// each alteration must show up where it was made and nowhere else.
#include "quality_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "process.h"

namespace {

struct Case {
    const char *name;
    const char *effects;  // sox effects turning the original into the "decoded" copy
    long lag;
    double gain_db;
    double bandwidth_hz;  // 0: the original's
    double notch_top_hz;  // the one band with holes, 0: none
    double max_error_db;
    bool dropped;         // a second of the copy is missing
};

class Measure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir;
        // Noise with a tone on each channel, 6 s of 48 kHz stereo.
        auto r = testsupport::shell("sox -V1 -n -b 16 -r 48000 -c 2 " + dir_->file("original.wav") +
                                    " synth 6 pinknoise pinknoise synth 6 sine mix 440 sine mix 1300 gain -12");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() { delete dir_; }
    static testsupport::TempDir *dir_;
};
testsupport::TempDir *Measure::dir_ = nullptr;

TEST_F(Measure, FindsEachAlterationWhereItWasMade) {
    const Case cases[] = {
        {"identity", "", 0, 0, 0, 0, 0.01, false},
        {"delayed and quieter", "pad 1500s gain -6", 1500, -6, 0, 0, 0.1, false},
        {"earlier and louder", "trim 700s gain 3", -700, 3, 0, 0, 0.1, false},
        {"low-passed at 8 kHz", "sinc -t 100 -8000", 0, 0, 8000, 0, 0.1, false},
        {"2000-2500 Hz notched out", "sinc 2500-2000", 0, 0, 0, 2520, 10, false},
        {"a second lost at 2 s", "trim 0 =2 =3", 0, 0, 0, 0, 0.1, true},
    };
    quality::Audio original;
    std::string error;
    ASSERT_TRUE(quality::read_wav(dir_->file("original.wav"), original, error)) << error;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string copy = dir_->file("copy.wav");
        auto r = testsupport::shell("sox -V1 " + dir_->file("original.wav") + " " + copy + " " + c.effects);
        ASSERT_EQ(r.status, 0) << r.err;
        quality::Audio decoded;
        ASSERT_TRUE(quality::read_wav(copy, decoded, error)) << error;
        quality::Settings fit;
        fit.fit_gain = true;
        quality::Result m = quality::measure(original, decoded, fit);

        EXPECT_NEAR(m.alignment.lags.front(), c.lag, c.dropped ? 48000 : 0);
        EXPECT_NEAR(m.gain_db, c.gain_db, 0.1);
        EXPECT_EQ(m.level_db, m.gain_db);
        EXPECT_EQ(m.original_bandwidth_hz, m.band_top_hz.back());
        EXPECT_NEAR(m.bandwidth_hz, c.bandwidth_hz ? c.bandwidth_hz : m.original_bandwidth_hz, 1);
        for (size_t b = 0; b < m.band_top_hz.size(); ++b) {
            const double top = m.band_top_hz[b];
            if (std::fabs(top - c.notch_top_hz) < 1) {
                EXPECT_GT(m.band_holes[b], m.band_relevant[b] / 2) << top;
            } else {
                EXPECT_EQ(m.band_holes[b], 0u) << top;
            }
        }
        EXPECT_LE(m.band_error_db, c.max_error_db);
        if (c.dropped) {
            EXPECT_NEAR(m.alignment.dropped, 48000, 4);
            EXPECT_GT(m.frames_left_out, 0u);
            EXPECT_LT(m.frames_left_out, m.frames * 3 / 4);
        } else {
            EXPECT_EQ(m.alignment.dropped, 0);
            EXPECT_LE(m.frames_left_out, 1u);
        }
    }
}

// Unless asked to, the measure removes no level difference: a copy 12 dB down is all holes.
TEST_F(Measure, KeepsALevelDifference) {
    auto r = testsupport::shell("sox -V1 " + dir_->file("original.wav") + " " + dir_->file("quiet.wav") + " gain -12");
    ASSERT_EQ(r.status, 0) << r.err;
    quality::Audio original, quiet;
    std::string error;
    ASSERT_TRUE(quality::read_wav(dir_->file("original.wav"), original, error)) << error;
    ASSERT_TRUE(quality::read_wav(dir_->file("quiet.wav"), quiet, error)) << error;
    quality::Result m = quality::measure(original, quiet);
    EXPECT_NEAR(m.level_db, -12, 0.1);
    EXPECT_EQ(m.gain_db, 0);
    EXPECT_EQ(m.holes, m.relevant);
    EXPECT_NEAR(m.band_error_db, 12, 0.2);
}

// Clicks every 0.5 s over a quiet tone; the copy carries noise of a known level in the 5 ms
// before each click, or nowhere.
TEST(PreEcho, MeasuresTheErrorBeforeEachOnset) {
    const int rate = 48000;
    quality::Audio original;
    original.rate = rate;
    original.channels.assign(2, std::vector<float>(4 * rate));
    for (size_t i = 0; i < original.length(); ++i) {
        double t = static_cast<double>(i) / rate, since = std::fmod(t - 0.25, 0.5);
        double click = t >= 0.25 ? std::exp(-since * 400) * std::sin(2 * M_PI * 3000 * since) : 0.0;
        for (auto &c : original.channels) c[i] = static_cast<float>(0.01 * std::sin(2 * M_PI * 440 * t) + 0.5 * click);
    }
    std::vector<size_t> onsets = quality::find_onsets(original);
    ASSERT_EQ(onsets.size(), 8u);
    for (size_t k = 0; k < onsets.size(); ++k) EXPECT_NEAR(onsets[k], rate / 4 + k * rate / 2, 24);

    quality::Result m = quality::measure(original, original);
    EXPECT_EQ(m.gain_db, 0);
    quality::Audio noisy = original;
    const size_t before = rate / 200;
    for (size_t at : onsets)
        for (auto &c : noisy.channels)
            for (size_t i = at - before; i < at; ++i) c[i] += (i % 2 ? 0.01f : -0.01f);  // -40 dBFS
    quality::PreEcho clean = quality::pre_echo(original, original, m.alignment, original.length());
    quality::PreEcho echo = quality::pre_echo(original, noisy, m.alignment, original.length());
    EXPECT_EQ(clean.onsets, 8u);
    EXPECT_LT(clean.error_dbfs, -200);
    EXPECT_NEAR(echo.error_dbfs, -40, 0.5);
    EXPECT_NEAR(echo.relative_db, 3, 0.5);  // noise at -40 dBFS over a tone at -43
}

}  // namespace
