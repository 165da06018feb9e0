// Context-based arithmetic coder for the quantised spectrum of one window.
#pragma once
#include <cstdint>

#include "bitwriter.h"

namespace xhe {

struct ArithState {
    uint8_t q[513] = {};  // context of the previous window, one value per 2-tuple
    int prev_n = 0;       // lines of the previous window, 0 before the first
};

// Model index for a context value (hash lookup).
int arith_model(uint32_t c);

// Codes the first lg lines of a window of n lines (1024 or 128), with the context reset
// first when reset is set, and updates the state. Writes into w, or, when w is null, only
// estimates the length from the symbol probabilities (within a few bits of the coded
// length). Returns the bits used (arithmetic code and sign bits); *arith_bits receives the
// length of the arithmetic code alone.
int arith_window(ArithState &st, const int32_t *x, int lg, int n, bool reset, BitWriter *w,
                 int *arith_bits = nullptr);

}  // namespace xhe
