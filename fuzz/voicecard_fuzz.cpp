// voicecard on an arbitrary voice file: the structure check, flite's load in the contained
// child and, for "-set", the checked dump and the write-back. The first byte picks the action
// and, for "-set", the edit. Every input is also checked as a new voice file would be, which
// runs in this process and so far more often than the loads.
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

// Edits of every kind: a header feature from the feature table, an unregistered language, a
// registered one with a set-up of its own, one outside the header, one from the model data, a
// new one, and odd values.
struct edit {
    const char* feature;
    const char* value;
};
const std::string long_value(70000, 'v');
const edit edits[] = {
    {"description", "fuzzed"},
    {"language", "klingon"},
    {"language", "cmu_grapheme_lang"},
    {"name", "x"},
    {"num_param_models", "7"},
    {"a_new_feature", "hello"},
    {"gender", ""},
    {"copyright", "\xff\n\t"},
    {"description", long_value.c_str()},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::silence_stdout();
    // libFuzzer's own default limit; a whole voice (2.5 MB) would only take longer.
    if (size < 1 || size > (1 << 20)) return -1;
    static std::string path = fuzzsupport::scratch().file("voice.flitevox");
    fuzzsupport::write_file(path, data + 1, size - 1);

    const edit& chosen = edits[data[0] / 3 % std::size(edits)];
    dump_holds_edit(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), chosen.feature,
                    chosen.value);

    std::string feature = chosen.feature, value = chosen.value;
    char name[] = "voicecard", voice[] = "-voice", info[] = "-info", get[] = "-get", set[] = "-set",
         val[] = "-val";
    char* info_argv[] = {name, voice, path.data(), info, nullptr};
    char* get_argv[] = {name, voice, path.data(), get, feature.data(), nullptr};
    char* set_argv[] = {name, voice, path.data(), set, feature.data(), val, value.data(), nullptr};
    switch (data[0] % 3) {
    case 0: voicecard_main(4, info_argv); break;
    case 1: voicecard_main(5, get_argv); break;
    default: voicecard_main(7, set_argv); break;
    }
    return 0;
}
