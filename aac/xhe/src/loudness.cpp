/*
 * Measures loudness per ITU-R BS.1770 through libebur128 and moves the result in and out of a
 * fixed 52-byte block. Open creates the meter for one or two channels, Measure feeds interleaved
 * float samples to it, and Export encodes current() into a buffer the handle owns. Import decodes
 * a block, and from then on current() reports the imported values instead of the measurement.
 * Delete releases both the meter and the handle.
 */
#include "loudness.h"

#include <ebur128.h>

#include <cmath>
#include <cstring>
#include <new>

#include "config.h"
#include "tables.h"

using namespace xhe;

namespace {

// Bitwise reflected CRC-32: the mask 0u - (c & 1) is all ones when the low bit is set, so the
// polynomial is XORed in only then, without a branch; the register starts at all ones and is
// inverted at the end.
uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_le(std::vector<uint8_t> &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads from the last byte down so p[0] ends up least significant, the inverse of put_le.
uint64_t get_le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
void put_double(std::vector<uint8_t> &b, double d) {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    put_le(b, v, 8);
}
double get_double(const uint8_t *p) {
    uint64_t v = get_le(p, 8);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

}  // namespace

namespace xhe {

// Fields are appended in the header's layout order, 4+2+2+4+4+8+8+8+8 = 48 bytes, and the 4-byte
// checksum brings the total to kLoudnessBlockSize.
std::vector<uint8_t> encode_loudness_block(int32_t rate, int32_t channel_mode, const LoudnessValues &v) {
    std::vector<uint8_t> b;
    b.insert(b.end(), {'X', 'H', 'E', 'L'});
    put_le(b, kLoudnessVersion, 2);
    put_le(b, kLoudnessBlockSize, 2);
    put_le(b, static_cast<uint32_t>(rate), 4);
    put_le(b, static_cast<uint32_t>(channel_mode), 4);
    put_double(b, v.integrated);
    put_double(b, v.true_peak);
    put_double(b, v.range);
    put_le(b, v.duration, 8);
    // The checksum covers exactly the 48 bytes written so far, the same span decode checks against
    // offset 48.
    put_le(b, crc32(b.data(), b.size()), 4);
    return b;
}

// Checks run from cheapest to strictest so each refusal gets its own code, and every read offset
// lies inside bytes already proven present.
int decode_loudness_block(const uint8_t *d, uint32_t n, int32_t rate, int32_t channel_mode, LoudnessValues &v) {
    if (n == 0 || !d) return IIS_XHEAACENC_ERR_LOUDNESS_EMPTY;
    // Eight bytes must be present before the version at offset 4 and the size at offset 6 can be
    // read; a different version is reported as such even when its size differs.
    if (n < 8 || std::memcmp(d, "XHEL", 4) != 0) return IIS_XHEAACENC_ERR_LOUDNESS_FORMAT;
    if (get_le(d + 4, 2) != kLoudnessVersion) return IIS_XHEAACENC_ERR_LOUDNESS_VERSION;
    if (n != kLoudnessBlockSize || get_le(d + 6, 2) != kLoudnessBlockSize) return IIS_XHEAACENC_ERR_LOUDNESS_FORMAT;
    // Only once n == 52 is known may the checksum at offset 48 be read.
    if (get_le(d + 48, 4) != crc32(d, 48)) return IIS_XHEAACENC_ERR_LOUDNESS_CHECKSUM;
    // An intact block made for another rate or channel mode is still refused, as foreign.
    if (static_cast<int64_t>(get_le(d + 8, 4)) != rate || static_cast<int64_t>(get_le(d + 12, 4)) != channel_mode)
        return IIS_XHEAACENC_ERR_LOUDNESS_FOREIGN;
    LoudnessValues t;
    t.integrated = get_double(d + 16);
    t.true_peak = get_double(d + 24);
    t.range = get_double(d + 32);
    t.duration = get_le(d + 40, 8);
    // Comparisons written so that NaN fails them.
    if (!(t.integrated >= -70.0 && t.integrated <= 10.0) || !(t.true_peak >= -120.0 && t.true_peak <= 30.0) ||
        !(t.range >= 0.0 && t.range <= 100.0))
        return IIS_XHEAACENC_ERR_LOUDNESS_VALUE;
    v = t;
    return IIS_XHEAACENC_OK;
}

}  // namespace xhe

// Imported values win over the meter for as long as the handle lives; with no measured frame the
// defaults (-70, -120, 0, duration 0) come back.
int IIS_xHEAACEnc_Loudness::current(LoudnessValues &v) {
    if (imported) {
        v = values;
        return IIS_XHEAACENC_OK;
    }
    LoudnessValues m;
    m.duration = measured;
    if (measured > 0) {
        double i = -HUGE_VAL, lra = 0, peak = 0;
        if (ebur128_loudness_global(meter, &i) != EBUR128_SUCCESS || ebur128_loudness_range(meter, &lra) != EBUR128_SUCCESS)
            return IIS_XHEAACENC_ERR_METER;
        // The loudest channel's true peak is the one reported.
        for (int c = 0; c < channel_mode; ++c) {
            double p = 0;
            if (ebur128_true_peak(meter, static_cast<unsigned>(c), &p) != EBUR128_SUCCESS) return IIS_XHEAACENC_ERR_METER;
            if (p > peak) peak = p;
        }
        // Below the absolute gate (silence) the loudness is reported as the gate.
        m.integrated = std::isfinite(i) ? std::fmax(std::fmin(i, 10.0), -70.0) : -70.0;
        // Clamped to the ranges decode_loudness_block accepts, so a block exported here passes the
        // value checks of an import into a handle with the same rate and channel mode.
        m.range = std::isfinite(lra) ? std::fmax(std::fmin(lra, 100.0), 0.0) : 0.0;
        // The meter's true peak is a linear amplitude; 20 log10 gives dBTP, e.g. 0.5 gives about
        // -6.02, and a zero peak maps to the -120 floor.
        double db = peak > 0 ? 20.0 * std::log10(peak) : -120.0;
        m.true_peak = std::fmax(std::fmin(db, 30.0), -120.0);
    }
    v = m;
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Loudness_Open(IIS_xHEAACEnc_LoudnessHandle *loudness, const IIS_xHEAACEnc_LoudnessSettings *s) {
    if (!loudness || !s) return IIS_XHEAACENC_ERR_NULL;
    *loudness = nullptr;
    if (xhe::rate_index(s->sample_rate) < 0) return IIS_XHEAACENC_ERR_SAMPLE_RATE;
    if (s->channel_mode != 1 && s->channel_mode != 2) return IIS_XHEAACENC_ERR_CHANNEL_MODE;
    auto *h = new (std::nothrow) IIS_xHEAACEnc_Loudness;
    if (!h) return IIS_XHEAACENC_ERR_MEMORY;
    h->rate = s->sample_rate;
    h->channel_mode = s->channel_mode;
    // Only the integrated, loudness-range and true-peak modes are enabled, the three current()
    // queries.
    h->meter = ebur128_init(static_cast<unsigned>(s->channel_mode), static_cast<unsigned long>(s->sample_rate),
                            EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (!h->meter) {
        delete h;
        return IIS_XHEAACENC_ERR_MEMORY;
    }
    *loudness = h;
    return IIS_XHEAACENC_OK;
}

// samples are interleaved, channel_mode values per sample frame, and n counts values, not frames.
int IIS_xHEAACEnc_Loudness_Measure(IIS_xHEAACEnc_LoudnessHandle h, const float *samples, uint32_t n) {
    if (!h || (n > 0 && !samples)) return IIS_XHEAACENC_ERR_NULL;
    if (n == 0) return IIS_XHEAACENC_OK;
    const size_t ch = static_cast<size_t>(h->channel_mode);
    // Blocks may split a sample frame; keep the odd sample for the next call.
    if (!h->carry.empty()) {
        // Stereo example: a call with 5 values feeds 2 frames and carries 1; the next call with 3
        // values first completes the carried frame with 1 value, then feeds 1 frame and carries
        // none.
        while (h->carry.size() < ch && n > 0) {
            h->carry.push_back(*samples++);
            --n;
        }
        // Input ran out before the frame was complete; the partial frame waits for a later call.
        if (h->carry.size() < ch) return IIS_XHEAACENC_OK;
        if (ebur128_add_frames_float(h->meter, h->carry.data(), 1) != EBUR128_SUCCESS) return IIS_XHEAACENC_ERR_METER;
        ++h->measured;
        h->carry.clear();
    }
    size_t frames = n / ch;
    if (frames > 0) {
        if (ebur128_add_frames_float(h->meter, samples, frames) != EBUR128_SUCCESS) return IIS_XHEAACENC_ERR_METER;
        h->measured += frames;
    }
    // Keeps the remainder, fewer than channel_mode values, and empties carry when n divides
    // evenly.
    h->carry.assign(samples + frames * ch, samples + n);
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Loudness_Export(IIS_xHEAACEnc_LoudnessHandle h, uint8_t **data, uint32_t *length) {
    if (!h || !data || !length) return IIS_XHEAACENC_ERR_NULL;
    LoudnessValues v;
    int r = h->current(v);
    if (r != IIS_XHEAACENC_OK) return r;
    // The block lives in the handle, so the returned pointer stays valid only until the next
    // Export or Delete.
    h->block = encode_loudness_block(h->rate, h->channel_mode, v);
    *data = h->block.data();
    *length = static_cast<uint32_t>(h->block.size());
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Loudness_Import(IIS_xHEAACEnc_LoudnessHandle h, const uint8_t *data, uint32_t length) {
    if (!h) return IIS_XHEAACENC_ERR_NULL;
    LoudnessValues v;
    int r = decode_loudness_block(data, length, h->rate, h->channel_mode, v);
    if (r != IIS_XHEAACENC_OK) return r;
    h->values = v;
    // The flag is never cleared: later Measure calls still feed the meter but no longer change
    // what current() reports.
    h->imported = true;
    return IIS_XHEAACENC_OK;
}

int IIS_xHEAACEnc_Loudness_Delete(IIS_xHEAACEnc_LoudnessHandle h) {
    if (!h) return IIS_XHEAACENC_ERR_NULL;
    // ebur128_destroy takes the pointer's address and frees the meter state.
    ebur128_destroy(&h->meter);
    delete h;
    return IIS_XHEAACENC_OK;
}
