#pragma once
// Opening the person's web browser on an address.

#include <functional>
#include <string>

namespace corvane::connectors {

// Opens `url` in a browser; true when a browser was started. The sign-ins
// take one of these so tests can put in their own (which records the address
// and plays the browser).
using BrowserOpener = std::function<bool(const std::string& url)>;

// The platform's opener. On Linux: `xdg-open` found on PATH, started with the
// address as its one argument (never through a shell), neither waited for
// nor killed; false when it is not installed or cannot be started. An
// address that is not http:// or https:// is not opened (false). Any thread.
bool open_in_browser(const std::string& url);

// open_in_browser as a BrowserOpener.
BrowserOpener system_browser();

}  // namespace corvane::connectors
