// A vyx of vyx-fbdev's own, started when none is running: the process, the socket
// that hands our streams to the command's entry point, and the pipe that brings
// vyx's diagnostics. One per process (stop signals are forwarded to it).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/fbdev_size.h"

struct launcher_viewer {
    pid_t pid = -1;        // vyx, our child
    int listener = -1;     // launcher_handoff's socket, until the entry took our streams
    int diagnostics = -1;  // read end of vyx's stderr
};

// True if the environment entry ("NAME=value") is one of SDL's that choose a video
// driver, its device or its renderer: meant for the command, it would turn vyx away
// from its window (SDL_VIDEODRIVER=fbcon is SDL 1.2's, which vyx's SDL lacks).
bool launcher_viewer_program_only(const char* entry);

// Starts vyx_path --windowed W H --demo entry_path, stdout to /dev/null, with our
// environment plus environment, less what launcher_viewer_program_only holds back,
// which goes to the entry packed in one variable; false after one line on stderr.
bool launcher_viewer_open(launcher_viewer* viewer, const std::string& vyx_path, fbdev_size size,
                          const std::string& entry_path, const std::vector<std::string>& environment);

// Until vyx ends, gives the command our streams, passes on its stderr and our stop signals; its status (128+N: signal).
int launcher_viewer_wait(launcher_viewer* viewer);

// In the entry vyx started: puts back what launcher_viewer_open held back from vyx,
// and unsets the variable that carried it; false (nothing set) if it was not ours.
bool launcher_viewer_restore_environment();

// Releases what is left; a vyx still running gets SIGTERM and is waited for.
void launcher_viewer_close(launcher_viewer* viewer);
