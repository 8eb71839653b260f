# Debian packages, sourced by the scripts beside this file.
build_packages=(cmake make g++ pkg-config libsdl2-dev)
test_packages=(googletest libgtest-dev xvfb xauth openbox xdotool x11-utils libx11-dev libxfixes-dev)
