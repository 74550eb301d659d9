#pragma once
// Parts of this program built as shared libraries that sit beside its
// executable and are loaded on first use, so the libraries only some
// commands need (the window's GTK and WebKit, the HTTPS client's, the
// Secret Service's) are not loaded by every command at start.

#include <string>

#include "core/error.hpp"

namespace corvane::core {

// What looking a module's entry up gave: the entry's address, or the
// loader's own reason when the module or its entry could not be loaded.
struct ModuleEntry {
    void* address = nullptr;
    std::string failure;
};

// Loads the module `file_name` from the folder of the running executable
// (binding every symbol at once, so a module that does not fit this
// executable fails here, not part way through its work) and looks up
// `entry`, a C symbol. A module stays loaded until the process ends;
// loading it again gives the same one. Safe to call from any thread.
ModuleEntry module_entry(const std::string& file_name, const char* entry);

// A part of the program that could not be loaded: the installation is not
// whole.
class ModuleError : public UserError {
public:
    explicit ModuleError(const std::string& reason)
        : UserError("A part of this program could not be loaded (" + reason +
                    "). Installing Veltrane again puts it back.") {}
};

// module_entry's address as the function it is; throws ModuleError.
template <typename F>
F* loaded_entry(const std::string& file_name, const char* entry) {
    const ModuleEntry found = module_entry(file_name, entry);
    if (!found.address)
        throw ModuleError(found.failure);
    return reinterpret_cast<F*>(found.address);
}

}  // namespace corvane::core
