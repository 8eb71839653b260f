# A PS/2 mouse reader of /dev/input/mice, as gpm's or SDL's probe talks to it:
# the command bytes and their answers (with "imps2", the wheel mouse's rate
# sequence first), then every read as it comes, until a press, its release and
# one more packet (the wheel's) have been read.
import errno, os, select, stat, sys

fd = os.open('/dev/input/mice', os.O_RDWR | os.O_NONBLOCK)
status = os.fstat(fd)
print('node', 'char' if stat.S_ISCHR(status.st_mode) else 'other', os.major(status.st_rdev), os.minor(status.st_rdev))
try:
    os.read(fd, 64)
    print('empty read: bytes')
except BlockingIOError as error:
    print('empty read', errno.errorcode[error.errno])


def answer(command):
    os.write(fd, bytes(command))
    select.select([fd], [], [], 5)
    return os.read(fd, 64).hex(' ')


# An answer read a byte at a time, as SDL reads it: the rest waits for the next read.
os.write(fd, bytes([0xf2]))
select.select([fd], [], [], 5)
first = os.read(fd, 1)
select.select([fd], [], [], 5)
print('get id', first.hex(), 'then', os.read(fd, 64).hex(' '))
if sys.argv[1:] == ['imps2']:
    print('rate sequence', answer([0xf3, 200, 0xf3, 100, 0xf3, 80]))
    print('get id', answer([0xf2]))
print('enable', answer([0xf4]))
print('ready', flush=True)

pressed = released = False
while True:
    select.select([fd], [], [])
    packet = os.read(fd, 64)
    print('read', packet.hex(' '), flush=True)
    if released:
        break
    if packet[0] & 0x07:
        pressed = True
    elif pressed:
        released = True
