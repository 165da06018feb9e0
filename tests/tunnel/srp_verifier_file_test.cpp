// lookup_srp_verifier over a table of verifier files.
#include "srp_verifier_file.h"

#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using testsupport::TempDir;
using testsupport::write_file;

const std::string line1 = "dmVyaWZpZXIx:c2FsdDE=";  // verifier1 / salt1
const std::string line2 = "dmVyaWZpZXIy:c2FsdDI=";  // verifier2 / salt2
const std::string line3 = "dmVyaWZpZXIz:c2FsdDM=";  // verifier3 / salt3

// Sentinel written into both lengths before each lookup, so record_untouched can tell that nothing
// was written.
constexpr size_t untouched_len = 777;

// Holds the lookup's in/out arguments. The destructor frees verifier and salt with std::free, so a
// filled record must hold buffers that free accepts, while an untouched record holds null pointers
// and frees nothing.
struct Lookup {
    int hashversion;
    uint64_t generation = 0;
    librist_verifier_lookup_data_t rec{};
    // Untouched means both pointers null, both lengths still at the sentinel, and default_ng still
    // false from the value-initialised record.
    bool record_untouched() const
    {
        return rec.verifier == nullptr && rec.verifier_len == untouched_len && rec.salt == nullptr &&
               rec.salt_len == untouched_len && !rec.default_ng;
    }
    // A null pointer gives nullopt; otherwise the bytes are taken with their exact length, so zero
    // bytes inside are kept.
    std::optional<std::string> verifier() const
    {
        if (!rec.verifier)
            return std::nullopt;
        return std::string(reinterpret_cast<const char *>(rec.verifier), rec.verifier_len);
    }
    std::optional<std::string> salt() const
    {
        if (!rec.salt)
            return std::nullopt;
        return std::string(reinterpret_cast<const char *>(rec.salt), rec.salt_len);
    }
    ~Lookup()
    {
        std::free(rec.verifier);
        std::free(rec.salt);
    }
};

// hashversion is an in/out argument: the requested version goes in, and the cases check what comes
// out. The user name is copied because the function takes a mutable char pointer; the const_cast
// on the path only matches the parameter type.
void run_lookup(Lookup &l, const std::string &path, const std::string &user, int requested)
{
    l.hashversion = requested;
    l.rec.verifier_len = untouched_len;
    l.rec.salt_len = untouched_len;
    std::string name = user;
    lookup_srp_verifier(name.data(), &l.rec, &l.hashversion, &l.generation, const_cast<char *>(path.c_str()));
}

// want_version is hashversion after the call. It is 0 in most cases where no line is chosen, but
// it stays at the requested 3 in the over-limit case.
struct FileCase {
    const char *label;
    std::string content;
    std::string user;
    int requested;
    int want_version;
    // Decoded verifier and salt of the chosen line; nullopt: the record is left alone.
    std::optional<std::string> want_verifier;
    std::optional<std::string> want_salt;
};

// Lines are user:verifier:salt:3:version, and the whole name must match. A first line with at
// least the requested version is taken at once. Otherwise that line is remembered, and the user's
// next line is taken whatever its version.
TEST(LookupSrpVerifier, ChoosesLineByUserAndVersion)
{
    // The verifier field gets 2100 characters so that the text gathered for that line passes the
    // limit.
    const std::string huge(2100, 'A');
    // More rules the cases trace. After a remembered line, a line for "al", a prefix of the name,
    // keeps the remembered one, but a line for another user does not. The version is read from at
    // most three characters, so 12345 gives 123. A line cut before or inside its fourth field
    // chooses nothing, even with a complete line after it.
    const FileCase cases[] = {
        {"empty file", "", "alice", 1, 0, std::nullopt, std::nullopt},
        {"no line of the user", "bob:" + line1 + ":3:1\n", "alice", 1, 0, std::nullopt, std::nullopt},
        {"longer name is another user", "alicex:" + line1 + ":3:1\n", "alice", 1, 0, std::nullopt, std::nullopt},
        {"first line with enough version", "alice:" + line1 + ":3:1\nalice:" + line2 + ":3:2\n", "alice", 1, 1,
         "verifier1", "salt1"},
        {"version 1 then 2, 2 asked", "alice:" + line1 + ":3:1\nalice:" + line2 + ":3:2\n", "alice", 2, 2,
         "verifier2", "salt2"},
        {"only a lower version", "alice:" + line1 + ":3:1\n", "alice", 2, 1, "verifier1", "salt1"},
        {"second line wins whatever its version",
         "alice:" + line1 + ":3:1\nalice:" + line2 + ":3:2\nalice:" + line3 + ":3:4\n", "alice", 3, 2, "verifier2",
         "salt2"},
        {"prefix name after a remembered line",
         "alice:" + line1 + ":3:1\nal:" + line3 + ":3:9\nalice:" + line2 + ":3:2\n", "alice", 2, 1, "verifier1",
         "salt1"},
        {"other user after a remembered line",
         "alice:" + line1 + ":3:1\nbob:" + line3 + ":3:9\nalice:" + line2 + ":3:2\n", "alice", 2, 2, "verifier2",
         "salt2"},
        {"blank line and colon-less prefix line", "\nali\nalice:" + line1 + ":3:1\n", "alice", 1, 1, "verifier1",
         "salt1"},
        {"other users around", "bob:" + line3 + ":3:1\nalice:" + line1 + ":3:1\ncarol:x:y:3:1\n", "alice", 1, 1,
         "verifier1", "salt1"},
        {"bytes above 127", "h\xc3\xa9l\xc3\xa8ne:" + line1 + ":3:1\n", "h\xc3\xa9l\xc3\xa8ne", 1, 1, "verifier1",
         "salt1"},
        {"empty user name", ":" + line1 + ":3:1\n", "", 1, 1, "verifier1", "salt1"},
        {"version read from three characters", "alice:" + line1 + ":3:12345\n", "alice", 1, 123, "verifier1",
         "salt1"},
        {"fields after the fifth ignored", "alice:" + line1 + ":3:1:junk:more\n", "alice", 1, 1, "verifier1",
         "salt1"},
        {"fields without padding", "alice:dmVyaWZpZXIx:c2FsdDE:3:1\n", "alice", 1, 1, "verifier1", "salt1"},
        {"CR LF line ends", "bob:x:y:3:1\r\n\r\nalice:" + line1 + ":3:1\r\nalice:" + line2 + ":3:2\r\n", "alice", 2,
         2, "verifier2", "salt2"},
        {"last line without line feed", "alice:" + line1 + ":3:1", "alice", 1, 1, "verifier1", "salt1"},
        {"line cut before its version", "alice:" + line1 + "\n", "alice", 1, 0, std::nullopt, std::nullopt},
        {"line cut in its fourth field", "alice:" + line1 + ":3\nalice:" + line2 + ":3:1\n", "alice", 1, 0,
         std::nullopt, std::nullopt},
        {"gathered text over the limit", "alice:" + huge + ":c2FsdDE=:3:1\n", "alice", 3, 3, std::nullopt,
         std::nullopt},
        // No line is read past srp_line_max characters: a longer one ends the scan as the end of the file.
        {"line at the read limit", std::string(srp_line_max, 'x') + "\nalice:" + line1 + ":3:1\n", "alice", 1, 1,
         "verifier1", "salt1"},
        {"line over the read limit", std::string(srp_line_max + 1, 'x') + "\nalice:" + line1 + ":3:1\n", "alice", 1, 0,
         std::nullopt, std::nullopt},
        {"remembered line before a line over the limit",
         "alice:" + line1 + ":3:1\n" + std::string(srp_line_max + 1, 'x') + "\nalice:" + line2 + ":3:2\n", "alice",
         2, 1, "verifier1", "salt1"},
        {"user's line with long trailing fields", "alice:" + line1 + ":3:1:" + std::string(srp_line_max, 'x') + "\n",
         "alice", 1, 1, "verifier1", "salt1"},
    };
    // One file, rewritten for each case.
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir.file("verifiers");
        write_file(path, c.content);
        Lookup l;
        run_lookup(l, path, c.user, c.requested);
        // The generation is set whenever the file is read, even when no line matches.
        EXPECT_NE(l.generation, 0u);
        EXPECT_EQ(l.hashversion, c.want_version);
        if (!c.want_verifier) {
            EXPECT_TRUE(l.record_untouched());
            continue;
        }
        // default_ng is set whenever a line is chosen.
        EXPECT_TRUE(l.rec.default_ng);
        EXPECT_EQ(l.verifier(), c.want_verifier);
        EXPECT_EQ(l.salt(), c.want_salt);
    }
}

// Once a line is chosen, its version is still returned and default_ng is set. A field that fails
// to decode leaves both pointers null and both lengths 0 rather than the sentinel. "dmVyaWZpZXIxA"
// is 13 characters, one past a multiple of four.
TEST(LookupSrpVerifier, UndecodableChosenLineGivesNoVerifier)
{
    const struct {
        const char *label;
        std::string content;
    } cases[] = {
        {"verifier over 1025 characters", "alice:" + std::string(1028, 'A') + ":c2FsdDE=:3:7\n"},
        {"salt over 1025 characters", "alice:dmVyaWZpZXIx:" + std::string(1028, 'A') + ":3:7\n"},
        {"verifier of 4k+1 characters", "alice:dmVyaWZpZXIxA:c2FsdDE=:3:7\n"},
        {"salt not base64", "alice:dmVyaWZpZXIx:c2F*dDE=:3:7\n"},
        // The line feed belongs to the verifier text, which then no longer decodes.
        {"verifier running on over a line end", "alice:dmVy\nYWZp:c2FsdDE=:3:7\n"},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(dir.file("v"), c.content);
        Lookup l;
        run_lookup(l, dir.file("v"), "alice", 1);
        EXPECT_EQ(l.hashversion, 7);
        EXPECT_TRUE(l.rec.default_ng);
        EXPECT_EQ(l.rec.verifier, nullptr);
        EXPECT_EQ(l.rec.verifier_len, 0u);
        EXPECT_EQ(l.rec.salt, nullptr);
        EXPECT_EQ(l.rec.salt_len, 0u);
    }
}

// Worked number: 1700000000 s plus the 11644473600 s from 1601 to 1970 is 13344473600 s, or
// 133444736000000000 in 100 ns units. The 123456789 ns add 1234567 units, and the last 89 ns are
// dropped.
TEST(LookupSrpVerifier, GenerationIsModificationTimeSince1601)
{
    TempDir dir;
    std::string path = dir.file("v");
    write_file(path, "alice:" + line1 + ":3:1\n");
    // Access and modification times are both set, with nanoseconds, so the expected value does not
    // depend on when the test runs.
    struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    // A generation-only poll: no record, so the file is not scanned.
    uint64_t generation = 0;
    int hashversion = 5;
    // With a null record, hashversion keeps its 5.
    lookup_srp_verifier(const_cast<char *>("alice"), nullptr, &hashversion, &generation, path.data());
    EXPECT_EQ(generation, 133444736001234567ull);
    EXPECT_EQ(hashversion, 5);

    Lookup l;
    run_lookup(l, path, "alice", 1);
    EXPECT_EQ(l.generation, 133444736001234567ull);
    EXPECT_EQ(l.verifier(), "verifier1");
}

// A missing file and a null path both leave generation, version and record as they were.
TEST(LookupSrpVerifier, MissingFileOrPathWritesNothing)
{
    TempDir dir;
    Lookup l;
    l.generation = 42;
    run_lookup(l, dir.file("absent"), "alice", 1);
    EXPECT_EQ(l.generation, 42u);
    EXPECT_EQ(l.hashversion, 1);
    EXPECT_TRUE(l.record_untouched());

    lookup_srp_verifier(const_cast<char *>("alice"), &l.rec, &l.hashversion, &l.generation, nullptr);
    EXPECT_EQ(l.generation, 42u);
    EXPECT_TRUE(l.record_untouched());
}

TEST(LookupSrpVerifier, AnythingButARegularFileIsNotRead)
{
    // A FIFO would block the lookup until a writer came, /dev/zero would be scanned for ever: each
    // lookup runs in a child that must be back within the time.
    TempDir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(path);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Lookup l;
            l.generation = 42;
            run_lookup(l, path, "alice", 1);
            // _exit skips the test framework's exit handlers in the child. The status is 0 only
            // when generation, version and record are all unchanged.
            _exit(l.generation == 42 && l.hashversion == 1 && l.record_untouched() ? 0 : 1);
        }
        int status = -1;
        // Polls up to 100 times at 50 ms, which is the 5 s the failure message names.
        for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; i++)
            usleep(50000);
        // A last check after the loop. A child still running is killed and reaped so it is not
        // left behind.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "lookup still running after 5 s";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lookup wrote something";
    }
}

// Missing padding is added, so "dg", "dg=" and "dg==" all decode alike. An empty field gives an
// empty result with status 0, while a single character or a '*' gives -1.
TEST(DecodeBase64Field, PadsAndDecodes)
{
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"", ""}, {"dg", "v"}, {"dg=", "v"}, {"dg==", "v"}, {"c2FsdDE", "salt1"}, {"d", std::nullopt}, {"d*==", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The field is copied without a terminator, since its length is passed separately.
        char buf[32] = {};
        c.in.copy(buf, c.in.size());
        size_t len = 99;
        // On success out is freed below, so it must then point at a fresh buffer.
        uint8_t *out = reinterpret_cast<uint8_t *>(&len);  // must be replaced or cleared
        int rc = decode_base64_field(buf, c.in.size(), &len, &out);
        if (!c.out) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        // The decoded length is checked exactly, not up to a zero byte.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), *c.out);
        std::free(out);
    }
}

}  // namespace
