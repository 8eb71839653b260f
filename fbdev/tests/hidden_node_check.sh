#!/bin/sh
# Run inside the command's view: lists every path under /dev that is the hidden
# host node 13:127 (named $1 in the machine's /dev/input), tries to open it by
# each name it could have, then opens a pty as a terminal program and as
# Python's pty module do. An open that reaches the device (ENXIO) counts.
name=$1
echo '# listed'
find /dev 2>/dev/null | while read -r path; do
    [ "$(stat -Lc %t:%T "$path" 2>/dev/null)" = d:7f ] && echo "$path"
done
ls -A /dev/.vyx-fbdev-real 2>/dev/null
echo '# opened'
for path in "/dev/.vyx-fbdev-real/input/$name" "/dev/input/$name" /dev/char/13:127; do
    python3 -c 'import os, sys
try: os.close(os.open(sys.argv[1], os.O_RDONLY))
except OSError as e: sys.exit(e.errno != 6)' "$path" && echo "$path reached"
done
echo '# ptys'
script -qc 'tty' /dev/null | tr -d '\r' | sed 's/[0-9]*$/N/'
python3 -c 'import os, pty
master, slave = pty.openpty()
os.write(slave, b"typed\n")
print(os.read(master, 64).decode().strip())'
