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
// One LOAS chunk behind a frame (and a byte after it) kept from the chunk before, or one ADTS frame (at
// most 8191 bytes).
constexpr uint32_t packet_capacity = loas_chunk_size + loas_frame_max + 2;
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

struct loas_fill {
    uint32_t length;  // the frames gathered at the front of the packet, for the decoder now
    uint32_t used;    // the bytes of the packet they came from; the rest waits for the next read
};

// Gathers at the front of a LOAS packet the frames to hand to the decoder now: each one whole and
// followed by the sync word of the next, or at the end of the input by nothing. fdk-aac reports a
// sync error when its input ends inside the mux fields at the start of a frame, and after one in a
// frame that repeats the stream configuration it loses every frame up to the next, so its input may
// end only where a frame starts. Bytes outside that chain of frames (damage) are dropped: the
// decoder, searching them for a sync word, would take one that the damage made for the start of a
// frame and skip as many bytes as its length field says, up to 8 KiB, past the next frame it could
// have started again from.
loas_fill whole_loas_frames(uint8_t* packet, uint32_t length, bool input_ended)
{
    loas_fill fill{0, 0};
    uint32_t at = 0;
    while (length - at >= 3) {
        if (!is_loas_sync(packet + at)) {
            at++;
            continue;
        }
        uint32_t frame_length = 3 + (((packet[at + 1] & 0x1fu) << 8) | packet[at + 2]);
        uint32_t after = length - at;  // the bytes from this frame's start on
        bool confirmed;
        if (after >= frame_length + 2)
            confirmed = is_loas_sync(packet + at + frame_length);
        else if (!input_ended)
            break;  // the frame, or the sync word after it, comes with the next read
        else
            confirmed = after == frame_length;
        if (!confirmed) {
            at++;
            continue;
        }
        memmove(packet + fill.length, packet + at, frame_length);
        fill.length += frame_length;
        at += frame_length;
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
    uint32_t carried = 0;  // LOAS: the start of a frame not yet confirmed, kept for the next fill
    bool input_ended = false;
    while (status == 0 && !input_ended) {
        uint32_t packet_length, fill_length, used;
        if (loas) {
            packet_length = carried + static_cast<uint32_t>(fread(packet + carried, 1,
                                                                   loas_chunk_size, in));
            input_ended = packet_length == carried;
            loas_fill fill = whole_loas_frames(packet, packet_length, input_ended);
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
