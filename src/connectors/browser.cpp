#include "connectors/browser.hpp"

namespace corvane::connectors {

BrowserOpener system_browser() {
    return [](const std::string& url) { return open_in_browser(url); };
}

}  // namespace corvane::connectors
