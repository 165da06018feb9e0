// blockgraft: rebuild a DV stream from the header, subcode and video auxiliary blocks (and the
// video block IDs) of a captured recording and the audio and video payload of a rendered one.
//
// Blocks are placed by their position in the 150-block DIF sequence alone; nothing in them is
// examined. Both inputs are consumed in step and the output ends with the shorter one.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int block_size = 80;
constexpr int sequence_blocks = 150;
constexpr int sequence_head_blocks = 6;  // header, 2 subcode, 3 video auxiliary
constexpr int group_blocks = 16;         // one audio block, then 15 video blocks
constexpr int id_size = 3;

// Many blocks per system call: per-block reads and writes would dominate the run time.
constexpr size_t buffer_blocks = 4096;
constexpr size_t buffer_size = buffer_blocks * block_size;

struct input_buffer {
    int fd;
    const char* path;
    unsigned char* data;
    size_t have = 0;  // bytes held, whole blocks first, possibly a partial block after them
    bool ended = false;
    int error = 0;  // errno of the read that failed, 0 at the end of the input
};

// Reads until at least one whole block is held or the input truly ends: a pipe may hand over
// a block in pieces. A read error ends the input too, and is kept to fail the run.
void fill_one_block(input_buffer& in)
{
    while (in.have < static_cast<size_t>(block_size) && !in.ended) {
        ssize_t n = read(in.fd, in.data + in.have, buffer_size - in.have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            in.error = errno;
        if (n <= 0)
            in.ended = true;
        else
            in.have += static_cast<size_t>(n);
    }
}

void drop_front(input_buffer& in, size_t bytes)
{
    in.have -= bytes;
    if (in.have > 0)
        std::memmove(in.data, in.data + bytes, in.have);
}

// False, with errno set, when standard output fails: the merged stream is the program's result,
// so that ends the run.
bool write_all(const unsigned char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;  // nothing taken and no reason given: no room
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int write_failed()
{
    std::fprintf(stderr, "blockgraft: cannot write output: %s\n", std::strerror(errno));
    return 1;
}

int read_failed(const input_buffer& in)
{
    std::fprintf(stderr, "blockgraft: cannot read %s: %s\n", in.path, std::strerror(in.error));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("Usage: blockgraft in_rendered in_captured > out.dv\n", stderr);
        return -1;
    }

    // Both opens are tried before either is judged.
    int in_ren = open(argv[1], O_RDONLY);
    int in_cap = open(argv[2], O_RDONLY);
    if (!(in_ren != -1 && in_cap != -1)) {
        std::fputs("blockgraft: cannot open input: in_ren != -1 && in_cap != -1\n", stderr);
        return 1;
    }

    static unsigned char ren_data[buffer_size];
    static unsigned char cap_data[buffer_size];
    input_buffer ren{in_ren, argv[1], ren_data};
    input_buffer cap{in_cap, argv[2], cap_data};

    int sequence_position = 0;
    int group_position = 0;

    for (;;) {
        // The rendered input first: when it has no block left the captured one is not read.
        fill_one_block(ren);
        if (ren.have < static_cast<size_t>(block_size))
            break;
        fill_one_block(cap);
        if (cap.have < static_cast<size_t>(block_size))
            break;

        size_t blocks = (ren.have < cap.have ? ren.have : cap.have) / block_size;
        // The output is built in place over the rendered blocks.
        for (size_t i = 0; i < blocks; ++i) {
            unsigned char* out = ren.data + i * block_size;
            const unsigned char* captured = cap.data + i * block_size;
            if (sequence_position < sequence_head_blocks) {
                std::memcpy(out, captured, block_size);
            } else {
                if (group_position != 0)
                    std::memcpy(out, captured, id_size);  // video: captured ID, rendered payload
                group_position = (group_position + 1) % group_blocks;
            }
            sequence_position = (sequence_position + 1) % sequence_blocks;
        }
        if (!write_all(ren.data, blocks * block_size))
            return write_failed();
        drop_front(ren, blocks * block_size);
        drop_front(cap, blocks * block_size);
    }

    // Some file systems report a failed write only when the file is closed; a duplicate's close
    // gets there too and leaves standard output open. The inputs stay open until the process ends.
    int status = 0;
    int copy = dup(1);
    if (copy >= 0 && close(copy) != 0)
        status = write_failed();
    // The blocks before a read error are written: they are the merge up to the failure.
    if (ren.error != 0)
        status = read_failed(ren);
    if (cap.error != 0)
        status = read_failed(cap);
    return status;
}
