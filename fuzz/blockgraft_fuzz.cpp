// blockgraft on two arbitrary inputs: the first two bytes give the rendered input's length, the
// rest is split there into the rendered and the captured stream. The captured one is read
// through a pipe, the rendered one from a regular file.
#include "fuzz_support.h"

#include <dirent.h>

#include <set>

#define main blockgraft_main
#include "../dv/blockgraft.cpp"
#undef main

namespace {

std::set<int> open_descriptors()
{
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) std::abort();
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    closedir(d);
    return fds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::silence_stdout();
    if (size < 2 || size > fuzzsupport::pipe_capacity) return -1;
    size_t split = static_cast<size_t>(data[0]) << 8 | data[1];
    data += 2, size -= 2;
    split = size ? split * 80 % (size + 1) : 0;

    static const std::set<int> before = open_descriptors();
    std::string rendered = fuzzsupport::scratch().file("rendered.dv");
    fuzzsupport::write_file(rendered, data, split);
    int captured = fuzzsupport::filled_pipe(data + split, size - split);
    std::string captured_path = "/proc/self/fd/" + std::to_string(captured);

    char name[] = "blockgraft";
    char* argv[] = {name, rendered.data(), captured_path.data(), nullptr};
    blockgraft_main(3, argv);
    close(captured);

    // The program leaves its inputs open for the process to close; a fuzzer runs it many times.
    for (int fd : open_descriptors())
        if (!before.count(fd)) close(fd);
    return 0;
}
