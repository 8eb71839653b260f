/*
 * Builds, in memory, the list of paths, file texts and link targets that describe the virtual
 * devices; nothing here touches the disk. udev_published_entries runs one add_ function per
 * device, and each appends to the same vector, so the order of the push_back calls is the order of
 * the result. Input devices are described by querying the input model through its ioctls, so sysfs
 * texts, uevents and udev properties come from one source. Each device ends with add_database,
 * which writes its udev record under the same major:minor numbers as its dev file.
 * udev_hidden_entries is separate and gives only patterns.
 */
#include "devices/udev/udev_model.h"

#include <linux/input.h>
#include <vyx/input_protocol.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/fbdev_device_numbers.h"
#include "devices/framebuffer/framebuffer_model.h"
#include "devices/input/input_model.h"

// Link targets further down are relative and count the levels of these paths, so moving one of
// these directories means changing the number of ".." in its links too.
static const char input_directory[] = "/sys/devices/virtual/input";
static const char graphics_directory[] = "/sys/devices/virtual/graphics";
static const char card_platform_device[] = "/sys/devices/platform/vyx-drm";

// The widest bitmap the kernel keeps of a device (its keys).
static const unsigned int bitmap_capacity = KEY_CNT / 8;

// One size serves every event type, so a result can be passed around by value. Types with fewer
// codes than keys leave the rest of the bytes zero.
struct device_bits {
    uint8_t bits[bitmap_capacity];
};

// Bit 0 is the lowest bit of byte 0: index 330 is bit 2 of byte 41. There is no range check, so
// index must be below the number of bits the caller's buffer holds.
static bool bit(const uint8_t* bits, unsigned int index) {
    return (bits[index / 8] >> (index % 8)) & 1;
}

// The device's bitmap for type (0: its event types), or its properties, as its ioctls answer.
static device_bits bits_of(int device, unsigned int type, bool properties = false) {
    // Starts at zero and the result of the ioctl is not looked at, so a request that writes
    // nothing reads as a device without any of these bits.
    device_bits out = {};
    // Each query gets a new state of its own, so reading a device here neither depends on nor
    // changes the state of an open one.
    input_device_state state;
    input_device_state_init(&state, device);
    // The buffer's length is part of the request number, so it has to be the size of the very
    // array passed below. With properties set, type is not used.
    const unsigned int request = properties ? EVIOCGPROP(sizeof out.bits) : EVIOCGBIT(type, sizeof out.bits);
    input_device_ioctl(device, state, 1, 1, request, out.bits);
    return out;
}

// Same pattern as bits_of: a new state and a zeroed result, so an unanswered request gives 0 for
// all four numbers.
static input_id id_of(int device) {
    input_id id = {};
    input_device_state state;
    input_device_state_init(&state, device);
    input_device_ioctl(device, state, 1, 1, EVIOCGID, &id);
    return id;
}

// request_number must carry a length of at most 256, the size of the buffer here; both callers
// build it with exactly that.
static std::string text_of(int device, unsigned int request_number) {
    char text[256] = {};
    input_device_state state;
    input_device_state_init(&state, device);
    input_device_ioctl(device, state, 1, 1, request_number, text);
    // A text that fills the whole buffer would come without an end, and the conversion to
    // std::string needs one.
    text[sizeof text - 1] = '\0';
    return text;
}

// Works from the highest word down, so that leading zero words can be dropped as they come. Bits 3
// and 130 of 192 make three words: 4, then 0, then 8, printed as "4 0 8".
std::string udev_bitmap_text(const uint8_t* bits, unsigned int count) {
    const unsigned int word_bytes = sizeof(unsigned long);
    // Rounded up to whole words: with 8-byte words, 32 bits still take one word and 65 take two.
    const unsigned int words = (count + 8 * word_bytes - 1) / (8 * word_bytes);
    std::string out;
    for (unsigned int i = words; i-- > 0;) {
        unsigned long word = 0;
        for (unsigned int b = 0; b < word_bytes; b++) {
            // Byte b supplies bits 8b to 8b+7 of the word, the byte order of a little-endian
            // machine.
            const unsigned int first = (i * word_bytes + b) * 8;
            // The check against count comes before the read, so a buffer needs to hold only count
            // bits. For 32 bits, bytes 4 to 7 of the 8-byte word are never read, and stray bits
            // past count are not printed.
            for (unsigned int k = 0; k < 8 && first + k < count; k++) {
                if (bit(bits, first + k)) {
                    word |= 1ul << (b * 8 + k);
                }
            }
        }
        // Only zero words before the first printed one are skipped. A later one must stay, since a
        // word's place in the text tells which bits it holds.
        if (out.empty() && word == 0) {
            continue;
        }
        // Room for a space, the 16 hex digits of a 64-bit word and the final zero.
        char text[24];
        snprintf(text, sizeof text, out.empty() ? "%lx" : " %lx", word);
        out += text;
    }
    return out.empty() ? "0" : out;
}

// Collects the few bits that matter first, then picks at most one kind from absolute coordinates,
// adds the relative mouse, and judges keys on their own. A device can therefore get several
// properties, as a full keyboard gets both ID_INPUT_KEY and ID_INPUT_KEYBOARD.
std::vector<std::string> udev_input_properties(int device) {
    const device_bits keys = bits_of(device, EV_KEY), abs = bits_of(device, EV_ABS), rel = bits_of(device, EV_REL);
    const device_bits props = bits_of(device, 0, true);
    const bool abs_coordinates = bit(abs.bits, ABS_X) && bit(abs.bits, ABS_Y);
    const bool mt_coordinates = bit(abs.bits, ABS_MT_POSITION_X) && bit(abs.bits, ABS_MT_POSITION_Y);
    const bool rel_coordinates = bit(rel.bits, REL_X) && bit(rel.bits, REL_Y);
    const bool direct = bit(props.bits, INPUT_PROP_DIRECT);
    const bool touch = bit(keys.bits, BTN_TOUCH);
    const bool mouse_button = bit(keys.bits, BTN_LEFT);
    const bool pen = bit(keys.bits, BTN_TOOL_PEN) || bit(keys.bits, BTN_STYLUS);
    const bool finger_but_no_pen = bit(keys.bits, BTN_TOOL_FINGER) && !bit(keys.bits, BTN_TOOL_PEN);
    bool mouse = false, touchpad = false, touchscreen = false, tablet = false;
    // As udev's input_id decides what kind of pointer a device is.
    if (abs_coordinates || mt_coordinates) {
        // The order of these tests decides. A pen comes first, so a pen device that also reports
        // BTN_TOUCH is a tablet and not a touchscreen; a left button comes before touch, so an
        // absolute pointer with buttons is a mouse.
        if (pen) {
            tablet = true;
        } else if (finger_but_no_pen && !direct) {
            touchpad = true;
        } else if (abs_coordinates && mouse_button) {
            mouse = true;
        } else if (touch || direct) {
            touchscreen = true;
        }
    }
    // Stands outside the chain above, because a device with relative axes only never enters it.
    if (rel_coordinates && mouse_button) {
        mouse = true;
    }
    // Any key below the buttons makes a device a key device; Escape through S a keyboard.
    bool key = false, keyboard = true;
    // Stops short of BTN_MISC, so a pointer that has only buttons is no key device. keyboard
    // starts true and falls at the first code from 1 to 31 that is missing, so a device with a few
    // media keys gets ID_INPUT_KEY alone.
    for (unsigned int code = KEY_ESC; code < BTN_MISC; code++) {
        key = key || bit(keys.bits, code);
        if (code < 32) {
            keyboard = keyboard && bit(keys.bits, code);
        }
    }
    std::vector<std::string> out = {"ID_INPUT=1"};
    // The order of this table is the order of the result, whatever order the flags were decided
    // in.
    const struct {
        bool on;
        const char* name;
    } kinds[] = {{key, "ID_INPUT_KEY=1"},           {keyboard, "ID_INPUT_KEYBOARD=1"},
                 {mouse, "ID_INPUT_MOUSE=1"},       {tablet, "ID_INPUT_TABLET=1"},
                 {touchpad, "ID_INPUT_TOUCHPAD=1"}, {touchscreen, "ID_INPUT_TOUCHSCREEN=1"}};
    for (const auto& kind : kinds) {
        if (kind.on) {
            out.push_back(kind.name);
        }
    }
    return out;
}

// The event types with codes the kernel prints, with their sysfs and uevent names.
struct bitmap_type {
    // The EV_ number, used both to ask for the type's codes and to test the type's own bit in the
    // device's event types.
    unsigned int type;
    // The highest code of the type. Capability texts cover max + 1 bits, while the modalias stops
    // before max.
    unsigned int max;
    const char* file;      // capabilities/<file>
    const char* variable;  // in uevent
    char alias;            // in the modalias
    // The first code the modalias lists. For keys it is KEY_MUTE, which keeps the ordinary typing
    // keys below it out of the alias; the other types start at 0.
    unsigned int alias_min;
};
// EV_SYN and EV_REP have no row: they show up only as bits of capabilities/ev and of the uevent's
// EV line. The order of the rows is the order of the letters in the modalias and of the lines in
// the uevent.
static const bitmap_type bitmap_types[] = {
    {EV_KEY, KEY_MAX, "key", "KEY", 'k', KEY_MUTE},
    {EV_REL, REL_MAX, "rel", "REL", 'r', 0},
    {EV_ABS, ABS_MAX, "abs", "ABS", 'a', 0},
    {EV_MSC, MSC_MAX, "msc", "MSC", 'm', 0},
    {EV_LED, LED_MAX, "led", "LED", 'l', 0},
    {EV_SND, SND_MAX, "snd", "SND", 's', 0},
    {EV_FF, FF_MAX, "ff", "FF", 'f', 0},
    {EV_SW, SW_MAX, "sw", "SW", 'w', 0},
};

// The letter, then each set code in upper-case hex with a comma after it; last itself is not
// included. Event types 0, 1, 4, 17 and 20 give "e0,1,4,11,14,". With no bits set the letter still
// stands alone.
static std::string alias_bits(char letter, const uint8_t* bits, unsigned int first, unsigned int last) {
    std::string out(1, letter);
    for (unsigned int code = first; code < last; code++) {
        if (bit(bits, code)) {
            char text[16];
            snprintf(text, sizeof text, "%X,", code);
            out += text;
        }
    }
    return out;
}

// The files under id/ are padded to four digits, so bus type 6 reads "0006", while the uevent's
// PRODUCT line prints the same number as "6".
static std::string hex4(unsigned int value) {
    char text[16];
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

static std::string udev_database(uint64_t initialized_usec, const std::vector<std::string>& properties,
                                 const std::vector<std::string>& tags) {
    std::string out = "I:" + std::to_string(initialized_usec) + "\n";
    for (const std::string& property : properties) {
        out += "E:" + property + "\n";
    }
    for (const std::string& tag : tags) {
        out += "G:" + tag + "\n";
    }
    // Each tag is written a second time as a current one, because libudev tells tags a device once
    // had (G) from those it has now (Q).
    for (const std::string& tag : tags) {
        out += "Q:" + tag + "\n";
    }
    return out + "V:1\n";
}

// The database entry and the tag files of a device udev knows as id (c13:64, +input:input0).
static void add_database(std::vector<udev_entry>* out, const std::string& id, uint64_t initialized_usec,
                         const std::vector<std::string>& properties, const std::vector<std::string>& tags) {
    out->push_back({"/run/udev/data/" + id, udev_entry_kind::file, udev_database(initialized_usec, properties, tags)});
    // A tag is found by the name of a file in its directory, so these files are empty. For c13:64
    // tagged seat the path is /run/udev/tags/seat/c13:64.
    for (const std::string& tag : tags) {
        out->push_back({"/run/udev/tags/" + tag + "/" + id, udev_entry_kind::file, ""});
    }
}

// Publishes two nested devices for one number: inputN, which holds the capabilities and identity,
// and eventN inside it, which holds the device number. The uevent and the modalias grow while the
// capability files are written, so both are published only after that loop.
static void add_input_device(std::vector<udev_entry>* out, int device, uint64_t initialized_usec) {
    const std::string number = std::to_string(device);
    const std::string input = "input" + number, event = "event" + number;
    const std::string directory = std::string(input_directory) + "/" + input;
    const std::string name = text_of(device, EVIOCGNAME(256)), phys = text_of(device, EVIOCGPHYS(256));
    const input_id id = id_of(device);
    // The event types say which capability lines the uevent gets; the properties are a separate
    // bitmap with its own request.
    const device_bits types = bits_of(device, 0), props = bits_of(device, 0, true);
    char text[64];
    snprintf(text, sizeof text, "input:b%04Xv%04Xp%04Xe%04X-", id.bustype, id.vendor, id.product, id.version);
    // The alias starts with the identity and the event types; the loop below adds one group for
    // each row of bitmap_types.
    std::string alias = std::string(text) + alias_bits('e', types.bits, 0, EV_MAX);
    snprintf(text, sizeof text, "PRODUCT=%x/%x/%x/%x\n", id.bustype, id.vendor, id.product, id.version);
    std::string uevent = text;
    uevent += "NAME=\"" + name + "\"\nPHYS=\"" + phys + "\"\n";
    uevent += "PROP=" + udev_bitmap_text(props.bits, INPUT_PROP_CNT) + "\n";
    uevent += "EV=" + udev_bitmap_text(types.bits, EV_CNT) + "\n";
    out->push_back({directory, udev_entry_kind::directory, ""});
    out->push_back({directory + "/capabilities", udev_entry_kind::directory, ""});
    out->push_back(
        {directory + "/capabilities/ev", udev_entry_kind::file, udev_bitmap_text(types.bits, EV_CNT) + "\n"});
    for (const bitmap_type& type : bitmap_types) {
        const device_bits bits = bits_of(device, type.type);
        const std::string capability = udev_bitmap_text(bits.bits, type.max + 1);
        // Every type gets its file, with "0" for one the device lacks, but the uevent line below
        // is added only if the device has the type. The alias gets its letter either way.
        out->push_back({directory + "/capabilities/" + type.file, udev_entry_kind::file, capability + "\n"});
        if (bit(types.bits, type.type)) {
            uevent += std::string(type.variable) + "=" + capability + "\n";
        }
        alias += alias_bits(type.alias, bits.bits, type.alias_min, type.max);
    }
    uevent += "MODALIAS=" + alias + "\n";
    out->push_back({directory + "/name", udev_entry_kind::file, name + "\n"});
    out->push_back({directory + "/phys", udev_entry_kind::file, phys + "\n"});
    out->push_back({directory + "/uniq", udev_entry_kind::file, "\n"});
    out->push_back(
        {directory + "/properties", udev_entry_kind::file, udev_bitmap_text(props.bits, INPUT_PROP_CNT) + "\n"});
    out->push_back({directory + "/modalias", udev_entry_kind::file, alias + "\n"});
    out->push_back({directory + "/uevent", udev_entry_kind::file, uevent});
    out->push_back({directory + "/id", udev_entry_kind::directory, ""});
    const struct {
        const char* file;
        unsigned int value;
    } ids[] = {{"bustype", id.bustype}, {"vendor", id.vendor}, {"product", id.product}, {"version", id.version}};
    for (const auto& field : ids) {
        out->push_back({directory + "/id/" + field.file, udev_entry_kind::file, hex4(field.value) + "\n"});
    }
    // Four levels up from /sys/devices/virtual/input/inputN is /sys. The link in the event
    // directory sits one level deeper and so needs five.
    out->push_back({directory + "/subsystem", udev_entry_kind::link, "../../../../class/input"});
    // Event nodes are numbered in a row from the first event minor. The same number goes into dev,
    // the uevent, the /sys/dev/char link and the database name, and these have to agree for a
    // lookup by device number to work.
    const unsigned int minor = fbdev_first_event_minor + static_cast<unsigned int>(device);
    const std::string numbers = std::to_string(INPUT_MAJOR) + ":" + std::to_string(minor);
    const std::string node = directory + "/" + event;
    out->push_back({node, udev_entry_kind::directory, ""});
    out->push_back({node + "/dev", udev_entry_kind::file, numbers + "\n"});
    out->push_back({node + "/uevent", udev_entry_kind::file,
                    "MAJOR=" + std::to_string(INPUT_MAJOR) + "\nMINOR=" + std::to_string(minor) + "\nDEVNAME=input/" +
                        event + "\n"});
    out->push_back({node + "/subsystem", udev_entry_kind::link, "../../../../../class/input"});
    // Leads from the event device back to its inputN parent, where a reader finds the name and the
    // capabilities.
    out->push_back({node + "/device", udev_entry_kind::link, "../../" + input});
    out->push_back({"/sys/class/input/" + input, udev_entry_kind::link, "../../devices/virtual/input/" + input});
    out->push_back(
        {"/sys/class/input/" + event, udev_entry_kind::link, "../../devices/virtual/input/" + input + "/" + event});
    out->push_back(
        {"/sys/dev/char/" + numbers, udev_entry_kind::link, "../../devices/virtual/input/" + input + "/" + event});
    // Only a name with no content: the entry makes the node show up when the directory is listed.
    out->push_back({"/dev/input/" + event, udev_entry_kind::file, ""});
    std::vector<std::string> properties = udev_input_properties(device);
    properties.push_back("ID_SEAT=seat0");
    // Both the parent and the event device get the same properties and tag. The parent has no
    // device number, so its id is made of subsystem and name, as in +input:input0.
    add_database(out, "+input:" + input, initialized_usec, properties, {"seat"});
    add_database(out, "c" + numbers, initialized_usec, properties, {"seat"});
}

// mousedev's mix, /dev/input/mice: a virtual input class device with no parent, so
// udev's input_id finds no capabilities above it and gives it no ID_INPUT (libinput
// and SDL's udev lookups pass it by); udev's database holds only when it was seen.
static void add_mice(std::vector<udev_entry>* out, uint64_t initialized_usec) {
    const std::string directory = std::string(input_directory) + "/mice";
    const std::string numbers = std::to_string(INPUT_MAJOR) + ":" + std::to_string(fbdev_mice_minor);
    out->push_back({directory, udev_entry_kind::directory, ""});
    out->push_back({directory + "/dev", udev_entry_kind::file, numbers + "\n"});
    out->push_back({directory + "/uevent", udev_entry_kind::file,
                    "MAJOR=" + std::to_string(INPUT_MAJOR) + "\nMINOR=" + std::to_string(fbdev_mice_minor) +
                        "\nDEVNAME=input/mice\n"});
    out->push_back({directory + "/subsystem", udev_entry_kind::link, "../../../../class/input"});
    out->push_back({"/sys/class/input/mice", udev_entry_kind::link, "../../devices/virtual/input/mice"});
    out->push_back({"/sys/dev/char/" + numbers, udev_entry_kind::link, "../../devices/virtual/input/mice"});
    out->push_back({"/dev/input/mice", udev_entry_kind::file, ""});
    // With no properties and no tags the record is just the time and the version, and no tag file
    // is written.
    add_database(out, "c" + numbers, initialized_usec, {}, {});
}

// Takes its numbers from the same functions that describe the framebuffer's fixed and variable
// info. At 320 by 240 with 32 bits a pixel, stride reads 1280 and modes reads U:320x240p-60.
static void add_framebuffer(std::vector<udev_entry>* out, fbdev_size size, uint64_t initialized_usec) {
    const fb_fix_screeninfo fixed = framebuffer_fixed_info(size);
    const fb_var_screeninfo variable = framebuffer_variable_info(size);
    const std::string directory = std::string(graphics_directory) + "/fb0";
    // One byte longer than the field and zeroed, since the id is a fixed-size array that need not
    // end in a zero when it is full.
    char id[sizeof fixed.id + 1] = {};
    memcpy(id, fixed.id, sizeof fixed.id);
    const std::string numbers = std::to_string(FB_MAJOR) + ":" + std::to_string(fbdev_fb0_minor);
    out->push_back({directory, udev_entry_kind::directory, ""});
    out->push_back({directory + "/dev", udev_entry_kind::file, numbers + "\n"});
    out->push_back(
        {directory + "/uevent", udev_entry_kind::file,
         "MAJOR=" + std::to_string(FB_MAJOR) + "\nMINOR=" + std::to_string(fbdev_fb0_minor) + "\nDEVNAME=fb0\n"});
    out->push_back({directory + "/name", udev_entry_kind::file, std::string(id) + "\n"});
    out->push_back(
        {directory + "/bits_per_pixel", udev_entry_kind::file, std::to_string(variable.bits_per_pixel) + "\n"});
    out->push_back({directory + "/virtual_size", udev_entry_kind::file,
                    std::to_string(variable.xres_virtual) + "," + std::to_string(variable.yres_virtual) + "\n"});
    out->push_back({directory + "/stride", udev_entry_kind::file, std::to_string(fixed.line_length) + "\n"});
    out->push_back({directory + "/modes", udev_entry_kind::file,
                    "U:" + std::to_string(size.width) + "x" + std::to_string(size.height) + "p-60\n"});
    out->push_back({directory + "/subsystem", udev_entry_kind::link, "../../../../class/graphics"});
    out->push_back({"/sys/class/graphics/fb0", udev_entry_kind::link, "../../devices/virtual/graphics/fb0"});
    out->push_back({"/sys/dev/char/" + numbers, udev_entry_kind::link, "../../devices/virtual/graphics/fb0"});
    add_database(out, "c" + numbers, initialized_usec, {"ID_SEAT=seat0"}, {"seat"});
}

// The card as libdrm's device listing accepts one: a drm folder in a device on the
// platform bus, named in its uevent as a device tree node is.
static void add_card(std::vector<udev_entry>* out, uint64_t initialized_usec) {
    const std::string device = card_platform_device, card = device + "/drm/card0";
    const std::string numbers = std::to_string(fbdev_drm_major) + ":" + std::to_string(fbdev_card0_minor);
    // Held once because the uevent's MODALIAS line and the modalias file must show the same text.
    const char alias[] = "of:Nvyx-drmT(null)Cvyx,drm";
    out->push_back({device, udev_entry_kind::directory, ""});
    out->push_back({device + "/uevent", udev_entry_kind::file,
                    std::string("OF_NAME=vyx-drm\nOF_FULLNAME=/vyx-drm\nOF_COMPATIBLE_0=vyx,drm\nOF_COMPATIBLE_N=1\n"
                                "MODALIAS=") +
                        alias + "\n"});
    out->push_back({device + "/modalias", udev_entry_kind::file, std::string(alias) + "\n"});
    out->push_back({device + "/subsystem", udev_entry_kind::link, "../../../bus/platform"});
    out->push_back({device + "/drm", udev_entry_kind::directory, ""});
    out->push_back({card, udev_entry_kind::directory, ""});
    out->push_back({card + "/dev", udev_entry_kind::file, numbers + "\n"});
    out->push_back({card + "/uevent", udev_entry_kind::file,
                    "MAJOR=" + std::to_string(fbdev_drm_major) + "\nMINOR=" + std::to_string(fbdev_card0_minor) +
                        "\nDEVNAME=dri/card0\nDEVTYPE=drm_minor\n"});
    out->push_back({card + "/subsystem", udev_entry_kind::link, "../../../../../class/drm"});
    // Three levels up from the card is the platform directory, so the link names the device again.
    // Following it from /sys/dev/char reaches the directory that holds the drm folder.
    out->push_back({card + "/device", udev_entry_kind::link, "../../../vyx-drm"});
    out->push_back({"/sys/class/drm/card0", udev_entry_kind::link, "../../devices/platform/vyx-drm/drm/card0"});
    out->push_back({"/sys/dev/char/" + numbers, udev_entry_kind::link, "../../devices/platform/vyx-drm/drm/card0"});
    out->push_back({"/dev/dri/card0", udev_entry_kind::file, ""});
    // master-of-seat is the tag logind looks for to treat a seat as able to show graphics; seat
    // alone only assigns the device to one.
    add_database(out, "c" + numbers, initialized_usec, {"ID_SEAT=seat0"}, {"master-of-seat", "seat"});
}

std::vector<udev_entry> udev_published_entries(fbdev_size size, uint64_t initialized_usec, bool with_card,
                                               unsigned int absent_devices) {
    std::vector<udev_entry> out;
    for (int device = 0; device < vyx_input_device_count; device++) {
        // Device 1 is left out by the value 2. Numbers are not closed up, so the devices that
        // remain keep their input and event numbers and their minors.
        if (((absent_devices >> device) & 1) == 0) {
            add_input_device(&out, device, initialized_usec);
        }
    }
    add_mice(&out, initialized_usec);
    add_framebuffer(&out, size, initialized_usec);
    if (with_card) {
        add_card(&out, initialized_usec);
    }
    return out;
}

// Pairs of a directory pattern and a name pattern. They also match paths the model publishes
// itself, such as /dev/input/event0, so they are meant for the machine's entries and not for the
// published list.
std::vector<udev_hidden> udev_hidden_entries() {
    // Every input device of the machine: its class and virtual devices, its numbers
    // and nodes, and what udev knows of it.
    const std::string numbers = std::to_string(INPUT_MAJOR) + ":*";
    return {{"/sys/class/input", "*"},           {input_directory, "*"},
            {"/sys/dev/char", numbers},          {"/dev/input", "*"},
            {"/run/udev/data", "c" + numbers},   {"/run/udev/data", "+input:*"},
            {"/run/udev/tags/*", "c" + numbers}, {"/run/udev/tags/*", "+input:*"}};
}
