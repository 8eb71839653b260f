#!/bin/bash
# A call inside libvyx-fbdev.so to a name it exports binds, through the PLT, to the
# first definition the loader finds: our own wrapper. Our code must reach the C
# library directly instead, so the library has no PLT slot for a name it defines.
# Fails, saying why, on anything it cannot read: a check that read nothing passes nothing.
set -euo pipefail
export LC_ALL=C

fail() {
    echo "no_reentry_check: $*" >&2
    exit 1
}

[ $# -eq 1 ] || fail "usage: $0 LIBRARY"
library=$1
for tool in nm readelf awk sed sort comm wc tr; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -f "$library" ] && [ -r "$library" ] || fail "$library is not a readable file"

# The wrappers as nm lists them, and every function the dynamic symbol table exports:
# the same names, or the check below would pass over some.
wrappers=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TWiV]$/ {print $3}' | sed 's/@.*//' | sort -u) ||
    fail "nm could not read the symbols of $library"
exported=$(readelf -W --dyn-syms "$library" |
    awk '$7 != "UND" && ($4 == "FUNC" || $4 == "IFUNC") && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' |
    sed 's/@.*//' | sort -u) || fail "readelf could not read the dynamic symbols of $library"
[ -n "$wrappers" ] || fail "$library exports no wrappers"
unlisted=$(comm -13 <(printf '%s\n' "$wrappers") <(printf '%s\n' "$exported"))
[ -z "$unlisted" ] || fail "$library exports functions nm did not list: $(echo $unlisted)"

slots=$(readelf -W --relocs "$library" | awk '/JUMP_SLO|GLOB_DAT/ {print $5}' | sed 's/@.*//' | sort -u) ||
    fail "readelf could not read the relocations of $library"
reentering=$(comm -12 <(printf '%s\n' "$wrappers") <(printf '%s\n' "$slots"))
if [ -n "$reentering" ]; then
    echo "libvyx-fbdev.so calls its own wrappers of: $reentering" | tr '\n' ' '
    echo
    exit 1
fi
echo "no call of the library reaches one of its $(printf '%s\n' "$wrappers" | wc -l) wrappers"
