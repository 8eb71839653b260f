# What a driver answers, asked without a library in between: the paths, short
# reads and writes, a request evdev does not know, the clock a stream asks for,
# epoll, and a stream used after dup and across exec.
import errno, fcntl, os, select, stat, struct, subprocess, sys, time
EVIOCSCLOCKID = 0x400445a0
EVIOCGVERSION = 0x80044501
TCGETS = 0x5401
status = os.stat('/dev/input/event1')
print('stat', stat.S_ISCHR(status.st_mode), os.major(status.st_rdev), os.minor(status.st_rdev))
print('access', os.access('/dev/input/event2', os.R_OK | os.W_OK), os.access('/dev/input/event2', os.X_OK))
fd = os.open('/dev/input/event0', os.O_RDWR | os.O_NONBLOCK)
try:
    os.read(fd, 23)
except OSError as error:
    print('short read', errno.errorcode[error.errno])
try:
    os.read(fd, 24)
except BlockingIOError:
    print('empty read EAGAIN')
print('write', os.write(fd, struct.pack('llHHi', 0, 0, 0x11, 1, 1)))
try:
    fcntl.ioctl(fd, TCGETS, bytes(64))
except OSError as error:
    print('unknown request', errno.errorcode[error.errno])
print('version', hex(struct.unpack('i', fcntl.ioctl(fd, EVIOCGVERSION, bytes(4)))[0]))
fcntl.ioctl(fd, EVIOCSCLOCKID, struct.pack('i', time.CLOCK_MONOTONIC))
copy = os.dup(fd)
os.set_inheritable(copy, True)
poller = select.epoll()
poller.register(fd, select.EPOLLIN)
print('ready', flush=True)
print('epoll woke', len(poller.poll(30)) == 1, flush=True)
now = time.clock_gettime(time.CLOCK_MONOTONIC)
seconds, microseconds, kind, code, value = struct.unpack('llHHi', os.read(copy, 24))
print('monotonic time', abs(seconds + microseconds / 1e6 - now) < 30, flush=True)
child = subprocess.run([sys.executable, '-c', 'import os, sys; data = os.read(int(sys.argv[1]), 24 * 8); '
                        'print("child read", len(data) > 0 and len(data) % 24 == 0)', str(copy)],
                       pass_fds=[copy], capture_output=True, text=True)
print(child.stdout.strip(), flush=True)
print(child.stderr, file=sys.stderr)
