#pragma once
// A small WebDriver client (the W3C protocol over HTTP on the loopback) for
// driving the real window's pages through WebKit's own driver. Only what the
// window's tests use: a session, finding, clicking and reading elements,
// typing, and running a script in the page.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace corvane::test {

// A refusal or failure answered by the driver, with its error code and message.
class WebDriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WebDriver {
public:
    // The driver listening on 127.0.0.1:`port`.
    explicit WebDriver(int port);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // True once the driver answers its status request within `wait`.
    bool wait_ready(std::chrono::milliseconds wait);
    // Starts a session whose browser is `binary` run with `args` (WebKitGTK's
    // own browser options); throws WebDriverError when refused.
    void start(const std::string& binary, const std::vector<std::string>& args);
    // Ends the session; the driver's answer is not asked for.
    void end();

    // The first element matching the CSS `selector`, or none.
    std::optional<std::string> find(const std::string& selector);
    // Waits up to `wait` for an element matching `selector` whose text
    // contains `text` (any element when `text` is empty); throws
    // WebDriverError naming what was waited for when none comes.
    std::string wait_for(const std::string& selector, const std::string& text,
                         std::chrono::milliseconds wait);
    void click(const std::string& element);
    void type(const std::string& element, const std::string& text);
    void clear(const std::string& element);
    // Keys pressed one after another on whatever has the focus, as a person
    // types them (the protocol's key actions).
    void press(const std::string& keys);
    std::string text(const std::string& element);
    // Runs `script` (a function body) in the page and gives what it returns.
    core::json::Json script(const std::string& body);
    std::string url();

private:
    core::json::Json call(const std::string& method, const std::string& path,
                          const core::json::Json& body = core::json::Json::object());
    std::string session_path(const std::string& rest) const;

    struct Http;
    std::unique_ptr<Http> m_http;
    std::string m_session;
};

}  // namespace corvane::test
