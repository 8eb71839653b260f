#include "devices/mouse/mice_relay.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "devices/framebuffer/framebuffer_model.h"
#include "devices/framebuffer/framebuffer_shared.h"
#include "devices/mouse/mice_stream.h"

void mice_relay_init(mice_relay* mice) {
    mousedev_mix_init(&mice->mix);
    for (int i = 0; i < input_stream_capacity; i++) {
        mice->fds[i] = -1;
        mice->waiting[i] = false;
    }
}

mousedev_screen mice_relay_screen(framebuffer_shared* framebuffer, uint32_t width, uint32_t height) {
    if (framebuffer != nullptr) {
        framebuffer_shared_lock(framebuffer);
        width = framebuffer->mode.xres;
        height = framebuffer->mode.yres;
        framebuffer_shared_unlock(framebuffer);
    }
    const mousedev_screen screen = {static_cast<int32_t>(width > 0 ? width - 1 : 0),
                                    static_cast<int32_t>(height > 0 ? height - 1 : 0)};
    return screen;
}

// Whether a whole read's messages fit in the stream now: the relay alone writes
// to it, so half its buffer free leaves room for the few messages of one.
static bool has_room(int fd) {
    int queued = 0, buffer = 0;
    socklen_t length = sizeof buffer;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0) {
        return false;
    }
    return queued <= buffer / 2;
}

// Hands out what the client has to read, one read of mousedev's at a time, while there is room.
static void drain(mice_relay* mice, int index) {
    const int fd = mice->fds[index];
    mousedev_client* client = &mice->clients[index];
    mice->waiting[index] = false;
    while (mousedev_client_readable(*client)) {
        if (!has_room(fd)) {
            mice->waiting[index] = true;
            return;
        }
        uint8_t read[mousedev_read_most];
        const size_t count = mousedev_client_read(client, read, sizeof read);
        for (size_t i = 0; i < count; i++) {
            const mice_stream_byte message = {read[i], static_cast<uint8_t>(count - 1 - i)};
            if (send(fd, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof message) {
                return;  // the program has gone: the relay sees the stream hang up
            }
        }
    }
}

void mice_relay_open(mice_relay* mice, int index, int fd, mousedev_screen screen) {
    mousedev_client_init(&mice->clients[index], screen);
    mice->fds[index] = fd;
    mice->waiting[index] = false;
}

void mice_relay_close(mice_relay* mice, int index) {
    mice->fds[index] = -1;
    mice->waiting[index] = false;
}

bool mice_relay_has(const mice_relay& mice, int index) {
    return mice.fds[index] >= 0;
}

void mice_relay_record(mice_relay* mice, const vyx_input_record& record, mousedev_screen screen) {
    if (record.device != vyx_input_pointer && record.device != vyx_input_touch) {
        return;
    }
    // The relay's records are already in the pixels of the mode, the devices' ranges.
    const mousedev_range across = {0, screen.xres}, down = {0, screen.yres};
    if (!mousedev_event(&mice->mix, record.device, record.type, record.code, record.value, across, down, screen)) {
        return;
    }
    for (int i = 0; i < input_stream_capacity; i++) {
        if (mice->fds[i] >= 0) {
            mousedev_client_notify(&mice->clients[i], mice->mix, record.device, screen);
            drain(mice, i);
        }
    }
    mousedev_frame_end(&mice->mix, record.device);
}

void mice_relay_readable(mice_relay* mice, int index) {
    // Each message is one write of the program's, as mousedev takes a write.
    uint8_t written[4096];
    ssize_t got;
    while ((got = recv(mice->fds[index], written, sizeof written, MSG_DONTWAIT)) > 0) {
        mousedev_client_write(&mice->clients[index], written, static_cast<size_t>(got));
    }
    drain(mice, index);
}

void mice_relay_writable(mice_relay* mice, int index) {
    drain(mice, index);
}

bool mice_relay_waiting(const mice_relay& mice, int index) {
    return mice.waiting[index];
}
