// SBR: its tables against the data files, the reference's worked block bit for bit, and streams
// with SBR through fdk-aac and libavcodec: every rate and mode, band energies, time alignment,
// transients, stereo coupling, random access.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame_coder.h"
#include "sbr/bitstream.h"
#include "sbr/freq_tables.h"
#include "sbr/sbr_encoder.h"
#include "sbr/sbr_tables.h"
#include "xhe_test_util.h"

namespace {

constexpr int kSbrDelay = 3010;

xt::DataTable read_table(const std::string &name) {
    xt::DataTable t = xt::read_data_table(std::string(XHE_DATA_DIR) + "/" + name);
    EXPECT_FALSE(t.rows.empty()) << name;
    return t;
}

std::string bit_string(const xhe::BitWriter &w) {
    std::string s;
    for (size_t i = 0; i < w.bits(); ++i) s += (w.bytes()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

TEST(XheSbrTables, MatchDataFilesAndCheckLines) {
    using namespace xhe::sbr;
    const struct {
        const char *file;
        const HuffCode *book;
        size_t size;
    } books[] = {{"sbr_huff_env_level_1_5dB_time.txt", kEnvLevel15Time, 121},
                 {"sbr_huff_env_level_1_5dB_freq.txt", kEnvLevel15Freq, 121},
                 {"sbr_huff_env_balance_1_5dB_time.txt", kEnvBalance15Time, 49},
                 {"sbr_huff_env_balance_1_5dB_freq.txt", kEnvBalance15Freq, 49},
                 {"sbr_huff_env_level_3_0dB_time.txt", kEnvLevel30Time, 63},
                 {"sbr_huff_env_level_3_0dB_freq.txt", kEnvLevel30Freq, 63},
                 {"sbr_huff_env_balance_3_0dB_time.txt", kEnvBalance30Time, 25},
                 {"sbr_huff_env_balance_3_0dB_freq.txt", kEnvBalance30Freq, 25},
                 {"sbr_huff_noise_level_3_0dB_time.txt", kNoiseLevel30Time, 63},
                 {"sbr_huff_noise_balance_3_0dB_time.txt", kNoiseBalance30Time, 25}};
    for (const auto &b : books) {
        xt::DataTable t = read_table(b.file);
        ASSERT_EQ(t.rows.size(), b.size) << b.file;
        long long lengths = 0, codes = 0;
        double kraft = 0;
        for (size_t i = 0; i < b.size; ++i) {
            const std::vector<std::string> &r = t.rows[i];
            ASSERT_EQ(r.size(), 5u) << b.file;
            EXPECT_EQ(b.book[i].length, std::stoi(r[2])) << b.file << " " << i;
            EXPECT_EQ(b.book[i].code, std::stoul(r[3])) << b.file << " " << i;
            std::string bits;
            for (int k = b.book[i].length - 1; k >= 0; --k) bits += (b.book[i].code >> k) & 1 ? '1' : '0';
            EXPECT_EQ(bits, r[4]) << b.file << " " << i;
            lengths += b.book[i].length;
            codes += b.book[i].code;
            kraft += std::ldexp(1.0, -b.book[i].length);
        }
        EXPECT_EQ(std::to_string(b.size), t.check["count"]) << b.file;
        EXPECT_EQ(std::to_string(lengths), t.check["sum_of_lengths"]) << b.file;
        EXPECT_EQ(std::to_string(codes), t.check["sum_of_code_values"]) << b.file;
        EXPECT_DOUBLE_EQ(kraft, 1.0) << b.file;
        // The book's delta range is centred on the middle entry.
        EXPECT_EQ(t.rows[b.size / 2][1], "0") << b.file;
    }

    xt::DataTable w = read_table("sbr_qmf_window_640.txt");
    std::vector<double> window;
    for (const auto &r : w.rows)
        for (const auto &v : r) window.push_back(std::stod(v));
    ASSERT_EQ(window.size(), 640u);
    double sum = 0, sum_abs = 0;
    for (int i = 0; i < 640; ++i) {
        EXPECT_NEAR(kQmfWindow[i], window[i], 1e-7) << i;
        sum += window[i];
        sum_abs += std::fabs(window[i]);
    }
    EXPECT_NEAR(sum, std::stod(w.check["sum"]), 1e-8);
    EXPECT_NEAR(sum_abs, std::stod(w.check["sum_abs"]), 1e-8);
    EXPECT_EQ(w.check["count"], "640");

    xt::DataTable o = read_table("sbr_start_offsets.txt");
    ASSERT_EQ(o.rows.size(), 6u);
    long long offsets = 0;
    for (size_t r = 0; r < 6; ++r) {
        ASSERT_EQ(o.rows[r].size(), 17u);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(kStartOffsets[r * 16 + i], std::stoi(o.rows[r][i + 1])) << r << " " << i;
            offsets += kStartOffsets[r * 16 + i];
        }
    }
    EXPECT_EQ(std::to_string(offsets), o.check["sum"]);
    EXPECT_EQ(std::to_string(kStartOffsets[0]), o.check["first"]);
    EXPECT_EQ(std::to_string(kStartOffsets[95]), o.check["last"]);
}

TEST(XheSbrTables, DerivedBandTablesMatchReference) {
    using namespace xhe::sbr;
    // k0 for every start value and k2 for stop values 0..13, at the six rates.
    xt::DataTable bands = read_table("sbr_start_stop_bands.txt");
    ASSERT_EQ(bands.rows.size(), 12u);
    for (const auto &r : bands.rows) {
        const int rate = std::stoi(r[0]);
        const bool start = r[1] == "k0";
        for (size_t i = 2; i < r.size(); ++i) {
            Header h;
            h.start_freq = start ? static_cast<int>(i - 2) : 5;
            h.stop_freq = start ? 13 : static_cast<int>(i - 2);
            FreqTables t;
            derive_tables(rate, h, t);  // k0 and k2 come out for invalid pairs too
            EXPECT_EQ(start ? t.k0 : t.k2, std::stoi(r[i])) << rate << " " << r[1] << " " << i - 2;
        }
    }
    // Master, high and low resolution, noise bands and patches for the listed headers.
    xt::DataTable t = read_table("sbr_freq_tables.txt");
    ASSERT_EQ(t.rows.size(), 72u);
    for (const auto &r : t.rows) {
        const int rate = std::stoi(r[0]);
        Header h;
        h.start_freq = std::stoi(r[1]);
        h.stop_freq = std::stoi(r[2]);
        FreqTables f;
        ASSERT_TRUE(derive_tables(rate, h, f)) << rate << " " << h.start_freq << "/" << h.stop_freq;
        std::vector<int> want, got;
        for (size_t i = 4; i < r.size(); ++i) want.push_back(std::stoi(r[i]));
        if (r[3] == "master")
            got.assign(f.master, f.master + f.n_master + 1);
        else if (r[3] == "hires")
            got.assign(f.high, f.high + f.n_high + 1);
        else if (r[3] == "lores")
            got.assign(f.low, f.low + f.n_low + 1);
        else if (r[3] == "noise")
            got.assign(f.noise, f.noise + f.n_noise + 1);
        else if (r[3] == "patches")
            for (int p = 0; p < f.n_patches; ++p)
                got.insert(got.end(), {f.patches[p].source, f.patches[p].count, f.patches[p].target});
        else
            continue;  // limiter bands: the decoder's business
        EXPECT_EQ(got, want) << rate << " " << h.start_freq << "/" << h.stop_freq << " " << r[3];
    }
    // Pairs the decoders refuse: beyond the span limit, empty range.
    FreqTables f;
    EXPECT_FALSE(derive_tables(48000, {0, 13, 2}, f));  // k2 - k0 = 57 > 32
    EXPECT_FALSE(derive_tables(48000, {15, 0, 2}, f));  // k2 < k0
    EXPECT_FALSE(derive_tables(11025, {7, 9, 2}, f));   // no SBR rate
}

// The reference's worked access unit: 48 kHz mono, start 7 / stop 9, independent frame with a
// silent core and a 70-bit SBR block.
xhe::sbr::ElementData worked_block() {
    xhe::sbr::ElementData d;
    d.channels = 1;
    d.amp_res = 1;
    d.grid[0].frame_class = xhe::sbr::FIXFIX;
    d.grid[0].n_env = 2;
    d.grid[0].borders[1] = 8;
    d.grid[0].borders[2] = 16;
    d.ch[0].df_env[1] = 1;
    d.ch[0].df_noise[1] = 1;
    for (int e = 0; e < 2; ++e) {
        for (int b = 0; b < 14; ++b) d.ch[0].env[e][b] = 20 - b / 2;
        for (int i = 0; i < 3; ++i) d.ch[0].noise[e][i] = 10;
    }
    return d;
}

TEST(XheSbrBitstream, WorkedBlockMatchesReference) {
    xhe::sbr::FreqTables t;
    ASSERT_TRUE(xhe::sbr::derive_tables(48000, {7, 9, 2}, t));
    ASSERT_EQ(t.n_high, 14);
    ASSERT_EQ(t.n_noise, 3);
    xhe::sbr::History prev[2];
    xhe::BitWriter block;
    xhe::sbr::write_sbr_data(block, worked_block(), t, true, prev);
    EXPECT_EQ(bit_string(block), "1000001000111100000001010001001001001001001000000000000000001010000000");

    // The configuration up to its extensions: the reference's 53 bits (it has no loudness), but
    // for noiseFilling (bit 39), which this encoder always sets.
    xhe::CoderSettings s;
    s.stream.rate = 48000;
    s.stream.rate_index = 3;
    s.stream.channels = 1;
    s.stream.fill_element = false;
    s.stream.sbr = true;
    s.stream.sbr_header = {7, 9, 2};
    xhe::BitWriter asc;
    xhe::write_audio_specific_config(asc, s.stream);
    std::string reference;
    for (uint8_t b : {0xf9, 0x46, 0x23, 0x61, 0x00, 0x0f, 0x20})
        for (int i = 7; i >= 0; --i) reference += (b >> i) & 1 ? '1' : '0';
    reference[39] = '1';
    EXPECT_EQ(bit_string(asc).substr(0, 53), reference.substr(0, 53));

    // The whole access unit around a silent core, with the fill element this encoder adds: it
    // takes the one bit before the padding, so the bytes stay the same. The reference's stream
    // (80 00 0411e028924900005000) has no noise filling: here noise_level 0 and noise_offset 16
    // follow global_gain at bit 11, which turns its second byte 00 into 02 00.
    s.stream.fill_element = true;
    s.sbr.rate = 48000;
    s.sbr.channels = 1;
    s.sbr.header = s.stream.sbr_header;
    xhe::FrameCoder coder(s);
    const std::vector<float> silence(3072, 0.0f);
    const float *span[2] = {silence.data(), nullptr};
    std::vector<uint8_t> loas;
    for (int f = 0; f < 12; ++f) coder.code(span, true, f == 0, loas, &block);
    std::vector<xt::LoasFrame> frames;
    std::string err;
    ASSERT_TRUE(xt::split_loas(loas, frames, &err)) << err;
    EXPECT_EQ(xt::hex(frames[0].au), "80" "02" "00" "0411e028924900005000");

    // Both decoders take it: 2048 samples a frame, silence below the SBR range, the envelope's
    // noise floor above it.
    for (int which = 0; which < 2; ++which) {
        xt::Decoded d = which == 0 ? xt::decode_fdk(loas) : xt::decode_ffmpeg(loas);
        ASSERT_TRUE(d.ok) << which << ": " << d.error;
        EXPECT_EQ(d.rate, 48000);
        ASSERT_EQ(d.pcm[0].size(), 12u * 2048) << which;
        std::vector<double> p = xt::power_spectrum(d.pcm[0], 8192, 12 * 2048 - 8192);
        double low = 0, high = 0;
        for (int k = 20; k < 200; ++k) low += p[k];    // 0.5 .. 4.7 kHz
        for (int k = 300; k < 640; ++k) high += p[k];  // 7 .. 15 kHz
        EXPECT_GT(high, 1e4 * (low + 1)) << which;
    }
}

struct SbrCase {
    int rate, channels, mode, bitrate;
};

// A test signal with a falling spectrum across the SBR range: tones in the core band over
// pink noise.
std::vector<float> music_like(int rate, int channels, double seconds) {
    std::vector<float> x = xt::sines(rate, channels, seconds, {330.0, 660.0, 1250.0, 2100.0}, 0.1);
    std::vector<float> n = xt::noise(rate, channels, seconds, 0.05, true, 11);
    for (size_t i = 0; i < x.size(); ++i) x[i] += n[i];
    return x;
}

// Energy of channel ch of the decoded signal against the input in [f0, f1) Hz, in dB.
double band_ratio_db(const std::vector<float> &input, int channels, int ch, const std::vector<float> &decoded,
                     int rate, double f0, double f1) {
    std::vector<float> in = xt::channel(input, channels, ch);
    std::vector<float> out(decoded.begin() + kSbrDelay, decoded.end());
    const size_t from = 8192, length = in.size() - 16384;
    std::vector<double> pi = xt::power_spectrum(in, from, length), po = xt::power_spectrum(out, from, length);
    double a = 0, o = 0;
    for (int k = static_cast<int>(f0 * 2048 / rate); k < static_cast<int>(f1 * 2048 / rate); ++k) {
        a += pi[k];
        o += po[k];
    }
    return 10.0 * std::log10(o / a);
}

TEST(XheSbrRoundTrip, RatesAndModesDecodeInBothDecoders) {
    const SbrCase cases[] = {
        {48000, 2, 0, 64000}, {48000, 2, 0, 24000}, {48000, 1, 0, 24000}, {48000, 1, 0, 32000},
        {44100, 2, 0, 48000}, {44100, 1, 0, 39999}, {32000, 2, 0, 32000}, {32000, 1, 0, 12000},
        {24000, 2, 0, 16000}, {24000, 1, 0, 24000}, {22050, 1, 0, 16000}, {16000, 1, 0, 8000},
        {16000, 2, 0, 24000}, {48000, 2, 1, 0},     {48000, 1, 2, 0},     {44100, 2, 2, 0},
    };
    for (const SbrCase &c : cases) {
        const std::string what = std::to_string(c.rate) + "/" + std::to_string(c.channels) + " mode " +
                                  std::to_string(c.mode) + " " + std::to_string(c.bitrate);
        xt::EncodeSettings s;
        s.rate = c.rate;
        s.channels = c.channels;
        s.mode = c.mode;
        s.bitrate = c.bitrate;
        std::vector<float> x = music_like(c.rate, c.channels, 2.0);
        x.resize(x.size() - 777 * c.channels);  // end inside a frame
        xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.frame_size, 2048) << what;
        EXPECT_EQ(r.delay, static_cast<uint32_t>(kSbrDelay)) << what;
        // The decoded output covers the input after the delay, in whole frames.
        const size_t n = x.size() / c.channels;
        const size_t expected = (n + kSbrDelay + 2047) / 2048 * 2048;
        const double top = std::min(0.45 * c.rate, 15000.0);
        double hf[2] = {};
        for (int which = 0; which < 2; ++which) {
            xt::Decoded d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
            const char *name = which == 0 ? " fdk" : " ffmpeg";
            ASSERT_TRUE(d.ok) << what << name << ": " << d.error;
            ASSERT_EQ(d.channels, c.channels) << what << name;
            EXPECT_EQ(d.rate, c.rate) << what << name;
            ASSERT_EQ(d.pcm[0].size(), expected) << what << name;
            for (int ch = 0; ch < c.channels; ++ch) {
                // The core's waveform lines up at the delay; the band above it has the input's level
                // (within 3 dB: copied up, the core's strong tones lose some energy where the
                // decoder's gains change between QMF bands across them).
                const double snr = xt::band_snr_db(x, c.channels, ch, d.pcm[ch], kSbrDelay, c.rate, 200, 1500);
                const double db = band_ratio_db(x, c.channels, ch, d.pcm[ch], c.rate, 0.6 * top, top);
                EXPECT_GT(snr, 6.0) << what << name << " channel " << ch;
                EXPECT_NEAR(db, 0.0, 3.0) << what << name << " channel " << ch;
                hf[which] += db;
                if (which == 0)
                    std::printf("%s channel %d: core SNR %.1f dB, high band %+.2f dB\n", what.c_str(), ch, snr, db);
            }
        }
        // Both decoders read the same envelopes.
        EXPECT_NEAR(hf[0], hf[1], 0.5 * c.channels) << what;
    }
}

// Energy in [f0, f1) Hz per 256 samples (1024-sample blocks), in dB.
std::vector<double> energy_envelope(const float *v, size_t n, int rate, double f0, double f1) {
    std::vector<double> e;
    for (size_t at = 0; at + 1024 <= n; at += 256) {
        std::vector<float> block(v + at, v + at + 1024);
        block.resize(2048, 0.0f);
        std::vector<double> p = xt::power_spectrum(block, 0, 2048);
        double sum = 0;
        for (int k = static_cast<int>(f0 * 2048 / rate); k < static_cast<int>(f1 * 2048 / rate); ++k) sum += p[k];
        e.push_back(10.0 * std::log10(sum + 1.0));
    }
    return e;
}

// Tone bursts in the SBR range over a steady low band: the decoded bursts line up with the input
// at the decoders' delay and keep their gaps.
TEST(XheSbrQuality, HighBandBurstsLineUp) {
    const int rate = 48000;
    std::vector<float> x = xt::noise(rate, 1, 3.0, 0.05, true, 5);  // the patch source
    std::vector<float> hf = xt::sines(rate, 1, 3.0, {9100, 9730, 10350, 11020, 11890, 12400, 13130}, 0.02);
    for (size_t i = 0; i < x.size(); ++i)
        if ((i / 4800) % 2 == 1) x[i] += hf[i];  // 100 ms on, 100 ms off
    xt::EncodeSettings s;
    s.channels = 1;
    s.bitrate = 32000;
    xt::EncodeResult r = xt::encode(s, x);
    ASSERT_EQ(r.status, 0);
    const std::vector<float> in = xt::channel(x, 1, 0);
    const std::vector<double> ei = energy_envelope(in.data(), in.size(), rate, 9000, 13500);
    // Contrast of bursts against gaps, away from the edges.
    auto contrast = [&](const std::vector<double> &e, size_t shift) {
        double on = 0, off = 0;
        int n_on = 0, n_off = 0;
        for (size_t i = 20; i + 20 < ei.size(); ++i) {
            const size_t phase = (i * 256 + 512) % 9600;
            if (phase > 6000 && phase < 8400) on += e[i + shift], ++n_on;
            if (phase > 1200 && phase < 3600) off += e[i + shift], ++n_off;
        }
        return on / n_on - off / n_off;
    };
    for (int which = 0; which < 2; ++which) {
        xt::Decoded d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
        ASSERT_TRUE(d.ok) << d.error;
        // Output envelope from 8 steps before the delay; step `8 + lag` lines up lag steps late.
        const std::vector<double> eo =
            energy_envelope(d.pcm[0].data() + kSbrDelay - 8 * 256, in.size() + 16 * 256, rate, 9000, 13500);
        int best = 0;
        double best_score = -1e300;
        for (int lag = -8; lag <= 8; ++lag) {
            double score = 0;
            for (size_t i = 20; i + 20 < ei.size(); ++i) score += (ei[i] - 60) * (eo[i + 8 + lag] - 60);
            if (score > best_score) {
                best_score = score;
                best = lag;
            }
        }
        EXPECT_EQ(best, 0) << which;
        EXPECT_NEAR(contrast(eo, 8), contrast(ei, 0), 3.0) << which;
        std::printf("%s: bursts line up at lag %d; contrast %.1f dB, input %.1f dB\n", which ? "ffmpeg" : "fdk", best,
                    contrast(eo, 8), contrast(ei, 0));
    }
}

// Decaying tone bursts in the SBR range over pink noise (the patch source) from sample `first`
// on, `spacing` apart; their onsets go to `onsets`.
std::vector<float> hf_bursts(int channels, double seconds, size_t first, size_t spacing, double decay,
                             std::vector<size_t> *onsets = nullptr) {
    const int rate = 48000;
    std::vector<float> x = xt::noise(rate, channels, seconds, 0.03, true, 9);
    std::vector<float> hf = xt::sines(rate, channels, seconds, {8300, 9100, 10250, 11400, 12700, 13300}, 0.05);
    const size_t n = x.size() / channels;
    for (size_t on = first; on + spacing <= n; on += spacing) {
        if (onsets) onsets->push_back(on);
        for (size_t i = 0; i < spacing; ++i)
            for (int c = 0; c < channels; ++c)
                x[(on + i) * channels + c] +=
                    static_cast<float>(std::exp(-static_cast<double>(i) / decay)) * hf[(on + i) * channels + c];
    }
    return x;
}

// Sharp bursts in the SBR range: the envelope border at the onset keeps their energy out of the
// time before it. An envelope across the onset would spread it over up to 21 ms; with the border
// only the SBR slot (2.7 ms) before the onset and the filterbank's spread take some.
TEST(XheSbrQuality, TransientsKeepHighBandPreEchoDown) {
    const int rate = 48000;
    for (int channels : {1, 2}) {
        std::vector<size_t> onsets;
        const std::vector<float> x = hf_bursts(channels, 3.0, 6100, 12037, 200.0, &onsets);
        xt::EncodeSettings s;
        s.channels = channels;
        s.bitrate = 24000 * channels;
        xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0);
        xt::Decoded d = xt::decode_fdk(r.loas);
        ASSERT_TRUE(d.ok) << d.error;
        auto hf_energy = [&](const float *v) {  // 320 samples at 8..14 kHz
            std::vector<float> block(v, v + 320);
            block.resize(2048, 0.0f);
            std::vector<double> p = xt::power_spectrum(block, 0, 2048);
            double sum = 0;
            for (int k = 8000 * 2048 / rate; k < 14000 * 2048 / rate; ++k) sum += p[k];
            return sum;
        };
        for (int c = 0; c < channels; ++c) {
            const std::vector<float> in = xt::channel(x, channels, c);
            double pre_in = 0, pre_out = 0, burst_in = 0, burst_out = 0;
            for (size_t on : onsets) {
                pre_in += hf_energy(in.data() + on - 560);  // 11.7 .. 5 ms before
                pre_out += hf_energy(d.pcm[c].data() + on - 560 + kSbrDelay);
                burst_in += hf_energy(in.data() + on);
                burst_out += hf_energy(d.pcm[c].data() + on + kSbrDelay);
            }
            const double pre_db = 10.0 * std::log10(pre_out / pre_in);
            const double burst_db = 10.0 * std::log10(burst_out / burst_in);
            EXPECT_LT(pre_db, 3.0) << channels << " channels, channel " << c;
            EXPECT_NEAR(burst_db, 0.0, 3.0) << channels << " channels, channel " << c;
            std::printf("%d channels, channel %d: 11.7..5 ms before the onsets %+.1f dB, after %+.1f dB against the input\n",
                        channels, c, pre_db, burst_db);
        }
    }
}

// Share of the frames of a stereo SBR encoder's output that use coupling, with the input given
// per channel (16-bit units).
double coupled_share(const std::vector<float> &left, const std::vector<float> &right) {
    xhe::sbr::Settings set;
    EXPECT_TRUE(xhe::sbr::choose_settings(48000, 2, 16000, set));
    xhe::sbr::SbrEncoder enc(set);
    std::vector<float> core;
    int coupled = 0, frames = 0;
    for (size_t at = 0; at + 2048 <= left.size(); at += 2048) {
        enc.push(0, left.data() + at, 2048, core);
        enc.push(1, right.data() + at, 2048, core);
        xhe::BitWriter w;
        enc.encode_frame(at == 0, false, w);
        if (at < 4 * 2048) continue;
        // A dependent frame without sbrInfo: sbrInfoPresent 0, then bs_coupling.
        EXPECT_EQ(w.bytes()[0] & 0x80, 0);
        coupled += (w.bytes()[0] >> 6) & 1;
        ++frames;
    }
    return static_cast<double>(coupled) / frames;
}

// Pink noise with its band above 6 kHz scaled by `gain`.
std::vector<float> tilted_noise(double seconds, double gain, unsigned seed) {
    std::vector<float> x = xt::channel(xt::noise(48000, 1, seconds, 0.2, true, seed), 1, 0);
    std::vector<float> lp(x.size());
    double a = 0, b = 0;  // 2nd-order low-pass at about 6 kHz
    for (size_t i = 0; i < x.size(); ++i) {
        a += 0.55 * (x[i] - a);
        b += 0.55 * (a - b);
        lp[i] = static_cast<float>(b);
    }
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(lp[i] + gain * (x[i] - lp[i]));
    return x;
}

TEST(XheSbrStereo, CouplingWhereChannelsAgree) {
    const std::vector<float> left = tilted_noise(2.0, 1.0, 3);
    // The same channel twice: level and balance cost less than two levels.
    EXPECT_GT(coupled_share(left, left), 0.9);
    // Channels with unrelated envelopes: coded apart.
    std::vector<float> right = tilted_noise(2.0, 0.1, 4);
    for (size_t i = 0; i < right.size(); ++i) right[i] *= static_cast<float>(1.0 + 0.9 * std::sin(i * 0.0011));
    EXPECT_LT(coupled_share(left, right), 0.5);
}

TEST(XheSbrStereo, ChannelLevelsFollowTheInput) {
    // The right channel's band above 6 kHz 6 and 14 dB below the left's.
    for (double gain : {0.5, 0.2}) {
        const std::vector<float> l = tilted_noise(3.0, 1.0, 7), r = tilted_noise(3.0, gain, 8);
        std::vector<float> x(2 * l.size());
        for (size_t i = 0; i < l.size(); ++i) {
            x[2 * i] = l[i] / 32768.0f;
            x[2 * i + 1] = r[i] / 32768.0f;
        }
        xt::EncodeSettings s;
        s.bitrate = 40000;
        xt::EncodeResult res = xt::encode(s, x);
        ASSERT_EQ(res.status, 0);
        for (int which = 0; which < 2; ++which) {
            xt::Decoded d = which == 0 ? xt::decode_fdk(res.loas) : xt::decode_ffmpeg(res.loas);
            ASSERT_TRUE(d.ok) << d.error;
            for (int c = 0; c < 2; ++c)
                for (double f0 : {7000.0, 10000.0, 13000.0}) {
                    const double db = band_ratio_db(x, 2, c, d.pcm[c], 48000, f0, f0 + 3000);
                    EXPECT_NEAR(db, 0.0, 1.5) << gain << " " << which << " channel " << c << " at " << f0;
                }
        }
    }
}

TEST(XheSbrEncoder, FrameSizeDelayAndStates) {
    IIS_xHEAACEnc_ConfigHandle cfg = nullptr;
    ASSERT_EQ(IIS_xHEAACEnc_Config_Open(&cfg, 48000, 2), 0);
    ASSERT_EQ(IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 30, 32000), 0);
    ASSERT_EQ(IIS_xHEAACEnc_Config_AddParamValueFloat(cfg, 1400, -23.0f), 0);
    ASSERT_EQ(IIS_xHEAACEnc_Config_Finalize(cfg), 0);
    IIS_xHEAACEnc_Handle enc = nullptr;
    ASSERT_EQ(IIS_xHEAACEnc_Open(&enc, cfg), 0);
    IIS_xHEAACEnc_Config_Delete(cfg);
    int32_t frame = 0, want = 0;
    EXPECT_EQ(IIS_xHEAACEnc_GetParam(enc, 280, 5, &frame, 4), 0);
    EXPECT_EQ(IIS_xHEAACEnc_GetParam(enc, 290, 5, &want, 4), 0);
    EXPECT_EQ(frame, 2048);
    EXPECT_EQ(want, 4096);
    // 5000 sample frames: two full calls and a partial one. The down-sampler's look-ahead holds
    // the first frame back by one more call.
    const std::vector<float> x = music_like(48000, 2, 5000.0 / 48000);
    std::vector<uint8_t> out(20480);
    IIS_xHEAACEnc_FrameInfo info;
    std::vector<uint32_t> lens;
    std::vector<int> states;
    size_t pos = 0;
    for (uint32_t n : {4096u, 4096u, 1808u}) {
        uint32_t len = 0;
        ASSERT_EQ(IIS_xHEAACEnc_EncodeFrame(enc, x.data() + pos, n, out.data(), &len, 20480, &info), 0);
        EXPECT_EQ(info.delay, static_cast<uint32_t>(kSbrDelay));
        EXPECT_EQ(info.samples_taken, n);
        pos += n;
        lens.push_back(len);
        int32_t st = -1;
        IIS_xHEAACEnc_GetEncoderState(enc, &st);
        states.push_back(st);
    }
    EXPECT_EQ(states, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(lens[0], 0u);
    EXPECT_EQ(lens[1], 0u);
    EXPECT_GT(lens[2], 0u);
    int frames = 1;
    for (int flushes = 0; flushes < 10; ++flushes) {
        uint32_t len = 0;
        ASSERT_EQ(IIS_xHEAACEnc_EncodeFrame(enc, nullptr, 0, out.data(), &len, 20480, &info), 0);
        if (len == 0) break;
        ++frames;
    }
    EXPECT_EQ(frames, 4);  // (5000 + 3010) samples rounded up to whole frames of 2048
    int32_t st = -1;
    IIS_xHEAACEnc_GetEncoderState(enc, &st);
    EXPECT_EQ(st, 4);
    IIS_xHEAACEnc_Delete(enc);
}

// A decoder joining at a random access point decodes the high band as one that decoded from the
// start: the grid of the frame before each such point ends at the frame border.
TEST(XheSbrRoundTrip, JoiningAtRandomAccessPoints) {
    for (int channels : {1, 2}) {
        // Bursts every 3037 samples: envelopes often run into the next frame.
        const std::vector<float> x = hf_bursts(channels, 4.0, 1000, 3037, 300.0);
        xt::EncodeSettings s;
        s.channels = channels;
        s.bitrate = 24000 * channels;
        s.rap_ms = 300;  // 7 frames
        xt::EncodeResult r = xt::encode(s, x);
        ASSERT_EQ(r.status, 0);
        std::vector<xt::LoasFrame> frames;
        std::string err;
        ASSERT_TRUE(xt::split_loas(r.loas, frames, &err)) << err;
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ((frames[i].au[0] >> 7) == 1, i % 7 == 0) << channels << " frame " << i;
        const xt::Decoded full = xt::decode_fdk(r.loas);
        ASSERT_TRUE(full.ok) << full.error;
        size_t offset = 0;
        for (size_t join = 0; join + 7 < frames.size(); join += 7) {
            const std::vector<uint8_t> tail(r.loas.begin() + static_cast<long>(offset), r.loas.end());
            for (size_t i = join; i < join + 7; ++i) offset += r.frame_sizes[i];
            for (int which = 0; which < 2; ++which) {
                const xt::Decoded d = which == 0 ? xt::decode_fdk(tail) : xt::decode_ffmpeg(tail);
                ASSERT_TRUE(d.ok) << d.error;
                ASSERT_EQ(d.pcm[0].size(), (frames.size() - join) * 2048);
                // The high band of the first frames after joining, against the full decode.
                for (int c = 0; c < channels; ++c)
                    for (size_t f = 1; f < 4; ++f) {
                        const float *a = d.pcm[c].data() + f * 2048, *b = full.pcm[c].data() + (join + f) * 2048;
                        const std::vector<double> ea = energy_envelope(a, 2048, 48000, 8000, 14000);
                        const std::vector<double> eb = energy_envelope(b, 2048, 48000, 8000, 14000);
                        double ma = 0, mb = 0;
                        for (size_t i = 0; i < ea.size(); ++i) {
                            ma += ea[i];
                            mb += eb[i];
                        }
                        EXPECT_NEAR(ma / ea.size(), mb / eb.size(), 1.5)
                            << channels << " channels, joined at " << join << ", frame " << f << (which ? " ffmpeg" : " fdk");
                    }
            }
        }
    }
}

// Tones the decoder cannot rebuild from the patch: a steady tone in the SBR range whose patch
// holds only the leakage of a strong core tone goes to the decoders as a sinusoid; a weak core
// tone 40 dB below the loudest keeps its band (the source of a patch).
TEST(XheSbrQuality, TonesKeepTheirBands) {
    const int rate = 48000;
    std::vector<float> x = xt::noise(rate, 1, 4.0, 0.002, true, 13);
    const std::vector<float> strong = xt::sines(rate, 1, 4.0, {440.0, 990.0}, 0.1);
    const std::vector<float> weak = xt::sines(rate, 1, 4.0, {310.0}, 0.001);
    const std::vector<float> high = xt::sines(rate, 1, 4.0, {6600.0}, 0.03);
    for (size_t i = 0; i < x.size(); ++i) x[i] += strong[i] + weak[i] + high[i];
    xt::EncodeSettings s;
    s.channels = 1;
    s.bitrate = 16000;
    xt::EncodeResult r = xt::encode(s, x);
    ASSERT_EQ(r.status, 0);
    for (int which = 0; which < 2; ++which) {
        xt::Decoded d = which == 0 ? xt::decode_fdk(r.loas) : xt::decode_ffmpeg(r.loas);
        ASSERT_TRUE(d.ok) << d.error;
        const double tone = band_ratio_db(x, 1, 0, d.pcm[0], rate, 6400, 6800);
        const double low = band_ratio_db(x, 1, 0, d.pcm[0], rate, 280, 340);
        EXPECT_NEAR(tone, 0.0, 2.0) << which;
        EXPECT_GT(low, -3.0) << which;
        std::printf("%s: tone at 6.6 kHz %+.1f dB, weak tone at 310 Hz %+.1f dB\n", which ? "ffmpeg" : "fdk", tone, low);
    }
}

}  // namespace
