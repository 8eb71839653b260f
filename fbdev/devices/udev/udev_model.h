// What a program under vyx-fbdev finds of its devices through sysfs and udev's
// database, laid out as the kernel and udev publish them on a board: the three
// input devices (from the same model their ioctls answer from), the framebuffer,
// and the KMS card once there is one. Pure logic: a list of entries for the
// launcher to lay into the program's view, and which real entries it leaves out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/fbdev_size.h"

enum class udev_entry_kind { directory, file, link };

// One published entry: an absolute path, and a file's text or a link's target.
struct udev_entry {
    std::string path;
    udev_entry_kind kind;
    std::string content;
};

// Real entries the view leaves out: those in a directory matching directory (an
// fnmatch pattern of a whole path) whose name matches name.
struct udev_hidden {
    std::string directory;
    std::string name;
};

// What is published: the devices of a framebuffer of size, each initialized by
// udev at initialized_usec (CLOCK_MONOTONIC microseconds); with_card adds the KMS
// card as card0 (226:0) on a platform device. An input device with its bit (1 << device) in
// absent_devices is left out (--touch, --mouse). Parents come before their children.
std::vector<udev_entry> udev_published_entries(fbdev_size size, uint64_t initialized_usec, bool with_card,
                                               unsigned int absent_devices = 0);

// The machine's own entries that would offer its input devices to the program.
std::vector<udev_hidden> udev_hidden_entries();

// A bitmap of count bits as sysfs prints capabilities: hex words, most significant
// first, leading zero words left out, "0" when empty; no newline.
std::string udev_bitmap_text(const uint8_t* bits, unsigned int count);

// udev's ID_INPUT* properties of an input device, as its input_id builtin derives
// them from the device's event bits and properties ("ID_INPUT=1", ...), in order.
std::vector<std::string> udev_input_properties(int device);
