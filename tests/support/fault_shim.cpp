// Preloaded into a program under test to make faults a test cannot bring about from outside:
//   FAULT_SHIM_STDIN_FAILS_AFTER=N  standard input hands out N bytes, then every read fails (EIO),
//                                   through the stdin stream and through read(2) on descriptor 0
//                                   alike (one count for both);
//   FAULT_SHIM_FILE=PATH            the file opened by exactly this name, by open() or fopen():
//   FAULT_SHIM_FILE_FAILS_AFTER=N   its bytes from offset N on cannot be read (EIO); a read that
//                                   reaches offset N hands out the bytes before it. Seeks (of a
//                                   stream) move the offset. Only the latest opening is watched;
//   FAULT_SHIM_FAILED_READS=K       with either of the above, only the first K reads that meet the
//                                   failure fail; later reads go on from where the failure was;
//   FAULT_SHIM_NEW_FAILS_FOR=N      every operator new of exactly N bytes throws std::bad_alloc.
// Only the program's own calls are seen: the C library's streams read through the stream that
// the shim hands out, not through read().
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using read_function = ssize_t (*)(int, void*, size_t);
using open_function = int (*)(const char*, int, ...);
using fopen_function = FILE* (*)(const char*, const char*);

read_function real_read()
{
    static auto next = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
    return next;
}

// A source whose bytes from `limit` on cannot be read.
struct failing_source {
    bool active = false;
    int fd = -1;
    off64_t offset = 0;  // of the next byte
    off64_t limit = 0;
    long failures_left = -1;  // reads that still fail; -1 for every read
};

failing_source stdin_source;
failing_source file_source;
const char* watched_path = nullptr;
size_t failing_new_size = 0;

ssize_t limited_read(failing_source& source, void* buffer, size_t size)
{
    if (source.offset >= source.limit && source.failures_left != 0) {
        if (source.failures_left > 0) source.failures_left--;
        errno = EIO;
        return -1;
    }
    if (source.failures_left == 0) return real_read()(source.fd, buffer, size);
    size_t allowed = static_cast<size_t>(std::min<off64_t>(static_cast<off64_t>(size), source.limit - source.offset));
    ssize_t got = real_read()(source.fd, buffer, allowed);
    if (got > 0) source.offset += got;
    return got;
}

ssize_t cookie_read(void* cookie, char* buffer, size_t size)
{
    return limited_read(*static_cast<failing_source*>(cookie), buffer, size);
}

int cookie_seek(void* cookie, off64_t* position, int whence)
{
    auto* source = static_cast<failing_source*>(cookie);
    off64_t to = lseek64(source->fd, *position, whence);
    if (to < 0) return -1;
    source->offset = *position = to;
    return 0;
}

int cookie_close(void* cookie)
{
    auto* source = static_cast<failing_source*>(cookie);
    int fd = source->fd;
    source->fd = -1;
    return close(fd);
}

bool is_watched(const char* path) { return watched_path && path && std::strcmp(path, watched_path) == 0; }

// Opening the watched file starts its count again.
void watch(int fd)
{
    file_source.fd = fd;
    file_source.offset = 0;
}

size_t env_size(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::strtoul(value, nullptr, 10) : 0;
}

__attribute__((constructor)) void install()
{
    failing_new_size = env_size("FAULT_SHIM_NEW_FAILS_FOR");
    long failures = std::getenv("FAULT_SHIM_FAILED_READS") ? static_cast<long>(env_size("FAULT_SHIM_FAILED_READS")) : -1;
    if (std::getenv("FAULT_SHIM_STDIN_FAILS_AFTER")) {
        stdin_source = {true, 0, 0, static_cast<off64_t>(env_size("FAULT_SHIM_STDIN_FAILS_AFTER")), failures};
        cookie_io_functions_t io{};
        io.read = cookie_read;
        if (FILE* in = fopencookie(&stdin_source, "rb", io)) stdin = in;
    }
    if (const char* path = std::getenv("FAULT_SHIM_FILE")) {
        watched_path = path;
        file_source.active = true;
        file_source.limit = static_cast<off64_t>(env_size("FAULT_SHIM_FILE_FAILS_AFTER"));
        file_source.failures_left = failures;
    }
}

int open_with(const char* name, const char* path, int flags, va_list args)
{
    static auto next = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, name));
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
    int fd = next(path, flags, mode);
    if (fd >= 0 && is_watched(path)) watch(fd);
    return fd;
}

FILE* fopen_with(const char* name, const char* path, const char* mode)
{
    static auto next = reinterpret_cast<fopen_function>(dlsym(RTLD_NEXT, name));
    if (!is_watched(path)) return next(path, mode);
    // The watched file is read through a stream of the shim's own over a descriptor.
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    cookie_io_functions_t io{};
    io.read = cookie_read;
    io.seek = cookie_seek;
    io.close = cookie_close;
    FILE* stream = fopencookie(&file_source, mode, io);
    if (!stream) close(fd);
    return stream;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t size)
{
    if (stdin_source.active && fd == 0) return limited_read(stdin_source, buffer, size);
    if (file_source.active && fd >= 0 && fd == file_source.fd) return limited_read(file_source, buffer, size);
    return real_read()(fd, buffer, size);
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_with("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_with("open64", path, flags, args);
    va_end(args);
    return fd;
}

FILE* fopen(const char* path, const char* mode) { return fopen_with("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return fopen_with("fopen64", path, mode); }

}  // extern "C"

void* operator new(size_t size)
{
    using new_function = void* (*)(size_t);
    static auto next = reinterpret_cast<new_function>(dlsym(RTLD_NEXT, "_Znwm"));
    if (failing_new_size && size == failing_new_size) throw std::bad_alloc();
    return next(size);
}
