// The quality bench's measure: how a decoded file's short-time spectrum compares with the
// original's, in third-octave bands, after aligning the two (and, on request, removing an overall
// gain that the decoder applied).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace quality {

struct Audio {
    int rate = 0;
    std::vector<std::vector<float>> channels;  // full scale is [-1, 1)
    size_t length() const { return channels.empty() ? 0 : channels[0].size(); }
};

// The channels' mean.
std::vector<float> mono(const Audio &audio);

// 16-bit integer or 32-bit float PCM WAV (plain or extensible).
bool read_wav(const std::string &path, Audio &audio, std::string &error);
bool write_wav_float(const std::string &path, const Audio &audio);

struct Settings {
    int window = 2048, hop = 1024;
    double first_band_hz = 250.0;   // third-octave bands from here up to the last whole one
    double bandwidth_margin_db = 20.0;
    double relevance_db = 40.0;     // below the frame's loudest band
    double hole_db = 10.0;          // decoded weaker than the original by more than this
    double floor_dbfs = -90.0;      // original cells below this are never relevant
    double candidate_db = 60.0;     // bands this far below the loudest mean band carry nothing
    double level_top_hz = 4000.0;   // the level is compared on the strong bands up to here
    bool fit_gain = false;          // remove that level difference before comparing
    long max_lag = 16384;
};

// Where the original is found in the decoded copy: decoded sample n + lag matches original
// sample n. One lag normally; a decoder that dropped data on an error leaves the later part at
// another lag: then each stretch gets its own, and the stretches next to a change, where the
// loss lies, are left out.
struct Alignment {
    size_t stretch = 0;           // samples per stretch
    std::vector<long> lags;       // per stretch
    std::vector<bool> usable;     // per stretch
    long dropped = 0;             // samples the decoder lost
    long lag_at(size_t n) const { return lags[n / stretch]; }
    // Whether original samples [from, to) lie in usable stretches of one lag with decoded
    // samples behind all of them.
    bool covers(size_t from, size_t to, size_t decoded_length) const;
};
Alignment align(const Audio &original, const Audio &decoded, long max_lag);
// The decoded copy moved onto the original's time line and scaled by gain; zero where the
// alignment has no usable decoded sample.
Audio aligned_copy(const Audio &decoded, const Alignment &a, double gain, size_t length);

struct Result {
    Alignment alignment;
    double level_db = 0;       // decoded energy re the original's in the strong low bands
    double gain_db = 0;        // removed before comparing: level_db with fit_gain, else 0
    double bandwidth_hz = 0;   // decoded
    double original_bandwidth_hz = 0;
    size_t frames = 0, frames_left_out = 0;
    size_t relevant = 0, holes = 0;
    double holes_pct = 0, band_error_db = 0;
    std::vector<double> band_top_hz, band_original_dbfs, band_decoded_dbfs;  // mean over the frames
    std::vector<size_t> band_relevant, band_holes;
    std::vector<double> band_errors_db;  // mean over the band's relevant cells
};

// Samples by which b lags a (mono mixes), searched within +-max_lag.
long find_lag(const Audio &a, const Audio &b, long max_lag);
Result measure(const Audio &original, const Audio &decoded, const Settings &s = Settings());

struct PreEcho {
    size_t onsets = 0;
    double error_dbfs = 0;     // mean error energy in the window before each onset
    double relative_db = 0;    // mean of error / original energy in that window
    double baseline_dbfs = 0;  // the same 100 ms earlier: the coding error away from the onsets
};
// Onsets found in the original; the error of the decoded copy (aligned and gain-compensated by
// aligned_copy) in the `window_ms` before each, where the alignment covers that window.
std::vector<size_t> find_onsets(const Audio &original);
PreEcho pre_echo(const Audio &original, const Audio &aligned, const Alignment &a, size_t decoded_length,
                 double window_ms = 5.0);

}  // namespace quality
