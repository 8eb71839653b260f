# Reads the keyboard twice over, blocking and not, and says what each read gives;
# on SIGUSR1 it tries a read that must not wait.
import evdev, os, select, signal, struct
from evdev import ecodes as e
keyboard = evdev.InputDevice('/dev/input/event0')
blocking = os.open('/dev/input/event0', os.O_RDONLY)
def try_read(signum, frame):
    try:
        print('read gave', len(os.read(keyboard.fd, 24 * 64)), flush=True)
    except BlockingIOError:
        print('read would wait', flush=True)
    except OSError as error:
        print('read failed', error, flush=True)
signal.signal(signal.SIGUSR1, try_read)
print('ready', flush=True)
while True:
    try:
        ready, _, _ = select.select([blocking, keyboard.fd], [], [])
    except InterruptedError:
        continue
    if blocking in ready:
        data = os.read(blocking, 24 * 64)
        if not data:
            print('end of file', flush=True)
            break
        for at in range(0, len(data), 24):
            seconds, microseconds, kind, code, value = struct.unpack('llHHi', data[at:at + 24])
            if kind == e.EV_KEY:
                print('blocking', e.KEY[code], value, flush=True)
    if keyboard.fd in ready:
        try:
            for ev in keyboard.read():
                if ev.type == e.EV_KEY:
                    print('non-blocking', e.KEY[ev.code], ev.value, flush=True)
        except BlockingIOError:
            pass
