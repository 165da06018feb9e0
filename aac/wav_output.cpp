#include "wav_output.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

struct wav_output {
    FILE* file;
    int32_t data_length;
    int32_t sample_rate;
    int32_t bits_per_sample;
    int32_t channels;
    int error;  // errno of the first failed write, 0 while all went well
};

namespace {

// Every field goes out byte by byte so the header is the same on any host.
void put_fourcc(wav_output* writer, const char* code)
{
    for (int i = 0; i < 4; i++)
        putc(code[i], writer->file);
}

void put_le32(wav_output* writer, uint32_t value)
{
    putc(value & 0xff, writer->file);
    putc((value >> 8) & 0xff, writer->file);
    putc((value >> 16) & 0xff, writer->file);
    putc((value >> 24) & 0xff, writer->file);
}

void put_le16(wav_output* writer, uint32_t value)
{
    putc(value & 0xff, writer->file);
    putc((value >> 8) & 0xff, writer->file);
}

void write_wav_header(wav_output* writer, int32_t data_length)
{
    // Formed in 32 bits; the 16-bit fields keep the low half.
    uint32_t block_align = static_cast<uint32_t>(writer->bits_per_sample / 8) *
                           static_cast<uint32_t>(writer->channels);
    uint32_t byte_rate = block_align * static_cast<uint32_t>(writer->sample_rate);
    uint32_t length = static_cast<uint32_t>(data_length);

    put_fourcc(writer, "RIFF");
    put_le32(writer, length + 36);
    put_fourcc(writer, "WAVE");
    put_fourcc(writer, "fmt ");
    put_le32(writer, 16);
    put_le16(writer, 1);
    put_le16(writer, static_cast<uint32_t>(writer->channels));
    put_le32(writer, static_cast<uint32_t>(writer->sample_rate));
    put_le32(writer, byte_rate);
    put_le16(writer, block_align);
    put_le16(writer, static_cast<uint32_t>(writer->bits_per_sample));
    put_fourcc(writer, "data");
    put_le32(writer, length);
}

void note_failure(wav_output* writer)
{
    if (!writer->error)
        writer->error = errno ? errno : EIO;
}

// The data bytes that really are in the file: after a failed write the count of bytes handed
// over says more than the file holds.
int32_t data_length_in_file(wav_output* writer)
{
    struct stat st;
    if (fstat(fileno(writer->file), &st) != 0 || !S_ISREG(st.st_mode))
        return writer->data_length;
    off_t in_file = std::max<off_t>(st.st_size - 44, 0);
    return static_cast<int32_t>(std::min<off_t>(in_file, writer->data_length));
}

}  // namespace

wav_output* wav_output_open(const char* path, int32_t sample_rate, int32_t bits_per_sample,
                            int32_t channels)
{
    wav_output* writer = static_cast<wav_output*>(calloc(1, sizeof(wav_output)));
    if (!writer)
        return nullptr;
    writer->file = fopen(path, "wb");
    if (!writer->file) {
        free(writer);
        return nullptr;
    }
    writer->data_length = 0;
    writer->sample_rate = sample_rate;
    writer->bits_per_sample = bits_per_sample;
    writer->channels = channels;
    write_wav_header(writer, 0);
    return writer;
}

bool wav_output_write(wav_output* writer, const void* bytes, int32_t length)
{
    if (!writer->file || length <= 0)
        return true;
    if (fwrite(bytes, 1, static_cast<size_t>(length), writer->file) != static_cast<size_t>(length)) {
        note_failure(writer);
        errno = writer->error;
        return false;
    }
    // The count stops at the largest value the signed field holds rather than wrapping;
    // the RIFF length (count + 36) then still fits its 32 bits.
    if (length > INT32_MAX - writer->data_length)
        writer->data_length = INT32_MAX;
    else
        writer->data_length += length;
    return true;
}

bool wav_output_close(wav_output* writer)
{
    if (writer->file) {
        if (fflush(writer->file) != 0)
            note_failure(writer);
        // Only rewrite the header where the stream can go back to its start; on a pipe the
        // bytes would land behind the data instead.
        if (fseek(writer->file, 0, SEEK_SET) == 0) {
            write_wav_header(writer, writer->error ? data_length_in_file(writer) : writer->data_length);
            if (fflush(writer->file) != 0)
                note_failure(writer);
        }
        if (fclose(writer->file) != 0)
            note_failure(writer);
    }
    int error = writer->error;
    free(writer);
    errno = error;
    return error == 0;
}
