// Reading the screen back (X11 through Xlib, Wayland through grim) and writing the
// pixel file as a drawing program does.
// clang-format off
// gtest before Xlib, whose None macro would clash with it.
#include "harness.h"
#include "harness_internal.h"
// clang-format on

#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// Turns either kind of screen into rows of 0xRRGGBB pixels from the top left, so a test can
// compare colours without knowing the back end, and writes test images into a shared mapping of
// /tmp/fb0. A test maps the file, fills it and then polls one screen pixel until the new colour
// arrives. The await functions repeat that with two alternating colours to prove that several
// images in turn reached the screen. A failed grab gives back the image as constructed, and the
// polling calls take it as not yet shown.
screen_image grab_screen(x_session* session) {
    screen_image image;
    Display* connection = session->connection;
    const Window root = DefaultRootWindow(connection);
    XWindowAttributes attributes;
    XGetWindowAttributes(connection, root, &attributes);
    XImage* grabbed = XGetImage(connection, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (grabbed == nullptr) {
        return image;
    }
    image.width = attributes.width;
    image.height = attributes.height;
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            image.pixels[static_cast<size_t>(y) * image.width + x] =
                static_cast<uint32_t>(XGetPixel(grabbed, x, y) & 0xFFFFFF);
        }
    }
    XDestroyImage(grabbed);
    return image;
}

static uint32_t screen_pixel(x_session* session, int x, int y) {
    XImage* grabbed =
        XGetImage(session->connection, DefaultRootWindow(session->connection), x, y, 1, 1, AllPlanes, ZPixmap);
    if (grabbed == nullptr) {
        // No 24-bit colour has this value, so a failed grab counts as a mismatch and the polling
        // goes on.
        return 0xFFFFFFFF;
    }
    const uint32_t rgb = static_cast<uint32_t>(XGetPixel(grabbed, 0, 0) & 0xFFFFFF);
    XDestroyImage(grabbed);
    return rgb;
}

bool wait_for_pixel(x_session* session, int x, int y, uint32_t rgb, int timeout_ms) {
    return wait_until([&] { return screen_pixel(session, x, y) == rgb; }, timeout_ms, 10);
}

// The file must already exist, since nothing here creates it. size_bytes must not go beyond its
// end by whole pages, because touching such a page raises SIGBUS.
pixel_file pixel_file_map(size_t size_bytes) {
    pixel_file file;
    const int fd = open("/tmp/fb0", O_RDWR);
    if (fd < 0) {
        return file;
    }
    void* mapped = mmap(nullptr, size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (mapped != MAP_FAILED) {
        file.pixels = static_cast<uint32_t*>(mapped);
        file.size_bytes = size_bytes;
    }
    return file;
}

// The null pointer marks the file as unmapped, so a second call does nothing.
void pixel_file_unmap(pixel_file* file) {
    if (file->pixels != nullptr) {
        munmap(file->pixels, file->size_bytes);
        file->pixels = nullptr;
    }
}

void fill_pixels(pixel_file* file, uint32_t pixel) {
    // Only whole pixels are written: a size of 10 bytes fills two and leaves the last 2 bytes
    // alone.
    for (size_t i = 0; i < file->size_bytes / 4; ++i) {
        file->pixels[i] = pixel;
    }
}

// grim's picture of the given region ("x,y wxh"; empty: everything), as PPM.
static screen_image wayland_grab(desktop* session, const std::string& region) {
    screen_image image;
    std::vector<std::string> argv = {"/usr/bin/grim", "-t", "ppm"};
    if (!region.empty()) {
        argv.insert(argv.end(), {"-g", region});
    }
    argv.push_back("-");
    std::string ppm;
    if (run_wayland_client(session, argv, &ppm) != 0) {
        return image;
    }
    int width = 0, height = 0, max_value = 0, header_length = 0;
    // %n stores the header's length but is not counted in sscanf's result, hence 3. For "P6 2 1
    // 255" it stores 10, so the pixels start at byte 11 and the text needs 11 + 2 * 1 * 3 = 17
    // bytes. A maximum of 255 means one byte per channel, as the loop below expects.
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max_value, &header_length) != 3 || max_value != 255) {
        return image;
    }
    // One whitespace byte ends the header.
    const size_t data = static_cast<size_t>(header_length) + 1;
    // Output cut short is refused here, before the loop could read past its end.
    if (ppm.size() < data + static_cast<size_t>(width) * height * 3) {
        return image;
    }
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const unsigned char* rgb = reinterpret_cast<const unsigned char*>(ppm.data()) + data + i * 3;
        image.pixels[i] = static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
    }
    return image;
}

screen_image desktop_grab_screen(desktop* session) {
    return session->kind == back_end::x11 ? grab_screen(&session->x) : wayland_grab(session, "");
}

bool desktop_wait_for_pixel(desktop* session, int x, int y, uint32_t rgb, int timeout_ms) {
    if (session->kind == back_end::x11) {
        return wait_for_pixel(&session->x, x, y, rgb, timeout_ms);
    }
    const std::string region = std::to_string(x) + "," + std::to_string(y) + " 1x1";
    // Each test runs grim as a new process, and the timeout is only looked at between runs, so the
    // wait can last longer than timeout_ms.
    return wait_until(
        [&] {
            const screen_image pixel = wayland_grab(session, region);
            // The size is checked first because a failed grab has no pixel for at(0, 0) to read.
            return pixel.width == 1 && pixel.height == 1 && pixel.at(0, 0) == rgb;
        },
        timeout_ms, 20);
}

// Two colours no test draws, so each image in turn is a change on screen.
static uint32_t frame_colour(int index) {
    // The top byte is zero in both, as it is in the pixels read back, so the same value serves for
    // writing and comparing.
    return index % 2 == 0 ? 0x00123456 : 0x00654321;
}

// Fills file with count images in turn; shown(rgb) waits until the screen shows one.
static bool fill_until_shown(pixel_file* file, int count, const std::function<bool(uint32_t)>& shown) {
    for (int i = 0; i < count; ++i) {
        fill_pixels(file, frame_colour(i));
        // The next image is drawn only after this one was seen, so none is overwritten unseen.
        if (!shown(frame_colour(i))) {
            return false;
        }
    }
    return true;
}

// timeout_ms applies to each image and not to the whole call: 3 images at 1000 ms may take about 3
// seconds.
bool await_presented_frames(x_session* session, pixel_file* file, int x, int y, int count, int timeout_ms) {
    return fill_until_shown(file, count, [&](uint32_t rgb) { return wait_for_pixel(session, x, y, rgb, timeout_ms); });
}

bool desktop_await_presented_frames(desktop* session, pixel_file* file, int x, int y, int count, int timeout_ms) {
    return fill_until_shown(file, count,
                            [&](uint32_t rgb) { return desktop_wait_for_pixel(session, x, y, rgb, timeout_ms); });
}
