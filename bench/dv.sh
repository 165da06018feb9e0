#!/usr/bin/env bash
# bench/dv.sh [BUILD_DIR]: time blockdump against xxd and blockgraft against cat on two ~200 MB
# PAL DV files made with ffmpeg, all writing to /dev/null, and print the ratios.
# Goals: xxd / blockdump >= 2, blockgraft / cat <= 1.5.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/lib.sh"
build=$(bench_build_dir "${1:-}" blockdump blockgraft)

work=$(mktemp -d /tmp/dv-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cd "$here"
in_env /bin/bash -c '
    set -euo pipefail
    build=$1 work=$2
    cd "$work"
    # 140 frames of each source, repeated ten times: 1400 PAL frames, 201.6 MB a file.
    ffmpeg -v error -nostdin -y -f lavfi -i testsrc=rate=25:duration=5.6 \
        -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=5.6 -target pal-dv part_r.dv
    ffmpeg -v error -nostdin -y -f lavfi -i smptebars=rate=25:duration=5.6 \
        -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5.6 -target pal-dv part_c.dv
    for i in 1 2 3 4 5 6 7 8 9 10; do cat part_r.dv; done > rendered.dv
    for i in 1 2 3 4 5 6 7 8 9 10; do cat part_c.dv; done > captured.dv
    rm part_r.dv part_c.dv
    cat rendered.dv captured.dv > /dev/null   # into the page cache before timing

    now() { date +%s%N; }
    seconds() { awk -v ns="$1" "BEGIN { printf \"%.3f\", ns / 1e9 }"; }
    timed() { local t0; t0=$(now); "$@"; echo $(( $(now) - t0 )); }

    size=$(stat -c %s rendered.dv)
    t_xxd=$(timed sh -c "xxd rendered.dv > /dev/null")
    t_dump=$(timed sh -c "\"$build/dv/blockdump\" < rendered.dv > /dev/null")
    t_cat=$(timed sh -c "cat rendered.dv captured.dv > /dev/null")
    t_graft=$(timed sh -c "\"$build/dv/blockgraft\" rendered.dv captured.dv > /dev/null")

    echo "input: $size bytes per file"
    echo "xxd:        $(seconds "$t_xxd") s"
    echo "blockdump:  $(seconds "$t_dump") s"
    echo "cat:        $(seconds "$t_cat") s"
    echo "blockgraft: $(seconds "$t_graft") s"
    awk -v x="$t_xxd" -v d="$t_dump" -v c="$t_cat" -v g="$t_graft" "BEGIN {
        printf \"blockdump speed-up over xxd: %.2fx (goal >= 2)\n\", x / d
        printf \"blockgraft time / cat time:  %.2f (goal <= 1.5)\n\", g / c
        exit !(x / d >= 2 && g / c <= 1.5)
    }"
' bash "$build" "$work"
