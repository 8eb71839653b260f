#!/usr/bin/env bash
# Installs the build into a staging prefix and packages it as a .deb unpacked
# into a scratch root; vyx --help, vyx-fbdev, the man pages, the copyright file
# and the changelog must be right in both, and lintian must accept the package.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

usage_of() {
    cat <<USAGE
Usage: $1 [options] [width height]
  --fullscreen     fullscreen with aspect-preserving black bars (default)
  --windowed       open a normal window
  --display N      use display N
  --linear         smooth scaling (default)
  --nearest        sharp nearest-neighbor scaling
  --demo PATH      launch and manage the demo process
USAGE
}

fbdev_usage() {
    cat <<USAGE
Usage: vyx-fbdev [--size WIDTHxHEIGHT] [--format FORMAT] [--touch | --mouse] [--console]
                 [--as-root] COMMAND [ARG...]
Runs COMMAND in the running vyx, or in a vyx window of its own that ends with it.
  --size WIDTHxHEIGHT  the image size (default: the running vyx's; 1024x768 for a new one)
  --format FORMAT      the pixels /dev/fb0 starts with, as a board's: xrgb8888 (default),
                       argb8888, xbgr8888, abgr8888, rgb888, bgr888, rgb565, bgr565
  --touch              the window's pointer is a touchscreen only (/dev/input/event2)
  --mouse              the window's pointer is a mouse only (/dev/input/event1)
  --console            COMMAND runs on the console, /dev/tty1, as a board's init runs it:
                       its terminal and its standard input, output and error
  --as-root            COMMAND runs as uid and gid 0 of a user namespace of its own, so
                       programs that insist on root run; it gains nothing outside
While a program holds the keyboard, Escape is the program's; Ctrl+Alt+End or closing
the window ends vyx.
USAGE
}

# The launcher finds the installed library and the installed example draws
# through it, in the private /tmp that in_private_tmp gives this script: /tmp/fb0
# there is ours alone. Anywhere else the check is skipped (77), never run on the
# shared /tmp/fb0.
check_fbdev_runs() {
    local root=$1
    if [ "${VYX_PRIVATE_TMP:-}" != 1 ]; then
        echo "skipped: the vyx-fbdev run needs a private /tmp; run this script through tests/in_private_tmp"
        exit 77
    fi
    local library
    library=$(realpath "$(find "$root" -name libvyx-fbdev.so)")
    local output
    # A sanitizer build's example checks that its runtime comes first; ours is preloaded before it.
    output=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" bash -c '
        set -e
        head -c 4 /dev/zero > /tmp/fb0
        rm -f /tmp/locked
        # A running vyx as vyx-fbdev tells one: the lock on the whole file.
        python3 -c "import fcntl, os, signal; fd = os.open(\"/tmp/fb0\", os.O_RDWR); fcntl.lockf(fd, fcntl.LOCK_EX); open(\"/tmp/locked\", \"w\").close(); signal.pause()" &
        holder=$!
        trap "kill \$holder" EXIT
        while [ ! -e /tmp/locked ]; do sleep 0.05; done
        "$1/bin/vyx-fbdev" --size 1x1 sh -c "printf \"%s\n\" \"\$LD_PRELOAD\""
        "$1/bin/vyx-fbdev" --size 1x1 "$1/libexec/vyx/fbdev_quadrants"
        od -An -tx1 /tmp/fb0' _ "$root" 2>&1) || true
    local expected
    expected=$(printf '%s\n%s\n' "$library" " 00 ff ff 00")
    [ "$output" = "$expected" ] || { echo "$root: vyx-fbdev run:"; echo "$output"; echo "expected:"; echo "$expected"; return 1; }
}

# A man page as installed: compressed, no warnings from groff or man, and it
# names the licence.
check_page() {
    local page=$1
    case "$page" in
        *.gz) ;;
        *) echo "$page: not compressed"; return 1 ;;
    esac
    local warnings
    warnings=$(gzip -dc "$page" | groff -ww -z -man 2>&1)
    [ -z "$warnings" ] || { echo "groff warns on $page:"; echo "$warnings"; return 1; }
    warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "man warns on $page:"; echo "$warnings"; return 1; }
    local rendered
    rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    grep -qw zlib <<<"$rendered" || { echo "$page does not name the zlib licence"; return 1; }
}

# The copyright file's last paragraph (the licence's), indentation and " ." lines undone,
# must be LICENSE less its copyright line.
check_copyright() {
    local file=$1
    [ -f "$file" ] || { echo "no $file"; return 1; }
    diff <(awk '/^License: Zlib$/ { start = NR } { line[NR] = $0 }
                END { for (i = start + 1; i <= NR; i++) print line[i] }' "$file" | sed 's/^ //; s/^\.$//') \
        <(sed '1,2d' "$source/LICENSE") || { echo "$file: licence text differs from LICENSE"; return 1; }
}

check_tree() {  # root of an installed tree: bin/, libexec/, share/ below it
    local root=$1
    local status=0
    "$root/bin/vyx" --help >"$scratch/out" 2>"$scratch/err" || status=$?
    [ "$status" -eq 0 ] || { echo "$root/bin/vyx --help: status $status"; return 1; }
    [ ! -s "$scratch/out" ] || { echo "$root: --help wrote to stdout"; return 1; }
    diff <(usage_of "$root/bin/vyx") "$scratch/err" || { echo "$root: usage text differs"; return 1; }
    status=0
    "$root/bin/vyx-fbdev" --help >"$scratch/out" 2>"$scratch/err" || status=$?
    [ "$status" -eq 0 ] || { echo "$root/bin/vyx-fbdev --help: status $status"; return 1; }
    diff <(fbdev_usage) "$scratch/err" || { echo "$root: vyx-fbdev usage text differs"; return 1; }
    local libraries
    libraries=$(find "$root" -name 'libvyx-fbdev.so*')
    case "$libraries" in
        "$root"/lib*/vyx/libvyx-fbdev.so) ;;
        *) echo "$root: the preload library is not one lib*/vyx/libvyx-fbdev.so: $libraries"; return 1 ;;
    esac
    check_fbdev_runs "$root" || return 1
    for example in plasma test_pattern fbdev_quadrants; do
        [ -x "$root/libexec/vyx/$example" ] || { echo "$root: no $example"; return 1; }
    done
    [ -f "$root/include/vyx/framebuffer_client.h" ] || { echo "$root: no client header"; return 1; }
    [ -f "$root/share/man/man1/vyx.1.gz" ] || { echo "$root: no vyx.1.gz"; return 1; }
    [ -f "$root/share/man/man1/vyx-fbdev.1.gz" ] || { echo "$root: no vyx-fbdev.1.gz"; return 1; }
    local page found=0
    for page in "$root"/share/man/man*/*; do
        found=1
        check_page "$page" || return 1
    done
    [ "$found" = 1 ] || { echo "$root: no man pages"; return 1; }
    case "$(MANWIDTH=80 man -l "$root/share/man/man1/vyx.1.gz" 2>/dev/null)" in
        *"EXIT STATUS"*) ;;
        *) echo "man shows no EXIT STATUS"; return 1 ;;
    esac
    check_copyright "$root/share/doc/vyx/copyright" || return 1
    gzip -t "$root/share/doc/vyx/changelog.gz" || { echo "$root: no readable changelog.gz"; return 1; }
}

cmake --install "$build" --prefix "$scratch/stage" >/dev/null
check_tree "$scratch/stage"
echo "staged install: ok"

(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/vyx_*_amd64.deb)
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
    *libsdl2-2.0-0*) ;;
    *) echo "$deb: Depends lacks the SDL2 runtime: $depends"; exit 1 ;;
esac
# Debian's own checker: any error or warning fails. Its output is shown either way.
lintian_status=0
lintian --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 || lintian_status=$?
echo "lintian $(basename "$deb"):"
sed 's/^/  /' "$scratch/lintian"
if [ "$lintian_status" -ne 0 ] || grep -q '^[EW]: ' "$scratch/lintian"; then
    echo "lintian reports errors or warnings (status $lintian_status)"
    exit 1
fi
dpkg -x "$deb" "$scratch/root"
check_tree "$scratch/root/usr"
echo "package $(basename "$deb"): ok"
