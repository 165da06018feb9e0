#include "frame_coder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace xhe {

namespace {

// Audio bandwidth in Hz for the bits per channel available. From 64 kbit/s a channel the full
// band: there the top octave costs less band error than the steps it takes from the rest.
double bandwidth_for(double bits_per_channel_per_s) {
    static const struct { double rate, bw; } table[] = {
        {12000, 5000}, {16000, 6500}, {20000, 8000}, {24000, 9500}, {32000, 12000},
        {40000, 14000}, {48000, 15500}, {56000, 16500}, {64000, 20000}};
    double bw = 4000;
    for (const auto &e : table)
        if (bits_per_channel_per_s >= e.rate) bw = e.bw;
    return bw;
}

// Variable modes 1..7: noise offset in scalefactor steps and the equivalent rate per channel.
const float kVbrDelta[8] = {0, 11, 8, 6, 4, 2, 0, -2};
const double kVbrRate[8] = {0, 24000, 32000, 40000, 48000, 64000, 80000, 96000};
// The modes coded with SBR: a finer core, which codes half the lines, keeps their rates between
// their neighbours'.
const float kVbrDeltaSbr[8] = {0, 8, 5, 6, 4, 2, 0, -2};
// How far a long window's allowed noise may rise over the last one's: at a constant rate a
// threshold that follows the signal down at once but up only slowly (0.25 dB a frame) keeps
// the noise steady where the music swells and spends the bits there, where errors are heard;
// the rate control pays with the quiet passages. Variable modes, whose rate the thresholds set,
// keep the usual 3 dB, so that their rate follows the music and not its history.
constexpr float kRiseConstant = 1.06f, kRiseVariable = 2.0f;
// At a constant rate: how fast the reference quality follows the frames' (a share per frame), and
// how many steps coarser it gets with an empty reservoir than with a half-full one (finer with a
// full one).
constexpr double kDeltaAverage = 0.2, kReservoirPull = 8.0;
// How much of the difference between the bits a frame needs at that quality and the steady share
// the rate control grants: all of it starves the frames after an attack, and speech, whose needs
// swing from syllable to syllable, comes out worse.
constexpr double kDemandShare = 0.5;
// The threshold in quiet is held to this level (dB SPL) at the top of the band. Coding the full
// band, quiet cymbals and air up to 20 kHz sit near it: at 30 dB they were left to noise filling
// or dropped, and strikes came out 10 dB weak and more. The SBR core keeps 30 dB, where lower
// levels measured no better.
constexpr double kAthTopFull = 20.0, kAthTopSbr = 30.0;
// Coding the full band at a constant rate, the share of the rate control's coarser steps a band
// takes: at 128 kbit/s stereo dense music needs some 12 steps coarser than the model asks for, and
// alike in every band they left the bass (a few lines wide, cheap to code finer, where partials
// fill the bands) at a waveform SNR of 10-20 dB. Half the steps up to 500 Hz, rising with log
// frequency to one and a half from 12 kHz: the wide top bands, where a step saves the most.
constexpr double kTiltLowHz = 500.0, kTiltLow = 0.5, kTiltHighHz = 12000.0, kTiltHigh = 1.5;

void fill_tilt(float *weight, const uint16_t *swb, int num_swb, int lines, double rate) {
    for (int b = 0; b < num_swb; ++b) {
        const double hz = std::max(0.5 * (swb[b] + swb[b + 1]) * rate / (2.0 * lines), 1.0);
        const double t = std::clamp(std::log(hz / kTiltLowHz) / std::log(kTiltHighHz / kTiltLowHz), 0.0, 1.0);
        weight[b] = static_cast<float>(kTiltLow + t * (kTiltHigh - kTiltLow));
    }
}

}  // namespace

double channel_bitrate(const CoderSettings &s) {
    return s.bitrate_mode == 0 ? static_cast<double>(s.bitrate) / s.stream.channels : kVbrRate[s.bitrate_mode];
}

void choose_sbr(CoderSettings &s) {
    s.stream.sbr = sbr::choose_settings(s.stream.rate, s.stream.channels, channel_bitrate(s), s.sbr);
    s.stream.sbr_header = s.sbr.header;
}

FrameCoder::FrameCoder(const CoderSettings &s)
    : s_(s), table_(kRateTables[rate_index(core_rate(s.stream))]), psy_(core_rate(s.stream), table_, s.bitrate_mode == 0 ? kRiseConstant : kRiseVariable,
           s.stream.sbr ? kAthTopSbr : kAthTopFull),
      tns_(core_rate(s.stream), rate_index(core_rate(s.stream))), channels_(s.stream.channels) {
    for (int c = 0; c < channels_; ++c) ch_.push_back(std::make_unique<Channel>());
    const double rate = core_rate(s_.stream);
    double per_channel = channel_bitrate(s_);
    if (s_.bitrate_mode != 0) vbr_delta_ = (s_.stream.sbr ? kVbrDeltaSbr : kVbrDelta)[s_.bitrate_mode];
    double bw = std::min(bandwidth_for(per_channel), rate * 0.45);
    // With SBR the core codes exactly the band below the SBR range.
    if (s_.stream.sbr) bw = sbr::crossover_hz(s_.sbr);
    bw_long_ = static_cast<int>(bw / (rate / 2.0) * 1024.0);
    bw_short_ = bw_long_ / 8;
    avg_bits_ = s_.bitrate * 1024.0 / rate;
    reservoir_max_ = std::min(6144.0 * channels_, std::max(avg_bits_ * 2.0, 2000.0));
    tilt_ = !s_.stream.sbr && s_.bitrate_mode == 0;
    fill_tilt(tilt_long_, table_.swb_long, table_.num_swb_long, 1024, rate);
    fill_tilt(tilt_short_, table_.swb_short, table_.num_swb_short, 128, rate);
}

void FrameCoder::make_layout(Layout &lay, int sequence, int attack_window) const {
    lay.sequence = sequence;
    if (sequence == EIGHT_SHORT) {
        lay.num_windows = 8;
        lay.win_lines = 128;
        lay.swb = table_.swb_short;
        lay.num_swb = table_.num_swb_short;
        lay.num_groups = 0;
        if (attack_window < 0) {
            for (int g = 0; g < 4; ++g) lay.group_len[lay.num_groups++] = 2;
        } else {
            if (attack_window > 0) lay.group_len[lay.num_groups++] = attack_window;
            lay.group_len[lay.num_groups++] = 1;
            if (attack_window < 7) lay.group_len[lay.num_groups++] = 7 - attack_window;
        }
    } else {
        lay.num_windows = 1;
        lay.win_lines = 1024;
        lay.swb = table_.swb_long;
        lay.num_swb = table_.num_swb_long;
        lay.num_groups = 1;
        lay.group_len[0] = 1;
    }
}

// Transient detection on the high-passed input in 128-sample segments; the frame's short
// windows cover span samples 448..1599, the next frame's 1472..2623.
int FrameCoder::choose_sequence(const float *const *span, Layout &lay) {
    double seg[24] = {};
    for (int c = 0; c < channels_; ++c) {
        const float *x = span[c];
        for (int s = 0; s < 24; ++s) {
            double e = 0;
            for (int n = s * 128; n < s * 128 + 128; ++n) {
                double d = n > 0 ? x[n] - 0.9 * x[n - 1] : x[n];
                e += d * d;
            }
            seg[s] += e;
        }
    }
    auto attack_in = [&](int from, int to) {  // first attack segment in [from, to), or -1
        for (int s = from; s < to; ++s) {
            double prev = 0;
            for (int j = s - 4; j < s; ++j) prev += seg[std::max(j, 0)];
            prev /= 4;
            if (seg[s] > 10.0 * prev && seg[s] > 128.0 * 30.0 * 30.0 * channels_) return s;
        }
        return -1;
    };
    const int next_attack = attack_in(11, 20);
    const int this_attack = attack_in(4, 12);
    int seq;
    if (prev_sequence_ == LONG_START)
        seq = EIGHT_SHORT;
    else if (prev_sequence_ == EIGHT_SHORT)
        seq = next_attack >= 0 ? EIGHT_SHORT : LONG_STOP;
    else
        seq = next_attack >= 0 ? LONG_START : ONLY_LONG;
    prev_sequence_ = seq;
    int aw = this_attack >= 0 ? std::clamp(this_attack - 4, 0, 7) : -1;
    make_layout(lay, seq, aw);
    return seq;
}

void FrameCoder::stereo_decision(const Layout &lay) {
    Channel &l = *ch_[0];
    Channel &r = *ch_[1];
    std::memcpy(l.coded, l.coef, sizeof l.coded);
    std::memcpy(r.coded, r.coef, sizeof r.coded);
    int used = 0, total = 0;
    int w0 = 0;
    for (int g = 0; g < lay.num_groups; ++g) {
        for (int b = 0; b < lay.num_swb; ++b) {
            double em = 0, es = 0;
            for (int w = w0; w < w0 + lay.group_len[g]; ++w)
                for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) {
                    double m = 0.5 * (l.coef[w * lay.win_lines + k] + r.coef[w * lay.win_lines + k]);
                    double s = 0.5 * (l.coef[w * lay.win_lines + k] - r.coef[w * lay.win_lines + k]);
                    em += m * m;
                    es += s * s;
                }
            double tl = l.thr.v[g][b], tr = r.thr.v[g][b];
            double el = l.energy.v[g][b], er = r.energy.v[g][b];
            double tms = 0.5 * std::min(tl, tr);
            auto pe = [](double e, double t) { return e > t ? std::log2(e / t) : 0.0; };
            double cost_lr = pe(el, tl) + pe(er, tr);
            double cost_ms = pe(em, tms) + pe(es, tms);
            bool ms = cost_ms < cost_lr * 0.9;
            ms_used_[g][b] = ms;
            ++total;
            if (!ms) continue;
            ++used;
            for (int w = w0; w < w0 + lay.group_len[g]; ++w)
                for (int k = lay.swb[b]; k < lay.swb[b + 1]; ++k) {
                    float lv = l.coef[w * lay.win_lines + k], rv = r.coef[w * lay.win_lines + k];
                    l.coded[w * lay.win_lines + k] = 0.5f * (lv + rv);
                    r.coded[w * lay.win_lines + k] = 0.5f * (lv - rv);
                }
            l.thr.v[g][b] = r.thr.v[g][b] = static_cast<float>(tms);
            l.energy.v[g][b] = static_cast<float>(em);
            r.energy.v[g][b] = static_cast<float>(es);
        }
        w0 += lay.group_len[g];
    }
    ms_mask_ = used == 0 ? 0 : used == total ? 2 : 1;
}

void FrameCoder::code_channels(const Layout &lay, int bw_sfb, float delta) {
    int common = 0;
    for (auto &c : ch_) common = std::max({common, quantize(c->qin, lay, bw_sfb, delta, c->code), c->noise.top});
    for (auto &c : ch_) {
        c->code.max_sfb = channels_ == 2 ? common : std::max(c->code.max_sfb, c->noise.top);
        noise_fill(c->noise, lay, c->code);
        preserve_energy(c->qin, lay, c->code);
        finalize_scalefactors(c->qin, lay, c->code);
    }
}

int FrameCoder::count_bits(const Layout &lay, int bw_sfb, float delta, bool independent) {
    code_channels(lay, bw_sfb, delta);
    int bits = tns_bits_;
    for (auto &c : ch_) {
        ArithState st = c->arith;
        bits += 8 + 8 + scalefactor_bits(lay, c->code) + 1;
        const int lg = c->code.max_sfb > 0 ? lay.swb[c->code.max_sfb] : 0;
        for (int w = 0; w < lay.num_windows; ++w)
            bits += arith_window(st, c->code.q + w * lay.win_lines, lg, lay.win_lines, independent && w == 0, nullptr);
    }
    if (channels_ == 2 && ms_mask_ == 1) bits += lay.num_groups * ch_[0]->code.max_sfb;
    return bits;
}

static void write_ics_info(BitWriter &w, const Layout &lay, int max_sfb, int shape) {
    w.put(static_cast<uint32_t>(lay.sequence), 2);
    w.put(static_cast<uint32_t>(shape), 1);
    if (lay.sequence == EIGHT_SHORT) {
        w.put(static_cast<uint32_t>(max_sfb), 4);
        w.put(static_cast<uint32_t>(lay.grouping_bits()), 7);
    } else {
        w.put(static_cast<uint32_t>(max_sfb), 6);
    }
}

int FrameCoder::write_access_unit(BitWriter &au, const Layout &lay, bool independent, int *last_arith_end,
                                  const BitWriter *sbr) {
    *last_arith_end = -1;
    au.put(independent ? 1 : 0, 1);
    bool common_window = false;
    if (channels_ == 1) {
        au.put(0, 1);  // core_mode
        au.put(ch_[0]->tns.present ? 1 : 0, 1);  // tns_data_present
    } else {
        au.put(0, 2);  // core_mode x2
        const bool tns0 = ch_[0]->tns.present, tns1 = ch_[1]->tns.present;
        au.put(tns0 || tns1 ? 1 : 0, 1);  // tns_active
        // Silent pairs keep separate windows: the shortest form.
        common_window = ch_[0]->code.max_sfb > 0 || lay.sequence != ONLY_LONG;
        au.put(common_window ? 1 : 0, 1);
        if (common_window) {
            write_ics_info(au, lay, ch_[0]->code.max_sfb, shape_);
            au.put(1, 1);  // common_max_sfb
            const int mask = ch_[0]->code.max_sfb > 0 ? ms_mask_ : 0;
            au.put(static_cast<uint32_t>(mask), 2);
            if (mask == 1)
                for (int g = 0; g < lay.num_groups; ++g)
                    for (int b = 0; b < ch_[0]->code.max_sfb; ++b) au.put(ms_used_[g][b] ? 1 : 0, 1);
        }
        if (tns0 || tns1) {
            if (common_window) au.put(0, 1);  // common_tns
            au.put(1, 1);                     // tns_on_lr: the filters run on L/R after M/S
            au.put(tns0 && tns1 ? 1 : 0, 1);  // tns_present_both
            if (!(tns0 && tns1)) au.put(tns1 ? 1 : 0, 1);  // tns_data_present[1]
        }
    }
    for (auto &c : ch_) {
        au.put(static_cast<uint32_t>(c->code.global_gain), 8);
        au.put(static_cast<uint32_t>(c->code.noise_level), 3);
        au.put(static_cast<uint32_t>(c->code.noise_offset), 5);
        if (!common_window) write_ics_info(au, lay, c->code.max_sfb, shape_);
        write_scalefactors(au, lay, c->code);
        if (c->tns.present) write_tns_data(&au, c->tns, lay);
        if (!independent) au.put(0, 1);  // arith_reset_flag: keep the context
        const int lg = c->code.max_sfb > 0 ? lay.swb[c->code.max_sfb] : 0;
        for (int w = 0; w < lay.num_windows; ++w) {
            int start = static_cast<int>(au.bits()), ab = 0;
            arith_window(c->arith, c->code.q + w * lay.win_lines, lg, lay.win_lines, independent && w == 0, &au, &ab);
            if (lg > 0) *last_arith_end = start + ab;
        }
        au.put(0, 1);  // fac_data_present
    }
    if (sbr) au.append(*sbr);
    return static_cast<int>(au.bits());
}

void FrameCoder::code(const float *const *span, bool independent, bool with_config, std::vector<uint8_t> &out,
                      const BitWriter *sbr) {
    Layout lay;
    choose_sequence(span, lay);
    // KBD windows for their far selectivity; the first frame keeps the decoders' initial
    // sine shape.
    prev_shape_ = shape_;
    shape_ = first_frame_ ? 0 : 1;
    first_frame_ = false;
    const int bw_lines = lay.num_windows == 8 ? bw_short_ : bw_long_;
    int bw_sfb = 0;
    while (bw_sfb < lay.num_swb && lay.swb[bw_sfb] < bw_lines) ++bw_sfb;

    tns_bits_ = 0;
    for (int c = 0; c < channels_; ++c) {
        Channel &ch = *ch_[c];
        transform_.frame(span[c], lay.sequence, prev_shape_, shape_, ch.coef);
        psy_.analyze(ch.coef, lay, ch.psy, ch.energy, ch.thr);
        ch.tns = TnsData();
        if (s_.tns) tns_.apply(ch.coef, lay, bw_sfb, ch.tns, ch.thr, ch.energy, lay.num_windows == 1 ? ch.psy.unlimited_thr : nullptr);
        if (ch.tns.present) tns_bits_ += write_tns_data(nullptr, ch.tns, lay) + 2;
        std::memcpy(ch.coded, ch.coef, sizeof ch.coded);
    }
    ms_mask_ = 0;
    if (channels_ == 2) stereo_decision(lay);
    for (auto &c : ch_) {
        prepare_quant(c->qin, c->coded, lay, c->thr, c->energy);
        c->qin.delta_weight = tilt_ ? (lay.num_windows == 8 ? tilt_short_ : tilt_long_) : nullptr;
        // Coding the full band, the rate leaves room for the one line that keeps an audible band
        // below the noise filling range from vanishing: such holes in loud bands were heard (and
        // measured) at 128 kbit/s. Under SBR the rate control needs the coarse steps there, and
        // keep_loud_bands saves the loudest bands instead.
        c->qin.keep_slack = s_.stream.sbr ? 12.0f : std::numeric_limits<float>::infinity();
        prepare_noise(c->noise, c->qin, lay, c->thr, bw_sfb);
        if (!s_.stream.sbr) keep_unfilled_bands(c->qin, c->noise, lay, c->thr, bw_sfb);
        // With SBR the low band is also the source the decoder patches the high band from: a
        // band within 40 dB of the loudest that vanishes below the noise filling range leaves a
        // hole in both. Saving one costs about 12 bits; up to about a third of the channel's bits
        // go to it, the rate control quantising the rest coarser.
        if (s_.stream.sbr) keep_loud_bands(c->qin, lay, 1e-4f, static_cast<int>(avg_bits_ / channels_ / 32.0));
    }

    const int typical_au = static_cast<int>(avg_bits_ / 8);
    // The SBR data go first: the core gets what is left.
    const int overhead = loas_overhead_bits(s_.stream, with_config, typical_au) - 8 * typical_au + 16 +
                         (sbr ? static_cast<int>(sbr->bits()) : 0);
    float delta;
    if (s_.bitrate_mode == 0) {
        // A steady share of the average, drawing on or filling the reservoir, moved part of the way
        // towards what the frame needs at the quality the recent frames had (pulled towards a
        // half-full reservoir): a frame with an attack draws on the reservoir, an easy one fills
        // it. Never beyond what the reservoir holds.
        const double limit = avg_bits_ + reservoir_;
        double target = avg_bits_ + 0.3 * (reservoir_ - 0.5 * reservoir_max_);
        int reference = 0;
        if (have_delta_avg_) {
            reference = std::clamp(static_cast<int>(std::lround(delta_avg_ + kReservoirPull *
                                                                (0.5 * reservoir_max_ - reservoir_) /
                                                                reservoir_max_)),
                                   -40, 120);
            double need = count_bits(lay, bw_sfb, static_cast<float>(reference), independent) + overhead;
            target += kDemandShare * (need - target);
        }
        const int budget = static_cast<int>(std::max(std::min(std::max(target, 0.3 * avg_bits_), limit) - overhead, 0.0));
        // Smallest delta whose frame fits: bracket from the last frame's value, then bisect.
        auto fits = [&](int d) { return count_bits(lay, bw_sfb, static_cast<float>(d), independent) <= budget; };
        int start = std::clamp(last_delta_, -40, 120);
        int lo, hi;
        if (fits(start)) {
            hi = start;
            lo = start - 3;
            while (lo > -40 && fits(lo)) {
                hi = lo;
                lo = std::max(-40, lo - 6);
            }
            if (lo == -40 && fits(lo)) hi = lo;
        } else {
            lo = start;
            hi = start + 3;
            while (hi < 120 && !fits(hi)) {
                lo = hi;
                hi = std::min(120, hi + 6);
            }
        }
        while (hi - lo > 1) {
            int mid = (lo + hi) / 2;
            if (fits(mid))
                hi = mid;
            else
                lo = mid;
        }
        last_delta_ = hi;
        delta = static_cast<float>(hi);
        // An easy frame coded finer than the reference says nothing about the music's needs.
        const int followed = have_delta_avg_ ? std::max(hi, reference) : hi;
        delta_avg_ = have_delta_avg_ ? delta_avg_ + kDeltaAverage * (followed - delta_avg_) : followed;
        have_delta_avg_ = true;
    } else {
        delta = vbr_delta_;
        const int cap = 6144 * channels_;
        const int sbr_bits = sbr ? static_cast<int>(sbr->bits()) : 0;
        while (delta < 120 && count_bits(lay, bw_sfb, delta, independent) + sbr_bits > cap) delta += 4;
    }
    code_channels(lay, bw_sfb, delta);

    BitWriter au;
    int last_end = -1;
    int bits = write_access_unit(au, lay, independent, &last_end, sbr);

    int stuff = 0;
    if (s_.bitrate_mode == 0) {
        int au_bytes = (bits + 1 + 7) / 8;
        double used = loas_overhead_bits(s_.stream, with_config, au_bytes);
        double excess = reservoir_ + avg_bits_ - used - reservoir_max_;
        if (excess > 0) stuff = std::max(0, static_cast<int>(excess / 8) - 4);
    }
    if (s_.stream.fill_element) {
        if (stuff > 0) {
            au.put(1, 1);  // usacExtElementPresent
            au.put(0, 1);  // usacExtElementUseDefaultLength
            if (stuff < 255) {
                au.put(static_cast<uint32_t>(stuff), 8);
            } else {
                au.put(255, 8);
                au.put(static_cast<uint32_t>(stuff - 253), 16);
            }
            for (int i = 0; i < stuff; ++i) au.put(0, 8);
        } else {
            // ffmpeg reads 6 bits past the end of the last arithmetic code.
            int padded = ((bits + 1 + 7) / 8) * 8;
            if (last_end >= 0 && padded - last_end < 6) {
                au.put(1, 1);
                au.put(0, 1);
                au.put(0, 8);
            } else {
                au.put(0, 1);
            }
        }
    }
    au.align();
    size_t before = out.size();
    write_loas_frame(out, s_.stream, with_config, au.bytes());
    if (s_.bitrate_mode == 0) {
        reservoir_ += avg_bits_ - 8.0 * static_cast<double>(out.size() - before);
        reservoir_ = std::min(reservoir_, reservoir_max_);
    }
}

}  // namespace xhe
