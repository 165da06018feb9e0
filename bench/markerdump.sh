#!/usr/bin/env bash
# bench/markerdump.sh [BUILD_DIR]: time markerdump on a codestream whose one tile-part holds
# 1 MiB of data and on one whose tile-part holds 1 GiB (sparse files). A regular file's tile-part
# data is skipped with one seek, so the two times should be about the same.
set -euo pipefail
. "$(dirname "$0")/../tools/lib.sh"
prog="$(bench_build_dir "${1:-}" markerdump)/jpeg2000/markerdump"
work=$(mktemp -d /tmp/markerdump-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$repo"

in_env /bin/bash -c '
set -euo pipefail
prog=$1 work=$2 runs=5

# SOC, SIZ (one 8-bit component, 64x48), COD, QCD, SOT with Psot = 14 + data, SOD, data, EOC.
make_stream() {
    local file=$1 data=$2
    {
        echo ff4f
        echo ff51 0029 0000 00000040 00000030 00000000 00000000 00000040 00000030 00000000 00000000 0001 070101
        echo ff52 000c 00 00 0001 00 05 04 04 00 01
        echo ff5c 0004 40 48
        printf "ff90 000a 0000 %08x 00 01\n" $((14 + data))
        echo ff93
    } | xxd -r -p >"$file"
    truncate -s $(($(stat -c %s "$file") + data)) "$file"
    echo ffd9 | xxd -r -p >>"$file"
}

# Best of several runs, in microseconds; the dump itself must be complete.
best_time() {
    local file=$1 best= t0 t1 i
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        "$prog" "$file" >"$work/out" 2>"$work/err"
        t1=$(date +%s%N)
        if ! tail -n 1 "$work/out" | grep -qx "Frame count: 1" || [ -s "$work/err" ]; then
            echo "markerdump failed on $file" >&2; cat "$work/err" >&2; exit 1
        fi
        t=$(((t1 - t0) / 1000))
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    echo "$best"
}

make_stream "$work/small.j2c" $((1 << 20))
make_stream "$work/large.j2c" $((1 << 30))
small=$(best_time "$work/small.j2c")
large=$(best_time "$work/large.j2c")

printf "%-34s %12s %12s\n" "tile-part data" "1 MiB" "1 GiB"
printf "%-34s %12s %12s\n" "file size (bytes)" "$(stat -c %s "$work/small.j2c")" "$(stat -c %s "$work/large.j2c")"
printf "%-34s %12s %12s\n" "markerdump time (ms, best of $runs)" \
    "$(awk -v t="$small" "BEGIN { printf \"%.2f\", t / 1000 }")" "$(awk -v t="$large" "BEGIN { printf \"%.2f\", t / 1000 }")"
awk -v a="$small" -v b="$large" "BEGIN { printf \"time ratio 1 GiB / 1 MiB: %.2f\n\", b / a }"
' bash "$prog" "$work"
