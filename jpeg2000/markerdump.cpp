// markerdump: text dump of raw JPEG 2000 codestreams (ISO/IEC 15444-1 Annex A).
//
// Reads its input strictly forwards, once: one line per marker and marker segment, SOT, SIZ,
// COD and TLM decoded, QCD and COM payloads hex-dumped, tile-part data skipped (by seeking on
// regular files, through a small buffer otherwise), and the number of codestreams at the end.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One parsed TLM segment. parse_tlm keeps these in a singly linked list sorted by ztlm. ptlm holds
// num_tile_parts lengths, and ttlm stays null when the segment's ST field is 0.
struct tile_part_index {
    tile_part_index* next;
    uint8_t ztlm;
    uint16_t num_tile_parts;
    uint16_t* ttlm;  // only when the TLM segment carries tile indices (ST 1 or 2)
    uint32_t* ptlm;
};

// State shared by the dump loop and every parser. main zeroes it with memset, so the pointers
// start null and the counters start at zero.
struct codestream_context {
    FILE* file;
    int32_t seekable;
    int64_t position;  // offset of the next input byte
    int32_t at_end;
    // Each read_number stores its big-endian result here, and callers read it right after the
    // call, before the next read overwrites it.
    uint64_t value;  // last value read
    // Nesting level for printed lines: SOC raises it, EOC lowers it, and each marker segment
    // raises it while its body prints.
    int32_t indent;
    int64_t frame_count;
    // Nonzero at the start and after each EOC. While it is set, any marker other than SOC ends the
    // run.
    int32_t expect_soc;
    tile_part_index* tlm_list;
    // Offset of the SOT marker's first byte. Psot and TLM lengths are measured from here.
    int64_t tile_part_start;
    // Psot of the current tile-part, where 0 means the tile-part runs up to EOC. It is reset to 0
    // at each EOC.
    uint32_t psot;
    const char* name;  // the input as messages name it: its path, or "standard input"
};

// Scratch space for discarding bytes from input that cannot seek; its contents are never looked
// at.
char skip_buffer[8192];

// Every failed step names the call that failed; the chain of these lines shows where it stopped.
void check_failed(const char* text, int line)
{
    fprintf(stderr, "'%s' check failed at line %d\n", text, line);
}

// Evaluates the call once. On a zero result it reports the call's text and returns 0 from the
// enclosing function, so it only fits functions whose int result means 0 = failure. The
// do-while(0) wrapper makes it act as one statement under if/else.
#define CHECK(call, line)               \
    do {                                \
        if (!(call)) {                  \
            check_failed(#call, line);  \
            return 0;                   \
        }                               \
    } while (0)

// Indentation: "%*c" with a blank prints exactly 4 * indent blanks for any level of 1 or more.
#define IND(level) (4 * (level)), ' '

// Reads exactly n bytes or fails. position advances by what fread actually delivered, even on a
// short read, so later offsets stay true. A short read at end of input fails silently, while a
// stream error prints its errno text.
int read_bytes(codestream_context& context, int64_t n, unsigned char* buffer)
{
    size_t got = fread(buffer, 1, static_cast<size_t>(n), context.file);
    context.position += static_cast<int64_t>(got);
    if (got == static_cast<size_t>(n)) return 1;
    if (feof(context.file)) {
        context.at_end = 1;
        return 0;
    }
    fprintf(stderr, "File read error: %s: %s\n", context.name, strerror(errno));
    return 0;
}

// Assembles 1 to 4 bytes big-endian, since b holds only 4. For example, bytes ff 4f give 0xff4f.
// On failure, context.value keeps its previous value.
int read_number(codestream_context& context, int bytes)
{
    unsigned char b[4];
    if (!read_bytes(context, bytes, b)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | b[i];
    context.value = v;
    return 1;
}

int read_uint8(codestream_context& context) { return read_number(context, 1); }
int read_uint16(codestream_context& context) { return read_number(context, 2); }
int read_uint32(codestream_context& context) { return read_number(context, 4); }

int parse_uint8(codestream_context& context, const char* name)
{
    CHECK(read_uint8(context), 568);
    printf("%*c%s: %u\n", IND(context.indent), name, static_cast<unsigned>(context.value & 0xff));
    return 1;
}

// Hex form, used for bit-field bytes such as Stlm.
int parse_uint8_hex(codestream_context& context, const char* name)
{
    CHECK(read_uint8(context), 575);
    printf("%*c%s: 0x%02x\n", IND(context.indent), name, static_cast<unsigned>(context.value & 0xff));
    return 1;
}

int parse_uint16(codestream_context& context, const char* name)
{
    CHECK(read_uint16(context), 582);
    printf("%*c%s: %u\n", IND(context.indent), name, static_cast<unsigned>(context.value & 0xffff));
    return 1;
}

int parse_uint32(codestream_context& context, const char* name)
{
    CHECK(read_uint32(context), 589);
    printf("%*c%s: %u\n", IND(context.indent), name, static_cast<unsigned>(context.value & 0xffffffffu));
    return 1;
}

// Moves past n bytes and prints their count. A seek past the end of a regular file succeeds, so
// truncated input on the seekable path is noticed only at the next read.
int skip_bytes(codestream_context& context, int64_t n)
{
    if (context.seekable) {
        if (fseeko(context.file, static_cast<off_t>(n), SEEK_CUR) != 0) {
            fprintf(stderr, "Seek error: %s\n", strerror(errno));
            return 0;
        }
        context.position += n;
    } else {
        // Pipes and devices cannot seek: read and discard.
        int64_t r = n;
        // Cleared so that a nonzero errno after the loop can only come from these freads.
        errno = 0;
        while (r > 0) {
            // Takes at most one buffer's worth per pass. For example, n = 20000 reads 8192, 8192,
            // then 3616.
            size_t want = r < static_cast<int64_t>(sizeof skip_buffer) ? static_cast<size_t>(r) : sizeof skip_buffer;
            size_t got = fread(skip_buffer, 1, want, context.file);
            context.position += static_cast<int64_t>(got);
            r -= static_cast<int64_t>(got);
            // A short fread means end of input or an error; stopping here keeps the loop from
            // spinning.
            if (got < want) break;
        }
        if (r != 0) {
            // A plain end of the input leaves no error number to report.
            if (ferror(context.file) && errno)
                fprintf(stderr, "File read error for seek: %s: %s\n", context.name, strerror(errno));
            else
                fprintf(stderr, "File read error for seek: Unexpected end of file\n");
            return 0;
        }
    }
    printf("%*c(skipped=%lld)\n", IND(context.indent), static_cast<long long>(n));
    return 1;
}

// Prints one row: a six-digit hex offset and up to 16 hex bytes. Missing bytes are padded with
// three blanks each so the ASCII column lines up, and bytes outside 0x20..0x7e show as '.'.
void print_hex_line(int32_t level, uint64_t offset, const unsigned char* bytes, int count)
{
    printf("%*c%06llx ", IND(level), static_cast<unsigned long long>(offset));
    for (int i = 0; i < count; ++i) printf(" %02x", bytes[i]);
    for (int i = count; i < 16; ++i) fputs("   ", stdout);
    fputs("  |", stdout);
    for (int i = 0; i < count; ++i) putchar(bytes[i] >= 0x20 && bytes[i] <= 0x7e ? bytes[i] : '.');
    fputs("|\n", stdout);
}

// Hex-dumps the next n bytes in rows of 16, with offsets counted from the start of the payload.
// For example, 40 bytes give rows at 000000 and 000010 plus an 8-byte row at 000020. A read
// failure is only reported; the caller learns of it through the stream state checked in dump.
void dump_bytes(codestream_context& context, int64_t n)
{
    unsigned char line[16];
    int pending = 0;
    uint64_t offset = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (!read_uint8(context)) {
            check_failed("read_uint8(context)", 552);
            return;
        }
        line[pending++] = static_cast<unsigned char>(context.value);
        if (pending == 16) {
            print_hex_line(context.indent, offset, line, pending);
            offset += 16;
            pending = 0;
        }
    }
    if (pending > 0) print_hex_line(context.indent, offset, line, pending);
}

// --- tile-part length index (TLM) ---

int create_tile_part_index(int st, uint16_t num_tile_parts, tile_part_index** tlm_index)
{
    // calloc leaves next and ttlm null. ttlm is allocated only when entries carry tile indices.
    tile_part_index* node = static_cast<tile_part_index*>(calloc(1, sizeof *node));
    if (node) {
        node->num_tile_parts = num_tile_parts;
        node->ptlm = static_cast<uint32_t*>(calloc(num_tile_parts, sizeof *node->ptlm));
        if (st != 0) node->ttlm = static_cast<uint16_t*>(calloc(num_tile_parts, sizeof *node->ttlm));
    }
    // free of a null pointer does nothing, so a partly built node can be released field by field.
    if (!node || !node->ptlm || (st != 0 && !node->ttlm)) {
        if (node) {
            free(node->ptlm);
            free(node->ttlm);
            free(node);
        }
        fprintf(stderr, "Failed to allocate memory\n");
        return 0;
    }
    *tlm_index = node;
    return 1;
}

void free_node(tile_part_index* node)
{
    free(node->ttlm);
    free(node->ptlm);
    free(node);
}

// Frees the whole list and leaves *head null. That makes the call harmless when repeated, as
// happens at EOC and again in main.
void free_tile_part_index(tile_part_index** head)
{
    while (*head) {
        tile_part_index* next = (*head)->next;
        free_node(*head);
        *head = next;
    }
}

// Each entry is Ttlm (1 byte for ST 1, 2 bytes for ST 2, none for ST 0) followed by Ptlm (2 bytes
// when SP is 0, otherwise 4). A read failure returns with entries partly filled, and the caller
// frees the node.
int read_tlm_entries(codestream_context& context, tile_part_index* tlm_index, int st, int sp)
{
    for (unsigned i = 0; i < tlm_index->num_tile_parts; ++i) {
        if (st == 1) {
            CHECK(read_uint8(context), 833);
            tlm_index->ttlm[i] = static_cast<uint16_t>(context.value);
        } else if (st == 2) {
            CHECK(read_uint16(context), 836);
            tlm_index->ttlm[i] = static_cast<uint16_t>(context.value);
        }
        if (sp == 0) {
            CHECK(read_uint16(context), 840);
        } else {
            CHECK(read_uint32(context), 843);
        }
        // context.value now holds Ptlm from the read just above, not Ttlm.
        tlm_index->ptlm[i] = static_cast<uint32_t>(context.value);
        if (st == 0)
            printf("%*c%u: %u\n", IND(context.indent), i, tlm_index->ptlm[i]);
        else
            printf("%*c%u: %u, %u\n", IND(context.indent), i, tlm_index->ttlm[i], tlm_index->ptlm[i]);
    }
    return 1;
}

int parse_tlm(codestream_context& context, uint16_t length)
{
    // The length counts itself plus Ztlm and Stlm (4 bytes). The smallest entry is 2 bytes, hence
    // the minimum of 6.
    if (length < 6) {
        fprintf(stderr, "TLM length %u is too short\n", static_cast<unsigned>(length));
        return 0;
    }
    CHECK(parse_uint8(context, "Ztlm"), 800);
    uint8_t ztlm = static_cast<uint8_t>(context.value);
    CHECK(parse_uint8_hex(context, "Stlm"), 801);
    unsigned stlm = static_cast<unsigned>(context.value & 0xff);
    // ST is bits 4-5 and SP is bit 6. For example, Stlm 0x60 gives ST 2 and SP 1, an entry size of
    // 6.
    int st = (stlm >> 4) & 3;
    int sp = (stlm >> 6) & 1;
    if (st == 3) {
        fprintf(stderr, "Invalid ST=3 in TLM\n");
        return 0;
    }
    unsigned entry_size = static_cast<unsigned>(st) + (sp ? 4u : 2u);
    // With entry size 6, length 16 gives (16-4)/6 = 2 entries and 12 bytes, which matches. Length
    // 15 gives 1 entry of 6 bytes against 11, which is rejected.
    uint16_t num_tile_parts = static_cast<uint16_t>((length - 4u) / entry_size);
    if (num_tile_parts * entry_size != length - 4u) {
        fprintf(stderr, "TLM tile part lengths are invalid: %u != %u\n", length - 4u, num_tile_parts * entry_size);
        return 0;
    }
    tile_part_index* tlm_index = nullptr;
    CHECK(create_tile_part_index(st, num_tile_parts, &tlm_index), 822);
    tlm_index->ztlm = ztlm;

    if (st != 0)
        printf("%*cTtlm/Ptml:\n", IND(context.indent));
    else
        printf("%*cPtml:\n", IND(context.indent));
    context.indent++;
    // The new node is not linked yet, so it alone must be freed here.
    if (!read_tlm_entries(context, tlm_index, st, sp)) {
        free_node(tlm_index);
        return 0;
    }
    context.indent--;

    // Keep the list sorted by Ztlm; a repeated Ztlm replaces the earlier segment.
    tile_part_index** link = &context.tlm_list;
    while (*link && (*link)->ztlm < tlm_index->ztlm) link = &(*link)->next;
    if (*link && (*link)->ztlm == tlm_index->ztlm) {
        tile_part_index* old = *link;
        tlm_index->next = old->next;
        *link = tlm_index;
        free_node(old);
    } else {
        tlm_index->next = *link;
        *link = tlm_index;
    }
    return 1;
}

// --- SOT and tile-part data ---

int parse_sot(codestream_context& context, uint16_t length)
{
    if (length != 10) {
        fprintf(stderr, "SOT length %u != 10\n", static_cast<unsigned>(length));
        return 0;
    }
    // The marker and length (2 + 2 bytes) are already consumed, so this is the SOT marker's own
    // offset.
    context.tile_part_start = context.position - 4;
    CHECK(parse_uint16(context, "Isot"), 636);
    CHECK(parse_uint32(context, "Psot"), 638);
    uint32_t psot = static_cast<uint32_t>(context.value);
    // 14 bytes is the shortest tile-part: its SOT segment and SOD; 0 means "up to EOC".
    if (psot >= 1 && psot <= 13) {
        fprintf(stderr, "Psot value %d is too small\n", static_cast<int>(psot));
        return 0;
    }
    context.psot = psot;
    CHECK(parse_uint8(context, "TPsot"), 645);
    // A TPsot of 255 is rejected as invalid.
    if (context.value == 255) {
        fprintf(stderr, "Invalid TPsot %u\n", static_cast<unsigned>(context.value));
        return 0;
    }
    CHECK(parse_uint8(context, "TNsot"), 650);
    return 1;
}

// After an SOD marker line: work out the tile-part's length and skip its data.
// Returns -1 to go on with the next marker, else the exit status of the run.
int skip_tile_part_data(codestream_context& context, uint16_t& tile_part_number)
{
    // Looks up this tile-part's TLM length by its running count, walking nodes by cumulative size.
    // For example, with nodes of 3 and 4 entries, tile-part 5 maps to entry 2 of the second node.
    bool have_tlm = false;
    uint32_t tlm_length = 0;
    if (context.tlm_list) {
        unsigned total = 0;
        for (tile_part_index* node = context.tlm_list; node; node = node->next) {
            if (tile_part_number < total + node->num_tile_parts) {
                tlm_length = node->ptlm[tile_part_number - total];
                have_tlm = true;
                break;
            }
            total += node->num_tile_parts;
        }
        // A missing entry is only a warning; Psot alone then decides.
        if (!have_tlm) fprintf(stderr, "TLM does not contain entry for tile part %u\n", tile_part_number);
    }

    uint32_t length;
    // A nonzero Psot always wins. The TLM length is used only when Psot is 0.
    if (context.psot == 0) {
        length = have_tlm ? tlm_length : 0;
    } else {
        length = context.psot;
        if (have_tlm && tlm_length != 0 && tlm_length != context.psot)
            fprintf(stderr, "TLM tile part length %u != Psot length %u. Ignoring the TLM length\n", tlm_length,
                    context.psot);
    }

    // With no length at all (Psot 0 and no TLM entry), end equals tile_part_start, which lies
    // behind position. The run then stops with status 0 without reading further.
    int64_t end = context.tile_part_start + static_cast<int64_t>(length);
    if (end < context.position) {
        // Without any length the data cannot be skipped; stop here.
        if (length == 0) return 0;
        fprintf(stderr, "File position is beyond the tile part data\n");
        return 1;
    }
    // The bytes still left in the tile-part. For example, SOT at 100 with Psot 1000, SOT segment
    // plus SOD ending at 114, gives a skip of 1000 - 14 = 986, and the next marker is read at
    // 1100.
    int64_t skip_size = static_cast<int64_t>(length) - (context.position - context.tile_part_start);
    // A tile-part with no data after SOD gives 0, and nothing is printed.
    if (skip_size > 0) {
        printf("%*ctile part data: size=%lld, offset=%lld\n", IND(context.indent), static_cast<long long>(skip_size),
               static_cast<long long>(context.position));
        context.indent++;
        if (!skip_bytes(context, skip_size)) {
            check_failed("skip_bytes(context, skip_size)", 886);
            return 1;
        }
        context.indent--;
    }
    // Counts only tile-parts whose data was skipped. The counter is reset at EOC.
    tile_part_number++;
    return -1;
}

// --- SIZ ---

const char* const rsiz_texts[] = {
    "Capabilities specified in this Recommendation | International Standard only",
    "Codestream restricted as described for Profile 0",
    "Codestream restricted as described for Profile 1",
    "2k Digital Cinema Profile",
    "4k Digital Cinema Profile",
    "Scalable 2k Digital Cinema Profile",
    "Scalable 4k Digital Cinema Profile",
    "Long-term storage Profile",
};

// Indexed by the high byte of Rsiz. print_rsiz only indexes 1 to 9, so entry 0 is never read.
const char* const profile_texts[] = {
    nullptr,
    "Broadcast Contribution Single Tile Profile",
    "Broadcast Contribution Multi-tile Profile",
    "Broadcast Contribution Multi-tile Reversible Profile",
    "2k IMF Single Tile Lossy Profile",
    "4k IMF Single Tile Lossy Profile",
    "8k IMF Single Tile Lossy Profile",
    "2k IMF Single/Multi Tile Reversible Profile",
    "4k IMF Single/Multi Tile Reversible Profile",
    "8k IMF Single/Multi Tile Reversible Profile",
};

const char* const reserved_text = "All other values reserved for future use by ITU-T | ISO/IEC";

// Values 0-7 name a base profile directly. Otherwise the high byte is the profile, bits 0-3 the
// main level and bits 4-7 the sublevel. For example, 0x0205 gives profile 2 with main level 5, and
// 0x0412 gives profile 4, main level 2, sublevel 1. Unknown profiles get the reserved text.
void print_rsiz(const codestream_context& context, unsigned rsiz)
{
    unsigned p = rsiz >> 8;
    unsigned l = rsiz & 0x000f;
    unsigned s = (rsiz >> 4) & 0x000f;
    if (rsiz <= 7) {
        printf("%*cRsiz: 0x%04x (profile=%u, \"%s\")\n", IND(context.indent), rsiz, rsiz, rsiz_texts[rsiz]);
    } else if (p >= 1 && p <= 3 && s == 0) {
        printf("%*cRsiz: 0x%04x (profile=%u, mainlevel=%u, \"%s\")\n", IND(context.indent), rsiz, p, l,
               profile_texts[p]);
    } else {
        const char* text = p >= 4 && p <= 9 ? profile_texts[p] : reserved_text;
        printf("%*cRsiz: 0x%04x (profile=%u, mainlevel=%u, sublevel=%u, \"%s\")\n", IND(context.indent), rsiz, p, l,
               s, text);
    }
}

int parse_siz(codestream_context& context, uint16_t length)
{
    // 38 bytes = length 2 + Rsiz 2 + eight 4-byte fields + Csiz 2, before any component bytes.
    if (length < 38) {
        fprintf(stderr, "SIZ length %u too small\n", static_cast<unsigned>(length));
        return 0;
    }
    CHECK(read_uint16(context), 665);
    print_rsiz(context, static_cast<unsigned>(context.value));
    CHECK(parse_uint32(context, "Xsiz"), 668);
    CHECK(parse_uint32(context, "Ysiz"), 669);
    CHECK(parse_uint32(context, "XOsiz"), 670);
    CHECK(parse_uint32(context, "YOsiz"), 671);
    CHECK(parse_uint32(context, "XTsiz"), 672);
    CHECK(parse_uint32(context, "YTsiz"), 673);
    CHECK(parse_uint32(context, "XTOsiz"), 674);
    CHECK(parse_uint32(context, "YTOsiz"), 675);
    CHECK(parse_uint16(context, "Csiz"), 676);
    unsigned csiz = static_cast<unsigned>(context.value);
    // Each component adds 3 bytes. For example, Csiz 3 requires length 47.
    if (length - 38u != 3u * csiz) {
        fprintf(stderr, "SIZE component length %u incorrect\n", static_cast<unsigned>(length));
        return 0;
    }
    // The indent is restored to the saved absolute value rather than decremented, so the nesting
    // cannot drift.
    int32_t n = context.indent;
    printf("%*cSsiz/XRsiz/YRsiz:\n", IND(n));
    context.indent = n + 1;
    for (unsigned i = 0; i < csiz; ++i) {
        CHECK(read_uint8(context), 695);
        unsigned ssiz = static_cast<unsigned>(context.value);
        CHECK(read_uint8(context), 699);
        unsigned xrsiz = static_cast<unsigned>(context.value);
        CHECK(read_uint8(context), 702);
        unsigned yrsiz = static_cast<unsigned>(context.value);
        // Bit 7 of Ssiz marks signed samples, and the low 7 bits are depth minus 1. For example,
        // 0x07 prints u8 and 0x8f prints s16.
        printf("%*c%u: %c%u, %u, %u\n", IND(context.indent), i, (ssiz & 0x80) ? 's' : 'u', (ssiz & 0x7f) + 1, xrsiz,
               yrsiz);
    }
    context.indent = n;
    return 1;
}

// --- COD, QCD, COM ---

int parse_cod(codestream_context& context, uint16_t length)
{
    // 12 bytes = length 2 + Scod 1 + SGcod 4 + SPcod 5. Anything more is precinct sizes.
    if (length < 12) {
        fprintf(stderr, "COD length %u too small\n", static_cast<unsigned>(length));
        return 0;
    }
    int32_t n = context.indent;
    CHECK(read_uint8(context), 722);
    unsigned scod = static_cast<unsigned>(context.value);
    // Only bits 0-2 of Scod are described; the raw byte is printed in hex.
    printf("%*cScod: 0x%02x (\"%s; %s; %s\")\n", IND(n), scod,
           (scod & 1) ? "Entropy coder, defined precincts" : "Entropy coder, precincts with PPx = 15 and PPy = 15",
           (scod & 2) ? "SOP marker segments may be used" : "No SOP marker segments used",
           (scod & 4) ? "EPH marker shall be used" : "No EPH marker used");
    printf("%*cSGcod:\n", IND(n));
    context.indent = n + 1;
    CHECK(parse_uint8(context, "Progression order"), 727);
    CHECK(parse_uint16(context, "Number of layers"), 728);
    CHECK(parse_uint8(context, "Multiple component transformation"), 729);
    printf("%*cSPcod:\n", IND(n));
    CHECK(parse_uint8(context, "Decomposition levels"), 736);
    CHECK(parse_uint8(context, "Code-block width"), 737);
    CHECK(parse_uint8(context, "Code-block height"), 738);
    CHECK(parse_uint8(context, "Code-block style"), 739);
    CHECK(parse_uint8(context, "Transformation"), 740);
    if (length > 12) {
        printf("%*cPrecint sizes:\n", IND(context.indent));
        context.indent = n + 2;
        // One byte per precinct size, LL first and then one per level. For example, length 15
        // gives three lines: LL sub-band, Level 0, Level 1.
        for (unsigned i = 0; i < length - 12u; ++i) {
            CHECK(read_uint8(context), 748);
            unsigned size = static_cast<unsigned>(context.value);
            if (i == 0)
                printf("%*cLL sub-band: %u\n", IND(context.indent), size);
            else
                printf("%*cLevel %u: %u\n", IND(context.indent), i - 1, size);
        }
        context.indent = n + 1;
    }
    context.indent = n;
    return 1;
}

int parse_qcd(codestream_context& context, uint16_t length)
{
    // 3 bytes = length 2 + Sqcd 1. The rest of the segment is hex-dumped.
    if (length < 3) {
        fprintf(stderr, "QCD length %u too small\n", static_cast<unsigned>(length));
        return 0;
    }
    CHECK(parse_uint8(context, "Sqcd"), 772);
    printf("%*cSPqcd:\n", IND(context.indent));
    context.indent++;
    dump_bytes(context, length - 3);
    context.indent--;
    return 1;
}

int parse_com(codestream_context& context, uint16_t length)
{
    // 4 bytes = length 2 + Rcom 2. The comment bytes are hex-dumped, not printed as text.
    if (length < 4) {
        fprintf(stderr, "COM length %u too small\n", static_cast<unsigned>(length));
        return 0;
    }
    CHECK(parse_uint16(context, "Rcom"), 909);
    printf("%*cCcom:\n", IND(context.indent));
    context.indent++;
    dump_bytes(context, length - 4);
    context.indent--;
    return 1;
}

// --- marker loop ---

struct marker_name {
    uint32_t code;
    const char* name;
};

const marker_name marker_names[] = {
    {0xFF4F, "SOC"}, {0xFF90, "SOT"}, {0xFF93, "SOD"}, {0xFFD9, "EOC"}, {0xFF51, "SIZ"},
    {0xFF52, "COD"}, {0xFF53, "COC"}, {0xFF5E, "RGN"}, {0xFF5C, "QCD"}, {0xFF5D, "QCC"},
    {0xFF5F, "POC"}, {0xFF55, "TLM"}, {0xFF57, "PLM"}, {0xFF58, "PLT"}, {0xFF60, "PPM"},
    {0xFF61, "PPT"}, {0xFF91, "SOP"}, {0xFF92, "EPH"}, {0xFF63, "CRG"}, {0xFF64, "COM"},
};

const char* name_of(uint32_t marker)
{
    for (const marker_name& m : marker_names)
        if (m.code == marker) return m.name;
    return "???";
}

// These markers carry no length field: 0xff30-0xff3f, SOC, EOC, EPH and SOD. Every other valid
// marker is read as a segment with a 2-byte length.
bool has_segment(uint32_t marker)
{
    return !((marker >= 0xFF30 && marker <= 0xFF3F) || marker == 0xFF4F || marker == 0xFFD9 || marker == 0xFF92 ||
             marker == 0xFF93);
}

// The dump is the program's result: a failed write, final flush or close of standard output
// fails the run. Standard output itself stays open; closing a duplicate reaches the file
// system's close all the same (some report a failed write only there).
int finish_output()
{
    // Flushing first makes errors from buffered writes visible before the check.
    bool failed = fflush(stdout) != 0 || ferror(stdout);
    if (!failed) {
        int copy = dup(STDOUT_FILENO);
        // If dup itself fails, no error is assumed.
        failed = copy >= 0 && close(copy) != 0;
    }
    if (!failed) return 1;
    fprintf(stderr, "File write error: %s\n", strerror(errno));
    return 0;
}

void print_usage(const char* name)
{
    fprintf(stderr, "Text dump of J2C codestreams (ISO/IEC 15444-1)\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "Usage: %s [options] <filename>\n", name);
    fprintf(stderr, "  Indicate standard input using '-' for <filename>\n");
    fprintf(stderr, "Options:\n");
    fprintf(stderr, "  -h | --help      Show help and exit\n");
}

// Reads the codestreams; returns the exit status of the run.
int dump(codestream_context& context)
{
    // Counts SOD markers within the current codestream and serves as the TLM index.
    uint16_t tile_part_number = 0;
    for (;;) {
        // A dump that can no longer be written is not worth reading on for; main reports it.
        if (ferror(stdout)) return 1;
        // A hex dump cut by a read error lets its decoder go on; the run ends here all the same,
        // before bytes after the failure could pass for the rest of the input.
        if (ferror(context.file)) return 1;
        // The end of the input between markers is the normal end; a read error is not.
        if (!read_uint16(context)) return ferror(context.file) ? 1 : 0;
        uint32_t marker = static_cast<uint32_t>(context.value);
        // A valid marker has high byte 0xff and a low byte other than 0x00 or 0xff. Anything else
        // ends the run with status 0.
        if ((marker >> 8) != 0xFF || (marker & 0xFF) == 0x00 || (marker & 0xFF) == 0xFF) {
            fprintf(stderr, "Invalid marker 0x%04x\n", marker);
            return 0;
        }
        if (context.expect_soc && marker != 0xFF4F) {
            fprintf(stderr, "Expecting SOC marker 0x%04x but read 0x%04x\n", 0xff4fu, marker);
            return 1;
        }

        if (!has_segment(marker)) {
            // EOC steps back before printing so it lines up with its SOC, while SOC steps in only
            // after printing.
            if (marker == 0xFFD9) context.indent--;
            long long offset = static_cast<long long>(context.position - 2);
            // "%*c" always prints its blank even at width 0, so level 0 needs a format without it.
            if (context.indent == 0)
                printf("%s (0x%04x): size=2, offset=%lld\n", name_of(marker), marker, offset);
            else
                printf("%*c%s (0x%04x): size=2, offset=%lld\n", IND(context.indent), name_of(marker), marker, offset);
            if (marker == 0xFF4F) {
                context.indent++;
                context.expect_soc = 0;
            } else if (marker == 0xFF93) {
                int status = skip_tile_part_data(context, tile_part_number);
                // -1 means the data was skipped and the loop goes on. Any other value ends the
                // run.
                if (status >= 0) return status;
            } else if (marker == 0xFFD9) {
                // Resets the per-codestream state so a following codestream starts with no TLM
                // list, no Psot and tile-part count 0.
                context.frame_count++;
                context.expect_soc = 1;
                free_tile_part_index(&context.tlm_list);
                context.psot = 0;
                context.tile_part_start = 0;
                tile_part_number = 0;
            }
            continue;
        }

        // Input ending between a marker and its length is an error, unlike an end between markers.
        if (!read_uint16(context)) return 1;
        uint16_t length = static_cast<uint16_t>(context.value);
        if (length < 2) {
            fprintf(stderr, "Marker segment length %d does not include 2-byte length\n", static_cast<int>(length));
            return 1;
        }
        // size adds the 2 marker bytes to the segment length, and the offset points back at the
        // marker.
        printf("%*c%s (0x%04x): size=%d, offset=%lld\n", IND(context.indent), name_of(marker), marker, length + 2,
               static_cast<long long>(context.position - 4));
        context.indent++;
        bool ok = true;
        switch (marker) {
        case 0xFF90:
            if (!parse_sot(context, length)) ok = false, check_failed("parse_sot(context, length)", 928);
            break;
        case 0xFF51:
            if (!parse_siz(context, length)) ok = false, check_failed("parse_siz(context, length)", 930);
            break;
        case 0xFF52:
            if (!parse_cod(context, length)) ok = false, check_failed("parse_cod(context, length)", 932);
            break;
        case 0xFF5C:
            if (!parse_qcd(context, length)) ok = false, check_failed("parse_qcd(context, length)", 934);
            break;
        case 0xFF55:
            if (!parse_tlm(context, length)) ok = false, check_failed("parse_tlm(context, length)", 936);
            break;
        case 0xFF64:
            if (!parse_com(context, length)) ok = false, check_failed("parse_com(context, length)", 938);
            break;
        default:
            // Unparsed segments are skipped by their body length, length - 2. Length 2 means an
            // empty body.
            if (length > 2 && !skip_bytes(context, length - 2))
                ok = false, check_failed("skip_bytes(context, length - 2)", 941);
            break;
        }
        // The indent is left raised because the run ends here anyway.
        if (!ok) return 1;
        context.indent--;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const char* program = argc > 0 && argv[0] ? argv[0] : "markerdump";
    if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
        print_usage(program);
        return 0;
    }
    // Any extra argument prints usage and reports argv[1] as the unknown option.
    if (argc > 2) {
        print_usage(program);
        fprintf(stderr, "Unknown option '%s'\n", argv[1]);
        return 1;
    }

    codestream_context context;
    memset(&context, 0, sizeof context);
    const char* path = argv[1];
    bool use_stdin = strcmp(path, "-") == 0;
    context.name = use_stdin ? "standard input" : path;
    if (use_stdin) {
        context.file = stdin;
    } else {
        context.file = fopen(path, "rb");
        if (!context.file) {
            fprintf(stderr, "Failed to open file '%s': %s\n", path, strerror(errno));
            return 1;
        }
        // Only a regular file can seek; pipes and devices are skipped by reading.
        struct stat st;
        // stat runs on the path after fopen. If it fails or the file is not regular, skipping
        // falls back to reading.
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) context.seekable = 1;
    }
    context.expect_soc = 1;

    int status = dump(context);

    // Printed even after a failed run. The count is the number of EOC markers seen.
    printf("Frame count: %lld\n", static_cast<long long>(context.frame_count));
    // A failed write to standard output overrides any other status.
    if (!finish_output()) status = 1;
    // Standard input is left open.
    if (!use_stdin) fclose(context.file);
    free_tile_part_index(&context.tlm_list);
    return status;
}
