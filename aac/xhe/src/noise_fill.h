// Noise filling: the decoder fills lines quantised to zero, from a start line up to max_sfb,
// with random-sign noise of a level the encoder sends (noise_level for every zero line,
// shifted by noise_offset and the band's scalefactor in bands quantised to zero entirely).
#pragma once

#include "layout.h"
#include "quant.h"

namespace xhe {

// What the spectrum to be coded asks of noise filling, found once per frame.
struct NoiseBands {
    int start = 0;  // first band the decoder fills
    int top = 0;    // bands that should sound, coded or as noise
    float rms[8][kMaxBands];  // noise RMS per line wanted in a band quantised to zero; 0: silence
};

// First line, and first band, whose lines the decoder fills.
inline int noise_start_line(const Layout &lay) { return lay.num_windows == 8 ? 20 : 160; }
int noise_start_band(const Layout &lay);
// Noise amplitude of a noise_level, relative to a dequantised 1.
double noise_value(int noise_level);

void prepare_noise(NoiseBands &nb, const QuantInput &in, const Layout &lay, const BandValues &thr, int bw_sfb);
// After quantisation for c.max_sfb bands: noise_level from the lines quantised to zero in
// coded bands, and the scalefactor of every band quantised to zero entirely (noise_sf).
void noise_fill(const NoiseBands &nb, const Layout &lay, ChannelCode &c);
// A band noise filling leaves silent or weakens by 10 dB and more (a tonal one) is a hole where the
// model finds it audible: it keeps its largest line, as an audible band below the range does.
void keep_unfilled_bands(QuantInput &in, const NoiseBands &nb, const Layout &lay, const BandValues &thr, int bw_sfb);

}  // namespace xhe
