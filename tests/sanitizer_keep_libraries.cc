// Linked into vyx in the sanitizer build only. SDL_Quit closes the X display and
// Mesa then unloads its driver: the driver's globals, which still point at what
// it allocated, vanish, so LeakSanitizer reports that memory from an "unknown
// module" that no suppression can name. Keeping every library mapped until exit
// leaves those pointers visible and the frames nameable.
#include <dlfcn.h>

extern "C" int dlclose(void*) {
    return 0;
}
