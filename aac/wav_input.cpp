/*
 * Walks a RIFF/WAVE stream chunk by chunk to gather the format fields and find the sample data,
 * then hands out raw data bytes through wav_input_read. wav_input_open leaves the stream at the
 * first data byte. On a pipe it stops as soon as the data chunk is met. On a regular file it walks
 * on past the data, so a format chunk placed after it is still read, and then seeks back. The
 * streamed, seekable and failed flags set during the walk steer later reads, and data_length
 * counts down as bytes are handed out.
 */
#include "wav_input.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t tag_riff = 0x52494646;
constexpr uint32_t tag_wave = 0x57415645;
constexpr uint32_t tag_fmt = 0x666D7420;
constexpr uint32_t tag_data = 0x64617461;
constexpr uint32_t unknown_length = 0xFFFFFFFF;

// Builds the four bytes high byte first, so the result compares directly with the tag constants. A
// tag read at the end of input is meaningless, which is why callers test input_stopped right
// after.
uint32_t read_tag_be(wav_input* wav)
{
    uint32_t tag = 0;
    for (int i = 0; i < 4; ++i) tag = (tag << 8) | static_cast<uint8_t>(fgetc(wav->file));
    return tag;
}

// Little-endian: the first byte read lands in the low 8 bits.
uint32_t read_le32(wav_input* wav)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(fgetc(wav->file))) << (8 * i);
    return value;
}

uint16_t read_le16(wav_input* wav)
{
    uint32_t value = static_cast<uint8_t>(fgetc(wav->file));
    value |= static_cast<uint32_t>(static_cast<uint8_t>(fgetc(wav->file))) << 8;
    return static_cast<uint16_t>(value);
}

// Drops bytes one at a time so it works on pipes too, stopping early at the end of input or a read
// error.
void skip_input_bytes(FILE* file, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        if (fgetc(file) == EOF) break;
}

// A relative skip that a pipe cannot make is simply not made.
void seek_forward(wav_input* wav, uint32_t count)
{
    if (wav->seekable) fseeko(wav->file, static_cast<off_t>(count), SEEK_CUR);
}

// True once the input has nothing more to give: its end, or a read that failed. A failed read
// consumes nothing, so the walk must stop at it as it does at the end.
bool input_stopped(wav_input* wav)
{
    if (ferror(wav->file)) wav->failed = 1;
    return wav->failed || feof(wav->file);
}

// A length of zero or above 0x7FFEFFFF is taken as unknown. The record is marked streamed and the
// length becomes unknown_length, so the chunk walk runs until the input stops.
void apply_length_rule(wav_input* wav, uint32_t& length)
{
    if (length == 0 || length > 0x7FFEFFFF) {
        wav->streamed = 1;
        length = unknown_length;
    }
}

}  // namespace

wav_input* wav_input_open(const char* name)
{
    auto* wav = static_cast<wav_input*>(calloc(1, sizeof(wav_input)));
    if (!wav) return nullptr;
    // "-" selects standard input.
    wav->file = strcmp(name, "-") == 0 ? stdin : fopen(name, "rb");
    if (!wav->file) {
        free(wav);
        return nullptr;
    }
    struct stat st;
    // Only a regular file counts as seekable; pipes and other non-regular inputs are read strictly
    // forward.
    wav->seekable = fstat(fileno(wav->file), &st) == 0 && S_ISREG(st.st_mode);

    // Stays 0 unless a data chunk is found. The final seek returns here, so with no data chunk a
    // regular file ends up back at its start.
    off_t data_position = 0;
    for (;;) {
        uint32_t tag = read_tag_be(wav);
        if (input_stopped(wav)) break;
        uint32_t length = read_le32(wav);
        apply_length_rule(wav, length);
        // A top-level chunk that is not RIFF, or too short to hold the form type, is skipped
        // whole.
        if (tag != tag_riff || length <= 3) {
            seek_forward(wav, length);
            continue;
        }
        uint32_t form = read_tag_be(wav);
        // The form type's four bytes count against the chunk length; for example, a RIFF length of
        // 36 leaves 32 for sub-chunks.
        length -= 4;
        if (form != tag_wave) {
            seek_forward(wav, length);
            continue;
        }
        // Eight bytes are needed for a sub-chunk header. With unknown_length the loop ends only
        // through a break or a return.
        while (length > 7) {
            uint32_t sub_tag = read_tag_be(wav);
            if (input_stopped(wav)) break;
            uint32_t sub_length = read_le32(wav);
            // Continuing the example: 32 left minus a format header leaves 24, and after its
            // 16-byte body 8 remain.
            length -= 8;
            // A sub-chunk claiming more than its parent still holds ends the walk of this RIFF
            // chunk.
            if (length < sub_length) break;
            if (sub_tag == tag_fmt) {
                if (sub_length < 16) break;
                wav->format = read_le16(wav);
                wav->channels = read_le16(wav);
                wav->sample_rate = static_cast<int32_t>(read_le32(wav));
                wav->byte_rate = static_cast<int32_t>(read_le32(wav));
                wav->block_align = read_le16(wav);
                wav->bits_per_sample = read_le16(wav);
                // The extensible layout needs 28 bytes: after the 16 base bytes and 8 skipped
                // bytes, the next 32 bits replace format.
                if (wav->format == 0xFFFE) {
                    if (sub_length < 28) break;
                    skip_input_bytes(wav->file, 8);
                    wav->format = static_cast<int32_t>(read_le32(wav));
                    skip_input_bytes(wav->file, sub_length - 28);
                } else {
                    skip_input_bytes(wav->file, sub_length - 16);
                }
            } else if (sub_tag == tag_data) {
                // On a pipe no position is recorded; the final seek is skipped there anyway.
                data_position = wav->seekable ? ftello(wav->file) : 0;
                wav->data_length = sub_length;
                // A data chunk of unknown size (zero length, or inside a streamed RIFF chunk) is
                // read to the end of input, so the walk stops here with the stream at its first
                // byte.
                if (sub_length == 0 || wav->streamed) {
                    wav->streamed = 1;
                    return wav;
                }
                // A pipe cannot go past the samples and come back: read them from here, by length.
                if (!wav->seekable) return wav;
                // On a regular file the walk continues past the samples so that later chunks are
                // still read.
                seek_forward(wav, sub_length);
            } else {
                skip_input_bytes(wav->file, sub_length);
            }
            length -= sub_length;
        }
        // Whatever part of the RIFF chunk the loop left unread is skipped before the next
        // top-level chunk.
        if (length) seek_forward(wav, length);
    }
    if (wav->seekable) fseeko(wav->file, data_position, SEEK_SET);
    return wav;
}

bool wav_input_query(const wav_input* wav, int32_t* format, int32_t* channels, int32_t* sample_rate,
                     int32_t* bits_per_sample, uint32_t* data_length)
{
    if (format) *format = wav->format;
    if (channels) *channels = wav->channels;
    if (sample_rate) *sample_rate = wav->sample_rate;
    if (bits_per_sample) *bits_per_sample = wav->bits_per_sample;
    if (data_length) *data_length = wav->data_length;
    // calloc zeroed the record, so both fields are nonzero only after a format chunk supplied
    // them.
    return wav->format != 0 && wav->sample_rate != 0;
}

int64_t wav_input_read(wav_input* wav, void* buffer, uint32_t count)
{
    if (!wav->file) return -1;
    // Streamed input reads as much as asked. Otherwise the count is capped at the data left, so
    // once the data is used up the call reads nothing and returns 0.
    if (!wav->streamed && wav->data_length < count) count = wav->data_length;
    size_t got = fread(buffer, 1, count, wav->file);
    wav->data_length -= count;
    // A short read with an error still returns the bytes it got; -1 comes only when nothing
    // arrived. failed records the error for wav_input_failed.
    if (got < count && ferror(wav->file)) {
        wav->failed = 1;
        if (got == 0) return -1;
    }
    return static_cast<int64_t>(got);
}

bool wav_input_failed(const wav_input* wav) { return wav->failed != 0; }

void wav_input_close(wav_input* wav)
{
    if (!wav) return;
    // Standard input was not opened here, so it is left open.
    if (wav->file && wav->file != stdin) fclose(wav->file);
    free(wav);
}
