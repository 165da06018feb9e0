#!/usr/bin/env bash
# bench/tunnel.sh [BUILD_DIR]: packetferry in two-port mode between two network namespaces joined by a
# veth pair; iperf3 TCP throughput through the tunnel beside the direct veth path, at 0% and at 2%
# random loss (nftables on both ends), and ping round-trip time through the tunnel beside the direct one.
# Goals: tunnel at 0% loss >= 100 Mbit/s; tunnel at 2% loss >= 70% of its own loss-free figure.
# Needs root. BANDWIDTH (kbit/s, default 1000000) and BUFFER (ms, default 40) go into the RIST URLs;
# the library's default rate cap and one-second recovery buffer are far too slow for TCP.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --inside ]; then
    . "$here/tools/lib.sh"
    build=$(bench_build_dir "${1:-}" packetferry)
    [ "$(id -u)" = 0 ] || die "needs root (network namespaces, TUN devices)"
    cd "$here"
    exec bash -c '. tools/lib.sh; in_env bash bench/tunnel.sh --inside "$@"' bash \
        "$build/tunnel/packetferry" "${BANDWIDTH:-1000000}" "${BUFFER:-40}" "${SECONDS_PER_RUN:-6}"
fi

prog=$2 bandwidth=$3 buffer=$4 secs=$5
a=pfbench$$a b=pfbench$$b
work=$(mktemp -d /tmp/tunnel-bench.XXXXXX)
cleanup() {
    for ns in $a $b; do
        ip netns pids $ns 2>/dev/null | xargs -r kill 2>/dev/null || true
    done
    sleep 1
    for ns in $a $b; do
        ip netns pids $ns 2>/dev/null | xargs -r kill -9 2>/dev/null || true
        ip netns del $ns 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add $a
ip netns add $b
ip link add vA netns $a type veth peer name vB netns $b
ip -n $a addr add 192.0.2.1/24 dev vA
ip -n $b addr add 192.0.2.2/24 dev vB
for ns in $a $b; do ip -n $ns link set lo up; done
ip -n $a link set vA up
ip -n $b link set vB up

q="?buffer=$buffer&bandwidth=$bandwidth"
ip netns exec $a "$prog" -l 198.18.0.1/24 -b "rist://@:5000$q" -o "rist://@:5001$q" 2>"$work/a.log" &
ip netns exec $b "$prog" -l 198.18.0.2/24 -b "rist://192.0.2.1:5001$q" -o "rist://192.0.2.1:5000$q" \
    2>"$work/b.log" &
ip netns exec $b iperf3 -s -D --logfile "$work/iperf3-server.log"
for i in $(seq 1 30); do
    ip netns exec $a ping -c 1 -W 1 198.18.0.2 >/dev/null 2>&1 && break
    [ "$i" = 30 ] && { echo "tunnel did not come up" >&2; cat "$work/a.log" >&2; exit 1; }
done

# Receiver-side throughput in Mbit/s of one iperf3 run from A to the given address of B.
throughput() {
    ip netns exec $a iperf3 -c "$1" -t "$secs" -f m 2>&1 |
        awk '/receiver/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") v = $i } END { print v + 0 }'
}
# Average round-trip time in ms of 50 pings from A.
rtt() {
    ip netns exec $a ping -q -c 50 -i 0.02 -W 2 "$1" |
        awk -F/ '/^rtt|^round-trip/ { print $5 }'
}
ping_loss() {
    ip netns exec $a ping -q -c 200 -i 0.01 -W 2 "$1" | awk '/packet loss/ { for (i = 1; i <= NF; i++) if ($i ~ /%$/) print $i }'
}

direct_0=$(throughput 192.0.2.2)
tunnel_0=$(throughput 198.18.0.2)
rtt_direct=$(rtt 192.0.2.2)
rtt_tunnel=$(rtt 198.18.0.2)

for ns in $a $b; do
    ip netns exec $ns nft add table ip loss
    ip netns exec $ns nft 'add chain ip loss in { type filter hook input priority 0; }'
    ip netns exec $ns nft 'add rule ip loss in iifname "v*" numgen random mod 100 < 2 drop'
done
direct_2=$(throughput 192.0.2.2)
tunnel_2=$(throughput 198.18.0.2)
rtt_direct_2=$(rtt 192.0.2.2)
rtt_tunnel_2=$(rtt 198.18.0.2)
loss_direct_2=$(ping_loss 192.0.2.2)
loss_tunnel_2=$(ping_loss 198.18.0.2)

echo "URL parameters: $q   iperf3 runs of $secs s, A -> B"
printf '%-28s %14s %14s\n' "" "direct veth" "tunnel"
printf '%-28s %14s %14s\n' "TCP, 0% loss (Mbit/s)" "$direct_0" "$tunnel_0"
printf '%-28s %14s %14s\n' "TCP, 2% loss (Mbit/s)" "$direct_2" "$tunnel_2"
printf '%-28s %14s %14s\n' "ping RTT, 0% loss (ms)" "$rtt_direct" "$rtt_tunnel"
printf '%-28s %14s %14s\n' "ping RTT, 2% loss (ms)" "$rtt_direct_2" "$rtt_tunnel_2"
printf '%-28s %14s %14s\n' "ping loss, 2% loss" "$loss_direct_2" "$loss_tunnel_2"
awk -v t0="$tunnel_0" -v t2="$tunnel_2" -v d0="$direct_0" -v d2="$direct_2" 'BEGIN {
    kept = t0 > 0 ? 100 * t2 / t0 : 0
    dkept = d0 > 0 ? 100 * d2 / d0 : 0
    printf "tunnel keeps %.0f%% of its loss-free throughput at 2%% loss (direct path keeps %.0f%%)\n", kept, dkept
    ok = 1
    if (t0 < 100) { print "GOAL MISSED: tunnel below 100 Mbit/s at 0% loss"; ok = 0 }
    if (kept < 70) { print "GOAL MISSED: tunnel keeps less than 70% at 2% loss"; ok = 0 }
    if (ok) print "goals met"
    exit !ok
}'
