#!/usr/bin/env bash
# bench/material.sh: prepares the recordings that bench/xhe_quality.sh measures and prints their
# list. Each is a 30 s excerpt of a recording shipped by a Debian package, as 16-bit WAV in stereo
# (NAME.wav) and downmixed to mono (NAME.mono.wav). Packages are fetched and unpacked inside the
# build environment, never installed; the material lives outside the clone, in
# /var/cache/mediatools/bench-material as the build environment sees it. Runs again do nothing but
# print the list.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/tools/lib.sh"
cd "$here"

material=/var/cache/mediatools/bench-material
host_material=$material
if uses_root; then host_material=$root_dir$material; fi

# name|package|file in the package (a directory: its clips in natural order, joined)|start (s)|character
recordings='rock|fretsonfire-songs-muldjord|/usr/share/games/fretsonfire/data/songs/muldjord/armygeddon/song.ogg|40|dense rock band: distorted guitars, bass, drums; energy up to 20 kHz
percussion|drascula-music|/usr/share/scummvm/drascula/audio/track14.ogg|37|sharp percussive clicks over a quiet melody: onsets for pre-echo; 17 kHz
tonal|drascula-music|/usr/share/scummvm/drascula/audio/track9.ogg|30|sustained chords, sparse harmonics with clean gaps between them; 17 kHz
speech|fillets-ng-data-nl|/usr/share/games/fillets-ng/sound/briefcase/nl/help*.ogg|0|spoken tutorial (Dutch, one voice), 22.05 kHz resampled to 44.1 kHz; little above 8 kHz'
# Synthetic, in addition to the recordings (not in the default bench run): 48 kHz stereo.
synthetic='synth48|ffmpeg lavfi|tones with vibrato, pink noise and clicks|0|48 kHz synthetic mix: harmonics, noise floor, clicks every 0.5 s'

in_env /bin/bash -c '
    set -euo pipefail
    material=$1 recordings=$2
    mkdir -p "$material"
    cd "$material"
    while IFS="|" read -r name package file start character; do
        [ -s "$name.wav" ] && [ -s "$name.mono.wav" ] && continue
        work=$(mktemp -d "$material/.prepare.XXXXXX")
        (
            cd "$work"
            apt-get download -q=2 -o APT::Sandbox::User=root "$package"
            deb=$(ls ./*.deb)
            echo "$package $(dpkg-deb -f "$deb" Version)" >source.txt
            case "$file" in
            *"*"*) # a directory of clips: unpack it, join the clips in natural order
                dpkg-deb --fsys-tarfile "$deb" | tar -x --wildcards ".${file%/*}/*"
                mapfile -t clips < <(ls ".${file%/*}"/${file##*/} | sort -V) ;;
            *)
                dpkg-deb --fsys-tarfile "$deb" | tar -x ".$file"
                clips=(".$file") ;;
            esac
            # Resampled only where the source has another rate; -G guards against clipping.
            rate=$(soxi -r "${clips[0]}")
            effects=()
            case "$rate" in 44100|48000) ;; *) effects=(rate -v 44100) ;; esac
            sox -D -G "${clips[@]}" -b 16 -c 2 excerpt.wav "${effects[@]}" trim "$start" 30
            [ "$(soxi -s excerpt.wav)" -ge $(( $(soxi -r excerpt.wav) * 30 )) ] || { echo "$name: source shorter than 30 s" >&2; exit 1; }
            sox -D excerpt.wav -b 16 mono.wav remix 1v0.5,2v0.5
        )
        mv "$work/source.txt" "$name.source"
        mv "$work/mono.wav" "$name.mono.wav"
        mv "$work/excerpt.wav" "$name.wav"
        rm -rf "$work"
    done <<< "$recordings"
    if [ ! -s synth48.wav ] || [ ! -s synth48.mono.wav ]; then
        ffmpeg -v error -nostdin -y -f lavfi -i "aevalsrc=exprs=0.12*sin(2*PI*330*t+2*sin(2*PI*5*t))+0.06*sin(2*PI*990*t)+0.04*sin(2*PI*2970*t)+0.02*sin(2*PI*6600*t)+0.3*exp(-200*mod(t\,0.5))*sin(2*PI*3000*t)|0.12*sin(2*PI*440*t+2*sin(2*PI*4*t))+0.05*sin(2*PI*1320*t)+0.03*sin(2*PI*5280*t)+0.3*exp(-200*mod(t+0.25\,0.5))*sin(2*PI*5000*t):s=48000:d=30[t];anoisesrc=r=48000:d=30:a=0.02:c=pink,pan=stereo|c0=c0|c1=c0[n];[t][n]amix=inputs=2:normalize=0" \
            -c:a pcm_s16le synth48.wav
        sox -D -G synth48.wav -b 16 synth48.mono.wav remix 1v0.5,2v0.5
        echo "ffmpeg lavfi" >synth48.source
    fi
' bash "$material" "$recordings"

printf "%s\n%s\n" "$recordings" "$synthetic" | while IFS="|" read -r name package file start character; do
    printf "%s.wav (and %s.mono.wav): %s, %s, from %s s: %s\n" \
        "$host_material/$name" "$name" "$(cat "$host_material/$name.source")" "$file" "$start" "$character"
done
