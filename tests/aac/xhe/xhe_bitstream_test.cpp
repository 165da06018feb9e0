// Bit-exact checks: the reference LOAS frames, the arithmetic coder trace, the tables.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "arith.h"
#include "bitwriter.h"
#include "tables.h"
#include "xhe_test_util.h"

namespace {

// Narrows each int to uint8_t so the reference frames can be written as plain hex literals.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

TEST(XheBitstream, SilentFramesMatchReference) {
    struct Case {
        int channels;
        std::vector<uint8_t> frame;
    } cases[] = {
        {2, bytes({0x56, 0xE0, 0x1A, 0x20, 0x00, 0xF9, 0x46, 0x43, 0x22, 0x14, 0xC0, 0x08, 0x4E, 0x00, 0x20,
                   0x00, 0x04, 0x62, 0xCB, 0x00, 0x3F, 0xC0, 0x68, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
        {1, bytes({0x56, 0xE0, 0x17, 0x20, 0x00, 0xF9, 0x46, 0x23, 0x21, 0x10, 0xC0, 0x08, 0x4E,
                   0x00, 0x20, 0x00, 0x04, 0x62, 0xCB, 0x00, 0x3F, 0xC0, 0x38, 0x00, 0x00, 0x00})},
    };
    for (const Case &c : cases) {
        // Modes 0 and 4 must give the same first frame for one frame of silence at 64000 bit/s per
        // channel.
        for (int mode : {0, 4}) {
            xt::EncodeSettings s;
            s.channels = c.channels;
            s.mode = mode;
            s.bitrate = 64000 * c.channels;
            xt::EncodeResult r = xt::encode(s, xt::silence(48000, c.channels, 1024.0 / 48000));
            ASSERT_EQ(r.status, 0) << c.channels;
            // 1024 samples of input yield at least two frames; only the first, r.frame_sizes[0]
            // bytes long, is compared.
            ASSERT_GE(r.frame_sizes.size(), 2u);
            std::vector<uint8_t> first(r.loas.begin(), r.loas.begin() + r.frame_sizes[0]);
            // Compared as hex text so a mismatch prints both frames readably.
            EXPECT_EQ(xt::hex(first), xt::hex(c.frame)) << c.channels << " channels, mode " << mode;
        }
    }
}

TEST(XheBitstream, ArithmeticCoderMatchesTrace) {
    // 1024 lines, all zero except four: 3 and -1 at 0 and 1, 20 at 4, -2 at 7.
    int32_t x[1024] = {};
    x[0] = 3;
    x[1] = -1;
    x[4] = 20;
    x[7] = -2;
    xhe::ArithState st;
    xhe::BitWriter w;
    int arith_bits = 0;
    // Codes with a fresh state and writer; the return value counts every bit written, arith_bits
    // only the arithmetic coder's share.
    int total = xhe::arith_window(st, x, 16, 1024, true, &w, &arith_bits);
    std::string bits;
    // Reads the writer's bits most significant first: bit i is bit 7 - i % 8 of byte i / 8.
    for (size_t i = 0; i < w.bits(); ++i) bits += (w.bytes()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    // The literal is split as 51 + 4 characters, matching arith_bits and the total of 55.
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
    // A fresh state is needed because st was updated by the first window; with a null writer the
    // call only estimates the bit count.
    EXPECT_NEAR(xhe::arith_window(st2, x, 16, 1024, true, nullptr), 55, 3);
}

struct DataFile {
    std::vector<long long> values;
    std::map<std::string, std::string> check;
};

// Reads XHE_DATA_DIR/name. A line starting "# check:" fills check with its key=value pairs; every
// other line is split at commas, keeping each field when column is negative and otherwise only the
// field at that index. std::stoll throws on a field that is not a number.
DataFile read_data(const std::string &name, int column = -1) {
    DataFile d;
    std::ifstream f(std::string(XHE_DATA_DIR) + "/" + name);
    EXPECT_TRUE(f.good()) << name;
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("# check:", 0) == 0) {
            std::istringstream is(line.substr(8));
            std::string kv;
            while (is >> kv) {
                auto eq = kv.find('=');
                if (eq != std::string::npos) d.check[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        }
        // Runs after the check parse, so check lines, which also begin with '#', never reach the
        // value parser.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream is(line);
        std::string v;
        int col = 0;
        while (std::getline(is, v, ',')) {
            if (column < 0 || col == column) d.values.push_back(std::stoll(v));
            ++col;
        }
    }
    return d;
}

// Compares a table with its data file entry by entry, then the count, sum, first and last values
// against the file's check line as decimal text; a key missing from the check line reads as empty
// text and fails.
template <typename T>
void expect_table(const std::string &name, const T *table, size_t n) {
    DataFile d = read_data(name);
    // ASSERT leaves the function before the loop, so a file with too few values is never indexed
    // past its end.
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
    // Each entry pairs a data file with one kRateTables row and either its long or its short band
    // table.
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
        // A band offset table holds one more entry than there are bands, the last offset closing
        // the top band.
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
        // Each code of length L adds 2^-L; a sum of exactly 1.0 means the lengths leave no code
        // unused.
        kraft += std::ldexp(1.0, -xhe::kSfHuffman[i].length);
    }
    EXPECT_EQ(sum_len, 1745);
    EXPECT_EQ(sum_code, 27152514);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    // Entry 60 must have a 1-bit code, the value 0.
    EXPECT_EQ(xhe::kSfHuffman[60].length, 1);
    EXPECT_EQ(xhe::kSfHuffman[60].code, 0u);
}

}  // namespace
