// Round trips through fdk-aac (LOAS) and libavcodec (ASC + access units), quality and rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>

#include <unistd.h>

#include "encoder.h"
#include "process.h"
#include "xhe_test_util.h"

namespace {

constexpr int kDelay = 1024;

// Decodes with both decoders and checks length, SNR and that the decoders agree. With SBR the SNR
// is that of the band up to 5 kHz, which the core codes as a waveform.
void expect_decodes(const xt::EncodeSettings &s, const std::vector<float> &pcm, const std::string &what,
                    double min_snr) {
    xt::EncodeResult r = xt::encode(s, pcm);
    ASSERT_EQ(r.status, 0) << what;
    const size_t n = pcm.size() / s.channels;
    const bool sbr = r.frame_size == 2048;
    const int delay = static_cast<int>(r.delay);
    // The input plus the decoder delay, rounded up to whole frames.
    const size_t expected_length = (n + r.delay + r.frame_size - 1) / r.frame_size * r.frame_size;
    xt::Decoded dec[2];
    for (int which = 0; which < 2; ++which) {
        xt::Decoded &d = dec[which];
        d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
        const char *name = which == 0 ? "fdk" : "ffmpeg";
        ASSERT_TRUE(d.ok) << what << " " << name << ": " << d.error;
        ASSERT_EQ(d.channels, s.channels) << what << " " << name;
        EXPECT_EQ(d.rate, s.rate) << what << " " << name;
        ASSERT_EQ(d.pcm[0].size(), expected_length) << what << " " << name;
        for (int c = 0; c < s.channels && !std::isnan(min_snr); ++c) {
            const double snr = sbr ? xt::band_snr_db(pcm, s.channels, c, d.pcm[c], delay, s.rate, 0, 5000)
                                   : xt::snr_db(pcm, s.channels, c, d.pcm[c], delay, 0);
            EXPECT_GE(snr, min_snr) << what << " " << name << " channel " << c;
        }
    }
    // Both decoders parse the same spectrum. Their noise filling draws other random signs, so
    // the outputs agree in their spectra, half an octave at a time, not sample by sample.
    for (int c = 0; c < s.channels; ++c) {
        std::vector<float> clipped(dec[1].pcm[c]);
        for (float &v : clipped) v = std::clamp(v, -32768.0f, 32767.0f);  // as fdk clips
        const std::vector<double> pf = xt::power_spectrum(dec[0].pcm[c], 0, dec[0].pcm[c].size());
        const std::vector<double> pa = xt::power_spectrum(clipped, 0, clipped.size());
        const double total = std::accumulate(pf.begin(), pf.end(), 0.0);
        for (int lo = 2; lo < 1024; lo = lo * 3 / 2) {
            const int hi = std::min(lo * 3 / 2, 1024);
            const double ef = std::accumulate(pf.begin() + lo, pf.begin() + hi, 0.0);
            const double ea = std::accumulate(pa.begin() + lo, pa.begin() + hi, 0.0);
            // fdk's rounding to integers (about 64 per bin) dominates there.
            if (ef + ea < 1e-7 * total || ef + ea < 2000.0 * (hi - lo)) continue;
            EXPECT_NEAR(10.0 * std::log10((ef + 1e-3) / (ea + 1e-3)), 0.0, 1.0)
                << what << " channel " << c << " bins " << lo << ".." << hi;
        }
    }
}

// Tones over noise, with clicks in the second half: noise filling, TNS and short windows.
std::vector<float> mixed(int rate, int channels, double seconds) {
    std::vector<float> x = xt::sines(rate, channels, seconds, {440.0, 1250.0, 3100.0}, 0.15);
    std::vector<float> nz = xt::noise(rate, channels, seconds, 0.02, false, 7);
    std::vector<float> cl = xt::clicks(rate, channels, seconds, 0.1, 0.6);
    for (size_t i = 0; i < x.size(); ++i) x[i] += nz[i] + (i >= x.size() / 2 ? cl[i] : 0.0f);
    return x;
}

TEST(XheRoundTrip, RatesAndChannelsDecodeInBothDecoders) {
    for (int rate : {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000}) {
        for (int channels : {1, 2}) {
            xt::EncodeSettings s;
            s.rate = rate;
            s.channels = channels;
            s.bitrate = std::min(48000, 5 * rate) * channels;
            s.stream_id = channels == 2 ? 4660 : 0;  // a stream ID extension precedes the loudness
            std::vector<float> x = mixed(rate, channels, 0.5);
            x.resize(x.size() - 333 * channels);  // end inside a frame
            expect_decodes(s, x, std::to_string(rate) + "/" + std::to_string(channels), 6.0);
        }
    }
}

TEST(XheRoundTrip, VariableModesDecodeInBothDecoders) {
    const std::vector<float> x = mixed(48000, 2, 1.0);
    for (int mode = 1; mode <= 7; ++mode) {
        xt::EncodeSettings s;
        s.mode = mode;
        expect_decodes(s, x, "mode " + std::to_string(mode), 6.0);
    }
}

TEST(XheRoundTrip, SignalKindsDecode) {
    xt::EncodeSettings s;
    std::vector<float> left_right = xt::sine(48000, 2, 1.0, 1000.0, 0.3);
    std::vector<float> square(48000 * 2);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 2 / 37) % 2 ? 0.99997f : -1.0f;
    for (size_t i = 0; i < left_right.size(); i += 2) left_right[i + 1] = 0.0f;  // right channel silent
    const struct {
        const char *name;
        std::vector<float> pcm;
        double snr;
    } cases[] = {
        {"silence", xt::silence(48000, 2, 0.3), NAN},
        // The default rate codes white noise up to 20 kHz, the top of it noise filled, where the
        // waveform error is twice the signal, and the top bands take more of the rate control's
        // coarser steps than the low ones: the SNR comes out near 1 dB.
        {"white noise", xt::noise(48000, 2, 1.0, 0.2, false, 3), 0.75},
        {"clicks", xt::clicks(48000, 2, 1.0, 0.25, 0.8), 10.0},
        {"left only", left_right, NAN},
        {"empty", {}, NAN},
        {"full-scale square", square, NAN},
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

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Encodes and decodes with fdk ([0]) and ffmpeg ([1]); checks that all three succeed.
std::array<xt::Decoded, 2> round_trip(const xt::EncodeSettings &s, const std::vector<float> &pcm) {
    xt::EncodeResult r = xt::encode(s, pcm);
    EXPECT_EQ(r.status, 0);
    std::array<xt::Decoded, 2> d = {xt::decode_fdk(r.loas), xt::decode_ffmpeg(r.loas)};
    for (const xt::Decoded &one : d) EXPECT_TRUE(one.ok) << one.error;
    return d;
}

TEST(XheQuality, SnrTargets) {
    const std::vector<double> eight = {220, 440, 880, 1500, 2500, 4000, 6000, 9000};
    const struct {
        const char *name;
        int channels, bitrate;
        std::vector<float> pcm;
        double min_snr;
    } cases[] = {
        {"1 kHz sine -6 dBFS mono 64k", 1, 64000, xt::sine(48000, 1, 3.0, 1000.0, 0.5), 40.0},
        {"eight sines stereo 128k", 2, 128000, xt::sines(48000, 2, 3.0, eight, 0.08), 30.0},
    };
    for (const auto &c : cases) {
        xt::EncodeSettings s;
        s.channels = c.channels;
        s.bitrate = c.bitrate;
        const std::array<xt::Decoded, 2> dec = round_trip(s, c.pcm);
        for (int which = 0; which < 2; ++which) {
            const xt::Decoded &d = dec[which];
            ASSERT_TRUE(d.ok);
            for (int ch = 0; ch < c.channels; ++ch) {
                double snr = xt::snr_db(c.pcm, c.channels, ch, d.pcm[ch], kDelay, 2048);
                EXPECT_GE(snr, c.min_snr) << c.name << (which ? " ffmpeg" : " fdk") << " channel " << ch;
                std::printf("%s%s channel %d: SNR %.1f dB\n", c.name, which ? " ffmpeg" : " fdk", ch, snr);
            }
        }
    }
}

// A bass line and chords over loud pink noise: the low bands are a few lines wide, each holds a
// partial, and the partials keep their waveform with and without SBR, where the model's masking
// alone would leave them about 10 dB above the noise.
TEST(XheQuality, LowPartialsKeepTheirWaveform) {
    const int rate = 48000;
    std::vector<float> x = xt::sines(rate, 2, 3.0, {98.0, 147.0, 196.0, 247.0, 330.0, 392.0, 494.0, 587.0, 784.0}, 0.04);
    const std::vector<float> n = xt::noise(rate, 2, 3.0, 0.08, true, 13);
    for (size_t i = 0; i < x.size(); ++i) x[i] += n[i];
    for (int bitrate : {64000, 128000}) {
        xt::EncodeSettings s;
        s.bitrate = bitrate;
        const xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0);
        for (int which = 0; which < 2; ++which) {
            const xt::Decoded d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
            ASSERT_TRUE(d.ok) << d.error;
            for (int ch = 0; ch < 2; ++ch) {
                const double snr = xt::band_snr_db(x, 2, ch, d.pcm[ch], static_cast<int>(r.delay), rate, 60, 1000);
                EXPECT_GE(snr, 18.0) << bitrate << (which ? " ffmpeg" : " fdk") << " channel " << ch;
                std::printf("%d bit/s%s channel %d: SNR 60..1000 Hz %.1f dB\n", bitrate, which ? " ffmpeg" : " fdk", ch, snr);
            }
        }
    }
}

// 20 s of a rock band's loud passage (asc-music), 48 kHz stereo, and its encoding at 128 kbit/s;
// x is empty without ffmpeg or the recording.
struct LoudRock {
    std::vector<float> x;
    xt::EncodeResult r;
};

LoudRock loud_rock() {
    const std::string music = "/usr/share/games/asc/music/frontiers.mp3";
    LoudRock out;
    if (!testsupport::have_tool("ffmpeg") || access(music.c_str(), R_OK) != 0) return out;
    const testsupport::Result pcm = testsupport::run(
        {"ffmpeg", "-v", "error", "-nostdin", "-ss", "90", "-t", "20", "-i", music, "-ar", "48000", "-ac", "2", "-f", "f32le", "-"});
    EXPECT_EQ(pcm.status, 0) << pcm.err;
    std::vector<float> x(pcm.out.size() / sizeof(float));
    std::memcpy(x.data(), pcm.out.data(), x.size() * sizeof(float));
    EXPECT_GT(x.size(), 2u * 48000 * 19);
    xt::EncodeSettings s;
    s.bitrate = 128000;
    out.r = xt::encode(s, x);
    EXPECT_EQ(out.r.status, 0);
    out.x = std::move(x);
    return out;
}

// That passage at 128 kbit/s stereo: the rate control needs steps far coarser than the
// model's, and taken alike in every band they left the bass (60-250 Hz, a few lines wide and cheap)
// at a waveform SNR of about 22 dB; it now keeps about 30.
TEST(XheQuality, DenseMusicKeepsTheBassWaveform) {
    const auto [x, r] = loud_rock();
    if (x.empty()) GTEST_SKIP() << "ffmpeg or the asc-music recording not available";
    for (int which = 0; which < 2; ++which) {
        const xt::Decoded d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
        ASSERT_TRUE(d.ok) << d.error;
        for (int ch = 0; ch < 2; ++ch) {
            const double snr = xt::band_snr_db(x, 2, ch, d.pcm[ch], static_cast<int>(r.delay), 48000, 60, 250);
            std::printf("%s channel %d: SNR 60..250 Hz %.1f dB\n", which ? "ffmpeg" : "fdk", ch, snr);
            EXPECT_GE(snr, 27.0) << (which ? "ffmpeg" : "fdk") << " channel " << ch;
        }
    }
}

// A rock band's loud passage at 128 kbit/s stereo: at times the rate control needs steps far
// coarser than the model's, and a band below the noise filling range (3.75 kHz) that then
// quantises to nothing is a hole, heard as a dropout. Third-octave bands of 2048-point Hann
// spectra, hop 1024; a cell within 40 dB of its frame's loudest band must not come out more
// than 10 dB weaker.
TEST(XheQuality, LoudLowBandsNeverVanish) {
    const auto [x, r] = loud_rock();
    if (x.empty()) GTEST_SKIP() << "ffmpeg or the asc-music recording not available";
    std::vector<int> edges;  // FFT bins of the third-octave band edges from 250 Hz to 3.5 kHz
    for (int k = 0; k <= 12; ++k) edges.push_back(static_cast<int>(std::lround(250.0 * std::exp2(k / 3.0) * 2048 / 48000)));
    for (int which = 0; which < 2; ++which) {
        const xt::Decoded d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
        ASSERT_TRUE(d.ok) << d.error;
        int relevant = 0, holes = 0;
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<float> in = xt::channel(x, 2, ch);
            const std::vector<float> out(d.pcm[ch].begin() + r.delay, d.pcm[ch].end());
            for (size_t at = 2048; at + 4096 <= in.size(); at += 1024) {
                const std::vector<double> pi = xt::power_spectrum(in, at, 2048), po = xt::power_spectrum(out, at, 2048);
                std::vector<double> bi, bo;
                for (size_t b = 0; b + 1 < edges.size(); ++b) {
                    bi.push_back(std::accumulate(pi.begin() + edges[b], pi.begin() + edges[b + 1], 1e-9));
                    bo.push_back(std::accumulate(po.begin() + edges[b], po.begin() + edges[b + 1], 1e-9));
                }
                const double loudest = *std::max_element(bi.begin(), bi.end());
                for (size_t b = 0; b < bi.size(); ++b) {
                    if (bi[b] < loudest * 1e-4) continue;
                    ++relevant;
                    holes += bo[b] < bi[b] * 0.1;
                }
            }
        }
        std::printf("%s: %d holes in %d cells below 3.5 kHz\n", which ? "ffmpeg" : "fdk", holes, relevant);
        EXPECT_EQ(holes, 0) << (which ? "ffmpeg" : "fdk");
    }
}

// Hi-hat strikes: bursts at 15-19.5 kHz decaying in 12 ms, near the threshold in quiet, over a
// bass line and quiet pink noise, at 128 kbit/s stereo. Left to noise filling they come out
// about 2 dB weak in the 2048-point spectrum around each strike; coded, within 1 dB.
TEST(XheQuality, QuietStrikesInTheTopOctaveKeepTheirLevel) {
    const int rate = 48000;
    const double seconds = 6.0, every = 0.25;
    std::vector<float> x = xt::noise(rate, 2, seconds, 0.02, true, 21);
    const std::vector<float> bass = xt::sines(rate, 2, seconds, {55.0, 110.0, 165.0}, 0.1);
    for (size_t i = 0; i < x.size(); ++i) x[i] += bass[i];
    std::mt19937 g(7);
    std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
    std::vector<size_t> strikes;
    for (size_t at = rate / 2; at + rate / 2 < x.size() / 2; at += static_cast<size_t>(every * rate)) {
        strikes.push_back(at);
        for (double f = 15000; f <= 19500; f += 50) {
            const double p0 = phase(g), p1 = phase(g);
            for (int n = 0; n < rate / 20; ++n) {
                const double env = 0.0002 * std::exp(-n / (0.012 * rate));
                x[(at + n) * 2] += static_cast<float>(env * std::sin(2 * M_PI * f * n / rate + p0));
                x[(at + n) * 2 + 1] += static_cast<float>(env * std::sin(2 * M_PI * f * n / rate + p1));
            }
        }
    }
    xt::EncodeSettings s;
    s.bitrate = 128000;
    const xt::EncodeResult r = xt::encode(s, x);
    ASSERT_EQ(r.status, 0);
    const int lo = 15000 * 2048 / rate, hi = 19500 * 2048 / rate;
    for (int which = 0; which < 2; ++which) {
        const xt::Decoded d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
        ASSERT_TRUE(d.ok) << d.error;
        double worst = 0;
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<float> in = xt::channel(x, 2, ch);
            const std::vector<float> out(d.pcm[ch].begin() + r.delay, d.pcm[ch].end());
            for (size_t at : strikes) {
                const std::vector<double> pi = xt::power_spectrum(in, at - 512, 2048), po = xt::power_spectrum(out, at - 512, 2048);
                const double db = 10.0 * std::log10(std::accumulate(po.begin() + lo, po.begin() + hi, 1e-9) /
                                                    std::accumulate(pi.begin() + lo, pi.begin() + hi, 1e-9));
                worst = std::min(worst, db);
            }
        }
        std::printf("%s: weakest strike at 15-19.5 kHz %.1f dB\n", which ? "ffmpeg" : "fdk", worst);
        EXPECT_GE(worst, -1.5) << (which ? "ffmpeg" : "fdk");
    }
}

TEST(XheQuality, PinkNoiseBandEnergies) {
    static const int swb48[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,
                                96,  108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448,
                                480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024};
    xt::EncodeSettings s;
    std::vector<float> x = xt::noise(48000, 2, 8.0, 0.25, true, 5);
    xt::EncodeResult r = xt::encode(s, x);
    ASSERT_EQ(r.status, 0);
    xt::Decoded d = xt::decode_fdk(r.loas);
    ASSERT_TRUE(d.ok) << d.error;
    double worst = 0;
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<float> in = xt::channel(x, 2, ch);
        std::vector<double> pi = xt::power_spectrum(in, 4096, in.size() - 8192);
        std::vector<float> out(d.pcm[ch].begin() + kDelay, d.pcm[ch].end());
        std::vector<double> po = xt::power_spectrum(out, 4096, in.size() - 8192);
        for (int b = 0; b < 49 && swb48[b + 1] * 48000 / 2048 <= 16000; ++b) {
            double a = 0, o = 0;
            for (int k = swb48[b]; k < swb48[b + 1]; ++k) {
                a += pi[k];
                o += po[k];
            }
            double db = 10.0 * std::log10(o / a);
            worst = std::max(worst, std::fabs(db));
            EXPECT_LE(std::fabs(db), 1.5) << "channel " << ch << " band " << b;
        }
    }
    std::printf("pink noise: largest band energy difference up to 16 kHz %.2f dB\n", worst);
}

TEST(XheQuality, ConstantBitrateOverTenSeconds) {
    // The lower two with SBR.
    const struct {
        int channels, bitrate;
    } cases[] = {{2, 128000}, {1, 48000}, {2, 32000}, {1, 24000}};
    for (const auto &c : cases) {
        const int channels = c.channels, bitrate = c.bitrate;
        std::vector<double> tones = {330, 660, 1200, 5000};
        std::vector<float> x = concat({xt::noise(48000, channels, 8.0, 0.25, true, 9), xt::silence(48000, channels, 5.0),
                                       xt::sines(48000, channels, 7.0, tones, 0.1),
                                       xt::clicks(48000, channels, 5.0, 0.2, 0.7)});
        xt::EncodeSettings s;
        s.channels = channels;
        s.bitrate = bitrate;
        xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0);
        ASSERT_TRUE(xt::decode_fdk(r.loas).ok);
        const size_t window = static_cast<size_t>(10.0 * 48000 / r.frame_size);
        double lo = 1e18, hi = 0;
        for (size_t i = 0; i + window <= r.frame_sizes.size(); ++i) {
            double bytes = 0;
            for (size_t j = i; j < i + window; ++j) bytes += r.frame_sizes[j];
            double rate = bytes * 8.0 * 48000 / (static_cast<double>(r.frame_size) * window);
            lo = std::min(lo, rate);
            hi = std::max(hi, rate);
        }
        EXPECT_GE(lo, bitrate * 0.95) << channels;
        EXPECT_LE(hi, bitrate * 1.05) << channels;
        std::printf("%d channels at %d bit/s: 10 s averages %.0f .. %.0f bit/s\n", channels, bitrate, lo, hi);
    }
}

// At a constant rate a frame with an attack needs more bits than the steady frames around it for
// the same noise: it draws them from the reservoir, which the steady frames fill again.
TEST(XheQuality, AttackFramesDrawOnTheReservoir) {
    const int rate = 48000, channels = 2;
    const double seconds = 12.0, interval = 0.75;
    std::vector<float> x = xt::sines(rate, channels, seconds, {220, 440, 660, 1320, 2500, 4400}, 0.05);
    std::vector<float> k = xt::clicks(rate, channels, seconds, interval, 0.5);
    for (size_t i = 0; i < x.size(); ++i) x[i] += k[i];
    for (int bitrate : {64000, 128000}) {  // with SBR and without
        xt::EncodeSettings s;
        s.channels = channels;
        s.bitrate = bitrate;
        xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0);
        std::vector<uint32_t> sizes = r.frame_sizes;
        std::sort(sizes.begin(), sizes.end());
        const size_t attacks = static_cast<size_t>(seconds / interval);
        double largest = 0;
        for (size_t i = sizes.size() - attacks; i < sizes.size(); ++i) largest += sizes[i];
        largest /= static_cast<double>(attacks);
        const double median = sizes[sizes.size() / 2];
        std::printf("%d bit/s: the %zu largest frames %.0f bytes, median %.0f\n", bitrate, attacks, largest, median);
        EXPECT_GT(largest, 1.3 * median) << bitrate;
    }
}

TEST(XheQuality, VariableModesRiseInRateAndQuality) {
    std::vector<float> x = xt::sines(48000, 2, 3.0, {220, 440, 880, 1500, 2500, 4000, 6000, 9000}, 0.05);
    std::vector<float> n = xt::noise(48000, 2, 3.0, 0.05, true, 4);
    for (size_t i = 0; i < x.size(); ++i) x[i] += n[i];
    double last_rate = 0, last_snr = -100;
    bool last_sbr = true;
    for (int mode = 1; mode <= 7; ++mode) {
        xt::EncodeSettings s;
        s.mode = mode;
        xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0) << mode;
        xt::Decoded d = xt::decode_fdk(r.loas);
        ASSERT_TRUE(d.ok) << mode;
        const bool sbr = r.frame_size == 2048;
        EXPECT_EQ(sbr, mode <= 2) << mode;
        double rate = r.loas.size() * 8.0 / 3.0;
        // The modes coded with SBR (the lowest at 48 kHz) keep the spectral envelope above their
        // crossover, not the waveform: their SNR is taken over 0..5 kHz, which they code as a
        // waveform.
        double snr = sbr ? xt::band_snr_db(x, 2, 0, d.pcm[0], static_cast<int>(r.delay), 48000, 0, 5000)
                         : xt::snr_db(x, 2, 0, d.pcm[0], static_cast<int>(r.delay), 2048);
        EXPECT_GT(rate, last_rate) << mode;
        if (sbr == last_sbr) {
            EXPECT_GT(snr, last_snr) << mode;
        }
        std::printf("mode %d: %.1f kbit/s, %s SNR %.1f dB\n", mode, rate / 1000, sbr ? "SBR, 0-5 kHz" : "full-band", snr);
        last_rate = rate;
        last_snr = snr;
        last_sbr = sbr;
    }
}

TEST(XheQuality, ClicksShowNoPreEchoBeyondOneShortBlock) {
    for (int channels : {1, 2}) {
        const int rate = 48000;
        std::vector<float> x = xt::clicks(rate, channels, 3.0, 0.25, 0.8);
        xt::EncodeSettings s;
        s.channels = channels;
        s.bitrate = 64000 * channels;
        xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0);
        xt::Decoded d = xt::decode_fdk(r.loas);
        ASSERT_TRUE(d.ok);
        const size_t step = rate / 4;
        for (size_t on = step / 2; on + 200 < x.size() / channels; on += step) {
            for (int ch = 0; ch < channels; ++ch) {
                const std::vector<float> &y = d.pcm[ch];
                double pre = 0, click = 0;
                for (size_t i = on - 1024; i < on - 128; ++i) pre += y[i + kDelay] * y[i + kDelay];
                for (size_t i = on; i < on + 200; ++i) click += y[i + kDelay] * y[i + kDelay];
                double db = 10.0 * std::log10((pre / 896 + 1e-9) / (click / 200));
                EXPECT_LT(db, -40.0) << "click at " << on << " channel " << ch;
            }
        }
    }
}

TEST(XheRoundTrip, RandomAccessPoints) {
    std::vector<float> x = xt::sines(48000, 2, 3.0, {300.0, 3000.0}, 0.2);
    const struct {
        int occurrence, ms;
        size_t interval;  // frames; 0: only the first
    } cases[] = {{1, 1000, 47}, {1, 500, 23}, {1, 10, 1}, {0, 1000, 0}};
    for (const auto &c : cases) {
        xt::EncodeSettings s;
        s.rap_occurrence = c.occurrence;
        s.rap_ms = c.ms;
        xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0);
        std::vector<xt::LoasFrame> frames;
        std::string err;
        ASSERT_TRUE(xt::split_loas(r.loas, frames, &err)) << err;
        size_t second_rap = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            bool rap = i == 0 || (c.interval > 0 && i % c.interval == 0);
            EXPECT_EQ(frames[i].has_config, rap) << c.ms << " frame " << i;
            EXPECT_EQ((frames[i].au[0] >> 7) == 1, rap) << c.ms << " frame " << i;  // usacIndependencyFlag
            if (rap && i > 0 && second_rap == 0) second_rap = i;
        }
        if (second_rap == 0) continue;
        // A decoder joining at a random access point decodes the rest.
        size_t offset = 0;
        for (size_t i = 0; i < second_rap; ++i) offset += r.frame_sizes[i];
        xt::Decoded d = xt::decode_fdk(std::vector<uint8_t>(r.loas.begin() + static_cast<long>(offset), r.loas.end()));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.pcm[0].size(), (frames.size() - second_rap) * 1024);
        std::vector<float> tail(x.begin() + static_cast<long>(second_rap * 1024 * 2), x.end());
        std::vector<float> skip_first(d.pcm[0].begin() + 1024, d.pcm[0].end());
        EXPECT_GT(xt::snr_db(tail, 2, 0, skip_first, 0, 2048), 20.0) << c.ms;
    }
}

// Decoded power over [lo, hi) Hz, both as power spectra of the whole signal.
double band_power(const std::vector<double> &p, int rate, double lo, double hi) {
    double e = 0;
    for (size_t k = 0; k < p.size(); ++k)
        if (k * rate / 2048.0 >= lo && k * rate / 2048.0 < hi) e += p[k];
    return e;
}

TEST(XheNoiseFilling, BandsQuantisedToZeroKeepTheirLevel) {
    // Low rates, where most of the upper spectrum is coded as noise, up to the bandwidth used.
    const struct {
        int rate, channels, bitrate;
        double bandwidth;
    } cases[] = {{48000, 2, 32000, 6000}, {24000, 1, 24000, 9000}, {44100, 2, 64000, 11000}};
    for (const auto &c : cases) {
        xt::EncodeSettings s;
        s.rate = c.rate;
        s.channels = c.channels;
        s.bitrate = c.bitrate;
        std::vector<float> x = xt::noise(c.rate, c.channels, 4.0, 0.2, true, 11);
        const std::array<xt::Decoded, 2> dec = round_trip(s, x);
        for (int which = 0; which < 2; ++which) {
            const xt::Decoded &d = dec[which];
            ASSERT_TRUE(d.ok);
            for (int ch = 0; ch < c.channels; ++ch) {
                std::vector<float> in = xt::channel(x, c.channels, ch);
                std::vector<float> out(d.pcm[ch].begin() + kDelay, d.pcm[ch].end());
                std::vector<double> pi = xt::power_spectrum(in, 4096, in.size() - 8192);
                std::vector<double> po = xt::power_spectrum(out, 4096, in.size() - 8192);
                for (double lo = 250; lo * 1.26 < c.bandwidth; lo *= 1.26) {  // third octaves
                    const double db = 10.0 * std::log10(band_power(po, c.rate, lo, lo * 1.26) / band_power(pi, c.rate, lo, lo * 1.26));
                    EXPECT_NEAR(db, 0.0, 2.0) << c.rate << "/" << c.channels << " at " << c.bitrate << (which ? " ffmpeg" : " fdk")
                                             << " channel " << ch << " band from " << lo << " Hz";
                }
            }
        }
    }
}

// Quiet partials above 10 kHz, each alone in its band, over a dense chord that keeps the rate
// control coarse at 128 kbit/s stereo. Quantised to zero, such a band is tonal, so noise filling
// left it silent: the partial vanished, 50 dB and more below the original.
TEST(XheNoiseFilling, AudibleTonalBandsDoNotVanish) {
    const int rate = 48000;
    std::vector<double> chord, top = {11100, 12300, 13500, 14700, 15900, 17100};
    for (double f = 110; f < 8000; f *= 1.09) chord.push_back(f);
    std::vector<float> x = xt::sines(rate, 2, 4.0, chord, 0.02);
    const std::vector<float> partials = xt::sines(rate, 2, 4.0, top, 0.0005);
    for (size_t i = 0; i < x.size(); ++i) x[i] += partials[i];
    xt::EncodeSettings s;
    s.bitrate = 128000;
    const std::array<xt::Decoded, 2> dec = round_trip(s, x);
    for (int which = 0; which < 2; ++which) {
        ASSERT_TRUE(dec[which].ok);
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<float> in = xt::channel(x, 2, ch);
            const std::vector<float> out(dec[which].pcm[ch].begin() + kDelay, dec[which].pcm[ch].end());
            const std::vector<double> pi = xt::power_spectrum(in, 4096, in.size() - 8192);
            const std::vector<double> po = xt::power_spectrum(out, 4096, in.size() - 8192);
            for (double f : top) {
                const double db = 10.0 * std::log10(band_power(po, rate, f - 100, f + 100) / band_power(pi, rate, f - 100, f + 100));
                std::printf("%s channel %d partial %g Hz: %.1f dB\n", which ? "ffmpeg" : "fdk", ch, f, db);
                EXPECT_GT(db, -10.0) << (which ? "ffmpeg" : "fdk") << " channel " << ch << " partial at " << f << " Hz";
            }
        }
    }
}

TEST(XheNoiseFilling, EmptyBandsAndTonalGapsStaySilent) {
    const int rate = 48000;
    // Harmonics 1 kHz apart: the gaps between them are free of noise in the input.
    std::vector<double> harmonics;
    for (double f = 1000; f <= 10000; f += 1000) harmonics.push_back(f);
    // White noise through a windowed-sinc low-pass at 5 kHz: nothing above 5.5 kHz.
    std::vector<float> low = xt::noise(rate, 2, 3.0, 0.3, false, 13);
    {
        const int taps = 511;
        std::vector<double> h(taps);
        for (int i = 0; i < taps; ++i) {
            const double t = i - taps / 2, fc = 5000.0 / rate;
            const double blackman = 0.42 - 0.5 * std::cos(2 * M_PI * i / (taps - 1)) + 0.08 * std::cos(4 * M_PI * i / (taps - 1));
            h[i] = (t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t)) * blackman;
        }
        std::vector<float> in = low;
        for (size_t n = 0; n < in.size() / 2; ++n)
            for (int c = 0; c < 2; ++c) {
                double v = 0;
                for (int i = 0; i < taps && static_cast<size_t>(i) <= n; ++i) v += h[i] * in[(n - i) * 2 + c];
                low[n * 2 + c] = static_cast<float>(v);
            }
    }
    const struct {
        const char *name;
        int bitrate;
        std::vector<float> pcm;
        std::vector<std::pair<double, double>> quiet;  // ranges in Hz that must stay quiet
    } cases[] = {
        // The gaps below the SBR crossover (about 8.3 kHz at this rate): above it the decoder's
        // copy-up moves the harmonics onto other frequencies.
        {"harmonics", 64000, xt::sines(rate, 2, 3.0, harmonics, 0.05),
         {{4300, 4700}, {5300, 5700}, {6300, 6700}, {7300, 7700}}},
        {"low-passed noise", 32000, low, {{5600, 6400}, {7000, 9000}}},
    };
    for (const auto &c : cases) {
        xt::EncodeSettings s;
        s.bitrate = c.bitrate;
        const std::array<xt::Decoded, 2> dec = round_trip(s, c.pcm);
        for (int which = 0; which < 2; ++which) {
            const xt::Decoded &d = dec[which];
            ASSERT_TRUE(d.ok);
            std::vector<double> po = xt::power_spectrum(d.pcm[0], 4096, d.pcm[0].size() - 8192);
            const std::vector<double> pi = xt::power_spectrum(xt::channel(c.pcm, 2, 0), 4096, d.pcm[0].size() - 8192);
            const double total = band_power(po, rate, 0, rate / 2.0);
            for (const auto &q : c.quiet) {
                ASSERT_LT(band_power(pi, rate, q.first, q.second), 1e-7 * band_power(pi, rate, 0, rate / 2.0));
                const double db = 10.0 * std::log10(band_power(po, rate, q.first, q.second) / total);
                EXPECT_LT(db, -50.0) << c.name << (which ? " ffmpeg " : " fdk ") << q.first << ".." << q.second << " Hz";
                std::printf("%s%s %g..%g Hz: %.1f dB\n", c.name, which ? " ffmpeg" : " fdk", q.first, q.second, db);
            }
        }
    }
}

// Encodes with the library's internal settings, as a bench comparing tools does.
std::vector<uint8_t> encode_internal(const xhe::CoderSettings &s, const std::vector<float> &pcm) {
    xhe::Encoder e(s, 47);
    std::vector<uint8_t> out(IIS_XHEAACENC_MIN_OUTPUT_BYTES), loas;
    size_t pos = 0;
    for (;;) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(e.required_samples()), pcm.size() - pos));
        uint32_t len = 0;
        EXPECT_EQ(e.encode(n ? pcm.data() + pos : nullptr, n, out.data(), &len, static_cast<uint32_t>(out.size()), nullptr), 0);
        pos += n;
        loas.insert(loas.end(), out.begin(), out.begin() + len);
        if (n == 0 && len == 0) return loas;
    }
}

// Error energy in dB over the 5 ms before each onset, decoded by fdk, with and without TNS.
std::array<double, 2> pre_echo_db(const std::vector<float> &x, int channels, int bitrate, bool sbr,
                                  const std::vector<size_t> &onsets) {
    const int rate = 48000;
    std::array<double, 2> pre_echo{};
    for (int tns = 0; tns < 2; ++tns) {
        xhe::CoderSettings s;
        s.stream.channels = channels;
        s.bitrate = bitrate;
        s.tns = tns == 1;
        xhe::choose_sbr(s);
        EXPECT_EQ(s.stream.sbr, sbr);
        const int delay = s.stream.sbr ? xhe::sbr::kDecoderDelay : kDelay;
        xt::Decoded d = xt::decode_fdk(encode_internal(s, x));
        EXPECT_TRUE(d.ok) << d.error;
        if (!d.ok) return pre_echo;
        double e = 0;
        for (size_t on : onsets)
            for (int ch = 0; ch < channels; ++ch)
                for (size_t i = on - rate / 200; i < on; ++i) {
                    const double diff = d.pcm[ch][i + delay] - 32768.0 * x[i * channels + ch];
                    e += diff * diff;
                }
        pre_echo[tns] = 10.0 * std::log10(e / (onsets.size() * channels * rate / 200.0));
    }
    return pre_echo;
}

TEST(XheTns, LessPreEchoBeforeOnsets) {
    // Noise bursts with a sharp onset and a slow decay over quiet noise, 48 kHz mono and stereo,
    // and stereo at a rate coded with SBR, where the filters run at the core's rate and tables.
    const int rate = 48000, period = 11025;
    const struct {
        int channels, bitrate;
        bool sbr;
    } cases[] = {{1, 64000, false}, {2, 128000, false}, {2, 64000, true}};
    for (const auto &c : cases) {
        const int channels = c.channels;
        std::vector<float> x = xt::noise(rate, channels, 4.0, 0.004, true, 21);
        std::vector<float> burst = xt::noise(rate, channels, 4.0, 0.3, false, 22);
        std::vector<size_t> onsets;
        for (size_t on = period / 2; on + period < x.size() / channels; on += period) {
            onsets.push_back(on);
            for (size_t i = 0; i < static_cast<size_t>(period); ++i)
                for (int ch = 0; ch < channels; ++ch)
                    x[(on + i) * channels + ch] += static_cast<float>(std::exp(-static_cast<double>(i) / 1500.0)) * burst[(on + i) * channels + ch];
        }
        const std::array<double, 2> pre_echo = pre_echo_db(x, channels, c.bitrate, c.sbr, onsets);
        std::printf("%d channels at %d bit/s: error in the 5 ms before onsets %.1f dB without TNS, %.1f dB with\n",
                    channels, c.bitrate, pre_echo[0], pre_echo[1]);
        EXPECT_LT(pre_echo[1], pre_echo[0] - 1.0) << channels << " at " << c.bitrate;
    }
}

// Attacks that only the high bands carry, under loud sustained tones between 1 and 4 kHz: the
// tones hide the attack from the block switching and flatten the envelope that a filter from
// 1 kHz sees, so the filter must start above them.
TEST(XheTns, LessPreEchoWhereTonesHideTheAttack) {
    const int rate = 48000, period = 11025;
    std::vector<float> x = xt::sines(rate, 2, 4.0, {1210.0, 1870.0, 2630.0, 3590.0}, 0.1);
    const std::vector<float> white = xt::noise(rate, 2, 4.0, 0.01, false, 23);
    std::vector<size_t> onsets;
    for (size_t on = period / 2; on + period < x.size() / 2; on += period) {
        onsets.push_back(on);
        for (size_t i = 2; i < static_cast<size_t>(period); ++i)
            for (int ch = 0; ch < 2; ++ch) {
                // Second difference: a burst of noise rising 12 dB an octave.
                const size_t n = (on + i) * 2 + ch;
                const double hf = white[n] - 2.0 * white[n - 2] + white[n - 4];
                x[n] += static_cast<float>(std::exp(-static_cast<double>(i) / 1500.0) * hf);
            }
    }
    const std::array<double, 2> pre_echo = pre_echo_db(x, 2, 128000, false, onsets);
    std::printf("error in the 5 ms before onsets %.1f dB without TNS, %.1f dB with\n", pre_echo[0], pre_echo[1]);
    EXPECT_LT(pre_echo[1], pre_echo[0] - 1.0);
}

// Under SBR the core runs at half the rate and the decoders take TNS's band limits from that
// rate's tables: at 48 kHz stereo and 64 kbit/s the core's band reaches 8.25 kHz, past band 40
// (7 kHz), where the 48 kHz limit would stop the filters. Noise whose temporal envelope TNS
// follows must keep its level up there.
TEST(XheTns, FiltersReachTheTopOfTheCoreBandUnderSbr) {
    const int rate = 48000;
    std::vector<float> x = xt::noise(rate, 2, 3.0, 0.1, false, 5);
    // Bursts of 40 ms rising and falling smoothly (no short windows), 40 ms apart.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] *= static_cast<float>(std::pow(std::max(0.0, std::sin(M_PI * 25.0 * static_cast<double>(i / 2) / rate)), 4.0));
    xt::EncodeSettings s;
    s.bitrate = 64000;
    xt::EncodeResult r = xt::encode(s, x);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.frame_size, 2048);
    const std::vector<float> in = xt::channel(x, 2, 0);
    const std::vector<double> pi = xt::power_spectrum(in, 4096, in.size() - 8192);
    for (int which = 0; which < 2; ++which) {
        const xt::Decoded d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
        ASSERT_TRUE(d.ok) << d.error;
        const std::vector<float> out(d.pcm[0].begin() + r.delay, d.pcm[0].end());
        const std::vector<double> po = xt::power_spectrum(out, 4096, in.size() - 8192);
        for (double lo : {6000.0, 7000.0}) {
            const double hi = lo == 6000.0 ? 7000.0 : 8200.0;
            const double db = 10.0 * std::log10(band_power(po, rate, lo, hi) / band_power(pi, rate, lo, hi));
            EXPECT_NEAR(db, 0.0, 2.0) << (which ? "ffmpeg " : "fdk ") << lo << ".." << hi << " Hz";
            std::printf("%s %g..%g Hz: %+.1f dB\n", which ? "ffmpeg" : "fdk", lo, hi, db);
        }
    }
}

// Clicks over sustained tones: in the long windows around them a filter from 5 kHz finds the
// click's spectrum along frequency almost perfectly predictable. It must not cost the top of the
// core band its level around each click, at 64 kbit/s (with SBR) nor at 128 kbit/s.
TEST(XheTns, ClicksOverTonesKeepTheirLevel) {
    const int rate = 48000, period = 11025;
    std::vector<float> x = xt::sines(rate, 2, 4.0, {220, 440, 660, 1320, 2500, 4400}, 0.05);
    std::vector<size_t> onsets;
    for (size_t on = period / 2; on + 1024 < x.size() / 2; on += period) {
        onsets.push_back(on);
        x[on * 2] += 0.5f;
        x[on * 2 + 1] += 0.5f;
    }
    const std::vector<float> in = xt::channel(x, 2, 0);
    for (int bitrate : {64000, 128000}) {
        xhe::CoderSettings s;
        s.stream.channels = 2;
        s.bitrate = bitrate;
        xhe::choose_sbr(s);
        const int delay = s.stream.sbr ? xhe::sbr::kDecoderDelay : kDelay;
        const xt::Decoded d = xt::decode_fdk(encode_internal(s, x));
        ASSERT_TRUE(d.ok) << d.error;
        const std::vector<float> out(d.pcm[0].begin() + delay, d.pcm[0].end());
        std::vector<double> pi(1024), po(1024);
        for (size_t on : onsets) {
            const std::vector<double> a = xt::power_spectrum(in, on - 512, 2048), b = xt::power_spectrum(out, on - 512, 2048);
            for (size_t k = 0; k < pi.size(); ++k) {
                pi[k] += a[k];
                po[k] += b[k];
            }
        }
        for (double lo : {5000.0, 6300.0, 7100.0}) {
            const double hi = lo * 1.26;
            const double db = 10.0 * std::log10(band_power(po, rate, lo, hi) / band_power(pi, rate, lo, hi));
            EXPECT_NEAR(db, 0.0, 1.0) << bitrate << " bit/s " << lo << ".." << hi << " Hz";
            std::printf("%d bit/s %g..%g Hz: %+.1f dB\n", bitrate, lo, hi, db);
        }
    }
}

}  // namespace
