// loaspack on arbitrary WAV input with the real encoder behind it. The first input byte picks
// the run: bits 0-1 live loudness at constant bitrate, live loudness at a variable bitrate,
// loudness export, or an unusual bitrate; bit 2 the input comes through a pipe on standard
// input. The rest is the WAV file.
#include "fuzz_support.h"

#include <vector>

#define main loaspack_main
#include "../aac/loaspack.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 48 * 1024) return -1;
    uint8_t flags = data[0];
    ++data, --size;

    static std::string in = fuzzsupport::scratch().file("input.wav");
    static std::string out = fuzzsupport::scratch().file("output.loas");
    static std::string loudness = fuzzsupport::scratch().file("loudness");
    std::vector<std::string> args = {"loaspack"};
    switch (flags & 3) {
    case 0: args.insert(args.end(), {"-l", "-23"}); break;
    case 1: args.insert(args.end(), {"-v", "3", "-l", "-16"}); break;
    case 2: args.insert(args.end(), {"-e", loudness}); break;
    default: args.insert(args.end(), {"-r", "8000", "-l", "-31"}); break;
    }
    bool from_pipe = flags & 4;
    args.push_back(from_pipe ? "-" : in);
    if ((flags & 3) != 2) args.push_back(out);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    optind = 0;  // getopt starts afresh for each run
    if (from_pipe) {
        fuzzsupport::with_stdin(fuzzsupport::filled_pipe(data, size), [&] { return loaspack_main(argc, argv.data()); });
    } else {
        fuzzsupport::write_file(in, data, size);
        loaspack_main(argc, argv.data());
    }
    std::remove(out.c_str());
    std::remove(loudness.c_str());
    return 0;
}
