// Psychoacoustic model: band energies, spreading, tonality, threshold in quiet and pre-echo
// control give the allowed noise energy per scalefactor band and window group.
#pragma once
#include <vector>

#include "layout.h"
#include "tables.h"

namespace xhe {

struct PsyChannel {
    float prev_thr[kMaxBands];
    float unlimited_thr[kMaxBands] = {};  // the last long window's threshold before the rise limit
    bool prev_valid = false;
    float tonality[kMaxBands] = {};  // of the last long window's bands: short windows inherit it
};

class Psy {
public:
    // max_rise: how far (an energy ratio) a long window's threshold may rise over the last one's;
    // ath_top_db: the level (dB SPL) the threshold in quiet is held to at the top of the band.
    Psy(int32_t rate, const RateTable &table, float max_rise, double ath_top_db);
    // coef: 1024 coefficients of the frame (8 x 128 for EIGHT_SHORT), layout with the grouping.
    void analyze(const float *coef, const Layout &layout, PsyChannel &st, BandValues &energy, BandValues &thr);

private:
    struct Scale {
        int num_swb;
        const uint16_t *swb;
        std::vector<float> ath;     // per band, energy
        std::vector<float> bark;    // per band centre
        std::vector<float> floor_bels; // per band, the least signal-to-noise ratio it keeps
        std::vector<int> long_band; // short windows: the long band holding the band's centre
        std::vector<float> spread;  // num_swb x num_swb
    };
    void init_scale(Scale &s, const uint16_t *swb, int num_swb, int lines, int32_t rate, float full_scale_energy);
    float tonality(const double *power, const double *log_power, int lo, int hi, int lines) const;
    Scale long_, short_;
    float max_rise_;
    double ath_top_db_;
};

}  // namespace xhe
