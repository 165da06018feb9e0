#!/usr/bin/env bash
# bench/loaspack.sh [BUILD_DIR]: encode 10 minutes of 48 kHz stereo (a music-like mix made with
# ffmpeg) with loaspack at 128 kbit/s, and measure its loudness in export mode; prints both
# speeds as multiples of real time. Goals: encoding >= 50x, export >= 200x (one core each).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/lib.sh"
build=$(bench_build_dir "${1:-}" loaspack)

work=$(mktemp -d /tmp/loaspack-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$here"
in_env /bin/bash -c '
    set -euo pipefail
    build=$1 work=$2
    cd "$work"
    ffmpeg -v error -nostdin -y -f lavfi -i "sine=f=220:r=48000:d=600,volume=0.3[a];sine=f=1760:r=48000:d=600,volume=0.1[b];anoisesrc=r=48000:d=600:a=0.05:c=pink[n];[a][b][n]amix=inputs=3,pan=stereo|c0=c0|c1=0.7*c0" \
        -c:a pcm_s16le music.wav
    cat music.wav > /dev/null
    now() { date +%s%N; }
    t0=$(now); taskset -c 0 "$build/aac/loaspack" -l -23 -r 128000 music.wav music.loas; t_enc=$(( $(now) - t0 ))
    t0=$(now); taskset -c 0 "$build/aac/loaspack" -e music.lds music.wav; t_exp=$(( $(now) - t0 ))
    bytes=$(stat -c %s music.loas)
    awk -v enc="$t_enc" -v texp="$t_exp" -v bytes="$bytes" "BEGIN {
        printf \"encode 600 s of 48 kHz stereo at 128 kbit/s: %.2f s, %.0fx real time (goal 50x)\n\", enc / 1e9, 600e9 / enc
        printf \"  stream: %d bytes, %.1f kbit/s with LOAS framing\n\", bytes, bytes * 8 / 600 / 1000
        printf \"export mode (loudness only): %.2f s, %.0fx real time (goal 200x)\n\", texp / 1e9, 600e9 / texp
        exit !(600e9 / enc >= 50 && 600e9 / texp >= 200)
    }"
' bash "$build" "$work"
