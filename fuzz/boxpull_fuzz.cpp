// boxpull's box walk on arbitrary bytes with every option that changes it. The first input byte
// picks the options: bit 0 --with-header, bit 1 input from a pipe on standard input instead of a
// regular file, bit 2 output to standard output instead of a file, bits 3-4 the --start value,
// bits 5-7 the --count value. The rest is the input file.
#include "fuzz_support.h"

#include <vector>

#define main boxpull_main
#include "../jpeg2000/boxpull.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::silence_stdout();
    if (size < 1 || size > fuzzsupport::pipe_capacity) return -1;
    uint8_t flags = data[0];
    ++data, --size;

    static std::string in = fuzzsupport::scratch().file("input.jp2");
    static std::string out = fuzzsupport::scratch().file("output.j2c");
    static const char* const starts[] = {nullptr, "1", "-1", "9223372036854775807"};
    static const char* const counts[] = {nullptr, "0", "1", "2", "-1", "9223372036854775807", "-9223372036854775808",
                                         "18446744073709551616"};
    std::vector<std::string> args = {"boxpull"};
    if (flags & 1) args.push_back("--with-header");
    if (const char* s = starts[(flags >> 3) & 3]) args.insert(args.end(), {"--start", s});
    if (const char* c = counts[flags >> 5]) args.insert(args.end(), {"--count", c});
    bool from_pipe = flags & 2;
    args.push_back(from_pipe ? "-" : in);
    args.push_back(flags & 4 ? "-" : out);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    if (from_pipe) {
        fuzzsupport::with_stdin(fuzzsupport::filled_pipe(data, size), [&] { return boxpull_main(argc, argv.data()); });
    } else {
        fuzzsupport::write_file(in, data, size);
        boxpull_main(argc, argv.data());
    }
    std::remove(out.c_str());
    return 0;
}
