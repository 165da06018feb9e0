#include "sbr/sbr_encoder.h"

#include <algorithm>
#include <cmath>

namespace xhe::sbr {

namespace {

// A slot whose high-band energy exceeds the mean of the 8 slots before it by this factor
// (9 dB), and is not close to silence, starts a transient.
constexpr double kTransientRatio = 8.0;
constexpr double kTransientFloor = 64.0 * 64.0;  // energy per QMF sample
// Chirp factors of the inverse filtering modes.
constexpr double kChirp[4] = {0.0, 0.75, 0.9, 0.98};
// Prediction gain (15 dB) from which a tone in the high band is given to the decoder as a sinusoid.
constexpr double kSineTonality = 30.0;
// Largest noise-to-signal ratio (noise level 0).
constexpr double kMaxQ = 64.0;
// Mean envelope error in dB that coupling may add.
constexpr double kCouplingLoss = 0.2;

int quantise_log(double v, double steps_per_octave, double unit, int max) {
    if (!(v > unit)) return 0;
    return std::clamp(static_cast<int>(std::lround(steps_per_octave * std::log2(v / unit))), 0, max);
}

// Prediction gain of the patch after inverse filtering with a chirp factor: the whitening
// takes the source's gain towards 1 the closer the factor comes to 1.
double filtered_tonality(double source, int mode) { return std::pow(source, 1.0 - kChirp[mode]); }

}  // namespace

bool choose_settings(int32_t rate, int channels, double channel_bitrate, Settings &s) {
    if (rate != 16000 && rate != 22050 && rate != 24000 && rate != 32000 && rate != 44100 && rate != 48000)
        return false;
    // SBR while the full-band core cannot reach 14 kHz (or 90% of the band at low rates): from
    // 40 kbit/s per channel on it does, with fewer artefacts.
    const double limit = rate >= 32000 ? 40000.0 : rate >= 22050 ? 32000.0 : 20000.0;
    if (channel_bitrate >= limit) return false;
    // Crossover and top of the SBR range in Hz by bit rate per channel, chosen by measurement on
    // music: from 16 kbit/s per channel on, SBR reaching 19 kHz and beyond leaves far fewer holes
    // than stopping near 16.5 kHz; at 12 kbit/s the core cannot afford the higher crossover.
    static const struct { double bitrate, low, high; } ranges[] = {
        {12000, 4500, 14000}, {16000, 6000, 19000}, {20000, 6400, 19000},
        {24000, 7000, 19500}, {32000, 8300, 20000}, {40000, 9000, 20000}};
    int row = 0;
    while (row < 5 && channel_bitrate > ranges[row].bitrate) ++row;
    const double band_hz = rate / 128.0;
    // The crossover stays inside the down-sampler's pass band, the top below the output's.
    const int max_kx = 26;
    const double want_low = std::min(ranges[row].low / band_hz, static_cast<double>(max_kx));
    const double want_high = std::min(ranges[row].high / band_hz, 62.0);
    double best = 1e9;
    bool found = false;
    for (int start = 0; start < 16; ++start)
        for (int stop = 0; stop < 14; ++stop) {
            FreqTables t;
            const Header h{start, stop};
            if (!derive_tables(rate, h, t) || t.kx > max_kx) continue;
            const double cost = 2.0 * std::fabs(t.kx - want_low) + std::fabs(t.k2 - want_high);
            if (cost < best) {
                best = cost;
                s.header = h;
                found = true;
            }
        }
    // Without the limiter's cap the decoders give every band the energy sent, also where the
    // patch source is weak against its neighbours (the cap leaves holes there).
    s.header.limiter_gains = 3;
    s.rate = rate;
    s.channels = channels;
    s.amp_res = 1;
    s.envelopes = 2;
    s.short_low_res = channel_bitrate <= 16000 ? 4 : 0;
    return found;
}

double crossover_hz(const Settings &s) {
    FreqTables t;
    derive_tables(s.rate, s.header, t);
    return t.kx * s.rate / 128.0;
}

SbrEncoder::SbrEncoder(const Settings &s) : s_(s), ch_(static_cast<size_t>(s.channels)) {
    derive_tables(s_.rate, s_.header, t_);
    for (Channel &c : ch_) c.slots.assign(static_cast<size_t>(kRing) * kQmfBands, {});
}

void SbrEncoder::push(int ch, const float *in, size_t n, std::vector<float> &core) {
    Channel &c = ch_[static_cast<size_t>(ch)];
    c.down.push(in, n, core);
    c.pending.insert(c.pending.end(), in, in + n);
    size_t pos = 0;
    for (; pos + kQmfBands <= c.pending.size(); pos += kQmfBands) {
        c.qmf.slot(c.pending.data() + pos, &c.slots[static_cast<size_t>(c.analysed % kRing) * kQmfBands]);
        ++c.analysed;
    }
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(pos));
}

const std::complex<float> *SbrEncoder::slot(int c, int64_t q) const {
    const Channel &ch = ch_[static_cast<size_t>(c)];
    if (q < 0 || q >= ch.analysed || q < ch.analysed - kRing) return zeros_;
    return &ch.slots[static_cast<size_t>(q % kRing) * kQmfBands];
}

// First SBR slot after `start` (up to slot 19, in the next frame) where a transient begins, or -1.
int SbrEncoder::find_transient(int start) const {
    const int64_t base = 32 * frame_ - 38;
    double e[36];  // SBR slots -16 .. 19
    for (int i = -16; i < 20; ++i) {
        double sum = 0;
        for (int c = 0; c < s_.channels; ++c)
            for (int64_t q = base + 2 * i; q < base + 2 * i + 2; ++q) {
                const std::complex<float> *x = slot(c, q);
                for (int k = t_.kx; k < t_.k2; ++k) sum += std::norm(x[k]);
            }
        e[i + 16] = sum;
    }
    const double samples = 2.0 * (t_.k2 - t_.kx) * s_.channels;
    for (int i = start + 1; i < 20; ++i) {
        double before = 0;
        for (int j = i - 8; j < i; ++j) before += e[j + 16];
        before /= 8;
        if (e[i + 16] > kTransientRatio * before && e[i + 16] > kTransientFloor * samples) return i;
    }
    return -1;
}

Grid SbrEncoder::make_grid(int start, int transient, bool end_at_border) const {
    Grid g;
    int i = transient;
    if (i > 17) i = -1;  // the next frame takes it
    if (i >= 0 && end_at_border) {
        // The frame must end at 16: the onset border moves to an even slot.
        i &= ~1;
        if (i > 14) i = -1;
    }
    if (i <= start) i = -1;
    if (i >= 0) {
        // Borders counted back from the end land on the onset: the end takes its parity.
        const int end = end_at_border ? kSlots : i % 2 == 0 ? std::max(16, i + 2) : std::max(17, i + 2);
        // A short envelope holds the onset, then envelopes of at most 8 slots.
        int pieces[4], np = 0;
        const int length = end - i;
        if (length <= 4) {
            pieces[np++] = length;
        } else {
            pieces[np++] = 4;
            const int rest = (length - 4) / 2, n = (rest + 3) / 4;
            for (int j = 0; j < n; ++j) pieces[np++] = 2 * (rest / n + (j < rest % n ? 1 : 0));
        }
        g.borders[0] = start;
        g.borders[1] = i;
        for (int j = 0; j < np; ++j) g.borders[j + 2] = g.borders[j + 1] + pieces[j];
        g.n_env = np + 1;
        g.frame_class = start == 0 ? FIXVAR : VARVAR;
        g.from_start = 0;
        g.pointer = g.n_env;  // envelope 1 holds the onset
    } else if (start == 0) {
        g.frame_class = FIXFIX;
        g.n_env = s_.envelopes;
        for (int e = 0; e <= g.n_env; ++e) g.borders[e] = e * kSlots / g.n_env;
    } else {
        g.frame_class = VARFIX;
        g.n_env = s_.envelopes;
        g.borders[0] = start;
        if (g.n_env == 2) g.borders[1] = start + (start >= 2 ? 6 : 8);
        g.borders[g.n_env] = kSlots;
        g.pointer = 0;
    }
    for (int e = 0; e < g.n_env; ++e) {
        const bool short_env = g.borders[e + 1] - g.borders[e] < s_.short_low_res;
        g.freq_res[e] = g.frame_class == FIXFIX ? 1 : short_env ? 0 : 1;
    }
    return g;
}

// Energy and residual energy of a 2nd-order linear prediction of QMF band k over slots [q0, q1).
void SbrEncoder::tonality(int c, int k, int64_t q0, int64_t q1, double &energy, double &residual) const {
    // Correlations r_ij = sum x[q - i] conj(x[q - j]), in real arithmetic.
    double r00 = 0, r11 = 0, r22 = 0, r01r = 0, r01i = 0, r02r = 0, r02i = 0, r12r = 0, r12i = 0;
    double x1r = slot(c, q0 - 1)[k].real(), x1i = slot(c, q0 - 1)[k].imag();
    double x2r = slot(c, q0 - 2)[k].real(), x2i = slot(c, q0 - 2)[k].imag();
    for (int64_t q = q0; q < q1; ++q) {
        const double x0r = slot(c, q)[k].real(), x0i = slot(c, q)[k].imag();
        r00 += x0r * x0r + x0i * x0i;
        r11 += x1r * x1r + x1i * x1i;
        r22 += x2r * x2r + x2i * x2i;
        r01r += x0r * x1r + x0i * x1i;
        r01i += x0i * x1r - x0r * x1i;
        r02r += x0r * x2r + x0i * x2i;
        r02i += x0i * x2r - x0r * x2i;
        r12r += x1r * x2r + x1i * x2i;
        r12i += x1i * x2r - x1r * x2i;
        x2r = x1r;
        x2i = x1i;
        x1r = x0r;
        x1i = x0i;
    }
    energy = r00;
    const std::complex<double> r01(r01r, r01i), r02(r02r, r02i), r12(r12r, r12i);
    const double det = r11 * r22 - std::norm(r12);
    double res;
    if (det > 1e-6 * r11 * r22 && det > 0) {
        const std::complex<double> a1 = (r01 * r22 - std::conj(r12) * r02) / det;
        const std::complex<double> a2 = (r11 * r02 - r12 * r01) / det;
        res = r00 - (a1 * std::conj(r01) + a2 * std::conj(r02)).real();
    } else if (r11 > 0) {
        res = r00 - std::norm(r01) / r11;
    } else {
        res = r00;
    }
    residual = std::max(res, 1e-6 * r00);
}

void SbrEncoder::analyse(int c, const Grid &g, Analysis &a) {
    const int64_t base = 32 * frame_ - 38;
    int nb[3];
    g.noise_borders(nb);
    const int n_noise = g.n_noise();
    // Energy and prediction residual per noise envelope of every SBR band k of the original
    // and of the patch source copied there.
    double orig_e[2][kQmfBands] = {}, orig_r[2][kQmfBands] = {}, src_e[2][kQmfBands] = {}, src_r[2][kQmfBands] = {};
    for (int qn = 0; qn < n_noise; ++qn) {
        const int64_t q0 = base + 2 * nb[qn], q1 = base + 2 * nb[qn + 1];
        for (int p = 0; p < t_.n_patches; ++p) {
            const Patch &pt = t_.patches[p];
            for (int j = 0; j < pt.count; ++j) {
                const int k = pt.target + j;
                tonality(c, k, q0, q1, orig_e[qn][k], orig_r[qn][k]);
                tonality(c, pt.source + j, q0, q1, src_e[qn][k], src_r[qn][k]);
            }
        }
    }
    auto ratio = [](double e, double r) { return r > 0 ? e / r : 1.0; };
    Channel &ch = ch_[static_cast<size_t>(c)];
    for (int band = 0; band < t_.n_noise; ++band) {
        double oe[2] = {}, orr[2] = {}, se[2] = {}, sr[2] = {};
        for (int qn = 0; qn < n_noise; ++qn)
            for (int k = t_.noise[band]; k < t_.noise[band + 1]; ++k) {
                oe[qn] += orig_e[qn][k];
                orr[qn] += orig_r[qn][k];
                se[qn] += src_e[qn][k];
                sr[qn] += src_r[qn][k];
            }
        // Inverse filtering over the frame: the strongest whitening that leaves the patch at
        // least as tonal as the original; noise then makes up the rest.
        const double t_orig = ratio(oe[0] + oe[1], orr[0] + orr[1]), t_src = ratio(se[0] + se[1], sr[0] + sr[1]);
        int mode = 0;
        for (int m = 3; m > 0; --m)
            if (filtered_tonality(t_src, m) >= t_orig) {
                mode = m;
                break;
            }
        // Hysteresis: stay with the last mode while it is within 2 dB of the choice.
        const int last = ch.invf[band];
        if (last != mode && std::abs(last - mode) == 1) {
            const double r = filtered_tonality(t_src, last) / t_orig;
            if (r > 0.63 && r < 1.58) mode = last;
        }
        a.invf[band] = mode;
        ch.invf[band] = mode;
        for (int qn = 0; qn < n_noise; ++qn) {
            const double to = ratio(oe[qn], orr[qn]), ts = filtered_tonality(ratio(se[qn], sr[qn]), mode);
            // Noise share of the output (1/ts + Q) / (1 + Q) made equal to the original's 1/to.
            a.q[qn][band] = to <= 1.0001 ? kMaxQ : std::clamp((1.0 / to - 1.0 / ts) / (1.0 - 1.0 / to), 0.0, kMaxQ);
        }
    }
    // Additional sinusoids: a strong, steady tone near the middle of a narrow band where the
    // patch has none; it must have been seen in the last frame too.
    for (int b = 0; b < t_.n_high; ++b) {
        const int mid = (t_.high[b] + t_.high[b + 1]) >> 1;
        double total = 0, best = 0;
        int peak = mid;
        for (int k = t_.high[b]; k < t_.high[b + 1]; ++k) {
            const double e = orig_e[0][k] + orig_e[1][k];
            total += e;
            if (e > best) {
                best = e;
                peak = k;
            }
        }
        const double tone = ratio(best, orig_r[0][peak] + orig_r[1][peak]);
        const double patch = ratio(src_e[0][peak] + src_e[1][peak], src_r[0][peak] + src_r[1][peak]);
        const bool near_mid = std::abs(peak - mid) <= 1 && patch * 4.0 < tone;
        const bool candidate = near_mid && tone >= kSineTonality && best >= 0.5 * total;
        const bool holds = near_mid && tone >= kSineTonality / 3.0 && best >= 0.3 * total;
        a.sine[b] = (candidate && ch.candidate[b]) || (ch.sine[b] && holds);
        ch.candidate[b] = candidate;
        ch.sine[b] = a.sine[b];
    }
    // Envelope energies: the mean per QMF sample of each tile, raised by what the decoder's
    // noise floor loses (only about half of its energy reaches the output). With a sinusoid the
    // decoder puts E / (1 + Q) into it and E Q / (1 + Q) into each band of the patch, no noise.
    const int transient = g.transient_envelope();
    for (int e = 0; e < g.n_env; ++e) {
        const int res = g.freq_res[e];
        const int *f = res ? t_.high : t_.low;
        const int nbands = res ? t_.n_high : t_.n_low;
        const int64_t q0 = base + 2 * g.borders[e], q1 = base + 2 * g.borders[e + 1];
        const int qn = n_noise == 2 && g.borders[e] >= nb[1] ? 1 : 0;
        for (int b = 0; b < nbands; ++b) {
            double sum = 0;
            for (int64_t q = q0; q < q1; ++q) {
                const std::complex<float> *x = slot(c, q);
                for (int k = f[b]; k < f[b + 1]; ++k) sum += std::norm(x[k]);
            }
            const int width = f[b + 1] - f[b];
            double mean = sum / (static_cast<double>(q1 - q0) * width);
            int band = 0;
            while (band + 1 < t_.n_noise && f[b] >= t_.noise[band + 1]) ++band;
            const double q = a.q[qn][band];
            bool sine = false;
            for (int h = 0; h < t_.n_high; ++h)
                sine = sine || (a.sine[h] && t_.high[h] >= f[b] && t_.high[h + 1] <= f[b + 1]);
            if (sine)
                mean *= width * (1.0 + q) / (1.0 + width * q);
            else if (e != transient)
                mean *= (1.0 + q) / (1.0 + 0.5 * q);
            a.env[e][b] = mean;
        }
    }
}

void SbrEncoder::quantise(const Analysis *a, const Grid &g, bool coupling, ElementData &d) const {
    d.coupling = coupling;
    d.grid[0] = g;
    d.grid[1] = g;
    for (int c = 0; c < s_.channels; ++c) {
        ChannelData &ch = d.ch[c];
        const int res = d.effective_amp_res(c);
        const double steps = res == 0 ? 2.0 : 1.0;
        const int max = res == 0 ? 70 : 35;
        const bool balance = coupling && c == 1;
        const Books eb = envelope_books(res, balance);
        for (int e = 0; e < g.n_env; ++e) {
            const int n = g.freq_res[e] ? t_.n_high : t_.n_low;
            for (int b = 0; b < n; ++b) {
                int v;
                if (!coupling) {
                    v = quantise_log(a[c].env[e][b], steps, 64.0, max);
                } else if (c == 0) {
                    v = quantise_log(a[0].env[e][b] + a[1].env[e][b], steps, 128.0, max);
                } else {
                    const double r = std::log2((a[1].env[e][b] + 1.0) / (a[0].env[e][b] + 1.0));
                    const int centre = res == 0 ? 12 : 6;
                    v = std::clamp(static_cast<int>(std::lround(centre - r * steps / 2.0)), 0, 2 * centre);
                }
                // Keep neighbours within the frequency codebook.
                if (b > 0) v = std::clamp(v, ch.env[e][b - 1] - eb.freq_max, ch.env[e][b - 1] + eb.freq_max);
                ch.env[e][b] = v;
            }
        }
        for (int qn = 0; qn < g.n_noise(); ++qn)
            for (int i = 0; i < t_.n_noise; ++i) {
                int v;
                if (!coupling) {
                    v = static_cast<int>(std::lround(6.0 - std::log2(std::max(a[c].q[qn][i], 1e-9))));
                    v = std::clamp(v, 0, 30);
                } else if (c == 0) {
                    const double q = 0.5 * (a[0].q[qn][i] + a[1].q[qn][i]);
                    v = std::clamp(static_cast<int>(std::lround(6.0 - std::log2(std::max(q, 1e-9)))), 0, 30);
                } else {
                    const double r = std::log2((a[1].q[qn][i] + 1e-9) / (a[0].q[qn][i] + 1e-9));
                    v = std::clamp(static_cast<int>(std::lround(6.0 - 0.5 * r)), 0, 12);
                }
                ch.noise[qn][i] = v;
            }
        for (int i = 0; i < t_.n_noise; ++i) ch.invf[i] = a[coupling ? 0 : c].invf[i];
        for (int b = 0; b < t_.n_high; ++b) ch.harmonic[b] = a[c].sine[b];
    }
}

// Mean distance in dB between the envelope energies the decoders will use and the ones wanted.
double SbrEncoder::envelope_error(const Analysis *a, const Grid &g, const ElementData &d) const {
    double sum = 0;
    int n = 0;
    for (int e = 0; e < g.n_env; ++e) {
        const int bands = g.freq_res[e] ? t_.n_high : t_.n_low;
        for (int b = 0; b < bands; ++b)
            for (int c = 0; c < s_.channels; ++c) {
                const double steps = d.effective_amp_res(c) == 0 ? 2.0 : 1.0;
                double level;  // log2 of the decoded energy
                if (!d.coupling) {
                    level = 6.0 + d.ch[c].env[e][b] / steps;
                } else {
                    // E_L = 128 * 2^(E0/a) / (1 + r), E_R = r E_L with r = 2^((12 - 2B) / a) at amp_res 1
                    // and 2^(12 - B) at amp_res 0, the centre being 6 resp. 12 balance steps.
                    const double centre = steps == 2.0 ? 12.0 : 6.0;
                    const double log_r = (centre - d.ch[1].env[e][b]) * 2.0 / steps;
                    level = 7.0 + d.ch[0].env[e][b] / steps - std::log2(1.0 + std::exp2(log_r)) + (c == 1 ? log_r : 0.0);
                }
                sum += std::fabs(level - std::log2(std::max(a[c].env[e][b], 64.0)));
                ++n;
            }
    }
    return 3.0103 * sum / n;
}

// Time or frequency direction for every envelope and noise floor, whichever is cheaper where
// both are allowed; returns the bits of the values.
int SbrEncoder::choose_directions(ElementData &d, bool independent) const {
    const bool coupling_changed = s_.channels == 2 && d.coupling != prev_coupling_;
    int total = 0;
    for (int c = 0; c < s_.channels; ++c) {
        const Grid &g = d.grid_of(c);
        ChannelData &ch = d.ch[c];
        const History &h = ch_[static_cast<size_t>(c)].history;
        const int res = d.effective_amp_res(c);
        const bool balance = d.coupling && c == 1;
        // The decoders add time deltas to the previous values as they are, so a change of
        // resolution or of coupling restarts along frequency.
        const bool restart = independent || coupling_changed || res != ch_[static_cast<size_t>(c)].amp_res;
        const Books eb = envelope_books(res, balance);
        int mapped[kMaxMaster];
        for (int e = 0; e < g.n_env; ++e) {
            const int n = g.freq_res[e] ? t_.n_high : t_.n_low;
            int tb = -1;
            if (e > 0 || !restart) {
                if (e == 0)
                    map_previous(h.env, h.env_res, g.freq_res[0], t_, mapped);
                else
                    map_previous(ch.env[e - 1], g.freq_res[e - 1], g.freq_res[e], t_, mapped);
                tb = time_bits(eb, ch.env[e], mapped, n);
            }
            const int fb = freq_bits(eb, ch.env[e], n);
            ch.df_env[e] = tb >= 0 && tb < fb ? 1 : 0;
            total += ch.df_env[e] ? tb : fb;
        }
        const Books nbk = noise_books(balance);
        for (int qn = 0; qn < g.n_noise(); ++qn) {
            int tb = -1;
            if (qn > 0 || !(independent || coupling_changed))
                tb = time_bits(nbk, ch.noise[qn], qn == 0 ? h.noise : ch.noise[qn - 1], t_.n_noise);
            const int fb = freq_bits(nbk, ch.noise[qn], t_.n_noise);
            ch.df_noise[qn] = tb >= 0 && tb < fb ? 1 : 0;
            total += ch.df_noise[qn] ? tb : fb;
        }
    }
    return total;
}

void SbrEncoder::encode_frame(bool independent, bool next_independent, BitWriter &w) {
    const Grid g = make_grid(start_, find_transient(start_), next_independent);
    Analysis a[2];
    for (int c = 0; c < s_.channels; ++c) analyse(c, g, a[c]);

    ElementData d;
    d.channels = s_.channels;
    d.amp_res = s_.amp_res;
    d.info_present = d.amp_res != last_amp_res_;
    quantise(a, g, false, d);
    int bits = choose_directions(d, independent);
    if (s_.channels == 2) {
        // Coupling (level and balance) where it is cheaper without losing accuracy: the balance
        // steps are twice as coarse as the levels', which suits channels with like envelopes.
        ElementData coupled = d;
        quantise(a, g, true, coupled);
        const int coupled_bits = choose_directions(coupled, independent);
        if (coupled_bits < bits && envelope_error(a, g, coupled) <= envelope_error(a, g, d) + kCouplingLoss) {
            d = coupled;
            bits = coupled_bits;
        }
    }
    History prev[2];
    for (int c = 0; c < s_.channels; ++c) prev[c] = ch_[static_cast<size_t>(c)].history;
    write_sbr_data(w, d, t_, independent, prev);

    for (int c = 0; c < s_.channels; ++c) {
        Channel &ch = ch_[static_cast<size_t>(c)];
        const Grid &cg = d.grid_of(c);
        const int last = cg.n_env - 1;
        const int n = cg.freq_res[last] ? t_.n_high : t_.n_low;
        std::copy(d.ch[c].env[last], d.ch[c].env[last] + n, ch.history.env);
        ch.history.env_res = cg.freq_res[last];
        std::copy(d.ch[c].noise[cg.n_noise() - 1], d.ch[c].noise[cg.n_noise() - 1] + t_.n_noise, ch.history.noise);
        ch.amp_res = d.effective_amp_res(c);
    }
    prev_coupling_ = d.coupling;
    last_amp_res_ = d.amp_res;
    start_ = g.borders[g.n_env] - kSlots;
    ++frame_;
}

}  // namespace xhe::sbr
