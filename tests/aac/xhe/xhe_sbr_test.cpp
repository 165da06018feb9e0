// SBR: its tables against the data files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sbr/freq_tables.h"
#include "sbr/sbr_tables.h"
#include "xhe_test_util.h"

namespace {

xt::DataTable read_table(const std::string &name) {
    xt::DataTable t = xt::read_data_table(std::string(XHE_DATA_DIR) + "/" + name);
    EXPECT_FALSE(t.rows.empty()) << name;
    return t;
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

}  // namespace
