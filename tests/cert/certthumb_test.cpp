// certthumb run as a user would, on certificates made by the openssl command
// line; thumbprints are computed independently with openssl.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

using testsupport::Result;
using testsupport::run;
using testsupport::shell;
using testsupport::TempDir;

namespace {

// The path comes from the compile-time definition PROGRAM_CERTTHUMB, and the expected messages
// include it.
const std::string certthumb = PROGRAM_CERTTHUMB;

// Expected byte for byte on stderr for the help options and for an empty argument list.
const std::string usage_text = "Syntax: " + certthumb + " [OPTION] <certificate .pem>]\n"
                               "  -h, --help         show this help\n";

std::string quote(const std::string& s)
{
    // Single quotes keep spaces in paths intact through shell().
    return "'" + s + "'";
}

// One BER/DER element's header: its size and the length it gives for the contents.
struct Header {
    size_t size;
    size_t length;
};

// Reads the length after a one-byte tag at pos. Below 0x80 the byte is the length itself.
// Otherwise its low seven bits count the big-endian length bytes that follow, so 30 82 04 A1 gives
// size 4 and length 1185. der.at throws if the header runs past the end.
Header header_at(const std::string& der, size_t pos)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(der.at(i)); };
    if (byte(pos + 1) < 0x80)
        return {2, byte(pos + 1)};
    size_t count = byte(pos + 1) & 0x7f;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i)
        length = length << 8 | byte(pos + 2 + i);
    return {2 + count, length};
}

// A length in the given number of bytes, in long form (DER wants the fewest).
std::string long_length(size_t length, size_t bytes)
{
    // Length 300 in 4 bytes gives 84 00 00 01 2C.
    std::string s(1, static_cast<char>(0x80 | bytes));
    for (size_t i = bytes; i-- > 0;)
        s += static_cast<char>(length >> (8 * i));
    return s;
}

// The shortest form: 127 gives 7F, and 300 gives 82 01 2C.
std::string der_length(size_t length)
{
    if (length < 0x80)
        return std::string(1, static_cast<char>(length));
    size_t bytes = 0;
    while (bytes < sizeof length && (length >> (8 * bytes)) != 0)
        ++bytes;
    return long_length(length, bytes);
}

// The certificate's DER with its signed part (the first element of the outer SEQUENCE) given an
// indefinite length, or a 4-byte length where DER has 2: BER that OpenSSL reads all the same.
std::string reencode_signed_part(const std::string& der, bool indefinite)
{
    Header outer = header_at(der, 0);
    Header tbs = header_at(der, outer.size);
    std::string contents = der.substr(outer.size + tbs.size, tbs.length);
    std::string rest = der.substr(outer.size + tbs.size + tbs.length);
    // std::string(2, '\0') gives the two end-of-contents bytes, which a string literal would lose
    // at its first zero.
    std::string signed_part = indefinite ? "\x30\x80" + contents + std::string(2, '\0')
                                         : "\x30" + long_length(tbs.length, 4) + contents;
    // The outer length is recomputed because the signed part's size may change.
    return "\x30" + der_length(signed_part.size() + rest.size()) + signed_part + rest;
}

// Certificates are made once for the whole suite. Without openssl, dir_ stays empty and SetUp
// skips every test.
class Certificates : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::have_tool("openssl"))
            return;
        dir_ = std::make_unique<TempDir>();
        const std::string d = quote(dir_->path());
        // set -e makes the script fail at the first failing command. The expected thumbprint is
        // the base64 SHA-1 of the element that asn1parse extracts at offset 4, with the newline
        // that openssl base64 appends.
        Result r = shell(
            "set -e; cd " + d + "\n"
            "printf 'subjectKeyIdentifier=none\\nauthorityKeyIdentifier=none\\n' > none.ext\n"
            "printf 'basicConstraints=critical,CA:FALSE\\nkeyUsage=digitalSignature\\n"
            "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' > leaf.ext\n"
            // RSA 2048, self-signed, with the extensions openssl adds.
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 30 -subj /CN=rsa\n"
            // RSA 2048, self-signed, without extensions.
            "openssl req -new -key rsa.key -subj /CN=plain -out plain.csr\n"
            "openssl x509 -req -in plain.csr -key rsa.key -extfile none.ext -days 30 -out plain.pem\n"
            // EC P-256, self-signed.
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem"
            " -days 30 -subj /CN=ec\n"
            // A CA and a leaf it signs, RSA and EC.
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=ca"
            " -addext basicConstraints=critical,CA:TRUE\n"
            "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key"
            " -subj '/O=Cinema/OU=Booth/CN=leaf.example' -out leaf.csr\n"
            "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -extfile leaf.ext -days 30 -out leaf.pem\n"
            "openssl req -new -key rsa.key -subj /CN=rsaleaf -out rsaleaf.csr\n"
            "openssl x509 -req -in rsaleaf.csr -CA ca.pem -CAkey ca.key -days 30 -out rsaleaf.pem\n"
            "for c in rsa plain ec ca leaf rsaleaf; do\n"
            "  openssl asn1parse -in $c.pem -strparse 4 -noout -out $c.tbs\n"
            "  openssl dgst -sha1 -binary $c.tbs | openssl base64 > $c.thumb\n"
            "done\n");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override
    {
        if (!dir_)
            GTEST_SKIP() << "openssl not found";
    }

    static std::string file(const std::string& name) { return dir_->file(name); }
    static std::string thumb(const std::string& cert) { return testsupport::read_file(file(cert + ".thumb")); }

    static std::unique_ptr<TempDir> dir_;
};

std::unique_ptr<TempDir> Certificates::dir_;

TEST_F(Certificates, ThumbprintMatchesOpenssl)
{
    for (const std::string cert : {"rsa", "plain", "ec", "ca", "leaf", "rsaleaf"}) {
        Result r = run({certthumb, file(cert + ".pem")});
        EXPECT_EQ(r.status, 0) << cert << ": " << r.err;
        EXPECT_EQ(r.err, "");
        // A 20-byte SHA-1 is 28 base64 characters, and the newline makes 29.
        EXPECT_EQ(r.out.size(), 29u) << cert;
        EXPECT_EQ(r.out, thumb(cert)) << cert;
    }
}

TEST_F(Certificates, PemVariantsGiveTheSameThumbprint)
{
    const std::string leaf = testsupport::read_file(file("leaf.pem"));
    std::string crlf;
    for (char c : leaf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // openssl prints a text dump ahead of the PEM block, so this variant has text before the
    // certificate.
    Result text = shell("openssl x509 -in " + quote(file("leaf.pem")) + " -text");
    ASSERT_EQ(text.status, 0);
    // Padded to exactly the 1048576-byte limit; Failures checks that one byte more is refused.
    std::string padded = leaf + std::string(1048576 - leaf.size(), '\n');

    const std::vector<std::pair<std::string, std::string>> cases{
        {"chain", leaf + testsupport::read_file(file("ca.pem"))},  // the first certificate counts
        {"crlf", crlf},
        {"with text", text.out},
        {"key first", testsupport::read_file(file("leaf.key")) + leaf},
        {"exactly 1 MiB", padded},
    };
    for (const auto& [name, content] : cases) {
        std::string path = file("variant.pem");
        // Every case overwrites the same file.
        testsupport::write_file(path, content);
        Result r = run({certthumb, path});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, thumb("leaf")) << name;
    }
}

// The thumbprint is of the signed part in DER, however the certificate's BER wrote it.
TEST_F(Certificates, BerSignedPartGivesTheThumbprintOfItsDer)
{
    TempDir dir;
    for (const std::string cert : {"rsa", "leaf"}) {
        Result der = shell("openssl x509 -in " + quote(file(cert + ".pem")) + " -outform DER");
        ASSERT_EQ(der.status, 0) << der.err;
        for (bool indefinite : {true, false}) {
            SCOPED_TRACE(cert + (indefinite ? ", indefinite length" : ", non-minimal length"));
            std::string ber = reencode_signed_part(der.out, indefinite);
            // A re-encoding that left the bytes unchanged would test nothing.
            ASSERT_NE(ber, der.out);
            testsupport::write_file(dir.file("ber.der"), ber);
            // The PEM is built by hand so the BER bytes stay as they are. openssl printing the
            // subject shows the fixture is readable.
            Result pem = shell("cd " + quote(dir.path()) + " && { echo '-----BEGIN CERTIFICATE-----';"
                               " openssl base64 -in ber.der; echo '-----END CERTIFICATE-----'; } > ber.pem"
                               " && openssl x509 -in ber.pem -noout -subject");
            ASSERT_EQ(pem.status, 0) << "openssl does not read the fixture: " << pem.err;

            Result r = run({certthumb, dir.file("ber.pem")});
            EXPECT_EQ(r.status, 0) << r.err;
            // The expected value comes from DER, so certthumb must hash the DER form and not the
            // BER bytes.
            EXPECT_EQ(r.out, thumb(cert));
        }
    }
}

TEST_F(Certificates, Failures)
{
    TempDir dir;
    const std::string leaf = testsupport::read_file(file("leaf.pem"));
    std::string broken = leaf;
    // Puts a character outside base64 into the body of the PEM.
    broken[broken.find('\n') + 10] = '#';
    testsupport::write_file(dir.file("empty.pem"), "");
    testsupport::write_file(dir.file("big.pem"), leaf + std::string(1048577 - leaf.size(), '\n'));
    testsupport::write_file(dir.file("garbage.pem"), "this is no certificate\n");
    testsupport::write_file(dir.file("broken.pem"), broken);
    // A directory opens but cannot be read, so it gives the read error rather than the open error.
    ASSERT_EQ(mkdir(dir.file("dir.pem").c_str(), 0755), 0);

    const std::vector<std::pair<std::string, std::string>> cases{
        {dir.file("missing.pem"), "could not open file " + dir.file("missing.pem") + " (No such file or directory)\n"},
        {dir.file("dir.pem"), "could not read file " + dir.file("dir.pem") + " (Is a directory)\n"},
        {dir.file("empty.pem"), "could not read X.509 certificate (no start line)\n"},
        {dir.file("big.pem"), "more than 1048576 bytes in file " + dir.file("big.pem") + "\n"},
        {file("leaf.key"), "could not read X.509 certificate (no start line)\n"},
        {dir.file("garbage.pem"), "could not read X.509 certificate (no start line)\n"},
        {dir.file("broken.pem"), "could not read X.509 certificate (bad base64 decode)\n"},
    };
    for (const auto& [path, message] : cases) {
        Result r = run({certthumb, path});
        // Every failure exits with 255 and writes nothing to stdout.
        EXPECT_EQ(r.status, 255) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.err, message);
    }
}

TEST_F(Certificates, CommandLine)
{
    const std::string cert = file("rsa.pem");
    const std::string missing = file("missing.pem");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // A missing option argument is fatal, with status 1 and the usage text, only when no file is
    // given. After a file, the same message does not stop the thumbprint. An unknown option is
    // reported and likewise does not stop it.
    const std::vector<Case> cases{
        {{}, 1, "", usage_text},
        {{missing, "-h"}, 0, "", usage_text},  // options count anywhere; the file is not read
        {{"--help", missing}, 0, "", usage_text},
        {{"-p", "5", cert}, 0, thumb("rsa"), ""},
        {{"-p", "-h", cert}, 0, thumb("rsa"), ""},  // "-h" is the value of "-p" here
        {{cert, missing}, 0, thumb("rsa"), ""},     // only the first file is read
        {{"-p"}, 1, "", certthumb + ": option requires an argument -- 'p'\n" + usage_text},
        {{"-x", cert}, 0, thumb("rsa"), certthumb + ": invalid option -- 'x'\n"},
        {{cert, "-p"}, 0, thumb("rsa"), certthumb + ": option requires an argument -- 'p'\n"},
        {{"--", "-h"}, 255, "", "could not open file -h (No such file or directory)\n"},  // no options after "--"
        {{cert, "--", "-h"}, 0, thumb("rsa"), ""},
    };
    // The same with POSIXLY_CORRECT set, which must not stop the options at the file name.
    for (bool posixly_correct : {false, true}) {
        SCOPED_TRACE(posixly_correct ? "POSIXLY_CORRECT set" : "POSIXLY_CORRECT unset");
        for (const Case& c : cases) {
            // env sets or removes POSIXLY_CORRECT for the child only, leaving this process's
            // environment unchanged.
            std::vector<std::string> argv{"env"};
            if (posixly_correct)
                argv.push_back("POSIXLY_CORRECT=1");
            else
                argv.insert(argv.end(), {"-u", "POSIXLY_CORRECT"});
            argv.push_back(certthumb);
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Result r = run(argv);
            // Failures are labelled by the first argument only.
            std::string shown = c.args.empty() ? "(none)" : c.args.front();
            EXPECT_EQ(r.status, c.status) << shown;
            EXPECT_EQ(r.out, c.out) << shown;
            EXPECT_EQ(r.err, c.err) << shown;
        }
    }
}

}  // namespace
