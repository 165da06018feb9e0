// The WAV writer: header layout, data length bookkeeping and byte order.
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "process.h"
#include "wav_output.h"

using testsupport::read_file;
using testsupport::TempDir;

namespace {

// Packs the low 32 bits of v into four bytes, least significant first, so 36 gives the bytes 0x24,
// 0, 0, 0 on any host.
std::string le32(uint32_t v)
{
    return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}

// Keeps only the low 16 bits of v, least significant byte first; callers pass 16-bit values
// widened to uint32_t.
std::string le16(uint32_t v)
{
    return {char(v & 0xff), char((v >> 8) & 0xff)};
}

// The header as the RIFF/WAVE format lays it out, spelled out byte by byte so that the
// comparison does not depend on the host's byte order.
std::string expected_header(uint32_t data_length, uint16_t channels, uint32_t rate,
                            uint32_t byte_rate, uint16_t block_align)
{
    // The first size field counts everything after its own 8 bytes: 36 header bytes plus the data,
    // so a bare header gives 36 and 10 data bytes give 46. The fmt chunk has a fixed length of 16,
    // format tag 1 and 16 bits per sample.
    return "RIFF" + le32(data_length + 36) + "WAVE" + "fmt " + le32(16) + le16(1) +
           le16(channels) + le32(rate) + le32(byte_rate) + le16(block_align) + le16(16) + "data" +
           le32(data_length);
}

TEST(WavOutput, OpenThenCloseLeavesBareHeader)
{
    // byte_rate and block_align are given as literals rather than computed, so the writer is
    // checked against independent numbers: 44100 Hz stereo gives 44100 × 2 × 2 = 176400 and 4.
    struct Case {
        int32_t rate, channels;
        uint32_t byte_rate;
        uint16_t block_align;
    } cases[] = {
        {44100, 2, 176400, 4},
        {8000, 1, 16000, 2},
        {48000, 2, 192000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        TempDir dir;
        std::string path = dir.file("out.wav");
        wav_output* w = wav_output_open(path.c_str(), c.rate, 16, c.channels);
        ASSERT_NE(w, nullptr);
        wav_output_close(w);
        std::string bytes = read_file(path);
        // Stops the case before the content comparison when the file is not exactly one 44-byte
        // header.
        ASSERT_EQ(bytes.size(), 44u);
        EXPECT_EQ(bytes, expected_header(0, uint16_t(c.channels), uint32_t(c.rate), c.byte_rate,
                                         c.block_align));
        EXPECT_EQ(bytes.substr(4, 4), le32(36));
    }
}

TEST(WavOutput, WritesAreAppendedAndCountedInHeader)
{
    TempDir dir;
    std::string path = dir.file("out.wav");
    wav_output* w = wav_output_open(path.c_str(), 44100, 16, 2);
    ASSERT_NE(w, nullptr);
    const unsigned char first[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const unsigned char second[4] = {0xf7, 0xf8, 0xf9, 0xfa};
    wav_output_write(w, first, 6);
    wav_output_write(w, second, 0);  // changes nothing
    wav_output_write(w, second, 4);
    wav_output_close(w);

    std::string bytes = read_file(path);
    // Six plus four data bytes after the 44-byte header; the zero-length write must add nothing.
    ASSERT_EQ(bytes.size(), 54u);
    EXPECT_EQ(bytes.substr(0, 44), expected_header(10, 2, 44100, 176400, 4));
    EXPECT_EQ(bytes.substr(4, 4), le32(46));
    // Offset 40 holds the data chunk length, which must be the sum of all writes, 6 + 0 + 4 = 10.
    EXPECT_EQ(bytes.substr(40, 4), le32(10));
    EXPECT_EQ(bytes.substr(44), std::string("\x01\x02\x03\x04\x05\x06\xf7\xf8\xf9\xfa", 10));
}

TEST(WavOutput, OddLengthGetsNoPadByte)
{
    TempDir dir;
    std::string path = dir.file("out.wav");
    wav_output* w = wav_output_open(path.c_str(), 8000, 16, 1);
    ASSERT_NE(w, nullptr);
    // Three data bytes, an odd count: the file must be exactly 47 bytes, with data length 3 and
    // nothing after the data.
    wav_output_write(w, "abc", 3);
    wav_output_close(w);
    std::string bytes = read_file(path);
    EXPECT_EQ(bytes, expected_header(3, 1, 8000, 16000, 2) + "abc");
}

TEST(WavOutput, UncreatableFileGivesNoWriter)
{
    TempDir dir;
    std::string path = dir.file("missing/out.wav");
    // Reset so the check below sees the value left by the failed open, not an earlier one.
    errno = 0;
    EXPECT_EQ(wav_output_open(path.c_str(), 44100, 16, 2), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A failed open must not leave a partial file behind.
    EXPECT_FALSE(testsupport::file_exists(path));
}

// A stream that can't take the bytes: the writer says so, with the system's reason.
TEST(WavOutput, FailedWritesAreReported)
{
    // On Linux /dev/full opens normally but every write that reaches it fails with ENOSPC.
    wav_output* writer = wav_output_open("/dev/full", 48000, 16, 2);
    ASSERT_NE(writer, nullptr);
    std::string small(10, 'x'), large(1 << 16, 'y');
    EXPECT_TRUE(wav_output_write(writer, small.data(), 10));  // still in the stream's buffer
    errno = 0;
    // 64 KiB cannot stay in the stream's buffer, so this write reaches the device and must fail
    // with errno ENOSPC.
    EXPECT_FALSE(wav_output_write(writer, large.data(), static_cast<int32_t>(large.size())));
    EXPECT_EQ(errno, ENOSPC);
    errno = 0;
    // Closing must report failure too, again with ENOSPC, since the 10 buffered bytes still cannot
    // be written.
    EXPECT_FALSE(wav_output_close(writer));
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
