// boxpull: copies the codestreams held in the top-level 'jp2c' boxes of a JP2 file
// (ISO/IEC 15444-1 Annex I) to one output file, optionally with their box headers.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t jp2_signature_type = 0x6A502020;  // 'jP  '
constexpr uint32_t jp2c_type = 0x6A703263;           // 'jp2c'
constexpr size_t skip_chunk_size = 8192;
// Payloads move in chunks large enough to keep system calls rare and small enough to stay
// in the processor's cache.
constexpr size_t copy_chunk_size = 128 * 1024;

struct box_context {
    FILE* input;
    int32_t seekable;
    int32_t at_end;
    FILE* output;
    uint32_t box_len;
    uint32_t box_type;
    uint64_t box_ext_len;
    const char* input_name;  // the input as messages name it: its path, or "standard input"
};

unsigned char copy_buffer[copy_chunk_size];
unsigned char skip_buffer[skip_chunk_size];

void check_failed(const char* step, int line)
{
    fprintf(stderr, "'%s' check failed at line %d\n", step, line);
}

void print_usage(const char* program)
{
    fprintf(stderr, "Extract J2C codestreams from 'jp2c' boxes from a JP2 file (ISO/IEC 15444-1 Annex I)\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "Usage: %s [options] <input filename> <output filename>\n", program);
    fprintf(stderr, "  Indicate standard input or output using '-'\n");
    fprintf(stderr, "Options:\n");
    fprintf(stderr, "  -h | --help      Show help and exit\n");
    fprintf(stderr, "  --with-header    Include the input file's 'jp2c' box header in the output\n");
    fprintf(stderr, "  --start <n>      Start extracting from the <n>th 'jp2c' box\n");
    fprintf(stderr, "  --count <n>      Extract at most <n> 'jp2c' boxes\n");
}

uint64_t read_bytes(box_context* context, uint64_t length, void* destination)
{
    // Cleared so that a short read at the end of the input reports no stale error.
    errno = 0;
    size_t got = fread(destination, 1, static_cast<size_t>(length), context->input);
    if (got < length) {
        if (feof(context->input))
            context->at_end = 1;
        else
            fprintf(stderr, "File read error: %s: %s\n", context->input_name, strerror(errno));
    }
    return got;
}

int read_uint32(box_context* context, uint32_t* destination)
{
    if (context->at_end)
        return 0;
    unsigned char b[4];
    if (read_bytes(context, sizeof b, b) < sizeof b)
        return 0;
    *destination = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    return 1;
}

int read_uint64(box_context* context, uint64_t* destination)
{
    if (context->at_end)
        return 0;
    unsigned char b[8];
    if (read_bytes(context, sizeof b, b) < sizeof b)
        return 0;
    uint64_t value = 0;
    for (unsigned char byte : b)
        value = (value << 8) | byte;
    *destination = value;
    return 1;
}

int write_uint32(box_context* context, uint32_t value)
{
    unsigned char b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    if (fwrite(b, 1, sizeof b, context->output) < sizeof b) {
        fprintf(stderr, "File write error: %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

int write_uint64(box_context* context, uint64_t value)
{
    unsigned char b[8];
    for (int i = 0; i < 8; i++)
        b[i] = uint8_t(value >> (56 - 8 * i));
    if (fwrite(b, 1, sizeof b, context->output) < sizeof b) {
        fprintf(stderr, "File write error: %s\n", strerror(errno));
        return 0;
    }
    return 1;
}

int skip_bytes(box_context* context, uint64_t length)
{
    if (context->seekable) {
        // A relative seek takes a signed offset: longer skips go forward in several steps.
        while (length > 0) {
            uint64_t step = length > uint64_t(INT64_MAX) ? uint64_t(INT64_MAX) : length;
            if (fseeko(context->input, off_t(step), SEEK_CUR) != 0) {
                fprintf(stderr, "Seek error: %s\n", strerror(errno));
                return 0;
            }
            length -= step;
        }
        return 1;
    }
    while (length > 0) {
        uint64_t chunk = length < skip_chunk_size ? length : skip_chunk_size;
        if (read_bytes(context, chunk, skip_buffer) < chunk) {
            fprintf(stderr, "File read error for seek: %s\n", strerror(errno));
            return 0;
        }
        length -= chunk;
    }
    return 1;
}

// A header that could not be read ends the walk: the end of the input is its normal end, a read
// error (reported by read_bytes) a failure.
int header_status(const box_context* context)
{
    return ferror(context->input) ? 1 : 0;
}

// Reads one chunk into copy_buffer and writes whatever came back. Returns the number of bytes
// read, or -1 after a failed write.
int64_t copy_chunk(box_context* context, uint64_t chunk)
{
    uint64_t got = read_bytes(context, chunk, copy_buffer);
    if (got > 0 && fwrite(copy_buffer, 1, static_cast<size_t>(got), context->output) < got) {
        fprintf(stderr, "Failed to write: %s\n", strerror(errno));
        return -1;
    }
    return int64_t(got);
}

bool length_is_invalid(const box_context* context)
{
    return (context->box_len >= 2 && context->box_len <= 7) || (context->box_len == 1 && context->box_ext_len < 16);
}

int copy_box(box_context* context, bool with_header)
{
    if (with_header) {
        if (!write_uint32(context, context->box_len)) {
            check_failed("write_uint32(context, context->box_len)", 309);
            return 1;
        }
        if (!write_uint32(context, context->box_type)) {
            check_failed("write_uint32(context, context->box_type)", 310);
            return 1;
        }
        if (context->box_len == 1 && !write_uint64(context, context->box_ext_len)) {
            check_failed("write_uint64(context, context->box_ext_len)", 312);
            return 1;
        }
    }
    if (context->box_len == 0) {
        // The payload runs to the end of the input.
        for (;;) {
            int64_t got = copy_chunk(context, copy_chunk_size);
            if (got < 0)
                return 1;
            if (uint64_t(got) < copy_chunk_size)
                return context->at_end ? 0 : 1;
        }
    }
    uint64_t remaining = context->box_len == 1 ? context->box_ext_len - 16 : uint64_t(context->box_len) - 8;
    while (remaining > 0) {
        uint64_t chunk = remaining < copy_chunk_size ? remaining : copy_chunk_size;
        int64_t got = copy_chunk(context, chunk);
        if (got < 0 || uint64_t(got) < chunk)
            return 1;
        remaining -= chunk;
    }
    return 0;
}

int pass_over_box(box_context* context)
{
    if (context->box_len == 0) {
        // The box runs to the end of the input: nothing after it can be a box.
        context->at_end = 1;
        return 0;
    }
    uint64_t skip_len = context->box_len == 1 ? context->box_ext_len - 16 : uint64_t(context->box_len) - 8;
    if (skip_len > 0 && !skip_bytes(context, skip_len)) {
        check_failed("skip_bytes(context, skip_len)", 285);
        return 1;
    }
    return 0;
}

int walk_boxes(box_context* context, bool with_header, int64_t start, uint64_t end_bound)
{
    uint64_t jp2c_count = 0;
    bool first_box = true;
    while (jp2c_count < end_bound) {
        context->box_len = 0;
        context->box_type = 0;
        context->box_ext_len = 0;
        if (!read_uint32(context, &context->box_len))
            return header_status(context);
        if (!read_uint32(context, &context->box_type)) {
            check_failed("read_uint32(context, &context->box_type)", 259);
            return header_status(context);
        }
        if (context->box_len == 1 && !read_uint64(context, &context->box_ext_len)) {
            check_failed("read_uint64(context, &context->box_ext_len)", 261);
            return header_status(context);
        }
        if (first_box && context->box_type != jp2_signature_type)
            fprintf(stderr, "Warning: first box type, 0x%04x, is not a JPEG 2000 file signature, 0x%04x\n",
                    static_cast<unsigned>(context->box_type), static_cast<unsigned>(jp2_signature_type));
        if (length_is_invalid(context)) {
            fprintf(stderr, "Invalid box len %u\n", static_cast<unsigned>(context->box_len));
            return 1;
        }
        bool is_jp2c = context->box_type == jp2c_type;
        if (is_jp2c && int64_t(jp2c_count) >= start) {
            if (copy_box(context, with_header) != 0)
                return 1;
        } else if (pass_over_box(context) != 0) {
            return 1;
        }
        if (is_jp2c)
            jp2c_count++;
        first_box = false;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* program = argv[0] ? argv[0] : "boxpull";
    bool with_header = false;
    int64_t start = 0;
    int64_t count = -1;

    if (argc < 2) {
        print_usage(program);
        return 0;
    }
    int i = 1;
    for (;;) {
        if (i >= argc) {
            print_usage(program);
            fprintf(stderr, "Missing <input filename> and <output filename>\n");
            return 1;
        }
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            print_usage(program);
            return 0;
        }
        if (strcmp(arg, "--with-header") == 0) {
            with_header = true;
            i++;
            continue;
        }
        if (strcmp(arg, "--start") == 0 || strcmp(arg, "--count") == 0) {
            if (i + 1 >= argc) {
                print_usage(program);
                fprintf(stderr, "Missing argument for option '%s'\n", arg);
                return 1;
            }
            const char* value = argv[i + 1];
            char* end = nullptr;
            // Out-of-range values saturate at the ends of the signed 64-bit range.
            long long n = strtoll(value, &end, 10);
            if (end == value) {
                print_usage(program);
                fprintf(stderr, "Invalid argument '%s' for option '%s'\n", value, arg);
                return 1;
            }
            (arg[2] == 's' ? start : count) = n;
            i += 2;
            continue;
        }
        int remaining = argc - i;
        if (remaining >= 3) {
            print_usage(program);
            fprintf(stderr, "Unknown option '%s'\n", arg);
            return 1;
        }
        if (remaining == 1) {
            print_usage(program);
            fprintf(stderr, "Missing <output filename>\n");
            return 1;
        }
        break;
    }
    const char* input_name = argv[i];
    const char* output_name = argv[i + 1];

    // Negative bounds wrap to huge unsigned values and so mean no limit.
    uint64_t end_bound = count >= 0 ? uint64_t(start) + uint64_t(count) : UINT64_MAX;

    box_context context;
    memset(&context, 0, sizeof context);

    context.input_name = strcmp(input_name, "-") == 0 ? "standard input" : input_name;
    if (strcmp(input_name, "-") == 0) {
        context.input = stdin;
    } else {
        context.input = fopen(input_name, "rb");
        if (!context.input) {
            fprintf(stderr, "Failed to open input file '%s': %s\n", input_name, strerror(errno));
            return 1;
        }
        struct stat status;
        context.seekable = stat(input_name, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
    }
    if (strcmp(output_name, "-") == 0) {
        context.output = stdout;
    } else {
        context.output = fopen(output_name, "wb");
        if (!context.output) {
            fprintf(stderr, "Failed to open output file '%s': %s\n", output_name, strerror(errno));
            return 1;
        }
    }
    // Unbuffered streams: each payload chunk goes straight between the files and copy_buffer
    // with one system call each way, instead of being copied once more through a stream buffer.
    setvbuf(context.input, nullptr, _IONBF, 0);
    setvbuf(context.output, nullptr, _IONBF, 0);

    int status = end_bound == 0 ? 0 : walk_boxes(&context, with_header, start, end_bound);

    if (context.input != stdin)
        fclose(context.input);
    // A failure reported only when the output is closed still means lost data. Standard output
    // itself stays open; closing a duplicate reaches the file system's close all the same.
    int closed;
    if (context.output == stdout) {
        closed = fflush(stdout);
        int copy = closed == 0 ? dup(STDOUT_FILENO) : -1;
        if (copy >= 0)
            closed = close(copy);
    } else {
        closed = fclose(context.output);
    }
    if (closed != 0 && status == 0) {
        fprintf(stderr, "Failed to write: %s\n", strerror(errno));
        status = 1;
    }
    return status;
}
