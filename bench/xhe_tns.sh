#!/usr/bin/env bash
# bench/xhe_tns.sh [WAV] [BITRATE] [BUILD_DIR]: pre-echo of the xHE-AAC encoder with and without
# TNS: the error energy in the 5 ms before each onset of WAV (default: the quality bench's
# percussion recording) at BITRATE (default 64000), decoded by fdk-aac.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/lib.sh"
wav=${1:-/var/cache/mediatools/bench-material/percussion.wav}
build=$(bench_build_dir "${3:-}" xheaacenc xhe_test_util)
bin=$(mktemp /tmp/xhe_tns.XXXXXX)
trap 'rm -f "$bin"' EXIT
cd "$here"
in_env bash -c "g++ -O2 -std=c++20 -I aac/xhe/include -I aac/xhe/src -I tests/aac/xhe bench/xhe_tns.cpp \
    $build/tests/aac/xhe/libxhe_test_util.a $build/aac/xhe/libxheaacenc.a \
    \$(pkg-config --libs libebur128 fdk-aac libavcodec libavutil) -lm -o $bin"
in_env "$bin" "$wav" "${2:-64000}"
