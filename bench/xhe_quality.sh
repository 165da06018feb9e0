#!/usr/bin/env bash
# bench/xhe_quality.sh [OPTIONS] [BUILD_DIR | CLONE]: encodes the bench material (bench/material.sh)
# with loaspack and with three peer encoders at the same rates, decodes every stream with fdk-aac
# (through adtsunpack) and with libavcodec, and prints for each rate, encoder, recording and
# decoder: holes %, decoded bandwidth, mean band error and the actual bitrate, with a summary row
# per rate and encoder (range over the recordings) and a summary table. The measure is
# bench/quality_measure.cpp. Without an argument it measures $MEDIATOOLS_BUILD_DIR or build/ of
# this clone; a build directory of any clone, or a clone (its build/), can be given instead: it is
# built (release) from its own sources first.
#   -r RATES       kbit/s, comma-separated: 32,48,64,128 stereo and m24,m32 mono (default: all six)
#   -m RECORDINGS  default rock,percussion,tonal,speech; synth48 is a 48 kHz synthetic mix
#   -e ENCODERS    xhe (loaspack), ffaac (ffmpeg's aac), fdkhe (fdk-aac AOT 5), fdklc (fdk-aac
#                  AOT 2); default all four. xhe-notns: ours with TNS off, as loaspack otherwise
#                  (bench/xhe_encoder_bench.cpp notns); -e xhe,xhe-notns -m percussion -r 64 shows
#                  what TNS does to pre-echo
#   -d DECODERS    fdk (adtsunpack), lavc (libavcodec); default both
#   -j JOBS        encodes run in parallel (default 4)
#   -o DIR         spectrograms, streams and the table (default /tmp/xhe-quality/DATE-NAME)
#   -S             no spectrograms
#   -k             keep the decoded WAV files
#   -V             check the measure on the material (identity, low-pass, notch) and stop
# The percussion recording also gets the pre-echo measure (error energy before each onset).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/lib.sh"

rates=32,48,64,128,m24,m32 recordings=rock,percussion,tonal,speech encoders=xhe,ffaac,fdkhe,fdklc
decoders=fdk,lavc jobs=4 out= spectrograms=1 keep=0 validate=0
while getopts "r:m:e:d:j:o:SkV" opt; do
    case "$opt" in
    r) rates=$OPTARG ;; m) recordings=$OPTARG ;; e) encoders=$OPTARG ;; d) decoders=$OPTARG ;;
    j) jobs=$OPTARG ;; o) out=$OPTARG ;; S) spectrograms=0 ;; k) keep=1 ;; V) validate=1 ;;
    *) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2; exit 1 ;;
    esac
done
shift $((OPTIND - 1))

# What to measure: a clone (its build/), or a build directory, built from its own sources. A
# relative path is taken from the current directory where it exists there, else from this clone.
target=${1:-${MEDIATOOLS_BUILD_DIR:-build}}
case "$target" in
/*) ;;
*) if [ -d "$target" ]; then target=$(cd "$target" && pwd); else target=$here/$target; fi ;;
esac
if [ -f "$target/tools/build" ] && [ -f "$target/aac/loaspack.cpp" ]; then
    build=$target/build
    env -u MEDIATOOLS_BUILD_DIR "$target/tools/build" release loaspack adtsunpack >/dev/null ||
        die "build of $target failed"
elif [ -f "$target/CMakeCache.txt" ] && [ "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$target/CMakeCache.txt")" != "$here" ]; then
    MEDIATOOLS_BUILD_DIR=$target "$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$target/CMakeCache.txt")/tools/build" \
        release loaspack adtsunpack >/dev/null || die "build of $target failed"
    build=$target
else
    build=$(bench_build_dir "$target" loaspack adtsunpack)
fi
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
label="$(basename "$source_dir") $(git -C "$source_dir" describe --always --dirty 2>/dev/null || echo '?')"

"$here/bench/material.sh" >/dev/null
out=${out:-/tmp/xhe-quality/$(date +%Y%m%d-%H%M%S)-$(basename "$source_dir")}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# The programs are copied next to the results: the build environment sees this clone and /tmp,
# not necessarily the clone that was built.
mkdir -p "$out/bin"
cp "$build/aac/loaspack" "$build/aac/adtsunpack" "$out/bin/"
cd "$here"
in_env bash -c "g++ -O2 -std=c++20 bench/xhe_quality.cpp bench/quality_measure.cpp \
    \$(pkg-config --cflags --libs fdk-aac libavcodec libavutil) -o '$out/bin/xhe_quality'"
# Ours without TNS: the measured clone's speed bench program has a subcommand for it, built here
# against that clone's library and headers (copied, as the build environment sees only /tmp and
# this clone).
if [[ ,$encoders, == *,xhe-notns,* ]] && grep -q '"notns"' "$source_dir/bench/xhe_encoder_bench.cpp" 2>/dev/null; then
    src=$out/notns-src
    mkdir -p "$src"
    cp -r "$source_dir/aac/xhe/include" "$source_dir/aac/xhe/src" "$source_dir/aac/wav_input.h" \
        "$source_dir/bench/xhe_encoder_bench.cpp" "$build/aac/xhe/libxheaacenc.a" "$build/aac/libwav_input.a" "$src/"
    in_env bash -c "cd '$src' && g++ -O2 -std=c++20 -I include -I src -I . xhe_encoder_bench.cpp libxheaacenc.a \
        libwav_input.a \$(pkg-config --libs libebur128) -lm -o '$out/bin/xhe_encoder_bench'"
    rm -rf "$src"
fi

start=$(date +%s)
in_env /bin/bash -c '
set -euo pipefail
export out=$1 rates=$2 recordings=$3 encoders=$4 decoders=$5 jobs=$6 spectrograms=$7 keep=$8 validate=$9
export material=/var/cache/mediatools/bench-material bin=$out/bin

if [ "$validate" = 1 ]; then
    # Identity: no holes, the full bandwidth, 0 dB. Low-passed at 8 kHz: the bandwidth ends at
    # 8 kHz (or where the original ends, if lower), no holes. A 2000-2500 Hz notch: holes in the band up to
    # 2520 Hz and nowhere else.
    for rec in ${recordings//,/ }; do
        orig=$material/$rec.wav
        sox -V1 "$orig" "$out/lowpass.wav" sinc -t 100 -8000 2>/dev/null
        sox -V1 "$orig" "$out/notch.wav" sinc 2500-2000 2>/dev/null
        for case in identity lowpass notch; do
            file=$out/$case.wav; [ $case = identity ] && file=$orig
            echo "$rec, $case: $("$bin/xhe_quality" measure -v "$orig" "$file" |
                awk "NR == 1 { line = \$0 } NR > 1 && \$(NF - 4) > 0 { holes = holes \" \" \$4 \":\" \$(NF - 4) }
                     END { print line; print \"    bands with holes (top Hz:holes):\" (holes == \"\" ? \" none\" : holes) }")"
        done
        rm -f "$out/lowpass.wav" "$out/notch.wav"
    done
    exit 0
fi

encode_xhe_notns() { # IN.wav BITRATE OUT.loas
    if [ ! -x "$bin/xhe_encoder_bench" ]; then
        echo "the measured clone has no encode without TNS (bench/xhe_encoder_bench.cpp notns)" >&2
        return 1
    fi
    "$bin/xhe_encoder_bench" notns "$@"
}

# One stream: encode, then each decoder: decode, measure, spectrogram. Appends result lines.
job() {
    local rate=$1 enc=$2 rec=$3
    local in=$material/$rec.wav bps=${rate#m}000 name=$rate-$enc-$rec stream ext=aac line
    [ "${rate:0:1}" = m ] && in=$material/$rec.mono.wav
    [ "${enc:0:3}" = xhe ] && ext=loas
    stream=$out/streams/$name.$ext
    local err=$out/logs/$name.encode.err
    if ! case "$enc" in
        xhe) "$bin/loaspack" -l -24 -r "$bps" "$in" "$stream" ;;
        xhe-notns) encode_xhe_notns "$in" "$bps" "$stream" ;;
        ffaac) ffmpeg -v error -nostdin -y -i "$in" -c:a aac -b:a "$bps" -f adts "$stream" ;;
        fdkhe) "$bin/xhe_quality" fdk-encode 5 "$bps" "$in" "$stream" ;;
        fdklc) "$bin/xhe_quality" fdk-encode 2 "$bps" "$in" "$stream" ;;
        *) echo "unknown encoder $enc" >&2; false ;;
        esac 2>"$err"; then
        for dec in ${decoders//,/ }; do echo "$rate $enc $rec $dec failed: encode: $(head -c 200 "$err" | tr "\n" " ")"; done
        return
    fi
    local seconds kbps
    seconds=$(soxi -D "$in")
    kbps=$(awk -v b="$(stat -c %s "$stream")" -v s="$seconds" "BEGIN { printf \"%.1f\", b * 8 / s / 1000 }")
    for dec in ${decoders//,/ }; do
        local decoded=$out/decoded/$name-$dec.wav pair=$out/decoded/$name-$dec.pair.wav
        err=$out/logs/$name-$dec.decode.err
        case "$dec" in
            fdk) "$bin/adtsunpack" "$stream" "$decoded" ;;
            lavc) "$bin/xhe_quality" lavc-decode "$stream" "$decoded" ;;
            *) echo "unknown decoder $dec" >&2; false ;;
        esac 2>"$err" || true
        if [ ! -s "$decoded" ]; then
            echo "$rate $enc $rec $dec failed: decode: $(head -c 200 "$err" | tr "\n" " ")"
            continue
        fi
        local options=() errors
        errors=$(grep -c "failed" "$err" || true)
        [ "$rec" = percussion ] && options+=(--pre-echo)
        [ "$spectrograms" = 1 ] && options+=(--pair "$pair")
        # The mono encodes are compared with the mono mix they were made from.
        if line=$("$bin/xhe_quality" measure "${options[@]}" "$in" "$decoded" 2>"$err.measure"); then
            echo "$rate $enc $rec $dec kbps=$kbps decode_errors=$errors $line"
            if [ "$spectrograms" = 1 ]; then
                sox -V1 "$pair" -n spectrogram -x 1200 -y 257 -z 100 \
                    -t "$rec, $rate kbit/s, $enc, decoded by $dec" -c "top: original; bottom: decoded, aligned" \
                    -o "$out/spectrograms/$rate-$enc-$rec-$dec.png"
                rm -f "$pair"
            fi
        else
            echo "$rate $enc $rec $dec failed: measure: $(head -c 200 "$err.measure" | tr "\n" " ")"
        fi
        [ "$keep" = 1 ] || rm -f "$decoded"
    done
}
export -f job encode_xhe_notns

mkdir -p "$out/streams" "$out/decoded" "$out/logs" "$out/spectrograms"
: >"$out/results.txt"
for rate in ${rates//,/ }; do
    for enc in ${encoders//,/ }; do
        for rec in ${recordings//,/ }; do echo "$rate $enc $rec"; done
    done
done | xargs -P "$jobs" -n 3 bash -c "job \"\$@\" >>\"$out/results.txt\"" job
[ "$keep" = 1 ] || rmdir "$out/decoded" 2>/dev/null || true
' bash "$out" "$rates" "$recordings" "$encoders" "$decoders" "$jobs" "$spectrograms" "$keep" "$validate"
[ "$validate" = 1 ] && exit 0

{
    echo "xHE-AAC quality bench: $label ($build), $(($(date +%s) - start)) s"
    echo "material: $(uses_root && echo "$root_dir")/var/cache/mediatools/bench-material; results: $out"
    echo
    in_env "$out/bin/xhe_quality" report "$out/results.txt" "$rates" "$encoders" "$recordings" "$decoders"
} | tee "$out/table.txt"
