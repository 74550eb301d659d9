#include "app/settings_api.hpp"

#include <system_error>

#include "connectors/claude.hpp"
#include "core/process.hpp"

namespace corvane::app {

namespace {

namespace claude = connectors::claude;
void start_opener(bool edit, const std::filesystem::path& path) {
    std::vector<std::string> argv = opener_argv(this_desktop(), edit, path);
    if (argv.empty())
        throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                                "no opener on this desktop");
    // argv[0] is never looked up on PATH by the spawner.
    std::optional<std::filesystem::path> program = core::find_on_path(argv[0]);
    if (!program)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                argv[0] + " is not installed");
    argv[0] = program->string();
    core::SpawnOptions options;
    options.argv = std::move(argv);
    options.discard_stdin = true;
    options.discard_stdout = true;
    options.discard_stderr = true;
    core::Child child(options);
    // The viewer or editor lives as long as the person keeps it open.
    child.detach();
}

}  // namespace

Desktop this_desktop() {
#if defined(_WIN32)
    return Desktop::windows;
#elif defined(__APPLE__)
    return Desktop::macos;
#else
    return Desktop::other;
#endif
}

std::vector<std::string> opener_argv(Desktop desktop, bool edit,
                                     const std::filesystem::path& path) {
    switch (desktop) {
        case Desktop::windows:
            if (edit)
                return {"notepad.exe", path.string()};
            return {};
        case Desktop::macos:
            if (edit)
                return {"open", "-t", path.string()};
            return {"open", path.string()};
        case Desktop::other:
            break;
    }
    return {"xdg-open", path.string()};
}

void default_reveal(const std::filesystem::path& path) {
    start_opener(false, path);
}

void default_edit(const std::filesystem::path& path) {
    start_opener(true, path);
}

void default_check_ai(const core::AppConfig& config, const std::optional<std::string>& key) {
    if (key)
        claude::client_for_key(*key, config.ai.model).check();
    else
        claude::open_client(config).check();
}

}  // namespace corvane::app
