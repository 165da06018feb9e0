#!/usr/bin/env bash
# bench/adtsunpack.sh: decodes a 10-minute 48 kHz stereo ADTS stream to WAV with adtsunpack and
# with ffmpeg in the same run, and fails when adtsunpack takes longer than ffmpeg.
# Each decoder runs three times; the best time of each is compared.
# Builds the release configuration (the argument, $MEDIATOOLS_BUILD_DIR or build/) first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/lib.sh"
cd "$repo"
build=$(bench_build_dir "${1:-}" adtsunpack)
work=$(mktemp -d "${TMPDIR:-/tmp}/adtsunpack-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

in_env /bin/bash -c '
    set -euo pipefail
    adtsunpack=$1 work=$2
    cd "$work"
    # A slow sweep on the left, noise on the right, encoded as AAC-LC at 128 kbit/s.
    ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi \
        -i "aevalsrc=exprs=0.5*sin(2*PI*(50*t+6*t*t))|0.3*(2*random(0)-1):s=48000:d=600" \
        -c:a aac -b:a 128k -f adts x.aac
    cat x.aac >/dev/null   # in the page cache
    # Best of three runs each; wall-clock time decides, CPU time (user + system) is shown beside
    # it because ffmpeg spreads its reading, decoding and writing over several threads.
    TIMEFORMAT="%R %U %S"
    best() { sort -n "$1" | head -n 1; }
    : >a.times; : >f.times
    for i in 1 2 3; do
        rm -f a.wav f.wav
        { time "$adtsunpack" x.aac a.wav; } 2>>a.times
        { time ffmpeg -hide_banner -nostdin -loglevel error -i x.aac -y f.wav; } 2>>f.times
    done
    read -r a_real a_user a_sys < <(best a.times)
    read -r f_real f_user f_sys < <(best f.times)
    awk -v ar="$a_real" -v au="$a_user" -v as="$a_sys" -v fr="$f_real" -v fu="$f_user" -v fs="$f_sys" "BEGIN {
        printf \"ffmpeg:     %.3f s wall, %.3f s CPU\\n\", fr, fu + fs
        printf \"adtsunpack: %.3f s wall, %.3f s CPU\\n\", ar, au + as
        printf \"ratio:      %.2f wall, %.2f CPU (adtsunpack / ffmpeg, limit 1.00 wall)\\n\", ar / fr, (au + as) / (fu + fs)
        exit (ar > fr) }"
' bash "$build/aac/adtsunpack" "$work"
