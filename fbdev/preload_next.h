// How the preloaded library's wrappers reach the definition they wrap.
#pragma once

#include <dlfcn.h>

// The next definition of name after ours, looked up once. Lookups racing in two
// threads store the same pointer.
template <typename function>
static function next_definition(function* cache, const char* name) {
    function found = __atomic_load_n(cache, __ATOMIC_RELAXED);
    if (found == nullptr) {
        found = reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(cache, found, __ATOMIC_RELAXED);
    }
    return found;
}

// The wrapped function name of type type, cached per call site.
#define NEXT(type, name)                             \
    ([] {                                            \
        static type cache = nullptr;                 \
        return next_definition<type>(&cache, #name); \
    }())
