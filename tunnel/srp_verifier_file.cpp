/*
 * Answers librist's EAP-SRP verifier lookups from a text file whose path arrives as user_data.
 * Each lookup first reports the file's modification time as a generation. It then reopens the file
 * and walks it one character at a time through scan_state, matching the name field against the
 * user name. For the user's record it gathers the "VERIFIER:SALT" text and up to three VERSION
 * characters into a candidate. A record whose version is below the requested one is remembered in
 * a second candidate while the scan goes on. The chosen candidate is split and base64-decoded by
 * split_verifier_salt straight into lookup_data.
 */
#include "srp_verifier_file.h"

#include <mbedtls/base64.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Seconds between 1601-01-01 and 1970-01-01, UTC.
constexpr uint64_t epoch_1601_offset = 11644473600ULL;

// Opens a regular file for reading. Nothing else: opening a FIFO would wait for a writer, and a
// device may never end.
FILE *open_regular_file(const char *path, struct stat *st)
{
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; the type check below then rejects
    // it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    FILE *f = nullptr;
    if (fstat(fd, st) == 0 && S_ISREG(st->st_mode))
        f = fdopen(fd, "r");
    // Closes the descriptor both when it isn't a regular file and when fdopen fails, so no
    // descriptor is left open.
    if (!f)
        close(fd);
    return f;
}

// Modification time as 100-ns ticks since 1601, the generation librist compares between lookups.
bool file_generation(const char *path, uint64_t *generation)
{
    struct stat st;
    FILE *f = open_regular_file(path, &st);
    if (!f)
        return false;
    // Only the stat result is needed. For an mtime 1 s and 500 ns after 1970 the generation is (1
    // + 11644473600) * 10^7 + 5 = 116444736010000005.
    std::fclose(f);
    *generation = (static_cast<uint64_t>(st.st_mtim.tv_sec) + epoch_1601_offset) * 10000000ULL +
                  static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    return true;
}

// Reads one character, folding a CR LF pair into LF as a text-mode read would.
int read_text_char(FILE *f)
{
    int c = std::getc(f);
    if (c == '\r') {
        int next = std::getc(f);
        if (next == '\n')
            return '\n';
        // A lone CR is returned as is, and the character after it is pushed back for the next
        // read.
        if (next != EOF)
            std::ungetc(next, f);
    }
    return c;
}

// atoi over at most three noted characters.
int version_value(const char *chars, int count)
{
    char buf[4];
    // count must be at most 3 to leave room in buf for the NUL, and the scan caps it there. No
    // characters give 0, and "7x" gives 7.
    std::memcpy(buf, chars, static_cast<std::size_t>(count));
    buf[count] = '\0';
    return std::atoi(buf);
}

enum class scan_state { name, skip, verifier, salt, fourth, version, rest };

// text is a malloc'd buffer of srp_gathered_max bytes, and len counts its used characters.
struct candidate {
    char *text;
    std::size_t len = 0;
    int version = 0;
};

}  // namespace

int decode_base64_field(char *text, std::size_t len, std::size_t *decoded_len, uint8_t **decoded)
{
    // Pads to a multiple of four: 6 characters get "==" and become 8.
    if (len % 4 != 0) {
        std::size_t pad = 4 - len % 4;
        std::memset(text + len, '=', pad);
        len += pad;
        text[len] = '\0';
    }
    const auto *src = reinterpret_cast<const unsigned char *>(text);
    std::size_t size = 0;
    // A null destination asks only for the decoded size, so BUFFER_TOO_SMALL is the expected
    // answer that carries it.
    int rc = mbedtls_base64_decode(nullptr, 0, &size, src, len);
    if (rc != 0 && rc != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL)
        return -1;
    auto *buf = static_cast<uint8_t *>(std::malloc(size));
    // An empty field needs zero bytes, so a null buffer is an error only when size is nonzero.
    if (!buf && size > 0)
        return -1;
    *decoded = buf;
    if (mbedtls_base64_decode(buf, size, decoded_len, src, len) != 0) {
        std::free(buf);
        *decoded = nullptr;
        return -1;
    }
    return 0;
}

int split_verifier_salt(const char *text, std::size_t len, uint8_t **verifier, std::size_t *verifier_len,
                        uint8_t **salt, std::size_t *salt_len)
{
    // Room for the field, three '=' of padding and the NUL.
    constexpr std::size_t work_size = srp_field_max + 3 + 1;
    // Allocated with room past srp_field_max so that decode_base64_field can pad in place.
    char *v = static_cast<char *>(std::calloc(work_size, 1));
    char *s = static_cast<char *>(std::calloc(work_size, 1));
    int result = -1;
    std::size_t vlen = 0, slen = 0, i = 0;

    *verifier = nullptr;
    *verifier_len = 0;
    *salt = nullptr;
    *salt_len = 0;
    if (!v || !s)
        goto out;

    // The verifier runs up to the first ':', and one longer than srp_field_max fails the split.
    for (; i < len && text[i] != ':'; i++) {
        if (vlen == srp_field_max)
            goto out;
        v[vlen++] = text[i];
    }
    if (i < len)
        i++;
    // The salt ends at the next ':' or at len, and anything after it is ignored.
    for (; i < len && text[i] != ':'; i++) {
        if (slen == srp_field_max)
            goto out;
        s[slen++] = text[i];
    }

    if (decode_base64_field(v, vlen, verifier_len, verifier) != 0) {
        *verifier = nullptr;
        *verifier_len = 0;
        goto out;
    }
    // Frees the already decoded verifier so that a failure leaves every output null.
    if (decode_base64_field(s, slen, salt_len, salt) != 0) {
        std::free(*verifier);
        *verifier = nullptr;
        *verifier_len = 0;
        *salt = nullptr;
        *salt_len = 0;
        goto out;
    }
    result = 0;
out:
    std::free(v);
    std::free(s);
    return result;
}

void lookup_srp_verifier(char *username, librist_verifier_lookup_data_t *lookup_data, int *hashversion,
                         uint64_t *generation, void *user_data)
{
    const char *path = static_cast<const char *>(user_data);
    if (!path || !generation)
        return;
    uint64_t gen = 0;
    if (!file_generation(path, &gen))
        return;
    *generation = gen;
    // With no lookup_data or hashversion, only the generation is reported.
    if (!lookup_data || !hashversion)
        return;

    struct stat st;
    FILE *f = open_regular_file(path, &st);
    if (!f)
        return;
    // Saved because *hashversion is overwritten while scanning.
    const int requested = *hashversion;
    // A null user name matches only an empty name field.
    const auto *user = reinterpret_cast<const unsigned char *>(username ? username : "");
    const std::size_t user_len = std::strlen(reinterpret_cast<const char *>(user));

    candidate line, kept;
    line.text = static_cast<char *>(std::malloc(srp_gathered_max));
    kept.text = static_cast<char *>(std::malloc(srp_gathered_max));
    if (!line.text || !kept.text) {
        std::free(line.text);
        std::free(kept.text);
        std::fclose(f);
        return;
    }

    bool have_kept = false;
    const candidate *chosen = nullptr;  // stays null when nothing is found or nothing may be written
    bool found_nothing = false;         // hash version becomes 0
    scan_state state = scan_state::name;
    std::size_t p = 0;
    std::size_t line_chars = 0;
    char version_chars[3];
    int version_count = 0;

    auto new_line = [&] {
        state = scan_state::name;
        p = 0;
        line_chars = 0;
        line.len = 0;
        version_count = 0;
    };
    // Ends the scan with the remembered line when there is one; otherwise as given.
    auto end_kept_or = [&](bool nothing_found) {
        if (have_kept)
            chosen = &kept;
        else
            found_nothing = nothing_found;
    };

    for (;;) {
        int c = read_text_char(f);
        if (c != EOF && c != '\n' && ++line_chars > srp_line_max)
            c = EOF;
        if (c == EOF) {
            switch (state) {
            // End of file before a user record reaches VERSION yields the remembered record, or
            // else version 0.
            case scan_state::name:
            case scan_state::skip:
            case scan_state::verifier:
                end_kept_or(true);
                break;
            case scan_state::salt:
            case scan_state::fourth:
                // The user's line was cut before its VERSION field: nothing usable.
                end_kept_or(true);
                break;
            case scan_state::version:
            case scan_state::rest:
                // A last line without its line feed is still a whole record.
                if (have_kept) {
                    chosen = &kept;
                } else {
                    line.version = version_value(version_chars, version_count);
                    chosen = &line;
                }
                break;
            }
            break;
        }

        bool done = false;
        switch (state) {
        case scan_state::name:
            if (c == ':') {
                // p == user_len at ':' means an exact match. For "bob", "bob:" matches, "bobby:"
                // goes to skip at its fourth character, and "bo:" falls to the next branches.
                if (p == user_len) {
                    state = scan_state::verifier;
                } else if (have_kept) {
                    chosen = &kept;
                    done = true;
                } else {
                    state = scan_state::skip;
                }
            } else if (c == '\n') {
                new_line();
            } else if (p == user_len) {
                state = scan_state::skip;
            } else if (static_cast<unsigned char>(c) == user[p]) {
                p++;
            } else {
                state = scan_state::skip;
            }
            break;
        case scan_state::skip:
            if (c == '\n')
                new_line();
            break;
        case scan_state::verifier:
            if (line.len == srp_gathered_max) {
                // No room: a VERIFIER character falls back to the remembered line, the ':' ends
                // the scan with nothing more written.
                if (c != ':' && have_kept)
                    chosen = &kept;
                done = true;
                break;
            }
            // The ':' between the fields is stored too, so the gathered text reads
            // "VERIFIER:SALT".
            line.text[line.len++] = static_cast<char>(c);
            if (c == ':')
                state = scan_state::salt;
            break;
        case scan_state::salt:
            // The ':' that ends SALT is not stored.
            if (c == ':') {
                state = scan_state::fourth;
            } else if (c == '\n') {
                // A user's line that ends before VERSION stops the scan with the remembered
                // record, or else version 0.
                end_kept_or(true);
                done = true;
            } else if (line.len == srp_gathered_max) {
                if (have_kept)
                    chosen = &kept;
                done = true;
            } else {
                line.text[line.len++] = static_cast<char>(c);
            }
            break;
        case scan_state::fourth:
            if (c == ':') {
                state = scan_state::version;
            } else if (c == '\n') {
                end_kept_or(true);
                done = true;
            }
            break;
        case scan_state::version:
        case scan_state::rest:
            // A ':' after VERSION moves to rest, whose characters are all ignored until the line
            // feed.
            if (c == ':' && state == scan_state::version) {
                state = scan_state::rest;
            } else if (c == '\n') {
                int v = version_value(version_chars, version_count);
                *hashversion = v;
                line.version = v;
                // The first user record whose version reaches the requested one wins. A lower one
                // is remembered and the scan goes on, and the next user record ended by a line
                // feed then wins whatever its version. With 2 requested and versions 1 then 0, the
                // version 0 record is chosen.
                if (have_kept || v >= requested) {
                    chosen = &line;
                    done = true;
                } else {
                    // line.len is at most srp_gathered_max, the size of both buffers.
                    std::memcpy(kept.text, line.text, line.len);
                    kept.len = line.len;
                    kept.version = v;
                    have_kept = true;
                    new_line();
                }
            } else if (state == scan_state::version && version_count < 3) {
                version_chars[version_count++] = static_cast<char>(c);
            }
            break;
        }
        if (done)
            break;
    }

    // With neither set, lookup_data is untouched and *hashversion keeps whatever the scan last
    // wrote.
    if (chosen) {
        *hashversion = chosen->version;
        split_verifier_salt(chosen->text, chosen->len, &lookup_data->verifier, &lookup_data->verifier_len,
                            &lookup_data->salt, &lookup_data->salt_len);
        lookup_data->default_ng = true;
    } else if (found_nothing) {
        *hashversion = 0;
    }
    std::free(line.text);
    std::free(kept.text);
    std::fclose(f);
}
