/*
 * Looks up one C symbol in a shared library beside the executable and reports failure in the
 * result, in the loader's words, instead of throwing.
 */
#include "core/module.hpp"

#include <dlfcn.h>

#include "core/process.hpp"

namespace corvane::core {

ModuleEntry module_entry(const std::string& file_name, const char* entry) {
    const std::string path = (self_executable().parent_path() / file_name).string();
    // Never unloaded: GTK, for one, cannot be unloaded once it has run.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* reason = ::dlerror();
        return {nullptr, reason ? reason : path + ": it could not be loaded"};
    }
    ::dlerror();
    // The dlerror call before this discards any older error, so a reason read below comes from
    // this look-up.
    void* address = ::dlsym(handle, entry);
    if (!address) {
        const char* reason = ::dlerror();
        return {nullptr, reason ? reason : path + ": it holds no " + entry};
    }
    return {address, {}};
}

}  // namespace corvane::core
