#!/usr/bin/env bash
# run.sh HARNESS TARGET SECONDS CORPUS [FINDINGS]: runs one harness for SECONDS seconds in the
# build environment on the corpus directory CORPUS, seeding it first when it is empty. Crash,
# hang and leak inputs go to FINDINGS (default: CORPUS.findings). CORPUS "-" is a temporary
# directory for a smoke run, removed afterwards. Exits non-zero on a finding.
set -uo pipefail
harness=$1 target=$2 seconds=$3 corpus=$4 findings=${5:-$4.findings}
here=$(cd "$(dirname "$0")" && pwd)
if [ "$corpus" = - ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    corpus=$scratch/corpus findings=$scratch/findings
fi
mkdir -p "$corpus" "$findings" || exit 1
if [ -z "$(ls -A "$corpus")" ]; then
    "$here/seeds.sh" "$target" "$corpus" "$harness"
fi
# Readable sanitizer reports without llvm-symbolizer: the sanitizers can use addr2line.
if ! command -v llvm-symbolizer >/dev/null 2>&1 && command -v addr2line >/dev/null 2>&1; then
    export ASAN_OPTIONS=${ASAN_OPTIONS:-external_symbolizer_path=$(command -v addr2line)}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-external_symbolizer_path=$(command -v addr2line)}
fi
stamp=$(mktemp)
# Standard output and error of the program under test are closed (-close_fd_mask=3); the
# fuzzer's own reports still reach standard error. A run that takes 10 s counts as a hang.
"$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus"
status=$?
# The inputs behind a failure, shown here too since a smoke run's directory goes away.
for f in "$findings"/*; do
    [ -f "$f" ] && [ "$f" -nt "$stamp" ] || continue
    echo "== $f"
    xxd "$f" | head -n 32
done
rm -f "$stamp"
exit $status
