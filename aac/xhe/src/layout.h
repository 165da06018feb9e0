// Band and window-group layout of one frame of one channel.
#pragma once
#include <cstdint>

namespace xhe {

constexpr int kMaxBands = 52;

struct Layout {
    int sequence = 0;        // WindowSequence
    int num_windows = 1;     // 1 or 8
    int win_lines = 1024;    // 1024 or 128
    const uint16_t *swb = nullptr;
    int num_swb = 0;
    int num_groups = 1;
    int group_len[8] = {1};
    int grouping_bits() const {  // scale_factor_grouping, bit 6 = window 1
        int bits = 0, w = 0;
        for (int g = 0; g < num_groups; ++g)
            for (int i = 0; i < group_len[g]; ++i, ++w)
                if (w > 0) bits = (bits << 1) | (i > 0 ? 1 : 0);
        return bits;
    }
};

// Per (group, band) values.
struct BandValues {
    float v[8][kMaxBands];
};

}  // namespace xhe
