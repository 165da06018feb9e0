// The WAV reader of loaspack on arbitrary bytes, as a regular file (chunks skipped by seeking,
// the data found again afterwards) and as a pipe on standard input; the data is read to its end
// as loaspack reads it.
#include "fuzz_support.h"

#include "wav_input.h"

namespace {

void read_all(const char* name)
{
    wav_input* wav = wav_input_open(name);
    if (!wav) return;
    int32_t format, channels, rate, bits;
    uint32_t length;
    wav_input_query(wav, &format, &channels, &rate, &bits, &length);
    static unsigned char buffer[6144];
    // A stream bounded by the input: stop once reads bring nothing more.
    for (int i = 0; i < 1 << 16; ++i) {
        int64_t n = wav_input_read(wav, buffer, sizeof buffer);
        if (n <= 0) break;
    }
    wav_input_failed(wav);
    wav_input_close(wav);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzzsupport::pipe_capacity) return -1;
    static std::string path = fuzzsupport::scratch().file("input.wav");
    fuzzsupport::write_file(path, data, size);
    read_all(path.c_str());
    fuzzsupport::with_stdin(fuzzsupport::filled_pipe(data, size), [] {
        read_all("-");
        return 0;
    });
    return 0;
}
