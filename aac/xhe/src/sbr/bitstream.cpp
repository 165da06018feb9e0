/*
 * Writes the SBR part of the configuration and one element's per-frame SBR data into a BitWriter.
 * It also gives the encoder the codebooks and bit counts it needs to pick a coding direction
 * before anything is written. write_sbr_data sets the order: info fields, then grid, direction
 * flags, inverse-filtering modes, envelopes, noise floors and harmonics. Values are Huffman-coded
 * deltas, either along frequency with a raw first value or against earlier values. For the first
 * envelope and noise floor, those earlier values come from a History holding the previous frame's
 * values as transmitted.
 */
#include "sbr/bitstream.h"

#include <algorithm>

#include "sbr/sbr_tables.h"

namespace xhe::sbr {

// out needs n_noise() + 1 entries (at most 3). VARFIX takes borders[1] for pointer 0 or
// borders[n_env - 1] for pointer 1. For FIXVAR and VARVAR with n_env 3, pointer 3 gives borders[1]
// and pointer 0 gives borders[2].
void Grid::noise_borders(int *out) const {
    out[0] = borders[0];
    out[n_noise()] = borders[n_env];
    if (n_env == 1) return;
    int mid;
    switch (frame_class) {
    case FIXFIX: mid = borders[n_env / 2]; break;
    case VARFIX: mid = pointer == 0 ? borders[1] : pointer == 1 ? borders[n_env - 1] : borders[pointer - 1]; break;
    default: mid = borders[n_env - std::max(pointer - 1, 1)]; break;
    }
    out[1] = mid;
}

// make_grid sets pointer to n_env, so here n_env + 1 - pointer gives envelope 1, the short
// envelope after the onset border.
int Grid::transient_envelope() const {
    if (frame_class == FIXFIX || pointer == 0) return -1;
    if (frame_class == VARFIX) return pointer > 1 ? pointer - 1 : -1;
    return n_env + 1 - pointer;
}

// Only the used entries are compared, n_env resolutions and n_env + 1 borders, so stale values
// past them never make two grids differ.
bool Grid::operator==(const Grid &o) const {
    if (frame_class != o.frame_class || n_env != o.n_env || pointer != o.pointer || from_start != o.from_start)
        return false;
    for (int e = 0; e < n_env; ++e)
        if (freq_res[e] != o.freq_res[e]) return false;
    for (int e = 0; e <= n_env; ++e)
        if (borders[e] != o.borders[e]) return false;
    return true;
}

void write_sbr_config(BitWriter &w, const Header &h) {
    w.put(0, 1);  // harmonicSBR
    w.put(0, 1);  // bs_interTes
    w.put(0, 1);  // bs_pvc
    w.put(static_cast<uint32_t>(h.start_freq), 4);
    w.put(static_cast<uint32_t>(h.stop_freq), 4);
    w.put(0, 1);  // dflt_header_extra1
    // Without extra2 the config is 13 bits. With it, 6 more bits carry limiter bands, limiter
    // gains, interpolation and smoothing.
    const bool extra2 = h.limiter_gains != 2;
    w.put(extra2 ? 1 : 0, 1);  // dflt_header_extra2
    if (extra2) {
        w.put(2, 2);  // dflt_limiter_bands: 2 per octave
        w.put(static_cast<uint32_t>(h.limiter_gains), 2);
        w.put(1, 1);  // dflt_interpol_freq
        w.put(1, 1);  // dflt_smoothing_mode: none
    }
}

// The 1.5 dB steps (amp_res 0) allow deltas of ±60 for levels and ±24 for balances, with 7- or
// 6-bit first values. The 3 dB steps allow ±31 and ±12, with 6- or 5-bit first values.
Books envelope_books(int amp_res, bool balance) {
    if (amp_res == 0)
        return balance ? Books{kEnvBalance15Time, kEnvBalance15Freq, 24, 24, 6}
                       : Books{kEnvLevel15Time, kEnvLevel15Freq, 60, 60, 7};
    return balance ? Books{kEnvBalance30Time, kEnvBalance30Freq, 12, 12, 5}
                   : Books{kEnvLevel30Time, kEnvLevel30Freq, 31, 31, 6};
}

// Noise floors have their own time codebooks but share the 3 dB envelope frequency codebooks,
// always with a 5-bit first value.
Books noise_books(bool balance) {
    return balance ? Books{kNoiseBalance30Time, kEnvBalance30Freq, 12, 12, 5}
                   : Books{kNoiseLevel30Time, kEnvLevel30Freq, 31, 31, 5};
}

// A delta d selects entry d + time_max, so the table spans 0 .. 2 * time_max. With time_max 31, d
// = -2 reads entry 29.
int time_bits(const Books &b, const int *v, const int *prev, int n) {
    if (!prev) return -1;
    int bits = 0;
    for (int i = 0; i < n; ++i) {
        const int d = v[i] - prev[i];
        if (d < -b.time_max || d > b.time_max) return -1;
        bits += b.time[d + b.time_max].length;
    }
    return bits;
}

// The first value counts as first_bits raw bits, so n must be at least 1. Only the n - 1 neighbour
// deltas are range-checked.
int freq_bits(const Books &b, const int *v, int n) {
    int bits = b.first_bits;
    for (int i = 1; i < n; ++i) {
        const int d = v[i] - v[i - 1];
        if (d < -b.freq_max || d > b.freq_max) return -1;
        bits += b.freq[d + b.freq_max].length;
    }
    return bits;
}

// With an odd n_high, low band 0 is high band 0 and low band i starts at high border 2i - 1. With
// n_high 5, high bands 1 and 2 map to low band 1. Going the other way, low band 1 takes high band
// 1.
void map_previous(const int *prev, int prev_res, int res, const FreqTables &t, int *out) {
    const int n = res ? t.n_high : t.n_low;
    const int odd = t.n_high & 1;
    for (int b = 0; b < n; ++b) {
        if (res == prev_res)
            out[b] = prev[b];
        else if (res == 1)  // the low band that holds high band b
            out[b] = prev[(b + odd) >> 1];
        else                // the high band starting at the same border
            out[b] = prev[b == 0 ? 0 : 2 * b - odd];
    }
}

namespace {

// No range check here: d must already lie within ±max, as time_bits and freq_bits confirm.
void put_code(BitWriter &w, const HuffCode *book, int max, int d) {
    const HuffCode &c = book[d + max];
    w.put(c.code, c.length);
}

// Time mode needs a non-null prev. Frequency mode writes v[0] raw in first_bits bits, then
// neighbour deltas.
void write_values(BitWriter &w, const Books &b, const int *v, const int *prev, int n, bool time) {
    if (time) {
        for (int i = 0; i < n; ++i) put_code(w, b.time, b.time_max, v[i] - prev[i]);
        return;
    }
    w.put(static_cast<uint32_t>(v[0]), b.first_bits);
    for (int i = 1; i < n; ++i) put_code(w, b.freq, b.freq_max, v[i] - v[i - 1]);
}

// bs_pointer runs 0..n_env, so its width grows: 1 bit for one envelope, 2 bits for two or three, 3
// bits for more.
int pointer_bits(int n_env) { return n_env == 1 ? 1 : n_env <= 3 ? 2 : 3; }

void write_grid(BitWriter &w, const Grid &g) {
    const int n = g.n_env;
    const int *t = g.borders;
    w.put(static_cast<uint32_t>(g.frame_class), 2);
    switch (g.frame_class) {
    case FIXFIX:
        // Counts 1, 2 and 4 map to codes 0..2; any other count writes 3. One resolution bit covers
        // all envelopes.
        w.put(n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3, 2);
        w.put(static_cast<uint32_t>(g.freq_res[0]), 1);
        return;
    case FIXVAR:
        // The end border's excess over slot 16 takes 2 bits, so it must lie in 16..19. Inner
        // lengths are written from the end backwards as (length - 2) / 2, so each must be even,
        // 2..8. For borders 0, 5, 9, 17 this writes 1, 2, 3, 1.
        w.put(static_cast<uint32_t>(t[n] - kSlots), 2);
        w.put(static_cast<uint32_t>(n - 1), 2);
        for (int i = 0; i < n - 1; ++i) w.put(static_cast<uint32_t>((t[n - i] - t[n - 1 - i] - 2) / 2), 2);
        w.put(static_cast<uint32_t>(g.pointer), pointer_bits(n));
        // FIXVAR sends resolutions last-envelope-first, so it returns before the shared tail
        // below.
        for (int e = n - 1; e >= 0; --e) w.put(static_cast<uint32_t>(g.freq_res[e]), 1);
        return;
    case VARFIX:
        w.put(static_cast<uint32_t>(t[0]), 2);
        w.put(static_cast<uint32_t>(n - 1), 2);
        for (int i = 0; i < n - 1; ++i) w.put(static_cast<uint32_t>((t[i + 1] - t[i] - 2) / 2), 2);
        break;
    default: {
        // from_start inner borders are written from the start forwards, and the remaining right
        // ones from the end backwards.
        const int left = g.from_start, right = n - 1 - g.from_start;
        w.put(static_cast<uint32_t>(t[0]), 2);
        w.put(static_cast<uint32_t>(t[n] - kSlots), 2);
        w.put(static_cast<uint32_t>(left), 2);
        w.put(static_cast<uint32_t>(right), 2);
        for (int i = 0; i < left; ++i) w.put(static_cast<uint32_t>((t[i + 1] - t[i] - 2) / 2), 2);
        for (int i = 0; i < right; ++i) w.put(static_cast<uint32_t>((t[n - i] - t[n - 1 - i] - 2) / 2), 2);
        break;
    }
    }
    // This tail is shared by VARFIX and VARVAR, with resolutions in forward order.
    w.put(static_cast<uint32_t>(g.pointer), pointer_bits(n));
    for (int e = 0; e < n; ++e) w.put(static_cast<uint32_t>(g.freq_res[e]), 1);
}

void write_dtdf(BitWriter &w, const ElementData &d, int c, bool independent) {
    const Grid &g = d.grid_of(c);
    // Independent frames send no flag for the first envelope or first noise floor, whose direction
    // is frequency. df_env[0] and df_noise[0] must then be 0, or the values written would not
    // match.
    for (int e = independent ? 1 : 0; e < g.n_env; ++e) w.put(static_cast<uint32_t>(d.ch[c].df_env[e]), 1);
    for (int q = independent ? 1 : 0; q < g.n_noise(); ++q) w.put(static_cast<uint32_t>(d.ch[c].df_noise[q]), 1);
}

void write_invf(BitWriter &w, const ElementData &d, int c, const FreqTables &t) {
    for (int i = 0; i < t.n_noise; ++i) w.put(static_cast<uint32_t>(d.ch[c].invf[i]), 2);
}

void write_envelope(BitWriter &w, const ElementData &d, int c, const FreqTables &t, const History &h) {
    const Grid &g = d.grid_of(c);
    // Balance codebooks apply only to channel 1 of a coupled pair. One-envelope FIXFIX grids force
    // 1.5 dB steps.
    const Books b = envelope_books(d.effective_amp_res(c), d.coupling && c == 1);
    const ChannelData &ch = d.ch[c];
    int mapped[kMaxMaster];
    for (int e = 0; e < g.n_env; ++e) {
        const int res = g.freq_res[e];
        const int n = res ? t.n_high : t.n_low;
        // mapped is filled only for time coding. Envelope 0 refers to the last envelope of the
        // previous frame, later ones to this frame's previous envelope, each mapped onto this
        // envelope's resolution.
        if (ch.df_env[e]) {
            if (e == 0)
                map_previous(h.env, h.env_res, res, t, mapped);
            else
                map_previous(ch.env[e - 1], g.freq_res[e - 1], res, t, mapped);
        }
        write_values(w, b, ch.env[e], mapped, n, ch.df_env[e] != 0);
    }
}

void write_noise(BitWriter &w, const ElementData &d, int c, const FreqTables &t, const History &h) {
    const Grid &g = d.grid_of(c);
    const Books b = noise_books(d.coupling && c == 1);
    const ChannelData &ch = d.ch[c];
    // Noise bands do not change with resolution, so earlier values need no mapping.
    for (int q = 0; q < g.n_noise(); ++q)
        write_values(w, b, ch.noise[q], q == 0 ? h.noise : ch.noise[q - 1], t.n_noise, ch.df_noise[q] != 0);
}

void write_harmonics(BitWriter &w, const ElementData &d, int c, const FreqTables &t) {
    const bool *h = d.ch[c].harmonic;
    const bool any = std::any_of(h, h + t.n_high, [](bool v) { return v; });
    // When no band carries a sinusoid, the element costs a single bit here.
    w.put(any ? 1 : 0, 1);  // bs_add_harmonic_flag
    if (any)
        for (int b = 0; b < t.n_high; ++b) w.put(h[b] ? 1 : 0, 1);
}

}  // namespace

// prev must point to one History per channel, two for a pair.
void write_sbr_data(BitWriter &w, const ElementData &d, const FreqTables &t, bool independent,
                    const History *prev) {
    // Dependent frames send the info fields only when info_present and never send a header.
    // Independent frames always send them and use the default header.
    if (!independent) w.put(d.info_present ? 1 : 0, 1);  // sbrInfoPresent
    if (independent || d.info_present) {
        if (!independent) w.put(0, 1);  // sbrHeaderPresent
        w.put(static_cast<uint32_t>(d.amp_res), 1);
        w.put(0, 4);  // bs_xover_band
        w.put(0, 1);  // bs_sbr_preprocessing
        if (independent) w.put(1, 1);  // sbrUseDfltHeader
    }
    if (d.channels == 1) {
        write_grid(w, d.grid[0]);
        write_dtdf(w, d, 0, independent);
        write_invf(w, d, 0, t);
        write_envelope(w, d, 0, t, prev[0]);
        write_noise(w, d, 0, t, prev[0]);
        write_harmonics(w, d, 0, t);
        return;
    }
    w.put(d.coupling ? 1 : 0, 1);
    // Coupled channels share grid 0 and channel 0's inverse-filtering modes. Envelope and noise
    // are interleaved per channel.
    if (d.coupling) {
        write_grid(w, d.grid[0]);
        write_dtdf(w, d, 0, independent);
        write_dtdf(w, d, 1, independent);
        write_invf(w, d, 0, t);
        for (int c = 0; c < 2; ++c) {
            write_envelope(w, d, c, t, prev[c]);
            write_noise(w, d, c, t, prev[c]);
        }
    } else {
        // Uncoupled: both grids, both flag sets and both mode sets first, then all envelopes, then
        // all noise floors.
        write_grid(w, d.grid[0]);
        write_grid(w, d.grid[1]);
        write_dtdf(w, d, 0, independent);
        write_dtdf(w, d, 1, independent);
        write_invf(w, d, 0, t);
        write_invf(w, d, 1, t);
        for (int c = 0; c < 2; ++c) write_envelope(w, d, c, t, prev[c]);
        for (int c = 0; c < 2; ++c) write_noise(w, d, c, t, prev[c]);
    }
    write_harmonics(w, d, 0, t);
    write_harmonics(w, d, 1, t);
}

}  // namespace xhe::sbr
