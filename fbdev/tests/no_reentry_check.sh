#!/bin/bash
# A call inside libvyx-fbdev.so to a name it exports binds, through the PLT, to the
# first definition the loader finds: our own wrapper. Our code must reach the C
# library directly instead, so the library has no PLT slot for a name it defines.
set -eu
library=$1
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TWiV]$/ {print $3}' | sed 's/@.*//' | sort -u)
slots=$(readelf -W --relocs "$library" | awk '/JUMP_SLO|GLOB_DAT/ {print $5}' | sed 's/@.*//' | sort -u)
reentering=$(printf '%s\n' "$exported" | grep -Fxf - <(printf '%s\n' "$slots") || true)
if [ -n "$reentering" ]; then
    echo "libvyx-fbdev.so calls its own wrappers of: $reentering" | tr '\n' ' '
    echo
    exit 1
fi
echo "no call of the library reaches one of its $(printf '%s\n' "$exported" | wc -l) wrappers"
