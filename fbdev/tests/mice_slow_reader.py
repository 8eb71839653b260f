# A reader of /dev/input/mice that reads nothing until /tmp/mice-go exists, then
# everything there is: what mousedev kept for it while it did not read (motion
# merged, each change of the buttons in its own packet), summed up.
import os, select, time

fd = os.open('/dev/input/mice', os.O_RDONLY | os.O_NONBLOCK)
print('ready', flush=True)
while not os.path.exists('/tmp/mice-go'):
    time.sleep(0.05)
packets = dx = dy = 0
buttons = [0]
while select.select([fd], [], [], 1)[0]:
    packet = os.read(fd, 64)
    packets += 1
    dx += packet[1] - (256 if packet[0] & 0x10 else 0)
    dy += packet[2] - (256 if packet[0] & 0x20 else 0)
    if packet[0] & 0x07 != buttons[-1]:
        buttons.append(packet[0] & 0x07)
print('motion', dx, dy, 'buttons', ' '.join(str(b) for b in buttons[1:]), 'few packets', packets < 100, flush=True)
