# Debian packages, sourced by the scripts beside this file and by .ci/run.
build_packages=(cmake make g++ pkg-config libsdl2-dev libx11-dev libwayland-dev libdrm-dev)
test_packages=(util-linux clang-format weston googletest libgtest-dev libevdev-dev evtest python3-evdev libinput-tools udev kmscon xvfb xauth openbox xdotool x11-utils sway grim wtype xserver-xorg-core xserver-xorg-video-dummy xserver-xorg-input-libinput xserver-xorg-video-fbdev xinit libts-bin libx11-dev libxfixes-dev valgrind python3 groff-base man-db dpkg ffmpeg fbset fbcat qtbase5-examples fbi fim links2 fbterm lintian libdrm-dev libdrm-tests mpv libdirectfb-bin kbd console-setup-linux plymouth plymouth-themes libsdl1.2-dev netsurf-fb icebreaker seatd libegl-mesa0 libgl1-mesa-dri libsdl2-tests cog glmark2-es2-drm libsdl2-dev)
# PRIME on the card: kmscube's texture modes, eglinfo's GBM platform, sway's terminal.
test_packages+=(kmscube mesa-utils foot)
# Compositors on libseat's seats: cage, which starts Xwayland.
test_packages+=(cage xwayland)
# The parser fuzzer: clang with its sanitizer and libFuzzer runtimes.
fuzz_packages=(clang libclang-rt-14-dev)
# bench/run and its smoke test: the players, the profilers, the Wayland compositor
# with its screen reader, and matplotlib for the report's pictures.
bench_packages=(util-linux cmake make g++ pkg-config libsdl2-dev libx11-dev libwayland-dev libxtst-dev xvfb xauth openbox ffmpeg mesa-utils valgrind strace
    python3 python3-matplotlib sway grim qtbase5-examples libdrm-dev)
# An SDL 1.2 game with 8-bit art on /dev/fb0's pseudocolour mode.
test_packages+=(triplane)
# GStreamer's kmssink on the card: gst-launch-1.0 and the plugin.
test_packages+=(gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad)
# bench/run's programs on the KMS card.
bench_packages+=(kmscube glmark2-es2-drm mpv)
