// loaspack: encodes 16-bit PCM WAV to xHE-AAC in LOAS with loudness metadata, or only measures
// the loudness of the input and exports it as a loudness data file.
#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wav_input.h"
#include "xheaacenc.h"

namespace {

constexpr uint32_t output_buffer_size = 20480;
constexpr int32_t value_type_int = 5;
constexpr float sample_scale = 1.0f / 32768.0f;

void print_usage(const char* name)
{
    fprintf(stderr,
            "%s [-r bitrate] [-v vbr] [-l live_loudness] [-e export_loudness] [-i import_loudness] in.wav "
            "out.loas\n",
            name);
}

// Little-endian signed 16-bit samples to floats in [-1, 1).
void convert_samples(const uint8_t* bytes, float* samples, uint32_t count)
{
    // Each sample is built from its low byte and then its high byte, then read as signed: the
    // bytes 0x00, 0x80 give 0x8000, which is -32768, which scales to -1.0, while 0x7fff scales to
    // 32767/32768, just under 1.
    for (uint32_t i = 0; i < count; ++i) {
        auto value = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        samples[i] = static_cast<float>(value) * sample_scale;
    }
}

// What a run holds open. The normal path releases everything itself, in its order and with its
// messages; whatever a failure leaves open is released here without a word.
struct run_resources {
    wav_input* wav = nullptr;
    IIS_xHEAACEnc_LoudnessHandle loudness = nullptr;
    IIS_xHEAACEnc_ConfigHandle config = nullptr;
    IIS_xHEAACEnc_Handle encoder = nullptr;
    FILE* out = nullptr;

    // Copying is deleted so that no two objects would release the same handles.
    run_resources() = default;
    run_resources(const run_resources&) = delete;
    run_resources& operator=(const run_resources&) = delete;
    // Releases in the reverse of the order main opens them. The normal path sets each member to
    // null as it releases that handle, so nothing is released twice.
    ~run_resources()
    {
        if (out) fclose(out);
        if (encoder) IIS_xHEAACEnc_Delete(encoder);
        if (config) IIS_xHEAACEnc_Config_Delete(config);
        if (loudness) IIS_xHEAACEnc_Loudness_Delete(loudness);
        if (wav) wav_input_close(wav);
    }
};

// Returns the exit status so that callers can report and return in one statement.
int out_of_memory()
{
    fprintf(stderr, "Out of memory\n");
    return 1;
}

int read_failed(const char* input_name)
{
    fprintf(stderr, "Error reading wav file %s\n", input_name);
    return 1;
}

// Releases the handle and the reader itself on its normal path, and clears them for the caller.
int measure_and_export_loudness(wav_input*& wav, const char* input_name, int32_t sample_rate, int32_t channels,
                                IIS_xHEAACEnc_LoudnessHandle& loudness, const char* export_path)
{
    // 100 ms of interleaved samples.
    uint32_t block = static_cast<uint32_t>(sample_rate * channels / 10);
    std::vector<uint8_t> bytes;
    std::vector<float> samples;
    try {
        // Two bytes for each sample: for 48000 Hz stereo a block is 9600 samples, so 19200 bytes.
        bytes.resize(2 * static_cast<size_t>(block));
        samples.resize(block);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    for (;;) {
        // A result of zero or less ends the loop both at the end of input and on a failure; the
        // two are told apart after the loop. An odd trailing byte is dropped by the halving.
        int64_t got = wav_input_read(wav, bytes.data(), 2 * block);
        if (got <= 0) break;
        auto count = static_cast<uint32_t>(got / 2);
        convert_samples(bytes.data(), samples.data(), count);
        int ret = IIS_xHEAACEnc_Loudness_Measure(loudness, samples.data(), count);
        if (ret) {
            fprintf(stderr, "Measure loudness failed, ret %d\n", ret);
            return 1;
        }
    }
    if (wav_input_failed(wav)) return read_failed(input_name);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    int ret = IIS_xHEAACEnc_Loudness_Export(loudness, &data, &length);
    if (ret) {
        fprintf(stderr, "Export loudness failed, ret %d\n", ret);
        return 1;
    }
    FILE* out = fopen(export_path, "wb");
    if (!out) {
        perror(export_path);
        return 1;
    }
    bool written = fwrite(data, 1, length, out) == length;
    if (fclose(out) != 0 || !written) {
        perror(export_path);
        return 1;
    }
    // The handle is cleared whatever the delete returns, so the destructor of run_resources never
    // deletes it a second time.
    ret = IIS_xHEAACEnc_Loudness_Delete(loudness);
    loudness = nullptr;
    if (ret) {
        fprintf(stderr, "Unable to delete loudness, ret %d\n", ret);
        return 1;
    }
    wav_input_close(wav);
    wav = nullptr;
    return 0;
}

// Reads the whole loudness data file and loads it into the handle; 0 on success, else the status.
int import_loudness(IIS_xHEAACEnc_LoudnessHandle loudness, const char* import_path)
{
    FILE* in = fopen(import_path, "rb");
    if (!in) {
        perror(import_path);
        return 1;
    }
    // The size stays -1 when either seeking to the end or ftell fails.
    long size = -1;
    if (fseek(in, 0, SEEK_END) == 0) size = ftell(in);
    fseek(in, 0, SEEK_SET);
    std::vector<uint8_t> data;
    size_t got = 0;
    // The length passed to the import is a uint32_t, so larger files are not read. The extra byte
    // keeps the buffer from being empty, even for an empty file.
    if (size >= 0 && static_cast<unsigned long>(size) <= UINT32_MAX) {
        try {
            data.resize(static_cast<size_t>(size) + 1);
            got = fread(data.data(), 1, static_cast<size_t>(size), in);
        } catch (const std::bad_alloc&) {
            size = -1;
        }
    }
    fclose(in);
    // A short read fails here, as does a failed allocation, and so does a file too large, which
    // leaves got at 0.
    if (size < 0 || got < static_cast<size_t>(size)) {
        fprintf(stderr, "Unable to read whole loudness file\n");
        return 1;
    }
    int ret = IIS_xHEAACEnc_Loudness_Import(loudness, data.data(), static_cast<uint32_t>(size));
    if (ret) {
        fprintf(stderr, "Unable to import loudness data, ret %d\n", ret);
        return 1;
    }
    return 0;
}

// Takes over the handles held by r and, on the normal path, releases them itself: each member is
// cleared before its handle is released, so the destructor skips it even when the release fails.
int encode(run_resources& r, const char* input_name, const char* output_name, int32_t channels, int32_t frame_size)
{
    wav_input* wav = r.wav;
    IIS_xHEAACEnc_Handle encoder = r.encoder;
    FILE* out = r.out;
    // The first buffers hold one frame of interleaved samples; they grow below if the encoder asks
    // for more.
    size_t capacity = static_cast<size_t>(channels) * static_cast<size_t>(frame_size);
    std::vector<uint8_t> bytes;
    std::vector<float> samples;
    std::vector<uint8_t> output;
    try {
        output.resize(output_buffer_size);
        bytes.resize(2 * capacity);
        samples.resize(capacity);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    IIS_xHEAACEnc_FrameInfo info{};
    // Once the input has ended (or failed) it is not read again: the encoder takes no samples
    // after its first flushing call.
    bool input_ended = false;
    for (;;) {
        int32_t required = 0;
        // Asks each round how many samples the encoder wants now, since that need not match the
        // frame size.
        int ret = IIS_xHEAACEnc_GetParam(encoder, IIS_XHEAACENC_PARAM_REQUIRED_SAMPLES, value_type_int, &required,
                                         sizeof required);
        if (ret) {
            fprintf(stderr, "Unable to get the number of required samples, ret %d\n", ret);
            return 1;
        }
        auto wanted = static_cast<uint32_t>(required);
        // The buffers only grow, so a later smaller request reuses them.
        if (wanted > capacity) {
            capacity = wanted;
            try {
                bytes.resize(2 * capacity);
                samples.resize(capacity);
            } catch (const std::bad_alloc&) {
                return out_of_memory();
            }
        }
        uint32_t count = 0;
        if (!input_ended) {
            // A short read gives fewer samples than were asked for; a result of zero or less marks
            // the input as ended for good.
            int64_t got = wav_input_read(wav, bytes.data(), 2 * wanted);
            if (got > 0)
                count = static_cast<uint32_t>(got / 2);
            else
                input_ended = true;
        }
        // Once the input has ended, count is 0 and the encoder is called with no samples.
        convert_samples(bytes.data(), samples.data(), count);

        uint32_t out_bytes = 0;
        ret = IIS_xHEAACEnc_EncodeFrame(encoder, samples.data(), count, output.data(), &out_bytes,
                                        output_buffer_size, &info);
        if (ret) {
            fprintf(stderr, "Encode frame failed, ret %d\n", ret);
            return 1;
        }
        int32_t state = 0;
        ret = IIS_xHEAACEnc_GetEncoderState(encoder, &state);
        if (ret) {
            fprintf(stderr, "Unable to get encoder state, ret %d\n", ret);
            return 1;
        }
        // When a call with no samples gives no output, the flushing calls with null input repeat
        // until output appears or the encoder reports that it is flushed.
        while (out_bytes == 0 && count == 0 && state != IIS_XHEAACENC_STATE_FLUSHED) {
            ret = IIS_xHEAACEnc_EncodeFrame(encoder, nullptr, 0, output.data(), &out_bytes, output_buffer_size, &info);
            if (ret) {
                fprintf(stderr, "Flush encoder failed, ret %d\n", ret);
                return 1;
            }
            ret = IIS_xHEAACEnc_GetEncoderState(encoder, &state);
            if (ret) {
                fprintf(stderr, "Unable to get encoder state, ret %d\n", ret);
                return 1;
            }
        }
        // Output keeps the loop going even after the input has ended, so flushing goes on until a
        // round gives nothing.
        if (out_bytes > 0) {
            if (fwrite(output.data(), 1, out_bytes, out) != out_bytes) {
                perror(output_name);
                return 1;
            }
            continue;
        }
        // Samples taken with no output yet mean that the encoder is still filling its frame.
        if (count > 0) continue;
        break;
    }

    // Asked before the reader is closed, since wav is not used after closing.
    bool input_failed = wav_input_failed(wav);
    bytes = {};
    samples = {};
    // Cleared before fclose, so a failing close is not followed by a second one in the destructor.
    r.out = nullptr;
    if (fclose(out) != 0) {
        perror(output_name);
        return 1;
    }
    r.wav = nullptr;
    wav_input_close(wav);
    // A loudness handle exists only when loudness data was imported; an export run never reaches
    // encode.
    if (r.loudness) {
        IIS_xHEAACEnc_LoudnessHandle loudness = r.loudness;
        r.loudness = nullptr;
        int ret = IIS_xHEAACEnc_Loudness_Delete(loudness);
        if (ret) {
            fprintf(stderr, "Unable to delete loudness, ret %d\n", ret);
            return 1;
        }
    }
    r.encoder = nullptr;
    int ret = IIS_xHEAACEnc_Delete(encoder);
    if (ret) {
        fprintf(stderr, "Unable to delete encoder, ret %d\n", ret);
        return 1;
    }
    // What was read before a failure is encoded and flushed, but the run did not succeed.
    if (input_failed) return read_failed(input_name);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    int32_t bitrate = 64000;
    // A negative value selects constant bitrate with the -r value. A loudness of 0 means none was
    // given and is checked below.
    int32_t vbr = -1;
    float live_loudness = 0.0f;
    const char* export_path = nullptr;
    const char* import_path = nullptr;

    // A leading '-' hands operands back in order, so options may follow them whatever
    // POSIXLY_CORRECT says.
    const char* operands[2] = {};
    int operand_count = 0;
    auto take_operand = [&](const char* operand) {
        if (operand_count < 2) operands[operand_count++] = operand;  // further operands are ignored
    };
    int ch;
    while ((ch = getopt(argc, argv, "-r:v:l:e:i:")) != -1) {
        switch (ch) {
        case 1: take_operand(optarg); break;
        case 'r': bitrate = atoi(optarg); break;
        case 'v': vbr = atoi(optarg); break;
        case 'l': live_loudness = static_cast<float>(atof(optarg)); break;
        case 'e': export_path = optarg; break;
        case 'i': import_path = optarg; break;
        default: print_usage(argv[0]); return 1;
        }
    }
    for (int i = optind; i < argc; ++i) take_operand(argv[i]);  // those after "--"
    // An export run needs only the input; encoding needs both the input and the output.
    if (operand_count < (export_path ? 1 : 2)) {
        print_usage(argv[0]);
        return 1;
    }
    const char* input_name = operands[0];
    // In an export run any second operand is ignored.
    const char* output_name = export_path ? nullptr : operands[1];

    run_resources r;
    wav_input* wav = r.wav = wav_input_open(input_name);
    if (!wav) {
        fprintf(stderr, "Unable to open wav file %s\n", input_name);
        return 1;
    }
    // Opening can succeed while a read has already failed.
    if (wav_input_failed(wav)) return read_failed(input_name);
    int32_t format = 0, channels = 0, sample_rate = 0, bits_per_sample = 0;
    if (!wav_input_query(wav, &format, &channels, &sample_rate, &bits_per_sample, nullptr)) {
        fprintf(stderr, "Bad wav file %s\n", input_name);
        return 1;
    }
    // Format tag 1 is integer PCM in WAV.
    if (format != 1) {
        fprintf(stderr, "Unsupported WAV format %d\n", format);
        return 1;
    }
    if (bits_per_sample != 16) {
        fprintf(stderr, "Unsupported WAV sample depth %d\n", bits_per_sample);
        return 1;
    }
    if (channels != 1 && channels != 2) {
        fprintf(stderr, "Unsupported WAV channels %d\n", channels);
        return 1;
    }
    int32_t channel_mode = channels;

    // When both -e and -i are given, the export runs and the program returns without encoding.
    if (export_path || import_path) {
        IIS_xHEAACEnc_LoudnessSettings settings{};
        settings.sample_rate = sample_rate;
        settings.channel_mode = channel_mode;
        int ret = IIS_xHEAACEnc_Loudness_Open(&r.loudness, &settings);
        if (ret) {
            fprintf(stderr, "Unable to create loudness handle, ret %d\n", ret);
            return 1;
        }
        if (export_path) {
            return measure_and_export_loudness(r.wav, input_name, sample_rate, channels, r.loudness, export_path);
        }
        if (int status = import_loudness(r.loudness, import_path)) return status;
    } else if (live_loudness == 0.0f) {
        fprintf(stderr, "Must specify live loudness or import a loudness file\n");
        return -1;
    } else if (live_loudness < -31.0f || live_loudness > -10.0f) {
        fprintf(stderr, "Loudness out of range, must be between -31.0 and -10.0\n");
        return -1;
    }

    // r.config holds whatever the open left, so the destructor releases it on any later return.
    int ret = IIS_xHEAACEnc_Config_Open(&r.config, sample_rate, channel_mode);
    IIS_xHEAACEnc_ConfigHandle config = r.config;
    if (ret) {
        fprintf(stderr, "Unable to open config, ret %d\n", ret);
        return 1;
    }
    int32_t bitrate_mode;
    // The bitrate is set only in constant-bitrate mode. VBR mode 0 maps to 7, and modes 1 to 6
    // pass through as they are.
    if (vbr < 0) {
        bitrate_mode = 0;
        ret = IIS_xHEAACEnc_Config_AddParamValueInt(config, 30, bitrate);
        if (ret) {
            fprintf(stderr, "Unable to set bitrate, ret %d\n", ret);
            return 1;
        }
    } else if (vbr == 0) {
        bitrate_mode = 7;  // the library's number for variable-bitrate mode 0
    } else if (vbr <= 6) {
        bitrate_mode = vbr;
    } else {
        fprintf(stderr, "Unsupported VBR mode %d (supporting modes 0-6)\n", vbr);
        return 1;
    }

    struct {
        int32_t param, value;
        const char* what;
    } const settings[] = {
        {20, bitrate_mode, "bitrate mode"}, {10, 42, "AOT"},           {100, 4, "transport format"},
        {160, 0, "stream ID"},              {110, 1, "RAP occurrence"}, {120, 1000, "RAP interval"},
    };
    // Each setting is added in table order, and its label names it in any failure.
    for (const auto& s : settings) {
        ret = IIS_xHEAACEnc_Config_AddParamValueInt(config, s.param, s.value);
        if (ret) {
            fprintf(stderr, "Unable to set %s, ret %d\n", s.what, ret);
            return 1;
        }
    }
    // Imported data goes in as the loudness handle; otherwise the live loudness, already checked
    // to lie in [-31, -10], goes in as a float.
    if (import_path) {
        ret = IIS_xHEAACEnc_Config_AddParamValuePointer(config, 427, r.loudness);
        if (ret) {
            fprintf(stderr, "Unable to set loudness handle, ret %d\n", ret);
            return 1;
        }
    } else {
        ret = IIS_xHEAACEnc_Config_AddParamValueFloat(config, 1400, live_loudness);
        if (ret) {
            fprintf(stderr, "Unable to set live loudness, ret %d\n", ret);
            return 1;
        }
    }
    ret = IIS_xHEAACEnc_Config_Finalize(config);
    // The status is compared as unsigned, so negative values fail: -1 becomes the largest unsigned
    // value, which is over 99999. Values from 0 to 99999 pass.
    if (static_cast<unsigned>(ret) > 99999) {
        fprintf(stderr, "Unable to finalize config, ret %d\n", ret);
        return 1;
    }
    ret = IIS_xHEAACEnc_Open(&r.encoder, config);
    IIS_xHEAACEnc_Handle encoder = r.encoder;
    if (ret) {
        fprintf(stderr, "Unable to initialize the encoder, ret %d\n", ret);
        return 1;
    }
    int32_t frame_size = 0;
    // The frame size sets the first buffer sizes in encode.
    ret = IIS_xHEAACEnc_GetParam(encoder, 280, value_type_int, &frame_size, sizeof frame_size);
    if (ret) {
        fprintf(stderr, "Unable to get the frame size, ret %d\n", ret);
        return 1;
    }
    // The configuration is released once the encoder is open; it is cleared first so the
    // destructor does not release it again.
    r.config = nullptr;
    ret = IIS_xHEAACEnc_Config_Delete(config);
    if (ret) {
        fprintf(stderr, "Unable to delete config handle, ret %d\n", ret);
        return 1;
    }

    // The output is opened only after the encoder is ready, so no failure before this point leaves
    // an output file.
    r.out = fopen(output_name, "wb");
    if (!r.out) {
        perror(output_name);
        return 1;
    }
    return encode(r, input_name, output_name, channels, frame_size);
}
