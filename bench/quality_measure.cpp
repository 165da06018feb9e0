/*
 * Compares a decoded WAV with its original. read_wav loads both files. align finds where the
 * original sits in the decoded copy: one lag, or one lag per 65536-sample stretch when much of the
 * decode is missing. measure keeps only the frames that Alignment::covers accepts, turns each into
 * third-octave band levels with a Hann-windowed FFT, and from those derives an overall level
 * difference, the bandwidth the decoder keeps, and per-band holes and errors. find_onsets and
 * pre_echo separately measure the error just before sharp attacks, reading a copy that
 * aligned_copy has already moved onto the original's time line with the same Alignment.
 */
#include "quality_measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quality {

namespace {

// The top byte is cast to uint32_t before the shift by 24, so that shift is not done on a signed
// int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Iterative radix-2 FFT of one power-of-two size.
class Fft {
public:
    // n must be a power of two. twiddle_[k] is e^(-2πik/n). reversed_ holds each index with its
    // log2(n) bits reversed, built by adding one to j from the top bit down: for n = 8 the order
    // is 0, 4, 2, 6, 1, 5, 3, 7.
    explicit Fft(size_t n) : n_(n), twiddle_(n / 2), reversed_(n) {
        for (size_t k = 0; k < n / 2; ++k) twiddle_[k] = std::polar(1.0, -2 * M_PI * static_cast<double>(k) / n);
        for (size_t i = 0, j = 0; i < n; ++i) {
            reversed_[i] = j;
            size_t bit = n >> 1;
            for (; bit && (j & bit); bit >>= 1) j ^= bit;
            j |= bit;
        }
    }
    void forward(std::vector<std::complex<double>> &x) const { run(x, false); }
    void inverse(std::vector<std::complex<double>> &x) const { run(x, true); }

private:
    // Swaps into bit-reversed order, then runs butterfly stages of length 2, 4, … n, taking every
    // step-th twiddle so that stage len uses e^(-2πik/len). The inverse only conjugates the
    // twiddles and never divides by n, so forward then inverse scales by n; best_lag only picks a
    // peak, so the scale does not matter there.
    void run(std::vector<std::complex<double>> &x, bool inverse) const {
        for (size_t i = 0; i < n_; ++i)
            if (i < reversed_[i]) std::swap(x[i], x[reversed_[i]]);
        for (size_t len = 2; len <= n_; len <<= 1) {
            size_t step = n_ / len;
            for (size_t i = 0; i < n_; i += len)
                for (size_t k = 0; k < len / 2; ++k) {
                    std::complex<double> w = twiddle_[k * step];
                    if (inverse) w = std::conj(w);
                    std::complex<double> u = x[i + k], v = x[i + k + len / 2] * w;
                    x[i + k] = u + v;
                    x[i + k + len / 2] = u - v;
                }
        }
    }
    size_t n_;
    std::vector<std::complex<double>> twiddle_;
    std::vector<size_t> reversed_;
};

// The 1e-30 keeps log10 finite on zero energy, which reads as -300 dB.
double db(double energy) { return 10.0 * std::log10(energy + 1e-30); }

struct Bands {
    std::vector<size_t> first_bin, end_bin;  // [first, end) per band
    std::vector<double> top_hz;
};

// Bands step by 2^(1/3) from first_hz, and the loop stops at the first band whose top passes
// Nyquist. Bin edges round up: at 48 kHz and window 2048, the band 250–315 Hz gives ceil(10.67) =
// 11 to ceil(13.44) = 14, so it covers bins 11..13.
Bands third_octaves(int rate, int window, double first_hz) {
    Bands b;
    const double nyquist = rate / 2.0;
    for (int k = 0;; ++k) {
        double lo = first_hz * std::pow(2.0, k / 3.0), hi = first_hz * std::pow(2.0, (k + 1) / 3.0);
        if (hi > nyquist) break;
        b.first_bin.push_back(static_cast<size_t>(std::ceil(lo * window / rate)));
        b.end_bin.push_back(static_cast<size_t>(std::ceil(hi * window / rate)));
        b.top_hz.push_back(hi);
    }
    return b;
}

using Levels = std::vector<std::vector<double>>;  // [frame][band]

// Band energies in dB re a full-scale sine, per frame starting at `starts`, of two signals at
// once (one as the real, one as the imaginary part of the transform). Each band carries the
// 16-bit rounding noise of its width, so that a decoder writing 16-bit and one writing float
// meet the same floor.
void band_levels(const std::vector<float> &x, const std::vector<float> &y, const std::vector<size_t> &starts,
                 const Bands &bands, const Settings &s, const Fft &fft, Levels &lx, Levels &ly) {
    const size_t n = static_cast<size_t>(s.window);
    std::vector<double> window(n);
    double window_power = 0;
    for (size_t i = 0; i < n; ++i) {
        // Periodic Hann window: the cosine runs over n, not n - 1.
        window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n);
        window_power += window[i] * window[i];
    }
    // By Parseval, a windowed unit sine holds n·window_power/2 over all bins, half of it on each
    // side, so a full-scale sine reads 0 dB.
    const double full_scale = window_power * n / 4.0;                  // one-sided energy of a unit sine
    // 2^-30/12 is step²/12 for a 16-bit step of 2^-15. White noise of that variance puts that
    // value times window_power into each bin.
    const double rounding = std::pow(2.0, -30) / 12.0 * window_power;  // per bin
    lx.assign(starts.size(), std::vector<double>(bands.top_hz.size()));
    ly = lx;
    std::vector<std::complex<double>> buf(n);
    for (size_t f = 0; f < starts.size(); ++f) {
        // Past the end of either signal, the frame is filled with zeros.
        for (size_t i = 0, at = starts[f]; i < n; ++i, ++at)
            buf[i] = std::complex<double>(at < x.size() ? x[at] * window[i] : 0.0, at < y.size() ? y[at] * window[i] : 0.0);
        fft.forward(buf);
        for (size_t b = 0; b < bands.top_hz.size(); ++b) {
            double ex = 0, ey = 0;
            for (size_t k = bands.first_bin[b]; k < bands.end_bin[b]; ++k) {
                // With Z = X + iY, X[k] = (Z[k] + conj Z[n-k])/2 and iY[k] = (Z[k] - conj
                // Z[n-k])/2, so the squared magnitude over 4 gives each signal's own bin energy.
                // The % n maps k = 0 back onto bin 0.
                std::complex<double> z = buf[k], w = std::conj(buf[(n - k) % n]);
                ex += std::norm(z + w) / 4;
                ey += std::norm(z - w) / 4;
            }
            // The rounding floor grows with the band's bin count, the same for both signals.
            double noise = rounding * static_cast<double>(bands.end_bin[b] - bands.first_bin[b]);
            lx[f][b] = db((ex + noise) / full_scale);
            ly[f][b] = db((ey + noise) / full_scale);
        }
    }
}

}  // namespace

std::vector<float> mono(const Audio &a) {
    std::vector<float> m(a.length(), 0.0f);
    for (const auto &c : a.channels)
        for (size_t i = 0; i < m.size(); ++i) m[i] += c[i] / static_cast<float>(a.channels.size());
    return m;
}

bool read_wav(const std::string &path, Audio &audio, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    // The comma operator sets the message and returns false in one statement.
    if (!in) return error = "cannot open " + path, false;
    // The whole file is read first; chunk walking then works on the byte vector.
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4))
        return error = path + ": not a WAV file", false;
    int format = 0, channels = 0, bits = 0;
    audio = Audio();
    for (size_t pos = 12; pos + 8 <= d.size();) {
        // A chunk size that runs past the end of the file is clipped to the bytes actually there.
        size_t size = std::min<size_t>(le32(d.data() + pos + 4), d.size() - pos - 8);
        const uint8_t *body = d.data() + pos + 8;
        if (!std::memcmp(d.data() + pos, "fmt ", 4) && size >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            audio.rate = static_cast<int>(le32(body + 4));
            bits = le16(body + 14);
            // For the extensible tag 0xFFFE, the real format is the first two bytes of the
            // sub-format at offset 24.
            if (format == 0xFFFE && size >= 26) format = le16(body + 24);
        } else if (!std::memcmp(d.data() + pos, "data", 4)) {
            // The data chunk is decoded with whatever fmt was seen before it. A data chunk before
            // any fmt leaves format 0 and fails here. Only the first data chunk is read.
            bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
            if (channels < 1 || (!pcm16 && !float32)) return error = path + ": not 16-bit or float PCM", false;
            // Stereo 16-bit gives 4 bytes per frame; a partial frame at the end is dropped by the
            // division.
            size_t frame = static_cast<size_t>(channels) * bits / 8, frames = size / frame;
            audio.channels.assign(static_cast<size_t>(channels), std::vector<float>(frames));
            for (size_t i = 0; i < frames; ++i)
                for (int c = 0; c < channels; ++c) {
                    const uint8_t *p = body + i * frame + static_cast<size_t>(c) * bits / 8;
                    float v;
                    if (pcm16) {
                        // Dividing by 32768 puts 16-bit samples in [-1, 1).
                        v = static_cast<int16_t>(le16(p)) / 32768.0f;
                    } else {
                        uint32_t u = le32(p);
                        // The little-endian word is rebuilt as a uint32_t, and its bits are copied
                        // into the float.
                        std::memcpy(&v, &u, 4);
                    }
                    audio.channels[static_cast<size_t>(c)][i] = v;
                }
            return true;
        }
        // Chunks are padded to an even size, so an odd size skips one more byte.
        pos += 8 + size + (size & 1);
    }
    return error = path + ": no data chunk", false;
}

// Writes format 3 (IEEE float) with an 18-byte fmt chunk (cbSize 0) and a fact chunk holding the
// frame count. The RIFF size 50 + data counts "WAVE" (4), fmt (8 + 18), fact (8 + 4) and the data
// chunk's 8-byte header.
bool write_wav_float(const std::string &path, const Audio &audio) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint32_t channels = static_cast<uint32_t>(audio.channels.size()), rate = static_cast<uint32_t>(audio.rate);
    const uint32_t data = static_cast<uint32_t>(audio.length() * channels * 4);
    std::vector<uint8_t> h;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto tag = [&](const char *t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF"), put(50 + data, 4), tag("WAVE"), tag("fmt "), put(18, 4), put(3, 2), put(channels, 2), put(rate, 4),
        put(rate * channels * 4, 4), put(channels * 4, 2), put(32, 2), put(0, 2);
    tag("fact"), put(4, 4), put(static_cast<uint32_t>(audio.length()), 4), tag("data"), put(data, 4);
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    std::vector<float> frame(channels);
    // Frames are written interleaved as native floats. Writing stops at the first short write, and
    // the result of fclose still counts.
    for (size_t i = 0; ok && i < audio.length(); ++i) {
        for (uint32_t c = 0; c < channels; ++c) frame[c] = audio.channels[c][i];
        ok = std::fwrite(frame.data(), 4, channels, f) == channels;
    }
    return std::fclose(f) == 0 && ok;
}

namespace {

// The lag in [lo, hi] at which y best matches x[start, start + length).
long best_lag(const std::vector<float> &x, size_t start, size_t length, const std::vector<float> &y, long lo, long hi) {
    // n is at least length + (hi - lo) + 1, so the circular correlation never wraps. x fills only
    // the first length entries and k ≤ hi - lo, so i + k < n. For length 131072 and lags ±16384, n
    // is 262144.
    size_t n = 1;
    while (n < length + static_cast<size_t>(hi - lo) + 1) n <<= 1;
    Fft fft(n);
    std::vector<std::complex<double>> fx(n), fy(n);
    for (size_t i = 0; i < length; ++i) fx[i] = x[start + i];
    for (size_t i = 0; i < n; ++i) {
        long at = static_cast<long>(start + i) + lo;  // fy[i] = y[start + i + lo]
        // y outside its range reads as zero, so lags near either end only lose overlap.
        fy[i] = at >= 0 && at < static_cast<long>(y.size()) ? y[static_cast<size_t>(at)] : 0.0;
    }
    fft.forward(fx);
    fft.forward(fy);
    // Multiplying by the conjugate gives a cross-correlation, not a convolution.
    for (size_t i = 0; i < n; ++i) fy[i] *= std::conj(fx[i]);
    fft.inverse(fy);
    // fy[k] = sum_i x[start + i] y[start + i + lo + k]
    long best = lo;
    double best_value = -1e300;
    // Ties keep the smaller lag, because only a strictly larger value replaces the best.
    for (long k = 0; k <= hi - lo; ++k)
        if (fy[static_cast<size_t>(k)].real() > best_value) best_value = fy[static_cast<size_t>(k)].real(), best = lo + k;
    return best;
}

}  // namespace

long find_lag(const Audio &a, const Audio &b, long max_lag) {
    // Up to 2^17 samples (about 3 s) from the middle of a.
    std::vector<float> x = mono(a), y = mono(b);
    size_t length = std::min<size_t>(x.size(), size_t{1} << 17);
    // A shorter a is used whole. The excerpt is centred, and the lag is in a's sample numbering,
    // as Alignment expects.
    return best_lag(x, (x.size() - length) / 2, length, y, -max_lag, max_lag);
}

namespace {
// Stretches whose lags differ by a few samples (the correlation peak of a noisy decode wanders
// that much) are one piece.
bool same_lag(long a, long b) { return std::labs(a - b) <= 4; }
}  // namespace

// The first and last samples fix the stretch range. Every stretch in it must be usable and within
// 4 samples of the first stretch's lag, and [from + lag, to + lag) must lie inside the decoded
// file. Empty ranges and ranges past the last stretch are never covered.
bool Alignment::covers(size_t from, size_t to, size_t decoded_length) const {
    if (to <= from || lags.empty()) return false;
    size_t first = from / stretch, last = (to - 1) / stretch;
    if (last >= lags.size()) return false;
    for (size_t k = first; k <= last; ++k)
        if (!usable[k] || !same_lag(lags[k], lags[first])) return false;
    return static_cast<long>(from) + lags[first] >= 0 &&
           static_cast<long>(to) + lags[last] <= static_cast<long>(decoded_length);
}

// If the decode, after the global lag, is at most 8192 samples shorter than the original, one
// stretch spans the whole file. Example: original 480000, decoded 470000, lag 1000 gives missing
// 11000. That yields 8 stretches, each searched over lags from -26384 to 28384.
Alignment align(const Audio &original, const Audio &decoded, long max_lag) {
    Alignment a;
    const long lag = find_lag(original, decoded, max_lag);
    const long n = static_cast<long>(original.length());
    // The stretch is at least 1, so lag_at never divides by zero on an empty original.
    a.stretch = static_cast<size_t>(std::max(n, 1L));
    a.lags = {lag};
    a.usable = {true};
    // A decoder holds back at most a few frames at the end; more missing means lost data.
    const long missing = n - (static_cast<long>(decoded.length()) - lag);
    if (missing <= 8192) return a;
    std::vector<float> x = mono(original), y = mono(decoded);
    a.stretch = 65536;
    const size_t count = (static_cast<size_t>(n) + a.stretch - 1) / a.stretch;
    a.lags.assign(count, lag);
    a.usable.assign(count, true);
    for (size_t k = 0; k < count; ++k) {
        size_t start = k * a.stretch, length = std::min(a.stretch, static_cast<size_t>(n) - start);
        double energy = 0;
        for (size_t i = start; i < start + length; ++i) energy += static_cast<double>(x[i]) * x[i];
        // A mean square below 1e-6 is -60 dB re full scale.
        if (energy < 1e-6 * static_cast<double>(length)) {  // too quiet to place: as the stretch before
            a.lags[k] = k ? a.lags[k - 1] : lag;
            continue;
        }
        a.lags[k] = best_lag(x, start, length, y, lag - missing - max_lag, lag + missing + max_lag);
    }
    for (size_t k = 0; k < count; ++k)
        a.usable[k] = (k == 0 || same_lag(a.lags[k - 1], a.lags[k])) && (k + 1 == count || same_lag(a.lags[k + 1], a.lags[k]));
    auto [lo, hi] = std::minmax_element(a.lags.begin(), a.lags.end());
    // dropped is the spread between the largest and smallest lag.
    a.dropped = *hi - *lo;
    return a;
}

// Decoded channels beyond the original's are copied too. Samples in unusable stretches stay zero.
Audio aligned_copy(const Audio &decoded, const Alignment &a, double gain, size_t length) {
    Audio out;
    out.rate = decoded.rate;
    for (const auto &c : decoded.channels) {
        std::vector<float> v(length, 0.0f);
        for (size_t i = 0; i < length; ++i) {
            size_t k = i / a.stretch;
            long at = static_cast<long>(i) + a.lag_at(i);
            if (k < a.usable.size() && a.usable[k] && at >= 0 && at < static_cast<long>(c.size()))
                v[i] = static_cast<float>(c[static_cast<size_t>(at)] * gain);
        }
        out.channels.push_back(std::move(v));
    }
    return out;
}

Result measure(const Audio &original, const Audio &decoded, const Settings &s) {
    Result r;
    r.alignment = align(original, decoded, s.max_lag);
    const Alignment &al = r.alignment;
    // The frames where the decoded copy is there to compare.
    std::vector<size_t> starts;
    // frames counts every hop position; only covered ones become starts. For 10 s at 48 kHz with
    // window 2048 and hop 1024, (480000 - 2048)/1024 + 1 = 467 frames.
    for (size_t at = 0; at + static_cast<size_t>(s.window) <= original.length(); at += static_cast<size_t>(s.hop), ++r.frames)
        if (al.covers(at, at + static_cast<size_t>(s.window), decoded.length())) starts.push_back(at);
    r.frames_left_out = r.frames - starts.size();
    const size_t frames = starts.size();
    // The gain is 1 here; any level difference is removed later, in dB.
    Audio aligned = aligned_copy(decoded, al, 1.0, original.length());
    const Bands bands = third_octaves(original.rate, s.window, s.first_band_hz);
    const size_t nb = bands.top_hz.size();
    const Fft fft(static_cast<size_t>(s.window));
    const size_t channels = std::min(original.channels.size(), decoded.channels.size());
    std::vector<Levels> lo(channels), ld(channels);  // per channel
    for (size_t c = 0; c < channels; ++c) {
        band_levels(original.channels[c], aligned.channels[c], starts, bands, s, fft, lo[c], ld[c]);
    }
    // Thresholds are relative to the original's loudest band in the frame.
    auto frame_max = [&](size_t c, size_t f) { return *std::max_element(lo[c][f].begin(), lo[c][f].end()); };

    // The level: energy of the decoded copy against the original's over the strong low bands,
    // which every codec carries as a waveform. A decoder's loudness normalisation shows here; so
    // does a coder that loses energy, which is why it is only removed on request.
    double eo = 0, ed = 0;
    for (size_t c = 0; c < channels; ++c)
        for (size_t f = 0; f < frames; ++f) {
            double top = frame_max(c, f);
            // Both sums use the same cells, chosen on the original, so their ratio is the decoded
            // level. With no such cell, level_db stays 0.
            for (size_t b = 0; b < nb && bands.top_hz[b] <= s.level_top_hz; ++b)
                if (lo[c][f][b] >= top - 20.0 && lo[c][f][b] >= s.floor_dbfs) {
                    eo += std::pow(10.0, lo[c][f][b] / 10.0);
                    ed += std::pow(10.0, ld[c][f][b] / 10.0);
                }
        }
    r.level_db = eo > 0 ? db(ed) - db(eo) : 0.0;
    r.gain_db = s.fit_gain ? r.level_db : 0.0;
    // Subtracting in dB scales the decoded levels only; the original's stay as they are.
    for (auto &ch : ld)
        for (auto &frame : ch)
            for (double &v : frame) v -= r.gain_db;

    // Bandwidth from the mean band energies.
    std::vector<double> mo(nb, 0.0), md(nb, 0.0);
    for (size_t c = 0; c < channels; ++c)
        for (size_t f = 0; f < frames; ++f)
            for (size_t b = 0; b < nb; ++b) {
                mo[b] += std::pow(10.0, lo[c][f][b] / 10.0);
                md[b] += std::pow(10.0, ld[c][f][b] / 10.0);
            }
    // At least 1, so no covered frame does not divide by zero.
    const double cells = static_cast<double>(std::max<size_t>(frames * channels, 1));
    for (size_t b = 0; b < nb; ++b) {
        r.band_original_dbfs.push_back(db(mo[b] / cells));
        r.band_decoded_dbfs.push_back(db(md[b] / cells));
    }
    const double loudest = nb ? *std::max_element(r.band_original_dbfs.begin(), r.band_original_dbfs.end()) : 0.0;
    // Walking upwards, each qualifying band moves original_bandwidth_hz to its top, and
    // bandwidth_hz moves only when the decoded level is within the margin. Both end at the highest
    // such band, so a missing middle band does not lower the result.
    for (size_t b = 0; b < nb && frames; ++b) {
        double o = r.band_original_dbfs[b], d = r.band_decoded_dbfs[b];
        if (o < loudest - s.candidate_db || o < s.floor_dbfs) continue;
        r.original_bandwidth_hz = bands.top_hz[b];
        if (d >= o - s.bandwidth_margin_db) r.bandwidth_hz = bands.top_hz[b];
    }

    r.band_top_hz = bands.top_hz;
    r.band_relevant.assign(nb, 0);
    r.band_holes.assign(nb, 0);
    r.band_errors_db.assign(nb, 0.0);
    double error_sum = 0;
    for (size_t c = 0; c < channels; ++c)
        for (size_t f = 0; f < frames; ++f) {
            double top = frame_max(c, f);
            // Only bands up to the decoded bandwidth count, so a band cut off as a whole is not
            // scored as holes. The error is the absolute dB difference after the gain was removed.
            for (size_t b = 0; b < nb && bands.top_hz[b] <= r.bandwidth_hz; ++b) {
                double o = lo[c][f][b], d = ld[c][f][b];
                if (o < top - s.relevance_db || o < s.floor_dbfs) continue;
                ++r.band_relevant[b];
                if (d < o - s.hole_db) ++r.band_holes[b];
                error_sum += std::fabs(d - o);
                r.band_errors_db[b] += std::fabs(d - o);
            }
        }
    for (size_t b = 0; b < nb; ++b) {
        r.relevant += r.band_relevant[b], r.holes += r.band_holes[b];
        // Bands with no relevant cell keep an error of 0.
        if (r.band_relevant[b]) r.band_errors_db[b] /= static_cast<double>(r.band_relevant[b]);
    }
    if (r.relevant) {
        r.holes_pct = 100.0 * static_cast<double>(r.holes) / static_cast<double>(r.relevant);
        r.band_error_db = error_sum / static_cast<double>(r.relevant);
    }
    return r;
}

std::vector<size_t> find_onsets(const Audio &original) {
    // Energy of the first difference in 1 ms blocks; an onset is a block at least 10 dB above the
    // mean of the 20 blocks before it and within 40 dB of the loudest block, 100 ms apart at least.
    std::vector<float> x = mono(original);
    // At 48 kHz a block is 48 samples; below 1000 Hz it is 1.
    const size_t block = static_cast<size_t>(std::max(1, original.rate / 1000)), history = 20;
    std::vector<double> d(x.size(), 0.0), env(x.size() / block, 0.0);
    for (size_t i = 1; i < x.size(); ++i) d[i] = static_cast<double>(x[i]) - x[i - 1];
    for (size_t b = 0; b < env.size(); ++b)
        for (size_t i = 0; i < block; ++i) env[b] += d[b * block + i] * d[b * block + i];
    double loudest = env.empty() ? 0.0 : *std::max_element(env.begin(), env.end());
    std::vector<size_t> onsets;
    for (size_t b = history; b < env.size(); ++b) {
        double before = 0;
        for (size_t k = b - history; k < b; ++k) before += env[k] / history;
        // loudest × 1e-4 is the 40 dB limit. The 1e-20 stops a silent history from making every
        // tiny block an onset.
        if (env[b] < loudest * 1e-4 || env[b] < 10.0 * before + 1e-20) continue;
        // The first sample that reaches a tenth of the block's peak energy.
        double peak = 0;
        for (size_t i = b * block; i < (b + 1) * block; ++i) peak = std::max(peak, d[i] * d[i]);
        // The search starts one block early, and stops at the first sample whose squared
        // difference reaches a tenth of the peak in block b.
        size_t at = (b - 1) * block;
        while (d[at] * d[at] < 0.1 * peak) ++at;
        // Onsets closer than rate/10 samples to the last kept one are skipped, and the scan goes
        // on.
        if (!onsets.empty() && at < onsets.back() + static_cast<size_t>(original.rate / 10)) continue;
        onsets.push_back(at);
    }
    return onsets;
}

// w is window_ms in samples (240 at 48 kHz and 5 ms), and away is 100 ms. Each onset yields [at -
// w, at) for error and signal, and the window 100 ms earlier for the baseline. Onsets too near the
// start, or whose span is not covered, are skipped.
PreEcho pre_echo(const Audio &original, const Audio &aligned, const Alignment &a, size_t decoded_length,
                 double window_ms) {
    PreEcho p;
    const size_t w = static_cast<size_t>(window_ms * original.rate / 1000.0), away = static_cast<size_t>(original.rate / 10);
    // Error and original energy per sample in [from, from + w).
    auto energies = [&](size_t from, double &error, double &signal) {
        error = signal = 0;
        for (size_t c = 0; c < original.channels.size() && c < aligned.channels.size(); ++c)
            for (size_t i = from; i < from + w; ++i) {
                double x = original.channels[c][i], y = aligned.channels[c][i];
                error += (y - x) * (y - x);
                signal += x * x;
            }
        // Per sample and channel, divided by the original's channel count.
        error /= static_cast<double>(w * original.channels.size());
        signal /= static_cast<double>(w * original.channels.size());
    };
    double error_sum = 0, relative_sum = 0, baseline_sum = 0;
    for (size_t at : find_onsets(original)) {
        if (at < w + away || !a.covers(at - w - away, at, decoded_length)) continue;
        double e, o, base, unused;
        energies(at - w, e, o);
        energies(at - w - away, base, unused);
        ++p.onsets;
        error_sum += e;
        // The relative figure is averaged in dB per onset, while the error and the baseline are
        // averaged as energies and converted once.
        relative_sum += db(e) - db(o);
        baseline_sum += base;
    }
    if (p.onsets) {
        const double n = static_cast<double>(p.onsets);
        p.error_dbfs = db(error_sum / n);
        p.relative_db = relative_sum / n;
        p.baseline_dbfs = db(baseline_sum / n);
    }
    return p;
}

}  // namespace quality
