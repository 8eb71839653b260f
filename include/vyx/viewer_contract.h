/* What programs that start vyx or follow its frames may rely on besides its
 * sockets and files: its frame's pace, and the line it ends a demo with.
 *
 * Header only, C99 or C++. */
#ifndef VYX_VIEWER_CONTRACT_H
#define VYX_VIEWER_CONTRACT_H

/* With no program connected to its input socket, vyx pauses this long after each
 * present before its next frame reads the pixel file: a picture written within
 * that time after a present shows in the next frame. */
#define VYX_FRAME_PAUSE_MS 16

/* While one is connected, each frame starts this long after the last one started
 * (or at once, if that time has passed): 60 Hz, the rate its card's mode shows. */
#define VYX_FRAME_PERIOD_NS (1000000000 / 60)

/* What vyx writes to its standard error when its demo ended with another status
 * than 0: this text, the status in decimal, a newline. */
#define VYX_DEMO_STATUS_TEXT "Demo exited with status "

#endif
