// blockdump: print a DV stream from standard input as one hex line per 80-byte DIF block, with
// the block's number in its frame, its six-block group and the frame number.
//
// Lines are formatted by table lookup into a large output buffer: a stream of a few hundred
// megabytes turns into several times that much text.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t block_size = 80;
constexpr size_t half_block = 40;
constexpr size_t line_max = 64;  // room for three counters of any 32-bit value
constexpr size_t text_line = line_max + block_size * 3 + 3;

constexpr size_t input_size = block_size * 16384;
constexpr size_t output_size = 1 << 20;

const char separator[] = "------------------------\n";

struct output_buffer {
    char data[output_size];
    size_t used = 0;
};

// Writes out what the buffer holds. False, with errno set, when standard output fails: the dump
// is the program's result, so that ends the run.
bool flush(output_buffer& out)
{
    const char* p = out.data;
    size_t left = out.used;
    while (left > 0) {
        ssize_t n = write(1, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;  // nothing taken and no reason given: no room
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    out.used = 0;
    return true;
}

int write_failed()
{
    std::fprintf(stderr, "blockdump: cannot write output: %s\n", std::strerror(errno));
    return 1;
}

// "%0*d" for the counters; the common small values skip printf.
char* put_counter(char* p, int32_t value, int width)
{
    if (value >= 0 && value < 10000) {
        char digits[4] = {static_cast<char>('0' + value / 1000), static_cast<char>('0' + value / 100 % 10),
                          static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
        int n = value >= 1000 ? 4 : value >= 100 ? 3 : value >= 10 ? 2 : 1;
        if (n < width)
            n = width;
        std::memcpy(p, digits + 4 - n, static_cast<size_t>(n));
        return p + n;
    }
    return p + std::snprintf(p, 16, "%0*d", width, static_cast<int>(value));
}

struct hex_table {
    char entry[256][4];  // "xx " plus a spare byte so each entry can be copied as one word
    hex_table()
    {
        const char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            entry[i][0] = digits[i >> 4];
            entry[i][1] = digits[i & 15];
            entry[i][2] = ' ';
            entry[i][3] = 0;
        }
    }
};

const hex_table hex;

// Writes the bytes as "xx " each. Four bytes are stored per input byte and the next one
// overwrites the spare, so the destination needs one byte of slack past the end.
inline char* put_hex(char* p, const unsigned char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(p, hex.entry[bytes[i]], 4);
        p += 3;
    }
    return p;
}

}  // namespace

int main()
{
    static unsigned char input[input_size];
    static output_buffer out;

    int32_t block = -1;
    int32_t group = -1;
    int32_t frame = 0;
    size_t have = 0;
    int read_error = 0;

    for (;;) {
        ssize_t n = read(0, input + have, input_size - have);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input or a read error; a partial block left over is not printed.
        if (n < 0)
            read_error = errno;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);

        size_t whole = have / block_size * block_size;
        for (size_t pos = 0; pos < whole; pos += block_size) {
            const unsigned char* b = input + pos;
            if (out.used + sizeof separator + text_line > output_size && !flush(out))
                return write_failed();
            char* p = out.data + out.used;

            // Counters wrap as 32-bit two's complement values.
            block = static_cast<int32_t>(static_cast<uint32_t>(block) + 1);
            if (block % 6 == 0) {
                // The header of DIF sequence 0 opens a frame, except at the very start.
                if (b[0] == 0x1f && b[1] == 0x07 && group != -1) {
                    group = -1;
                    block = 0;
                    frame = static_cast<int32_t>(static_cast<uint32_t>(frame) + 1);
                    std::memcpy(p, separator, sizeof separator - 1);
                    p += sizeof separator - 1;
                }
                group = static_cast<int32_t>(static_cast<uint32_t>(group) + 1);
            }

            p = put_counter(p, block, 4);
            *p++ = '/';
            p = put_counter(p, group, 3);
            *p++ = '/';
            p = put_counter(p, frame, 3);
            *p++ = ' ';
            *p++ = ':';
            p = put_hex(p, b, half_block);
            *p++ = '|';
            *p++ = ' ';
            p = put_hex(p, b + half_block, half_block);
            *p++ = '\n';
            out.used = static_cast<size_t>(p - out.data);
        }

        have -= whole;
        if (have > 0)
            std::memmove(input, input + whole, have);
    }

    // The blocks before a read error are dumped, and reach the output before the run fails.
    int status = 0;
    if (!flush(out)) {
        status = write_failed();
    } else {
        // Some file systems report a failed write only when the file is closed; a duplicate's
        // close gets there too and leaves standard output open.
        int copy = dup(1);
        if (copy >= 0 && close(copy) != 0)
            status = write_failed();
    }
    if (read_error != 0) {
        std::fprintf(stderr, "blockdump: cannot read standard input: %s\n", std::strerror(read_error));
        status = 1;
    }
    return status;
}
