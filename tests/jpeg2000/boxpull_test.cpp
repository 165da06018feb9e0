// boxpull run as a user would: a real JP2 file from opj_compress against the raw codestream
// that opj_compress writes for the same image, then small hand-made box files for the edges.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"

using testsupport::read_file;
using testsupport::Result;
using testsupport::run;
using testsupport::RunOptions;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Runs the boxpull program as a child process and checks its exit status, standard error text and
// output bytes against expected values. A JP2 file and a raw codestream that opj_compress writes
// once per suite give the reference bytes, and be32, be64 and box build small box files for the
// edge cases. with() puts the program path before the options and names, and in_dir() runs the
// child in a scratch directory with no input. Most cases run once on a named file and once on
// standard input, because the program passes over boxes by seeking in a file but by reading on a
// pipe.
const std::string boxpull = PROGRAM_BOXPULL;

// The whole help text, which every command-line case expects on standard error before its own
// message; it names the program by the path the tests run it with.
std::string usage()
{
    return "Extract J2C codestreams from 'jp2c' boxes from a JP2 file (ISO/IEC 15444-1 Annex I)\n"
           "\n"
           "Usage: " + boxpull + " [options] <input filename> <output filename>\n"
           "  Indicate standard input or output using '-'\n"
           "Options:\n"
           "  -h | --help      Show help and exit\n"
           "  --with-header    Include the input file's 'jp2c' box header in the output\n"
           "  --start <n>      Start extracting from the <n>th 'jp2c' box\n"
           "  --count <n>      Extract at most <n> 'jp2c' boxes\n";
}

// Builds the line the program writes when one of its internal checks fails; `step` is the checked
// call as the program prints it, and the expected text must match the program's output character
// for character.
std::string check_line(const std::string& step, int line)
{
    return "'" + step + "' check failed at line " + std::to_string(line) + "\n";
}

// Big-endian bytes, most significant first; each char conversion keeps only the low byte of the
// shifted value, so be32(19) gives 00 00 00 13.
std::string be32(uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// High 32 bits first and then low 32 bits, giving the eight bytes an extended box length takes.
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// A box with a length field that counts its own 8-byte header.
std::string box(const std::string& type, const std::string& payload)
{
    // Example: box("jp2c", "abc") is be32(11), then "jp2c", then "abc", 11 bytes in all.
    return be32(uint32_t(8 + payload.size())) + type + payload;
}

// The box a JP2 file starts with; the program warns when the first box has any other type (see
// HeaderCutShort).
const std::string signature = box("jP  ", "\r\n\x87\n");
// A minimal ftyp payload: brand, a zero minor version and one compatibility entry.
const std::string ftyp = box("ftyp", "jp2 " + be32(0) + "jp2 ");

// Runs the child in `dir` so that relative names such as "out" land there, and gives it no
// standard input, so a run that reads "-" by mistake cannot wait on the test.
RunOptions in_dir(const std::string& dir)
{
    RunOptions options;
    options.cwd = dir;
    options.input_from_null = true;
    return options;
}

// `head` is taken by value so it can be extended: the program path goes in front of the options
// and `tail` (the file names) goes after them.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.begin(), boxpull);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// ---------------------------------------------------------------------------------------------
// A real image written by opj_compress as a raw codestream and as a JP2 file.

class RealFile : public ::testing::Test {
protected:
    // Makes both reference files once for the whole suite; a failed encode aborts the setup and
    // leaves j2k_ and jp2_ unfilled.
    static void SetUpTestSuite()
    {
        // Allocated because the static members outlive each test; TearDownTestSuite deletes it.
        dir_ = new TempDir;
        // Noise, so that the codestream is longer than one 8192-byte skip chunk.
        std::string ppm = "P6\n64 48\n255\n";
        // Fixed seed and a linear congruential step, so each run encodes the same 64x48 RGB
        // picture.
        uint32_t x = 12345;
        for (int i = 0; i < 64 * 48 * 3; i++) {
            x = x * 1103515245 + 12345;
            // Bits 16 and up of the state; the char conversion keeps bits 16 to 23.
            ppm += char(x >> 16);
        }
        write_file(dir_->file("img.ppm"), ppm);
        // opj_compress picks raw codestream or JP2 from the output name's extension; the names are
        // relative, so they resolve in the suite's directory.
        for (const char* name : {"img.j2k", "img.jp2"}) {
            Result r = run({"opj_compress", "-i", "img.ppm", "-o", name}, in_dir(dir_->path()));
            ASSERT_EQ(r.status, 0) << r.err;
        }
        j2k_ = read_file(dir_->file("img.j2k"));
        jp2_ = read_file(dir_->file("img.jp2"));
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::string file(const std::string& name) { return dir_->file(name); }

    // Shared by every test in the suite: j2k_ is the raw codestream and jp2_ the whole JP2 file.
    static TempDir* dir_;
    static std::string j2k_, jp2_;
};

TempDir* RealFile::dir_;
std::string RealFile::j2k_, RealFile::jp2_;

TEST_F(RealFile, CodestreamAndBoxMatchTheRawCodestream)
{
    // Guards the test's purpose: a shorter codestream would not cross the chunk boundary named in
    // SetUpTestSuite.
    ASSERT_GT(j2k_.size(), 8192u);
    // The codestream with a plain 8-byte header; finding this exact sequence in jp2_ shows the
    // file holds one jp2c box with a 32-bit length.
    const std::string jp2c = box("jp2c", j2k_);
    ASSERT_NE(jp2_.find(jp2c), std::string::npos) << "opj_compress wrote no single jp2c box";

    struct Case {
        std::vector<std::string> options;
        std::string expected;
    } cases[] = {{{}, j2k_}, {{"--with-header"}, jp2c}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "plain" : c.options[0]);
        TempDir out;
        Result r = run(with(c.options, {file("img.jp2"), out.file("o")}), in_dir(out.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(out.file("o")), c.expected);

        // Standard input and output carry the same bytes.
        Result piped = run(with(c.options, {"-", "-"}), jp2_);
        EXPECT_EQ(piped.status, 0);
        EXPECT_EQ(piped.err, "");
        EXPECT_EQ(piped.out, c.expected);
    }
}

// A named FIFO is opened by name rather than as "-", so the program gets a path it cannot seek in
// and has to read away the first box.
TEST_F(RealFile, NamedPipeIsReadWithoutSeeking)
{
    // Two codestream boxes; the first is passed over, which on a pipe means reading it away.
    TempDir dir;
    write_file(dir.file("two.jp2"), signature + ftyp + box("jp2c", j2k_) + box("jp2c", j2k_));
    // The FIFO lives in the test's scratch directory, so it is removed with it.
    ASSERT_EQ(testsupport::shell("mkfifo '" + dir.file("fifo") + "'").status, 0);
    RunOptions options = in_dir(dir.path());
    // Opening a FIFO blocks until both ends are open; the timeout turns a hang into a failed run.
    options.timeout_seconds = 30;
    // `cat` fills the FIFO in the background; s=$? keeps boxpull's status across `wait`, which
    // reaps `cat`, so the shell exits with boxpull's status.
    Result r = testsupport::shell("cat two.jp2 >fifo & '" + boxpull + "' --start 1 fifo out; s=$?; wait; exit $s",
                                  options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("out")), j2k_);
}

// Runs boxpull on `file` with the bytes from offset `at` on failing to read (the fault shim), the
// file named or on standard input; the output goes to `out` in `dir`.
Result pull_failing(const std::vector<std::string>& options, const std::string& file, size_t at, bool from_stdin,
                    const std::string& dir)
{
    // Either prefix makes reads fail from byte `at` onward: FAULT_SHIM_STDIN_FAILS_AFTER for
    // standard input, with_file_failing for reads of the named file. The prefix goes before the
    // quoted program path.
    std::string command = (from_stdin ? testsupport::with_fault_shim("FAULT_SHIM_STDIN_FAILS_AFTER=" + std::to_string(at))
                                      : testsupport::with_file_failing(file, at)) +
                          "'" + boxpull + "'";
    // Each option is single-quoted so empty or spaced values stay one argument.
    for (const auto& o : options) command += " '" + o + "'";
    // From standard input the file is redirected into "-"; otherwise its path is passed, and the
    // output is "out" in the working directory.
    command += from_stdin ? " - out < '" + file + "'" : " '" + file + "' out";
    return testsupport::shell(command, in_dir(dir));
}

// A top-level box's four-character type and the offset of its length field.
struct TopBox {
    std::string type;
    size_t start;
};

// The top-level boxes of a file whose length fields are all 8 or more.
std::vector<TopBox> top_level_boxes(const std::string& file)
{
    std::vector<TopBox> boxes;
    // The walk stops when fewer than 8 bytes remain or at a length below 8 (0 means "to the end"
    // and 1 means an extended length, neither of which this walk follows).
    for (size_t at = 0; at + 8 <= file.size();) {
        // Each byte goes through uint8_t first so bytes of 0x80 and up are not sign-extended.
        uint32_t len = uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 |
                       uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
        if (len < 8) break;
        boxes.push_back({file.substr(at + 4, 4), at});
        // Jumps over the whole box; a length past the end of the file leaves `at` beyond the size
        // and ends the loop.
        at += len;
    }
    return boxes;
}

// A read error is no end of the input: in a box header as in a payload, what was copied stays
// and the run fails, naming the input with the system's text.
TEST_F(RealFile, ReadErrorsFailTheRun)
{
    std::map<std::string, size_t> at;
    // Keyed by type, so a repeated type keeps the offset of its last box.
    for (const TopBox& b : top_level_boxes(jp2_)) at[b.type] = b.start;
    ASSERT_EQ(at.count("ftyp") + at.count("jp2h") + at.count("jp2c"), 3u);
    const size_t jp2c = at["jp2c"];
    // With jp2c last, the rewritten files below share every byte before `jp2c`, so the same
    // offsets fit all three files.
    ASSERT_EQ(jp2_.substr(jp2c), box("jp2c", j2k_)) << "the codestream box is not the last one";
    // The same file with the codestream box's length as an extended length, and as 0 (to the end).
    write_file(file("extended.jp2"), jp2_.substr(0, jp2c) + be32(1) + "jp2c" + be64(16 + j2k_.size()) + j2k_);
    // Length field 0: the box runs to the end of the file.
    write_file(file("to_end.jp2"), jp2_.substr(0, jp2c) + be32(0) + "jp2c" + j2k_);

    // On standard input, passing over jp2h reads its bytes, so a failure there is reported as a
    // failed seek followed by the skip check line.
    const std::string skip_failed =
        "File read error for seek: Input/output error\n" + check_line("skip_bytes(context, skip_len)", 285);
    struct Case {
        const char* name;
        const char* file;
        size_t at;
        std::vector<std::string> options;
        std::string out;
        std::string err;  // after the read error's own line
        std::string stdin_err = "";  // when standard input differs: a skip reads, a seek does not
    } cases[] = {
        {"first length field", "img.jp2", 0, {}, "", ""},
        {"at a box boundary", "img.jp2", at["ftyp"], {}, "", ""},
        {"inside a length field", "img.jp2", at["ftyp"] + 3, {}, "", ""},
        {"inside a type", "img.jp2", at["ftyp"] + 5, {}, "", check_line("read_uint32(context, &context->box_type)", 259)},
        {"inside a box passed over", "img.jp2", at["jp2h"] + 20, {}, "", "", skip_failed},
        {"inside the codestream", "img.jp2", jp2c + 8 + 5000, {}, j2k_.substr(0, 5000), ""},
        {"inside the codestream, with its header", "img.jp2", jp2c + 8 + 5000, {"--with-header"},
         box("jp2c", j2k_).substr(0, 8 + 5000), ""},
        {"inside an extended length", "extended.jp2", jp2c + 10, {}, "",
         check_line("read_uint64(context, &context->box_ext_len)", 261)},
        {"inside a codestream that runs to the end", "to_end.jp2", jp2c + 8 + 5000, {}, j2k_.substr(0, 5000), ""},
    };
    for (const Case& c : cases) {
        for (bool from_stdin : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (from_stdin ? " (standard input)" : " (file)"));
            TempDir out;
            Result r = pull_failing(c.options, file(c.file), c.at, from_stdin, out.path());
            EXPECT_EQ(r.status, 1);
            // The first line names the input (the file's path or "standard input") with the
            // system's text; the case's own lines follow, and stdin_err replaces err only for
            // standard input and only when it is set.
            EXPECT_EQ(r.err, "File read error: " + (from_stdin ? "standard input" : file(c.file)) +
                                 ": Input/output error\n" + (from_stdin && !c.stdin_err.empty() ? c.stdin_err : c.err));
            // Bytes copied before the error stay: 5000 bytes into the payload leaves the first
            // 5000 payload bytes, or 8 + 5000 bytes when the header is copied too.
            EXPECT_EQ(read_file(out.file("out")), c.out);
        }
    }
}

// A directory opens as input but fails on its first read, with the system's "Is a directory" text
// and status 1.
TEST(BoxpullReadErrors, DirectoryAsInput)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    struct Case {
        const char* command;
        const char* err;
    } cases[] = {
        {" adir out", "File read error: adir: Is a directory\n"},
        {" - out < adir", "File read error: standard input: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Goes through the shell so that "< adir" can redirect the directory onto standard input.
        Result r = testsupport::shell("'" + boxpull + "'" + c.command, in_dir(dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Whether "out" exists or not, it holds no bytes.
        EXPECT_EQ(read_file(dir.file("out")), "");
    }
}

// ---------------------------------------------------------------------------------------------
// Command line: nothing is created unless both names are reached and opened.

TEST(BoxpullCommandLine, UsageAndArgumentErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;  // after the usage text
        int status;
    } cases[] = {
        {{}, "", 0},
        {{"-h"}, "", 0},
        {{"--help", "in", "out"}, "", 0},
        {{"--start", "2", "-h", "in", "out"}, "", 0},
        {{"--start"}, "Missing argument for option '--start'\n", 1},
        {{"--with-header", "--count"}, "Missing argument for option '--count'\n", 1},
        {{"--start", "x", "in", "out"}, "Invalid argument 'x' for option '--start'\n", 1},
        {{"--count", "", "in", "out"}, "Invalid argument '' for option '--count'\n", 1},
        {{"a", "b", "c"}, "Unknown option 'a'\n", 1},
        {{"--with-header", "-x", "in", "out"}, "Unknown option '-x'\n", 1},
        {{"--with-header"}, "Missing <input filename> and <output filename>\n", 1},
        {{"--start", "3", "--count", "1"}, "Missing <input filename> and <output filename>\n", 1},
        {{"--with-header", "in"}, "Missing <output filename>\n", 1},
    };
    for (const auto& c : cases) {
        std::string joined;
        // Brackets make empty arguments visible in the trace.
        for (const auto& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        TempDir dir;
        Result r = run(with({}, c.args), in_dir(dir.path()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, usage() + c.message);
        EXPECT_EQ(r.out, "");
        // Argument errors and help must leave the working directory untouched: no output file is
        // created.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(BoxpullCommandLine, OpenFailures)
{
    TempDir dir;
    // The input is opened first; when that fails no output file appears.
    Result r = run({boxpull, "missing.jp2", "out"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to open input file 'missing.jp2': No such file or directory\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    write_file(dir.file("in"), signature);
    // The output's directory "no" does not exist, so opening the output fails after the input
    // opened.
    r = run({boxpull, "in", "no/out"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to open output file 'no/out': No such file or directory\n");

    // The names come last whatever they look like.
    write_file(dir.file("in"), signature + box("jp2c", "abc"));
    // "--with-header" stands in the output name's place, so it is taken as a file name and the
    // payload "abc" is written to it without a header.
    r = run({boxpull, "in", "--with-header"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("--with-header")), "abc");
}

// ---------------------------------------------------------------------------------------------
// Hand-made box files, each run from a named file and, where it matters, from standard input.

struct WalkCase {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    std::string out;
    std::string err;
    int status;
};

// From standard input the output is read from standard output; from a file the output goes to
// "out", and standard output must stay empty.
void run_walk_cases(const std::vector<WalkCase>& cases, bool from_stdin)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (from_stdin ? " (standard input)" : " (file)"));
        Result r;
        std::string out;
        if (from_stdin) {
            r = run(with(c.options, {"-", "-"}), c.input);
            out = r.out;
        } else {
            TempDir dir;
            write_file(dir.file("in"), c.input);
            r = run(with(c.options, {"in", "out"}), in_dir(dir.path()));
            EXPECT_EQ(r.out, "");
            out = read_file(dir.file("out"));
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(out, c.out);
    }
}

// Three codestream boxes among others, and then a box that is not valid.
const std::string three = signature + ftyp + box("jp2c", "AAA") + box("free", "zz") + box("JP2C", "no") +
                          box("jp2c", "BBBB") + box("jp2c", "CCCCC") + be32(5) + "free";
// The last box of `three` has length 5, below the 8-byte header, so a walk that reaches it stops
// with this message and status 1.
const std::string invalid_5 = "Invalid box len 5\n";

TEST(BoxpullWalk, StartCountAndEndBound)
{
    // --start is a zero-based index counting only "jp2c" boxes ("JP2C" does not count), and the
    // end is start + count. Example: start -2, count 3 ends before index 1, so only "AAA" is
    // copied. An end below zero, as with start -5 count 2, or a negative count leaves no end.
    // Values are read from their leading number, so "1x" and " 2" are taken as 1 and 2. A count
    // that is reached stops the walk before the next header, so the bad last box goes unread.
    std::vector<WalkCase> cases = {
        {"all, up to the invalid box", three, {}, "AAABBBBCCCCC", invalid_5, 1},
        {"count stops before the next header", three, {"--count", "3"}, "AAABBBBCCCCC", "", 0},
        {"start 1 count 1", three, {"--start", "1", "--count", "1"}, "BBBB", "", 0},
        {"trailing text ignored", three, {"--start", "1x", "--count", " 2"}, "BBBBCCCCC", "", 0},
        {"last start wins", three, {"--start", "2", "--start", "0", "--count", "1"}, "AAA", "", 0},
        {"start past the boxes", three, {"--start", "5"}, "", invalid_5, 1},
        {"start -2 count 3 ends at 1", three, {"--start", "-2", "--count", "3"}, "AAA", "", 0},
        {"start -5 count 2 has no end", three, {"--start", "-5", "--count", "2"}, "AAABBBBCCCCC", invalid_5, 1},
        {"negative count has no end", three, {"--count", "-5"}, "AAABBBBCCCCC", invalid_5, 1},
        {"count 0 reads nothing", three, {"--count", "0"}, "", "", 0},
        {"headers", three, {"--with-header", "--start", "1", "--count", "2"}, box("jp2c", "BBBB") + box("jp2c", "CCCCC"), "", 0},
        {"empty box counts", signature + box("jp2c", "") + box("jp2c", "X"), {"--with-header", "--count", "1"}, box("jp2c", ""), "", 0},
        {"empty box skipped by start", signature + box("jp2c", "") + box("jp2c", "X"), {"--start", "1"}, "X", "", 0},
    };
    run_walk_cases(cases, false);
    run_walk_cases(cases, true);
}

TEST(BoxpullWalk, LengthFields)
{
    // Length 1 means an extended length follows; 16 + 3 counts the 16-byte header and the 3
    // payload bytes.
    const std::string ext = be32(1) + "jp2c" + be64(16 + 3) + "xyz";
    // Length 0 copies the rest of the input, NUL bytes included, and ends the walk even on a box
    // that is passed over. An extended length below 16 is reported as "Invalid box len 1", and
    // lengths 2 to 7 are invalid too. A copy that runs out of input keeps what it copied and fails
    // with no message.
    std::vector<WalkCase> cases = {
        {"0: to the end", signature + box("jp2c", "A") + be32(0) + "jp2c" + std::string("rest\0of it", 10), {}, std::string("Arest\0of it", 11), "", 0},
        {"0 with header", signature + be32(0) + "jp2c" + "rest", {"--with-header"}, be32(0) + "jp2crest", "", 0},
        {"0 passed over ends the walk", signature + be32(0) + "free" + box("jp2c", "A"), {}, "", "", 0},
        {"0 before start", signature + be32(0) + "jp2c" + box("jp2c", "A"), {"--start", "1"}, "", "", 0},
        {"1: extended", signature + ext + box("jp2c", "B"), {}, "xyzB", "", 0},
        {"1 with header", signature + ext, {"--with-header"}, ext, "", 0},
        {"1 passed over", signature + be32(1) + "free" + be64(16 + 2) + "zz" + box("jp2c", "B"), {}, "B", "", 0},
        {"1 with 15", signature + be32(1) + "jp2c" + be64(15) + "xyz", {}, "", "Invalid box len 1\n", 1},
        {"1 with 8, passed over", signature + be32(1) + "free" + be64(8), {}, "", "Invalid box len 1\n", 1},
        {"2", signature + be32(2) + "jp2c", {}, "", "Invalid box len 2\n", 1},
        {"7, passed over", signature + be32(7) + "free", {}, "", "Invalid box len 7\n", 1},
        {"copy runs past the end", signature + be32(8 + 10) + "jp2c" + "12345", {}, "12345", "", 1},
    };
    run_walk_cases(cases, false);
    run_walk_cases(cases, true);
}

TEST(BoxpullWalk, HeaderCutShort)
{
    // The check lines written when a header stops after its length field, or inside an extended
    // length.
    const std::string type_check = check_line("read_uint32(context, &context->box_type)", 259);
    const std::string ext_check = check_line("read_uint64(context, &context->box_ext_len)", 261);
    // An input that ends before a full length field ends the run without a message; one that ends
    // inside a type or an extended length writes a check line, yet the status stays 0. A first box
    // that is not the signature gives a warning with both types in hex, and a type of bytes 0, 0,
    // 0, 1 prints as 0x0001.
    std::vector<WalkCase> cases = {
        {"empty", "", {}, "", "", 0},
        {"3 bytes", signature + box("jp2c", "A") + std::string(3, '\0'), {}, "A", "", 0},
        {"length only", signature + box("jp2c", "A") + be32(9), {}, "A", type_check, 0},
        {"7 bytes", signature + be32(9) + "jp2", {}, "", type_check, 0},
        {"4 bytes only", be32(9), {}, "", type_check, 0},
        {"extended length cut", signature + be32(1) + "jp2c" + std::string(4, '\0'), {}, "", ext_check, 0},
        {"first box not a signature",
         box("jp2c", "A"),
         {},
         "A",
         "Warning: first box type, 0x6a703263, is not a JPEG 2000 file signature, 0x6a502020\n",
         0},
        {"short type", be32(8) + std::string("\0\0\0\1", 4) + box("jp2c", "A"), {}, "A",
         "Warning: first box type, 0x0001, is not a JPEG 2000 file signature, 0x6a502020\n", 0},
    };
    run_walk_cases(cases, false);
    run_walk_cases(cases, true);
}

TEST(BoxpullWalk, PassedOverBoxRunningPastTheEnd)
{
    // A seek past the end of a file succeeds; a pipe has to read the bytes and cannot.
    const std::string input = signature + box("jp2c", "A") + be32(8 + 20000) + "free" + "abc";
    // In a file the seek past the end succeeds, the next header read finds the end, and the run
    // succeeds.
    run_walk_cases({{"seek past the end", input, {}, "A", "", 0}}, false);
    // On a pipe the skip has to read 20000 bytes and runs out, so the run fails after copying "A".
    run_walk_cases({{"read past the end",
                     input,
                     {},
                     "A",
                     "File read error for seek: Success\n" + check_line("skip_bytes(context, skip_len)", 285),
                     1}},
                   true);
}

TEST(BoxpullWalk, WriteFailures)
{
    TempDir dir;
    write_file(dir.file("in"), signature + box("jp2c", "payload"));
    // Every write to /dev/full fails with "No space left on device", so the first write that
    // reaches the device fails the run.
    Result r = run({boxpull, "in", "/dev/full"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to write: No space left on device\n");

    // With the header, the first write is the length field, so the failure comes through the
    // header writer's check line rather than the payload copy's message.
    r = run({boxpull, "--with-header", "in", "/dev/full"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "File write error: No space left on device\n" +
                         check_line("write_uint32(context, context->box_len)", 309));
}

}  // namespace
