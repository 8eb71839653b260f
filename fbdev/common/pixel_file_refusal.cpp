// The launcher's words for pixel_file_open_own's refusals, apart from the module's
// preload-safe half: getpwuid may load modules and open files of its own.
#include <pwd.h>

#include <cstdio>

#include "common/fbdev_names.h"
#include "common/pixel_file.h"

std::string pixel_file_refusal_line(const pixel_file_check& check) {
    const std::string path = FBDEV_PIXEL_FILE;
    if (check.refusal == pixel_file_refusal::foreign) {
        const passwd* user = getpwuid(check.owner);
        const std::string owner =
            user != nullptr ? std::string("user ") + user->pw_name : "uid " + std::to_string(check.owner);
        return "vyx-fbdev: " + path + " belongs to " + owner +
               ", not you: have its owner or root remove it, or run with a private /tmp";
    }
    if (check.refusal == pixel_file_refusal::shared_writable) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(check.mode));
        return "vyx-fbdev: " + path + " is writable by other users (mode " + mode + "): run chmod go-w " + path +
               ", or remove it and start vyx again";
    }
    return "vyx-fbdev: " + path + " is not a file of yours vyx-fbdev can use";
}
