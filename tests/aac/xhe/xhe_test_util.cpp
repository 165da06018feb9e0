/*
 * Drives the encoder library over interleaved float samples to make a LOAS byte stream, then takes
 * that stream apart and decodes it again so tests can compare the result with the input.
 * split_loas walks the LOAS units with a bit reader, accepts one stream-mux layout only, and keeps
 * each unit's byte-padded AudioSpecificConfig and access unit. decode_ffmpeg feeds those pieces to
 * libavcodec, while decode_fdk hands the raw stream to fdk-aac. Both decoders give per-channel
 * samples in 16-bit units, the same scale channel() and snr_db() give the input. The spectrum
 * helpers work on fixed 2048-point blocks, and read_data_table loads comma-separated tables.
 */
#include "xhe_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <complex>
#include <fstream>
#include <random>
#include <sstream>

#include <fdk-aac/aacdecoder_lib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace xt {

// Every step's result goes through fail(). Parameters are set by numeric id, and the bitrate is
// set only in mode 0. The loudness handle takes precedence over the live value, which is skipped
// when it is zero. Frames are then encoded until the stop condition in the loop.
EncodeResult encode(const EncodeSettings &s, const std::vector<float> &pcm) {
    EncodeResult r;
    IIS_xHEAACEnc_ConfigHandle cfg = nullptr;
    // Records the first non-zero code in r.status, but reports failure only for codes above 99999
    // when read as unsigned. A code of 5 is kept as the status and the caller goes on. A code of
    // -1 reads as 4294967295 and stops the caller.
    auto fail = [&](int code) {
        if (r.status == 0) r.status = code;
        return code != 0 && static_cast<unsigned>(code) > 99999u;
    };
    if (fail(IIS_xHEAACEnc_Config_Open(&cfg, s.rate, s.channels))) return r;
    if (s.mode == 0 && fail(IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 30, s.bitrate))) return r;
    if (fail(IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 20, s.mode))) return r;
    if (fail(IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 10, 42))) return r;
    if (fail(IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 100, 4))) return r;
    if (fail(IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 160, s.stream_id))) return r;
    if (fail(IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 110, s.rap_occurrence))) return r;
    if (fail(IIS_xHEAACEnc_Config_AddParamValueInt(cfg, 120, s.rap_ms))) return r;
    if (s.loudness) {
        if (fail(IIS_xHEAACEnc_Config_AddParamValuePointer(cfg, 427, s.loudness))) return r;
    } else if (s.live != 0.0f) {
        if (fail(IIS_xHEAACEnc_Config_AddParamValueFloat(cfg, 1400, s.live))) return r;
    }
    // Finalize is judged by the same unsigned bound, but outside fail(), so its code replaces any
    // status kept from the configuration calls.
    int fin = IIS_xHEAACEnc_Config_Finalize(cfg);
    if (static_cast<unsigned>(fin) > 99999u) {
        r.status = fin;
        IIS_xHEAACEnc_Config_Delete(cfg);
        return r;
    }
    // Clears codes that configuration kept without stopping, so status reflects only opening and
    // encoding.
    r.status = 0;
    IIS_xHEAACEnc_Handle enc = nullptr;
    if (fail(IIS_xHEAACEnc_Open(&enc, cfg))) return r;
    IIS_xHEAACEnc_Config_Delete(cfg);
    if (fail(IIS_xHEAACEnc_GetParam(enc, 280, 5, &r.frame_size, 4))) return r;
    // Each EncodeFrame call may write up to 20480 bytes, and the same capacity is passed to the
    // library.
    std::vector<uint8_t> out(20480);
    IIS_xHEAACEnc_FrameInfo info;
    size_t pos = 0;
    for (;;) {
        int32_t want = 0;
        if (fail(IIS_xHEAACEnc_GetParam(enc, 290, 5, &want, 4))) break;
        // n counts elements of pcm and is capped by what remains. Once the input is used up, n is
        // 0, and the calls go on with a null pointer until the stop condition below.
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(want), pcm.size() - pos));
        uint32_t len = 0;
        if (fail(IIS_xHEAACEnc_EncodeFrame(enc, n ? pcm.data() + pos : nullptr, n, out.data(), &len, 20480, &info))) break;
        pos += n;
        r.delay = info.delay;
        int32_t st = -1;
        // The return code is not checked. One state is kept per call, including calls that
        // produced no bytes.
        IIS_xHEAACEnc_GetEncoderState(enc, &st);
        r.states.push_back(st);
        // Calls that output nothing add to states but not to frame_sizes, so the two can differ in
        // length.
        if (len > 0) {
            r.loas.insert(r.loas.end(), out.begin(), out.begin() + len);
            r.frame_sizes.push_back(len);
        }
        // Stops only when no input was given, nothing came out and the state is 4. The cap of
        // 100000 calls keeps a stuck encoder from looping forever.
        if (n == 0 && len == 0 && st == 4) break;
        if (r.states.size() > 100000) break;
    }
    IIS_xHEAACEnc_Delete(enc);
    return r;
}

namespace {

// Reads a byte buffer most significant bit first. A read past the end sets over, which stays set,
// and get returns 0, dropping any bits already gathered in that call. Callers therefore check over
// once at the end instead of after each read.
struct BitReader {
    const uint8_t *p;
    size_t bits, pos = 0;
    bool over = false;
    BitReader(const uint8_t *d, size_t n) : p(d), bits(n * 8) {}
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos >= bits) {
                over = true;
                return 0;
            }
            v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1u);
            ++pos;
        }
        return v;
    }
    // An escaped value: n1 bits, plus n2 more if all n1 are ones, plus n3 more if those are all
    // ones too and n3 is non-zero. With (4, 8, 16), bits 1111 then 00000011 give 15 + 3 = 18.
    uint32_t esc(int n1, int n2, int n3) {
        uint32_t v = get(n1);
        if (v == (1u << n1) - 1) {
            uint32_t v2 = get(n2);
            v += v2;
            if (n3 && v2 == (1u << n2) - 1) v += get(n3);
        }
        return v;
    }
};

// Walks an AudioSpecificConfig only to find where it ends, leaving r just after its last bit. Most
// values are read and dropped. The object type, the SBR flag and the element types decide how many
// bits follow, and only object type 42 is accepted.
bool parse_asc(BitReader &r, std::string &err) {
    uint32_t aot = r.get(5);
    // An object type of 31 escapes to 32 plus six more bits.
    if (aot == 31) aot = 32 + r.get(6);
    if (aot != 42) return err = "AOT " + std::to_string(aot), false;
    // These two 4-bit fields are skipped with no escape handling. The 5-bit index below differs:
    // its value 31 is followed by 24 explicit bits.
    r.get(4);
    r.get(4);
    uint32_t sfi = r.get(5);
    if (sfi == 31) r.get(24);
    const bool sbr = r.get(3) >= 2;  // coreSbrFrameLengthIndex
    r.get(5);
    // The element count is stored minus one.
    uint32_t elements = r.esc(4, 8, 16) + 1;
    for (uint32_t e = 0; e < elements; ++e) {
        uint32_t type = r.get(2);
        // Types 0 to 2 carry two bits, and only types 0 and 1 add the SBR part. Type 3 is an
        // extension element, whose config bytes are skipped by their escaped length.
        if (type <= 2) {
            r.get(2);
            if (sbr && type < 2) {  // SbrConfig with its default header, stereoConfigIndex
                r.get(3 + 4 + 4);
                const uint32_t extra1 = r.get(1), extra2 = r.get(1);
                // Each set flag brings a further 5 or 6 bits.
                if (extra1) r.get(5);
                if (extra2) r.get(6);
                if (type == 1 && r.get(2) != 0) return err = "stereoConfigIndex", false;
            }
        } else {
            r.esc(4, 8, 16);
            uint32_t len = r.esc(4, 8, 16);
            // A set flag means an escaped default length follows.
            if (r.get(1)) r.esc(8, 16, 0);
            r.get(1);
            for (uint32_t i = 0; i < len; ++i) r.get(8);
        }
    }
    // Optional configuration extensions: a count stored minus one, then for each one its type, its
    // escaped length and that many bytes.
    if (r.get(1)) {
        uint32_t n = r.esc(2, 4, 8) + 1;
        for (uint32_t i = 0; i < n; ++i) {
            r.esc(4, 8, 16);
            uint32_t len = r.esc(4, 8, 16);
            for (uint32_t j = 0; j < len; ++j) r.get(8);
        }
    }
    // A true result means only that no read ran past the buffer.
    return !r.over;
}

}  // namespace

// Each LOAS unit has an 11-bit sync pattern (0x56 then three set bits), a 13-bit length and that
// many payload bytes. The first unit must carry a configuration. Later units may reuse it, leaving
// has_config false and asc empty. Splitting stops at the first error and keeps the frames already
// accepted, and an empty stream gives no frames and true.
bool split_loas(const std::vector<uint8_t> &loas, std::vector<LoasFrame> &frames, std::string *error) {
    std::string err;
    size_t pos = 0;
    while (pos < loas.size()) {
        if (pos + 3 > loas.size() || loas[pos] != 0x56 || (loas[pos + 1] & 0xE0) != 0xE0) {
            err = "no sync at " + std::to_string(pos);
            break;
        }
        // The length comes from the low 5 bits of the second byte and all of the third: 0x02, 0x10
        // gives 528 bytes.
        size_t len = ((loas[pos + 1] & 0x1Fu) << 8) | loas[pos + 2];
        if (pos + 3 + len > loas.size()) {
            err = "truncated frame";
            break;
        }
        BitReader r(loas.data() + pos + 3, len);
        LoasFrame f;
        // A leading 0 bit means a stream mux configuration follows. A 1 means the previous one
        // still applies.
        if (r.get(1) == 0) {
            f.has_config = true;
            // Each field must hold exactly the value tested here, so any other layout is rejected.
            if (r.get(1) != 0 || r.get(1) != 1 || r.get(6) != 0 || r.get(4) != 0 || r.get(3) != 0) {
                err = "unexpected StreamMuxConfig";
                break;
            }
            // The bit positions around parse_asc mark where the ASC lies, so a second reader can
            // copy it out bit for bit.
            size_t start = r.pos;
            if (!parse_asc(r, err)) break;
            size_t end = r.pos;
            BitReader c(loas.data() + pos + 3, len);
            c.pos = start;
            // Copies eight bits at a time and left-aligns the last short piece. A 37-bit ASC gives
            // five bytes, the last holding 5 bits shifted up by 3 with zero padding.
            while (c.pos < end) {
                int n = static_cast<int>(std::min<size_t>(8, end - c.pos));
                f.asc.push_back(static_cast<uint8_t>(c.get(n) << (8 - n)));
            }
            if (r.get(3) != 0 || r.get(8) != 0xFF || r.get(1) != 0 || r.get(1) != 0) {
                err = "unexpected StreamMuxConfig tail";
                break;
            }
        } else if (frames.empty()) {
            err = "first frame without configuration";
            break;
        }
        // Payload length in bytes: each 255 adds 255, and the first smaller byte ends the sum, so
        // 255, 10 gives 265.
        size_t au = 0;
        uint32_t b;
        do {
            b = r.get(8);
            au += b;
        } while (b == 255 && !r.over);
        for (size_t i = 0; i < au; ++i) f.au.push_back(static_cast<uint8_t>(r.get(8)));
        // At most seven padding bits may remain after the access unit. A whole spare byte, or an
        // overrun, is a mismatch.
        if (r.over || len * 8 - r.pos >= 8) {
            err = "payload length mismatch";
            break;
        }
        frames.push_back(std::move(f));
        pos += 3 + len;
    }
    if (error) *error = err;
    return err.empty();
}

// Feeds the stream to fdk-aac as fast as the decoder takes it, and decodes until the decoder needs
// more bits and none are left. Channel count, rate and loudness are taken from each decoded frame,
// so the last frame's values are returned.
Decoded decode_fdk(const std::vector<uint8_t> &loas) {
    Decoded d;
    HANDLE_AACDECODER h = aacDecoder_Open(TT_MP4_LOAS, 1);
    aacDecoder_SetParam(h, AAC_PCM_LIMITER_ENABLE, 0);
    aacDecoder_SetParam(h, AAC_DRC_REFERENCE_LEVEL, -1);
    // Room for 8 channels of 4096 samples; this is the capacity passed to DecodeFrame.
    std::vector<INT_PCM> pcm(8 * 4096);
    size_t pos = 0;
    d.ok = true;
    for (;;) {
        if (pos < loas.size()) {
            UCHAR *p = const_cast<UCHAR *>(loas.data() + pos);
            UINT size = static_cast<UINT>(loas.size() - pos), valid = size;
            aacDecoder_Fill(h, &p, &size, &valid);
            // Fill reports in valid the bytes it left unused, so pos advances only by the bytes it
            // took.
            pos += size - valid;
        }
        AAC_DECODER_ERROR e = aacDecoder_DecodeFrame(h, pcm.data(), static_cast<INT>(pcm.size()), 0);
        // Not enough bits with input left means fill again. With all input given, it is the end of
        // the stream.
        if (e == AAC_DEC_NOT_ENOUGH_BITS) {
            if (pos >= loas.size()) break;
            continue;
        }
        if (e != AAC_DEC_OK) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "fdk error 0x%x", static_cast<unsigned>(e));
            d.ok = false;
            d.error = buf;
            break;
        }
        CStreamInfo *si = aacDecoder_GetStreamInfo(h);
        d.channels = si->numChannels;
        d.rate = si->sampleRate;
        d.output_loudness = si->outputLoudness;
        // resize keeps the existing samples, so each frame appends to its channel.
        d.pcm.resize(static_cast<size_t>(d.channels));
        for (int i = 0; i < si->frameSize; ++i)
            for (int c = 0; c < d.channels; ++c) d.pcm[c].push_back(pcm[static_cast<size_t>(i) * d.channels + c]);
    }
    aacDecoder_Close(h);
    return d;
}

// Uses split_loas and gives the first frame's ASC to libavcodec's AAC decoder as extradata; ASCs
// in later frames are not passed on. Each access unit is sent as one packet, followed by a null
// packet to drain the decoder. A split failure or an empty stream returns ok false, with
// split_loas's message.
Decoded decode_ffmpeg(const std::vector<uint8_t> &loas) {
    Decoded d;
    std::vector<LoasFrame> frames;
    if (!split_loas(loas, frames, &d.error) || frames.empty()) return d;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    const std::vector<uint8_t> &asc = frames[0].asc;
    // libavcodec expects AV_INPUT_BUFFER_PADDING_SIZE extra bytes after extradata, and av_mallocz
    // zeroes them. avcodec_free_context frees the extradata along with the context.
    ctx->extradata = static_cast<uint8_t *>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(ctx->extradata, asc.data(), asc.size());
    ctx->extradata_size = static_cast<int>(asc.size());
    AVPacket *pkt = av_packet_alloc();
    AVFrame *fr = av_frame_alloc();
    d.ok = avcodec_open2(ctx, codec, nullptr) == 0;
    if (!d.ok) d.error = "avcodec_open2 failed";
    // Runs frames.size() + 1 passes. The extra pass sends the null packet, and every pass drains
    // all the frames that are ready.
    for (size_t i = 0; d.ok && i <= frames.size(); ++i) {
        int rs;
        if (i < frames.size()) {
            av_new_packet(pkt, static_cast<int>(frames[i].au.size()));
            std::memcpy(pkt->data, frames[i].au.data(), frames[i].au.size());
            rs = avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
        } else {
            rs = avcodec_send_packet(ctx, nullptr);
        }
        if (rs < 0) {
            d.ok = false;
            d.error = "ffmpeg rejected access unit " + std::to_string(i);
            break;
        }
        while (avcodec_receive_frame(ctx, fr) == 0) {
            d.channels = fr->ch_layout.nb_channels;
            d.rate = fr->sample_rate;
            d.pcm.resize(static_cast<size_t>(d.channels));
            for (int c = 0; c < d.channels; ++c) {
                // Reads each channel as a plane of floats, which relies on planar float output.
                // Scaling by 32768 matches decode_fdk's 16-bit units.
                const float *src = reinterpret_cast<const float *>(fr->extended_data[c]);
                for (int n = 0; n < fr->nb_samples; ++n) d.pcm[c].push_back(src[n] * 32768.0f);
            }
            av_frame_unref(fr);
        }
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return d;
}

// Sums one sine per frequency, each at amp, so the peak can reach amp times the number of
// frequencies. Phases step by 0.7 rad per component and 1.3 rad per channel, so the channels
// differ.
std::vector<float> sines(int rate, int channels, double seconds, const std::vector<double> &freqs, double amp) {
    size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> x(n * channels);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) {
            double v = 0;
            for (size_t k = 0; k < freqs.size(); ++k)
                v += std::sin(2 * M_PI * freqs[k] * i / rate + 0.7 * k + 1.3 * c);
            x[i * channels + c] = static_cast<float>(amp * v);
        }
    return x;
}

std::vector<float> sine(int rate, int channels, double seconds, double freq, double amp) {
    return sines(rate, channels, seconds, {freq}, amp);
}

std::vector<float> noise(int rate, int channels, double seconds, double amp, bool pink, unsigned seed) {
    // The seeded generator makes each seed reproduce the same samples. Channels are drawn one
    // after another from it, so they are not copies of each other.
    std::mt19937 g(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> x(n * channels);
    for (int c = 0; c < channels; ++c) {
        double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
        for (size_t i = 0; i < n; ++i) {
            double w = nd(g);
            double v = w;
            if (pink) {  // Kellet's filter
                b0 = 0.99886 * b0 + w * 0.0555179;
                b1 = 0.99332 * b1 + w * 0.0750759;
                b2 = 0.96900 * b2 + w * 0.1538520;
                b3 = 0.86650 * b3 + w * 0.3104856;
                b4 = 0.55000 * b4 + w * 0.5329522;
                b5 = -0.7616 * b5 - w * 0.0168980;
                v = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.2;
                // b6 is updated after the sum, so it adds the previous sample's term.
                b6 = w * 0.115926;
            }
            // The upper clamp times 32768 is about 32766.7, inside the 16-bit range, while -1 maps
            // to exactly -32768.
            x[i * channels + c] = static_cast<float>(std::clamp(amp * v, -1.0, 0.99996));
        }
    }
    return x;
}

// Bursts of 200 samples, a 3000 Hz sine under a decay with a 30-sample time constant, the same on
// every channel. They start at half an interval and repeat every interval: at 48000 Hz and 0.5 s,
// at samples 12000, 36000 and so on. A burst that would not fit before the end is left out.
std::vector<float> clicks(int rate, int channels, double seconds, double interval, double amp) {
    size_t n = static_cast<size_t>(seconds * rate);
    std::vector<float> x(n * channels, 0.0f);
    size_t step = static_cast<size_t>(interval * rate);
    for (size_t start = step / 2; start + 200 < n; start += step)
        for (size_t i = 0; i < 200; ++i)
            for (int c = 0; c < channels; ++c)
                x[(start + i) * channels + c] =
                    static_cast<float>(amp * std::exp(-static_cast<double>(i) / 30.0) * std::sin(2 * M_PI * 3000.0 * i / rate));
    return x;
}

std::vector<float> silence(int rate, int channels, double seconds) {
    return std::vector<float>(static_cast<size_t>(seconds * rate) * channels, 0.0f);
}

// The input is scaled to 16-bit units, and input sample i is compared with decoded sample i +
// delay. Decoded samples past the end count as 0. With 48000 samples and a skip of 2048, samples
// 2048 to 45951 are used. The error floor of 1e-9 keeps identical signals finite.
double snr_db(const std::vector<float> &in, int channels, int ch, const std::vector<float> &dec, int delay, int skip) {
    size_t n = in.size() / channels;
    double s = 0, e = 0;
    for (size_t i = skip; i + skip < n; ++i) {
        double a = in[i * channels + ch] * 32768.0;
        double b = i + delay < dec.size() ? dec[i + delay] : 0.0;
        s += a * a;
        e += (a - b) * (a - b);
    }
    return 10.0 * std::log10(s / std::max(e, 1e-9));
}

// The input channel must be longer than 4096 samples, or length wraps around as unsigned.
double band_snr_db(const std::vector<float> &input, int channels, int ch, const std::vector<float> &decoded, int delay,
                   int rate, double f0, double f1) {
    std::vector<float> in = channel(input, channels, ch), err(in.size());
    for (size_t i = 0; i < in.size(); ++i) err[i] = in[i] - (i + delay < decoded.size() ? decoded[i + delay] : 0.0f);
    const size_t from = 2048, length = in.size() - 4096;
    std::vector<double> ps = power_spectrum(in, from, length), pe = power_spectrum(err, from, length);
    double s = 0, e = 0;
    // Bins are rate / 2048 Hz wide and the bounds truncate: at 48000 Hz, 1000 to 4000 Hz uses bins
    // 42 to 169. f1 must not exceed rate / 2.
    for (int k = static_cast<int>(f0 * 2048 / rate); k < static_cast<int>(f1 * 2048 / rate); ++k) {
        s += ps[k];
        e += pe[k];
    }
    return 10.0 * std::log10(s / std::max(e, 1e-9));
}

// Blocks start every 1024 samples and must lie wholly inside both [start, start + length) and x,
// so a length of 4096 gives 3 blocks. With no whole block, the result is all zeros.
std::vector<double> power_spectrum(const std::vector<float> &x, size_t start, size_t length) {
    const int n = 2048;
    std::vector<double> p(1024, 0.0);
    std::vector<std::complex<double>> b(n);
    int blocks = 0;
    for (size_t s = start; s + n <= start + length && s + n <= x.size(); s += n / 2, ++blocks) {
        // A Hann window sampled at half-sample offsets.
        for (int i = 0; i < n; ++i) b[i] = x[s + i] * (0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / n));
        // Bit-reversal permutation: j tracks the reversed index of i, and each pair is swapped
        // once.
        for (int i = 1, j = 0; i < n; ++i) {  // in-place radix-2 FFT
            int bit = n >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) std::swap(b[i], b[j]);
        }
        for (int len = 2; len <= n; len <<= 1) {
            std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
            for (int i = 0; i < n; i += len) {
                std::complex<double> t(1.0);
                for (int k = 0; k < len / 2; ++k, t *= w) {
                    std::complex<double> u = b[i + k], v = b[i + k + len / 2] * t;
                    b[i + k] = u + v;
                    b[i + k + len / 2] = u - v;
                }
            }
        }
        // Only the first half of the bins is kept, since for real input the upper half mirrors it.
        for (int k = 0; k < 1024; ++k) p[k] += std::norm(b[k]);
    }
    for (double &v : p) v /= std::max(blocks, 1);
    return p;
}

// Trailing values that do not make up a whole frame are dropped.
std::vector<float> channel(const std::vector<float> &pcm, int channels, int ch) {
    std::vector<float> out(pcm.size() / channels);
    for (size_t i = 0; i < out.size(); ++i) out[i] = pcm[i * channels + ch] * 32768.0f;
    return out;
}

std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02x", v);
        s += t;
    }
    return s;
}

// A line starting with '# check:' gives whitespace-separated key=value tokens. Tokens without '='
// are ignored, and a repeated key keeps its last value. That line, like any line starting with '#'
// and any empty line, adds no row.
DataTable read_data_table(const std::string &path) {
    DataTable t;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("# check:", 0) == 0) {
            std::istringstream is(line.substr(8));
            std::string kv;
            while (is >> kv) {
                const size_t eq = kv.find('=');
                if (eq != std::string::npos) t.check[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        }
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> row;
        std::istringstream is(line);
        std::string v;
        while (std::getline(is, v, ',')) {
            // Leading spaces are stripped and trailing ones kept, so an all-space field becomes
            // empty. A trailing comma adds no empty field: "a, b," gives a and b.
            v.erase(0, v.find_first_not_of(' '));
            row.push_back(v);
        }
        t.rows.push_back(row);
    }
    return t;
}

}  // namespace xt
