#include "devices/mouse/mousedev_model.h"

#include <linux/input.h>

#include <cstring>

// The sample-rate sequences that switch a client to the wheel protocols, as a
// program probes for a wheel mouse.
static const uint8_t imps2_sequence[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
static const uint8_t exps2_sequence[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};
static const uint8_t sequence_length = sizeof imps2_sequence;

static const uint8_t ack = 0xfa;

void mousedev_mix_init(mousedev_mix* mix) {
    *mix = mousedev_mix();
}

// A button's bit in a packet's buttons (left, right, middle, side, extra), or -1 for a code mousedev ignores.
static int button_index(uint16_t code) {
    switch (code) {
        case BTN_TOUCH:
        case BTN_0:
        case BTN_LEFT:
            return 0;
        case BTN_STYLUS:
        case BTN_1:
        case BTN_RIGHT:
            return 1;
        case BTN_2:
        case BTN_FORWARD:
        case BTN_STYLUS2:
        case BTN_MIDDLE:
            return 2;
        case BTN_3:
        case BTN_BACK:
        case BTN_SIDE:
            return 3;
        case BTN_4:
        case BTN_EXTRA:
            return 4;
        default:
            return -1;
    }
}

// value within range, scaled to 0 ... resolution (a range of one value is taken to span the resolution).
static int32_t scaled(int32_t value, mousedev_range range, int32_t resolution) {
    int64_t size = int64_t{range.max} - range.min;
    if (size == 0) {
        size = resolution != 0 ? resolution : 1;
    }
    const int64_t clamped = value < range.min ? range.min : value > range.max ? range.max : value;
    return static_cast<int32_t>((clamped - range.min) * resolution / size);
}

bool mousedev_event(mousedev_mix* mix, int source, uint16_t type, uint16_t code, int32_t value, mousedev_range x,
                    mousedev_range y, mousedev_screen screen) {
    if (source < 0 || source >= mousedev_source_count) {
        return false;
    }
    mousedev_source* packet = &mix->sources[source];
    switch (type) {
        case EV_ABS:
            if (code == ABS_X) {
                packet->x = scaled(value, x, screen.xres);
                packet->abs_event = true;
            } else if (code == ABS_Y) {
                packet->y = screen.yres - scaled(value, y, screen.yres);  // PS/2's y grows upwards
                packet->abs_event = true;
            }
            return false;
        case EV_REL:
            if (code == REL_X) {
                packet->dx += value;
            } else if (code == REL_Y) {
                packet->dy -= value;
            } else if (code == REL_WHEEL) {
                packet->dz -= value;
            }
            return false;
        case EV_KEY: {
            const int index = button_index(code);
            if (value == 2 || index < 0) {
                return false;  // autorepeat is no change of a button
            }
            const uint32_t bit = 1u << index;
            packet->buttons = value != 0 ? packet->buttons | bit : packet->buttons & ~bit;
            mix->buttons = value != 0 ? mix->buttons | bit : mix->buttons & ~bit;
            return false;
        }
        case EV_SYN:
            return code == SYN_REPORT;
        default:
            return false;
    }
}

static int32_t clamped(int32_t value, int32_t most) {
    return value < 0 ? 0 : value >= most ? most : value;
}

void mousedev_client_notify(mousedev_client* client, const mousedev_mix& mix, int source, mousedev_screen screen) {
    if (source < 0 || source >= mousedev_source_count) {
        return;
    }
    const mousedev_source& packet = mix.sources[source];
    // A change of buttons starts a new packet, unless the queue is full: then it merges into the last.
    mousedev_motion* p = &client->packets[client->head];
    if (client->ready && p->buttons != mix.buttons) {
        const uint32_t next = (client->head + 1) % mousedev_queue_length;
        if (next != client->tail) {
            client->head = next;
            p = &client->packets[next];
            *p = mousedev_motion();
        }
    }
    // An absolute position is motion from where this client thinks the pointer is.
    if (packet.abs_event) {
        p->dx += packet.x - client->x;
        p->dy += packet.y - client->y;
        client->x = packet.x;
        client->y = packet.y;
    }
    client->x = clamped(client->x + packet.dx, screen.xres);
    client->y = clamped(client->y + packet.dy, screen.yres);
    p->dx += packet.dx;
    p->dy += packet.dy;
    p->dz += packet.dz;
    p->buttons = mix.buttons;
    if (p->dx != 0 || p->dy != 0 || p->dz != 0 || p->buttons != client->last_buttons) {
        client->ready = true;
    }
}

void mousedev_frame_end(mousedev_mix* mix, int source) {
    if (source < 0 || source >= mousedev_source_count) {
        return;
    }
    mousedev_source* packet = &mix->sources[source];
    packet->dx = packet->dy = packet->dz = 0;
    packet->abs_event = false;
}

void mousedev_client_init(mousedev_client* client, mousedev_screen screen) {
    *client = mousedev_client();
    client->x = screen.xres / 2;
    client->y = screen.yres / 2;
}

static int32_t limited(int32_t delta, int32_t limit) {
    return delta > limit ? limit : delta < -limit ? -limit : delta;
}

// The packet at the queue's tail into out (room for 4): motion beyond a byte's range stays for
// the next; a packet with nothing left goes, and with the last one the client has nothing to read.
// Its length.
static uint8_t take_packet(mousedev_client* client, uint8_t* out) {
    mousedev_motion* p = &client->packets[client->tail];
    const int32_t dx = limited(p->dx, 127), dy = limited(p->dy, 127);
    out[0] = static_cast<uint8_t>(0x08 | (p->dx < 0 ? 0x10 : 0) | (p->dy < 0 ? 0x20 : 0) | (p->buttons & 0x07));
    out[1] = static_cast<uint8_t>(dx);
    out[2] = static_cast<uint8_t>(dy);
    p->dx -= dx;
    p->dy -= dy;
    uint8_t size = 3;
    // Side and extra buttons show as right and middle where the protocol has no place for them.
    const uint8_t extra_as_basic = static_cast<uint8_t>(((p->buttons & 0x10) >> 3) | ((p->buttons & 0x08) >> 1));
    switch (client->protocol) {
        case mousedev_protocol::exps2: {
            const int32_t dz = limited(p->dz, 7);
            p->dz -= dz;
            out[3] = static_cast<uint8_t>((dz & 0x0f) | ((p->buttons & 0x18) << 1));
            size = 4;
            break;
        }
        case mousedev_protocol::imps2: {
            const int32_t dz = limited(p->dz, 127);
            p->dz -= dz;
            out[0] |= extra_as_basic;
            out[3] = static_cast<uint8_t>(dz);
            size = 4;
            break;
        }
        case mousedev_protocol::ps2:
            out[0] |= extra_as_basic;
            p->dz = 0;
            break;
    }
    if (p->dx == 0 && p->dy == 0 && p->dz == 0) {
        if (client->tail == client->head) {
            client->ready = false;
            client->last_buttons = p->buttons;
        } else {
            client->tail = (client->tail + 1) % mousedev_queue_length;
        }
    }
    return size;
}

// The answer to one command byte, in place of any answer or packet not yet read.
static void answer(mousedev_client* client, uint8_t command) {
    client->bytes[0] = ack;
    switch (command) {
        case 0xeb:  // read data: a packet now
            client->size = static_cast<uint8_t>(1 + take_packet(client, &client->bytes[1]));
            break;
        case 0xf2:  // get device id
            client->bytes[1] = client->protocol == mousedev_protocol::imps2   ? 3
                               : client->protocol == mousedev_protocol::exps2 ? 4
                                                                              : 0;
            client->size = 2;
            break;
        case 0xe9:  // status request: as a mouse that reports 200 samples a second
            client->bytes[1] = 0x60;
            client->bytes[2] = 3;
            client->bytes[3] = 200;
            client->size = 4;
            break;
        case 0xff:  // reset: back to PS/2, the self-test passed and the id
            client->imps_step = client->exps_step = 0;
            client->protocol = mousedev_protocol::ps2;
            client->bytes[1] = 0xaa;
            client->bytes[2] = 0x00;
            client->size = 3;
            break;
        default:  // everything else (enable, rates, resolution, scaling ...) only acknowledged
            client->size = 1;
            break;
    }
    client->left = client->size;
}

// One step along a rate sequence; true when it completes.
static bool along(uint8_t* step, const uint8_t* sequence, uint8_t byte) {
    if (byte != sequence[*step]) {
        *step = 0;
        return false;
    }
    if (++*step < sequence_length) {
        return false;
    }
    *step = 0;
    return true;
}

void mousedev_client_write(mousedev_client* client, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (along(&client->exps_step, exps2_sequence, bytes[i])) {
            client->protocol = mousedev_protocol::exps2;
        }
        if (along(&client->imps_step, imps2_sequence, bytes[i])) {
            client->protocol = mousedev_protocol::imps2;
        }
        answer(client, bytes[i]);
    }
}

size_t mousedev_client_read(mousedev_client* client, uint8_t* out, size_t count) {
    if (client->left == 0 && client->ready) {
        client->size = take_packet(client, client->bytes);
        client->left = client->size;
    }
    const size_t taken = count < client->left ? count : client->left;
    memcpy(out, client->bytes + (client->size - client->left), taken);
    client->left = static_cast<uint8_t>(client->left - taken);
    return taken;
}

bool mousedev_client_readable(const mousedev_client& client) {
    return client.ready || client.left != 0;
}
