// Bit-exact checks: the reference LOAS frames, the arithmetic coder trace, the tables.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "arith.h"
#include "bitwriter.h"
#include "quant.h"
#include "tables.h"
#include "tns.h"
#include "xhe_test_util.h"

namespace {

TEST(XheBitstream, SilentFramesMatchReference) {
    // The reference configurations with noiseFilling = 1; a silent channel carries noise_level 0
    // and noise_offset 16 after its global_gain.
    struct Case {
        int channels;
        const char *asc, *access_unit;
    } cases[] = {
        {2, "f946432215c0084e0020000462cb00", "8000800000200000"},
        {1, "f946232111c0084e0020000462cb00", "80020000"},
    };
    for (const Case &c : cases) {
        for (int mode : {0, 4}) {
            xt::EncodeSettings s;
            s.channels = c.channels;
            s.mode = mode;
            s.bitrate = 64000 * c.channels;
            xt::EncodeResult r = xt::encode(s, xt::silence(48000, c.channels, 1024.0 / 48000));
            ASSERT_EQ(r.status, 0) << c.channels;
            std::vector<xt::LoasFrame> frames;
            std::string err;
            ASSERT_TRUE(xt::split_loas(r.loas, frames, &err)) << err;
            ASSERT_GE(frames.size(), 2u);
            EXPECT_EQ(xt::hex(frames[0].asc), c.asc) << c.channels << " channels, mode " << mode;
            EXPECT_EQ(xt::hex(frames[0].au), c.access_unit) << c.channels << " channels, mode " << mode;
        }
    }
}

TEST(XheBitstream, ArithmeticCoderMatchesTrace) {
    int32_t x[1024] = {};
    x[0] = 3;
    x[1] = -1;
    x[4] = 20;
    x[7] = -2;
    xhe::ArithState st;
    xhe::BitWriter w;
    int arith_bits = 0;
    int total = xhe::arith_window(st, x, 16, 1024, true, &w, &arith_bits);
    std::string bits;
    for (size_t i = 0; i < w.bits(); ++i) bits += (w.bytes()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    EXPECT_EQ(bits, "010010010001011001000000100001101100000010011110010" "1010");
    EXPECT_EQ(arith_bits, 51);
    EXPECT_EQ(total, 55);
    // Context after the window: coded tuples keep min(|a|+|b|+1, 15), the rest is 1.
    EXPECT_EQ(st.q[0], 5);
    EXPECT_EQ(st.q[2], 15);
    EXPECT_EQ(st.q[4], 1);
    EXPECT_EQ(st.q[511], 1);
    // The estimate without coding comes close.
    xhe::ArithState st2;
    EXPECT_NEAR(xhe::arith_window(st2, x, 16, 1024, true, nullptr), 55, 3);
}

struct DataFile {
    std::vector<long long> values;
    std::vector<double> reals;  // the same values, read as real numbers
    std::map<std::string, std::string> check;
};

DataFile read_data(const std::string &name, int column = -1) {
    DataFile d;
    std::ifstream f(std::string(XHE_DATA_DIR) + "/" + name);
    EXPECT_TRUE(f.good()) << name;
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("# check", 0) == 0 && line.find(':') != std::string::npos) {  // "# check (...): k=v ..."
            std::istringstream is(line.substr(line.find(':') + 1));
            std::string kv;
            while (is >> kv) {
                auto eq = kv.find('=');
                if (eq != std::string::npos) d.check[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream is(line);
        std::string v;
        int col = 0;
        while (std::getline(is, v, ',')) {
            if (column < 0 || col == column) {
                d.values.push_back(std::stoll(v));
                d.reals.push_back(std::stod(v));
            }
            ++col;
        }
    }
    return d;
}

template <typename T>
void expect_table(const std::string &name, const T *table, size_t n) {
    DataFile d = read_data(name);
    ASSERT_EQ(d.values.size(), n) << name;
    long long sum = 0;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(static_cast<long long>(table[i]), d.values[i]) << name << " [" << i << "]";
        sum += d.values[i];
    }
    EXPECT_EQ(std::to_string(n), d.check["count"]) << name;
    EXPECT_EQ(std::to_string(sum), d.check["sum"]) << name;
    EXPECT_EQ(std::to_string(d.values.front()), d.check["first"]) << name;
    EXPECT_EQ(std::to_string(d.values.back()), d.check["last"]) << name;
}

TEST(XheTables, MatchDataFilesAndCheckLines) {
    expect_table("ari_cf_m.txt", xhe::kAriCfM, 64 * 17);
    expect_table("ari_cf_r.txt", xhe::kAriCfR, 12);
    expect_table("ari_hash_m.txt", xhe::kAriHashM, 742);
    expect_table("ari_lookup_m.txt", xhe::kAriLookupM, 742);
    const struct {
        const char *file;
        const uint16_t *table;
        int rate_index;
        bool is_long;
    } swb[] = {{"swb_offset_1024_96.txt", xhe::kRateTables[0].swb_long, 0, true},
               {"swb_offset_1024_64.txt", xhe::kRateTables[2].swb_long, 2, true},
               {"swb_offset_1024_48.txt", xhe::kRateTables[3].swb_long, 3, true},
               {"swb_offset_1024_32.txt", xhe::kRateTables[5].swb_long, 5, true},
               {"swb_offset_1024_24.txt", xhe::kRateTables[6].swb_long, 6, true},
               {"swb_offset_1024_16.txt", xhe::kRateTables[8].swb_long, 8, true},
               {"swb_offset_1024_8.txt", xhe::kRateTables[11].swb_long, 11, true},
               {"swb_offset_128_96.txt", xhe::kRateTables[0].swb_short, 0, false},
               {"swb_offset_128_48.txt", xhe::kRateTables[3].swb_short, 3, false},
               {"swb_offset_128_24.txt", xhe::kRateTables[6].swb_short, 6, false},
               {"swb_offset_128_16.txt", xhe::kRateTables[8].swb_short, 8, false},
               {"swb_offset_128_8.txt", xhe::kRateTables[11].swb_short, 11, false}};
    for (const auto &t : swb) {
        const xhe::RateTable &rt = xhe::kRateTables[t.rate_index];
        expect_table(t.file, t.table, static_cast<size_t>((t.is_long ? rt.num_swb_long : rt.num_swb_short) + 1));
    }
    // Scalefactor codebook: lengths and code values against the check line, Kraft sum 1.
    DataFile len = read_data("scalefactor_huffman.txt", 2);
    DataFile code = read_data("scalefactor_huffman.txt", 3);
    ASSERT_EQ(len.values.size(), 121u);
    long long sum_len = 0, sum_code = 0;
    double kraft = 0;
    for (int i = 0; i < 121; ++i) {
        EXPECT_EQ(xhe::kSfHuffman[i].length, len.values[i]) << i;
        EXPECT_EQ(xhe::kSfHuffman[i].code, code.values[i]) << i;
        sum_len += xhe::kSfHuffman[i].length;
        sum_code += xhe::kSfHuffman[i].code;
        kraft += std::ldexp(1.0, -xhe::kSfHuffman[i].length);
    }
    EXPECT_EQ(sum_len, 1745);
    EXPECT_EQ(sum_code, 27152514);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    EXPECT_EQ(xhe::kSfHuffman[60].length, 1);
    EXPECT_EQ(xhe::kSfHuffman[60].code, 0u);
    // TNS: band limits (long and short columns, row by row) and coefficients.
    DataFile tns_long = read_data("tns_max_bands.txt", 2), tns_short = read_data("tns_max_bands.txt", 3);
    ASSERT_EQ(tns_long.values.size(), 13u);
    long long tns_sum = 0;
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(xhe::kTnsMaxBands[i][0], tns_long.values[i]) << i;
        EXPECT_EQ(xhe::kTnsMaxBands[i][1], tns_short.values[i]) << i;
        tns_sum += tns_long.values[i] + tns_short.values[i];
    }
    EXPECT_EQ(std::to_string(tns_sum), tns_long.check["sum"]);
    EXPECT_EQ(tns_long.check["count"], "26");
    DataFile coef = read_data("tns_coef.txt", 5);
    ASSERT_EQ(coef.reals.size(), 36u);
    double coef_sum = 0;
    for (int i = 0; i < 36; ++i) {
        EXPECT_FLOAT_EQ(xhe::kTnsCoef[i], static_cast<float>(coef.reals[i])) << i;
        coef_sum += coef.reals[i];
    }
    EXPECT_NEAR(coef_sum, std::stod(coef.check["sum"]), 1e-8);
    EXPECT_EQ(coef.check["count"], "36");
}

// The worked frames of the noise filling and TNS references: 48 kHz mono, one long window,
// composed from the encoder's own field writers and arithmetic coder.
xhe::Layout long_layout_48k() {
    xhe::Layout lay;
    lay.swb = xhe::kRateTables[3].swb_long;
    lay.num_swb = xhe::kRateTables[3].num_swb_long;
    return lay;
}

std::string access_unit(const xhe::Layout &lay, const xhe::ChannelCode &code, bool noise_filling,
                        const xhe::TnsData *tns, bool fill_element) {
    xhe::BitWriter au;
    au.put(1, 1);                // usacIndependencyFlag
    au.put(0, 1);                // core_mode
    au.put(tns ? 1 : 0, 1);      // tns_data_present
    au.put(static_cast<uint32_t>(code.global_gain), 8);
    if (noise_filling) {
        au.put(static_cast<uint32_t>(code.noise_level), 3);
        au.put(static_cast<uint32_t>(code.noise_offset), 5);
    }
    au.put(0, 2);  // ONLY_LONG
    au.put(0, 1);  // sine
    au.put(static_cast<uint32_t>(code.max_sfb), 6);
    xhe::write_scalefactors(au, lay, code);
    if (tns) xhe::write_tns_data(&au, *tns, lay);
    xhe::ArithState st;
    xhe::arith_window(st, code.q, lay.swb[code.max_sfb], 1024, true, &au);
    au.put(0, 1);  // fac_data_present
    if (fill_element) {
        au.put(1, 1);  // present, not the default length, 0 bytes
        au.put(0, 9);
    } else {
        au.put(0, 1);
    }
    au.align();
    return xt::hex(au.bytes());
}

TEST(XheBitstream, NoiseFillingWorkedFrameMatchesReference) {
    const xhe::Layout lay = long_layout_48k();
    xhe::ChannelCode code{};
    code.max_sfb = 26;
    code.global_gain = 160;
    for (int b = 0; b < 26; ++b) code.sf[0][b] = b < 22 ? 160 : b < 24 ? 172 : b == 24 ? 168 : 164;
    code.q[4] = 5;
    code.q[40] = -3;
    code.q[181] = 1;
    code.noise_level = 5;
    code.noise_offset = 20;
    EXPECT_EQ(access_unit(lay, code, true, nullptr, false), "941681a000007e8e38b897e4cdef9ffffff894a0");
}

TEST(XheBitstream, TnsWorkedFrameMatchesReference) {
    const xhe::Layout lay = long_layout_48k();
    xhe::TnsData tns;
    tns.present = true;
    tns.win[0].order = 2;
    tns.win[0].length = 29;
    tns.win[0].coef_compress = 1;
    tns.win[0].index[0] = 3;
    tns.win[0].index[1] = -2;
    double a[xhe::kTnsMaxOrder + 1];
    xhe::tns_coefficients(tns.win[0], a);
    EXPECT_NEAR(a[1], 0.375453, 1e-6);
    EXPECT_NEAR(a[2], -0.361242, 1e-6);

    // The decoder's spectrum of the frame: the line at 200 and the all-pole filter's response
    // over lines 132..319. The encoder's FIR turns it back into the single line.
    const double line = std::pow(20.0, 4.0 / 3.0) * std::exp2(15.0);
    std::vector<double> y(1024, 0.0);
    for (int n = 132; n < 320; ++n) y[n] = (n == 200 ? line : 0.0) - a[1] * y[n - 1] - a[2] * y[n - 2];
    const struct {
        int line;
        double value;
    } decoded[] = {{200, 1778920.7}, {201, -667900.6}, {202, 893385.4}, {203, -576697.5}, {210, 153910.5}, {220, 20468.7}};
    for (const auto &d : decoded) EXPECT_NEAR(y[d.line], d.value, 0.2) << d.line;
    std::vector<float> x(y.begin(), y.end());
    xhe::tns_filter(x.data(), 132, 320, a, 2);
    for (int n = 0; n < 1024; ++n) EXPECT_NEAR(x[n], n == 200 ? line : 0.0, 1.0) << n;

    xhe::ChannelCode code{};
    code.max_sfb = 30;
    code.global_gain = 160;
    for (int b = 0; b < 30; ++b) code.sf[0][b] = 160;
    code.q[200] = 20;
    EXPECT_EQ(access_unit(lay, code, false, &tns, true), "b401e0000000" "37497bffffffffe68863752a3a00");
}

}  // namespace
