#include "support/sign_in_browser.hpp"

#include <fstream>

namespace corvane::test {

void write_sign_in_browser(const std::filesystem::path& bin, const std::filesystem::path& opened) {
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\n"
           "printf '%s\\n' \"$1\" >> '"
        << opened.string()
        << "'\n"
           "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
           "back=$(printf '%s' \"$1\" | sed -n 's/.*[?&]redirect_uri=\\([^&]*\\).*/\\1/p' | "
           "sed 's/%3A/:/g; s/%2F/\\//g')\n"
           "exec curl -s --noproxy '*' -o /dev/null "
           "\"$back/?code=code-from-double&state=$state\"\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

}  // namespace corvane::test
