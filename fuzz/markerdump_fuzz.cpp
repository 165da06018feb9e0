// markerdump on arbitrary bytes, once as a regular file (tile-part data skipped by seeking) and
// once as a pipe on standard input (skipped by reading).
#include "fuzz_support.h"

#define main markerdump_main
#include "../jpeg2000/markerdump.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::silence_stdout();
    if (size > fuzzsupport::pipe_capacity) return -1;

    std::string path = fuzzsupport::scratch().file("input.j2c");
    fuzzsupport::write_file(path, data, size);
    char name[] = "markerdump";
    char* file_argv[] = {name, path.data(), nullptr};
    markerdump_main(2, file_argv);

    char dash[] = "-";
    char* pipe_argv[] = {name, dash, nullptr};
    fuzzsupport::with_stdin(fuzzsupport::filled_pipe(data, size), [&] { return markerdump_main(2, pipe_argv); });
    std::fflush(stdout);
    return 0;
}
