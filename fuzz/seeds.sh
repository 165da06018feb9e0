#!/usr/bin/env bash
# seeds.sh TARGET DIR [HARNESS]: writes a small starting corpus for one harness into DIR, made
# with the same tools the tests use for their fixtures (opj_compress, ffmpeg, sox, and the test
# helpers built beside HARNESS). Runs in the build environment. Tools that are missing only make
# the corpus smaller.
set -uo pipefail
target=$1 out=$2 harness=${3:-}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
have() { command -v "$1" >/dev/null 2>&1; }
ff() { ffmpeg -v error -nostdin -y "$@" </dev/null; }

# A grey ramp and a colour image, as the markerdump tests encode them.
image() {
    local kind=$1 w=$2 h=$3 channels=1 magic=P5 ext=pgm
    [ "$kind" = colour ] && channels=3 magic=P6 ext=ppm
    { printf '%s\n%d %d\n255\n' "$magic" "$w" "$h"
      head -c $((w * h * channels)) /dev/urandom; } >"$work/$kind.$ext"
    echo "$work/$kind.$ext"
}

case "$target" in
markerdump)
    have opj_compress || exit 0
    grey=$(image grey 40 32) colour=$(image colour 40 32)
    n=0
    while read -r src opts; do
        n=$((n + 1))
        in=$grey; [ "$src" = colour ] && in=$colour
        # shellcheck disable=SC2086
        opj_compress -i "$in" -o "$work/$n.j2k" $opts >/dev/null 2>&1 && cp "$work/$n.j2k" "$out/opj-$n.j2k"
    done <<'LIST'
grey -r 20
colour -t 16,16 -TP R -TLM -n 2 -r 40
colour -SOP -EPH -t 24,16 -TLM -n 2 -r 30
grey -PLT -t 32,32 -TLM -r 30
colour -c [32,32],[16,16] -n 3 -r 40
grey -C hello -r 50
LIST
    [ -f "$out/opj-1.j2k" ] && cat "$out/opj-1.j2k" "$out/opj-2.j2k" >"$out/two-codestreams.j2k" 2>/dev/null
    ;;
boxpull)
    have opj_compress || exit 0
    grey=$(image grey 24 16) colour=$(image colour 24 16)
    opj_compress -i "$grey" -o "$work/grey.jp2" -r 20 -n 3 >/dev/null 2>&1 || exit 0
    opj_compress -i "$colour" -o "$work/colour.jp2" -t 16,16 -n 2 -r 40 >/dev/null 2>&1 || exit 0
    # First byte: the options (see boxpull_fuzz.cpp).
    printf '\000' | cat - "$work/grey.jp2" >"$out/grey"
    printf '\001' | cat - "$work/colour.jp2" >"$out/colour-with-header"
    printf '\052' | cat - "$work/colour.jp2" "$work/grey.jp2" >"$out/two-pipe-start-count"
    ;;
blockdump | blockgraft)
    have ffmpeg || exit 0
    for sys in ntsc pal; do
        ff -f lavfi -i testsrc=rate=25:duration=0.08 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.08 \
            -target $sys-dv "$work/$sys.dv" || continue
        if [ "$target" = blockdump ]; then
            # First byte: the size of the pieces the stream arrives in (0: all at once).
            { printf '\000'; cat "$work/$sys.dv"; } >"$out/$sys-whole"
            { printf '\045'; head -c 24000 "$work/$sys.dv"; } >"$out/$sys-pieces"
        else
            # Two bytes: where the rendered input ends, in blocks; then both inputs.
            { printf '\000\226'; head -c 12000 "$work/$sys.dv"; tail -c 12000 "$work/$sys.dv"; } >"$out/$sys-pair"
        fi
    done
    ;;
adtsunpack_adts | adtsunpack_loas)
    have ffmpeg || exit 0
    muxer=adts; [ "$target" = adtsunpack_loas ] && muxer=latm
    i=0
    for spec in "44100 1 32k" "48000 2 64k" "22050 2 24k" "8000 1 16k"; do
        set -- $spec
        i=$((i + 1))
        ff -f lavfi -i "aevalsrc=exprs=0.5*sin(2*PI*(50*t+1200*t*t)):s=$1:d=0.15" -ac "$2" -c:a aac \
            -aac_pns 0 -b:a "$3" -f $muxer "$out/$muxer-$i"
    done
    ;;
wav_input)
    if have sox; then
        sox -n -b 16 -c 2 -r 48000 "$out/stereo.wav" synth 0.01 sine 440
        sox -n -b 16 -c 3 -r 48000 "$out/3ch.wav" synth 0.01 sine 440
        sox -n -b 24 -c 1 -r 44100 "$out/24bit.wav" synth 0.01 sine 440
        sox -n -e floating-point -b 32 -c 1 -r 48000 "$out/float.wav" synth 0.01 sine 440
    fi
    if have ffmpeg; then
        ff -f lavfi -i sine=f=300:r=44100:d=0.01 -ac 1 -metadata title=Song -c:a pcm_s16le "$out/list.wav"
        ff -f lavfi -i sine=f=300:r=44100:d=0.01 -ac 2 -c:a pcm_s16le -f wav - >"$out/streamed.wav"
        ff -f lavfi -i sine=f=300:r=8000:d=0.01 -c:a pcm_s16le -rf64 always "$out/rf64.wav"
    fi
    ;;
certthumb)
    have openssl || exit 0
    (cd "$work" &&
        openssl req -x509 -newkey rsa:1024 -nodes -keyout rsa.key -out "$out/rsa.pem" -days 30 -subj /CN=rsa &&
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out "$out/ec.pem" \
            -days 30 -subj "/CN=ec/O=Some Org" -addext "subjectAltName=DNS:example.com") >/dev/null 2>&1
    ;;
loaspack)
    have sox || exit 0
    sox -n -b 16 -c 2 -r 48000 "$work/stereo.wav" synth 0.05 sine 440 sine 660 gain -6
    sox -n -b 16 -c 1 -r 16000 "$work/mono.wav" synth 0.1 sine 1000 gain -6
    # First byte: the kind of run (see loaspack_fuzz.cpp).
    printf '\000' | cat - "$work/stereo.wav" >"$out/stereo-live"
    printf '\001' | cat - "$work/mono.wav" >"$out/mono-vbr"
    printf '\006' | cat - "$work/mono.wav" >"$out/mono-export-pipe"
    ;;
voicecard)
    maker=$(dirname "${harness:-.}")/../tests/voice/make_test_voice
    [ -x "$maker" ] && "$maker" "$work/slt.flitevox" gender female || exit 0
    # First byte: the action and the edit (see voicecard_fuzz.cpp). Inputs stop at 1 MiB, and
    # flite loads a voice cut inside its model data without noticing.
    { printf '\000'; head -c 300 "$work/slt.flitevox"; } >"$out/info-cut-in-features"
    { printf '\001'; head -c 1700 "$work/slt.flitevox"; } >"$out/get-cut-after-types"
    { printf '\002'; head -c 65536 "$work/slt.flitevox"; } >"$out/set-cut"
    { printf '\005'; head -c 65536 "$work/slt.flitevox"; } >"$out/set-unregistered-language-cut"
    { printf '\000'; head -c 1048575 "$work/slt.flitevox"; } >"$out/info-cut-at-1m"
    ;;
*)
    echo "seeds.sh: no seeds for '$target'" >&2
    ;;
esac
exit 0
