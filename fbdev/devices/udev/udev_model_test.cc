/*
 * Checks the published list as a reader of sysfs and udev would use it: entries are looked up by
 * path, links are followed by text alone, and bitmaps are parsed back into bits. Capabilities are
 * compared with what input_device_has answers, so the two views of a device cannot drift apart
 * unnoticed. Names, numbers and database texts are compared with literal values. The last tests
 * cover what must not be there: the card unless asked for, an absent input device, and the
 * machine's own input entries.
 */
#include "devices/udev/udev_model.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devices/input/input_model.h"

// Turns the list into a map for lookup by path. A map would silently drop a second entry with the
// same path, so the insertion itself is checked. The time is fixed at 1234, which the database
// tests expect in the I: line.
static std::map<std::string, udev_entry> published(fbdev_size size = {}, bool with_card = false) {
    std::map<std::string, udev_entry> out;
    for (const udev_entry& entry : udev_published_entries(size, 1234, with_card)) {
        EXPECT_TRUE(out.emplace(entry.path, entry).second) << "published twice: " << entry.path;
    }
    return out;
}

// A missing path fails the test but returns an empty text, so the caller goes on and can report
// its other mismatches.
static std::string text(const std::map<std::string, udev_entry>& entries, const std::string& path) {
    const auto found = entries.find(path);
    EXPECT_NE(found, entries.end()) << path;
    return found == entries.end() ? "" : found->second.content;
}

// The bits a sysfs bitmap text names: words, most significant first, as the kernel prints them.
static std::vector<bool> parse_bitmap(const std::string& text, unsigned int count) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    std::vector<bool> bits(count, false);
    for (size_t i = 0; i < words.size(); i++) {
        // Words are taken from the end of the text, so i counts up from the lowest: for "4 0 8", i
        // = 0 reads 8 and i = 2 reads 4, whose bit 2 is bit 2 * 64 + 2 = 130.
        const unsigned long word = strtoul(words[words.size() - 1 - i].c_str(), nullptr, 16);
        for (unsigned int b = 0; b < 64; b++) {
            if ((word >> b) & 1) {
                // A bit past count is a failure, and the check after it keeps that failure from
                // writing outside the vector.
                EXPECT_LT(i * 64 + b, count) << text;
                if (i * 64 + b < count) {
                    bits[i * 64 + b] = true;
                }
            }
        }
    }
    return bits;
}

// A link's target from the directory the link is in, with "." and ".." taken out.
static std::string resolve(const std::string& link, const std::string& target) {
    std::vector<std::string> parts;
    std::istringstream in(link.substr(0, link.rfind('/')) + "/" + target);
    for (std::string part; std::getline(in, part, '/');) {
        if (part == "..") {
            // At the root a further ".." stays at the root, as it does in a file system.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    std::string out;
    for (const std::string& part : parts) {
        out += "/" + part;
    }
    return out;
}

TEST(UdevModel, BitmapsPrintAsSysfsPrintsThem) {
    const struct {
        std::vector<unsigned int> set;
        unsigned int count;
        const char* text;
    } cases[] = {
        {{}, 64, "0"},
        {{}, KEY_CNT, "0"},
        {{0}, 32, "1"},
        {{EV_SYN, EV_KEY, EV_MSC, EV_LED, EV_REP}, EV_CNT, "120013"},  // a PC keyboard's
        {{64}, 128, "1 0"},
        {{0, 64}, 128, "1 1"},
        {{63}, 64, "8000000000000000"},
        {{3, 130}, 192, "4 0 8"},  // a zero word inside is printed
        {{200}, 192, "0"},         // past count is not the device's
    };
    for (const auto& c : cases) {
        // Large enough for the widest bitmap, so the case with bit 200 sets a real bit in the
        // buffer and shows that a count of 192 leaves it out.
        uint8_t bits[KEY_CNT / 8] = {};
        for (unsigned int index : c.set) {
            bits[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
        }
        EXPECT_EQ(udev_bitmap_text(bits, c.count), c.text) << c.count;
    }
}

TEST(UdevModel, EachDeviceIsOfTheKindUdevFindsInItsBits) {
    // Whole vectors are compared, so an additional property or another order fails as well as a
    // missing one.
    EXPECT_EQ(udev_input_properties(vyx_input_keyboard),
              (std::vector<std::string>{"ID_INPUT=1", "ID_INPUT_KEY=1", "ID_INPUT_KEYBOARD=1"}));
    // An absolute pointer with buttons is a mouse to udev, as a virtual machine's tablet is.
    EXPECT_EQ(udev_input_properties(vyx_input_pointer), (std::vector<std::string>{"ID_INPUT=1", "ID_INPUT_MOUSE=1"}));
    // No ID_INPUT_KEY here: BTN_TOUCH lies above BTN_MISC, where the search for keys stops.
    EXPECT_EQ(udev_input_properties(vyx_input_touch),
              (std::vector<std::string>{"ID_INPUT=1", "ID_INPUT_TOUCHSCREEN=1"}));
}

// Every capability file names exactly the codes the device's ioctls answer for.
TEST(UdevModel, CapabilitiesAreWhatTheIoctlsAnswer) {
    const auto entries = published();
    // Uses the kernel's _CNT values, one more than the _MAX values in the model's table, so the
    // highest code of each type is compared too.
    const struct {
        const char* file;
        unsigned int type;
        unsigned int count;
    } types[] = {{"key", EV_KEY, KEY_CNT}, {"rel", EV_REL, REL_CNT}, {"abs", EV_ABS, ABS_CNT}, {"msc", EV_MSC, MSC_CNT},
                 {"led", EV_LED, LED_CNT}, {"snd", EV_SND, SND_CNT}, {"ff", EV_FF, FF_CNT},    {"sw", EV_SW, SW_CNT}};
    for (int device = 0; device < vyx_input_device_count; device++) {
        const std::string directory = "/sys/devices/virtual/input/input" + std::to_string(device);
        const std::vector<bool> ev = parse_bitmap(text(entries, directory + "/capabilities/ev"), EV_CNT);
        for (const auto& type : types) {
            const std::string content = text(entries, directory + "/capabilities/" + type.file);
            ASSERT_EQ(content.back(), '\n');
            const std::vector<bool> bits = parse_bitmap(content, type.count);
            bool any = false;
            for (unsigned int code = 0; code < type.count; code++) {
                // Asks the input model directly, code by code, and not through the bitmap ioctl
                // that the published text was made from.
                const bool has =
                    input_device_has(device, static_cast<uint16_t>(type.type), static_cast<uint16_t>(code));
                EXPECT_EQ(bits[code], has) << directory << " " << type.file << " " << code;
                any = any || has;
            }
            // The type's bit must be set exactly when at least one of its codes is: a type without
            // codes, or codes without their type, would mislead a reader that checks ev first.
            EXPECT_EQ(ev[type.type], any) << directory << " " << type.file;
            // The uevent lists the bitmaps of the types the device has, and only those.
            const std::string uevent = text(entries, directory + "/uevent");
            std::string variable = type.file;
            for (char& c : variable) {
                c = static_cast<char>(toupper(c));
            }
            // The newline in front stops a match in the middle of another variable's name, and the
            // one at the end of content makes sure the whole value is compared. PRODUCT is the
            // first line, so a capability line has a newline before it.
            EXPECT_EQ(uevent.find("\n" + variable + "=" + content) != std::string::npos, any) << uevent;
        }
        // Key repeat has no capability file, so the loop over types does not cover it.
        EXPECT_EQ(ev[EV_REP], device == vyx_input_keyboard);
        // INPUT_PROP_DIRECT is bit 1, which prints as 2. It marks a device whose touches land on
        // the screen itself.
        EXPECT_EQ(text(entries, directory + "/properties"), device == vyx_input_touch ? "2\n" : "0\n");
    }
    EXPECT_EQ(text(entries, "/sys/devices/virtual/input/input0/capabilities/ev"), "120013\n");
}

TEST(UdevModel, DevicesCarryTheNamesAndNumbersTheirNodesAnswerWith) {
    const auto entries = published();
    // Indexed by device number, so the order has to follow the numbering of the input model.
    const char* names[] = {"vyx keyboard", "vyx pointer", "vyx touchscreen"};
    for (int device = 0; device < vyx_input_device_count; device++) {
        const std::string n = std::to_string(device), minor = std::to_string(64 + device);
        const std::string directory = "/sys/devices/virtual/input/input" + n;
        EXPECT_EQ(text(entries, directory + "/name"), std::string(names[device]) + "\n");
        EXPECT_EQ(text(entries, directory + "/phys"), "vyx/input" + n + "\n");
        EXPECT_EQ(text(entries, directory + "/id/bustype"), "0006\n");
        EXPECT_EQ(text(entries, directory + "/id/vendor"), "5659\n");
        EXPECT_EQ(text(entries, directory + "/id/product"), "000" + std::to_string(device + 1) + "\n");
        // Both sides are cut to the same length, which leaves out the capability lines that
        // follow. For the keyboard, 55 characters end just after the phys text.
        EXPECT_EQ(text(entries, directory + "/uevent").substr(0, 55),
                  ("PRODUCT=6/5659/" + std::to_string(device + 1) + "/1\nNAME=\"" + names[device] +
                   "\"\nPHYS=\"vyx/input" + n + "\"\n")
                      .substr(0, 55));
        EXPECT_EQ(text(entries, directory + "/event" + n + "/dev"), "13:" + minor + "\n");
        EXPECT_EQ(text(entries, directory + "/event" + n + "/uevent"),
                  "MAJOR=13\nMINOR=" + minor + "\nDEVNAME=input/event" + n + "\n");
        // The same event directory must be reached by number and by name, since libraries use
        // either way to find a device.
        EXPECT_EQ(resolve("/sys/dev/char/13:" + minor, text(entries, "/sys/dev/char/13:" + minor)),
                  directory + "/event" + n);
        EXPECT_EQ(resolve("/sys/class/input/event" + n, text(entries, "/sys/class/input/event" + n)),
                  directory + "/event" + n);
        EXPECT_EQ(entries.count("/dev/input/event" + n), 1u);
        const std::string database = text(entries, "/run/udev/data/c13:" + minor);
        // Expected properties come from the function itself, so this checks that they reach the
        // database; their values are tested above.
        for (const std::string& line : udev_input_properties(device)) {
            EXPECT_NE(database.find("\nE:" + line + "\n"), std::string::npos) << database;
        }
        // A search limited to position 0 means the text starts with this line. That also gives the
        // lines looked for below a newline in front of them.
        EXPECT_EQ(database.rfind("I:1234\n", 0), 0u) << database;
        for (const char* line : {"\nE:ID_SEAT=seat0\n", "\nG:seat\n", "\nQ:seat\n"}) {
            EXPECT_NE(database.find(line), std::string::npos) << database;
        }
        EXPECT_EQ(entries.count("/run/udev/tags/seat/c13:" + minor), 1u);
        // The parent's record must be the same text as the event device's, whichever of the two a
        // program asks about.
        EXPECT_EQ(text(entries, "/run/udev/data/+input:input" + n), database);
    }
}

// mousedev's mix as a board's kernel and udev show it: no parent device, so no ID_INPUT and no seat.
TEST(UdevModel, TheMiceAreMousedevsMixWithNothingUdevAdds) {
    const auto entries = published();
    const std::string directory = "/sys/devices/virtual/input/mice";
    EXPECT_EQ(entries.at(directory).kind, udev_entry_kind::directory);
    EXPECT_EQ(text(entries, directory + "/dev"), "13:63\n");
    EXPECT_EQ(text(entries, directory + "/uevent"), "MAJOR=13\nMINOR=63\nDEVNAME=input/mice\n");
    // With no device link and no capabilities, nothing leads a reader from the mice to a parent it
    // could take properties from.
    EXPECT_EQ(entries.count(directory + "/device"), 0u);
    EXPECT_EQ(entries.count(directory + "/capabilities/ev"), 0u);
    EXPECT_EQ(resolve(directory + "/subsystem", text(entries, directory + "/subsystem")), "/sys/class/input");
    EXPECT_EQ(resolve("/sys/class/input/mice", text(entries, "/sys/class/input/mice")), directory);
    EXPECT_EQ(resolve("/sys/dev/char/13:63", text(entries, "/sys/dev/char/13:63")), directory);
    EXPECT_EQ(entries.count("/dev/input/mice"), 1u);
    EXPECT_EQ(text(entries, "/run/udev/data/c13:63"), "I:1234\nV:1\n");
    // Goes through every path, so a tag file is found under whatever tag it might have been filed.
    for (const auto& item : entries) {
        const bool tag = item.first.rfind("/run/udev/tags/", 0) == 0;
        EXPECT_FALSE(tag && item.first.find("/c13:63") != std::string::npos) << item.first;
    }
}

TEST(UdevModel, TheFramebufferHasTheSizeItsIoctlsAnswerWith) {
    // Width and height differ, so swapping them would show in virtual_size. The stride is 320
    // pixels of 4 bytes, 1280.
    const auto entries = published({320, 240});
    const std::string directory = "/sys/devices/virtual/graphics/fb0";
    EXPECT_EQ(text(entries, directory + "/dev"), "29:0\n");
    EXPECT_EQ(text(entries, directory + "/uevent"), "MAJOR=29\nMINOR=0\nDEVNAME=fb0\n");
    EXPECT_EQ(text(entries, directory + "/name"), "vyx\n");
    EXPECT_EQ(text(entries, directory + "/virtual_size"), "320,240\n");
    EXPECT_EQ(text(entries, directory + "/stride"), "1280\n");
    EXPECT_EQ(text(entries, directory + "/bits_per_pixel"), "32\n");
    EXPECT_EQ(resolve("/sys/dev/char/29:0", text(entries, "/sys/dev/char/29:0")), directory);
    EXPECT_EQ(resolve(directory + "/subsystem", text(entries, directory + "/subsystem")), "/sys/class/graphics");
    EXPECT_NE(text(entries, "/run/udev/data/c29:0").find("\nG:seat\n"), std::string::npos);
}

// Every link leads to a published directory, or to the class or bus directory the
// published ones are in.
TEST(UdevModel, EveryLinkLeadsWhereSomethingIsPublished) {
    // Both lists are walked, because the card adds links with depths of their own, and one ".."
    // too many or too few would lead elsewhere.
    for (const bool with_card : {false, true}) {
        const auto entries = published({}, with_card);
        for (const auto& item : entries) {
            if (item.second.kind != udev_entry_kind::link) {
                continue;
            }
            const std::string target = resolve(item.first, item.second.content);
            const auto found = entries.find(target);
            // A published target has to be a directory; a link to a file or to another link fails
            // here.
            if (found != entries.end()) {
                EXPECT_EQ(found->second.kind, udev_entry_kind::directory) << item.first;
                continue;
            }
            // These directories have no entry of their own, so they are accepted by name. Another
            // unpublished target is a broken link.
            EXPECT_TRUE(target == "/sys/class/input" || target == "/sys/class/graphics" || target == "/sys/class/drm" ||
                        target == "/sys/bus/platform")
                << item.first << " -> " << target;
        }
    }
}

// The card as libdrm lists one: /sys/dev/char/226:0/device has a drm folder and is
// on the platform bus, with a device tree name in its uevent.
TEST(UdevModel, TheCardIsPublishedOnlyWhenAsked) {
    // Searches the paths for both the card's number and drm, so a leftover link or database file
    // is caught as well as the device.
    for (const auto& item : published()) {
        EXPECT_EQ(item.first.find("226:"), std::string::npos) << item.first;
        EXPECT_EQ(item.first.find("drm"), std::string::npos) << item.first;
    }
    const auto entries = published({}, true);
    // Takes the steps a program takes that knows only the device number: from the number to the
    // card, then over its device link to the platform device.
    const std::string card = resolve("/sys/dev/char/226:0", text(entries, "/sys/dev/char/226:0"));
    const std::string device = resolve(card + "/device", text(entries, card + "/device"));
    EXPECT_EQ(entries.at(device + "/drm").kind, udev_entry_kind::directory);
    EXPECT_EQ(resolve(device + "/subsystem", text(entries, device + "/subsystem")), "/sys/bus/platform");
    EXPECT_NE(text(entries, device + "/uevent").find("\nOF_FULLNAME=/vyx-drm\n"), std::string::npos);
    EXPECT_NE(text(entries, device + "/uevent").find("MODALIAS=of:"), std::string::npos);
    EXPECT_EQ(text(entries, card + "/uevent"), "MAJOR=226\nMINOR=0\nDEVNAME=dri/card0\nDEVTYPE=drm_minor\n");
    EXPECT_EQ(entries.count("/dev/dri/card0"), 1u);
    EXPECT_NE(text(entries, "/run/udev/data/c226:0").find("\nG:master-of-seat\n"), std::string::npos);
}

// --touch leaves the pointer out and --mouse the touchscreen: none of the device's entries is published,
// and all of the others are, as without them.
TEST(UdevModel, AnAbsentInputDeviceLeavesNoEntry) {
    std::vector<std::string> all;
    for (const udev_entry& entry : udev_published_entries({}, 1234, false)) {
        all.push_back(entry.path);
    }
    for (int absent : {vyx_input_pointer, vyx_input_touch}) {
        const std::string n = std::to_string(absent), numbers = "13:" + std::to_string(64 + absent);
        // The four ways a path can name the device: its input directory, its database id, its
        // event node and its number. For device 1 they are /input1, :input1, /event1 and 13:65.
        const std::vector<std::string> marks = {"/input" + n, ":input" + n, "/event" + n, numbers};
        std::vector<std::string> expected;
        for (const std::string& path : all) {
            bool of_absent = false;
            for (const std::string& mark : marks) {
                const size_t at = path.find(mark);
                // A mark counts only as a whole path component, at the end of the path or before a
                // slash, so /input1 would not match a path with /input10.
                of_absent = of_absent || (at != std::string::npos &&
                                          (at + mark.size() == path.size() || path[at + mark.size()] == '/'));
            }
            if (!of_absent) {
                expected.push_back(path);
            }
        }
        std::vector<std::string> seen;
        for (const udev_entry& entry : udev_published_entries({}, 1234, false, 1u << absent)) {
            seen.push_back(entry.path);
        }
        // Vectors are compared and not sets, so the remaining entries must also keep their order,
        // with parents still before children.
        EXPECT_EQ(seen, expected) << "without device " << absent;
        // Shows that something was removed. If the marks matched no path, expected would be the
        // full list, and the comparison above would pass for a model that ignores the mask.
        EXPECT_LT(seen.size(), all.size());
    }
}

// What is hidden is the machine's input devices and nothing the view publishes.
TEST(UdevModel, HiddenAreTheMachinesInputDevicesOnly) {
    const std::vector<udev_hidden> hidden = udev_hidden_entries();
    const auto hides = [&](const std::string& path) {
        const std::string directory = path.substr(0, path.rfind('/')), name = path.substr(path.rfind('/') + 1);
        for (const udev_hidden& rule : hidden) {
            if (fnmatch(rule.directory.c_str(), directory.c_str(), FNM_PATHNAME) == 0 &&
                fnmatch(rule.name.c_str(), name.c_str(), 0) == 0) {
                return true;
            }
        }
        return false;
    };
    // Includes numbers and names the model does not publish, such as event7 and 13:80, since a
    // machine may have more input devices than the view.
    for (const char* path :
         {"/sys/class/input/event7", "/sys/class/input/mice", "/sys/dev/char/13:63", "/sys/dev/char/13:80",
          "/dev/input/event3", "/dev/input/by-path", "/run/udev/data/c13:70", "/run/udev/data/+input:input9",
          "/run/udev/tags/seat/c13:65", "/run/udev/tags/uaccess/c13:64", "/sys/devices/virtual/input/input5"}) {
        EXPECT_TRUE(hides(path)) << path;
    }
    // Near misses: 113:64 ends in what looks like an input number, and c226:0 lies in a tag
    // directory where input devices are hidden. Both must stay visible.
    for (const char* path :
         {"/sys/dev/char/4:1", "/sys/dev/char/113:64", "/sys/class/graphics/fb1", "/run/udev/data/b8:0",
          "/run/udev/tags/seat/c226:0", "/dev/tty1", "/sys/class/tty", "/run/udev/control", "/dev/dri/card1"}) {
        EXPECT_FALSE(hides(path)) << path;
    }
}
