// Preloaded into a program under test to make faults a test cannot bring about from outside:
//   FAULT_SHIM_STDIN_FAILS_AFTER=N  standard input hands out N bytes, then every read fails (EIO);
//   FAULT_SHIM_NEW_FAILS_FOR=N      every operator new of exactly N bytes throws std::bad_alloc.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

size_t stdin_left = 0;
size_t failing_new_size = 0;

ssize_t read_then_fail(void*, char* buffer, size_t size)
{
    if (stdin_left == 0) {
        errno = EIO;
        return -1;
    }
    ssize_t got = read(0, buffer, std::min(size, stdin_left));
    if (got > 0) stdin_left -= static_cast<size_t>(got);
    return got;
}

size_t env_size(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::strtoul(value, nullptr, 10) : 0;
}

__attribute__((constructor)) void install()
{
    failing_new_size = env_size("FAULT_SHIM_NEW_FAILS_FOR");
    if (std::getenv("FAULT_SHIM_STDIN_FAILS_AFTER")) {
        stdin_left = env_size("FAULT_SHIM_STDIN_FAILS_AFTER");
        cookie_io_functions_t io{};
        io.read = read_then_fail;
        if (FILE* in = fopencookie(nullptr, "rb", io)) stdin = in;
    }
}

}  // namespace

void* operator new(size_t size)
{
    using new_function = void* (*)(size_t);
    static auto next = reinterpret_cast<new_function>(dlsym(RTLD_NEXT, "_Znwm"));
    if (failing_new_size && size == failing_new_size) throw std::bad_alloc();
    return next(size);
}
