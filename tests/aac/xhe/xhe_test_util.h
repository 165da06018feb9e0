// Helpers for the encoder tests: run the encoder, split LOAS frames, decode with fdk-aac and
// with libavcodec, make test signals and compare them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "xheaacenc.h"

namespace xt {

struct EncodeSettings {
    int rate = 48000;
    int channels = 2;
    int mode = 0;         // bitrate mode
    int bitrate = 128000; // constant bitrate only
    float live = -23.0f;  // 0: none
    IIS_xHEAACEnc_LoudnessHandle loudness = nullptr;
    int rap_occurrence = 1;
    int rap_ms = 1000;
    int stream_id = 0;
};

struct EncodeResult {
    int status = 0;                 // first non-zero result code
    std::vector<uint8_t> loas;
    std::vector<uint32_t> frame_sizes;
    std::vector<int> states;        // state after each EncodeFrame call
    int frame_size = 0;             // parameter 280
    uint32_t delay = 0;             // FrameInfo of the last call
};

// Encodes interleaved samples the way loaspack drives the library.
EncodeResult encode(const EncodeSettings &s, const std::vector<float> &pcm);

struct LoasFrame {
    bool has_config = false;
    std::vector<uint8_t> asc;  // byte-padded AudioSpecificConfig (when present)
    std::vector<uint8_t> au;   // the UsacFrame
};
// Splits a LOAS stream; returns false on a framing or syntax error.
bool split_loas(const std::vector<uint8_t> &loas, std::vector<LoasFrame> &frames, std::string *error = nullptr);

struct Decoded {
    bool ok = false;
    std::string error;
    int channels = 0;
    int rate = 0;
    int output_loudness = -2;        // fdk's stream information
    std::vector<std::vector<float>> pcm;  // per channel, in 16-bit units
};
// fdk-aac, LOAS transport, normalisation and limiter off.
Decoded decode_fdk(const std::vector<uint8_t> &loas);
// libavcodec: the first frame's ASC as extradata, the access units as packets.
Decoded decode_ffmpeg(const std::vector<uint8_t> &loas);

// Signals, interleaved, in [-1, 1).
std::vector<float> sine(int rate, int channels, double seconds, double freq, double amplitude);
std::vector<float> sines(int rate, int channels, double seconds, const std::vector<double> &freqs, double amplitude);
std::vector<float> noise(int rate, int channels, double seconds, double amplitude, bool pink, unsigned seed);
std::vector<float> clicks(int rate, int channels, double seconds, double interval, double amplitude);
std::vector<float> silence(int rate, int channels, double seconds);

// SNR in dB of decoded channel ch (delay in samples) against the input over its length,
// leaving out `skip` samples at both ends.
double snr_db(const std::vector<float> &input, int channels, int ch, const std::vector<float> &decoded, int delay,
              int skip);

// SNR in dB of decoded channel ch (delay in samples) against the input within [f0, f1) Hz, from
// the power spectra of the input and of the difference, leaving out 2048 samples at both ends.
double band_snr_db(const std::vector<float> &input, int channels, int ch, const std::vector<float> &decoded, int delay,
                   int rate, double f0, double f1);

// Average power spectrum (1024 bins of rate/2048 Hz) of a signal, Hann-windowed 2048-point
// blocks with half overlap.
std::vector<double> power_spectrum(const std::vector<float> &x, size_t start, size_t length);
// Interleaved channel ch of pcm scaled to 16-bit units.
std::vector<float> channel(const std::vector<float> &pcm, int channels, int ch);

std::string hex(const std::vector<uint8_t> &b);

// A table data file: its rows of comma-separated values (as text) and the key=value pairs of its
// check line. Empty when the file cannot be read.
struct DataTable {
    std::vector<std::vector<std::string>> rows;
    std::map<std::string, std::string> check;
};
DataTable read_data_table(const std::string &path);

}  // namespace xt
