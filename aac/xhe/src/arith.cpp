#include "arith.h"

#include <algorithm>
#include <cstdlib>

#include "tables.h"

namespace xhe {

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

struct Coder {
    int32_t low = 0, high = 0xFFFF;
    int pending = 0;
    int bits = 0;
    BitWriter *w;

    void emit(uint32_t b) {
        bits += 1 + pending;
        if (w) {
            w->put_bit(b);
            for (int i = 0; i < pending; ++i) w->put_bit(b ^ 1u);
        }
        pending = 0;
    }
    void encode(const uint16_t *cf, int x) {
        int32_t range = high - low + 1;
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
    void finish() {
        ++pending;
        emit(low < 0x4000 ? 0u : 1u);
    }
};

inline const uint16_t *msb_model(uint32_t c) { return kAriCfM + 17 * arith_model(c); }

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
    const int stop = last + 1 < tuples ? last + 1 : -1;
    Coder c;
    c.w = w;
    uint32_t reg = (static_cast<uint32_t>(q[0]) << 12) & 0xFFFF;
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    int i = 0;
    for (; i < tuples; ++i) {
        uint32_t s = ((reg >> 8) << 4) + (static_cast<uint32_t>(q[i + 1]) << 12) + c1;
        reg = s;
        if (i > 3 && c1 + c2 + c3 < 5) s += 0x10000;
        if (i == stop) {
            c.encode(msb_model(s), 16);
            c.encode(msb_model(s + (1u << 17)), 0);
            break;
        }
        uint32_t a_abs = static_cast<uint32_t>(std::abs(x[2 * i]));
        uint32_t b_abs = static_cast<uint32_t>(std::abs(x[2 * i + 1]));
        int lev = 0;
        while ((a_abs >> lev) >= 4 || (b_abs >> lev) >= 4) ++lev;
        for (int e = 0; e < lev; ++e) c.encode(msb_model(s + (static_cast<uint32_t>(std::min(e, 7)) << 17)), 16);
        uint32_t a = a_abs >> lev, b = b_abs >> lev;
        c.encode(msb_model(s + (static_cast<uint32_t>(std::min(lev, 7)) << 17)), static_cast<int>(a + 4 * b));
        for (int bit = lev - 1; bit >= 0; --bit) {
            int row = a == 0 ? 1 : (b == 0 ? 0 : 2);
            uint32_t ab = (a_abs >> bit) & 1u, bb = (b_abs >> bit) & 1u;
            c.encode(kAriCfR + 4 * row, static_cast<int>(ab + 2 * bb));
            a = (a << 1) | ab;
            b = (b << 1) | bb;
        }
        uint32_t v = std::min<uint32_t>(a_abs + b_abs + 1, 15);
        c3 = c2;
        c2 = c1;
        c1 = v;
        q[i] = static_cast<uint8_t>(v);
    }
    c.finish();
    const int end = i < tuples ? i : tuples;
    std::fill(q + end, q + half, 1);
    if (arith_bits) *arith_bits = c.bits;
    int bits = c.bits;
    for (int k = 0; k < 2 * end; ++k)
        if (x[k] != 0) {
            ++bits;
            if (w) w->put_bit(x[k] > 0 ? 1u : 0u);
        }
    return bits;
}

}  // namespace xhe
