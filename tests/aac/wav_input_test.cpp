// The WAV reader on crafted chunk layouts, on files and on pipes, and on WAV files written by sox
// and ffmpeg.
#include "wav_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "process.h"

using testsupport::TempDir;

namespace {

// Packs v as four little-endian bytes, the byte order of every RIFF length and 'fmt ' field built
// below.
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
std::string le16(uint16_t v) { return le32(v).substr(0, 2); }
// chunk writes the true body length, while chunk_len lets a case state a length that differs from
// the bytes that follow.
std::string chunk(const std::string& tag, const std::string& body) { return tag + le32(static_cast<uint32_t>(body.size())) + body; }
std::string chunk_len(const std::string& tag, uint32_t length, const std::string& body) { return tag + le32(length) + body; }

// Builds the 16-byte 'fmt ' body, with byte rate and block align derived from the other fields;
// for example, 2 channels of 16 bits at 48000 give 192000 and 4.
std::string fmt_body(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits)
{
    return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
           le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits);
}
std::string fmt_pcm(uint16_t channels = 2, uint32_t rate = 48000) { return chunk("fmt ", fmt_body(1, channels, rate, 16)); }
// Builds a 0xFFFE 'fmt ' whose sub-format code is sub_format; the resize then cuts the body to
// size bytes or pads it with zeros, so size 24 gives a chunk too short to hold the sub-format.
std::string extensible(uint32_t sub_format, size_t size = 40)
{
    std::string body = fmt_body(0xFFFE, 2, 44100, 16) + le16(22) + le16(16) + le32(3) + le32(sub_format) +
                       "\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
    body.resize(size);
    return chunk("fmt ", body);
}
std::string riff(const std::string& body) { return chunk("RIFF", "WAVE" + body); }
std::string riff_len(uint32_t length, const std::string& body) { return chunk_len("RIFF", length, "WAVE" + body); }

// Eight nonzero sample bytes, and a tail that shows up in Outcome::data only when the reader reads
// past the data chunk.
const std::string samples = "\x01\x02\x03\x04\x05\x06\x07\x08";
const std::string trailer = "TRAILING";

struct Outcome {
    bool usable;
    int32_t format, channels, rate;
    uint32_t data_length;
    bool streamed;
    // usable is what wav_input_query returned; the other fields are what it filled in.
    std::string data;  // everything the reader hands out
};

// Reads in blocks of three bytes by default so that reads end partway through the data (8 bytes
// come as 3, 3, 2); the loop stops at the first result of 0 or less.
Outcome read_all(const std::string& path, uint32_t block = 3)
{
    Outcome o{};
    wav_input* wav = wav_input_open(path.c_str());
    if (!wav) throw std::runtime_error("open failed");
    int32_t bits = 0;
    o.usable = wav_input_query(wav, &o.format, &o.channels, &o.rate, &bits, &o.data_length);
    o.streamed = wav->streamed != 0;
    std::vector<char> buf(block);
    for (int64_t n; (n = wav_input_read(wav, buf.data(), block)) > 0;) o.data.append(buf.data(), static_cast<size_t>(n));
    wav_input_close(wav);
    return o;
}

// The same bytes through a named pipe: the reader sees an input that cannot seek.
Outcome read_all_from_pipe(const TempDir& dir, const std::string& bytes)
{
    std::string fifo = dir.file("pipe");
    // mkfifo fails if the path exists, and a test may call this more than once in the same
    // directory.
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        for (size_t off = 0; off < bytes.size();) {
            ssize_t w = write(fd, bytes.data() + off, bytes.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        close(fd);
    });
    Outcome o = read_all(fifo);
    writer.join();
    return o;
}

struct Case {
    const char* name;
    std::string bytes;
    Outcome file;                 // what a regular file gives
    bool pipe_differs = false;    // the pipe outcome is given separately
    Outcome pipe{};
};

std::vector<Case> cases()
{
    // As the cases expect, a RIFF length of 0 or 0x7FFF0000 makes the reader stream to the end of
    // input, trailer included, while 0x7FFEFFFF is taken as a real length; a data length of 0 also
    // streams.
    std::string canonical = riff(fmt_pcm() + chunk("data", samples));
    return {
        {"canonical", canonical + trailer, {true, 1, 2, 48000, 8, false, samples}},
        {"riff length 0", riff_len(0, fmt_pcm() + chunk("data", samples)) + trailer,
         {true, 1, 2, 48000, 8, true, samples + trailer}},
        {"riff length 0x7FFF0000", riff_len(0x7FFF0000, fmt_pcm() + chunk("data", samples)) + trailer,
         {true, 1, 2, 48000, 8, true, samples + trailer}},
        {"riff length 0x7FFEFFFF is known", riff_len(0x7FFEFFFF, fmt_pcm() + chunk("data", samples)) + trailer,
         {true, 1, 2, 48000, 8, false, samples}},
        {"data length 0", riff_len(0x7FFEFFFF, fmt_pcm() + chunk_len("data", 0, samples)),
         {true, 1, 2, 48000, 0, true, samples}},
        {"extensible pcm", riff(extensible(1) + chunk("data", samples)), {true, 1, 2, 44100, 8, false, samples}},
        {"extensible float", riff(extensible(3) + chunk("data", samples)), {true, 3, 2, 44100, 8, false, samples}},
        {"extensible shorter than 28", riff(extensible(1, 24) + chunk("data", samples)),
         {true, 0xFFFE, 2, 44100, 0, false, ""}},
        // On a pipe the skips that cannot be made leave bytes behind that read as chunk lengths.
        {"fmt of 14 bytes", riff(chunk("fmt ", fmt_body(1, 2, 48000, 16).substr(0, 14)) + chunk("data", samples)),
         {false, 0, 0, 0, 0, false, ""}, true, {false, 0, 0, 0, 0, true, ""}},
        {"odd LIST with pad byte", riff(fmt_pcm() + chunk("LIST", "abc") + std::string(1, '\0') + chunk("data", samples)),
         {true, 1, 2, 48000, 0, false, ""}},
        {"odd LIST without pad", riff(fmt_pcm() + chunk("LIST", "abc") + chunk("data", samples)),
         {true, 1, 2, 48000, 8, false, samples}},
        {"fmt behind data", riff(chunk("data", samples) + fmt_pcm(1, 22050)), {true, 1, 1, 22050, 8, false, samples},
         true, {false, 0, 0, 0, 8, false, samples}},
        {"later data replaces earlier", riff(fmt_pcm() + chunk("data", "AB") + chunk("data", samples)),
         {true, 1, 2, 48000, 8, false, samples}, true, {true, 1, 2, 48000, 2, false, "AB"}},
        {"two RIFF chunks", riff(fmt_pcm(1, 8000)) + riff(chunk("data", samples)),
         {true, 1, 1, 8000, 8, false, samples}},
        {"sub-chunk longer than the rest", riff(fmt_pcm() + chunk_len("LIST", 1000, "xx") + chunk("data", samples)),
         {true, 1, 2, 48000, 0, false, ""}},
        {"no RIFF at all", chunk("JUNK", "abcd") + samples, {false, 0, 0, 0, 0, false, ""}, true,
         {false, 0, 0, 0, 0, true, ""}},
        {"empty input", "", {false, 0, 0, 0, 0, false, ""}},
    };
}

// Each case runs twice, once from a regular file and once through a pipe.
class WavInputCases : public ::testing::TestWithParam<Case> {};

void expect_outcome(const Outcome& got, const Outcome& want)
{
    EXPECT_EQ(got.usable, want.usable);
    EXPECT_EQ(got.format, want.format);
    EXPECT_EQ(got.channels, want.channels);
    EXPECT_EQ(got.rate, want.rate);
    EXPECT_EQ(got.data_length, want.data_length);
    EXPECT_EQ(got.streamed, want.streamed);
    EXPECT_EQ(got.data, want.data);
}

TEST_P(WavInputCases, FromFile)
{
    TempDir dir;
    testsupport::write_file(dir.file("in.wav"), GetParam().bytes);
    expect_outcome(read_all(dir.file("in.wav")), GetParam().file);
}

TEST_P(WavInputCases, FromPipe)
{
    TempDir dir;
    const Case& c = GetParam();
    // Cases without pipe_differs must give the same outcome from a pipe as from a file.
    expect_outcome(read_all_from_pipe(dir, c.bytes), c.pipe_differs ? c.pipe : c.file);
}

// The case name becomes the test name, with every character that is not a letter or digit turned
// into an underscore.
INSTANTIATE_TEST_SUITE_P(Layouts, WavInputCases, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(WavInput, MissingFileGivesNoReader)
{
    EXPECT_EQ(wav_input_open("/nonexistent/dir/x.wav"), nullptr);
}

TEST(WavInput, QueryReportsWhatIsLeftAndZeroReadChangesNothing)
{
    TempDir dir;
    testsupport::write_file(dir.file("in.wav"), riff(fmt_pcm() + chunk("data", samples)));
    wav_input* wav = wav_input_open(dir.file("in.wav").c_str());
    ASSERT_NE(wav, nullptr);
    char buf[8];
    // A zero-byte read returns 0, and after 3 of the 8 bytes the query reports the 5 that remain;
    // null pointers are accepted for the fields not wanted.
    EXPECT_EQ(wav_input_read(wav, buf, 0), 0);
    EXPECT_EQ(wav_input_read(wav, buf, 3), 3);
    uint32_t left = 0;
    EXPECT_TRUE(wav_input_query(wav, nullptr, nullptr, nullptr, nullptr, &left));
    EXPECT_EQ(left, 5u);
    wav_input_close(wav);
}

TEST(WavInput, ReadErrorIsToldApartFromTheEnd)
{
    TempDir dir;
    // More data than the stream buffers, so that later reads reach the descriptor.
    testsupport::write_file(dir.file("in.wav"), riff(fmt_pcm() + chunk("data", std::string(65536, 'x'))));
    wav_input* wav = wav_input_open(dir.file("in.wav").c_str());
    ASSERT_NE(wav, nullptr);
    std::vector<char> buf(65536);
    ASSERT_EQ(wav_input_read(wav, buf.data(), 2), 2);
    EXPECT_FALSE(wav_input_failed(wav));
    // Swap the descriptor under the stream for a directory: the next read fails with EISDIR.
    int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    // dup2 replaces the descriptor under the reader's FILE, so the buffered bytes stay and only
    // the later reads fail.
    ASSERT_GE(dup2(dirfd, fileno(wav->file)), 0);
    close(dirfd);
    // Fewer bytes than asked come back, and wav_input_failed tells this apart from a plain end of
    // data.
    EXPECT_LT(wav_input_read(wav, buf.data(), 65534), 65534);
    EXPECT_TRUE(wav_input_failed(wav));
    wav_input_close(wav);
}

// WAV files from real tools: the reader finds their format and hands out exactly their samples.
TEST(WavInput, FilesFromSoxAndFfmpeg)
{
    TempDir dir;
    struct Made {
        std::string command;
        int channels, rate;
    };
    std::vector<Made> made = {
        {"sox -n -b 16 -r 44100 -c 1 OUT synth 0.5 sine 440", 1, 44100},
        {"sox -n -b 16 -r 48000 -c 2 OUT synth 0.5 sine 440 sine 660", 2, 48000},
        {"ffmpeg -v error -f lavfi -i sine=f=300:r=44100:d=0.5 -ac 2 -c:a pcm_s16le -y OUT", 2, 44100},
        {"ffmpeg -v error -f lavfi -i sine=f=300:r=48000:d=0.5 -ac 1 -metadata title=Song -metadata artist=Someone "
         "-c:a pcm_s16le -y OUT",
         1, 48000},
    };
    for (size_t i = 0; i < made.size(); ++i) {
        std::string wav = dir.file("made" + std::to_string(i) + ".wav");
        std::string cmd = made[i].command;
        // OUT stands for the output path and is replaced before the command runs.
        cmd.replace(cmd.find("OUT"), 3, wav);
        auto r = testsupport::shell(cmd);
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
        // ffmpeg's own s16le decode of the same file gives the bytes that the reader must hand
        // out.
        auto pcm = testsupport::shell("ffmpeg -v error -i " + wav + " -f s16le -");
        ASSERT_EQ(pcm.status, 0) << pcm.err;
        for (bool pipe : {false, true}) {
            // Files are read in 4096-byte blocks; the pipe path uses read_all's default block of
            // 3.
            Outcome o = pipe ? read_all_from_pipe(dir, testsupport::read_file(wav)) : read_all(wav, 4096);
            EXPECT_TRUE(o.usable) << cmd;
            EXPECT_EQ(o.format, 1) << cmd;
            EXPECT_EQ(o.channels, made[i].channels) << cmd;
            EXPECT_EQ(o.rate, made[i].rate) << cmd;
            EXPECT_EQ(o.data.size(), pcm.out.size()) << cmd << (pipe ? " (pipe)" : "");
            EXPECT_TRUE(o.data == pcm.out) << cmd << (pipe ? " (pipe)" : "");
        }
    }
}

}  // namespace
