// packetferry end to end: two instances in two network namespaces joined by a veth pair.
// Needs root (network namespaces and TUN devices); skips elsewhere.
#include "process.h"

#include <librist/librist.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" int librist_crypto_srp_create_verifier(const char *n_hex, const char *g_hex, const char *username,
                                                  const char *password, unsigned char **salt, size_t *salt_len,
                                                  unsigned char **verifier, size_t *verifier_len, bool correct);

namespace {

using testsupport::read_file;
using testsupport::shell;
using testsupport::TempDir;
using testsupport::write_file;

const std::string prog = PROGRAM_PACKETFERRY;
// A short recovery buffer and a high rate cap keep the tunnel quick for TCP.
const std::string fast = "buffer=40&bandwidth=1000000";
const std::string addr_a = "198.18.0.1";
const std::string addr_b = "198.18.0.2";

// A running packetferry inside a namespace, its standard error going to a file.
class Ferry {
public:
    Ferry(const std::string &ns, const std::vector<std::string> &args, const std::string &log) : log_(log)
    {
        std::vector<std::string> argv{"ip", "netns", "exec", ns, prog};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            // Only matters in the sanitizer build: the library's own leftovers are not ours to report.
            std::string lsan = std::string("suppressions=") + LSAN_SUPPRESSIONS;
            if (const char *prev = getenv("LSAN_OPTIONS"))
                lsan = std::string(prev) + ":" + lsan;
            setenv("LSAN_OPTIONS", lsan.c_str(), 1);
            std::vector<char *> cargv;
            for (auto &a : argv)
                cargv.push_back(const_cast<char *>(a.c_str()));
            cargv.push_back(nullptr);
            execvp("ip", cargv.data());
            _exit(127);
        }
    }
    ~Ferry()
    {
        if (pid_ > 0 && !done_)
            stop(SIGKILL);
    }
    // Sends the signal and returns the exit status (or 128 + signal, or -1 after the time).
    int stop(int sig = SIGTERM, int seconds = 15)
    {
        kill(pid_, sig);
        for (int i = 0; i < seconds * 10; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                done_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        done_ = true;
        return -1;
    }
    // Exit status when the program ended by itself within the time, else -1.
    int wait_exit(int seconds)
    {
        for (int i = 0; i < seconds * 10; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                done_ = true;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    std::string log() const { return read_file(log_); }
    // True once the log holds the text, within the time.
    bool log_shows(const std::string &text, int seconds) const
    {
        for (int i = 0; i < seconds * 10; i++) {
            // The file appears once the child has started.
            if (testsupport::file_exists(log_) && log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    pid_t pid() const { return pid_; }

private:
    std::string log_;
    pid_t pid_ = -1;
    bool done_ = false;
};

// Two namespaces A (192.0.2.1) and B (192.0.2.2) on one veth link.
class TunnelTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun";
        static std::atomic<int> counter{0};
        std::string base = "pf" + std::to_string(getpid()) + "x" + std::to_string(counter++);
        ns_a = base + "a";
        ns_b = base + "b";
        if (shell("ip netns add " + ns_a).status != 0)
            GTEST_SKIP() << "cannot create network namespaces (ip netns add failed)";
        created_a_ = true;
        ASSERT_EQ(shell("ip netns add " + ns_b).status, 0);
        created_b_ = true;
        auto r = shell("set -e; ip link add vA netns " + ns_a + " type veth peer name vB netns " + ns_b +
                       "; ip -n " + ns_a + " addr add 192.0.2.1/24 dev vA; ip -n " + ns_b +
                       " addr add 192.0.2.2/24 dev vB; ip -n " + ns_a + " link set vA up; ip -n " + ns_b +
                       " link set vB up; ip -n " + ns_a + " link set lo up; ip -n " + ns_b + " link set lo up");
        ASSERT_EQ(r.status, 0) << r.err;
        // No IPv6: a new interface's router solicitations would otherwise reach the TUN devices
        // unasked, and the tests decide what passes through them.
        for (const auto &ns : {ns_a, ns_b}) {
            r = shell("ip netns exec " + ns +
                      " sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    void TearDown() override
    {
        if (created_a_)
            shell("ip netns pids " + ns_a + " | xargs -r kill -9; ip netns del " + ns_a);
        if (created_b_)
            shell("ip netns pids " + ns_b + " | xargs -r kill -9; ip netns del " + ns_b);
    }

    // Drops the given percentage of everything arriving over the veth, in both namespaces.
    void add_loss(int percent)
    {
        for (const auto &ns : {ns_a, ns_b}) {
            auto r = shell("set -e; ip netns exec " + ns + " nft add table ip loss; ip netns exec " + ns +
                           " nft 'add chain ip loss in { type filter hook input priority 0; }'; ip netns exec " +
                           ns + " nft 'add rule ip loss in iifname \"v*\" numgen random mod 100 < " +
                           std::to_string(percent) + " drop'");
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }

    bool ping_once(const std::string &ns, const std::string &to)
    {
        return shell("ip netns exec " + ns + " ping -c 1 -W 1 " + to + " >/dev/null 2>&1").status == 0;
    }
    // True once a ping gets through within the time.
    bool ping_within(const std::string &ns, const std::string &to, int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end)
            if (ping_once(ns, to))
                return true;
        return false;
    }
    // Pings both ways: the first from B waits for the tunnel to come up.
    void expect_ping_both_ways()
    {
        EXPECT_TRUE(ping_within(ns_b, addr_a, 15)) << "B -> A";
        auto r = shell("ip netns exec " + ns_a + " ping -c 5 -i 0.2 -W 2 " + addr_b);
        EXPECT_EQ(r.status, 0) << "A -> B\n" << r.out << r.err;
    }

    // Sends a random file from A to B over TCP through the tunnel and compares it.
    void expect_intact_transfer(size_t megabytes)
    {
        std::string in = dir.file("in"), out = dir.file("out");
        ASSERT_EQ(shell("head -c " + std::to_string(megabytes) + "M /dev/urandom > " + in).status, 0);
        testsupport::RunOptions opt;
        opt.timeout_seconds = 90;
        auto r = shell("ip netns exec " + ns_b + " socat -u TCP-LISTEN:7000,reuseaddr OPEN:" + out +
                           ",creat,trunc & ip netns exec " + ns_a + " socat -u OPEN:" + in + " TCP:" + addr_b +
                           ":7000,retry=100,interval=0.1; wait",
                       opt);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shell("cmp " + in + " " + out).status, 0) << "transferred file differs";
    }

    std::string ns_a, ns_b;
    TempDir dir;

private:
    bool created_a_ = false, created_b_ = false;
};

struct Counters {
    bool found = false;
    size_t pos = 0;
    unsigned long long packets = 0, bytes = 0;
};

// The "Shutting down" line of one direction.
Counters shutdown_counters(const std::string &log, const std::string &dir)
{
    Counters c;
    std::string head = "Shutting down. " + dir + ": ";
    size_t at = log.find(head);
    if (at == std::string::npos)
        return c;
    char tail[16] = {};
    if (std::sscanf(log.c_str() + at + head.size(), "%llu pkts / %llu bytes%1[\n]", &c.packets, &c.bytes, tail) == 3) {
        c.found = true;
        c.pos = at;
    }
    return c;
}

std::string two_port_line(const std::string &in, const std::string &out)
{
    return "Tunnel active: " + addr_a + "/24 via RIST (" + in + " -> " + out + ")\n";
}

TEST_F(TunnelTest, TwoPortPingTransferAndShutdown)
{
    Ferry a(ns_a,
            {"-v", "6", "-i", "pfa0", "-l", addr_a + "/24", "-b", "rist://@:5000?" + fast, "-o",
             "rist://@:5001?" + fast},
            dir.file("a.log"));
    Ferry b(ns_b,
            {"-v", "6", "-l", addr_b + "/24", "-b", "rist://192.0.2.1:5001?" + fast, "-o",
             "rist://192.0.2.1:5000?" + fast},
            dir.file("b.log"));
    expect_ping_both_ways();
    expect_intact_transfer(4);

    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
    std::string log = a.log();
    EXPECT_NE(log.find("TUN pfa0: " + addr_a + "/24 MTU 1400\n"), std::string::npos) << log;
    EXPECT_NE(log.find(two_port_line("rist://@:5000?" + fast, "rist://@:5001?" + fast)), std::string::npos);
    EXPECT_EQ(log.find("auto-enabling"), std::string::npos);
    // Statistics every second from both contexts.
    EXPECT_NE(log.find("\"sender-stats\""), std::string::npos);
    EXPECT_NE(log.find("\"receiver-stats\""), std::string::npos);
    // Both counters, TX first: A sent the file, B received it.
    Counters tx = shutdown_counters(log, "TX"), rx = shutdown_counters(log, "RX");
    ASSERT_TRUE(tx.found && rx.found) << log;
    EXPECT_LT(tx.pos, rx.pos);
    EXPECT_GT(tx.bytes, 4ull << 20);
    EXPECT_GT(rx.packets, 10u);
    Counters b_rx = shutdown_counters(b.log(), "RX");
    ASSERT_TRUE(b_rx.found);
    EXPECT_GT(b_rx.bytes, 4ull << 20);
}

TEST_F(TunnelTest, SinglePortCallerAndListener)
{
    Ferry a(ns_a, {"-v", "6", "-1", "-l", addr_a + "/24", "-b", "rist://@:6000?" + fast}, dir.file("a.log"));
    Ferry b(ns_b, {"-v", "6", "-S", "0", "--single-port", "-l", addr_b + "/24", "-o", "rist://192.0.2.1:6000?" + fast},
            dir.file("b.log"));
    expect_ping_both_ways();
    expect_intact_transfer(1);

    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(SIGINT), 0);
    std::string la = a.log(), lb = b.log();
    EXPECT_NE(la.find("Tunnel active (single-port listener): " + addr_a + "/24 via RIST rist://@:6000?" + fast +
                      "\n"),
              std::string::npos)
        << la;
    EXPECT_NE(lb.find("Tunnel active (single-port caller): " + addr_b + "/24 via RIST rist://192.0.2.1:6000?" +
                      fast + "\n"),
              std::string::npos)
        << lb;
    EXPECT_NE(la.find("Shutting down. RX: "), std::string::npos);
    EXPECT_EQ(la.find("Shutting down. TX: "), std::string::npos);
    EXPECT_NE(lb.find("Shutting down. TX: "), std::string::npos);
    EXPECT_EQ(lb.find("Shutting down. RX: "), std::string::npos);
    EXPECT_NE(la.find("\"receiver-stats\""), std::string::npos);
    EXPECT_EQ(lb.find("-stats\""), std::string::npos) << "statistics with -S 0";
}

TEST_F(TunnelTest, PreSharedKeyBothAesSizes)
{
    // The longest secret the library keeps whole, with characters that mean something in URLs.
    std::string secret = "s3cret key %26 a=b?c#d;e/f+g";
    secret += std::string(127 - secret.size(), 'k');
    for (const char *aes : {"128", "256"}) {
        SCOPED_TRACE(aes);
        // The smaller MTU also turns on split and merge.
        Ferry a(ns_a, {"-v", "6", "-m", "1300", "-s", secret, "-e", aes, "-l", addr_a + "/24", "-b",
                       "rist://@:5000?" + fast, "-o", "rist://@:5001"},
                dir.file("a.log"));
        Ferry b(ns_b, {"-v", "6", "-m", "1300", "-s", secret, "-e", aes, "-l", addr_b + "/24", "-b",
                       "rist://192.0.2.1:5001?" + fast, "-o", "rist://192.0.2.1:5000?" + fast},
                dir.file("b.log"));
        expect_ping_both_ways();
        EXPECT_EQ(a.stop(), 0);
        EXPECT_EQ(b.stop(), 0);
        std::string log = a.log();
        std::string suffix = std::string("secret=***&aes-type=") + aes;
        EXPECT_NE(log.find(two_port_line("rist://@:5000?" + fast + "&" + suffix, "rist://@:5001?" + suffix)),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("MTU 1300 < 1400: auto-enabling split=half on sender\n"), std::string::npos);
        EXPECT_NE(log.find("MTU 1300 < 1400: auto-enabling merge=auto on receiver\n"), std::string::npos);
        EXPECT_EQ(log.find(secret), std::string::npos) << "secret written to the log";
        EXPECT_EQ(b.log().find(secret), std::string::npos) << "secret written to the log";
    }

    // A peer whose key lacks only the last character gets nothing through.
    Ferry a(ns_a, {"-1", "-s", secret, "-e", "256", "-l", addr_a + "/24", "-b", "rist://@:6000?" + fast},
            dir.file("a.log"));
    Ferry b(ns_b,
            {"-1", "-s", secret.substr(0, secret.size() - 1), "-e", "256", "-l", addr_b + "/24", "-o",
             "rist://192.0.2.1:6000?" + fast},
            dir.file("b.log"));
    EXPECT_FALSE(ping_within(ns_b, addr_a, 4));
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

TEST_F(TunnelTest, CredentialsInUrls)
{
    const std::string creds = "&username=alice&password=open-sesame";
    Ferry a(ns_a, {"-v", "6", "-1", "-l", addr_a + "/24", "-b", "rist://@:6000?" + fast + creds},
            dir.file("a.log"));
    Ferry b(ns_b, {"-v", "6", "-1", "-l", addr_b + "/24", "-o", "rist://192.0.2.1:6000?" + fast + creds},
            dir.file("b.log"));
    expect_ping_both_ways();
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
    for (const auto &log : {a.log(), b.log()}) {
        EXPECT_NE(log.find("&username=alice&password=***\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("open-sesame"), std::string::npos) << "password written to the log";
    }
}

// Base64 as the verifier file holds it.
std::string base64(const unsigned char *p, size_t n)
{
    static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += tab[v >> 18 & 63];
        out += tab[v >> 12 & 63];
        out += i + 1 < n ? tab[v >> 6 & 63] : '=';
        out += i + 2 < n ? tab[v & 63] : '=';
    }
    return out;
}

// N of the library's default group: the one long hexadecimal line of the reference file.
std::string srp_group_n()
{
    std::string text = read_file(SRP_GROUP_FILE);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.size() == 512 && line.find_first_not_of("0123456789ABCDEF") == std::string::npos)
            return line;
        start = end + 1;
    }
    return "";
}

// One verifier file line for the user and password; version 1 with the correct hash, 0 the legacy one.
std::string verifier_line(const std::string &user, const std::string &password, bool correct)
{
    std::string n = srp_group_n();
    unsigned char *salt = nullptr, *verifier = nullptr;
    size_t salt_len = 0, verifier_len = 0;
    if (n.empty() || librist_crypto_srp_create_verifier(n.c_str(), "2", user.c_str(), password.c_str(), &salt,
                                                        &salt_len, &verifier, &verifier_len, correct) != 0)
        return "";
    std::string line = user + ":" + base64(verifier, verifier_len) + ":" + base64(salt, salt_len) + ":3:" +
                       (correct ? "1" : "0") + "\n";
    std::free(salt);
    std::free(verifier);
    return line;
}

TEST_F(TunnelTest, VerifierFileOnListener)
{
    std::string legacy = verifier_line("alice", "correct horse", false);
    std::string current = verifier_line("alice", "correct horse", true);
    std::string other = verifier_line("bob", "battery staple", true);
    ASSERT_FALSE(legacy.empty() || current.empty() || other.empty()) << "could not make verifiers";
    std::string file = dir.file("users.srp");
    write_file(file, other + legacy + current);

    {
        Ferry a(ns_a, {"-v", "6", "-1", "-F", file, "-l", addr_a + "/24", "-b", "rist://@:6000?" + fast},
                dir.file("a.log"));
        Ferry b(ns_b,
                {"-1", "-l", addr_b + "/24", "-o",
                 "rist://192.0.2.1:6000?" + fast + "&username=alice&password=correct horse"},
                dir.file("b.log"));
        expect_ping_both_ways();
        EXPECT_EQ(a.stop(), 0);
        EXPECT_EQ(b.stop(), 0);
    }
    {
        // Two-port listener: the verifier file also logs each connecting peer.
        Ferry a(ns_a, {"-v", "6", "-F", file, "-l", addr_a + "/24", "-b", "rist://@:5000?" + fast, "-o",
                       "rist://@:5001?" + fast},
                dir.file("a.log"));
        Ferry b(ns_b,
                {"-l", addr_b + "/24", "-b", "rist://192.0.2.1:5001?" + fast, "-o",
                 "rist://192.0.2.1:5000?" + fast + "&username=bob&password=battery staple"},
                dir.file("b.log"));
        expect_ping_both_ways();
        EXPECT_EQ(a.stop(), 0);
        EXPECT_EQ(b.stop(), 0);
        std::string log = a.log();
        size_t at = log.find("Peer 192.0.2.2:");
        ASSERT_NE(at, std::string::npos) << log;
        unsigned port = 0;
        char nl[2] = {};
        EXPECT_EQ(std::sscanf(log.c_str() + at, "Peer 192.0.2.2:%u connected%1[\n]", &port, nl), 2);
    }
    {
        Ferry a(ns_a, {"-1", "-F", file, "-l", addr_a + "/24", "-b", "rist://@:6000?" + fast}, dir.file("a.log"));
        Ferry b(ns_b,
                {"-1", "-l", addr_b + "/24", "-o",
                 "rist://192.0.2.1:6000?" + fast + "&username=alice&password=wrong horse"},
                dir.file("b.log"));
        EXPECT_FALSE(ping_within(ns_b, addr_a, 5)) << "a wrong password got through";
        EXPECT_FALSE(ping_once(ns_a, addr_b));
        EXPECT_EQ(a.stop(), 0);
        EXPECT_EQ(b.stop(), 0);
    }
}

TEST_F(TunnelTest, TwoPercentLossTransferIntact)
{
    add_loss(2);
    Ferry a(ns_a, {"-l", addr_a + "/24", "-b", "rist://@:5000?" + fast, "-o", "rist://@:5001?" + fast},
            dir.file("a.log"));
    Ferry b(ns_b,
            {"-l", addr_b + "/24", "-b", "rist://192.0.2.1:5001?" + fast, "-o", "rist://192.0.2.1:5000?" + fast},
            dir.file("b.log"));
    EXPECT_TRUE(ping_within(ns_b, addr_a, 15));
    // The recovery hides the loss: of 200 pings, which would lose about 8 on the bare link, at most one
    // goes missing (a retransmission may itself be dropped twice).
    auto r = shell("ip netns exec " + ns_a + " ping -q -c 200 -i 0.01 -W 2 " + addr_b);
    unsigned sent = 0, received = 0;
    size_t at = r.out.find(" packets transmitted, ");
    ASSERT_NE(at, std::string::npos) << r.out;
    at = r.out.rfind('\n', at);
    ASSERT_EQ(std::sscanf(r.out.c_str() + at + 1, "%u packets transmitted, %u received", &sent, &received), 2);
    EXPECT_EQ(sent, 200u);
    EXPECT_GE(received, 199u) << r.out;
    expect_intact_transfer(8);
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

TEST_F(TunnelTest, FailuresAfterTunOpenEndWithStatusOne)
{
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-o", "rist://@:5001?bogus=1&password=hunter2", "-b", "rist://@:5000"},
         "Failed to parse sender URL: rist://@:5001?bogus=1&password=***\n"},
        {{"-s", "hunter2", "-o", "rist://@:5001", "-b", "rist://@:5000?bogus=1"},
         "Failed to parse receiver URL: rist://@:5000?bogus=1&secret=***&aes-type=128\n"},
        {{"-1", "-b", "rist://@:5000?buffer=40&password=hunter2&nonsense=1"},
         "Failed to parse receiver URL: rist://@:5000?buffer=40&password=***&nonsense=1\n"},
        // The library knows the names in lower case only; the line masks them in any case.
        {{"-1", "-b", "rist://@:5000?Secret=hunter2&aes-type=128"},
         "Failed to parse receiver URL: rist://@:5000?Secret=***&aes-type=128\n"},
        {{"-1", "-o", "rist://192.0.2.2:5000?username=u&PASSWORD=hunter2"},
         "Failed to parse sender URL: rist://192.0.2.2:5000?username=u&PASSWORD=***\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"-l", addr_a + "/24"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ferry a(ns_a, args, dir.file("fail.log"));
        EXPECT_EQ(a.wait_exit(10), 1) << c.message;
        std::string log = a.log();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
        // Below level 6 (the default) the interface line is not shown.
        EXPECT_EQ(log.find("TUN "), std::string::npos) << log;
    }
    // The interface is gone once the program has ended.
    EXPECT_EQ(shell("ip -n " + ns_a + " -o link | grep -c tun").out, "0\n");
}

// Settings that the library would take cut short, or a verifier file it would block or spin on,
// end the run before the interface is opened.
TEST_F(TunnelTest, RefusedBeforeAnythingIsOpened)
{
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string long_secret(128, 'k'), long_password(256, 'p');
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-s", "pass&word", "-1", "-b", "rist://@:5000"}, "The secret must not contain '&'\n"},
        {{"-s", long_secret, "-o", "rist://@:5001", "-b", "rist://@:5000"},
         "The secret in rist://@:5001?secret=***&aes-type=128 is longer than 127 characters\n"},
        {{"-1", "-o", "rist://192.0.2.2:5000?username=u&password=" + long_password},
         "The password in rist://192.0.2.2:5000?username=u&password=*** is longer than 255 characters\n"},
        {{"-F", fifo, "-1", "-b", "rist://@:5000"}, "Verifier file " + fifo + " is not a regular file\n"},
        {{"-F", "/dev/zero", "-o", "rist://@:5001", "-b", "rist://@:5000"},
         "Verifier file /dev/zero is not a regular file\n"},
        {{"-F", dir.path(), "-1", "-b", "rist://@:5000"}, "Verifier file " + dir.path() + " is not a regular file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // At level 6 an opened interface would show in the log.
        std::vector<std::string> args{"-v", "6", "-l", addr_a + "/24"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ferry a(ns_a, args, dir.file("refused.log"));
        EXPECT_EQ(a.wait_exit(10), 1);
        EXPECT_EQ(a.log(), c.message);
    }
}

// An idle single-port listener (its reverse thread waiting on a TUN device that nothing reaches)
// stops on either signal.
TEST_F(TunnelTest, IdleSinglePortListenerStopsOnSignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Ferry a(ns_a, {"-v", "6", "-1", "-l", addr_a + "/24", "-b", "rist://@:6000?" + fast}, dir.file("a.log"));
        // A profile and a log level outside the library's lists reach it unchanged.
        Ferry b(ns_b,
                {"-v", "1000", "-p", "7", "-1", "-l", addr_b + "/24", "-o", "rist://192.0.2.1:6000?" + fast},
                dir.file("b.log"));
        EXPECT_TRUE(a.log_shows("Successfully Authenticated peer", 15)) << a.log();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(a.stop(sig, 2), 0) << "listener";
        EXPECT_NE(a.log().find("Shutting down. RX: 0 pkts / 0 bytes\n"), std::string::npos) << a.log();
        EXPECT_EQ(b.stop(sig, 2), 0) << "caller";
        std::string lb = b.log();
        EXPECT_NE(lb.find("Profile not supported (7)"), std::string::npos) << lb;
        EXPECT_NE(lb.find("Tunnel active (single-port caller): "), std::string::npos);
    }
}

// Once its interface is gone, every read of the listener's TUN descriptor fails at once.
TEST_F(TunnelTest, ListenerWithDeletedInterfaceDoesNotSpin)
{
    Ferry a(ns_a, {"-v", "6", "-i", "pfl0", "-1", "-l", addr_a + "/24", "-b", "rist://@:6000?" + fast},
            dir.file("a.log"));
    Ferry b(ns_b, {"-1", "-l", addr_b + "/24", "-o", "rist://192.0.2.1:6000?" + fast}, dir.file("b.log"));
    ASSERT_TRUE(a.log_shows("Tunnel active", 15)) << a.log();
    ASSERT_EQ(shell("ip -n " + ns_a + " link del pfl0").status, 0);
    // Processor time of the listener (user + system, in clock ticks).
    auto cpu_ticks = [&] {
        std::string stat = read_file("/proc/" + std::to_string(a.pid()) + "/stat");
        size_t at = stat.rfind(')');
        unsigned long long utime = 0, stime = 0;
        std::sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
        return utime + stime;
    };
    unsigned long long before = cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    unsigned long long used = cpu_ticks() - before;
    // A spinning thread takes all of the 3 s; the idle program well under one.
    EXPECT_LT(used, static_cast<unsigned long long>(sysconf(_SC_CLK_TCK))) << used << " ticks in 3 s";
    EXPECT_EQ(a.stop(SIGTERM, 2), 0);
    EXPECT_EQ(b.stop(), 0);
}

}  // namespace
