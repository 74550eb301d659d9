/*
 * Turns each method into one HTTP request to a WebDriver process on the loopback and unwraps the
 * JSON answer. Apart from the readiness poll and the closing DELETE, requests go through call(),
 * which throws WebDriverError on a failed exchange and otherwise returns the answer's "value".
 * start() must succeed before the element, key, script and url methods, because it stores the
 * session id that session_path() puts into their paths. Elements are passed around as the plain id
 * strings that find() and wait_for() return.
 */
#include "app/webdriver.hpp"

#include <httplib.h>

#include <thread>

namespace corvane::test {

namespace {

using core::json::Json;
using namespace std::chrono_literals;

// How the protocol names an element in its answers.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

struct WebDriver::Http {
    explicit Http(int port) : client("127.0.0.1", port) {
        // Starting the browser for a new session can take a while on a
        // loaded machine.
        client.set_read_timeout(120, 0);
        client.set_connection_timeout(5, 0);
    }
    httplib::Client client;
};

WebDriver::WebDriver(int port) : m_http(std::make_unique<Http>(port)) {}

// Defaulted here, not in the header, because unique_ptr needs the complete Http type to delete it.
// It sends nothing, so a session is closed only by calling end().
WebDriver::~WebDriver() = default;

bool WebDriver::wait_ready(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        // A failed connection gives an empty result, not an exception, so a driver that is still
        // starting up just leads to another try.
        if (const auto answer = m_http->client.Get("/status"); answer && answer->status == 200)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// `body` is sent only with POST, which is also what any method other than GET and DELETE becomes.
// The default empty object still goes out as "{}", since the protocol wants a JSON object even for
// commands without parameters.
Json WebDriver::call(const std::string& method, const std::string& path, const Json& body) {
    httplib::Result answer = method == "GET" ? m_http->client.Get(path)
                             : method == "DELETE"
                                 ? m_http->client.Delete(path)
                                 : m_http->client.Post(path, body.dump(), "application/json");
    if (!answer)
        throw WebDriverError(method + " " + path + ": no answer (" +
                             httplib::to_string(answer.error()) + ")");
    // With exceptions turned off, a body that is not JSON comes back as discarded and is reported
    // below with its raw text.
    const Json parsed = Json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("value"))
        throw WebDriverError(method + " " + path + ": " + answer->body);
    const Json& value = parsed["value"];
    if (answer->status != 200)
        throw WebDriverError(method + " " + path + ": " + value.value("error", std::string()) +
                             ": " + value.value("message", std::string()));
    return value;
}

std::string WebDriver::session_path(const std::string& rest) const {
    return "/session/" + m_session + rest;
}

void WebDriver::start(const std::string& binary, const std::vector<std::string>& args) {
    Json options = Json::object();
    options["binary"] = binary;
    options["args"] = args;
    Json always = Json::object();
    always["webkitgtk:browserOptions"] = options;
    Json capabilities = Json::object();
    capabilities["alwaysMatch"] = always;
    Json body = Json::object();
    body["capabilities"] = capabilities;
    const Json value = call("POST", "/session", body);
    // Stored only once call() has returned, so a refused start leaves m_session as it was.
    m_session = value.at("sessionId").get<std::string>();
}

void WebDriver::end() {
    if (m_session.empty())
        return;
    // The path must be built before the id is cleared. Clearing before the request makes a second
    // end() do nothing, even if this DELETE fails.
    const std::string path = session_path("");
    m_session.clear();
    m_http->client.Delete(path);
}

std::optional<std::string> WebDriver::find(const std::string& selector) {
    Json body = Json::object();
    body["using"] = "css selector";
    body["value"] = selector;
    // Asks for the plural "elements" because no match is then an empty list; the singular command
    // would answer with an error.
    const Json found = call("POST", session_path("/elements"), body);
    if (found.empty())
        return std::nullopt;
    return found.front().at(ELEMENT_KEY).get<std::string>();
}

// The deadline is checked after each attempt, so even a zero `wait` looks once. One slow request
// can overrun it, as the client's own timeouts still apply.
std::string WebDriver::wait_for(const std::string& selector, const std::string& text,
                                std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string last;
    for (;;) {
        // The page may redraw between finding and reading: try again.
        try {
            Json body = Json::object();
            body["using"] = "css selector";
            body["value"] = selector;
            for (const Json& found : call("POST", session_path("/elements"), body)) {
                const std::string element = found.at(ELEMENT_KEY).get<std::string>();
                last = this->text(element);
                // An empty `text` is found at position 0 of any string, so the first element whose
                // text can be read is returned.
                if (last.find(text) != std::string::npos)
                    return element;
            }
        } catch (const WebDriverError& error) {
            // Kept so that the final message shows the latest error or element text, whichever
            // came last.
            last = error.what();
        }
        if (std::chrono::steady_clock::now() >= until)
            throw WebDriverError("nothing matching " + selector + " with \"" + text +
                                 "\" came; last seen: " + last);
        std::this_thread::sleep_for(100ms);
    }
}

void WebDriver::click(const std::string& element) {
    call("POST", session_path("/element/" + element + "/click"));
}

void WebDriver::type(const std::string& element, const std::string& text) {
    Json body = Json::object();
    body["text"] = text;
    call("POST", session_path("/element/" + element + "/value"), body);
}

void WebDriver::clear(const std::string& element) {
    call("POST", session_path("/element/" + element + "/clear"));
}

// Works byte by byte: "ab" becomes down a, up a, down b, up b, all sent as one key source in a
// single request.
void WebDriver::press(const std::string& keys) {
    Json steps = Json::array();
    for (const char key : keys) {
        for (const char* type : {"keyDown", "keyUp"}) {
            Json step = Json::object();
            step["type"] = type;
            step["value"] = std::string(1, key);
            steps.push_back(step);
        }
    }
    Json source = Json::object();
    source["type"] = "key";
    source["id"] = "keyboard";
    source["actions"] = steps;
    Json body = Json::object();
    body["actions"] = Json::array({source});
    call("POST", session_path("/actions"), body);
}

std::string WebDriver::text(const std::string& element) {
    return call("GET", session_path("/element/" + element + "/text")).get<std::string>();
}

Json WebDriver::script(const std::string& body) {
    Json request = Json::object();
    request["script"] = body;
    request["args"] = Json::array();
    return call("POST", session_path("/execute/sync"), request);
}

std::string WebDriver::url() {
    return call("GET", session_path("/url")).get<std::string>();
}

}  // namespace corvane::test
