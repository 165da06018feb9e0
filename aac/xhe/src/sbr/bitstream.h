// The SBR parts of the configuration and of the access unit: SbrConfig, and UsacSbrData with
// its time grid, envelopes and noise floors in time- or frequency-differential Huffman code.
#pragma once
#include "bitwriter.h"
#include "sbr/freq_tables.h"
#include "sbr/sbr_tables.h"

namespace xhe::sbr {

enum FrameClass { FIXFIX = 0, FIXVAR = 1, VARFIX = 2, VARVAR = 3 };

constexpr int kMaxEnvelopes = 5;
constexpr int kSlots = 16;  // SBR time slots per frame

struct Grid {
    int frame_class = FIXFIX;
    int n_env = 1;
    int borders[kMaxEnvelopes + 1] = {0, kSlots};  // in SBR slots, 0..19
    int from_start = 0;   // VARVAR: inner borders counted from the start (the rest from the end)
    int freq_res[kMaxEnvelopes] = {1, 1, 1, 1, 1};
    int pointer = 0;      // bs_pointer
    int n_noise() const { return n_env == 1 ? 1 : 2; }
    // Borders of the noise envelopes as the decoder derives them.
    void noise_borders(int *out) const;
    // The envelope without noise and smoothing, or -1.
    int transient_envelope() const;
    bool operator==(const Grid &o) const;
};

// Values of one channel as transmitted: levels, or balances for channel 1 of a coupled pair.
struct ChannelData {
    int df_env[kMaxEnvelopes] = {};   // 0 frequency, 1 time direction
    int df_noise[2] = {};
    int invf[kMaxNoiseBands] = {};
    int env[kMaxEnvelopes][kMaxMaster] = {};
    int noise[2][kMaxNoiseBands] = {};
    bool harmonic[kMaxMaster] = {};   // bs_add_harmonic per high-resolution band
};

struct ElementData {
    int channels = 1;
    bool info_present = true;  // sbrInfo in a dependent frame
    int amp_res = 1;           // bs_amp_res
    bool coupling = false;
    Grid grid[2];              // grid[1] only without coupling
    ChannelData ch[2];
    const Grid &grid_of(int c) const { return coupling ? grid[0] : grid[c]; }
    // 1.5 dB steps are forced for one-envelope FIXFIX frames.
    int effective_amp_res(int c) const {
        const Grid &g = grid_of(c);
        return g.frame_class == FIXFIX && g.n_env == 1 ? 0 : amp_res;
    }
};

// SbrConfig with the default header (13 bits).
void write_sbr_config(BitWriter &w, const Header &h);

// A codebook pair and its value limits for one kind of value.
struct Books {
    const HuffCode *time, *freq;
    int time_max, freq_max;  // largest delta
    int first_bits;          // bits of the first value of a frequency-coded envelope
};
Books envelope_books(int amp_res, bool balance);
Books noise_books(bool balance);

// Bits of n values coded against prev (time direction; prev null: not codable) or along
// frequency; -1 when a delta is outside the codebook.
int time_bits(const Books &b, const int *v, const int *prev, int n);
int freq_bits(const Books &b, const int *v, int n);

// Previous-envelope values mapped onto a resolution: the decoder's rule for time-differential
// coding across a change of frequency resolution.
void map_previous(const int *prev, int prev_res, int res, const FreqTables &t, int *out);

// What time-differential codes refer to: a channel's last envelope (with its resolution) and
// last noise floor of the previous frame, as transmitted.
struct History {
    int env[kMaxMaster] = {};
    int env_res = 1;
    int noise[kMaxNoiseBands] = {};
};
// UsacSbrData of one element; prev holds one History per channel.
void write_sbr_data(BitWriter &w, const ElementData &d, const FreqTables &t, bool independent,
                    const History *prev);

}  // namespace xhe::sbr
