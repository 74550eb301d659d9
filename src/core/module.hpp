#pragma once
// Parts of this program built as shared libraries that sit beside its
// executable and are loaded on first use, so the libraries only one
// command needs (the window's GTK and WebKit) are not loaded by every
// command at start.

#include <string>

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

}  // namespace corvane::core
