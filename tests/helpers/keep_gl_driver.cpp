// The window tests of the sanitizer build keep Mesa's DRI driver loaded, whichever file Mesa took
// it from, in their own process and (preloaded) in the program they start. Mesa unloads the driver
// when the display closes: what only the driver's data still points to is then reported as a leak
// at exit, from a frame in a module that is gone ("<unknown module>"), which no suppression can
// match. Every other library is closed as asked.
#include <dlfcn.h>
#include <link.h>

#include <string_view>

extern "C" int dlclose(void* handle) {
    using Close = int (*)(void*);
    static const Close next = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name &&
        std::string_view(map->l_name).ends_with("_dri.so"))
        return 0;
    return next(handle);
}
