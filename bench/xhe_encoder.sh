#!/usr/bin/env bash
# Speed of the xHE-AAC encoder library: 10 minutes of 48 kHz stereo at 128 kbit/s (or the bit rate
# given; 64000 and below code with SBR) on one core.
# Target: at least 50x real time. Usage: bench/xhe_encoder.sh [seconds [bitrate]]
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
dir=${MEDIATOOLS_BUILD_DIR:-build}
MEDIATOOLS_BUILD_DIR=$dir tools/build release xheaacenc wav_input >/dev/null
bin=$(mktemp /tmp/xhe_bench.XXXXXX)
trap 'rm -f "$bin"' EXIT
in_env bash -c "g++ -O2 -std=c++20 -I aac/xhe/include -I aac/xhe/src -I aac bench/xhe_encoder_bench.cpp \
    $dir/aac/xhe/libxheaacenc.a $dir/aac/libwav_input.a \$(pkg-config --libs libebur128) -lm -o $bin"
in_env taskset -c 0 "$bin" "${1:-600}" "${2:-128000}"
