# A keyboard reader that reads nothing until /tmp/go appears, with a second open
# it never reads at all; then what it finds: the kernel's SYN_DROPPED after what
# fitted, the keys after it, and the state it can resync from.
import evdev, os, time
from evdev import ecodes as e
keyboard = evdev.InputDevice('/dev/input/event0')
never_read = open('/dev/input/event0', 'rb')
print('ready', flush=True)
while not os.path.exists('/tmp/go'):
    time.sleep(0.05)
keys_before = 0
for ev in keyboard.read_loop():
    if ev.type == e.EV_SYN and ev.code == e.SYN_DROPPED:
        break
    keys_before += ev.type == e.EV_KEY
print('dropped after keys', keys_before > 0, flush=True)
for ev in keyboard.read_loop():
    if ev.type == e.EV_KEY and ev.code == e.KEY_Q and ev.value == 0:
        break
print('then got KEY_Q; held now', keyboard.active_keys(), flush=True)
