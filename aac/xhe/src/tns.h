// Temporal noise shaping: a prediction filter along frequency per window, chosen by its
// prediction gain and applied to the spectrum as an FIR before quantisation; the decoder's
// all-pole inverse then shapes the quantisation noise like the signal's temporal envelope.
#pragma once
#include <cstdint>

#include "bitwriter.h"
#include "layout.h"

namespace xhe {

constexpr int kTnsMaxOrder = 15;

// One filter per window, upwards, coefficients from the 4-bit table (coef_res 1); in a long
// window it may start below bands left unfiltered, sent as a filter of order 0.
struct TnsWindow {
    int order = 0;          // 0: no filter in this window
    int skip = 0;           // bands at the top of the table left unfiltered
    int length = 0;         // bands, counted down from the table's last band or from the skip
    int coef_compress = 0;  // indices sent one bit shorter
    int8_t index[kTnsMaxOrder] = {};
};

struct TnsData {
    bool present = false;  // a filter in some window
    TnsWindow win[8];
};

// Prediction coefficients a[0..order] (a[0] = 1) of a window's dequantised filter.
void tns_coefficients(const TnsWindow &w, double *a);
// The encoder's FIR over x[start..end) upwards, from the unfiltered values, zero memory.
void tns_filter(float *x, int start, int end, const double *a, int order);

class Tns {
public:
    Tns(int32_t rate, int rate_index);
    // Analyses every window of coef (the L/R spectrum) and filters those whose prediction gain
    // pays, from 1 kHz (in a long window, failing that, from 5 kHz) up to band top_band. For the
    // filtered bands the band energies become those of the residual and the allowed noise drops
    // by the decoder filter's gain on white noise, so the shaped noise stays at the level the
    // model allowed. A long window's thresholds may have been held down against pre-echo;
    // unlimited gives them before that (null: not held).
    void apply(float *coef, const Layout &lay, int top_band, TnsData &tns, BandValues &thr, BandValues &energy,
               const float *unlimited) const;

private:
    double filter_window(float *x, const Layout &lay, int lo, int hi, long max_index, TnsWindow &tw) const;
    int32_t rate_;
    int max_bands_long_, max_bands_short_;
};

// tns_data() of one channel; with w null only counts the bits.
int write_tns_data(BitWriter *w, const TnsData &tns, const Layout &lay);

}  // namespace xhe
