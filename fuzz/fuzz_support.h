// Shared by the libFuzzer harnesses: a private temporary directory for every file a harness
// writes, standard output sent to /dev/null, and ways to hand bytes to a program as a regular
// file, as a pipe, or as a stream that arrives in pieces.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzsupport {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

class temp_dir {
public:
    temp_dir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/mediatools-fuzz-XXXXXX";
        path_ = pattern;
        if (!mkdtemp(path_.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
    }
    ~temp_dir() { nftw(path_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS); }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One directory per process, removed when the fuzzer exits normally.
inline temp_dir& scratch()
{
    static temp_dir dir;
    return dir;
}

inline void write_file(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// The programs print their dumps to standard output; the fuzzer needs none of it.
inline void silence_stdout()
{
    static bool done = false;
    if (done) return;
    done = true;
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) std::abort();
    if (null != 1) close(null);
}

// Largest input a pipe takes without a reader; harnesses cut their input to this.
constexpr size_t pipe_capacity = 1 << 20;

// A run without standard input (descriptor 0 closed) would hand 0 to the next pipe; keep it
// taken by /dev/null. Runs once, before any harness opens anything.
inline const bool std_input_open = [] {
    if (fcntl(0, F_GETFD) == -1 && open("/dev/null", O_RDONLY) != 0) std::abort();
    return true;
}();

// A pipe already holding the bytes, its writing end closed: reads see them, then the end.
// Returns the reading end.
inline int filled_pipe(const uint8_t* data, size_t size)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    if (size > 65536 && fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipe_capacity)) < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fds[1], data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    close(fds[1]);
    return fds[0];
}

// A stream whose reads return the bytes in pieces of the given size, as a pipe fed by a slow
// writer does: a sequenced-packet socket hands over one message per read.
inline int chunked_stream(const uint8_t* data, size_t size, size_t piece)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    int room = 64 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    if (piece == 0) piece = 1;
    for (size_t done = 0; done < size; done += piece) {
        size_t n = size - done < piece ? size - done : piece;
        if (send(fds[1], data + done, n, 0) != static_cast<ssize_t>(n)) {
            std::perror("send");
            std::abort();
        }
    }
    close(fds[1]);
    return fds[0];
}

// Runs body with standard input replaced: descriptor 0 reads from fd, and the stdin stream is a
// fresh one over it (no state left from an earlier run). fd is closed afterwards.
template <class Body>
int with_stdin(int fd, Body body)
{
    int saved = dup(0);  // standard input is kept open (see below), so this succeeds
    if (saved < 0 || dup2(fd, 0) < 0) std::abort();
    close(fd);
    FILE* old = stdin;
    FILE* in = fdopen(dup(0), "rb");
    if (!in) std::abort();
    stdin = in;
    int status = body();
    stdin = old;
    std::fclose(in);
    if (dup2(saved, 0) < 0) std::abort();
    close(saved);
    return status;
}

}  // namespace fuzzsupport
