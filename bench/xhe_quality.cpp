// The quality bench's program (bench/xhe_quality.sh runs it):
//   measure [-v] [--fit-gain] [--pre-echo] [--pair PAIR.wav] ORIGINAL.wav DECODED.wav
//       one line of key=value figures (see quality_measure.h); -v adds one line per band;
//       --fit-gain removes the level difference (a decoder's loudness normalisation) first;
//       --pair writes the original and the aligned decode, mixed to mono, as the two channels
//       of one float WAV (for a spectrogram of both). A stereo decode of a mono original (fdk's
//       HE-AAC mono comes back through parametric stereo) is compared as its mono mix.
//   fdk-encode AOT BITRATE IN.wav OUT.aac      fdk-aac's encoder library, ADTS, constant bitrate
//   lavc-decode IN OUT.wav                     libavcodec; IN is LOAS when its name holds ".loas",
//                                              else ADTS; writes float samples
//   report RESULTS RATES ENCODERS RECORDINGS DECODERS
//       the table of a run from its result lines (comma-separated lists give the order)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fdk-aac/aacenc_lib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "quality_measure.h"

namespace {

// Prints the message under the program's prefix and returns 1, so a caller can end with `return
// fail(...)` and exit with status 1.
int fail(const std::string &message) {
    std::fprintf(stderr, "xhe_quality: %s\n", message.c_str());
    return 1;
}

bool read_file(const std::string &path, std::vector<uint8_t> &data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Reads the whole file as raw bytes. Only a failure to open returns false; a read error
    // part-way leaves whatever was read.
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// ---- measure

int run_measure(int argc, char **argv) {
    bool verbose = false, pre_echo = false;
    quality::Settings settings;
    std::string pair;
    std::vector<std::string> files;
    // Options may stand anywhere among the file names, and every other word counts as a file. A
    // trailing "--pair" with no value also lands in files, which then fails the count of two.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-v") verbose = true;
        else if (a == "--fit-gain") settings.fit_gain = true;
        else if (a == "--pre-echo") pre_echo = true;
        else if (a == "--pair" && i + 1 < argc) pair = argv[++i];
        else files.push_back(a);
    }
    if (files.size() != 2) return fail("measure [-v] [--fit-gain] [--pre-echo] [--pair PAIR.wav] ORIGINAL.wav DECODED.wav");
    quality::Audio original, decoded;
    std::string error;
    // The decode is read only when the original read succeeds, so error always describes the first
    // read that failed.
    if (!quality::read_wav(files[0], original, error) || !quality::read_wav(files[1], decoded, error)) return fail(error);
    // A stereo decode of a mono original is replaced by its mono mix, so the checks and the
    // measure below see one channel on each side.
    if (original.channels.size() == 1 && decoded.channels.size() == 2) decoded.channels = {quality::mono(decoded)};
    // Rates and channel counts are compared after that mix. A stereo original with a mono decode,
    // for example, is still rejected.
    if (original.rate != decoded.rate || original.channels.size() != decoded.channels.size())
        return fail(files[1] + ": " + std::to_string(decoded.rate) + " Hz, " + std::to_string(decoded.channels.size()) +
                    " channels; the original has " + std::to_string(original.rate) + " Hz, " +
                    std::to_string(original.channels.size()));
    quality::Result r = quality::measure(original, decoded, settings);
    const quality::Alignment &al = r.alignment;
    // All figures go on one line as key=value pairs, which run_report splits on spaces. The first
    // lag of the alignment is printed as the lag, and the dropped sample count is divided by the
    // rate to give seconds.
    std::printf("lag=%ld level_db=%.2f gain_db=%.2f bandwidth_khz=%.1f original_bandwidth_khz=%.1f holes_pct=%.2f band_error_db=%.2f "
                "relevant=%zu frames_left_out=%zu dropped_s=%.2f",
                al.lags.front(), r.level_db, r.gain_db, r.bandwidth_hz / 1000, r.original_bandwidth_hz / 1000, r.holes_pct,
                r.band_error_db, r.relevant, r.frames_left_out, static_cast<double>(al.dropped) / original.rate);
    quality::Audio aligned;
    // The aligned, gain-corrected copy is built only when pre-echo or the pair file needs it.
    // gain_db is undone by the factor 10^(-gain_db/20), so gain_db = 6.02 gives about 0.5. The
    // copy is cut or sized to the original's length.
    if (pre_echo || !pair.empty())
        aligned = quality::aligned_copy(decoded, al, std::pow(10.0, -r.gain_db / 20), original.length());
    if (pre_echo) {
        // The pre-echo figures are appended to the same line before its newline.
        quality::PreEcho p = quality::pre_echo(original, aligned, al, decoded.length());
        std::printf(" onsets=%zu preecho_dbfs=%.1f preecho_rel_db=%.1f preecho_baseline_dbfs=%.1f", p.onsets, p.error_dbfs,
                    p.relative_db, p.baseline_dbfs);
    }
    std::printf("\n");
    // With -v, one line per band follows the summary line. The band_* vectors are indexed in step
    // with band_top_hz.
    if (verbose)
        for (size_t b = 0; b < r.band_top_hz.size(); ++b)
            std::printf("band up to %7.0f Hz: mean %7.1f dBFS, decoded %7.1f dBFS, %6zu relevant cells, %6zu holes, error %5.2f dB\n",
                        r.band_top_hz[b], r.band_original_dbfs[b], r.band_decoded_dbfs[b], r.band_relevant[b],
                        r.band_holes[b], r.band_errors_db[b]);
    if (!pair.empty()) {
        quality::Audio both;
        both.rate = original.rate;
        // Channel 0 holds the original and channel 1 the aligned decode, both mixed to mono, so a
        // stereo input still yields a two-channel pair file.
        both.channels = {quality::mono(original), quality::mono(aligned)};
        if (!quality::write_wav_float(pair, both)) return fail("cannot write " + pair);
    }
    return 0;
}

// ---- fdk-aac's encoder, a peer

int run_fdk_encode(int argc, char **argv) {
    if (argc != 4) return fail("fdk-encode AOT BITRATE IN.wav OUT.aac");
    // atoi gives 0 for text that is not a number. Such a value is passed on, and the encoder's
    // SetParam or initialisation decides whether to refuse it.
    const int aot = std::atoi(argv[0]), bitrate = std::atoi(argv[1]);
    quality::Audio in;
    std::string error;
    if (!quality::read_wav(argv[2], in, error)) return fail(error);
    const int channels = static_cast<int>(in.channels.size());
    // The encoder takes interleaved PCM, so the per-channel float vectors are woven frame by
    // frame: sample i of channel c goes to i * channels + c.
    std::vector<INT_PCM> pcm(in.length() * static_cast<size_t>(channels));
    for (size_t i = 0; i < in.length(); ++i)
        for (int c = 0; c < channels; ++c)
            pcm[i * channels + c] = static_cast<INT_PCM>(
                std::clamp(std::lround(in.channels[static_cast<size_t>(c)][i] * 32768.0f), -32768L, 32767L));
    HANDLE_AACENCODER enc = nullptr;
    // Passing 0 as the module mask asks fdk-aac for all its modules. The channel count given here
    // is the most the instance will take.
    if (aacEncOpen(&enc, 0, static_cast<UINT>(channels)) != AACENC_OK) return fail("aacEncOpen failed");
    // The parameters set, in order: the AOT and rate from the arguments and the file, mono or
    // stereo mode, WAV channel order, bitrate mode 0 (constant), the bitrate, ADTS transport, and
    // the afterburner on.
    const std::pair<AACENC_PARAM, UINT> params[] = {
        {AACENC_AOT, static_cast<UINT>(aot)},
        {AACENC_SAMPLERATE, static_cast<UINT>(in.rate)},
        {AACENC_CHANNELMODE, channels == 1 ? MODE_1 : MODE_2},
        {AACENC_CHANNELORDER, 1},
        {AACENC_BITRATEMODE, 0},
        {AACENC_BITRATE, static_cast<UINT>(bitrate)},
        {AACENC_TRANSMUX, TT_MP4_ADTS},
        {AACENC_AFTERBURNER, 1},
    };
    for (const auto &[param, value] : params)
        if (aacEncoder_SetParam(enc, param, value) != AACENC_OK)
            return fail("aacEncoder_SetParam " + std::to_string(param) + " = " + std::to_string(value) + " refused");
    // By fdk-aac's convention, a call with all four buffer arguments null applies the parameters
    // and initialises the encoder. It must come before aacEncInfo, which reports the frame length
    // and buffer size used below.
    if (AACENC_ERROR e = aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr); e != AACENC_OK)
        return fail("encoder initialisation failed: 0x" + std::to_string(e));
    AACENC_InfoStruct info{};
    if (aacEncInfo(enc, &info) != AACENC_OK) return fail("aacEncInfo failed");
    std::FILE *out = std::fopen(argv[3], "wb");
    if (!out) return fail(std::string("cannot create ") + argv[3]);
    // The output buffer is at least 8192 bytes, however small maxOutBufBytes is.
    std::vector<uint8_t> bits(std::max<UINT>(info.maxOutBufBytes, 8192));
    size_t pos = 0;
    for (;;) {
        // Each call offers one frame of interleaved samples, frameLength times channels. The last
        // call may offer fewer.
        const size_t step = static_cast<size_t>(info.frameLength) * channels;
        const size_t n = std::min(step, pcm.size() - pos);
        void *in_buf = pcm.data() + pos, *out_buf = bits.data();
        INT in_id = IN_AUDIO_DATA, in_size = static_cast<INT>(n * sizeof(INT_PCM)), in_el = sizeof(INT_PCM);
        INT out_id = OUT_BITSTREAM_DATA, out_size = static_cast<INT>(bits.size()), out_el = 1;
        AACENC_BufDesc in_desc{1, &in_buf, &in_id, &in_size, &in_el};
        AACENC_BufDesc out_desc{1, &out_buf, &out_id, &out_size, &out_el};
        // Once all PCM has been offered, n is 0 and numInSamples is -1. That tells fdk-aac the
        // input has ended, so it flushes its delay line until it returns AACENC_ENCODE_EOF.
        AACENC_InArgs in_args{n ? static_cast<INT>(n) : -1, 0};
        AACENC_OutArgs out_args{};
        AACENC_ERROR e = aacEncEncode(enc, &in_desc, &out_desc, &in_args, &out_args);
        if (e == AACENC_ENCODE_EOF) break;
        if (e != AACENC_OK) return fail("aacEncEncode failed: " + std::to_string(e));
        // The position advances by what the encoder actually consumed, which can be less than n.
        // The next call then re-offers the rest.
        pos += static_cast<size_t>(out_args.numInSamples);
        // Calls that only buffer input return 0 bytes and write nothing.
        if (out_args.numOutBytes &&
            std::fwrite(bits.data(), 1, static_cast<size_t>(out_args.numOutBytes), out) != static_cast<size_t>(out_args.numOutBytes))
            return fail(std::string("cannot write ") + argv[3]);
    }
    aacEncClose(&enc);
    return std::fclose(out) == 0 ? 0 : fail(std::string("cannot write ") + argv[3]);
}

// ---- libavcodec's decoder

struct BitReader {
    // BitReader reads MSB-first from a byte array. bits is the length in bits, and pos is the next
    // bit to read.
    const uint8_t *data;
    size_t bits, pos = 0;
    bool over = false;
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) {
            // Running past the end sets over, which stays set, and makes this and any later get
            // return 0. Callers check over once after a run of reads.
            if (pos >= bits) return over = true, 0;
            // Bit pos sits in byte pos/8, counting from the byte's top bit. For example, pos 10 is
            // bit 5 (mask 0x20) of byte 1.
            v = v << 1 | ((data[pos >> 3] >> (7 - (pos & 7))) & 1u);
        }
        return v;
    }
};

struct LoasFrame {
    const uint8_t *data;  // the AudioMuxElement
    size_t size;
    // config_start is a bit offset into data. A frame with a config always has it at 16 or more,
    // so 0 is free to mean "no config".
    size_t config_start = 0;  // bit position of the AudioSpecificConfig, 0 when the frame has none
};

// Where the AudioMuxElement's payload starts and how long it is, when the AudioSpecificConfig
// takes `asc_bits` (a frame with the configuration) or nothing (a frame without).
bool payload(const LoasFrame &f, size_t asc_bits, size_t &start, size_t &length) {
    // A frame without config starts after its single useSameStreamMux bit, hence 1. A frame with
    // config starts after the config's trial length of asc_bits.
    BitReader r{f.data, f.size * 8, f.config_start ? f.config_start + asc_bits : 1};
    if (f.config_start) {
        // frameLengthType 0, latmBufferFullness, no other data, no CRC
        if (r.get(3) != 0) return false;
        r.get(8);
        if (r.get(1) != 0 || r.get(1) != 0) return false;
    }
    length = 0;
    // PayloadLengthInfo sums bytes until one is below 255. For example, bytes 255 then 20 give
    // length 275. Overrun stops the loop through over.
    for (uint32_t b = 255; b == 255 && !r.over;) length += b = r.get(8);
    start = r.pos;
    size_t end = start + 8 * length;
    // The guess fits only if the payload ends inside the frame with fewer than 8 bits left over,
    // i.e. byte padding alone. This is what makes a wrong ASC length fail.
    return !r.over && end <= r.bits && r.bits - end < 8;
}

// Splits LOAS into access units and the AudioSpecificConfig (padded to bytes). The config's
// length is not written in the stream: it is the one length at which every frame that carries
// the config has exactly its payload after it.
bool split_loas(const std::vector<uint8_t> &loas, std::vector<uint8_t> &asc, std::vector<std::vector<uint8_t>> &units,
                std::string &error) {
    std::vector<LoasFrame> frames;
    for (size_t pos = 0; pos < loas.size();) {
        // LOAS sync is 0x2B7 in 11 bits: byte 0x56, then the top three bits of the next byte set.
        // The following 13 bits give the frame length.
        if (pos + 3 > loas.size() || loas[pos] != 0x56 || (loas[pos + 1] & 0xE0) != 0xE0)
            return error = "no LOAS sync at byte " + std::to_string(pos), false;
        // Example: bytes 56 E1 2C give len = (0x01 << 8) | 0x2C = 300 bytes after the 3-byte
        // header.
        size_t len = (loas[pos + 1] & 0x1Fu) << 8 | loas[pos + 2];
        if (pos + 3 + len > loas.size()) return error = "LOAS frame cut short", false;
        LoasFrame f{loas.data() + pos + 3, len};
        BitReader r{f.data, len * 8};
        // A useSameStreamMux bit of 0 means a StreamMuxConfig follows. Only audioMuxVersion 0,
        // allStreamsSameTimeFraming 1, one subframe, one program and one layer are accepted. That
        // fixes the config's start at bit 16.
        if (r.get(1) == 0) {
            if (r.get(1) != 0 || r.get(1) != 1 || r.get(6) != 0 || r.get(4) != 0 || r.get(3) != 0)
                return error = "StreamMuxConfig other than one program, one layer, version 0", false;
            f.config_start = r.pos;
        } else if (frames.empty()) {
            return error = "first LOAS frame without configuration", false;
        }
        frames.push_back(f);
        pos += 3 + len;
    }
    if (frames.empty()) return error = "empty stream", false;
    size_t asc_bits = 0, start, length;
    // Lengths are tried from 8 bits upward, and the first one under which every config-carrying
    // frame parses cleanly wins. The bound keeps the trial inside the first frame. Frames without
    // config do not constrain the choice.
    for (size_t bits = 8; !asc_bits && frames[0].config_start + bits < frames[0].size * 8; ++bits) {
        bool fits = true;
        for (const LoasFrame &f : frames)
            if (f.config_start && !(fits = payload(f, bits, start, length))) break;
        if (fits) asc_bits = bits;
    }
    if (!asc_bits) return error = "no AudioSpecificConfig length fits every frame", false;
    BitReader r{frames[0].data, frames[0].size * 8, frames[0].config_start};
    asc.clear();
    // The ASC is copied out of the first frame in 8-bit pieces, and a short last piece is shifted
    // into the top bits. For example, 21 bits become 3 bytes, the last holding 5 bits followed by
    // 3 zero bits.
    for (size_t done = 0; done < asc_bits; done += 8) {
        int n = static_cast<int>(std::min<size_t>(8, asc_bits - done));
        asc.push_back(static_cast<uint8_t>(r.get(n) << (8 - n)));
    }
    for (const LoasFrame &f : frames) {
        // Each payload's start and byte length are recomputed with the chosen ASC length. The
        // payload bytes are then read from that bit position, which need not be byte-aligned.
        payload(f, asc_bits, start, length);
        BitReader p{f.data, f.size * 8, start};
        std::vector<uint8_t> unit(length);
        for (uint8_t &b : unit) b = static_cast<uint8_t>(p.get(8));
        units.push_back(std::move(unit));
    }
    return true;
}

bool split_adts(const std::vector<uint8_t> &adts, std::vector<std::vector<uint8_t>> &units, std::string &error) {
    // Frames are taken while at least a 7-byte header remains. Fewer trailing bytes are ignored.
    for (size_t pos = 0; pos + 7 <= adts.size();) {
        if (adts[pos] != 0xFF || (adts[pos + 1] & 0xF0) != 0xF0) return error = "no ADTS sync", false;
        // The ADTS frame length is 13 bits across bytes 3 to 5 and counts the header. For example,
        // bytes 3 to 5 = 0x01 0x40 0x20 give (1 << 11) | (0x40 << 3) | 1 = 2561.
        size_t len = (adts[pos + 3] & 0x03u) << 11 | adts[pos + 4] << 3 | adts[pos + 5] >> 5;
        if (len < 7 || pos + len > adts.size()) return error = "ADTS frame cut short", false;
        // Whole ADTS frames, header included, become the units passed to libavcodec; no extradata
        // is set for them.
        units.emplace_back(adts.begin() + static_cast<long>(pos), adts.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return true;
}

int run_lavc_decode(int argc, char **argv) {
    if (argc != 2) return fail("lavc-decode IN OUT.wav");
    std::vector<uint8_t> stream, asc;
    std::vector<std::vector<uint8_t>> units;
    std::string error;
    if (!read_file(argv[0], stream)) return fail(std::string("cannot read ") + argv[0]);
    // The format is chosen by name alone: any path containing ".loas" is parsed as LOAS.
    bool loas = std::strstr(argv[0], ".loas") != nullptr;
    if (!(loas ? split_loas(stream, asc, units, error) : split_adts(stream, units, error)))
        return fail(std::string(argv[0]) + ": " + error);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!asc.empty()) {
        // libavcodec requires extradata allocated with av_malloc and zero padding after it;
        // avcodec_free_context frees it later. Only LOAS input supplies an ASC here.
        ctx->extradata = static_cast<uint8_t *>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, asc.data(), asc.size());
        ctx->extradata_size = static_cast<int>(asc.size());
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) return fail("avcodec_open2 failed");
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    quality::Audio out;
    // The extra last pass, with i equal to units.size(), sends a null packet. That puts the
    // decoder into draining, so the receive loop collects the frames it still holds.
    for (size_t i = 0; i <= units.size(); ++i) {
        int sent;
        if (i < units.size()) {
            av_new_packet(pkt, static_cast<int>(units[i].size()));
            std::memcpy(pkt->data, units[i].data(), units[i].size());
            sent = avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
        } else {
            sent = avcodec_send_packet(ctx, nullptr);
        }
        if (sent < 0) return fail("libavcodec refused access unit " + std::to_string(i));
        // Each packet may yield zero or more frames, and all are collected before the next send.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const int channels = frame->ch_layout.nb_channels;
            // The first decoded frame fixes the output's rate and channel count. Later frames must
            // match it and be planar float.
            if (out.channels.empty()) out.rate = frame->sample_rate, out.channels.resize(static_cast<size_t>(channels));
            if (frame->sample_rate != out.rate || channels != static_cast<int>(out.channels.size()) ||
                frame->format != AV_SAMPLE_FMT_FLTP)
                return fail("the decoded format changes within the stream");
            for (int c = 0; c < channels; ++c) {
                const float *s = reinterpret_cast<const float *>(frame->extended_data[c]);
                out.channels[static_cast<size_t>(c)].insert(out.channels[static_cast<size_t>(c)].end(), s, s + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    // Empty channels means no frame was ever received.
    if (out.channels.empty()) return fail("nothing decoded");
    return quality::write_wav_float(argv[1], out) ? 0 : fail(std::string("cannot write ") + argv[1]);
}

// ---- the table

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    // Each separator yields a field, so empty fields between two separators are kept. A trailing
    // separator adds none.
    for (std::string p; std::getline(in, p, sep);) parts.push_back(p);
    return parts;
}

struct Row {
    std::map<std::string, std::string> values;  // key=value figures of the measure, plus kbps
    std::string failure;
    // get returns NaN for an absent key, which then prints as nan and fails every comparison. A
    // present value is read with atof.
    double get(const char *key) const {
        auto it = values.find(key);
        return it == values.end() ? NAN : std::atof(it->second.c_str());
    }
};

std::string range(double lo, double hi, const char *format) {
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, lo);
    std::snprintf(b, sizeof b, format, hi);
    // Both ends are formatted first and collapse to one figure when the text matches. For example,
    // 1.04 and 1.01 with "%.1f" both read 1.0, giving "1.0"; 0.5 and 1.2 give "0.5-1.2".
    return std::string(a) == b ? a : std::string(a) + "-" + b;
}

const std::map<std::string, std::string> encoder_names = {
    {"xhe", "ours (loaspack)"},
    {"xhe-notns", "ours without TNS"},
    {"ffaac", "ffmpeg aac"},
    {"fdkhe", "fdk HE-AAC"},
    {"fdklc", "fdk AAC-LC"},
};

std::string encoder_name(const std::string &enc) {
    auto it = encoder_names.find(enc);
    // An encoder without a display name is shown by its own key.
    return it == encoder_names.end() ? enc : it->second;
}

std::string rate_name(const std::string &rate) {
    // A leading 'm' marks mono. For example, "m24" gives "24 kbit/s mono" and "64" gives "64
    // kbit/s stereo".
    return rate[0] == 'm' ? rate.substr(1) + " kbit/s mono" : rate + " kbit/s stereo";
}

int run_report(int argc, char **argv) {
    if (argc != 5) return fail("report RESULTS RATES ENCODERS RECORDINGS DECODERS");
    // Result lines: RATE ENCODER RECORDING DECODER then key=value figures, or "failed: why".
    std::map<std::string, Row> rows;
    std::ifstream in(argv[0]);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = split(line, ' ');
        // Lines with fewer than four words cannot name a result and are skipped.
        if (f.size() < 4) continue;
        // Rows are keyed by the four leading words joined with single spaces. A later line with
        // the same key adds to or overwrites the same row.
        Row &row = rows[f[0] + " " + f[1] + " " + f[2] + " " + f[3]];
        for (size_t i = 4; i < f.size(); ++i) {
            if (f[i] == "failed:") {
                // Everything after "failed:" is joined back with single spaces as the failure
                // text. Any key=value words before it are still kept.
                for (size_t j = i + 1; j < f.size(); ++j) row.failure += (j > i + 1 ? " " : "") + f[j];
                break;
            }
            size_t eq = f[i].find('=');
            // Words without '=' are ignored. The value is everything after the first '='.
            if (eq != std::string::npos) row.values[f[i].substr(0, eq)] = f[i].substr(eq + 1);
        }
    }
    const auto rates = split(argv[1], ','), encoders = split(argv[2], ','), recordings = split(argv[3], ','),
               decoders = split(argv[4], ',');
    std::printf("holes %% / decoded bandwidth (kHz; * = the original's own) / band error (dB) / actual bitrate "
                "(kbit/s, file size over the\nrecording's length); level: decoded energy re the original's in the strong "
                "bands below 4 kHz (dB, not removed);\nlag: samples by which the decode lags the original\n");
    std::map<std::string, std::string> summary;  // rate + encoder -> cell of the summary table
    for (const auto &rate : rates) {
        std::printf("\n%s\n%-18s %-11s %-5s %7s %8s %7s %7s %7s %6s\n", rate_name(rate).c_str(), "encoder", "recording",
                    "dec", "holes%", "bw kHz", "err dB", "kbit/s", "level", "lag");
        for (const auto &enc : encoders) {
            // Each pair holds a running minimum and maximum, started inverted so the first widen
            // sets both to that value.
            double h[2] = {1e9, -1e9}, bw[2] = {1e9, -1e9}, err[2] = {1e9, -1e9}, kb[2] = {1e9, -1e9};
            int full = 0, measured = 0;
            auto widen = [](double *r, double v) { r[0] = std::min(r[0], v), r[1] = std::max(r[1], v); };
            const std::string name = encoder_name(enc);
            for (const auto &rec : recordings)
                for (const auto &dec : decoders) {
                    auto it = rows.find(rate + " " + enc + " " + rec + " " + dec);
                    if (it == rows.end()) continue;
                    const Row &row = it->second;
                    if (!row.failure.empty()) {
                        std::printf("%-18s %-11s %-5s failed: %s\n", name.c_str(), rec.c_str(), dec.c_str(),
                                    row.failure.c_str());
                        continue;
                    }
                    // Missing keys give NaN, and the comparison is then false, so such a row
                    // counts as short of full bandwidth.
                    bool is_full = row.get("bandwidth_khz") >= row.get("original_bandwidth_khz");
                    std::string note;
                    if (row.get("decode_errors") > 0)
                        note += " " + row.values.at("decode_errors") + " decode errors, " + row.values.at("dropped_s") +
                                " s lost, " + row.values.at("frames_left_out") + " frames left out";
                    std::printf("%-18s %-11s %-5s %7.2f %7.1f%s %7.2f %7.1f %7.2f %6.0f%s\n", name.c_str(), rec.c_str(),
                                dec.c_str(), row.get("holes_pct"), row.get("bandwidth_khz"), is_full ? "*" : " ",
                                row.get("band_error_db"), row.get("kbps"), row.get("level_db"), row.get("lag"), note.c_str());
                    widen(h, row.get("holes_pct"));
                    // Only decodes short of their original's bandwidth widen the range. Full ones
                    // are counted in full instead.
                    if (!is_full) widen(bw, row.get("bandwidth_khz"));
                    widen(err, row.get("band_error_db"));
                    widen(kb, row.get("kbps"));
                    full += is_full;
                    ++measured;
                }
            // An encoder with no successful row at this rate gets no summary line and no
            // summary-table cell.
            if (!measured) continue;
            // The bandwidth over the decodes that fall short of their original's; the rest are full.
            std::string bandwidth = full == measured ? std::string("full")
                                                     : range(bw[0], bw[1], "%.1f") + " kHz (full " + std::to_string(full) +
                                                           "/" + std::to_string(measured) + ")";
            std::string cell = range(h[0], h[1], "%.1f") + "% / " + bandwidth + " / " + range(err[0], err[1], "%.1f") +
                               " dB / " + range(kb[0], kb[1], "%.1f") + " kbit/s";
            std::printf("%-18s %-11s %-5s %s\n", name.c_str(), "summary", "", cell.c_str());
            // The cell is kept under "rate encoder" for the table below, which prints "-" where an
            // entry is missing.
            summary[rate + " " + enc] = cell;
        }
    }
    std::printf("\nSummary: range over %zu recordings and %zu decoders of holes / decoded bandwidth (of the decodes "
                "short of their\noriginal's; full: all reach it) / band error / bitrate\n\n| rate |",
                recordings.size(), decoders.size());
    for (const auto &enc : encoders) std::printf(" %s |", encoder_name(enc).c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < encoders.size(); ++i) std::printf("---|");
    for (const auto &rate : rates) {
        std::printf("\n| %s |", rate_name(rate).c_str());
        for (const auto &enc : encoders) {
            auto it = summary.find(rate + " " + enc);
            std::printf(" %s |", it == summary.end() ? "-" : it->second.c_str());
        }
    }
    std::printf("\n");
    // Pre-echo, wherever it was measured.
    bool header = false;
    for (const auto &rate : rates)
        for (const auto &enc : encoders)
            for (const auto &rec : recordings)
                for (const auto &dec : decoders) {
                    auto it = rows.find(rate + " " + enc + " " + rec + " " + dec);
                    // Only rows from a measure run with --pre-echo carry onsets. The header prints
                    // once, before the first such row.
                    if (it == rows.end() || !it->second.values.count("onsets")) continue;
                    if (!header)
                        std::printf("\nPre-echo: error energy in the 5 ms before each onset of the original (dBFS, and dB re the "
                                    "original there), and\nthe same 100 ms before the onsets, away from them\n%-18s %-11s "
                                    "%-5s %-20s %6s %10s %12s %10s\n",
                                    "encoder", "recording", "dec", "rate", "onsets", "dBFS", "dB re signal", "away"),
                            header = true;
                    const Row &row = it->second;
                    std::printf("%-18s %-11s %-5s %-20s %6.0f %10.1f %12.1f %10.1f\n",
                                encoder_name(enc).c_str(), rec.c_str(), dec.c_str(),
                                rate_name(rate).c_str(), row.get("onsets"), row.get("preecho_dbfs"), row.get("preecho_rel_db"),
                                row.get("preecho_baseline_dbfs"));
                }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Each subcommand receives only the words after its name, so its argv[0] is its own first
    // argument.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "measure") return run_measure(argc - 2, argv + 2);
    if (command == "fdk-encode") return run_fdk_encode(argc - 2, argv + 2);
    if (command == "lavc-decode") return run_lavc_decode(argc - 2, argv + 2);
    if (command == "report") return run_report(argc - 2, argv + 2);
    return fail("measure | fdk-encode | lavc-decode | report (see the source's head)");
}
