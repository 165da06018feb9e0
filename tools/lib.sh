# Shared by the scripts in tools/: where the build environment lives and how to run in it.
# Sourced, not run.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
packages_file="$repo/tools/packages.txt"
# The Debian testing root lives outside the clone so that later runs and other clones reuse it.
root_dir=${MEDIATOOLS_ROOT:-/var/cache/mediatools/debian-testing}

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

package_list() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$packages_file" | grep -v '^$'; }

# The host builds natively when its own packages are new enough for every library.
host_is_native() {
    [ -n "${MEDIATOOLS_NATIVE:-}" ] && return "$([ "$MEDIATOOLS_NATIVE" = 1 ] && echo 0 || echo 1)"
    local v
    v=$(apt-cache policy librist-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
    [ -n "$v" ] && [ "$v" != "(none)" ] && dpkg --compare-versions "$v" ge 0.2.20 || return 1
    v=$(apt-cache policy libtag-dev 2>/dev/null | awk '/Candidate:/ {print $2}')
    [ -n "$v" ] && [ "$v" != "(none)" ] && dpkg --compare-versions "$v" ge 2.1 || return 1
    apt-cache policy libfdk-aac-dev 2>/dev/null | grep -q 'Candidate: [0-9]'
}

native_mode_file="$root_dir.native"
uses_root() { [ ! -e "$native_mode_file" ]; }

# The first Debian archive the host's apt configuration names (never written into the repo).
host_mirror() {
    local m=""
    if [ -f /etc/apt/sources.list.d/debian.sources ] || ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
        m=$(awk '
            /^URIs:/ { uri=$2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) ok=1 }
            /^$/ { if (uri != "" && ok) { print uri; exit } uri=""; ok=0 }
            END { if (uri != "" && ok) print uri }' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
    fi
    if [ -z "$m" ] && [ -f /etc/apt/sources.list ]; then
        m=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
    fi
    [ -n "$m" ] || die "no Debian archive found in the host's apt configuration"
    echo "$m"
}

# in_env [--net] COMMAND...: run a command in the build environment, in the current directory.
# In the root this is a private mount namespace: nothing stays mounted after the command ends.
in_env() {
    if ! uses_root; then "$@"; return; fi
    local cwd=$PWD
    unshare --mount --propagation private -- /bin/bash -c '
        set -e
        r=$1 clone=$2 cwd=$3; shift 3
        mount --bind "$r" "$r"
        mount --rbind /dev "$r/dev"
        mount -t proc proc "$r/proc"
        mount --rbind /sys "$r/sys"
        mount -t tmpfs tmpfs "$r/run"
        mkdir -p "$r$clone" "$r/tmp"
        mount --bind "$clone" "$r$clone"
        mount --bind /tmp "$r/tmp"
        cp /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
        exec chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
            /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
    ' bash "$root_dir" "$repo" "$cwd" "$@"
}

# For the scripts in bench/: the build directory to time (the first argument, else
# $MEDIATOOLS_BUILD_DIR, else build/), as an absolute path, with the named targets built in it.
bench_build_dir() {
    local build=${1:-${MEDIATOOLS_BUILD_DIR:-build}}
    shift
    case "$build" in /*) ;; *) build=$repo/$build ;; esac
    MEDIATOOLS_BUILD_DIR=$build "$repo/tools/build" release "$@" >/dev/null || die "build of $* failed"
    echo "$build"
}
