// adtsunpack: decodes an ADTS (or, for a path containing ".loas", a LOAS) AAC stream into a
// 16-bit PCM WAV file through the fdk-aac decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fdk-aac/aacdecoder_lib.h>

#include "wav_output.h"

namespace {

constexpr uint32_t loas_chunk_size = 10240;
constexpr uint32_t loas_frame_max = 3 + 0x1fff;  // sync word and 13-bit length, then the frame
// After damage, the frames that must follow on from a candidate frame, each starting where the one
// before it ends, before it is taken for a real one.
constexpr uint32_t loas_resync_frames = 3;
// The most that a decision on the frame at the front of the packet needs to see: a frame, a
// candidate that starts inside it, the frames that confirm that one and the sync word after them.
constexpr uint32_t loas_lookahead = (loas_resync_frames + 1) * loas_frame_max + 2;
// The bytes kept from one read for the next (less than one lookahead), then one LOAS chunk; or one
// ADTS frame (at most 8191 bytes).
constexpr uint32_t packet_capacity = loas_chunk_size + loas_lookahead;
constexpr uint32_t adts_header_size = 7;
constexpr int sample_capacity = 16384;       // decoder output, channels interleaved
constexpr AAC_DECODER_ERROR need_more_input = AAC_DEC_NOT_ENOUGH_BITS;  // 0x1002

// Reads the next ADTS frame, header included, into packet. Returns its length, or 0 when the
// input ends, fails (left to the caller to report) or holds something that is not a whole
// frame (after saying so).
uint32_t read_adts_frame(FILE* in, uint8_t* packet)
{
    if (fread(packet, 1, adts_header_size, in) != adts_header_size)
        return 0;
    if (packet[0] != 0xff || (packet[1] & 0xf0) != 0xf0) {
        fprintf(stderr, "Not an ADTS packet\n");
        return 0;
    }
    uint32_t frame_length = ((packet[3] & 0x03u) << 11) | (static_cast<uint32_t>(packet[4]) << 3) |
                            (packet[5] >> 5);
    if (frame_length < adts_header_size) {
        fprintf(stderr, "Partial packet\n");
        return 0;
    }
    uint32_t body = frame_length - adts_header_size;
    if (fread(packet + adts_header_size, 1, body, in) != body) {
        if (!ferror(in))
            fprintf(stderr, "Partial packet\n");
        return 0;
    }
    return frame_length;
}

bool is_loas_sync(const uint8_t* at) { return at[0] == 0x56 && (at[1] & 0xe0) == 0xe0; }

uint32_t loas_frame_length(const uint8_t* at) { return 3 + (((at[1] & 0x1fu) << 8) | at[2]); }

// What a LOAS frame's own fields say of it.
enum class frame_look { wrong, unknown, right };

// What the framing has learned of the stream, and where it stands in it.
struct loas_framer {
    bool in_chain = true;   // the next byte is where the last frame taken said the next one starts
    bool dropping = false;  // inside a stretch of dropped bytes, which has been reported
    // Frames that reuse the configuration and carry one payload fill their frame exactly; once two
    // in a row have, a frame that does not is taken for damage or a false sync word.
    int payloads_fitting = 0;
    bool payloads_fit = false;
    // The first bytes of the last frame taken that carries the configuration: frames that repeat
    // it start with the same bytes.
    bool have_config = false;
    uint8_t config_start[4] = {};
};

bool carries_config(const uint8_t* frame) { return (frame[3] & 0x80) == 0; }  // useSameStreamMux 0

// Whether a frame that reuses the stream configuration is one payload with its length in front
// (8-bit fields from the second bit on, added up while they read 255) and the padding to the next
// byte: nothing else would be in the frame.
bool payload_fills_frame(const uint8_t* frame, uint32_t length)
{
    const uint8_t* body = frame + 3;
    uint32_t body_length = length - 3, payload = 0, fields = 0;
    for (uint8_t field = 255; field == 255; fields++) {
        if (fields + 1 >= body_length)
            return false;
        field = static_cast<uint8_t>((body[fields] << 1) | (body[fields + 1] >> 7));
        payload += field;
    }
    return fields + payload + 1 == body_length;
}

// Whether a frame that carries a configuration of its own decodes by itself, as the first frame of
// a stream must. Damage that clears the first bit of a frame makes one of garbage, and the decoder
// would lose every frame up to the next real configuration on it.
bool decodes_alone(const uint8_t* frame, uint32_t length)
{
    static INT_PCM samples[sample_capacity];
    HANDLE_AACDECODER probe = aacDecoder_Open(TT_MP4_LOAS, 1);
    if (!probe)
        return true;  // no evidence either way
    UCHAR* buffers[1] = {const_cast<UCHAR*>(frame)};
    UINT sizes[1] = {length};
    UINT bytes_valid = length;
    bool decoded = aacDecoder_Fill(probe, buffers, sizes, &bytes_valid) == AAC_DEC_OK &&
                   aacDecoder_DecodeFrame(probe, samples, sample_capacity, 0) == AAC_DEC_OK;
    aacDecoder_Close(probe);
    return decoded;
}

frame_look look_at_frame(const loas_framer& framer, const uint8_t* frame, uint32_t length)
{
    if (length <= 3)
        return frame_look::wrong;  // no room for the mux element's first bit
    if (carries_config(frame)) {
        if (!framer.have_config)
            return frame_look::unknown;
        if (length - 3 >= sizeof framer.config_start &&
            memcmp(frame + 3, framer.config_start, sizeof framer.config_start) == 0)
            return frame_look::right;
        return decodes_alone(frame, length) ? frame_look::right : frame_look::wrong;
    }
    if (payload_fills_frame(frame, length))
        return frame_look::right;
    return framer.payloads_fit ? frame_look::wrong : frame_look::unknown;
}

void learn_from_frame(loas_framer& framer, const uint8_t* frame, uint32_t length)
{
    if (!carries_config(frame)) {
        framer.payloads_fitting = payload_fills_frame(frame, length) ? framer.payloads_fitting + 1 : 0;
        if (framer.payloads_fitting >= 2)
            framer.payloads_fit = true;
    } else if (length - 3 >= sizeof framer.config_start) {
        memcpy(framer.config_start, frame + 3, sizeof framer.config_start);
        framer.have_config = true;
    }
}

enum class verdict { take, drop, wait };

// The frames that follow on from `at`, each a sync word and a whole frame starting where the one
// before it ends: how many there are (up to `most`), and where they end.
struct frame_run {
    uint32_t frames = 0;
    uint32_t end;
    bool cut_by_buffer = false;  // the next frame, or its sync word, is not all in the buffer yet
};

frame_run follow_frames(const uint8_t* packet, uint32_t length, uint32_t at, uint32_t most)
{
    frame_run run;
    run.end = at;
    while (run.frames < most) {
        if (length - run.end < 3) {
            run.cut_by_buffer = length - run.end < 2 || is_loas_sync(packet + run.end);
            break;
        }
        if (!is_loas_sync(packet + run.end))
            break;
        uint32_t frame_length = loas_frame_length(packet + run.end);
        if (length - run.end < frame_length) {
            run.cut_by_buffer = true;
            break;
        }
        run.end += frame_length;
        run.frames++;
    }
    return run;
}

// Whether the candidate frame at `at`, met after damage, is a real one. It is when whole frames
// follow on from it up to the end of the input, or for a few frames and the next sync word, none of
// them plainly damaged. A sync word that damage or chance put into a frame can point as far as a
// real frame start and so lead a chain of real frames; it is known by a chain that starts inside
// its frame and reaches that frame start in more steps, each a real frame that it would swallow;
// where both take one step, by which of the two frames' own fields bear it out.
verdict judge_candidate(const loas_framer& framer, const uint8_t* packet, uint32_t length, uint32_t at,
                        bool input_ended)
{
    frame_run run = follow_frames(packet, length, at, loas_resync_frames);
    bool confirmed = run.frames == loas_resync_frames && length - run.end >= 2 &&
                     is_loas_sync(packet + run.end);
    if (!confirmed && !(input_ended && run.end == length && run.frames > 0)) {
        bool needs_more = run.cut_by_buffer || (run.frames == loas_resync_frames && length - run.end < 2);
        return needs_more && !input_ended ? verdict::wait : verdict::drop;
    }

    const uint8_t* frame = packet + at;
    uint32_t size = loas_frame_length(frame);
    frame_look look = look_at_frame(framer, frame, size);
    if (look == frame_look::wrong)
        return verdict::drop;
    for (uint32_t pos = at + size; pos < run.end; pos += loas_frame_length(packet + pos))
        if (look_at_frame(framer, packet + pos, loas_frame_length(packet + pos)) == frame_look::wrong)
            return verdict::drop;

    // From the end of the frame back: how many frames lead from each position inside it to its end.
    static uint16_t steps_to_end[loas_frame_max];
    for (uint32_t inner = size - 1; inner > 0; inner--) {
        steps_to_end[inner] = 0;
        if (size - inner < 3 || !is_loas_sync(frame + inner))
            continue;
        uint32_t next = inner + loas_frame_length(frame + inner);
        if (next == size)
            steps_to_end[inner] = 1;
        else if (next < size && steps_to_end[next] > 0)
            steps_to_end[inner] = static_cast<uint16_t>(steps_to_end[next] + 1);
        if (steps_to_end[inner] > 1 ||
            (steps_to_end[inner] == 1 && look_at_frame(framer, frame + inner, size - inner) > look))
            return verdict::drop;
    }
    return verdict::take;
}

// Whether a frame that passes judge_candidate starts somewhere in [from, to): wait when that can't
// be told from the bytes in the packet yet.
verdict frame_starts_within(const loas_framer& framer, const uint8_t* packet, uint32_t length, uint32_t from,
                            uint32_t to, bool input_ended)
{
    for (uint32_t pos = from; pos < to && length - pos >= 2; pos++) {
        if (!is_loas_sync(packet + pos))
            continue;
        verdict v = judge_candidate(framer, packet, length, pos, input_ended);
        if (v != verdict::drop)
            return v;
    }
    return verdict::drop;
}

// Where the chain of frames stands: the frame at `at` is taken when it is whole and followed by the
// next frame's sync word. One followed by something else has lost its end, or has bytes that are no
// frame behind it. It is taken when no real frame starts inside it, and either it bears out its
// length (a payload length that fills it, or it decodes by itself) or the input ends with no frame
// after it.
verdict judge_chain_frame(const loas_framer& framer, const uint8_t* packet, uint32_t length, uint32_t at,
                          bool input_ended)
{
    if (length - at < 3)
        return input_ended ? verdict::drop : verdict::wait;
    if (!is_loas_sync(packet + at))
        return verdict::drop;
    uint32_t frame_length = loas_frame_length(packet + at);
    uint32_t after = length - at;
    if (after < frame_length + 2 && !input_ended)
        return verdict::wait;
    if (after < frame_length)
        return verdict::drop;
    frame_look look = look_at_frame(framer, packet + at, frame_length);
    if (look == frame_look::wrong)
        return verdict::drop;
    if (after >= frame_length + 2 && is_loas_sync(packet + at + frame_length))
        return verdict::take;

    // A configuration that starts as the stream's says nothing of the frame's length: such a frame
    // is borne out by decoding it.
    bool borne_out = carries_config(packet + at) ? decodes_alone(packet + at, frame_length)
                                                 : look == frame_look::right;
    uint32_t search_end;
    if (borne_out)
        search_end = at + frame_length;
    else if (input_ended)
        search_end = length;
    else
        return after < loas_lookahead ? verdict::wait : verdict::drop;
    switch (frame_starts_within(framer, packet, length, at + 1, search_end, input_ended)) {
    case verdict::take:
        return verdict::drop;
    case verdict::wait:
        return after < loas_lookahead ? verdict::wait : verdict::drop;
    default:
        return verdict::take;
    }
}

struct loas_fill {
    uint32_t length;  // the frames gathered at the front of the packet, for the decoder now
    uint32_t used;    // the bytes of the packet they came from; the rest waits for the next read
};

// Gathers at the front of a LOAS packet the frames to hand to the decoder now. fdk-aac reports a
// sync error when its input ends inside the mux fields at the start of a frame, and after one in a
// frame that repeats the stream configuration it loses every frame up to the next, so its input
// ends only where a frame starts. Bytes outside the chain of frames (damage) are dropped, and
// reported once a stretch: the decoder, searching them for a sync word, would take one that the
// damage made for the start of a frame and skip as many bytes as its length field says, up to
// 8 KiB, past the next frame it could have started again from.
loas_fill next_loas_fill(loas_framer& framer, uint8_t* packet, uint32_t length, bool input_ended)
{
    loas_fill fill{0, 0};
    uint32_t at = 0;
    while (at < length) {
        verdict v = framer.in_chain ? judge_chain_frame(framer, packet, length, at, input_ended)
                                    : judge_candidate(framer, packet, length, at, input_ended);
        if (v == verdict::wait)
            break;
        if (v == verdict::drop) {
            if (!framer.dropping)
                fprintf(stderr, "Decode failed: %x\n", static_cast<unsigned>(AAC_DEC_TRANSPORT_SYNC_ERROR));
            framer.dropping = true;
            // The chain is lost: the next frame has to prove itself.
            framer.in_chain = false;
            at++;
            continue;
        }
        uint32_t frame_length = loas_frame_length(packet + at);
        learn_from_frame(framer, packet + at, frame_length);
        memmove(packet + fill.length, packet + at, frame_length);
        fill.length += frame_length;
        at += frame_length;
        framer.in_chain = true;
        framer.dropping = false;
    }
    fill.used = input_ended ? length : at;
    return fill;
}

struct output_state {
    const char* path;
    wav_output* writer = nullptr;
    int32_t frame_samples = 0;
    int32_t samples_to_skip = 0;
    bool failed = false;  // the output could not be written; already reported
};

// Opens the writer from the first decoded frame's stream information. False when that can't be
// done; no output file exists then.
bool start_output(HANDLE_AACDECODER decoder, output_state& out)
{
    CStreamInfo* info = aacDecoder_GetStreamInfo(decoder);
    if (!info || info->sampleRate <= 0) {
        fprintf(stderr, "No stream info\n");
        return false;
    }
    out.frame_samples = info->frameSize * info->numChannels;
    out.writer = wav_output_open(out.path, info->sampleRate, 16, info->numChannels);
    if (!out.writer) {
        perror(out.path);
        return false;
    }
    out.samples_to_skip = static_cast<int32_t>(info->outputDelay) * info->numChannels;
    return true;
}

enum class decode_result { need_input, bad_frame, fatal };

// What one packet's decoding needs besides the decoder.
struct packet_state {
    bool loas;
    bool error_reported = false;  // a decode error is reported once per packet
};

// Decodes every frame the decoder can make from the input it holds. After a bad ADTS frame the
// rest of the packet, that frame, is given up. A LOAS chunk holds many frames: the decoder goes
// on past the damage to the next frame it can sync to, so that only the damaged stretch is lost.
decode_result decode_frames(HANDLE_AACDECODER decoder, INT_PCM* samples, uint8_t* bytes,
                            output_state& out, packet_state& packet)
{
    // Each failed call consumes input; the bound only keeps a decoder that stops doing so from
    // holding the run here (its buffer is 32 KiB).
    constexpr int max_errors_in_a_row = 1 << 15;
    int errors_in_a_row = 0;
    for (;;) {
        AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(decoder, samples, sample_capacity, 0);
        if (err == need_more_input)
            return decode_result::need_input;
        if (err != AAC_DEC_OK) {
            if (!packet.error_reported)
                fprintf(stderr, "Decode failed: %x\n", static_cast<unsigned>(err));
            packet.error_reported = true;
            if (packet.loas && ++errors_in_a_row < max_errors_in_a_row)
                continue;
            return decode_result::bad_frame;
        }
        errors_in_a_row = 0;
        if (!out.writer && !start_output(decoder, out))
            return decode_result::fatal;
        if (out.samples_to_skip >= out.frame_samples) {
            out.samples_to_skip -= out.frame_samples;
            continue;
        }
        for (int32_t i = 0; i < out.frame_samples; i++) {
            uint16_t s = static_cast<uint16_t>(samples[i]);
            bytes[2 * i] = static_cast<uint8_t>(s & 0xff);
            bytes[2 * i + 1] = static_cast<uint8_t>(s >> 8);
        }
        if (!wav_output_write(out.writer, bytes + 2 * out.samples_to_skip,
                              (out.frame_samples - out.samples_to_skip) * 2)) {
            perror(out.path);
            out.failed = true;
            return decode_result::fatal;
        }
        out.samples_to_skip = 0;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "%s in.aac out.wav\n", argc > 0 ? argv[0] : "adtsunpack");
        return 1;
    }
    const char* in_path = argv[1];
    bool loas = strstr(in_path, ".loas") != nullptr;

    HANDLE_AACDECODER decoder = aacDecoder_Open(loas ? TT_MP4_LOAS : TT_MP4_ADTS, 1);
    if (!decoder) {
        fprintf(stderr, "Unable to create the decoder\n");
        return 1;
    }
    FILE* in = fopen(in_path, "rb");
    if (!in) {
        perror(in_path);
        aacDecoder_Close(decoder);
        return 1;
    }
    uint8_t* bytes = static_cast<uint8_t*>(malloc(sample_capacity * 2));
    INT_PCM* samples = static_cast<INT_PCM*>(malloc(sample_capacity * sizeof(INT_PCM)));
    uint8_t* packet = static_cast<uint8_t*>(malloc(packet_capacity));
    int status = 0;
    output_state out;
    out.path = argv[2];
    if (!bytes || !samples || !packet) {
        fprintf(stderr, "Out of memory\n");
        status = 1;
    }
    loas_framer framer;
    uint32_t carried = 0;  // LOAS: bytes not yet judged, kept for the next fill
    bool input_ended = false;
    while (status == 0 && !input_ended) {
        uint32_t packet_length, fill_length, used;
        if (loas) {
            packet_length = carried + static_cast<uint32_t>(fread(packet + carried, 1,
                                                                   loas_chunk_size, in));
            input_ended = packet_length == carried;
            loas_fill fill = next_loas_fill(framer, packet, packet_length, input_ended);
            fill_length = fill.length;
            used = fill.used;
        } else {
            packet_length = fill_length = used = read_adts_frame(in, packet);
        }
        if (packet_length == 0 || (input_ended && ferror(in))) {
            if (ferror(in)) {
                perror(in_path);
                status = 1;
            }
            break;
        }

        // The decoder's input buffer may take less than a whole packet; the rest is offered
        // again once decoding has made room, so no bytes of the stream are lost.
        UCHAR* buffers[1] = {packet};
        UINT sizes[1] = {fill_length};
        UINT bytes_valid = fill_length;
        int idle_fills = 0;
        bool stop = false;
        packet_state state{loas};
        while (bytes_valid > 0) {
            UINT before = bytes_valid;
            AAC_DECODER_ERROR err = aacDecoder_Fill(decoder, buffers, sizes, &bytes_valid);
            if (err != AAC_DEC_OK) {
                fprintf(stderr, "Fill failed: %x\n", static_cast<unsigned>(err));
                stop = true;
                break;
            }
            // Two fills in a row that take nothing mean decoding frees no room: give up the rest.
            if (bytes_valid == before && ++idle_fills > 1)
                break;
            if (bytes_valid != before)
                idle_fills = 0;
            decode_result result = decode_frames(decoder, samples, bytes, out, state);
            if (result == decode_result::fatal) {
                status = 1;
                stop = true;
            }
            if (result != decode_result::need_input)
                break;
        }
        carried = packet_length - used;
        memmove(packet, packet + used, carried);
        if (stop)
            break;
    }

    free(packet);
    free(samples);
    free(bytes);
    fclose(in);
    if (out.writer && !wav_output_close(out.writer) && !out.failed) {
        perror(out.path);
        status = 1;
    }
    aacDecoder_Close(decoder);
    return status;
}
