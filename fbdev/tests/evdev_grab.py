# What python3-evdev finds of the three devices, then two opens of the keyboard,
# one grabbing it: the grab takes the keys alone until let go.
import errno, evdev, select, sys
from evdev import ecodes as e
keyboard, pointer, touch = (evdev.InputDevice('/dev/input/event%d' % n) for n in range(3))
for device in (keyboard, pointer, touch):
    caps = device.capabilities(absinfo=True)
    print('name', device.name, 'bus', device.info.bustype, 'types', sorted(caps))
    for code, info in sorted(caps.get(e.EV_ABS, [])):
        print('abs', device.name, e.ABS[code] if not isinstance(e.ABS[code], list) else e.ABS[code][0],
              info.min, info.max)
    print('props', device.name, device.input_props())
keys = keyboard.capabilities()[e.EV_KEY]
print('keyboard keys', len(keys), all(k in keys for k in (e.KEY_A, e.KEY_102ND, e.KEY_KPENTER, e.KEY_RIGHTMETA)))
print('pointer keys', sorted(pointer.capabilities()[e.EV_KEY]))
print('touch keys', sorted(touch.capabilities()[e.EV_KEY]))
print('repeat', tuple(keyboard.repeat))
other = evdev.InputDevice('/dev/input/event0')
keyboard.grab()
try:
    other.grab()
    print('second grab taken')
except OSError as error:
    print('second grab', errno.errorcode[error.errno])
print('grabbed', flush=True)

def key_released(device):
    for event in device.read_loop():
        if event.type == e.EV_KEY and event.value == 0:
            return event.code

print('grabber got', e.KEY[key_released(keyboard)], flush=True)
try:
    print('other got', [event.code for event in other.read()])
except BlockingIOError:
    print('other got nothing')
keyboard.ungrab()
print('let go', flush=True)
print('other then got', e.KEY[key_released(other)], flush=True)
