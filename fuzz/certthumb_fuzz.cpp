// certthumb on an arbitrary certificate file: the PEM text is read, parsed by OpenSSL, and the
// signed part encoded afresh as DER for the thumbprint.
#include "fuzz_support.h"

#define main certthumb_main
#include "../cert/certthumb.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::silence_stdout();
    if (size > 64 * 1024) return -1;
    static std::string path = fuzzsupport::scratch().file("certificate.pem");
    fuzzsupport::write_file(path, data, size);
    char name[] = "certthumb";
    char* argv[] = {name, path.data(), nullptr};
    optind = 0;  // getopt starts afresh for each run
    certthumb_main(2, argv);
    return 0;
}
