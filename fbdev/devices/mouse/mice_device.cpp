#include "devices/mouse/mice_device.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/fbdev_device_numbers.h"
#include "devices/input/input_device.h"
#include "devices/mouse/mice_stream.h"
#include "devices/mouse/mousedev_model.h"
#include "preload/preload_user_copy.h"

static const char mice_path[] = "/dev/input/mice";

// The largest write taken at once: programs write a command and its argument or a rate sequence.
static const size_t write_most = 4096;

// How long a read waits for the rest of an answer or packet the relay is sending.
static const int rest_wait_ms = 100;

static void load() {
    // The relay is the input devices': found as they load.
}

static int path_node(const char* path) {
    return input_device_has_relay() && strcmp(path, mice_path) == 0 ? 0 : -1;
}

static int descriptor_node(int, const struct stat& real, int mark) {
    return mark >= 0 && S_ISSOCK(real.st_mode) && input_device_stream(real) == mice_stream_device ? 0 : -1;
}

// Across exec every socket may be one of our streams (the input devices mark them too); the table decides.
static int inherited(int, const struct stat& real) {
    return input_device_has_relay() && S_ISSOCK(real.st_mode) ? 0 : -1;
}

static preload_identity identity(int) {
    return {INPUT_MAJOR, fbdev_mice_minor};
}

static long open_node(int, int flags) {
    return input_device_open_stream(mice_stream_device, flags);
}

// mousedev has no ioctls.
static long ioctl_node(int, int, unsigned int, void*) {
    return -ENOTTY;
}

// One message of the stream; its size, 0 when the relay has gone, or -errno.
static long receive(int fd, mice_stream_byte* message, int flags) {
    const ssize_t got = recv(fd, message, sizeof *message, flags);
    if (got < 0) {
        return -errno;
    }
    return got == static_cast<ssize_t>(sizeof *message) ? got : 0;
}

// Up to count bytes of one answer or packet: waits for the first unless the stream is non-blocking.
static long read_node(int fd, int, void* buffer, size_t count) {
    if (count == 0) {
        return 0;
    }
    uint8_t bytes[mousedev_read_most];
    mice_stream_byte message;
    const long first = receive(fd, &message, 0);
    if (first <= 0) {
        return first == 0 ? -ENODEV : first;  // none: the relay has gone, as a device unplugged
    }
    size_t done = 0;
    bytes[done++] = message.byte;
    while (message.following != 0 && done < count && done < sizeof bytes) {
        // The relay sends a read's bytes back to back: the rest is a moment away.
        long more = receive(fd, &message, MSG_DONTWAIT);
        if (more == -EAGAIN) {
            pollfd rest = {fd, POLLIN, 0};
            more = poll(&rest, 1, rest_wait_ms) == 1 ? receive(fd, &message, MSG_DONTWAIT) : 0;
        }
        if (more <= 0) {
            break;
        }
        bytes[done++] = message.byte;
    }
    return copy_to_user(buffer, bytes, done) == 0 ? static_cast<long>(done) : -EFAULT;
}

// The program's command bytes, one message per write, as mousedev takes a write whole.
static long write_node(int fd, int, const void* buffer, size_t count) {
    if (count == 0) {
        return 0;
    }
    uint8_t bytes[write_most];
    const size_t taken = count < sizeof bytes ? count : sizeof bytes;
    if (copy_from_user(bytes, buffer, taken) != 0) {
        return -EFAULT;
    }
    const ssize_t sent = send(fd, bytes, taken, MSG_NOSIGNAL);
    if (sent < 0) {
        return errno == EPIPE || errno == ECONNRESET ? -ENODEV : -errno;
    }
    return sent;
}

const preload_device mice_device = {
    .load = load,
    .path_node = path_node,
    .descriptor_node = descriptor_node,
    .identity = identity,
    .open = open_node,
    .ioctl = ioctl_node,
    .read = read_node,
    .write = write_node,
    .inherited = inherited,
};
