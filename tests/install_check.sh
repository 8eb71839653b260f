#!/usr/bin/env bash
# Installs the build into a staging prefix and packages it as a .deb unpacked
# into a scratch root; vyx --help and the man page must work from both.
set -euo pipefail
build=$(cd "$1" && pwd)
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

check_tree() {  # root of an installed tree: bin/, libexec/, share/ below it
    local root=$1
    local status=0
    "$root/bin/vyx" --help >"$scratch/out" 2>"$scratch/err" || status=$?
    [ "$status" -eq 0 ] || { echo "$root/bin/vyx --help: status $status"; return 1; }
    [ ! -s "$scratch/out" ] || { echo "$root: --help wrote to stdout"; return 1; }
    diff <(usage_of "$root/bin/vyx") "$scratch/err" || { echo "$root: usage text differs"; return 1; }
    for example in plasma test_pattern; do
        [ -x "$root/libexec/vyx/$example" ] || { echo "$root: no $example"; return 1; }
    done
    [ -f "$root/include/vyx/framebuffer_client.h" ] || { echo "$root: no client header"; return 1; }
    local page=$root/share/man/man1/vyx.1
    local warnings
    warnings=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$warnings" ] || { echo "groff warns on $page:"; echo "$warnings"; return 1; }
    warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "man warns on $page:"; echo "$warnings"; return 1; }
    local rendered
    rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    case "$rendered" in
        *"EXIT STATUS"*) ;;
        *) echo "man shows no EXIT STATUS"; return 1 ;;
    esac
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
dpkg -x "$deb" "$scratch/root"
check_tree "$scratch/root/usr"
echo "package $(basename "$deb"): ok"
