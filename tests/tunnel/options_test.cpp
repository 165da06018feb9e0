// Command-line checks of packetferry that end the program before anything is opened.
#include "process.h"

#include <librist/librist.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testsupport::run;

const std::string prog = PROGRAM_PACKETFERRY;

// Standard input comes from /dev/null, so no run can wait on input the test never sends.
testsupport::RunOptions quiet()
{
    testsupport::RunOptions o;
    o.input_from_null = true;
    return o;
}

// The first line of the usage text, built from the run-time libRIST version strings so it matches
// whichever library is linked.
std::string banner()
{
    return std::string("packetferry 2 / libRIST ") + librist_version() + " API " + librist_api_version() + "\n";
}

// Exact lines the program writes ahead of the usage text when a single-port setting is refused.
const char single_port_msg[] = "single-port mode: specify exactly one of -o (caller) or -b (listener)\n";
const char profile_msg[] = "single-port mode requires main or advanced profile (OOB is unavailable in simple profile)\n";

// Help is a failure exit: status 1, nothing on standard output, and the usage text on standard
// error with 76 line feeds. The -h form gives the same bytes.
TEST(PacketferryOptions, UsageText)
{
    auto r = run({prog, "--help"}, quiet());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can only match at the start, so this is a prefix check.
    ASSERT_EQ(r.err.rfind(banner(), 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 76);
    const std::string lines[] = {
        "IP tunnel over RIST with ARQ packet recovery\n\nUsage: " + prog + " [options]\n\nRequired:\n",
        "  -m, --mtu INT               TUN MTU (default: 1400)\n",
        "  -M, --rtt-multiplier INT    RIST buffer RTT multiplier (default: 3)\n",
        "  -S, --statsinterval INT     Stats interval in ms (default: 1000, 0=off)\n",
        "  -v, --verbose-level INT     Log level 0-6 (default: 3)\n",
        "  sudo " + prog + " -l 10.0.0.1/24 -b rist://@:5000 -o rist://@:5001\n",
        "  sudo " + prog + " -l 10.0.0.2/24 -b rist://server:5001 -o rist://server:5000\n",
        "Example (single port, listener):  sudo " + prog + " -1 -l 10.0.0.1/24 -b rist://@:443\n",
        "Example (single port, caller):    sudo " + prog + " -1 -l 10.0.0.2/24 -o rist://server:443\n\n\nUsage: "
        "append to end of individual rist:// url(s) as ?param1=value1&param2=value2...\n",
        "(0=derive 80% of rtt-drop)\n",
        "(default 100 ~1%, 0=hard mute)\n",
        "                        (-1=auto-detect, 0=rist/raw, 1=vrt_src_port, 2=ipv4)\n\n",
    };
    for (const auto &l : lines)
        EXPECT_NE(r.err.find(l), std::string::npos) << l;
    // The text ends with the closing parenthesis of the last option line and a blank line.
    EXPECT_EQ(r.err.substr(r.err.size() - 3), ")\n\n");

    auto h = run({prog, "-h"}, quiet());
    EXPECT_EQ(h.status, 1);
    EXPECT_EQ(h.err, r.err);
}

// Each case ends with status 1 and the usage text. Taken together, the cases show that a missing
// -l wins over everything else and that two-port mode needs both -o and -b. They also show that
// the single-port count is checked before the profile, and that profile 0 or a non-numeric profile
// is refused in single-port mode.
TEST(PacketferryOptions, ChecksInOrder)
{
    // The usage text is taken from the program itself, so every case compares against its exact
    // output.
    auto usage = run({prog, "-h"}, quiet()).err;
    const struct {
        std::vector<std::string> args;
        std::string before_usage;  // text written ahead of the usage text
    } cases[] = {
        {{}, ""},
        {{"-o", "rist://h:1", "-b", "rist://@:2"}, ""},
        {{"-1", "-p", "0"}, ""},  // no local-ip: nothing else is looked at
        {{"-l", "10.0.0.1/24", "-o", "rist://h:1"}, ""},
        {{"-l", "10.0.0.1/24", "--input-url", "rist://@:2", "extra", "words"}, ""},
        {{"-l", "10.0.0.1/24", "-1"}, single_port_msg},
        {{"-l", "10.0.0.1/24", "--single-port", "-o", "rist://h:1", "-b", "rist://@:2"}, single_port_msg},
        {{"-l", "10.0.0.1/24", "-1", "-p", "0", "-o", "rist://h:1", "-b", "rist://@:2"}, single_port_msg},
        {{"-l", "10.0.0.1/24", "-1", "-p", "0", "-b", "rist://@:2"}, profile_msg},
        {{"-l", "10.0.0.1/24", "-1", "--profile=x", "-o", "rist://h:1"}, profile_msg},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, quiet());
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 1);
        // Equality with the whole text means nothing else may appear on standard error.
        EXPECT_EQ(r.err, c.before_usage + usage);
    }
}

TEST(PacketferryOptions, RejectedOptionPrintsParserDiagnosticThenUsage)
{
    auto usage = run({prog, "-h"}, quiet()).err;
    // An unknown short option, an unknown long option, and -l without its value.
    for (std::vector<std::string> args : {std::vector<std::string>{prog, "-x"}, {prog, "--bogus"}, {prog, "-l"}}) {
        auto r = run(args, quiet());
        EXPECT_EQ(r.status, 1);
        ASSERT_GT(r.err.size(), usage.size());
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
        // The parser's diagnostic starts with the program path and a colon, and the usage text
        // follows it.
        EXPECT_NE(r.err.find(prog + ": "), std::string::npos) << r.err;
    }
}

TEST(PacketferryOptions, OptionsAfterOtherWordsWhateverPosixlyCorrectSays)
{
    // The invalid prefix ends the run before anything is opened, once every option has been read.
    const std::vector<std::string> environments[] = {{"env", "POSIXLY_CORRECT=1"}, {"env", "-u", "POSIXLY_CORRECT"}};
    // env changes POSIXLY_CORRECT only for the child. In both settings the /33 message can only
    // come from the -l given after the words "extra" and "word", so options after those words are
    // still read.
    for (std::vector<std::string> argv : environments) {
        argv.insert(argv.end(), {prog, "extra", "-o", "rist://h:1", "word", "-b", "rist://@:2", "-l", "10.0.0.1/33"});
        auto r = run(argv, quiet());
        SCOPED_TRACE(argv[1]);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Invalid IP/prefix: 10.0.0.1/33\n");
    }
}

TEST(PacketferryOptions, OutOfMemoryCopyingATextOption)
{
    // Without the failure each of these would end at the prefix or with the usage text.
    const std::vector<std::string> base{"-l", "10.0.0.1/33", "-o", "rist://h:1", "-b", "rist://@:2"};
    // The sanitizer runtime otherwise insists on coming first.
    std::string asan = "ASAN_OPTIONS=";
    // Any sanitizer options already set are kept, joined to the new one with ':'.
    if (const char *prev = std::getenv("ASAN_OPTIONS"))
        asan += std::string(prev) + ":";
    asan += "verify_asan_link_order=0";
    for (const char *option : {"-l", "-i", "-o", "-b", "-s", "-F"}) {
        // LD_PRELOAD goes through env, so only the program gets the failing strdup, not the test
        // itself.
        std::vector<std::string> argv{"env", std::string("LD_PRELOAD=") + FAILING_STRDUP, asan, prog};
        argv.insert(argv.end(), base.begin(), base.end());
        // The failing value is appended last. The single expected line shows that the copy failure
        // ends the run ahead of the prefix and usage checks, and that each of these options copies
        // its text with strdup.
        argv.insert(argv.end(), {option, "out-of-memory"});
        auto r = run(argv, quiet());
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.err, "Out of memory\n") << option;
    }
}

// The prefix is checked only after every option check passes; each case appends -l last. The cases
// are a prefix above 32, a non-address, an octet of 300, an empty address, and a valid -l
// overridden by a later one.
TEST(PacketferryOptions, InvalidCidrAfterPassingChecks)
{
    const struct {
        std::vector<std::string> args;
        const char *cidr;
    } cases[] = {
        {{"-o", "rist://h:1", "-b", "rist://@:2"}, "10.0.0.1/33"},
        {{"-o", "rist://h:1", "-b", "rist://@:2"}, "not-an-ip/24"},
        // Profile 0 is fine with two ports; a negative profile passes the single-port check.
        {{"-p", "0", "-o", "rist://h:1", "-b", "rist://@:2"}, "10.0.0.300/8"},
        {{"-1", "-p", "-1", "-b", "rist://@:2"}, "/24"},
        // The last occurrence counts.
        {{"-l", "10.0.0.1/24", "-o", "rist://h:1", "-b", "rist://@:2"}, "10.0.0.1/99"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-l", c.cidr});
        auto r = run(argv, quiet());
        EXPECT_EQ(r.status, 1) << c.cidr;
        EXPECT_EQ(r.err, std::string("Invalid IP/prefix: ") + c.cidr + "\n");
    }
}

}  // namespace
