// markerdump run as a user would: real codestreams from opj_compress checked against opj_dump,
// then small hand-made streams for the edges (cut inputs, TLM lookup, bad markers and lengths).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"

using testsupport::read_file;
using testsupport::Result;
using testsupport::run;
using testsupport::RunOptions;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Runs the markerdump program as a child process and compares its dump on standard output, its
// standard error and its status with expected text. Stream builds big-endian codestreams and
// records the offset and width of named fields; rich_stream() and rich_dump are the reference pair
// whose prefixes the cut and read-error tests compare against. Codestreams made by opj_compress
// are read both through opj_dump and through markerdump into the common Info form, and the two are
// compared field by field. Inputs go through a named file and through standard input, since skips
// seek in a file but read on a pipe.
const std::string markerdump = PROGRAM_MARKERDUMP;

RunOptions no_input(const std::string& cwd = "")
{
    RunOptions options;
    options.cwd = cwd;
    options.input_from_null = true;
    return options;
}

// dump_file passes a path with no standard input; dump_stdin passes "-" and feeds `bytes` on
// standard input.
Result dump_file(const std::string& path) { return run({markerdump, path}, no_input()); }
Result dump_stdin(const std::string& bytes) { return run({markerdump, "-"}, bytes); }

// Splits on '\n'; a final newline adds no empty line, and a last line without one is still kept.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Hand-made codestreams. Each field can be given a name so a test can cut the stream inside it.

struct Stream {
    std::string bytes;
    // A name given twice keeps only its later field.
    std::map<std::string, std::pair<size_t, size_t>> fields;  // name -> (offset, width)

    Stream& u8(unsigned v, const char* name = nullptr) { return put(v, 1, name); }
    Stream& u16(unsigned v, const char* name = nullptr) { return put(v, 2, name); }
    Stream& u32(uint32_t v, const char* name = nullptr) { return put(v, 4, name); }
    Stream& raw(const std::string& s, const char* name = nullptr)
    {
        // A named raw run records its full length as its width.
        if (name) fields[name] = {bytes.size(), s.size()};
        bytes += s;
        return *this;
    }
    Stream& put(uint32_t v, int width, const char* name)
    {
        if (name) fields[name] = {bytes.size(), static_cast<size_t>(width)};
        // Writes the low `width` bytes of `v`, most significant first: put(0x1234, 2, ...) appends
        // 12 34; higher bits are dropped.
        for (int i = width - 1; i >= 0; --i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
        return *this;
    }
    // A cut that leaves the named field incomplete: one byte of a wider field, none of a byte.
    std::string cut_inside(const std::string& name) const
    {
        auto [offset, width] = fields.at(name);
        // A field wider than one byte keeps its first byte; a one-byte field is cut just before
        // it. Example: Xsiz sits at offset 8 with width 4, so the cut keeps 9 bytes.
        return bytes.substr(0, offset + (width > 1 ? 1 : 0));
    }

    Stream& soc() { return u16(0xff4f); }
    Stream& eoc() { return u16(0xffd9); }
    Stream& sod() { return u16(0xff93); }
    Stream& siz(unsigned rsiz = 0, unsigned csiz = 1)
    {
        // Length 38 covers the length field, Rsiz, the eight 32-bit size and offset values and
        // Csiz (2 + 2 + 32 + 2), plus 3 bytes per component; the image is 64x48 in a single 64x48
        // tile.
        u16(0xff51).u16(38 + 3 * csiz).u16(rsiz).u32(64).u32(48).u32(0).u32(0).u32(64).u32(48).u32(0).u32(0).u16(csiz);
        for (unsigned i = 0; i < csiz; ++i) u8(7).u8(1).u8(1);
        return *this;
    }
    // Length 12: the length field, Scod 0 (so no precinct bytes follow), four SGcod bytes and five
    // SPcod bytes.
    Stream& cod() { return u16(0xff52).u16(12).u8(0).u8(0).u16(1).u8(0).u8(5).u8(4).u8(4).u8(0).u8(1); }
    // Length 4: the length field, Sqcd and one SPqcd byte.
    Stream& qcd() { return u16(0xff5c).u16(4).u8(0x40).u8(0x48); }
    Stream& main_header() { return soc().siz().cod().qcd(); }
    Stream& sot(unsigned isot, uint32_t psot, unsigned tpsot = 0, unsigned tnsot = 1)
    {
        return u16(0xff90).u16(10).u16(isot).u32(psot).u8(tpsot).u8(tnsot);
    }
    // A whole tile-part: SOT, SOD and `data` bytes; Psot as given, or the true length when -1.
    Stream& tile_part(size_t data, int64_t psot = -1, unsigned tpsot = 0)
    {
        // The true length counts the 12-byte SOT segment, the 2-byte SOD and the data: 5 data
        // bytes give Psot 19. TNsot is written as 0.
        sot(0, psot < 0 ? static_cast<uint32_t>(14 + data) : static_cast<uint32_t>(psot), tpsot, 0);
        return sod().raw(std::string(data, '\0'));
    }
    // TLM with Stlm 0x40 (no Ttlm, 32-bit Ptlm).
    Stream& tlm(unsigned ztlm, const std::vector<uint32_t>& ptlm)
    {
        // Length 4 + 4n: the length field, Ztlm, Stlm and one 32-bit Ptlm for each entry.
        u16(0xff55).u16(static_cast<unsigned>(4 + 4 * ptlm.size())).u8(ztlm).u8(0x40);
        for (uint32_t p : ptlm) u32(p);
        return *this;
    }
};

// Every kind of segment that is decoded, with named fields, two tile-parts and a PLT to skip.
Stream rich_stream()
{
    Stream s;
    s.soc();
    // SIZ length 47 is 38 plus 3 bytes for each of three components.
    s.u16(0xff51).u16(47).u16(0, "Rsiz").u32(64, "Xsiz").u32(48).u32(0).u32(0).u32(64).u32(48).u32(0);
    s.u32(0, "YTOsiz").u16(3, "Csiz");
    // Component 1 is subsampled 2x2; component 2's Ssiz 0x8f prints as s16, a signed 16-bit
    // component.
    s.u8(7).u8(1).u8(1).u8(7).u8(2).u8(2).u8(0x8f, "Ssiz2").u8(1, "XRsiz2").u8(1, "YRsiz2");
    // COD length 14: Scod 1 with one decomposition level adds two precinct bytes to the base 12.
    s.u16(0xff52).u16(14).u8(1, "Scod").u8(0, "Progression").u16(1, "Layers").u8(0, "MCT").u8(1, "Levels");
    s.u8(4, "CbWidth").u8(4, "CbHeight").u8(0, "CbStyle").u8(1, "Transform").u8(0x77).u8(0x88, "Precinct2");
    s.u16(0xff5c).u16(5).u8(0x40, "Sqcd").raw("HP", "SPqcd");
    s.u16(0xff64).u16(21).u16(1, "Rcom").raw(std::string("hello\0\x7f world!!!\n", 17), "Ccom");
    // Stlm 0x50 is one Ttlm byte and a 32-bit Ptlm, length 4 + 5 = 9; the next TLM's 0x20 is a
    // 16-bit Ttlm and a 16-bit Ptlm, length 8.
    s.u16(0xff55).u16(9).u8(0, "Ztlm").u8(0x50, "Stlm").u8(0, "Ttlm8").u32(40, "Ptlm32");
    s.u16(0xff55).u16(8).u8(1).u8(0x20).u16(0, "Ttlm16").u16(24, "Ptlm16");
    // Psot 40 = 12 (SOT) + 6 (PLT) + 2 (SOD) + 20 data bytes; TNsot 2 announces the second
    // tile-part below.
    s.u16(0xff90).u16(10).u16(0, "Isot").u32(40, "Psot").u8(0, "TPsot").u8(2, "TNsot");
    s.u16(0xff58, "PLT").u16(4, "PLTlength").raw("\x01\x02", "PLTdata");
    s.sod().raw(std::string(20, '\0'), "Data");
    // The second tile-part: Psot 24 = 12 + 2 + 10 data bytes.
    s.sot(0, 24, 1, 2).sod().raw(std::string(10, '\0'));
    s.u16(0xffd9, "EOC");
    return s;
}

// Each size counts the marker and its segment and each offset counts from the start of the stream,
// so COD starts at 2 + 49 = 51. Segments inside a codestream are indented by four spaces, and one
// complete SOC to EOC run counts as one frame.
const char* const rich_dump =
    "SOC (0xff4f): size=2, offset=0\n"
    "    SIZ (0xff51): size=49, offset=2\n"
    "        Rsiz: 0x0000 (profile=0, \"Capabilities specified in this Recommendation | International Standard only\")\n"
    "        Xsiz: 64\n"
    "        Ysiz: 48\n"
    "        XOsiz: 0\n"
    "        YOsiz: 0\n"
    "        XTsiz: 64\n"
    "        YTsiz: 48\n"
    "        XTOsiz: 0\n"
    "        YTOsiz: 0\n"
    "        Csiz: 3\n"
    "        Ssiz/XRsiz/YRsiz:\n"
    "            0: u8, 1, 1\n"
    "            1: u8, 2, 2\n"
    "            2: s16, 1, 1\n"
    "    COD (0xff52): size=16, offset=51\n"
    "        Scod: 0x01 (\"Entropy coder, defined precincts; No SOP marker segments used; No EPH marker used\")\n"
    "        SGcod:\n"
    "            Progression order: 0\n"
    "            Number of layers: 1\n"
    "            Multiple component transformation: 0\n"
    "        SPcod:\n"
    "            Decomposition levels: 1\n"
    "            Code-block width: 4\n"
    "            Code-block height: 4\n"
    "            Code-block style: 0\n"
    "            Transformation: 1\n"
    "            Precint sizes:\n"
    "                LL sub-band: 119\n"
    "                Level 0: 136\n"
    "    QCD (0xff5c): size=7, offset=67\n"
    "        Sqcd: 64\n"
    "        SPqcd:\n"
    "            000000  48 50                                            |HP|\n"
    "    COM (0xff64): size=23, offset=74\n"
    "        Rcom: 1\n"
    "        Ccom:\n"
    "            000000  68 65 6c 6c 6f 00 7f 20 77 6f 72 6c 64 21 21 21  |hello.. world!!!|\n"
    "            000010  0a                                               |.|\n"
    "    TLM (0xff55): size=11, offset=97\n"
    "        Ztlm: 0\n"
    "        Stlm: 0x50\n"
    "        Ttlm/Ptml:\n"
    "            0: 0, 40\n"
    "    TLM (0xff55): size=10, offset=108\n"
    "        Ztlm: 1\n"
    "        Stlm: 0x20\n"
    "        Ttlm/Ptml:\n"
    "            0: 0, 24\n"
    "    SOT (0xff90): size=12, offset=118\n"
    "        Isot: 0\n"
    "        Psot: 40\n"
    "        TPsot: 0\n"
    "        TNsot: 2\n"
    "    PLT (0xff58): size=6, offset=130\n"
    "        (skipped=2)\n"
    "    SOD (0xff93): size=2, offset=136\n"
    "    tile part data: size=20, offset=138\n"
    "        (skipped=20)\n"
    "    SOT (0xff90): size=12, offset=158\n"
    "        Isot: 0\n"
    "        Psot: 24\n"
    "        TPsot: 1\n"
    "        TNsot: 2\n"
    "    SOD (0xff93): size=2, offset=170\n"
    "    tile part data: size=10, offset=172\n"
    "        (skipped=10)\n"
    "EOC (0xffd9): size=2, offset=182\n"
    "Frame count: 1\n";

TEST(MarkerdumpFormat, FullDumpOfEverySegmentKind)
{
    TempDir dir;
    write_file(dir.file("rich.j2c"), rich_stream().bytes);
    Result r = dump_file(dir.file("rich.j2c"));
    EXPECT_EQ(r.out, rich_dump);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // The same bytes on standard input must give the identical dump.
    Result piped = dump_stdin(rich_stream().bytes);
    EXPECT_EQ(piped.out, rich_dump);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.status, 0);
}

TEST(MarkerdumpFormat, RsizProfileLine)
{
    // The value splits by nibbles, as the cases show: 0x0412 prints profile 4 (the high byte),
    // sublevel 1 (bits 4 to 7) and mainlevel 2 (the low four bits), while 0x0007 prints only
    // profile 7. Values outside the known profiles fall back to the reserved text.
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {0x0007, "(profile=7, \"Long-term storage Profile\")"},
        {0x0102, "(profile=1, mainlevel=2, \"Broadcast Contribution Single Tile Profile\")"},
        {0x020B, "(profile=2, mainlevel=11, \"Broadcast Contribution Multi-tile Profile\")"},
        {0x030F, "(profile=3, mainlevel=15, \"Broadcast Contribution Multi-tile Reversible Profile\")"},
        {0x0008, "(profile=0, mainlevel=8, sublevel=0, \"All other values reserved for future use by ITU-T | ISO/IEC\")"},
        {0x0110, "(profile=1, mainlevel=0, sublevel=1, \"All other values reserved for future use by ITU-T | ISO/IEC\")"},
        {0x0412, "(profile=4, mainlevel=2, sublevel=1, \"2k IMF Single Tile Lossy Profile\")"},
        {0x09FF, "(profile=9, mainlevel=15, sublevel=15, \"8k IMF Single/Multi Tile Reversible Profile\")"},
        {0x0A00, "(profile=10, mainlevel=0, sublevel=0, \"All other values reserved for future use by ITU-T | ISO/IEC\")"},
        {0xFFFF, "(profile=255, mainlevel=15, sublevel=15, \"All other values reserved for future use by ITU-T | ISO/IEC\")"},
    };
    for (const auto& [rsiz, tail] : cases) {
        char head[40];
        // %04x pads to four digits, as the dump prints the value.
        snprintf(head, sizeof head, "        Rsiz: 0x%04x ", rsiz);
        Result r = dump_stdin(Stream().soc().siz(rsiz).eoc().bytes);
        EXPECT_EQ(lines_of(r.out).at(2), head + tail) << std::hex << rsiz;
        EXPECT_EQ(r.status, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Cut inputs: every decoded field, the same cut from a file and from standard input.

struct Cut {
    const char* field;
    const char* err;
    int status;
    const char* stdin_err = nullptr;  // when standard input differs (skips that cannot seek)
    // Read only when stdin_err is set.
    int stdin_status = -1;
};

// The first line a skip on standard input writes when the pipe ends before the bytes to skip.
const std::string eof_in_skip = "File read error for seek: Unexpected end of file\n";

// A cut inside each field of rich_stream(), and how the run ends.
const std::vector<Cut>& field_cuts()
{
    // Standard input's full messages for cuts inside the PLT body and inside the tile-part data,
    // where a file would seek past the end without error.
    static const std::string skip941 = eof_in_skip + "'skip_bytes(context, length - 2)' check failed at line 941\n";
    static const std::string skip886 = eof_in_skip + "'skip_bytes(context, skip_size)' check failed at line 886\n";
    // Each err lists the failed checks from the innermost read outward; a field read through a
    // named parse helper adds that helper's line. Status 1 marks a segment that failed; 0 marks a
    // run that ended at a normal end.
    static const std::vector<Cut> cuts = {
        {"Rsiz", "'read_uint16(context)' check failed at line 665\n'parse_siz(context, length)' check failed at line 930\n", 1},
        {"Xsiz", "'read_uint32(context)' check failed at line 589\n'parse_uint32(context, \"Xsiz\")' check failed at line 668\n"
                 "'parse_siz(context, length)' check failed at line 930\n", 1},
        {"YTOsiz", "'read_uint32(context)' check failed at line 589\n'parse_uint32(context, \"YTOsiz\")' check failed at line 675\n"
                   "'parse_siz(context, length)' check failed at line 930\n", 1},
        {"Csiz", "'read_uint16(context)' check failed at line 582\n'parse_uint16(context, \"Csiz\")' check failed at line 676\n"
                 "'parse_siz(context, length)' check failed at line 930\n", 1},
        {"Ssiz2", "'read_uint8(context)' check failed at line 695\n'parse_siz(context, length)' check failed at line 930\n", 1},
        {"XRsiz2", "'read_uint8(context)' check failed at line 699\n'parse_siz(context, length)' check failed at line 930\n", 1},
        {"YRsiz2", "'read_uint8(context)' check failed at line 702\n'parse_siz(context, length)' check failed at line 930\n", 1},
        {"Scod", "'read_uint8(context)' check failed at line 722\n'parse_cod(context, length)' check failed at line 932\n", 1},
        {"Progression", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Progression order\")' check failed at line 727\n"
                        "'parse_cod(context, length)' check failed at line 932\n", 1},
        {"Layers", "'read_uint16(context)' check failed at line 582\n'parse_uint16(context, \"Number of layers\")' check failed at line 728\n"
                   "'parse_cod(context, length)' check failed at line 932\n", 1},
        {"MCT", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Multiple component transformation\")' check failed at line 729\n"
                "'parse_cod(context, length)' check failed at line 932\n", 1},
        {"Levels", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Decomposition levels\")' check failed at line 736\n"
                   "'parse_cod(context, length)' check failed at line 932\n", 1},
        {"CbWidth", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Code-block width\")' check failed at line 737\n"
                    "'parse_cod(context, length)' check failed at line 932\n", 1},
        {"CbHeight", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Code-block height\")' check failed at line 738\n"
                     "'parse_cod(context, length)' check failed at line 932\n", 1},
        {"CbStyle", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Code-block style\")' check failed at line 739\n"
                    "'parse_cod(context, length)' check failed at line 932\n", 1},
        {"Transform", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Transformation\")' check failed at line 740\n"
                      "'parse_cod(context, length)' check failed at line 932\n", 1},
        {"Precinct2", "'read_uint8(context)' check failed at line 748\n'parse_cod(context, length)' check failed at line 932\n", 1},
        {"Sqcd", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Sqcd\")' check failed at line 772\n"
                 "'parse_qcd(context, length)' check failed at line 934\n", 1},
        // A cut hex dump is not a failure of its segment: the run ends at the next marker read.
        {"SPqcd", "'read_uint8(context)' check failed at line 552\n", 0},
        {"Rcom", "'read_uint16(context)' check failed at line 582\n'parse_uint16(context, \"Rcom\")' check failed at line 909\n"
                 "'parse_com(context, length)' check failed at line 938\n", 1},
        {"Ccom", "'read_uint8(context)' check failed at line 552\n", 0},
        {"Ztlm", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"Ztlm\")' check failed at line 800\n"
                 "'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"Stlm", "'read_uint8(context)' check failed at line 575\n'parse_uint8_hex(context, \"Stlm\")' check failed at line 801\n"
                 "'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"Ttlm8", "'read_uint8(context)' check failed at line 833\n'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"Ptlm32", "'read_uint32(context)' check failed at line 843\n'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"Ttlm16", "'read_uint16(context)' check failed at line 836\n'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"Ptlm16", "'read_uint16(context)' check failed at line 840\n'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"Isot", "'read_uint16(context)' check failed at line 582\n'parse_uint16(context, \"Isot\")' check failed at line 636\n"
                 "'parse_sot(context, length)' check failed at line 928\n", 1},
        {"Psot", "'read_uint32(context)' check failed at line 589\n'parse_uint32(context, \"Psot\")' check failed at line 638\n"
                 "'parse_sot(context, length)' check failed at line 928\n", 1},
        {"TPsot", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"TPsot\")' check failed at line 645\n"
                  "'parse_sot(context, length)' check failed at line 928\n", 1},
        {"TNsot", "'read_uint8(context)' check failed at line 568\n'parse_uint8(context, \"TNsot\")' check failed at line 650\n"
                  "'parse_sot(context, length)' check failed at line 928\n", 1},
        // The end inside a marker is a normal end; inside a segment length it is not.
        {"PLT", "", 0},
        {"PLTlength", "", 1},
        // Skips seek past the end of a regular file; a pipe has to read the bytes and finds them missing.
        {"PLTdata", "", 0, skip941.c_str(), 1},
        {"Data", "", 0, skip886.c_str(), 1},
        {"EOC", "", 0},
    };
    return cuts;
}

TEST(MarkerdumpTruncated, EachFieldFromFileAndStdin)
{
    const Stream s = rich_stream();
    TempDir dir;
    for (const Cut& c : field_cuts()) {
        SCOPED_TRACE(c.field);
        // The stream cut inside this field, written to a file and also piped in.
        const std::string bytes = s.cut_inside(c.field);
        write_file(dir.file("cut.j2c"), bytes);
        Result f = dump_file(dir.file("cut.j2c"));
        EXPECT_EQ(f.err, c.err);
        EXPECT_EQ(f.status, c.status);
        Result p = dump_stdin(bytes);
        // stdin_err and stdin_status take over only when stdin_err is set.
        EXPECT_EQ(p.err, c.stdin_err ? c.stdin_err : c.err);
        EXPECT_EQ(p.status, c.stdin_err ? c.stdin_status : c.status);
        // What was printed is the start of the full dump, then the frame count.
        for (const Result* r : {&f, &p}) {
            // 15 is the length of "Frame count: 0\n"; no cut reaches EOC, so no frame completes.
            ASSERT_GE(r->out.size(), 15u);
            const std::string body = r->out.substr(0, r->out.size() - 15);
            EXPECT_EQ(r->out.substr(body.size()), "Frame count: 0\n");
            // The lines printed before the cut must be exactly the start of the full dump.
            EXPECT_EQ(std::string(rich_dump).substr(0, body.size()), body);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Read errors, injected by the fault shim: the bytes from offset `at` on cannot be read (with
// "FAULT_SHIM_FAILED_READS=1" in `more`, only the first read that meets them fails).

Result dump_failing_file(const std::string& path, size_t at, const std::string& more = "")
{
    // with_file_failing gives a shell prefix that makes reads of `path` fail from byte `at` on;
    // `more` adds further shim settings.
    return testsupport::shell(testsupport::with_file_failing(path, at, more) + "'" + markerdump + "' '" + path + "'",
                              no_input());
}

Result dump_failing_stdin(const std::string& path, size_t at, const std::string& more = "")
{
    // The shim's stdin setting plus `more`, with the whole file redirected onto standard input.
    return testsupport::shell(
        testsupport::with_fault_shim("FAULT_SHIM_STDIN_FAILS_AFTER=" + std::to_string(at) + " " + more) + "'" +
        markerdump + "' - < '" + path + "'");
}

// The system's text for an I/O error, with its separator and the end of line.
const std::string eio = ": Input/output error\n";

// A read error where a cut would end the input: the same dump, then the error naming the input
// before the same check lines, and the run fails whatever the cut's status. An error that passes,
// so that the bytes after it could be read, ends the run all the same: nothing read after it would
// be where the dump takes it to be.
TEST(MarkerdumpReadErrors, EachFieldFromFileAndStdin)
{
    const Stream s = rich_stream();
    TempDir dir;
    const std::string path = dir.file("rich.j2c");
    // The full stream is read, but failing from cut.size() shows the program the same bytes the
    // cut file holds.
    write_file(path, s.bytes);
    for (const Cut& c : field_cuts()) {
        const std::string cut = s.cut_inside(c.field);
        write_file(dir.file("cut.j2c"), cut);
        // The cut's dumps serve as expected output: the error must stop the dump just where the
        // end of the input did.
        const std::string cut_file_out = dump_file(dir.file("cut.j2c")).out, cut_stdin_out = dump_stdin(cut).out;
        // With the plain setting every read from the offset fails; with FAULT_SHIM_FAILED_READS=1
        // only the first one does, and the run must still end there.
        for (const char* more : {"", "FAULT_SHIM_FAILED_READS=1"}) {
            SCOPED_TRACE(std::string(c.field) + " " + more);

            // A regular file seeks over skipped bytes; the next read meets the error.
            Result f = dump_failing_file(path, cut.size(), more);
            EXPECT_EQ(f.out, cut_file_out);
            EXPECT_EQ(f.err, "File read error: " + path + eio + c.err);
            // Status 1 even for cuts whose normal end gives 0.
            EXPECT_EQ(f.status, 1);

            // Standard input reads skipped bytes away, so a skip meets the error itself.
            Result p = dump_failing_stdin(path, cut.size(), more);
            EXPECT_EQ(p.out, cut_stdin_out);
            // A cut that is only found by a skip on standard input reports the error as a failed
            // seek; the eof line is dropped from stdin_err, leaving only its check lines.
            if (c.stdin_err)
                EXPECT_EQ(p.err, "File read error for seek: standard input" + eio +
                                     std::string(c.stdin_err).substr(eof_in_skip.size()));
            else
                EXPECT_EQ(p.err, "File read error: standard input" + eio + c.err);
            EXPECT_EQ(p.status, 1);
        }
    }
}

TEST(MarkerdumpReadErrors, DirectoryOnStandardInput)
{
    TempDir dir;
    // Redirecting a directory onto standard input makes the first read fail; the frame count line
    // is still printed.
    Result r = testsupport::shell("'" + markerdump + "' - < '" + dir.path() + "'");
    EXPECT_EQ(r.out, "Frame count: 0\n");
    EXPECT_EQ(r.err, "File read error: standard input: Is a directory\n");
    EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------------------------
// Tile-part lengths from Psot and the TLM index.

struct TileCase {
    const char* name;
    Stream stream;
    std::vector<int> data_sizes;  // the "tile part data" lines, in order
    const char* err;
    int status;
    // The number in the closing "Frame count" line.
    int frames;
};

std::vector<int> data_sizes(const std::string& out)
{
    std::vector<int> sizes;
    const std::string prefix = "    tile part data: size=";
    for (const std::string& line : lines_of(out))
        if (line.rfind(prefix, 0) == 0) sizes.push_back(std::stoi(line.substr(prefix.size())));
    return sizes;
}

TEST(MarkerdumpTileParts, LengthsFromPsotAndTlm)
{
    // Five tile-parts of 1 to 5 data bytes with Psot 0: only the index gives their lengths.
    auto five_by_tlm = [](Stream s) {
        for (size_t d = 1; d <= 5; ++d) s.tile_part(d, 0);
        return s.eoc();
    };
    // TLM segments are taken in Ztlm order, not file order, and a repeated Ztlm replaces the
    // earlier segment. Without a length from Psot or TLM the dump stops quietly after SOD and no
    // frame is counted. When Psot and TLM disagree, Psot is used and a warning is written; a TLM
    // entry of 0 is not a disagreement. In "header longer than psot", SOT (12 bytes) and a 10-byte
    // PLT already pass Psot 20 before SOD.
    std::vector<TileCase> cases = {
        {"tlm segments sorted by Ztlm", five_by_tlm(Stream().main_header().tlm(1, {17, 18, 19}).tlm(0, {15, 16})),
         {1, 2, 3, 4, 5}, "", 0, 1},
        {"repeated Ztlm replaces the earlier segment",
         five_by_tlm(Stream().main_header().tlm(1, {99, 99, 99, 99}).tlm(0, {15, 16}).tlm(1, {17, 18, 19})),
         {1, 2, 3, 4, 5}, "", 0, 1},
        {"psot 0 without tlm stops quietly", Stream().main_header().tile_part(5, 0).eoc(), {}, "", 0, 0},
        {"psot 0 and tlm entry 0 stops quietly", Stream().main_header().tlm(0, {0}).tile_part(5, 0).eoc(), {}, "", 0, 0},
        {"psot wins over a different tlm entry", Stream().main_header().tlm(0, {30}).tile_part(5).eoc(), {5},
         "TLM tile part length 30 != Psot length 19. Ignoring the TLM length\n", 0, 1},
        {"tlm entry 0 is no disagreement", Stream().main_header().tlm(0, {0}).tile_part(5).eoc(), {5}, "", 0, 1},
        {"missing tlm entry with psot goes on",
         Stream().main_header().tlm(0, {15}).tile_part(1).tile_part(2, -1, 1).eoc(), {1, 2},
         "TLM does not contain entry for tile part 1\n", 0, 1},
        {"missing tlm entry without psot stops",
         Stream().main_header().tlm(0, {15}).tile_part(1, 0).tile_part(2, 0, 1).eoc(), {1},
         "TLM does not contain entry for tile part 1\n", 0, 0},
        {"psot 14 has no data", Stream().main_header().tile_part(0).eoc(), {}, "", 0, 1},
        {"header longer than psot", Stream().main_header().sot(0, 20).u16(0xff58).u16(8).raw("123456").sod().eoc(), {},
         "File position is beyond the tile part data\n", 1, 0},
        {"index and tile-part count start anew after EOC",
         Stream().main_header().tlm(0, {15}).tile_part(1, 0).eoc().main_header().tile_part(3, 0).eoc(), {1}, "", 0, 1},
    };
    TempDir dir;
    for (const TileCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("t.j2c"), c.stream.bytes);
        // Both from the file and from standard input.
        for (const Result& r : {dump_file(dir.file("t.j2c")), dump_stdin(c.stream.bytes)}) {
            EXPECT_EQ(data_sizes(r.out), c.data_sizes);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(lines_of(r.out).back(), "Frame count: " + std::to_string(c.frames));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Invalid markers and bad segment lengths: the message, the status, and a frame count of 0.

TEST(MarkerdumpErrors, InvalidMarkersAndBadLengths)
{
    // Prefixes the SOC bytes so the next marker is read inside a codestream.
    auto after_soc = [](const std::string& tail) { return "\xff\x4f" + tail; };
    // SOC, `marker`, the given length and the body; the length need not agree with the body, which
    // is what the cases test.
    auto seg = [](unsigned marker, const std::string& body_after_length, unsigned length) {
        Stream s;
        s.soc().u16(marker).u16(length).raw(body_after_length);
        return s.bytes;
    };
    // An invalid marker ends the run with status 0, and that check comes before the SOC check; a
    // valid marker other than SOC at the start fails with 1. Lengths are checked against each
    // segment's minimum or exact size: SOT must be 10, Psot at least 14, SIZ at least 38 and equal
    // to 38 + 3 x Csiz (41 for Csiz 1, not 44). TLM entry bytes must be a whole number of entries:
    // 11 bytes do not fit entries of this Stlm.
    const std::vector<std::tuple<const char*, std::string, std::string, int>> cases = {
        {"0xffff", after_soc("\xff\xff"), "Invalid marker 0xffff\n", 0},
        {"no 0xff", after_soc("\x12\x34"), "Invalid marker 0x1234\n", 0},
        {"0xff00", after_soc(std::string("\xff\x00", 2)), "Invalid marker 0xff00\n", 0},
        {"no SOC", "\xff\x51\x00\x29", "Expecting SOC marker 0xff4f but read 0xff51\n", 1},
        {"invalid before SOC check", "\xff\xff", "Invalid marker 0xffff\n", 0},
        {"length 1", seg(0xff53, "", 1), "Marker segment length 1 does not include 2-byte length\n", 1},
        {"SOT length 11", seg(0xff90, std::string(9, '\0'), 11),
         "SOT length 11 != 10\n'parse_sot(context, length)' check failed at line 928\n", 1},
        {"Psot 13", Stream().soc().sot(0, 13).bytes,
         "Psot value 13 is too small\n'parse_sot(context, length)' check failed at line 928\n", 1},
        {"TPsot 255", Stream().soc().sot(0, 14, 255).bytes,
         "Invalid TPsot 255\n'parse_sot(context, length)' check failed at line 928\n", 1},
        {"TLM length 5", seg(0xff55, std::string(3, '\0'), 5),
         "TLM length 5 is too short\n'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"TLM ST 3", seg(0xff55, std::string("\x00\x30\x00\x00", 4), 6),
         "Invalid ST=3 in TLM\n'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"TLM entries do not fit", seg(0xff55, std::string("\x00\x60", 2) + std::string(11, '\0'), 15),
         "TLM tile part lengths are invalid: 11 != 6\n'parse_tlm(context, length)' check failed at line 936\n", 1},
        {"SIZ length 37", seg(0xff51, std::string(35, '\0'), 37),
         "SIZ length 37 too small\n'parse_siz(context, length)' check failed at line 930\n", 1},
        {"SIZ length vs Csiz", seg(0xff51, std::string(34, '\0') + std::string("\x00\x01", 2) + std::string(6, '\0'), 44),
         "SIZE component length 44 incorrect\n'parse_siz(context, length)' check failed at line 930\n", 1},
        {"COD length 11", seg(0xff52, std::string(9, '\0'), 11),
         "COD length 11 too small\n'parse_cod(context, length)' check failed at line 932\n", 1},
        {"QCD length 2", seg(0xff5c, "", 2), "QCD length 2 too small\n'parse_qcd(context, length)' check failed at line 934\n", 1},
        {"COM length 3", seg(0xff64, std::string(1, '\0'), 3), "COM length 3 too small\n'parse_com(context, length)' check failed at line 938\n", 1},
    };
    for (const auto& [name, bytes, err, status] : cases) {
        SCOPED_TRACE(name);
        Result r = dump_stdin(bytes);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, status);
        // No case reaches EOC, so none counts a frame.
        EXPECT_EQ(lines_of(r.out).back(), "Frame count: 0");
    }
}

TEST(MarkerdumpErrors, MarkersWithoutSegmentsAndEmptySegments)
{
    Stream s;
    // 0xff30 and EPH are markers with no segment, and this PLT has length 2, an empty body.
    s.soc().u16(0xff30).u16(0xff92).u16(0xff58).u16(2).u16(0xff4f).eoc().eoc();
    Result r = dump_stdin(s.bytes);
    // A SOC inside a codestream nests; the first EOC closes one level and ends the codestream.
    EXPECT_EQ(r.out,
              "SOC (0xff4f): size=2, offset=0\n"
              "    ??? (0xff30): size=2, offset=2\n"
              "    EPH (0xff92): size=2, offset=4\n"
              "    PLT (0xff58): size=4, offset=6\n"
              "    SOC (0xff4f): size=2, offset=10\n"
              "    EOC (0xffd9): size=2, offset=12\n"
              "Frame count: 1\n");
    // After the first EOC ends the codestream, the second EOC is read at top level where SOC is
    // expected.
    EXPECT_EQ(r.err, "Expecting SOC marker 0xff4f but read 0xffd9\n");
    EXPECT_EQ(r.status, 1);
}

TEST(MarkerdumpCommandLine, UsageAndOpenErrors)
{
    const std::string usage =
        "Text dump of J2C codestreams (ISO/IEC 15444-1)\n\nUsage: " + markerdump +
        " [options] <filename>\n  Indicate standard input using '-' for <filename>\nOptions:\n"
        "  -h | --help      Show help and exit\n";
    // Help wins wherever it stands; with two arguments the first is reported as an unknown option,
    // and "-x" is taken as a file name.
    const std::vector<std::tuple<std::vector<std::string>, std::string, int>> cases = {
        {{}, usage, 0},
        {{"-h"}, usage, 0},
        {{"--help", "a", "b"}, usage, 0},
        {{"a.j2c", "b.j2c"}, usage + "Unknown option 'a.j2c'\n", 1},
        {{"-x"}, "Failed to open file '-x': No such file or directory\n", 1},
    };
    TempDir dir;
    for (const auto& [args, err, status] : cases) {
        std::vector<std::string> argv = {markerdump};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(argv, no_input(dir.path()));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, status);
    }
    // A read error at a marker boundary is a failure, unlike the end of the input.
    Result directory = dump_file(dir.path());
    EXPECT_EQ(directory.out, "Frame count: 0\n");
    EXPECT_EQ(directory.err, "File read error: " + dir.path() + ": Is a directory\n");
    EXPECT_EQ(directory.status, 1);

    // Empty input is a normal end: no frame and status 0.
    Result empty = dump_stdin("");
    EXPECT_EQ(empty.out, "Frame count: 0\n");
    EXPECT_EQ(empty.status, 0);
}

// ---------------------------------------------------------------------------------------------
// Real codestreams from opj_compress, compared with what opj_dump reads from them.

// A deterministic picture with edges and texture, so every tile carries real data.
std::string make_image(bool colour, int w, int h)
{
    // P6 is a binary RGB picture and P5 a binary grey one, both with a maximum of 255.
    std::string img = std::string(colour ? "P6" : "P5") + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < (colour ? 3 : 1); ++c) {
                seed = seed * 1103515245u + 12345u;
                // A diagonal ramp, flipped by 0x80 on an 8x8 checkerboard, with pseudo-random
                // noise in the low four bits; example x = 9, y = 0, c = 0 gives 27 ^ 0x80 ^ noise.
                int v = ((x * 3 + y * (c + 1)) & 0xff) ^ ((x / 8 + y / 8) % 2 ? 0x80 : 0) ^ ((seed >> 16) & 0x0f);
                img += static_cast<char>(v);
            }
    return img;
}

// type, then pos and len: the offset and total size, as both dumps give them; the defaulted ==
// lets lists be compared with EXPECT_EQ.
struct Marker {
    unsigned type;
    long long pos, len;
    bool operator==(const Marker&) const = default;
};

struct TilePart {
    unsigned tile;
    long long start, end;
    bool operator==(const TilePart&) const = default;
    // Orders by tile and then start offset, so the two dumps' lists compare equal after sorting
    // whatever order they list them in.
    bool operator<(const TilePart& o) const { return std::tie(tile, start) < std::tie(o.tile, o.start); }
};

struct Info {
    std::map<std::string, long long> values;  // SIZ fields by opj_dump's names
    std::vector<std::vector<long long>> components;  // dx, dy, prec, sgnd
    std::vector<Marker> main_markers;
    std::vector<TilePart> tile_parts;
    std::vector<unsigned> precincts;  // the precinct bytes of component 0, as stored
};

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The number after "key=" in a word such as "key=12," or "key=0xff4f,".
long long value_of(const std::string& word, const std::string& key)
{
    // -1 when the word does not start with "key=", so "tdx=32," does not match "dx". Base 0 reads
    // decimal or 0x hex and stops at the trailing comma: "len=12," gives 12.
    if (word.rfind(key + "=", 0) != 0) return -1;
    return std::stoll(word.substr(key.size() + 1), nullptr, 0);
}

Info from_opj_dump(const std::string& text)
{
    Info info;
    const std::vector<std::string> w = words_of(text);
    // Fields gather across words: type and pos are kept until a len arrives, and then the marker
    // is added, so opj_dump must print them in that order.
    Marker marker{};
    TilePart tile_part{};
    for (size_t i = 0; i < w.size(); ++i) {
        for (const char* key : {"x0", "y0", "x1", "y1", "numcomps", "tx0", "ty0", "tdx", "tdy"})
            if (value_of(w[i], key) >= 0 && !info.values.count(key)) info.values[key] = value_of(w[i], key);
        // A dx word opens a component whose dy, prec and sgnd are the next three words.
        if (value_of(w[i], "dx") >= 0 && i + 3 < w.size())
            info.components.push_back({value_of(w[i], "dx"), value_of(w[i + 1], "dy"), value_of(w[i + 2], "prec"),
                                       value_of(w[i + 3], "sgnd")});
        if (value_of(w[i], "type") >= 0) marker.type = static_cast<unsigned>(value_of(w[i], "type"));
        if (value_of(w[i], "pos") >= 0) marker.pos = value_of(w[i], "pos");
        if (value_of(w[i], "len") >= 0) {
            marker.len = value_of(w[i], "len");
            info.main_markers.push_back(marker);
        }
        // "nb of tile-part in tile [t]=n", then "tile-part[k]: star_pos=a, end_header=b, end_pos=c."
        if (w[i] == "tile" && i + 1 < w.size() && w[i + 1].rfind("[", 0) == 0)
            tile_part.tile = static_cast<unsigned>(std::stoul(w[i + 1].substr(1)));
        if (value_of(w[i], "star_pos") >= 0) tile_part.start = value_of(w[i], "star_pos");
        // end_pos closes a tile-part, which is added with the tile and start seen last.
        if (value_of(w[i], "end_pos") >= 0) {
            tile_part.end = value_of(w[i], "end_pos");
            info.tile_parts.push_back(tile_part);
        }
    }
    // The precinct sizes of component 0: "preccintsize (w,h)=(0,0) (1,1) ..."
    size_t at = text.find("preccintsize (w,h)=");
    if (at != std::string::npos) {
        // 19 is the length of "preccintsize (w,h)=" (the spelling opj_dump prints); the list runs
        // to the end of that line.
        std::istringstream list(text.substr(at + 19, text.find('\n', at) - at - 19));
        for (std::string pair; list >> pair;) {
            unsigned pw, ph;
            // Width in the low four bits and height in the high four, as the stored byte that
            // markerdump prints: (5,4) gives 0x45, which is 69.
            if (sscanf(pair.c_str(), "(%u,%u)", &pw, &ph) == 2) info.precincts.push_back(pw | ph << 4);
        }
    }
    return info;
}

Info from_markerdump(const std::string& out)
{
    Info info;
    // Finds "\n", eight spaces, the name and ": "; 11 counts those characters other than the name,
    // so the number follows. -1 when the field is absent.
    auto siz = [&](const std::string& name) {
        size_t at = out.find("\n        " + name + ": ");
        return at == std::string::npos ? -1 : std::stoll(out.substr(at + 11 + name.size()));
    };
    // markerdump's SIZ names under opj_dump's keys, so the two maps compare directly.
    info.values = {{"x0", siz("XOsiz")}, {"y0", siz("YOsiz")}, {"x1", siz("Xsiz")},   {"y1", siz("Ysiz")},
                   {"numcomps", siz("Csiz")}, {"tx0", siz("XTOsiz")}, {"ty0", siz("YTOsiz")}, {"tdx", siz("XTsiz")},
                   {"tdy", siz("YTsiz")}};
    bool in_main_header = true, in_siz = false, in_cod = false;
    TilePart current{};
    for (const std::string& line : lines_of(out)) {
        size_t indent = line.find_first_not_of(' ');
        const char* text = line.c_str() + indent;
        unsigned type;
        long long size, offset, a, b, c;
        char sign;
        int end = 0;
        if ((indent == 0 || indent == 4) &&
            sscanf(text, "%*3s (0x%4x): size=%lld, offset=%lld%n", &type, &size, &offset, &end) == 3 &&
            text[end] == '\0') {
            in_siz = type == 0xff51;
            in_cod = type == 0xff52;
            // The first SOT ends the main header; each tile-part starts at its SOT's offset.
            if (type == 0xff90) {
                in_main_header = false;
                current = {0, offset, 0};
            }
            // Only markers before the first SOT are compared with opj_dump's main-header list.
            if (in_main_header) info.main_markers.push_back({type, offset, size});
        } else if (in_siz && indent == 12 && sscanf(text, "%*u: %c%lld, %lld, %lld", &sign, &a, &b, &c) == 4) {
            info.components.push_back({b, c, a, sign == 's' ? 1 : 0});
        } else if (in_cod && indent == 16) {
            // Precinct lines are the only ones at indent 16 inside COD.
            info.precincts.push_back(static_cast<unsigned>(std::stoul(line.substr(line.find(": ") + 2))));
        } else if (!in_main_header && indent == 8) {
            if (line.rfind("        Isot: ", 0) == 0) current.tile = static_cast<unsigned>(std::stoul(line.substr(14)));
            // Isot comes before Psot, so the tile number is set when the tile-part is added; Psot
            // 0 gives an end equal to the start.
            if (line.rfind("        Psot: ", 0) == 0) {
                current.end = current.start + std::stoll(line.substr(14));
                info.tile_parts.push_back(current);
            }
        }
    }
    return info;
}

struct Variant {
    const char* name;
    bool colour;
    std::vector<std::string> options;
    // The exact Scod line the dump must hold for this variant.
    const char* scod_line;
};

class MarkerdumpOpj : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        // Without the tools no images are written; SetUp then skips each test.
        if (!testsupport::have_tool("opj_compress") || !testsupport::have_tool("opj_dump")) return;
        write_file(dir->file("grey.pgm"), make_image(false, 96, 80));
        write_file(dir->file("colour.ppm"), make_image(true, 96, 80));
    }
    void SetUp() override
    {
        if (!testsupport::have_tool("opj_compress") || !testsupport::have_tool("opj_dump"))
            GTEST_SKIP() << "opj_compress and opj_dump are needed";
    }
    static std::string encode(const Variant& v)
    {
        // Writes <name>.j2k in the suite's directory; on failure the path is returned anyway and
        // the test fails at its first read of it.
        std::string out = dir->file(std::string(v.name) + ".j2k");
        std::vector<std::string> argv = {"opj_compress", "-i", dir->file(v.colour ? "colour.ppm" : "grey.pgm"), "-o", out};
        argv.insert(argv.end(), v.options.begin(), v.options.end());
        Result r = run(argv, no_input());
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static inline TempDir* dir = nullptr;
};

// Tests pick variants by index (0 single, 1 tiles, 3 plt), so the order matters. "tiles" uses
// 32x32 tiles, tile-parts by resolution, a TLM index, an image offset of 8,4, a tile origin of 2,1
// and three resolutions.
const std::vector<Variant> variants = {
    {"single", false, {"-r", "10"},
     "        Scod: 0x00 (\"Entropy coder, precincts with PPx = 15 and PPy = 15; No SOP marker segments used; No EPH marker used\")"},
    {"tiles", true, {"-t", "32,32", "-TP", "R", "-TLM", "-d", "8,4", "-T", "2,1", "-n", "3"},
     "        Scod: 0x00 (\"Entropy coder, precincts with PPx = 15 and PPy = 15; No SOP marker segments used; No EPH marker used\")"},
    {"sop_eph", true, {"-SOP", "-EPH", "-t", "48,40", "-TLM"},
     "        Scod: 0x06 (\"Entropy coder, precincts with PPx = 15 and PPy = 15; SOP marker segments may be used; EPH marker shall be used\")"},
    {"plt", false, {"-PLT", "-t", "64,64", "-TLM"},
     "        Scod: 0x00 (\"Entropy coder, precincts with PPx = 15 and PPy = 15; No SOP marker segments used; No EPH marker used\")"},
    {"precincts", true, {"-c", "[32,32],[16,16]", "-n", "4"},
     "        Scod: 0x01 (\"Entropy coder, defined precincts; No SOP marker segments used; No EPH marker used\")"},
};

TEST_F(MarkerdumpOpj, AgreesWithOpjDump)
{
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        std::string path = encode(v);
        Result opj = run({"opj_dump", "-i", path}, no_input());
        ASSERT_EQ(opj.status, 0) << opj.err;
        Result md = dump_file(path);
        EXPECT_EQ(md.err, "");
        EXPECT_EQ(md.status, 0);
        EXPECT_EQ(lines_of(md.out).back(), "Frame count: 1");

        Info want = from_opj_dump(opj.out);
        Info got = from_markerdump(md.out);
        EXPECT_EQ(got.values, want.values);
        EXPECT_EQ(got.components, want.components);
        EXPECT_EQ(got.main_markers, want.main_markers);
        ASSERT_FALSE(want.main_markers.empty());
        ASSERT_FALSE(want.components.empty());
        // opj_dump lists tile-parts only for the variants written with -TLM, which the next
        // assertion requires.
        bool has_tlm = std::find(v.options.begin(), v.options.end(), "-TLM") != v.options.end();
        ASSERT_EQ(!want.tile_parts.empty(), has_tlm);
        // Only the "precincts" variant sets Scod 1, so only its COD carries precinct bytes.
        EXPECT_EQ(got.precincts, std::string(v.name) == "precincts" ? want.precincts : std::vector<unsigned>{});
        if (has_tlm) {
            // Sorted by tile and start, since the two dumps may list tile-parts in different
            // orders.
            std::sort(got.tile_parts.begin(), got.tile_parts.end());
            std::sort(want.tile_parts.begin(), want.tile_parts.end());
            EXPECT_EQ(got.tile_parts, want.tile_parts);
        }
        EXPECT_NE(md.out.find("\n" + std::string(v.scod_line) + "\n"), std::string::npos);

        // The same bytes through a pipe give the same dump.
        Result piped = dump_stdin(read_file(path));
        EXPECT_EQ(piped.out, md.out);
        EXPECT_EQ(piped.status, 0);
    }
}

TEST_F(MarkerdumpOpj, TileParts)
{
    const Variant& tiles = variants[1];
    Result md = dump_file(encode(tiles));
    Info got = from_markerdump(md.out);
    // 4x3 tiles (image 8..104 x 4..84 on a 32x32 grid from 2,1), three resolution tile-parts each.
    EXPECT_EQ(got.tile_parts.size(), 4u * 3u * 3u);
    EXPECT_NE(md.out.find("\n    TLM (0xff55): size="), std::string::npos);

    // PLT segments stand in the tile-part headers and are skipped by their length.
    Result plt = dump_file(encode(variants[3]));
    EXPECT_NE(plt.out.find("\n    PLT (0xff58): size="), std::string::npos);
}

TEST_F(MarkerdumpOpj, TlmAloneGivesLengths)
{
    // With every Psot set to 0 the dump must find the same tile-parts through the TLM index.
    std::string original = read_file(encode(variants[1]));
    std::string zeroed = original;
    Info info = from_markerdump(dump_file(dir->file("tiles.j2k")).out);
    // Psot sits 6 bytes into SOT, after the marker, Lsot and Isot; all four bytes are set to 0.
    for (const TilePart& tp : info.tile_parts) zeroed.replace(static_cast<size_t>(tp.start) + 6, 4, std::string(4, '\0'));
    write_file(dir->file("zeroed.j2k"), zeroed);
    Result md = dump_file(dir->file("zeroed.j2k"));
    EXPECT_EQ(md.err, "");
    EXPECT_EQ(md.status, 0);
    // The TLM index alone must give the same data sizes as Psot did.
    EXPECT_EQ(data_sizes(md.out), data_sizes(dump_file(dir->file("tiles.j2k")).out));
    EXPECT_EQ(lines_of(md.out).back(), "Frame count: 1");

    // Without TLM the same zeroing leaves no length: the dump stops after the first SOD.
    std::string single = read_file(encode(variants[0]));
    Info one = from_markerdump(dump_file(dir->file("single.j2k")).out);
    ASSERT_EQ(one.tile_parts.size(), 1u);
    // The one tile-part's Psot is set to 0 and no TLM exists, so no length is known.
    single.replace(static_cast<size_t>(one.tile_parts[0].start) + 6, 4, std::string(4, '\0'));
    Result stopped = dump_stdin(single);
    EXPECT_EQ(stopped.err, "");
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(data_sizes(stopped.out), std::vector<int>{});
    EXPECT_EQ(lines_of(stopped.out).back(), "Frame count: 0");
}

// Read errors all over real codestreams, tile-parts found by Psot and by the TLM index alone:
// the dump stops where the error is met, keeps what it printed, reports the error once and fails.
TEST_F(MarkerdumpOpj, ReadErrorsAnywhere)
{
    std::string tiles = read_file(encode(variants[1]));
    std::string by_tlm = tiles;
    // A second copy with every Psot zeroed, so tile-parts are found only through the TLM index.
    for (const TilePart& tp : from_markerdump(dump_file(dir->file("tiles.j2k")).out).tile_parts)
        by_tlm.replace(static_cast<size_t>(tp.start) + 6, 4, std::string(4, '\0'));
    write_file(dir->file("by_tlm.j2k"), by_tlm);
    for (const char* name : {"tiles.j2k", "by_tlm.j2k"}) {
        const std::string path = dir->file(name);
        Result clean = dump_file(path);
        ASSERT_EQ(clean.status, 0);
        ASSERT_EQ(clean.err, "");
        const std::string clean_body = clean.out.substr(0, clean.out.rfind("Frame count: "));
        // Points spread over the whole stream, headers and tile-part data alike.
        const size_t size = read_file(path).size(), points = 24;
        for (size_t at = 0; at < size; at += size / points + 1) {
            SCOPED_TRACE(std::string(name) + " failing at " + std::to_string(at));
            for (bool from_stdin : {false, true}) {
                Result r = from_stdin ? dump_failing_stdin(path, at) : dump_failing_file(path, at);
                EXPECT_EQ(r.status, 1);
                const std::string head = r.err.substr(0, r.err.find('\n') + 1);
                // On standard input the error may be met by a read or by a skip, so either first
                // line is accepted.
                if (from_stdin)
                    EXPECT_TRUE(head == "File read error: standard input" + eio ||
                                head == "File read error for seek: standard input" + eio)
                        << r.err;
                else
                    EXPECT_EQ(head, "File read error: " + path + eio);
                // The error is reported once: no later line repeats the system's text.
                EXPECT_EQ(r.err.find("Input/output error", head.size()), std::string::npos) << r.err;
                ASSERT_GE(r.out.size(), 15u);
                const std::string body = r.out.substr(0, r.out.size() - 15);
                EXPECT_EQ(r.out.substr(body.size()), "Frame count: 0\n");
                // Whatever was printed before the error is exactly the start of the error-free
                // dump, and no frame completes.
                EXPECT_EQ(clean_body.substr(0, body.size()), body);
            }
        }
    }
}

TEST_F(MarkerdumpOpj, ConcatenatedCodestreamsAreCounted)
{
    std::string all;
    std::vector<size_t> starts;
    for (const Variant& v : variants) {
        // The offset where each codestream starts in the joined file.
        starts.push_back(all.size());
        all += read_file(encode(v));
    }
    write_file(dir->file("all.j2k"), all);
    for (const Result& r : {dump_file(dir->file("all.j2k")), dump_stdin(all)}) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines_of(r.out).back(), "Frame count: " + std::to_string(variants.size()));
        std::vector<size_t> soc;
        const std::string prefix = "SOC (0xff4f): size=2, offset=";
        for (const std::string& line : lines_of(r.out))
            if (line.rfind(prefix, 0) == 0) soc.push_back(std::stoul(line.substr(prefix.size())));
        // Each codestream's SOC is printed at top level at its own start, so an EOC ends each
        // codestream and the next SOC begins a new one.
        EXPECT_EQ(soc, starts);
    }
}

}  // namespace
