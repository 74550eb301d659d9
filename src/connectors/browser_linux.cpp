#include "connectors/browser.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

namespace corvane::connectors {

bool open_in_browser(const std::string& url) {
    std::string scheme = core::text::ascii_lower(url.substr(0, 8));
    if (!core::text::starts_with(scheme, "https://") && !core::text::starts_with(scheme, "http://"))
        return false;
    auto program = core::find_on_path("xdg-open");
    if (!program)
        return false;
    core::SpawnOptions options;
    options.argv = {program->string(), url};
    options.discard_stdin = true;
    options.discard_stdout = true;
    options.discard_stderr = true;
    try {
        core::Child child(options);
        // The browser outlives the sign-in: never waited for, never killed.
        child.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace corvane::connectors
