// adtsunpack on arbitrary bytes with the real fdk-aac decoder behind it: ADTS framing, or LOAS
// framing when built with ADTSUNPACK_FUZZ_LOAS (the program picks LOAS by the input's name).
#include "fuzz_support.h"

#define main adtsunpack_main
#include "../aac/adtsunpack.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef ADTSUNPACK_FUZZ_LOAS
    static std::string in = fuzzsupport::scratch().file("input.loas");
#else
    static std::string in = fuzzsupport::scratch().file("input.aac");
#endif
    static std::string out = fuzzsupport::scratch().file("output.wav");
    fuzzsupport::write_file(in, data, size);
    char name[] = "adtsunpack";
    char* argv[] = {name, in.data(), out.data(), nullptr};
    adtsunpack_main(3, argv);
    std::remove(out.c_str());
    return 0;
}
