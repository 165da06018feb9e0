// blockgraft on real PAL and NTSC streams made by ffmpeg.

#include <gtest/gtest.h>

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

// Expected on standard error, with status 255 and no output, for any argument count other than
// two.
const char usage[] = "Usage: blockgraft in_rendered in_captured > out.dv\n";

// Audio sits at sequence positions 6, 22, 38 and every 16 after that. Position 21 or 23 is video,
// and positions 0 to 5 are never audio.
bool is_audio_position(size_t p)
{
    return p >= 6 && (p - 6) % 16 == 0;
}

// Section type (bits 7-5 of byte 0) that the DV standard puts at each sequence position.
int section_type_at(size_t p)
{
    // Position 0 is the header, 1 and 2 are subcode, 3 to 5 are video auxiliary, and the rest are
    // audio or video. The real-stream test checks this against the encoder's bytes.
    if (p == 0)
        return 0;
    if (p <= 2)
        return 1;
    if (p <= 5)
        return 2;
    return is_audio_position(p) ? 3 : 4;
}

// Returns block k of s. A short last block comes back short, and a k past the end makes substr
// throw.
std::string block_at(const std::string& s, size_t k)
{
    return s.substr(k * block_size, block_size);
}

// The merge as a user would state it: the captured stream's first six blocks of every
// sequence, the rendered audio blocks whole, the rendered video payload under captured IDs.
std::string expected_graft(const std::string& ren, const std::string& cap)
{
    // Only whole blocks of the shorter input count: a rendered input of 155 blocks and 40 bytes
    // against a captured input of 160 blocks gives 155.
    size_t blocks = std::min(ren.size(), cap.size()) / block_size;
    std::string out;
    for (size_t k = 0; k < blocks; ++k) {
        // The block's position within its sequence decides where each byte comes from.
        size_t p = k % sequence_blocks;
        // Positions 0 to 5 come whole from the capture. Video blocks keep the captured first three
        // bytes, the block ID, and take the rest from the rendered stream.
        if (p < 6)
            out += block_at(cap, k);
        else if (is_audio_position(p))
            out += block_at(ren, k);
        else
            out += block_at(cap, k).substr(0, 3) + block_at(ren, k).substr(3);
    }
    return out;
}

class BlockgraftReal : public ::testing::TestWithParam<tv_system> {};

TEST_P(BlockgraftReal, TakesEachBlockFromTheRightStreamAndStaysDv)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg not available";
    const tv_system& sys = GetParam();
    TempDir dir;
    // The capture differs in subcode (timecode) and video auxiliary data (aspect) too.
    std::string cap_path = make_dv(dir, "captured.dv", sys, "smptebars", 440,
                                   {"-timecode", "01:02:03:04", "-aspect", "16:9"});
    std::string ren_path = make_dv(dir, "rendered.dv", sys, "testsrc", 1000);
    std::string cap = read_file(cap_path), ren = read_file(ren_path);
    // Equal lengths mean every output block has both sources to take from.
    ASSERT_EQ(ren.size(), cap.size());
    // The encoder writes the same block IDs in every stream; clearing the arbitrary bits of
    // the rendered IDs shows which stream each output ID came from.
    for (size_t i = 1; i < ren.size(); i += block_size)
        ren[i] = static_cast<char>(ren[i] & 0xf0);
    // Written back so blockgraft reads the cleared IDs rather than the encoder's.
    write_file(ren_path, ren);

    auto r = run({PROGRAM_BLOCKGRAFT, ren_path, cap_path});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The output keeps the inputs' common length.
    ASSERT_EQ(r.out.size(), ren.size());

    size_t blocks = ren.size() / block_size;
    size_t distinct_head = 0, distinct_audio = 0, distinct_video = 0;
    for (size_t k = 0; k < blocks; ++k) {
        size_t p = k % sequence_blocks;
        std::string o = block_at(r.out, k), rb = block_at(ren, k), cb = block_at(cap, k);
        // The position roles agree with what the real encoder wrote.
        ASSERT_EQ(static_cast<unsigned char>(cb[0]) >> 5, section_type_at(p)) << "block " << k;
        // The top nibble of byte 1 is the sequence number within the frame: block k lies in
        // sequence k / sequence_blocks, counted again from 0 in each frame of sys.sequences
        // sequences.
        ASSERT_EQ(static_cast<unsigned char>(cb[1]) >> 4, k / sequence_blocks % sys.sequences) << "block " << k;
        if (p < 6) {
            ASSERT_TRUE(o == cb) << "header/subcode/vaux block " << k;
            // Counts blocks whose two sources differ past the ID. If every pair matched, a wrong
            // choice of source could still pass.
            distinct_head += rb.substr(3) != cb.substr(3);
        } else if (is_audio_position(p)) {
            ASSERT_TRUE(o == rb) << "audio block " << k;
            distinct_audio += rb.substr(3) != cb.substr(3);
        } else {
            ASSERT_TRUE(o.substr(0, 3) == cb.substr(0, 3)) << "video ID of block " << k;
            ASSERT_TRUE(o.substr(3) == rb.substr(3)) << "video payload of block " << k;
            distinct_video += rb.substr(3) != cb.substr(3);
        }
    }
    // Each kind of block had two different sources to choose from.
    EXPECT_GT(distinct_head, 0u);
    EXPECT_GT(distinct_audio, 0u);
    EXPECT_GT(distinct_video, 0u);

    std::string out_path = dir.file("grafted.dv");
    write_file(out_path, r.out);
    // ffprobe decodes every frame of the output. This shows the output is still DV and has as many
    // frames as the input.
    auto probe = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                      "format=format_name:stream=codec_name,nb_read_frames", "-of", "default=nw=1", out_path});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "codec_name=dvvideo\nnb_read_frames=" + std::to_string(ren.size() / sys.frame_bytes()) +
                             "\nformat_name=dv\n");
}

INSTANTIATE_TEST_SUITE_P(Systems, BlockgraftReal, ::testing::Values(pal, ntsc),
                         [](const auto& info) { return std::string(info.param.sequences == 12 ? "Pal" : "Ntsc"); });

TEST(Blockgraft, EndsAtTheShorterInputAndIgnoresTrailingBytes)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    // Two different pictures, so the rendered and captured blocks mostly differ.
    std::string ren_full = read_file(make_dv(dir, "r.dv", pal, "testsrc", 1000));
    std::string cap_full = read_file(make_dv(dir, "c.dv", pal, "smptebars", 440));

    struct Case {
        const char* what;
        size_t ren_bytes, cap_bytes, out_blocks;
    } cases[] = {
        {"rendered longer", 10 * block_size, 7 * block_size, 7},
        {"captured longer", 7 * block_size, 10 * block_size, 7},
        {"two sequences", 300 * block_size, 300 * block_size, 300},
        {"rendered cut mid-block", 155 * block_size + 40, 160 * block_size, 155},
        {"captured cut mid-block", 160 * block_size, 155 * block_size + 79, 155},
        {"both cut", 151 * block_size + 1, 151 * block_size + 2, 151},
        {"rendered empty", 0, 10 * block_size, 0},
        {"captured empty", 10 * block_size, 0, 0},
        {"shorter than a block", 79, 10 * block_size, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // substr clamps at the end, so a case can ask for up to the whole fixture with no further
        // check.
        std::string ren = ren_full.substr(0, c.ren_bytes), cap = cap_full.substr(0, c.cap_bytes);
        write_file(dir.file("ren"), ren);
        write_file(dir.file("cap"), cap);
        auto r = run({PROGRAM_BLOCKGRAFT, dir.file("ren"), dir.file("cap")});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The output is whole blocks only: a partial block at the end of either input is dropped.
        EXPECT_EQ(r.out.size(), c.out_blocks * block_size);
        // The output must match the model byte for byte.
        EXPECT_TRUE(r.out == expected_graft(ren, cap));
    }
}

// Pipes that hand over blocks in pieces give the same stream as files.
TEST(Blockgraft, PipedInputsInPiecesMatchFiles)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    std::string ren = make_dv(dir, "r.dv", ntsc, "testsrc", 1000);
    std::string cap = make_dv(dir, "c.dv", ntsc, "smptebars", 440);
    std::string expected = expected_graft(read_file(ren), read_file(cap));

    std::string fifo = dir.file("cap.fifo");
    // Rendered arrives as 100 bytes and then the rest, captured as 37 and then the rest, so the
    // two inputs split blocks at different places.
    std::string pieces_ren = "{ head -c 100 '" + ren + "'; sleep 0.3; tail -c +101 '" + ren + "'; }";
    std::string pieces_cap = "{ head -c 37 '" + cap + "'; sleep 0.3; tail -c +38 '" + cap + "'; }";
    // The captured input comes through a fifo fed by a background writer, and the rendered one
    // through standard input named as /dev/stdin. Status 9 means the fifo could not be made.
    auto r = testsupport::shell("mkfifo '" + fifo + "' || exit 9; " + pieces_cap + " > '" + fifo + "' & " + pieces_ren +
                                " | '" PROGRAM_BLOCKGRAFT "' /dev/stdin '" + fifo + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected) << "output of " << r.out.size() << " bytes differs";
}

TEST(Blockgraft, WrongArgumentCountPrintsUsage)
{
    // No arguments, one argument and three.
    std::vector<std::vector<std::string>> argvs = {
        {PROGRAM_BLOCKGRAFT},
        {PROGRAM_BLOCKGRAFT, "a.dv"},
        {PROGRAM_BLOCKGRAFT, "a.dv", "b.dv", "c.dv"},
    };
    for (const auto& argv : argvs) {
        SCOPED_TRACE(argv.size() - 1);
        auto r = run(argv);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage);
    }
}

TEST(Blockgraft, UnopenableInputStopsBeforeAnyOutput)
{
    TempDir dir;
    std::string present = dir.file("present.dv"), missing = dir.file("missing.dv");
    // A real file, so each case has exactly the inputs its name says are missing.
    write_file(present, std::string(300 * block_size, '\x1f'));
    std::vector<std::pair<std::string, std::string>> cases = {
        {missing, present}, {present, missing}, {missing, missing}};
    for (const auto& [ren, cap] : cases) {
        SCOPED_TRACE(ren + " " + cap);
        auto r = run({PROGRAM_BLOCKGRAFT, ren, cap});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The same text is expected whichever input is missing, and no output reaches standard
        // output.
        EXPECT_NE(r.err.find("in_ren != -1 && in_cap != -1"), std::string::npos) << r.err;
    }
}

// A read error is no end of the input: the blocks merged before it are written, and the run
// fails naming the input that failed. An input that is never read cannot fail.
TEST(Blockgraft, ReadErrorsFailTheRun)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    const std::string ren_path = make_dv(dir, "r.dv", pal, "testsrc", 1000);
    const std::string cap_path = make_dv(dir, "c.dv", pal, "smptebars", 440);
    const std::string ren = read_file(ren_path), cap = read_file(cap_path);
    const std::string adir = dir.file("adir"), empty = dir.file("empty.dv");
    ASSERT_EQ(testsupport::shell("mkdir '" + adir + "'").status, 0);
    write_file(empty, "");
    // Messages are "blockgraft: cannot read " plus the path plus one of these suffixes.
    const std::string not_dir = ": Is a directory\n", eio = ": Input/output error\n";
    const size_t mid_block = 7 * block_size + 13;
    // 4096 blocks, two more and 40 bytes, so the failure falls inside a block after the first
    // 4096.
    const size_t past_first_read = 4096 * block_size + 2 * block_size + 40;  // more than one read's worth
    // The failure point must lie inside the file, or the read would just reach the end of the
    // input.
    ASSERT_LT(past_first_read, ren.size());

    // A directory fails the run with no output and names itself; with both inputs directories the
    // message names it once. An empty rendered input ends the run at once with status 0, so a
    // captured directory is never read. A failure mid-stream expects the merge of the whole blocks
    // before the failure point.
    struct Case {
        const char* what;
        std::string ren_arg, cap_arg;
        std::string failing;  // the input whose bytes from `at` on cannot be read; none when empty
        size_t at;
        std::string out, err;
        int status;
    } cases[] = {
        {"both directories", adir, adir, "", 0, "", "blockgraft: cannot read " + adir + not_dir, 1},
        {"rendered a directory", adir, cap_path, "", 0, "", "blockgraft: cannot read " + adir + not_dir, 1},
        {"captured a directory", ren_path, adir, "", 0, "", "blockgraft: cannot read " + adir + not_dir, 1},
        {"captured a directory after an empty rendered input", empty, adir, "", 0, "", "", 0},
        {"rendered fails at once", ren_path, cap_path, ren_path, 0, "", "blockgraft: cannot read " + ren_path + eio, 1},
        {"rendered fails mid-block", ren_path, cap_path, ren_path, mid_block,
         expected_graft(ren.substr(0, mid_block), cap), "blockgraft: cannot read " + ren_path + eio, 1},
        {"rendered fails after more than one read", ren_path, cap_path, ren_path, past_first_read,
         expected_graft(ren.substr(0, past_first_read), cap), "blockgraft: cannot read " + ren_path + eio, 1},
        {"captured fails mid-block", ren_path, cap_path, cap_path, mid_block,
         expected_graft(ren, cap.substr(0, mid_block)), "blockgraft: cannot read " + cap_path + eio, 1},
        {"captured fails after more than one read", ren_path, cap_path, cap_path, past_first_read,
         expected_graft(ren, cap.substr(0, past_first_read)), "blockgraft: cannot read " + cap_path + eio, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string command = "'" PROGRAM_BLOCKGRAFT "' '" + c.ren_arg + "' '" + c.cap_arg + "'";
        // Puts the prefix in front of the command, which makes reads of that file fail from byte
        // `at` on.
        if (!c.failing.empty())
            command = testsupport::with_file_failing(c.failing, c.at) + command;
        auto r = testsupport::shell(command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Sizes are compared first so a mismatch reports two numbers before the full comparison.
        EXPECT_EQ(r.out.size(), c.out.size());
        EXPECT_TRUE(r.out == c.out);
    }
}

// A closed standard output fails the run with the system's text (a full device: tests/cli).
TEST(Blockgraft, ClosedOutputFailsTheRun)
{
    TempDir dir;
    std::string in = dir.file("in.dv");
    // 400 blocks of 0x55, one file passed as both inputs.
    write_file(in, std::string(400 * block_size, '\x55'));
    // `>&-` starts blockgraft with standard output closed, and echo prints its exit status as the
    // only output.
    auto r = testsupport::shell("'" PROGRAM_BLOCKGRAFT "' '" + in + "' '" + in + "' >&-; echo $?");
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "blockgraft: cannot write output: Bad file descriptor\n");
    // The input must be unchanged, so the output was not written into it.
    EXPECT_EQ(read_file(in), std::string(400 * block_size, '\x55'));  // the input took no write
}

}  // namespace
