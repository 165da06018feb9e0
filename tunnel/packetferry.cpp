// packetferry: carries the IP packets of a TUN interface over RIST, in two-port mode (one sending and
// one receiving context) or single-port mode (forward as RIST data, reverse as out-of-band messages).
#include "ferry_url.h"
#include "rist_int_args.h"
#include "srp_verifier_file.h"

#include <librist/librist.h>
#include <librist/librist_srp.h>
#include <librist/tun.h>
#include <librist/tunnel.h>

#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *program_version = "2";
constexpr int default_mtu = 1400;
constexpr int default_rtt_multiplier = 3;
constexpr int default_statsinterval = 1000;
constexpr int default_verbose_level = 4;
constexpr int default_profile = 2;
// Shared by sender and receiver: any -m below it turns on split on the sender and merge on the
// receiver, unless the URL already set them.
constexpr int split_mtu_threshold = 1400;
constexpr uint32_t split_half = 2;
constexpr uint32_t merge_auto = 2;
// How long the reverse thread waits for a packet before it looks at the stop flag again.
constexpr int reverse_poll_ms = 200;

// Cleared only by the SIGINT/SIGTERM handler; the main idle loop and the reverse thread both poll
// it to end.
std::atomic<int> running{1};
// A lock-free atomic is required because the handler stores into it from signal context.
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is stored from a signal handler");

// The callbacks log through this global, and main points logging at it so logging_set_with_level
// fills this same object.
struct rist_logging_settings logging_settings = LOGGING_SETTINGS_INITIALIZER;

const char url_param_help[] =
    "\n"
    "Usage: append to end of individual rist:// url(s) as ?param1=value1&param2=value2...\n"
    "  Simple, Main and Advanced Profiles\n"
    "    param buffer=###  buffer size in milliseconds\n"
    "    param buffer-min=### min buffer size in milliseconds\n"
    "    param buffer-max=### max buffer size in milliseconds\n"
    "    param bandwidth=###  max bandwidth in Kbps\n"
    "    param return-bandwidth=###  max bandwidth for messaging return in Kbps\n"
    "    param reorder-buffer=###  reordering buffer size in ms\n"
    "    param cname=mnqzy  arbitrary name for stream for display in logging\n"
    "    param rtt-min=###  minimum expected rtt\n"
    "    param rtt-max=###  maximum expected rtt\n"
    "    param timing-mode=#  0 = RTP Timestamp (default); 1 = Arrival Time, 2 = RTP/RTCP Timestamp+NTP\n"
    "  Main and Advanced Profiles\n"
    "    param aes-type=#  128 = AES-128, 256 = AES-256 must have passphrase too\n"
    "    param secret=mnqzy  encryption passphrase\n"
    "    param virt-dst-port destination port inside the GRE header\n"
    "    param session-timeout=###  timeout in ms for closing of connection where keep-alive fails\n"
    "    param keepalive-interval=###  interval in ms\n"
    "    param key-rotation=##  number of IP packets before a key rotation is triggered\n"
    "    param congestion-control=#  mitigation mode: (0=disabled, 1=normal, 2=aggressive)\n"
    "    param min-retries=##  min retries count before congestion control kicks in\n"
    "    param max-retries=##  max retries count\n"
    "    param weight=#  default weight for multi-path load balancing. Use 0 for duplicate paths.\n"
    "    param rtt-drop=###  smoothed-RTT ceiling in ms; a bonded leg above it is muted (0=disabled)\n"
    "    param rtt-restore=###  RTT in ms to rejoin the bond (0=derive 80% of rtt-drop)\n"
    "    param rtt-drop-settle=###  ms a leg must hold over the ceiling before muting (rejoin uses a longer, "
    "conservative dwell)\n"
    "    param rtt-drop-trickle=#  send 1-in-N redundant packets on a muted leg to keep it measured (default 100 "
    "~1%, 0=hard mute)\n"
    "    param username=mnqzy  Username to identify this peer during authentication\n"
    "    param password=mnqzy  Password corresponding to this peer's Username\n"
    "    param reflector=1|0  enable transparent one-to-many reflector mode (receiver listener only)\n"
    "  Advanced Profile\n"
    "    param compression=1|0  enable lz4 levels\n"
    "\n"
    "Usage: append to end of individual udp:// or rtp:// url(s) as ?param1=value1&param2=value2...\n"
    "  param miface=(device)  device name (e.g. eth0) for multicast\n"
    "  param stream-id=#  ID number (arbitrary) for multiplex/demultiplexing steam in peer connector\n"
    "  param cbr-output=1|0  space receiver output at the stream's measured rate\n"
    "                        (assumes CBR; applies to the whole context, so every\n"
    "                        output url must agree)\n"
    "  param multiplex-mode=#  Controls how rist payload is muxed/demuxed\n"
    "                        (-1=auto-detect, 0=rist/raw, 1=vrt_src_port, 2=ipv4)\n"
    "\n";

// Marked noreturn because parse_options relies on every usage error ending the process with status
// 1 here.
[[noreturn]] void print_usage(const char *name)
{
    std::fprintf(stderr,
                 "packetferry %s / libRIST %s API %s\n"
                 "IP tunnel over RIST with ARQ packet recovery\n"
                 "\n"
                 "Usage: %s [options]\n"
                 "\n"
                 "Required:\n"
                 "  -l, --local-ip IP/PREFIX    Local tunnel IP (e.g. 10.0.0.1/24 or fd00::1/64)\n"
                 "  -o, --output-url URL        RIST URL for sending\n"
                 "  -b, --input-url URL         RIST URL for receiving\n"
                 "\n"
                 "Optional:\n"
                 "  -i, --interface NAME        TUN interface name (default: auto)\n"
                 "  -m, --mtu INT               TUN MTU (default: %d)\n"
                 "  -M, --rtt-multiplier INT    RIST buffer RTT multiplier (default: %d)\n"
                 "  -s, --secret STRING         PSK shared secret\n"
                 "  -e, --encryption-type INT   AES type: 128 or 256 (default: 128)\n"
                 "  -S, --statsinterval INT     Stats interval in ms (default: %d, 0=off)\n"
                 "  -v, --verbose-level INT     Log level 0-6 (default: 3)\n"
                 "  -p, --profile INT           RIST profile: 0=simple, 1=main, 2=advanced (default: 2)\n"
                 "  -1, --single-port           One UDP port (forward=RTP/ARQ, reverse=OOB).\n"
                 "                              Give exactly one of -o (caller) or -b (listener).\n"
                 "  -F, --srpfile PATH          EAP-SRP verifier file (server side)\n"
                 "  -h, --help                  Show this help\n"
                 "\n"
                 "Example (server / listener side, two ports):\n"
                 "  sudo %s -l 10.0.0.1/24 -b rist://@:5000 -o rist://@:5001\n"
                 "\n"
                 "Example (client / caller side, two ports):\n"
                 "  sudo %s -l 10.0.0.2/24 -b rist://server:5001 -o rist://server:5000\n"
                 "\n"
                 "Example (single port, listener):  sudo %s -1 -l 10.0.0.1/24 -b rist://@:443\n"
                 "Example (single port, caller):    sudo %s -1 -l 10.0.0.2/24 -o rist://server:443\n"
                 "\n"
                 "%s",
                 program_version, librist_version(), librist_api_version(), name, default_mtu,
                 default_rtt_multiplier, default_statsinterval, name, name, name, name, url_param_help);
    std::exit(1);
}

void handle_stop_signal(int)
{
    running.store(0);
}

// Replaces a text setting with a copy of the new value (the last occurrence of an option counts).
// False when out of memory.
bool set_text(char **setting, const char *value)
{
    // Freeing the previous value keeps a repeated option from leaking. If strdup fails, the
    // setting is left null and the caller sees false.
    std::free(*setting);
    *setting = strdup(value);
    return *setting != nullptr;
}

// Auth connect handler installed on the receiver when -F is given; it only logs the address and
// port and ignores the other arguments.
int log_peer_connect(void *, const char *conn_ip, uint16_t conn_port, const char *, uint16_t, struct rist_peer *)
{
    rist_log(&logging_settings, RIST_LOG_INFO, "Peer %s:%u connected\n", conn_ip, static_cast<unsigned>(conn_port));
    return 0;
}

int ignore_disconnect(void *, struct rist_peer *)
{
    return 0;
}

int log_stats(void *, const struct rist_stats *stats)
{
    rist_log(&logging_settings, RIST_LOG_INFO, "%s\n", stats->stats_json);
    // The stats block is freed once its JSON has been logged.
    rist_stats_free(stats);
    return 0;
}

// Single-port reverse path: the listener sends what its TUN device yields to the peer that
// connected last, as out-of-band messages on the receiving context.
struct peer_tracker {
    // The receiving context that rist_oob_write sends on.
    struct rist_ctx *ctx = nullptr;
    // Written by the connect and disconnect callbacks and read by the reverse thread, hence
    // atomic.
    std::atomic<struct rist_peer *> peer{nullptr};
    int tun_fd = -1;
    // Sets the reverse thread's read buffer size.
    int mtu = 0;
};

// Caller side of single-port mode: each non-empty out-of-band payload from the listener is written
// to the TUN device. arg points at main's tun_fd, which lives until main returns.
int oob_to_tun(void *arg, const struct rist_oob_block *oob_block)
{
    if (!oob_block || !oob_block->payload || oob_block->payload_len == 0)
        return 0;
    int fd = *static_cast<const int *>(arg);
    rist_tun_write(fd, static_cast<const uint8_t *>(oob_block->payload), oob_block->payload_len);
    return 0;
}

int track_peer_connect(void *arg, const char *, uint16_t, const char *, uint16_t, struct rist_peer *peer)
{
    // The newest connection replaces any earlier one, so reverse packets always go to the last
    // peer that connected.
    if (arg)
        static_cast<peer_tracker *>(arg)->peer.store(peer);
    return 0;
}

int track_peer_disconnect(void *arg, struct rist_peer *peer)
{
    if (arg) {
        // Only the departing target is cleared; a peer stored meanwhile by a connect stays.
        struct rist_peer *expected = peer;
        // If peer A disconnects after peer B connected, the stored value is B, not A, so the
        // exchange fails and B stays.
        static_cast<peer_tracker *>(arg)->peer.compare_exchange_strong(expected, nullptr);
    }
    return 0;
}

void *reverse_oob_pump(void *arg)
{
    auto *tracker = static_cast<peer_tracker *>(arg);
    // Buffer of mtu + 64 bytes, for example 1464 for -m 1400, or 1564 when mtu is not positive.
    std::size_t size = tracker->mtu > 0 ? static_cast<std::size_t>(tracker->mtu) + 64 : 1564;
    auto *buf = static_cast<uint8_t *>(std::malloc(size));
    if (!buf)
        return nullptr;
    while (running.load() != 0) {
        // rist_tun_read blocks until a packet comes: wait with a time limit so that a stop is seen
        // on an idle interface too.
        struct pollfd pfd = {tracker->tun_fd, POLLIN, 0};
        int ready = poll(&pfd, 1, reverse_poll_ms);
        // A timeout with no packet just goes back to check the stop flag.
        if (ready == 0)
            continue;
        // A poll error, or readiness without POLLIN (POLLERR or POLLHUP alone), counts as a failed
        // read with len -1.
        int len = ready > 0 && (pfd.revents & POLLIN) ? rist_tun_read(tracker->tun_fd, buf, size) : -1;
        if (len <= 0) {
            // A descriptor that fails at once (its interface deleted) must not spin.
            poll(nullptr, 0, reverse_poll_ms);
            continue;
        }
        struct rist_peer *peer = tracker->peer.load();
        // Packets read while no peer is connected are dropped.
        if (!peer)
            continue;
        struct rist_oob_block block;
        // Clears every block field not set below.
        std::memset(&block, 0, sizeof block);
        block.peer = peer;
        block.payload = buf;
        block.payload_len = static_cast<std::size_t>(len);
        // Each TUN packet travels as one out-of-band block addressed to the tracked peer.
        rist_oob_write(tracker->ctx, &block);
    }
    // The buffer is freed once a stop has been seen and the loop ends.
    std::free(buf);
    return nullptr;
}

// The text fields are malloc'd copies made by set_text and freed at the end of main; null means
// the option was not given.
struct settings {
    char *local_ip = nullptr;
    char *interface = nullptr;
    char *output_url = nullptr;
    char *input_url = nullptr;
    char *secret = nullptr;
    char *srpfile = nullptr;
    int mtu = default_mtu;
    int rtt_multiplier = default_rtt_multiplier;
    // 0 stands for unset; effective_aes_type turns it into 128.
    int encryption_type = 0;
    int statsinterval = default_statsinterval;
    int verbose_level = default_verbose_level;
    int profile = default_profile;
    bool single_port = false;
};

// Returns false when out of memory; the usage cases end the process.
bool parse_options(int argc, char **argv, settings &s)
{
    static const struct option long_options[] = {
        {"local-ip", required_argument, nullptr, 'l'},
        {"interface", required_argument, nullptr, 'i'},
        {"output-url", required_argument, nullptr, 'o'},
        {"input-url", required_argument, nullptr, 'b'},
        {"mtu", required_argument, nullptr, 'm'},
        {"rtt-multiplier", required_argument, nullptr, 'M'},
        {"secret", required_argument, nullptr, 's'},
        {"encryption-type", required_argument, nullptr, 'e'},
        {"statsinterval", required_argument, nullptr, 'S'},
        {"verbose-level", required_argument, nullptr, 'v'},
        {"profile", required_argument, nullptr, 'p'},
        {"single-port", no_argument, nullptr, '1'},
        {"srpfile", required_argument, nullptr, 'F'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // The leading '-' hands words that are not options back in place (as 1), so options may follow
    // them whether or not POSIXLY_CORRECT is set.
    int c;
    // Stays true for the numeric and flag options, so only a failed copy ends the loop early.
    bool copied = true;
    while ((c = getopt_long(argc, argv, "-l:i:o:b:m:M:s:e:S:v:p:1F:h", long_options, nullptr)) != -1) {
        switch (c) {
        // Non-option words are accepted and ignored.
        case 1: break;
        case 'l': copied = set_text(&s.local_ip, optarg); break;
        case 'i': copied = set_text(&s.interface, optarg); break;
        case 'o': copied = set_text(&s.output_url, optarg); break;
        case 'b': copied = set_text(&s.input_url, optarg); break;
        // atoi yields 0 for non-numeric text; no range is checked here.
        case 'm': s.mtu = std::atoi(optarg); break;
        case 'M': s.rtt_multiplier = std::atoi(optarg); break;
        case 's': copied = set_text(&s.secret, optarg); break;
        case 'e': s.encryption_type = std::atoi(optarg); break;
        case 'S': s.statsinterval = std::atoi(optarg); break;
        case 'v': s.verbose_level = std::atoi(optarg); break;
        case 'p': s.profile = std::atoi(optarg); break;
        case '1': s.single_port = true; break;
        case 'F': copied = set_text(&s.srpfile, optarg); break;
        // Unknown options, missing arguments and -h all print usage and exit.
        default: print_usage(argv[0]);
        }
        if (!copied)
            return false;
    }

    // -l is required in both modes.
    if (!s.local_ip)
        print_usage(argv[0]);
    if (s.single_port) {
        // Comparing the two null tests rejects both "neither given" and "both given".
        if ((s.output_url != nullptr) == (s.input_url != nullptr)) {
            std::fputs("single-port mode: specify exactly one of -o (caller) or -b (listener)\n", stderr);
            print_usage(argv[0]);
        }
        // Profile 0 is rejected because the reverse direction needs OOB.
        if (s.profile == 0) {
            std::fputs("single-port mode requires main or advanced profile (OOB is unavailable in simple profile)\n",
                       stderr);
            print_usage(argv[0]);
        }
    } else if (!s.output_url || !s.input_url) {
        // Two-port mode needs both a sending and a receiving URL.
        print_usage(argv[0]);
    }
    return true;
}

// Appends the pre-shared-key suffix to one URL setting; false when out of memory.
bool add_encryption_suffix(char **url, const settings &s)
{
    // A URL that was not given is left alone and counts as success.
    if (!*url)
        return true;
    char *with_suffix = append_encryption_suffix(*url, s.secret, effective_aes_type(s.encryption_type));
    if (!with_suffix)
        return false;
    // The old string is freed only after the new one exists, so on failure *url stays valid for
    // the final free.
    std::free(*url);
    *url = with_suffix;
    return true;
}

// True when librist gets every secret and password of the URL whole; else says why.
bool credentials_fit(const char *url)
{
    if (!url)
        return true;
    overlong_param p = find_overlong_credential(url);
    if (!p.name)
        return true;
    // The message uses the masked URL, so the overlong value itself is not printed.
    std::fprintf(stderr, "The %s in %s is longer than %zu characters\n", p.name, display_url(url).c_str(), p.max);
    return false;
}

// A verifier file that exists must be a regular file: the lookup would wait on a FIFO and read a
// device without end.
bool srpfile_usable(const char *path)
{
    struct stat st;
    // A failed stat, for example a file that does not exist yet, passes here; only an existing
    // non-regular path is rejected.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "Verifier file %s is not a regular file\n", path);
        return false;
    }
    return true;
}

bool has_text(const char *field)
{
    // An empty config field has '\0' as its first byte.
    return field[0] != '\0';
}

}  // namespace

int main(int argc, char **argv)
{
    // Each resource below starts null or -1, so the release label can free whatever was created
    // before any failing goto.
    settings s;
    int tun_fd = -1;
    char ifname[64];
    char address[64];
    int prefix = 0;
    struct rist_ctx *sender = nullptr;
    struct rist_ctx *receiver = nullptr;
    struct rist_peer_config *sender_config = nullptr;
    struct rist_peer_config *receiver_config = nullptr;
    struct rist_peer *sender_peer = nullptr;
    struct rist_peer *receiver_peer = nullptr;
    pthread_t reverse_thread{};
    // Lets shutdown join the reverse thread only if it was created.
    bool reverse_started = false;
    peer_tracker tracker;
    struct rist_data_fd_stats fd_stats;
    struct rist_logging_settings *logging = &logging_settings;
    // Stays 1 on every error path; only the normal shutdown sets it to 0.
    int status = 1;

    if (!parse_options(argc, argv, s)) {
        std::fputs("Out of memory\n", stderr);
        goto release;
    }
    // The library takes the secret up to the first '&' and would run with a shorter key.
    if (s.secret && std::strchr(s.secret, '&')) {
        std::fputs("The secret must not contain '&'\n", stderr);
        goto release;
    }
    // The suffix is added only with -s; the output URL is done first, and a failure there skips
    // the input URL.
    if (s.secret && (!add_encryption_suffix(&s.output_url, s) || !add_encryption_suffix(&s.input_url, s))) {
        std::fputs("Out of memory\n", stderr);
        goto release;
    }
    // Runs after the suffix is added, so a -s secret that is too long is caught here as well.
    if (!credentials_fit(s.output_url) || !credentials_fit(s.input_url))
        goto release;
    // The verifier file only matters on the receiving side, so it is checked only when -b is
    // given.
    if (s.srpfile && s.input_url && !srpfile_usable(s.srpfile))
        goto release;

    // The address and prefix are parsed before any device is created.
    if (rist_tun_parse_cidr(s.local_ip, address, sizeof address, &prefix) != 0) {
        std::fprintf(stderr, "Invalid IP/prefix: %s\n", s.local_ip);
        goto release;
    }
    // A signal during setup only clears the flag, so the idle loop below ends as soon as setup
    // completes.
    std::signal(SIGINT, handle_stop_signal);
    std::signal(SIGTERM, handle_stop_signal);

    if (logging_set_with_level(&logging, s.verbose_level, stderr) != 0) {
        std::fputs("Failed to setup logging\n", stderr);
        goto release;
    }

    // Zeroed so ifname is a terminated string before rist_tun_open fills it with the device name.
    std::memset(ifname, 0, sizeof ifname);
    tun_fd = rist_tun_open(s.interface, ifname, sizeof ifname);
    if (tun_fd < 0) {
        std::fputs("Failed to open TUN device (are you root?)\n", stderr);
        goto release;
    }
    // Short-circuit order: MTU, then address, then link up; the first failing step ends setup.
    if (rist_tun_set_mtu(ifname, s.mtu) != 0 || rist_tun_set_ip(ifname, address, prefix) != 0 ||
        rist_tun_bring_up(ifname) != 0) {
        std::fprintf(stderr, "Failed to configure TUN interface %s\n", ifname);
        goto release;
    }
    rist_log(&logging_settings, RIST_LOG_INFO, "TUN %s: %s/%d MTU %d\n", ifname, address, prefix, s.mtu);

    if (s.output_url) {
        // Reset to null on failure so the release path does not destroy a context that was never
        // made.
        if (sender_create_with_profile(&sender, s.profile, 0, &logging_settings) != 0) {
            sender = nullptr;
            std::fputs("Failed to create RIST sender\n", stderr);
            goto release;
        }
        // A multiplier of 0 or less leaves the library default in place.
        if (s.rtt_multiplier > 0)
            rist_recovery_rtt_multiplier_set(sender, s.rtt_multiplier);
        // The sender reads packets of up to mtu bytes directly from the TUN descriptor.
        rist_sender_data_fd_set(sender, tun_fd, static_cast<std::size_t>(s.mtu), RIST_DATA_FD_FLAG_TUN);
        // Parsed after the suffix is added, so the config carries the -s secret and aes-type.
        if (rist_parse_address2(s.output_url, &sender_config) != 0) {
            std::fprintf(stderr, "Failed to parse sender URL: %s\n", display_url(s.output_url).c_str());
            goto release;
        }
        // For example, -m 1280 with no split in the URL sets split_mode to split_half; a non-zero
        // split from the URL is kept.
        if (s.mtu < split_mtu_threshold && sender_config->split_mode == 0) {
            rist_log(&logging_settings, RIST_LOG_INFO, "MTU %d < 1400: auto-enabling split=half on sender\n",
                     s.mtu);
            sender_config->split_mode = split_half;
        }
        if (rist_peer_create(sender, &sender_peer, sender_config) != 0) {
            std::fputs("Failed to create sender peer\n", stderr);
            goto release;
        }
        // EAP-SRP is enabled only when the URL gives both username and password.
        if (has_text(sender_config->srp_username) && has_text(sender_config->srp_password) &&
            rist_enable_eap_srp_2(sender_peer, sender_config->srp_username, sender_config->srp_password, nullptr,
                                  nullptr) != 0) {
            std::fputs("Failed to enable EAP-SRP on sender\n", stderr);
            goto release;
        }
        // An interval of 0 turns stats logging off.
        if (s.statsinterval > 0)
            rist_stats_callback_set(sender, s.statsinterval, log_stats, nullptr);
    }

    if (s.input_url) {
        if (receiver_create_with_profile(&receiver, s.profile, &logging_settings) != 0) {
            receiver = nullptr;
            std::fputs("Failed to create RIST receiver\n", stderr);
            goto release;
        }
        if (s.rtt_multiplier > 0)
            rist_recovery_rtt_multiplier_set(receiver, s.rtt_multiplier);
        // The receiver writes recovered packets straight into the TUN descriptor.
        rist_receiver_data_fd_set(receiver, tun_fd, RIST_DATA_FD_FLAG_TUN);
        // Installs the connect log handler only when a verifier file is given.
        if (s.srpfile && rist_auth_handler_set(receiver, log_peer_connect, ignore_disconnect, receiver) != 0) {
            std::fputs("Failed to set auth handler\n", stderr);
            goto release;
        }
        if (rist_parse_address2(s.input_url, &receiver_config) != 0) {
            std::fprintf(stderr, "Failed to parse receiver URL: %s\n", display_url(s.input_url).c_str());
            goto release;
        }
        // Mirrors the sender rule: below the threshold, merge_mode is set only if the URL left it
        // 0.
        if (s.mtu < split_mtu_threshold && receiver_config->merge_mode == 0) {
            rist_log(&logging_settings, RIST_LOG_INFO, "MTU %d < 1400: auto-enabling merge=auto on receiver\n",
                     s.mtu);
            receiver_config->merge_mode = merge_auto;
        }
        if (rist_peer_create(receiver, &receiver_peer, receiver_config) != 0) {
            std::fputs("Failed to create receiver peer\n", stderr);
            goto release;
        }
        // Credentials from the URL take precedence; the verifier file is used only when they are
        // absent, with the path passed to lookup_srp_verifier.
        if (has_text(receiver_config->srp_username) && has_text(receiver_config->srp_password)) {
            if (rist_enable_eap_srp_2(receiver_peer, receiver_config->srp_username, receiver_config->srp_password,
                                      nullptr, nullptr) != 0) {
                std::fputs("Failed to enable EAP-SRP (receiver credentials)\n", stderr);
                goto release;
            }
        } else if (s.srpfile) {
            if (rist_enable_eap_srp_2(receiver_peer, nullptr, nullptr, lookup_srp_verifier, s.srpfile) != 0) {
                std::fputs("Failed to enable EAP-SRP\n", stderr);
                goto release;
            }
        }
        if (s.statsinterval > 0)
            rist_stats_callback_set(receiver, s.statsinterval, log_stats, nullptr);
    }

    if (s.single_port) {
        // The caller writes incoming OOB payloads to TUN. The listener registers with a null
        // callback, since it only sends OOB through the reverse thread.
        int rc = sender ? rist_oob_callback_set(sender, oob_to_tun, &tun_fd)
                        : rist_oob_callback_set(receiver, nullptr, &tun_fd);
        if (rc != 0) {
            std::fputs("Failed to enable OOB channel for single-port mode\n", stderr);
            goto release;
        }
        if (!sender) {
            // The tracker is filled before the handler is set and before rist_start, so no
            // callback sees it half filled.
            tracker.ctx = receiver;
            tracker.peer.store(nullptr);
            tracker.tun_fd = tun_fd;
            tracker.mtu = s.mtu;
            if (rist_auth_handler_set(receiver, track_peer_connect, track_peer_disconnect, &tracker) != 0) {
                std::fputs("Failed to set connect handler for single-port listener\n", stderr);
                goto release;
            }
        }
    }

    // The sender is started first; if either context fails to start, setup ends.
    if ((sender && rist_start(sender) != 0) || (receiver && rist_start(receiver) != 0)) {
        std::fputs("Failed to start RIST\n", stderr);
        goto release;
    }

    if (!s.single_port) {
        // URLs are logged in masked form so secrets and passwords stay out of the log.
        rist_log(&logging_settings, RIST_LOG_INFO, "Tunnel active: %s/%d via RIST (%s -> %s)\n", address, prefix,
                 display_url(s.input_url).c_str(), display_url(s.output_url).c_str());
    } else {
        rist_log(&logging_settings, RIST_LOG_INFO, "Tunnel active (single-port %s): %s/%d via RIST %s\n",
                 sender ? "caller" : "listener", address, prefix,
                 display_url(sender ? s.output_url : s.input_url).c_str());
    }

    if (s.single_port && !sender) {
        // Started after rist_start, only on the single-port listener; it reads from the same TUN
        // descriptor the receiver writes to.
        if (pthread_create(&reverse_thread, nullptr, reverse_oob_pump, &tracker) != 0) {
            std::fputs("Failed to start reverse OOB thread\n", stderr);
            goto release;
        }
        reverse_started = true;
    }

    // The flag is checked once a second, so a stop takes effect within about a second.
    while (running.load() != 0)
        sleep(1);

    if (reverse_started)
        pthread_join(reverse_thread, nullptr);
    if (sender) {
        // Zeroed so that a failed stats query logs zero counts.
        std::memset(&fd_stats, 0, sizeof fd_stats);
        rist_data_fd_stats_get(sender, &fd_stats);
        rist_log(&logging_settings, RIST_LOG_INFO, "Shutting down. TX: %" PRIu64 " pkts / %" PRIu64 " bytes\n",
                 fd_stats.tx_packets, fd_stats.tx_bytes);
    }
    if (receiver) {
        std::memset(&fd_stats, 0, sizeof fd_stats);
        rist_data_fd_stats_get(receiver, &fd_stats);
        rist_log(&logging_settings, RIST_LOG_INFO, "Shutting down. RX: %" PRIu64 " pkts / %" PRIu64 " bytes\n",
                 fd_stats.rx_packets, fd_stats.rx_bytes);
    }
    status = 0;

// Reached on success and on every error.
release:
    // The contexts read from and write to tun_fd, so it is closed only after both have been
    // destroyed.
    if (receiver)
        rist_destroy(receiver);
    if (sender)
        rist_destroy(sender);
    // The peer configurations are only read by the library while its contexts exist.
    if (receiver_config)
        rist_peer_config_free2(&receiver_config);
    if (sender_config)
        rist_peer_config_free2(&sender_config);
    if (tun_fd >= 0)
        rist_tun_close(tun_fd);
    rist_logging_unset_global();
    // Unset settings are null, and free accepts null.
    std::free(s.local_ip);
    std::free(s.interface);
    std::free(s.output_url);
    std::free(s.input_url);
    std::free(s.secret);
    std::free(s.srpfile);
    return status;
}
