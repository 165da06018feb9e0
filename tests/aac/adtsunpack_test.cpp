// adtsunpack run as a user would, on AAC streams made by ffmpeg at test time; the audio is
// compared with ffmpeg's own decode of the same stream.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fdk-aac/aacdecoder_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "process.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string program = PROGRAM_ADTSUNPACK;

uint32_t get_le(const std::string& b, size_t at, int size)
{
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

std::vector<int16_t> samples_of(const std::string& bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<int16_t>(get_le(bytes, 2 * i, 2));
    return s;
}

void ffmpeg(std::vector<std::string> args)
{
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
}

// A test signal of a fixed length, encoded to AAC-LC by ffmpeg. Perceptual noise substitution
// is off: it makes each decoder draw its own random noise, and the decoders could not be compared.
void make_stream(const std::string& path, const std::string& muxer, int rate, int channels,
                 const std::string& source)
{
    std::string exprs;
    if (source == "sweep")
        exprs = channels == 1 ? "0.5*sin(2*PI*(50*t+1200*t*t))"
                              : "0.5*sin(2*PI*(50*t+1200*t*t))|0.4*sin(2*PI*(90*t+700*t*t))";
    else
        exprs = channels == 1 ? "0.3*(2*random(0)-1)" : "0.3*(2*random(0)-1)|0.25*(2*random(1)-1)";
    ffmpeg({"-f", "lavfi", "-i",
            "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) + ":d=1.7", "-c:a", "aac",
            "-aac_pns", "0", "-b:a", "128k", "-f", muxer, path});
}

struct FrameInfo {
    int frame_size = -1;  // samples per channel
    int channels = -1;
    int output_delay = -1;
};

struct WholeDecode {
    FrameInfo info;     // as the library reports it at the first frame
    size_t frames = 0;  // decoded
    size_t errors = 0;
    std::string pcm;    // 16-bit little-endian, the output delay dropped as the program drops it
};

// The decoder library given a whole stream at once, read the way the program reads it.
WholeDecode decode_at_once(std::string data, bool loas)
{
    HANDLE_AACDECODER dec = aacDecoder_Open(loas ? TT_MP4_LOAS : TT_MP4_ADTS, 1);
    std::vector<INT_PCM> pcm(16384);
    WholeDecode d;
    size_t skip = 0;
    UCHAR* buf[1] = {reinterpret_cast<UCHAR*>(data.data())};
    UINT size[1] = {static_cast<UINT>(data.size())};
    UINT valid = size[0];
    while (valid > 0) {
        if (aacDecoder_Fill(dec, buf, size, &valid) != AAC_DEC_OK)
            break;
        AAC_DECODER_ERROR err;
        while ((err = aacDecoder_DecodeFrame(dec, pcm.data(), 16384, 0)) != AAC_DEC_NOT_ENOUGH_BITS) {
            if (err != AAC_DEC_OK) {
                d.errors++;
                continue;
            }
            if (d.frames++ == 0) {
                CStreamInfo* s = aacDecoder_GetStreamInfo(dec);
                d.info = {s->frameSize, s->numChannels, static_cast<int>(s->outputDelay)};
                skip = size_t(d.info.output_delay) * d.info.channels;
            }
            for (size_t i = 0; i < size_t(d.info.frame_size) * d.info.channels; i++) {
                if (skip > 0) {
                    skip--;
                    continue;
                }
                d.pcm += char(pcm[i] & 0xff);
                d.pcm += char((pcm[i] >> 8) & 0xff);
            }
        }
    }
    aacDecoder_Close(dec);
    return d;
}

FrameInfo first_frame_info(const std::string& path, bool loas)
{
    return decode_at_once(read_file(path), loas).info;
}

struct Wav {
    uint32_t rate, channels, byte_rate, block_align, bits, data_length;
    std::string data;
};

Wav parse_wav(const std::string& b)
{
    EXPECT_GE(b.size(), 44u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(get_le(b, 4, 4), b.size() - 8);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(get_le(b, 16, 4), 16u);
    EXPECT_EQ(get_le(b, 20, 2), 1u);
    EXPECT_EQ(b.substr(36, 4), "data");
    return {get_le(b, 24, 4), get_le(b, 22, 2), get_le(b, 28, 4), get_le(b, 32, 2),
            get_le(b, 34, 2), get_le(b, 40, 4), b.substr(44)};
}

template <typename Sample>
double snr_db(const std::vector<Sample>& test, const std::vector<Sample>& ref)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < test.size() && i < ref.size(); i++) {
        signal += double(ref[i]) * ref[i];
        noise += (double(test[i]) - ref[i]) * (double(test[i]) - ref[i]);
    }
    return noise == 0 ? 999 : 10 * std::log10(signal / noise);
}

struct StreamCase {
    const char* muxer;  // "adts" or "latm"
    int rate, channels;
    const char* source;
};

std::string case_name(const testing::TestParamInfo<StreamCase>& info)
{
    const StreamCase& c = info.param;
    return std::string(c.muxer) + "_" + std::to_string(c.rate) + "_" +
           (c.channels == 1 ? "mono" : "stereo") + "_" + c.source;
}

class RealStream : public testing::TestWithParam<StreamCase> {};

TEST_P(RealStream, DecodesLikeFfmpegMinusDecoderDelay)
{
    if (!testsupport::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not available";
    const StreamCase& c = GetParam();
    bool loas = std::string(c.muxer) == "latm";
    TempDir dir;
    std::string in = dir.file(loas ? "in.loas" : "in.aac");
    std::string out = dir.file("out.wav");
    ASSERT_NO_FATAL_FAILURE(make_stream(in, c.muxer, c.rate, c.channels, c.source));
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-i", in, "-f", "s16le", dir.file("ref.raw")}));
    std::vector<int16_t> ref = samples_of(read_file(dir.file("ref.raw")));

    auto r = run({program, in, out});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    std::string bytes = read_file(out);
    Wav wav = parse_wav(bytes);
    EXPECT_EQ(wav.rate, uint32_t(c.rate));
    EXPECT_EQ(wav.channels, uint32_t(c.channels));
    EXPECT_EQ(wav.bits, 16u);
    EXPECT_EQ(wav.block_align, 2u * c.channels);
    EXPECT_EQ(wav.byte_rate, 2u * c.channels * c.rate);
    EXPECT_EQ(wav.data_length, bytes.size() - 44);

    // Every frame is decoded, and the decoder's delay is dropped from the front.
    int delay = first_frame_info(in, loas).output_delay;
    ASSERT_GT(delay, 0);
    size_t per_channel = ref.size() / c.channels;
    ASSERT_GT(per_channel, size_t(delay));
    EXPECT_EQ(wav.data_length, 2 * c.channels * (per_channel - delay));

    // With the delay gone the output lines up with ffmpeg's decode sample for sample.
    std::vector<int16_t> got = samples_of(wav.data);
    EXPECT_GE(snr_db(got, ref), 60.0);
}

INSTANTIATE_TEST_SUITE_P(Streams, RealStream,
                         testing::Values(StreamCase{"adts", 44100, 1, "sweep"},
                                         StreamCase{"adts", 44100, 2, "noise"},
                                         StreamCase{"adts", 48000, 1, "noise"},
                                         StreamCase{"adts", 48000, 2, "sweep"},
                                         StreamCase{"latm", 44100, 1, "noise"},
                                         StreamCase{"latm", 48000, 2, "sweep"}),
                         case_name);

// ADTS frames of a short real stream, cut apart by their length fields.
std::vector<std::string> split_adts(const std::string& d)
{
    std::vector<std::string> frames;
    size_t i = 0;
    while (i + 7 <= d.size()) {
        size_t len = ((d[i + 3] & 0x03u) << 11) | (uint32_t(uint8_t(d[i + 4])) << 3) |
                     (uint8_t(d[i + 5]) >> 5);
        frames.push_back(d.substr(i, len));
        i += len;
    }
    return frames;
}

std::string join(const std::vector<std::string>& frames, size_t from, size_t to)
{
    std::string s;
    for (size_t i = from; i < to; i++)
        s += frames[i];
    return s;
}

std::string with_frame_length(std::string header, uint32_t length)
{
    header[3] = char((header[3] & 0xfc) | ((length >> 11) & 0x03));
    header[4] = char((length >> 3) & 0xff);
    header[5] = char((header[5] & 0x1f) | ((length & 0x07) << 5));
    return header;
}

// One "Decode failed: %x" line; the code itself is the library's.
bool is_one_decode_failure(const std::string& err)
{
    const std::string prefix = "Decode failed: ";
    if (err.size() < prefix.size() + 2 || err.compare(0, prefix.size(), prefix) != 0 ||
        err.back() != '\n')
        return false;
    std::string code = err.substr(prefix.size(), err.size() - prefix.size() - 1);
    return code.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Damaged : public testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::have_tool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg not available";
        ASSERT_NO_FATAL_FAILURE(make_stream(dir.file("clip.aac"), "adts", 48000, 2, "sweep"));
        frames = split_adts(read_file(dir.file("clip.aac")));
        ASSERT_GT(frames.size(), 40u);
        header = frames[5].substr(0, 7);
    }

    // The WAV adtsunpack makes of these bytes, or "none" when it makes no file.
    std::string decode(const std::string& bytes, const std::string& name, testsupport::Result* r)
    {
        std::string in = dir.file(name);
        std::string out = dir.file("out.wav");
        std::remove(out.c_str());
        write_file(in, bytes);
        *r = run({program, in, out});
        return file_exists(out) ? read_file(out) : "none";
    }

    TempDir dir;
    std::vector<std::string> frames;
    std::string header;
};

TEST_F(Damaged, CutOrStrayInputKeepsWhatCameBefore)
{
    struct Case {
        const char* what;
        std::string input;
        std::string err;
        size_t good_frames;  // the output equals the decode of this many whole frames; 0: no file
    };
    std::vector<Case> cases = {
        {"empty", "", "", 0},
        {"short non-ADTS", "abc", "", 0},
        {"no sync byte", "RIFF\x24\x01\x02\x03WAVEfmt ", "Not an ADTS packet\n", 0},
        {"sync nibble missing", "\xff\xe1" + header.substr(2), "Not an ADTS packet\n", 0},
        {"frame length 0 first", with_frame_length(header, 0) + join(frames, 0, 12),
         "Partial packet\n", 0},
        {"header-only frame", with_frame_length(header, 7), "", 0},
        {"last frame cut short", join(frames, 0, 10) + frames[10].substr(0, 50),
         "Partial packet\n", 10},
        {"frame length 6", join(frames, 0, 3) + with_frame_length(header, 6) + join(frames, 3, 12),
         "Partial packet\n", 3},
        {"junk after frames", join(frames, 0, 10) + "junk and more junk", "Not an ADTS packet\n",
         10},
    };
    for (size_t k = 1; k <= 6; k++)
        cases.push_back({"trailing bytes", join(frames, 0, 10) + frames[10].substr(0, k), "", 10});

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.input.size()) + " bytes");
        testsupport::Result r, ref;
        std::string wav = decode(c.input, "in.aac", &r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        if (c.good_frames == 0) {
            EXPECT_EQ(wav, "none");
            continue;
        }
        std::string expected = decode(join(frames, 0, c.good_frames), "ref.aac", &ref);
        ASSERT_EQ(ref.status, 0);
        EXPECT_EQ(parse_wav(expected).data_length, expected.size() - 44);
        EXPECT_EQ(wav, expected);
    }
}

TEST_F(Damaged, DecodingResumesAfterBadFrame)
{
    testsupport::Result clean_run;
    std::vector<int16_t> clean = samples_of(decode(join(frames, 0, frames.size()), "clean.aac",
                                                   &clean_run).substr(44));
    const std::string& bad = frames[20];
    std::string body = bad.substr(7);
    std::string random_body = body;
    for (size_t i = 0; i < random_body.size(); i++)
        random_body[i] = char((i * 151 + 7) % 256);

    struct Case {
        const char* what;
        std::string replacement;  // stands in for frame 20
        size_t lost_frames;
    } cases[] = {
        {"zeroed payload", bad.substr(0, 7) + std::string(body.size(), '\0'), 1},
        {"0xff payload", bad.substr(0, 7) + std::string(body.size(), '\xff'), 1},
        {"scrambled payload", bad.substr(0, 7) + random_body, 1},
        {"header-only frame before it", with_frame_length(header, 7) + bad, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::Result r;
        std::string input = join(frames, 0, 20) + c.replacement + join(frames, 21, frames.size());
        std::string wav = decode(input, "in.aac", &r);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(is_one_decode_failure(r.err)) << r.err;
        ASSERT_NE(wav, "none");
        Wav w = parse_wav(wav);
        EXPECT_EQ(w.data_length, wav.size() - 44);
        std::vector<int16_t> got = samples_of(w.data);
        ASSERT_EQ(got.size() + c.lost_frames * 1024 * 2, clean.size());
        // Ten frames after the damage the output is the clean stream's again.
        size_t tail = (frames.size() - 31) * 1024 * 2;
        std::vector<int16_t> got_tail(got.end() - tail, got.end());
        std::vector<int16_t> clean_tail(clean.end() - tail, clean.end());
        EXPECT_EQ(got_tail, clean_tail);
    }
}

TEST_F(Damaged, LoasChosenByCaseSensitiveSubstring)
{
    ASSERT_NO_FATAL_FAILURE(make_stream(dir.file("clip.loas"), "latm", 48000, 2, "sweep"));
    std::string loas = read_file(dir.file("clip.loas"));
    testsupport::Result r;
    std::string expected = decode(loas, "clip.loas", &r);
    ASSERT_EQ(r.status, 0);
    ASSERT_NE(expected, "none");
    EXPECT_GT(parse_wav(expected).data_length, 0u);

    struct Case {
        const char* name;
        std::string err;
        bool decoded;
    } cases[] = {
        {"clip.loas.mp4", "", true},
        {"x.loasy", "", true},
        {"CLIP.LOAS", "Not an ADTS packet\n", false},
        {"clip.Loas", "Not an ADTS packet\n", false},
        {"clip.aac", "Not an ADTS packet\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string wav = decode(loas, c.name, &r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(wav, c.decoded ? expected : "none");
    }
    // An empty LOAS input is no stream at all.
    std::string wav = decode("", "empty.loas", &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(wav, "none");
}

TEST(CommandLine, ArgumentAndPathErrors)
{
    TempDir dir;
    std::string in = dir.file("in.aac");
    write_file(in, "");
    std::string usage = program + " in.aac out.wav\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, usage},
        {{in}, usage},
        {{dir.file("missing.aac"), dir.file("out.wav")},
         dir.file("missing.aac") + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(dir.file("out.wav")));
    }
}

TEST(CommandLine, OutputThatCannotBeCreated)
{
    if (!testsupport::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    std::string in = dir.file("in.aac");
    ASSERT_NO_FATAL_FAILURE(make_stream(in, "adts", 44100, 1, "sweep"));
    std::string out = dir.file("no/such/dir/out.wav");
    auto r = run({program, in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, out + ": No such file or directory\n");
}

// A pipe can't go back to the header: the provisional one stays and nothing is added behind the
// samples.
TEST(CommandLine, OutputToPipeKeepsProvisionalHeader)
{
    if (!testsupport::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    std::string in = dir.file("in.aac");
    ASSERT_NO_FATAL_FAILURE(make_stream(in, "adts", 48000, 2, "sweep"));
    auto file_run = run({program, in, dir.file("out.wav")});
    ASSERT_EQ(file_run.status, 0);
    std::string file = read_file(dir.file("out.wav"));

    auto r = run({program, in, "/dev/stdout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.size(), file.size());
    EXPECT_EQ(get_le(r.out, 4, 4), 36u);
    EXPECT_EQ(get_le(r.out, 40, 4), 0u);
    EXPECT_EQ(r.out.substr(8, 32), file.substr(8, 32));
    EXPECT_TRUE(r.out.substr(44) == file.substr(44));
}

// A failed read of the input or a failed write of the WAV ends with the system's text for the
// path and status 1.
TEST(CommandLine, ReadAndWriteFailures)
{
    if (!testsupport::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_stream(dir.file("in.aac"), "adts", 48000, 2, "sweep"));
    ASSERT_NO_FATAL_FAILURE(make_stream(dir.file("in.loas"), "latm", 48000, 2, "sweep"));
    ASSERT_EQ(mkdir(dir.file("dir.aac").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("dir.loas").c_str(), 0700), 0);
    struct Case {
        std::string in, out, err;
    } cases[] = {
        {dir.file("in.aac"), "/dev/full", "/dev/full: No space left on device\n"},
        {dir.file("in.loas"), "/dev/full", "/dev/full: No space left on device\n"},
        {dir.file("dir.aac"), dir.file("out.wav"), dir.file("dir.aac") + ": Is a directory\n"},
        {dir.file("dir.loas"), dir.file("out.wav"), dir.file("dir.loas") + ": Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " to " + c.out);
        auto r = run({program, c.in, c.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(dir.file("out.wav")));
    }
}

// A write that fails part way (here at the file size limit) keeps what was decoded before it, in
// a WAV whose header counts exactly the bytes that are in the file.
TEST(CommandLine, WriteFailureKeepsWhatWasWritten)
{
    if (!testsupport::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    std::string in = dir.file("in.aac");
    ASSERT_NO_FATAL_FAILURE(make_stream(in, "adts", 48000, 2, "sweep"));
    ASSERT_EQ(run({program, in, dir.file("whole.wav")}).status, 0);
    std::string whole = read_file(dir.file("whole.wav"));

    std::string out = dir.file("cut.wav");
    auto r = testsupport::shell("trap '' XFSZ; ulimit -f 64; exec " + program + " " + in + " " + out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, out + ": File too large\n");
    std::string cut = read_file(out);
    ASSERT_LT(cut.size(), whole.size());
    Wav w = parse_wav(cut);
    EXPECT_EQ(w.data_length, cut.size() - 44);
    EXPECT_GT(w.data.size(), 0u);
    EXPECT_TRUE(w.data == whole.substr(44, w.data.size()));
}

struct LoasFrame {
    size_t offset, size;
    bool has_config;  // carries its own stream configuration (useSameStreamMux 0)
};

// The frames of a LOAS stream, cut apart by their sync word and length.
std::vector<LoasFrame> split_loas(const std::string& d)
{
    std::vector<LoasFrame> frames;
    for (size_t i = 0; i + 3 < d.size();) {
        if (uint8_t(d[i]) != 0x56 || (uint8_t(d[i + 1]) & 0xe0) != 0xe0) {
            ADD_FAILURE() << "no LOAS sync at " << i;
            break;
        }
        size_t size = 3 + ((size_t(uint8_t(d[i + 1]) & 0x1f) << 8) | uint8_t(d[i + 2]));
        frames.push_back({i, size, (uint8_t(d[i + 3]) & 0x80) == 0});
        i += size;
    }
    return frames;
}

// The frame of a LOAS stream that holds the byte at offset.
size_t loas_frame_at(const std::vector<LoasFrame>& frames, size_t offset)
{
    size_t k = 0;
    while (k + 1 < frames.size() && frames[k + 1].offset <= offset)
        k++;
    return k;
}

// Whether standard error holds nothing but "Decode failed: %x" lines.
bool only_decode_failures(const std::string& err)
{
    for (size_t line = 0, next; line < err.size(); line = next + 1) {
        next = err.find('\n', line);
        if (!is_one_decode_failure(err.substr(line, next == std::string::npos ? next : next + 1 - line)))
            return false;
    }
    return true;
}

std::vector<double> channel_of(const std::vector<int16_t>& pcm, size_t channels, size_t channel)
{
    std::vector<double> x;
    for (size_t i = channel; i < pcm.size(); i += channels)
        x.push_back(pcm[i]);
    return x;
}

// What of a signal lies mostly below the lowest line that the decoder fills with noise (line 160
// of 1024: 3.75 kHz at 48 kHz, 1.9 kHz on the 24 kHz core under SBR): two passes of a 16-sample
// moving average, whose response has its first zero at 3 kHz.
std::vector<double> low_band(std::vector<double> x)
{
    const size_t length = 16;
    for (int pass = 0; pass < 2; pass++) {
        double sum = 0;
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            sum += x[i] - (i >= length ? x[i - length] : 0);
            y[i] = sum / length;
        }
        x = y;
    }
    return x;
}

// Audio that is the clean decode's but for the noise the decoder filled in, which a decoder that
// lost data draws from another point of its random sequence: below the noise-filled lines the
// waveform is the clean one's, sample for sample; above them each frame carries the clean frame's
// energy.
void expect_like_clean(const std::vector<int16_t>& got, const std::vector<int16_t>& clean,
                       size_t channels, size_t frame_size)
{
    ASSERT_EQ(got.size(), clean.size());
    for (size_t c = 0; c < channels; c++) {
        SCOPED_TRACE("channel " + std::to_string(c));
        std::vector<double> x = channel_of(got, channels, c), y = channel_of(clean, channels, c);
        std::vector<double> x_low = low_band(x), y_low = low_band(y);
        // About 50 dB when the two line up; one sample off gives about 34.
        EXPECT_GE(snr_db(x_low, y_low), 40.0);
        double worst_db = 0;
        size_t worst_frame = 0;
        for (size_t f = 0; (f + 1) * frame_size <= x.size(); f++) {
            double high_got = frame_size, high_clean = frame_size;  // a floor of 1 LSB rms
            for (size_t i = f * frame_size; i < (f + 1) * frame_size; i++) {
                high_got += (x[i] - x_low[i]) * (x[i] - x_low[i]);
                high_clean += (y[i] - y_low[i]) * (y[i] - y_low[i]);
            }
            double db = std::abs(10 * std::log10(high_got / high_clean));
            if (db > worst_db) {
                worst_db = db;
                worst_frame = f;
            }
        }
        EXPECT_LE(worst_db, 1.0) << "frame " << worst_frame << " of the compared stretch";
    }
}

// A damaged stretch of a LOAS stream costs the frames it touches and those up to the next random
// access point, plus at most two: only there is the stream configuration repeated and does a
// frame not depend on the one before, so only there can the decoder take up the stream again.
// Once the decoder has faded back in from there, the audio is the clean stream's, lined up from
// the end.
TEST(DamagedLoas, LosesOnlyUpToTheNextRandomAccessPoint)
{
    const std::string music = "/usr/share/games/asc/music/machine_wars.mp3";
    if (!testsupport::have_tool("ffmpeg") || !file_exists(music))
        GTEST_SKIP() << "ffmpeg or the asc-music recording not available";
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-ss", "30", "-t", "10", "-i", music, "-ar", "48000", "-ac", "2",
                                    "-c:a", "pcm_s16le", dir.file("music.wav")}));
    auto enc = run({PROGRAM_LOASPACK, "-l", "-23", dir.file("music.wav"), dir.file("clean.loas")});
    ASSERT_EQ(enc.status, 0) << enc.err;
    std::string clean = read_file(dir.file("clean.loas"));
    std::vector<LoasFrame> frames = split_loas(clean);
    ASSERT_GT(frames.size(), 200u);
    FrameInfo info = first_frame_info(dir.file("clean.loas"), true);
    ASSERT_GT(info.frame_size, 0);
    const size_t frame_bytes = 2 * size_t(info.frame_size) * info.channels;

    auto decode = [&](const std::string& bytes, testsupport::Result* r) {
        write_file(dir.file("in.loas"), bytes);
        std::remove(dir.file("out.wav").c_str());
        *r = run({program, dir.file("in.loas"), dir.file("out.wav")});
        return file_exists(dir.file("out.wav")) ? read_file(dir.file("out.wav")).substr(44) : "";
    };
    testsupport::Result r;
    std::string clean_pcm = decode(clean, &r);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.err, "");
    enum Kind { flip, scramble, cut };
    struct Case {
        const char* what;
        Kind kind;
        int permille;  // the damage starts in the middle of the frame this far into the stream
        bool before_access_point = false;  // or three frames ahead of the next access point from there
    } cases[] = {
        {"one byte flipped", flip, 210},     {"one byte flipped", flip, 530},
        {"one byte flipped", flip, 850},     {"300 bytes scrambled", scramble, 320},
        {"300 bytes scrambled", scramble, 710}, {"777 bytes cut out", cut, 130},
        {"777 bytes cut out", cut, 620},
        // Damage that ends in the frame before an access point: a decoder that searches the damage
        // for a sync word can take one there for the start of a frame, follow its length field and
        // pass over that point.
        {"777 bytes cut out before an access point", cut, 250, true},
        {"777 bytes cut out before an access point", cut, 800, true},
    };
    for (const Case& c : cases) {
        size_t frame = frames.size() * c.permille / 1000;
        if (c.before_access_point) {
            while (frame < frames.size() && !frames[frame].has_config)
                frame++;
            ASSERT_LT(frame, frames.size());
            frame -= 3;
        }
        SCOPED_TRACE(std::string(c.what) + " in frame " + std::to_string(frame));
        size_t at = frames[frame].offset + frames[frame].size / 2;
        size_t length = c.kind == flip ? 1 : c.kind == scramble ? 300 : 777;
        std::string damaged = clean;
        if (c.kind == cut)
            damaged.erase(at, length);
        for (size_t i = 0; c.kind != cut && i < length; i++)
            damaged[at + i] = c.kind == flip ? char(~damaged[at + i]) : char((i * 151 + 7) % 256);
        size_t first = loas_frame_at(frames, at), last = loas_frame_at(frames, at + length - 1);
        size_t resume = last + 1;
        while (resume < frames.size() && !frames[resume].has_config)
            resume++;

        std::string pcm = decode(damaged, &r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(only_decode_failures(r.err)) << r.err;
        ASSERT_LE(pcm.size(), clean_pcm.size());
        ASSERT_EQ((clean_pcm.size() - pcm.size()) % frame_bytes, 0u);
        size_t lost = (clean_pcm.size() - pcm.size()) / frame_bytes;
        EXPECT_LE(lost, resume - first + 2) << "touched " << first << "-" << last << ", next access point " << resume;
        size_t tail = (frames.size() - std::min(frames.size(), resume + 10)) * frame_bytes;
        ASSERT_GT(tail, 0u);
        expect_like_clean(samples_of(pcm.substr(pcm.size() - tail)),
                          samples_of(clean_pcm.substr(clean_pcm.size() - tail)), info.channels,
                          info.frame_size);
    }
}

struct ReadEndCase {
    const char* name;
    const char* encoder;  // "loaspack" or "ffmpeg"
    std::vector<std::string> options;
    bool config_frame;  // the frame to cut: one that repeats the configuration, else one whose
                        // payload length takes two bytes
};

void PrintTo(const ReadEndCase& c, std::ostream* os) { *os << c.name; }

class CleanLoas : public testing::TestWithParam<ReadEndCase> {};

// A clean LOAS stream decodes whole wherever the program's 10240-byte reads end in it. fdk-aac
// reports a sync error when its input ends inside the mux fields at the start of a frame (in one
// that repeats the stream configuration: in the configuration's extension or the payload length;
// in another: inside a payload length of two bytes or more), and with xHE-AAC it then loses every
// frame up to the next configuration. Zero bytes ahead of the stream, which the program drops as
// one damaged stretch, move the end of the first read across the first bytes of the chosen frame.
TEST_P(CleanLoas, DecodesEveryFrameWhereverAReadEnds)
{
    const std::string music = "/usr/share/games/asc/music/machine_wars.mp3";
    if (!testsupport::have_tool("ffmpeg") || !file_exists(music))
        GTEST_SKIP() << "ffmpeg or the asc-music recording not available";
    const ReadEndCase& c = GetParam();
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-ss", "60", "-t", "4", "-i", music, "-ar", "44100", "-ac", "2",
                                    "-c:a", "pcm_s16le", dir.file("music.wav")}));
    std::vector<std::string> encode;
    if (std::string(c.encoder) == "loaspack") {
        encode = {PROGRAM_LOASPACK, "-l", "-23"};
        encode.insert(encode.end(), c.options.begin(), c.options.end());
        encode.insert(encode.end(), {dir.file("music.wav"), dir.file("whole.loas")});
        auto enc = run(encode);
        ASSERT_EQ(enc.status, 0) << enc.err;
    } else {
        encode = {"-i", dir.file("music.wav")};
        encode.insert(encode.end(), c.options.begin(), c.options.end());
        encode.insert(encode.end(), {"-c:a", "aac", "-f", "latm", dir.file("whole.loas")});
        ASSERT_NO_FATAL_FAILURE(ffmpeg(encode));
    }
    std::string whole = read_file(dir.file("whole.loas"));
    std::vector<LoasFrame> frames = split_loas(whole);
    size_t cut = 1;
    while (cut < frames.size() && (c.config_frame ? !frames[cut].has_config
                                                  : frames[cut].has_config || frames[cut].size < 300))
        cut++;
    ASSERT_LT(cut + 4, frames.size());
    // The stream up to a few frames past the cut frame, short enough to go to the decoder library
    // in one fill: that decode is the reference.
    std::string stream = whole.substr(0, frames[cut + 4].offset);
    WholeDecode reference = decode_at_once(stream, true);
    ASSERT_EQ(reference.frames, cut + 4);
    ASSERT_EQ(reference.errors, 0u);

    for (size_t at = 1; at <= 32; at++) {
        SCOPED_TRACE("a read ends " + std::to_string(at) + " bytes into frame " + std::to_string(cut));
        size_t end = frames[cut].offset + at;
        std::string padding((10240 - end % 10240) % 10240, '\0');
        write_file(dir.file("in.loas"), padding + stream);
        auto r = run({program, dir.file("in.loas"), dir.file("out.wav")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, padding.empty() ? "" : "Decode failed: 1001\n");
        EXPECT_TRUE(read_file(dir.file("out.wav")).substr(44) == reference.pcm);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, CleanLoas,
    testing::Values(ReadEndCase{"loaspack_config", "loaspack", {}, true},
                    ReadEndCase{"loaspack_128k_config", "loaspack", {"-r", "128000"}, true},
                    ReadEndCase{"loaspack_128k_long_length", "loaspack", {"-r", "128000"}, false},
                    ReadEndCase{"ffmpeg_config", "ffmpeg", {"-b:a", "128k"}, true},
                    ReadEndCase{"ffmpeg_long_length", "ffmpeg", {"-b:a", "128k"}, false},
                    ReadEndCase{"ffmpeg_mono_config", "ffmpeg", {"-ac", "1", "-b:a", "64k"}, true}),
    [](const testing::TestParamInfo<ReadEndCase>& info) { return std::string(info.param.name); });

// The frames of a LOAS stream that hold a false sync word: the bytes 0x56 0xE0-0xFF inside a frame,
// whose 13-bit length ends exactly where a real frame starts. A clean stream's chain of frames
// passes over them; only damage makes a reader look for a frame in there.
std::vector<size_t> frames_with_false_syncs(const std::string& d, const std::vector<LoasFrame>& frames)
{
    std::vector<bool> starts(d.size() + 1);
    for (const LoasFrame& f : frames)
        starts[f.offset] = true;
    std::vector<size_t> found;
    for (size_t k = 0; k < frames.size(); k++) {
        for (size_t p = frames[k].offset + 1; p + 3 <= frames[k].offset + frames[k].size; p++) {
            if (uint8_t(d[p]) != 0x56 || (uint8_t(d[p + 1]) & 0xe0) != 0xe0)
                continue;
            size_t end = p + 3 + ((size_t(uint8_t(d[p + 1]) & 0x1f) << 8) | uint8_t(d[p + 2]));
            if (end < starts.size() && starts[end]) {
                found.push_back(k);
                break;
            }
        }
    }
    return found;
}

struct SweepStream {
    const char* name;
    bool independent;  // every frame decodes on its own (AAC-LC); else frames depend on the one
                       // before, up to the next random access point (xHE-AAC)
};

void PrintTo(const SweepStream& s, std::ostream* os) { *os << s.name; }

class LoasDamageSweep : public testing::TestWithParam<SweepStream> {
protected:
    void make(const std::string& path)
    {
        const std::string name = GetParam().name;
        const std::string music = "/usr/share/games/asc/music/machine_wars.mp3";
        if (name == "loaspack_sine") {
            ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i",
                                            "sine=frequency=440:duration=10,aeval=val(0)|val(0)*0.5:c=stereo",
                                            "-ar", "48000", "-ac", "2", dir.file("in.wav")}));
            auto enc = run({PROGRAM_LOASPACK, "-l", "-20", dir.file("in.wav"), path});
            ASSERT_EQ(enc.status, 0) << enc.err;
        } else if (name == "loaspack_music_128k") {
            ASSERT_NO_FATAL_FAILURE(ffmpeg({"-ss", "30", "-t", "60", "-i", music, "-ar", "48000", "-ac", "2",
                                            "-c:a", "pcm_s16le", dir.file("in.wav")}));
            auto enc = run({PROGRAM_LOASPACK, "-l", "-23", "-r", "128000", dir.file("in.wav"), path});
            ASSERT_EQ(enc.status, 0) << enc.err;
        } else {
            ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=120:c=pink:a=0.2:seed=1", "-c:a",
                                            "aac", "-b:a", "128k", "-f", "latm", path}));
        }
    }

    // The PCM that adtsunpack makes of a LOAS stream.
    std::string decode(const std::string& bytes, testsupport::Result* r)
    {
        write_file(dir.file("in.loas"), bytes);
        std::remove(dir.file("out.wav").c_str());
        *r = run({program, dir.file("in.loas"), dir.file("out.wav")});
        return file_exists(dir.file("out.wav")) ? read_file(dir.file("out.wav")).substr(44) : "";
    }

    TempDir dir;
};

// Damage costs the frames it touches and, where frames depend on the one before, those up to the
// next random access point, plus at most two: never the frames that a false sync word's length
// would swallow. Each case decodes a stretch of the stream from a random access point a few frames
// ahead of the damage to a few frames past the point where decoding is due to take up again.
TEST_P(LoasDamageSweep, LosesOnlyTheFramesDue)
{
    const std::string music = "/usr/share/games/asc/music/machine_wars.mp3";
    if (!testsupport::have_tool("ffmpeg") || !file_exists(music))
        GTEST_SKIP() << "ffmpeg or the asc-music recording not available";
    ASSERT_NO_FATAL_FAILURE(make(dir.file("whole.loas")));
    const std::string whole = read_file(dir.file("whole.loas"));
    const std::vector<LoasFrame> frames = split_loas(whole);
    ASSERT_GT(frames.size(), 200u);

    enum Kind { bit_flip, cut, scramble };
    struct Damage {
        std::string what;
        Kind kind;
        size_t at, length;
        uint8_t bits = 0;  // flipped by a bit flip; 0 for one chosen at random
    };
    std::vector<Damage> damages;
    std::vector<size_t> spots = frames_with_false_syncs(whole, frames);
    // These streams hold 1, 3 and 3 of them; a stream without any would test nothing here.
    EXPECT_FALSE(spots.empty());
    for (size_t k : spots) {
        // The lowest bit of the length: the frame no longer ends where the next one starts.
        for (size_t j : {k - 1, k})
            damages.push_back({"length of frame " + std::to_string(j) + " (false sync word in frame " +
                                   std::to_string(k) + ")",
                               bit_flip, frames[j].offset + 2, 1, 0x01});
    }
    // A frame that carries the configuration, 64 bytes shorter or longer: given to the decoder as
    // it stands, it would cost every frame up to the next configuration.
    for (size_t k = frames.size() / 3, found = 0; k < frames.size() && found < 2; k++) {
        if (frames[k].has_config) {
            damages.push_back({"length of frame " + std::to_string(k) + ", which carries the configuration",
                               bit_flip, frames[k].offset + 2, 1, 0x40});
            found++;
        }
    }
    std::mt19937 random(20);
    for (int i = 0; i < 12; i++) {
        Kind kind = Kind(i % 3);
        size_t at = whole.size() / 20 + random() % (whole.size() * 9 / 10);
        size_t length = kind == bit_flip ? 1 : kind == cut ? 1 + random() % 2000 : 1 + random() % 1000;
        const char* names[] = {"bit flipped", "bytes cut out", "bytes scrambled"};
        damages.push_back({std::to_string(length) + " " + names[kind] + " at " + std::to_string(at), kind, at,
                           length});
    }

    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        size_t first = loas_frame_at(frames, d.at), last = loas_frame_at(frames, d.at + d.length - 1);
        size_t resume = last + 1;
        while (!GetParam().independent && resume < frames.size() && !frames[resume].has_config)
            resume++;
        size_t from = first < 3 ? 0 : first - 3;
        while (from > 0 && !frames[from].has_config)
            from--;
        size_t to = std::min(frames.size(), resume + 8);
        size_t start = frames[from].offset;
        size_t end = to < frames.size() ? frames[to].offset : whole.size();
        std::string clean = whole.substr(start, end - start);
        std::string damaged = clean;
        size_t at = d.at - start;
        if (d.kind == bit_flip)
            damaged[at] = char(damaged[at] ^ (d.bits ? d.bits : 1 << (random() % 8)));
        else if (d.kind == cut)
            damaged.erase(at, d.length);
        else
            for (size_t i = at; i < at + d.length; i++)
                damaged[i] = char(random());

        testsupport::Result r;
        std::string clean_pcm = decode(clean, &r);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.err, "");
        size_t frame_bytes = clean_pcm.size() / (to - from - 1);  // the decoder's delay is under a frame
        std::string pcm = decode(damaged, &r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(only_decode_failures(r.err)) << r.err;
        if (d.bits) {
            EXPECT_NE(r.err, "") << "dropped bytes go unreported";
        }
        ASSERT_LE(pcm.size(), clean_pcm.size());
        size_t lost = (clean_pcm.size() - pcm.size() + frame_bytes / 2) / frame_bytes;
        EXPECT_LE(lost, resume - first + 2) << "touched " << first << "-" << last << ", decoding due from "
                                            << resume;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LoasDamageSweep,
                         testing::Values(SweepStream{"loaspack_sine", false},
                                         SweepStream{"loaspack_music_128k", false},
                                         SweepStream{"ffmpeg_latm_noise", true}),
                         [](const testing::TestParamInfo<SweepStream>& info) { return std::string(info.param.name); });

// Bytes that are no LOAS frame, around whole frames or on their own, are dropped and reported
// once a stretch; the status stays 0, and every whole frame is decoded.
TEST(LoasFraming, BytesOutsideFramesAreDroppedAndReported)
{
    if (!testsupport::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(make_stream(dir.file("clip.loas"), "latm", 48000, 2, "sweep"));
    const std::string stream = read_file(dir.file("clip.loas"));
    const std::vector<LoasFrame> frames = split_loas(stream);
    ASSERT_GT(frames.size(), 40u);
    auto decode = [&](const std::string& bytes, testsupport::Result* r) {
        write_file(dir.file("x.loas"), bytes);
        std::remove(dir.file("out.wav").c_str());
        *r = run({program, dir.file("x.loas"), dir.file("out.wav")});
        return file_exists(dir.file("out.wav")) ? read_file(dir.file("out.wav")) : "none";
    };
    testsupport::Result r;
    const std::string all_frames = decode(stream, &r);
    ASSERT_EQ(r.err, "");
    const LoasFrame& last = frames.back();
    // Noise goes in after a frame that reuses the configuration: its payload length bears out its
    // length where no sync word follows.
    size_t noise_at = 20;
    while (frames[noise_at - 1].has_config)
        noise_at++;
    const std::string all_but_last = decode(stream.substr(0, last.offset), &r);

    std::mt19937 random(7);
    std::string noise(50000, '\0');
    for (char& c : noise)
        c = char(random());
    const std::string reported = "Decode failed: 1001\n";
    struct Case {
        const char* what;
        std::string input;
        std::string err;
        std::string wav;
    } cases[] = {
        {"50 KB of noise", noise, reported, "none"},
        {"50 KB of zeros", std::string(50000, '\0'), reported, "none"},
        {"two bytes", "\x56\xe0", reported, "none"},
        {"10 zero bytes after the last frame", stream + std::string(10, '\0'), reported, all_frames},
        {"0xff fill after the last frame", stream + std::string(300, '\xff'), reported, all_frames},
        {"one byte after the last frame", stream + "x", reported, all_frames},
        {"zeros ahead of the first frame", std::string(999, '\0') + stream, reported, all_frames},
        {"the last frame cut short", stream.substr(0, stream.size() - 5), reported, all_but_last},
        {"noise between the frames", stream.substr(0, frames[noise_at].offset) + noise.substr(0, 3000) +
                                         stream.substr(frames[noise_at].offset), reported, all_frames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string wav = decode(c.input, &r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(wav == c.wav) << wav.size() << " bytes, not " << c.wav.size();
    }
}

}  // namespace
