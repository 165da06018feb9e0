// voicecard on an arbitrary voice file: the structure check, flite's load in the contained
// child and, for "-set", the checked dump and the write-back. The first byte picks the action.
#include "fuzz_support.h"

#include <pthread.h>
#include <sanitizer/common_interface_defs.h>

#define main voicecard_main
#include "../voice/voicecard.cpp"
#undef main

namespace {

// flite's faults in voicecard's child are voicecard's to report, and it does. A sanitizer
// report there would otherwise run libFuzzer's death callback, which writes a crash file on the
// parent's behalf, and go to a file named after the child in the working directory.
void child_reports_alone()
{
    __sanitizer_set_death_callback(nullptr);
    __sanitizer_set_report_path("stderr");
}

const bool child_handler_installed = [] {
    if (pthread_atfork(nullptr, nullptr, child_reports_alone) != 0) std::abort();
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::silence_stdout();
    // libFuzzer's own default limit; a whole voice (2.5 MB) would only take longer.
    if (size < 1 || size > (1 << 20)) return -1;
    static std::string path = fuzzsupport::scratch().file("voice.flitevox");
    fuzzsupport::write_file(path, data + 1, size - 1);

    char name[] = "voicecard", voice[] = "-voice", info[] = "-info", get[] = "-get", set[] = "-set",
         val[] = "-val", feature[] = "description", value[] = "fuzzed";
    char* info_argv[] = {name, voice, path.data(), info, nullptr};
    char* get_argv[] = {name, voice, path.data(), get, feature, nullptr};
    char* set_argv[] = {name, voice, path.data(), set, feature, val, value, nullptr};
    switch (data[0] % 3) {
    case 0: voicecard_main(4, info_argv); break;
    case 1: voicecard_main(5, get_argv); break;
    default: voicecard_main(7, set_argv); break;
    }
    return 0;
}
