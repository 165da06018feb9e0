/*
 * Codes the quantised lines of one window as 2-tuples with a context-adaptive arithmetic coder,
 * or, without a writer, only estimates the code's length. arith_window first resets or rescales
 * the per-tuple context memory q kept in ArithState, then finds the last non-zero tuple. It then
 * runs walk_tuples with either a CoderSink driving the real Coder or an Estimator summing
 * precomputed costs, and finally adds one sign bit per non-zero line. Both paths update q the same
 * way, so estimating changes the state just as coding does. Model lookups go through a 2^20-entry
 * table built on first use from arith_model's search.
 */
#include "arith.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tables.h"

namespace xhe {

// Binary search over kAriHashM entries 0..740, whose upper 24 bits are the key and whose low byte
// is a model index. An exact key match returns that byte; otherwise hi ends at the first entry
// whose key exceeds c (741 past the end), and that indexes kAriLookupM.
int arith_model(uint32_t c) {
    int lo = -1, hi = 741;
    while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        uint32_t key = kAriHashM[mid] >> 8;
        if (c < key)
            hi = mid;
        else if (c > key)
            lo = mid;
        else
            return static_cast<int>(kAriHashM[mid] & 0xFF);
    }
    return kAriLookupM[hi];
}

namespace {

// 16-bit interval coder: low and high stay within 0..0xFFFF, and pending counts straddle steps
// whose bits are decided by the next emitted bit. bits counts emitted bits even when w is null.
struct Coder {
    int32_t low = 0, high = 0xFFFF;
    int pending = 0;
    int bits = 0;
    BitWriter *w;

    // Writes b, then every pending bit as the opposite of b, and counts them all.
    void emit(uint32_t b) {
        bits += 1 + pending;
        if (w) {
            w->put_bit(b);
            for (int i = 0; i < pending; ++i) w->put_bit(b ^ 1u);
        }
        pending = 0;
    }
    // cf holds cumulative frequencies scaled to 16384 and falling with x, so symbol x spans cf[x]
    // up to cf[x-1], or up to 16384 when x is 0.
    void encode(const uint16_t *cf, int x) {
        int32_t range = high - low + 1;
        // high must come from the old low, so this precedes the low update; range times cf is at
        // most 2^16 * 2^14 and fits in int32.
        if (x > 0) high = low + ((range * cf[x - 1]) >> 14) - 1;
        low = low + ((range * cf[x]) >> 14);
        for (;;) {
            if (high < 0x8000) {
                emit(0);
            } else if (low >= 0x8000) {
                emit(1);
                low -= 0x8000;
                high -= 0x8000;
            } else if (low >= 0x4000 && high < 0xC000) {
                ++pending;
                low -= 0x4000;
                high -= 0x4000;
            } else {
                break;
            }
            low = 2 * low;
            high = 2 * high + 1;
        }
    }
    // Emits two bits plus any pending ones, choosing the quarter that lies inside the final
    // interval.
    void finish() {
        ++pending;
        emit(low < 0x4000 ? 0u : 1u);
    }
};

// Model of every context value (20 bits), built once: the search is the coder's hot spot.
struct ModelTable {
    std::vector<uint8_t> model;
    ModelTable() : model(1u << 20) {
        for (uint32_t c = 0; c < (1u << 20); ++c) model[c] = static_cast<uint8_t>(arith_model(c));
    }
};

const ModelTable &models() {
    static const ModelTable table;
    return table;
}

// Each model holds 17 cumulative entries: symbols 0..15 are a + 4b and 16 is the escape.
inline const uint16_t *msb_model(uint32_t c) { return kAriCfM + 17 * models().model[c & 0xFFFFF]; }

// Symbol costs in 1/256 bit for estimating without running the coder.
struct CostTable {
    uint16_t msb[64 * 17];
    uint16_t lsb[3 * 4];
    static uint16_t cost(const uint16_t *cf, int x) {
        int hi = x > 0 ? cf[x - 1] : 16384;
        // Cost is -256·log2(p); for example a symbol with half the range (8192 of 16384) costs
        // 256, one bit.
        return static_cast<uint16_t>(std::lround(-256.0 * std::log2((hi - cf[x]) / 16384.0)));
    }
    CostTable() {
        for (int m = 0; m < 64; ++m)
            for (int x = 0; x < 17; ++x) msb[17 * m + x] = cost(kAriCfM + 17 * m, x);
        for (int m = 0; m < 3; ++m)
            for (int x = 0; x < 4; ++x) lsb[4 * m + x] = cost(kAriCfR + 4 * m, x);
    }
};
const CostTable kCost;

// Sums symbol costs instead of coding.
struct Estimator {
    uint32_t cost = 0;
    void msb(uint32_t c, int x) { cost += kCost.msb[17 * models().model[c & 0xFFFFF] + x]; }
    void lsb(int row, int x) { cost += kCost.lsb[4 * row + x]; }
};

// Codes the symbols.
struct CoderSink {
    Coder &c;
    void msb(uint32_t ctx, int x) { c.encode(msb_model(ctx), x); }
    void lsb(int row, int x) { c.encode(kAriCfR + 4 * row, x); }
};

// The symbol walk over the 2-tuples of one window, shared by the coder and the estimator so the
// two cannot drift apart. Updates the context memory q and returns the number of tuples walked.
template <class Sink>
int walk_tuples(Sink &sink, uint8_t *q, const int32_t *x, int tuples, int stop) {
    // The tuple at bit 12 comes from the previous window's context at position i + 1; q[i + 1] is
    // still the old value because only q[i] is overwritten in this iteration.
    uint32_t reg = (static_cast<uint32_t>(q[0]) << 12) & 0xFFFF;
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    int i = 0;
    for (; i < tuples; ++i) {
        uint32_t s = ((reg >> 8) << 4) + (static_cast<uint32_t>(q[i + 1]) << 12) + c1;
        reg = s;
        // From the fifth tuple on, a run of small recent values (sum under 5) selects the other
        // half of the model table through bit 16.
        if (i > 3 && c1 + c2 + c3 < 5) s += 0x10000;
        // The end marker is an escape followed by symbol 0 in the level-1 context; breaking here
        // leaves q[stop] unchanged and returns stop.
        if (i == stop) {
            sink.msb(s, 16);
            sink.msb(s + (1u << 17), 0);
            break;
        }
        uint32_t a_abs = static_cast<uint32_t>(std::abs(x[2 * i]));
        uint32_t b_abs = static_cast<uint32_t>(std::abs(x[2 * i + 1]));
        int lev = 0;
        while ((a_abs >> lev) >= 4 || (b_abs >> lev) >= 4) ++lev;
        for (int k = 0; k < lev; ++k) sink.msb(s + (static_cast<uint32_t>(std::min(k, 7)) << 17), 16);
        uint32_t a = a_abs >> lev, b = b_abs >> lev;
        sink.msb(s + (static_cast<uint32_t>(std::min(lev, 7)) << 17), static_cast<int>(a + 4 * b));
        for (int bit = lev - 1; bit >= 0; --bit) {
            // The row depends on the higher bits already coded, so the decoder can choose the same
            // table.
            int row = a == 0 ? 1 : (b == 0 ? 0 : 2);
            uint32_t ab = (a_abs >> bit) & 1u, bb = (b_abs >> bit) & 1u;
            sink.lsb(row, static_cast<int>(ab + 2 * bb));
            a = (a << 1) | ab;
            b = (b << 1) | bb;
        }
        // The tuple's context value, capped at 15; it feeds c1 for the next tuple and q for the
        // next window.
        uint32_t v = std::min<uint32_t>(a_abs + b_abs + 1, 15);
        c3 = c2;
        c2 = c1;
        c1 = v;
        q[i] = static_cast<uint8_t>(v);
    }
    return i < tuples ? i : tuples;
}

int estimate_window(uint8_t *q, const int32_t *x, int tuples, int stop, int half, int *arith_bits) {
    Estimator e;
    const int end = walk_tuples(e, q, x, tuples, stop);
    // Tuples past the last coded one get context 1, matching the coding path.
    std::fill(q + end, q + half, 1);
    int signs = 0;
    for (int k = 0; k < 2 * end; ++k) signs += x[k] != 0;
    // Rounds the cost up to whole bits and adds the 2 bits that finish writes at least.
    int bits = static_cast<int>((e.cost + 255) >> 8) + 2;
    if (arith_bits) *arith_bits = bits;
    return bits + signs;
}

}  // namespace

int arith_window(ArithState &st, const int32_t *x, int lg, int n, bool reset, BitWriter *w, int *arith_bits) {
    uint8_t *q = st.q;
    const int half = n / 2;
    if (reset) {
        std::fill(q, q + 513, 0);
    } else if (st.prev_n != 0 && st.prev_n != n) {
        uint8_t old[513];
        std::copy(q, q + 513, old);
        for (int j = 0; j < half; ++j) q[j] = old[static_cast<long>(j) * st.prev_n / n];
        std::fill(q + half, q + 513, 0);
    }
    st.prev_n = n;
    if (arith_bits) *arith_bits = 0;
    // With no lines to code, nothing is written and every tuple's context becomes 1.
    if (lg <= 0) {
        std::fill(q, q + half, 1);
        return 0;
    }
    const int tuples = lg / 2;
    int last = -1;
    for (int i = tuples - 1; i >= 0; --i)
        if (x[2 * i] != 0 || x[2 * i + 1] != 0) {
            last = i;
            break;
        }
    // No end marker is written when the last tuple is non-zero; an all-zero window gives stop = 0,
    // so only the marker is coded.
    const int stop = last + 1 < tuples ? last + 1 : -1;
    if (!w) return estimate_window(q, x, tuples, stop, half, arith_bits);
    Coder c;
    c.w = w;
    CoderSink sink{c};
    const int end = walk_tuples(sink, q, x, tuples, stop);
    c.finish();
    std::fill(q + end, q + half, 1);
    if (arith_bits) *arith_bits = c.bits;
    int bits = c.bits;
    // Sign bits follow the arithmetic code, 1 for positive and 0 for negative, for each non-zero
    // line up to the end.
    for (int k = 0; k < 2 * end; ++k)
        if (x[k] != 0) {
            ++bits;
            if (w) w->put_bit(x[k] > 0 ? 1u : 0u);
        }
    return bits;
}

}  // namespace xhe
