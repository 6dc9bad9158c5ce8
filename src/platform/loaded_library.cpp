#include "platform/loaded_library.h"

#include <dlfcn.h>

namespace qx::platform {

LoadedLibrary::LoadedLibrary(const char* soname) : soname_(soname)
{
    // Local: its symbols serve the binding tables only, never another library.
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        why_ = why ? why : soname_ + " could not be loaded";
    }
}

void* LoadedLibrary::Symbol(const char* name)
{
    if (!handle_)
        return nullptr;
    void* symbol = ::dlsym(handle_, name);
    if (!symbol && why_.empty())
        why_ = soname_ + " lacks the function " + name;
    return symbol;
}

} // namespace qx::platform
