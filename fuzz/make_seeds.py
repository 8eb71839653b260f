#!/usr/bin/env python3
"""Writes the seed inputs of drm_card_fuzz and framebuffer_fuzz into
fuzz/corpus-drm and fuzz/corpus-framebuffer, in the operation encoding each
fuzzer's source describes: a modeset, a flip, an atomic commit, a map, a vblank
wait, framebuffer queries, a card all but full; a mode set with a pan, depths, a
page tampered with, a mode at a foreign size. Run it after changing either
encoding, and check each seed with DRM_CARD_FUZZ_TRACE or FRAMEBUFFER_FUZZ_TRACE."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

REQUESTS = [
    "VERSION", "GET_UNIQUE", "GET_MAGIC", "SET_VERSION", "GEM_CLOSE", "GET_CAP", "SET_CLIENT_CAP", "AUTH_MAGIC",
    "SET_MASTER", "DROP_MASTER", "PRIME_HANDLE_TO_FD", "PRIME_FD_TO_HANDLE", "WAIT_VBLANK", "CRTC_GET_SEQUENCE",
    "CRTC_QUEUE_SEQUENCE", "GETRESOURCES", "GETCRTC", "SETCRTC", "CURSOR", "GETGAMMA", "SETGAMMA", "GETENCODER",
    "GETCONNECTOR", "ATTACHMODE", "DETACHMODE", "GETPROPERTY", "SETPROPERTY", "GETPROPBLOB", "GETFB", "ADDFB", "RMFB",
    "PAGE_FLIP", "DIRTYFB", "CREATE_DUMB", "MAP_DUMB", "DESTROY_DUMB", "GETPLANERESOURCES", "GETPLANE", "ADDFB2",
    "OBJ_GETPROPERTIES", "OBJ_SETPROPERTY", "CURSOR2", "ATOMIC", "CREATEPROPBLOB", "DESTROYPROPBLOB",
]
SIZES = {"CREATE_DUMB": 32, "ADDFB2": 104, "SETCRTC": 104, "PAGE_FLIP": 24, "SET_CLIENT_CAP": 16,
         "CREATEPROPBLOB": 16, "ATOMIC": 56, "MAP_DUMB": 16, "WAIT_VBLANK": 24, "GETFB": 28, "GETPROPBLOB": 16,
         "RMFB": 4, "DESTROYPROPBLOB": 4}

WIDTH, HEIGHT = 64, 48
XRGB8888 = 0x34325258  # 'XR24'
PLANE, CRTC, CONNECTOR = 31, 32, 34
PROPS = {"FB_ID": 2, "CRTC_ID": 3, "SRC_X": 4, "SRC_Y": 5, "SRC_W": 6, "SRC_H": 7, "CRTC_X": 8, "CRTC_Y": 9,
         "CRTC_W": 10, "CRTC_H": 11, "ACTIVE": 12, "MODE_ID": 13}


def mode(width, height):
    hblank, vblank = 160, 30
    htotal, vtotal = width + hblank, height + vblank
    clock = (htotal * vtotal * 60 + 999) // 1000
    name = ("%dx%d" % (width, height)).encode().ljust(32, b"\0")
    return struct.pack("<I5H5HIII", clock, width, width + hblank // 4, width + hblank // 2, htotal, 0, height,
                       height + vblank // 10, height + vblank // 5, vtotal, 0, 60, 0x5, 0x48) + name


def header():
    return struct.pack("<HH", WIDTH - 1, HEIGHT - 1)


def op_open():
    return bytes([0, 0])


def op_fill(at, data):
    assert len(data) < 256
    return bytes([2]) + struct.pack("<HB", at, len(data)) + data


def op_ioctl(name, argument, slot=0, patches=(), flags=0):
    assert len(argument) == SIZES[name], name
    out = bytes([3, 0, flags, REQUESTS.index(name), slot, len(patches)])
    for where, at in patches:
        out += bytes([where]) + struct.pack("<H", at)
    return out + argument


def op_vblank():
    return bytes([4, 16])


def op_take_event(capacity=64):
    return bytes([5, 0, capacity])


def dumb(width=WIDTH, height=HEIGHT):
    return op_ioctl("CREATE_DUMB", struct.pack("<IIIIIIQ", height, width, 32, 0, 0, 0, 0))


def addfb2(handle):
    handles = struct.pack("<4I", handle, 0, 0, 0)
    pitches = struct.pack("<4I", WIDTH * 4, 0, 0, 0)
    return op_ioctl("ADDFB2", struct.pack("<5I", 0, WIDTH, HEIGHT, XRGB8888, 0) + handles + pitches + bytes(16 + 4 + 32))


def modeset(fb):
    argument = struct.pack("<QIIIIIII", 0, 1, CRTC, fb, 0, 0, 0, 1) + mode(WIDTH, HEIGHT)
    return op_fill(1024, struct.pack("<I", CONNECTOR)) + op_ioctl("SETCRTC", argument, patches=[(0, 1024)])


def drm_seeds():
    legacy = header() + op_open() + dumb() + addfb2(1) + modeset(40) + op_vblank()
    # The legacy mode set made blob 41; the second framebuffer is 42.
    flip = legacy + dumb() + addfb2(2) + op_ioctl("PAGE_FLIP", struct.pack("<IIIIQ", CRTC, 42, 1, 0, 7))
    flip += op_vblank() + op_take_event()

    assignments = [(CONNECTOR, "CRTC_ID", CRTC), (CRTC, "MODE_ID", 41), (CRTC, "ACTIVE", 1), (PLANE, "FB_ID", 40),
                   (PLANE, "CRTC_ID", CRTC), (PLANE, "SRC_X", 0), (PLANE, "SRC_Y", 0),
                   (PLANE, "SRC_W", WIDTH << 16), (PLANE, "SRC_H", HEIGHT << 16), (PLANE, "CRTC_X", 0),
                   (PLANE, "CRTC_Y", 0), (PLANE, "CRTC_W", WIDTH), (PLANE, "CRTC_H", HEIGHT)]
    objects = [CONNECTOR, CRTC, PLANE]
    counts = [sum(1 for a in assignments if a[0] == o) for o in objects]
    atomic = header() + op_open()
    atomic += op_ioctl("SET_CLIENT_CAP", struct.pack("<QQ", 3, 1))
    atomic += dumb() + addfb2(1)
    atomic += op_fill(2048, mode(WIDTH, HEIGHT))
    atomic += op_ioctl("CREATEPROPBLOB", struct.pack("<QII", 0, 68, 0), patches=[(0, 2048)])
    atomic += op_fill(1024, struct.pack("<3I", *objects) + struct.pack("<3I", *counts))
    atomic += op_fill(1056, struct.pack("<13I", *[PROPS[a[1]] for a in assignments]))
    atomic += op_fill(1120, struct.pack("<13Q", *[a[2] for a in assignments]))
    # ALLOW_MODESET | PAGE_FLIP_EVENT
    atomic += op_ioctl("ATOMIC", struct.pack("<IIQQQQQQ", 0x401, 3, 0, 0, 0, 0, 0, 9),
                       patches=[(2, 1024), (4, 1036), (6, 1056), (8, 1120)])
    atomic += op_vblank() + op_take_event()

    # MAP_DUMB's answer lands in slot 1; the map reads its offset back from there.
    mapped = header() + op_open() + dumb() + op_ioctl("MAP_DUMB", struct.pack("<IIQ", 1, 0, 0), slot=1)
    mapped += bytes([6, 0, 1]) + struct.pack("<HI", 256 + 8, WIDTH * HEIGHT * 4)

    # A relative wait for the next vblank, held, then finished.
    wait = legacy + op_ioctl("WAIT_VBLANK", struct.pack("<IIQQ", 1, 1, 0, 0), flags=2) + op_vblank()
    # The shown framebuffer asked about, its mode's blob read back, then removed.
    objects = legacy + op_ioctl("GETFB", struct.pack("<7I", 40, 0, 0, 0, 0, 0, 0))
    objects += op_ioctl("GETPROPBLOB", struct.pack("<IIQ", 41, 68, 0), patches=[(2, 2048)])
    objects += op_ioctl("RMFB", struct.pack("<I", 40))

    # The card's 8 MiB filled but for 32 bytes: a buffer a page short of it, its
    # handle and a blob of 4000 bytes; then a handle, a buffer and a mode set's
    # blob refused, the blob destroyed, and the handle and the mode set given.
    full = header() + op_open() + dumb(1024, 2047) + addfb2(1)
    full += op_ioctl("CREATEPROPBLOB", struct.pack("<QII", 0, 4000, 0), patches=[(0, 4096)])
    full += op_ioctl("GETFB", struct.pack("<7I", 40, 0, 0, 0, 0, 0, 0)) + dumb(16, 16) + modeset(40)
    full += op_ioctl("DESTROYPROPBLOB", struct.pack("<I", 41)) + op_ioctl("GETFB", struct.pack("<7I", 40, 0, 0, 0, 0, 0, 0))
    full += modeset(40)
    return {"modeset": legacy, "flip": flip, "atomic_commit": atomic, "map_dumb": mapped, "vblank_wait": wait,
            "framebuffer_queries": objects, "memory_full": full}


def var(xres, yres, xvirt, yvirt, bpp, red=16, green=8, blue=0):
    fields = [xres, yres, xvirt, yvirt, 0, 0, bpp, 0, red, 8, 0, green, 8, 0, blue, 8, 0, 0, 0, 0]
    return struct.pack("<40I", *(fields + [0] * 20))


def fb_header():
    return struct.pack("<HH", WIDTH - 1, HEIGHT - 1)


def fb_set(mode_bytes, x=3, y=4):
    return bytes([0]) + mode_bytes + struct.pack("<ii", x, y)


def fb_pan(x, y):
    return bytes([1]) + struct.pack("<II", x, y)


def fb_draw(at, data):
    return bytes([3]) + struct.pack("<IB", at, len(data)) + data


def fb_show(width=WIDTH, height=HEIGHT, difference=0):
    return bytes([4]) + struct.pack("<HHh", width, height, difference)


def fb_tamper(at, data):
    return bytes([2, at - 4, len(data)]) + data


def framebuffer_seeds():
    pan = fb_header() + fb_set(var(32, 24, 32, 48, 16, red=11, green=5, blue=0)) + fb_draw(0, bytes(range(64)))
    pan += fb_show() + fb_pan(0, 24) + fb_show()
    depth = fb_header() + fb_set(var(40, 30, 48, 30, 24)) + fb_show() + fb_set(var(64, 48, 64, 48, 32)) + fb_show()
    # A process of the command moves the slot and stretches the mode under the scan-out.
    tamper = fb_header() + fb_set(var(32, 24, 32, 24, 32)) + fb_show()
    tamper += fb_tamper(8, struct.pack("<I", 3)) + fb_tamper(32 + 12, struct.pack("<I", 1 << 20)) + fb_show()
    tamper += fb_show(32, 24, -4)
    foreign = fb_header() + bytes([5]) + struct.pack("<II", 4096, 4096) + var(4096, 2048, 4096, 4096, 24)
    foreign += struct.pack("<ii", -5, 70000)
    return {"mode_and_pan": pan, "depths": depth, "tampered_page": tamper, "foreign_size": foreign}


def write(folder, seeds):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    write("corpus-drm", drm_seeds())
    write("corpus-framebuffer", framebuffer_seeds())
