#!/usr/bin/env bash
# bench/boxpull.sh: times boxpull copying a 1 GiB 'jp2c' payload to a file against cat of the
# same payload to a file, and fails when boxpull takes more than 1.2 times as long.
# One warm-up round, then five alternating rounds; the ratio is that of the best time of each,
# since other work on the machine only ever adds time. The page cache holds both inputs and is
# written back before every timed copy, so that neither copy pays for the other's writes. Builds the release configuration (the argument, $MEDIATOOLS_BUILD_DIR or build/) first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/lib.sh"
cd "$repo"
build=$(bench_build_dir "${1:-}" boxpull)
work=$(mktemp -d "${TMPDIR:-/tmp}/boxpull-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

in_env /bin/bash -c '
    set -euo pipefail
    boxpull=$1 work=$2
    size=$((1 << 30))
    cd "$work"
    head -c "$size" /dev/urandom >payload.j2c
    # Signature box, file type box, then one jp2c box holding the payload, as opj_compress
    # lays out a JP2 file (the payload does not start on a page boundary).
    be32() { printf "%08x" "$1" | xxd -r -p; }
    {
        be32 12; printf "jP  \r\n\x87\n"
        be32 20; printf "ftypjp2 "; be32 0; printf "jp2 "
        be32 $((size + 8)); printf jp2c
        cat payload.j2c
    } >input.jp2
    cat payload.j2c input.jp2 >/dev/null
    now() { date +%s.%N; }
    timed() { # timed OUTPUT COMMAND...: prints the seconds that COMMAND takes to write OUTPUT
        local out=$1 t0 t1; shift
        rm -f "$out"; sync
        t0=$(now); "$@"; t1=$(now)
        cmp -s payload.j2c "$out" || { echo "$* wrote a wrong copy" >&2; exit 1; }
        rm -f "$out"; sync
        awk -v a="$t0" -v b="$t1" "BEGIN { printf \"%.3f\", b - a }"
    }
    best_cat=1e9 best_box=1e9
    for round in warm-up 1 2 3 4 5; do
        c=$(timed out.cat sh -c "exec cat payload.j2c >out.cat")
        b=$(timed out.box "$boxpull" input.jp2 out.box)
        echo "round $round: cat $c s, boxpull $b s"
        [ "$round" != warm-up ] || continue
        best_cat=$(awk -v x="$best_cat" -v y="$c" "BEGIN { print (y < x ? y : x) }")
        best_box=$(awk -v x="$best_box" -v y="$b" "BEGIN { print (y < x ? y : x) }")
    done
    awk -v c="$best_cat" -v b="$best_box" "BEGIN {
        printf \"best: cat %.3f s, boxpull %.3f s, ratio %.2f (limit 1.20)\n\", c, b, b / c
        exit (b / c > 1.2) }"
' bash "$build/jpeg2000/boxpull" "$work"
