// blockdump on real PAL and NTSC streams made by ffmpeg; the hex is checked against xxd.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "dv_fixture.h"
#include "process.h"

using namespace dvtest;
using testsupport::read_file;
using testsupport::run;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Printed between frames. With its newline a separator takes 25 bytes, and the size check in the
// real-stream test counts that once per frame boundary.
const std::string separator = "------------------------";

// Splits on newlines. A final newline adds no empty line, and empty text gives no lines, which the
// empty and short-input cases count on.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Builds the counters prefix of a dump line, zero-padded to 4, 3 and 3 digits: counters(7, 1, 2)
// gives "0007/001/002 :". Larger values print in full, e.g. "10000/1666/000 :", as WideCounters
// checks.
std::string counters(long block, long group, long frame)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04ld/%03ld/%03ld :", block, group, frame);
    return buf;
}

// xxd's plain hex of each 80-byte block, laid out as a dump line's byte columns.
std::vector<std::string> xxd_columns(const std::string& path)
{
    // With -p and -c 80, xxd prints each 80-byte block as one line of 160 hex digits, with no
    // offset or text column.
    auto r = run({"xxd", "-p", "-c", "80", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> columns;
    for (const auto& hex : lines_of(r.out)) {
        std::string col;
        // i counts hex digits, so i == 80 falls after the 40th byte. The column is 40 "xx "
        // groups, then "| ", then 40 more, 242 characters including the trailing space.
        for (size_t i = 0; i < hex.size(); i += 2) {
            if (i == 80)
                col += "| ";
            col += hex.substr(i, 2) + " ";
        }
        columns.push_back(col);
    }
    return columns;
}

// args is taken by value so the program path can be put first without touching the caller's list.
std::string dump(const std::string& bytes, std::vector<std::string> args = {})
{
    args.insert(args.begin(), PROGRAM_BLOCKDUMP);
    testsupport::RunOptions options;
    options.input = bytes;
    // An empty input comes from /dev/null rather than from empty piped text.
    options.input_from_null = bytes.empty();
    auto r = run(args, options);
    // Every call expects success and an empty standard error, so a failed run shows in the calling
    // test.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
}

class BlockdumpReal : public ::testing::TestWithParam<tv_system> {};

// Every line exactly, from xxd's hex and the frame layout: separators at each frame's first
// block, block and group counted within the frame.
TEST_P(BlockdumpReal, DumpsEveryBlockWithFrameCounters)
{
    if (!have_ffmpeg() || !testsupport::have_tool("xxd"))
        GTEST_SKIP() << "ffmpeg or xxd not available";
    const tv_system& sys = GetParam();
    TempDir dir;
    std::string path = make_dv(dir, "in.dv", sys, "testsrc", 1000);
    std::string bytes = read_file(path);
    auto hex = xxd_columns(path);
    // Assumes the fixture holds whole blocks. A short last block would make xxd print one more,
    // shorter line, and the next check would fail.
    size_t blocks = bytes.size() / block_size;
    ASSERT_EQ(hex.size(), blocks);

    std::vector<std::string> expected;
    for (size_t k = 0; k < blocks; ++k) {
        // For block k this gives its place in the frame and its frame number. Its group is the
        // place divided by 6, so place 13 is in group 2.
        size_t in_frame = k % sys.frame_blocks(), frame = k / sys.frame_blocks();
        // A separator goes before each frame's first block except the very first, so n frames give
        // n - 1 separators.
        if (k > 0 && in_frame == 0)
            expected.push_back(separator);
        expected.push_back(counters(in_frame, in_frame / 6, frame) + hex[k]);
    }
    std::string out = dump(bytes);
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], expected[i]) << "line " << i;
    // 14 characters of counters plus the 242-character hex column.
    EXPECT_EQ(lines[0].size(), 256u);
    EXPECT_EQ(out.back(), '\n');
    // Each block line takes 257 bytes with its newline, and each separator 25. The frame count is
    // exact only because the fixture holds whole frames.
    EXPECT_EQ(out.size(), blocks * 257 + (blocks / sys.frame_blocks() - 1) * 25);

    // Arguments change nothing.
    EXPECT_EQ(dump(bytes, {"-h", path}), out);
}

// Instances are named Pal when the parameter has 12 sequences, Ntsc otherwise.
INSTANTIATE_TEST_SUITE_P(Systems, BlockdumpReal, ::testing::Values(pal, ntsc),
                         [](const auto& info) { return std::string(info.param.sequences == 12 ? "Pal" : "Ntsc"); });

// Where the stream starts and ends decides which headers are seen.
TEST(Blockdump, CutAndOffsetStreams)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    std::string pal_dv = read_file(make_dv(dir, "pal.dv", pal, "testsrc", 1000));
    std::string ntsc_dv = read_file(make_dv(dir, "ntsc.dv", ntsc, "testsrc", 1000));
    const size_t pf = pal.frame_blocks(), nf = ntsc.frame_blocks();

    // The first case keeps one frame, one more block and 40 bytes. The 40 bytes make no line, so
    // pf + 1 block lines and one separator give pf + 2 lines. The offset cases count their partial
    // first frame as frame 0 from block 0, and frame 1 starts at the next frame's first block.
    struct Case {
        const char* what;
        std::string input;
        size_t lines;
        std::vector<std::pair<long, std::string>> at;  // line index (negative: from the end), its counters
    } cases[] = {
        {"cut mid-block after a frame start", pal_dv.substr(0, (pf + 1) * block_size + 40), pf + 2,
         {{-3, counters(pf - 1, (pf - 1) / 6, 0)}, {-2, separator}, {-1, counters(0, 0, 1)}}},
        {"PAL from sequence 3", pal_dv.substr(3 * 150 * block_size), pal_dv.size() / block_size - 450 + pal_dv.size() / pal.frame_bytes() - 1,
         {{0, counters(0, 0, 0)}, {pf - 451, counters(pf - 451, (pf - 451) / 6, 0)}, {pf - 450, separator},
          {pf - 449, counters(0, 0, 1)}}},
        {"NTSC from sequence 1", ntsc_dv.substr(150 * block_size), ntsc_dv.size() / block_size - 150 + ntsc_dv.size() / ntsc.frame_bytes() - 1,
         {{nf - 151, counters(nf - 151, (nf - 151) / 6, 0)}, {nf - 150, separator}, {nf - 149, counters(0, 0, 1)}}},
        {"starting one block in: no frame is ever seen", pal_dv.substr(block_size), pal_dv.size() / block_size - 1,
         {{-1, counters(pal_dv.size() / block_size - 2, (pal_dv.size() / block_size - 2) / 6, 0)}}},
        {"empty", "", 0, {}},
        {"less than a block", pal_dv.substr(0, 79), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lines = lines_of(dump(c.input));
        ASSERT_EQ(lines.size(), c.lines);
        for (const auto& [index, text] : c.at) {
            // A negative index counts from the end, so -1 is the last line.
            const std::string& line = lines[index < 0 ? lines.size() + index : index];
            // Only the counters prefix is compared here; the real-stream test checks the hex.
            EXPECT_EQ(line.substr(0, text.size()), text) << "line " << index;
        }
    }
}

// Counters past their printed width grow wider instead of being cut.
TEST(Blockdump, WideCounters)
{
    // A block that starts 0x1f 0x07 and is otherwise zero is taken as a frame start, as the
    // separators counted below show. Each frame is that block followed by five zero blocks.
    std::string frame_start(block_size, '\0');
    frame_start[0] = 0x1f;
    frame_start[1] = 0x07;
    std::string six_block_frames;
    for (int i = 0; i < 1001; ++i)
        six_block_frames += frame_start + std::string(5 * block_size, '\0');

    // With no frame start anywhere, every block stays in frame 0. The last one is block 10000 in
    // group 10000 / 6 = 1666, both wider than their padding.
    auto no_headers = lines_of(dump(std::string(10001 * block_size, '\0')));
    ASSERT_EQ(no_headers.size(), 10001u);
    EXPECT_EQ(no_headers.back().substr(0, 17), "10000/1666/000 :0");

    auto many_frames = lines_of(dump(six_block_frames));
    // 1001 frames of 6 block lines give 6006 lines, plus 1000 separators. The last line is block
    // 5, group 0, frame 1000.
    ASSERT_EQ(many_frames.size(), 1001u * 6 + 1000);
    EXPECT_EQ(many_frames.back().substr(0, 17), "0005/000/1000 :00");
}

// A pipe that delivers blocks in pieces dumps the same as one that delivers them whole.
TEST(Blockdump, PipeInPiecesMatchesWholeInput)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    std::string path = make_dv(dir, "in.dv", ntsc, "testsrc", 1000);
    // The file reaches blockdump as 100 bytes (one block and 20 bytes), a pause, 30 zero bytes, a
    // pause and then the rest, so reads end inside blocks.
    auto r = testsupport::shell("{ head -c 100 '" + path + "'; sleep 0.3; head -c 30 /dev/zero; sleep 0.3; tail -c +101 '" +
                                path + "'; } | '" PROGRAM_BLOCKDUMP "'");
    EXPECT_EQ(r.status, 0);
    std::string bytes = read_file(path);
    // The expected dump is of the same bytes delivered whole: the file with 30 zero bytes inserted
    // after byte 100.
    std::string expected = dump(bytes.substr(0, 100) + std::string(30, '\0') + bytes.substr(100));
    // Compared with == so a mismatch reports only a size, not both dumps.
    EXPECT_TRUE(r.out == expected) << "output of " << r.out.size() << " bytes differs";
}

// A read error is no end of the input: the blocks before it are dumped and reach the output, then
// the run fails with the system's text.
TEST(Blockdump, ReadErrorsFailTheRun)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    const std::string path = make_dv(dir, "in.dv", ntsc, "testsrc", 1000);
    const std::string bytes = read_file(path);
    const std::string adir = dir.file("adir");
    ASSERT_EQ(testsupport::shell("mkdir '" + adir + "'").status, 0);
    // The text expected when the fault shim makes standard input fail.
    const std::string failed = "blockdump: cannot read standard input: Input/output error\n";

    struct Case {
        const char* what;
        std::string command;
        std::string out, err;
    } cases[] = {
        {"a directory", "'" PROGRAM_BLOCKDUMP "' < '" + adir + "'", "",
         "blockdump: cannot read standard input: Is a directory\n"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // From a file, read in large pieces, and from a pipe, in small ones.
    for (size_t at : {size_t(0), block_size - 1, 7 * block_size + 13, 3 * ntsc.frame_bytes() + 100 * block_size}) {
        // The failure point must lie inside the file, or the run would simply reach the end of the
        // input. The points are at once, inside the first block, inside the eighth block, and past
        // three frames.
        ASSERT_LT(at, bytes.size());
        const std::string shim = testsupport::with_fault_shim("FAULT_SHIM_STDIN_FAILS_AFTER=" + std::to_string(at));
        // Only the whole blocks before the failure point are expected, the same as for input that
        // ends there.
        const std::string expected = dump(bytes.substr(0, at));
        all.push_back({"file failing at", shim + "'" PROGRAM_BLOCKDUMP "' < '" + path + "'", expected, failed});
        all.push_back({"pipe failing at", "cat '" + path + "' | " + shim + "'" PROGRAM_BLOCKDUMP "'", expected, failed});
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.command);
        auto r = testsupport::shell(c.command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Sizes are compared first so a mismatch reports two numbers before the full comparison.
        EXPECT_EQ(r.out.size(), c.out.size());
        EXPECT_TRUE(r.out == c.out);
    }
}

// A closed standard output fails the run with the system's text (a full device: tests/cli).
TEST(Blockdump, ClosedOutputFailsTheRun)
{
    TempDir dir;
    std::string in = dir.file("in.dv");
    write_file(in, std::string(20000 * block_size, '\x1f'));
    // `>&-` starts blockdump with standard output closed, and echo prints its exit status as the
    // only output.
    auto r = testsupport::shell("'" PROGRAM_BLOCKDUMP "' < '" + in + "' >&-; echo $?");
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "blockdump: cannot write output: Bad file descriptor\n");
}

}  // namespace
