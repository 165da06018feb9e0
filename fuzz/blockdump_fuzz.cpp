// blockdump on arbitrary bytes arriving in pieces of a size the first input byte chooses, so
// that blocks are split across reads.
#include "fuzz_support.h"

#define main blockdump_main
#include "../dv/blockdump.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::silence_stdout();
    if (size < 1 || size > 512 * 1024) return -1;
    // Pieces of 1 to 256 bytes (0 selects whole input), at most 512 of them.
    size_t piece = data[0] == 0 ? size : data[0];
    ++data, --size;
    if (piece < size / 512 + 1) piece = size / 512 + 1;
    fuzzsupport::with_stdin(fuzzsupport::chunked_stream(data, size, piece), [] { return blockdump_main(); });
    return 0;
}
