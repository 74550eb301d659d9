// The window server's request pipeline on arbitrary requests: lines of
// method, target, then "Name: value" headers; a blank line, then the body.
// Nothing may escape it (a 500 would mean one did: no route here fails),
// every answer's head must read back as written, and the start key is
// accepted at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/server.hpp"

using namespace corvane::app;

namespace {

Application& application() {
    static Application* app = [] {
        Application::Parts parts;
        parts.routes = {
            route("GET", "/api/items/([0-9]{1,9})",
                  [](const Request& r, const auto& m) {
                      return json_response(
                          corvane::core::json::Json{{"id", m.str(1)}, {"q", r.query.size()}});
                  }),
            route("POST", "/api/items",
                  [](const Request& r, const auto&) {
                      const auto body = r.json();
                      return json_response(body ? body->dump() : "none");
                  }),
        };
        parts.files = {
            {"/index.html", Asset{"<html lang=\"en-GB\"></html>", "text/html; charset=utf-8"}}};
        parts.start_key = "k";
        parts.session_token = "t";
        auto* made = new Application(std::move(parts));
        made->set_port(8080);
        return made;
    }();
    return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find("\n\n");
    std::string_view head = input.substr(0, split);
    const std::string_view body =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

    Incoming incoming;
    std::size_t line = 0;
    while (!head.empty() || line < 2) {
        const std::size_t end = std::min(head.find('\n'), head.size());
        const std::string_view text = head.substr(0, end);
        head.remove_prefix(std::min(end + 1, head.size()));
        if (line == 0) {
            incoming.method = std::string(text);
        } else if (line == 1) {
            const std::size_t mark = text.find('?');
            incoming.path = std::string(text.substr(0, mark));
            if (mark != std::string_view::npos)
                incoming.query_string = std::string(text.substr(mark + 1));
        } else {
            const std::size_t colon = text.find(':');
            if (colon != std::string_view::npos)
                incoming.headers.add(std::string(text.substr(0, colon)),
                                     std::string(text.substr(colon + 1)));
        }
        ++line;
        if (head.empty() && line >= 2)
            break;
    }

    static bool accepted = false;
    const Response response = application().answer(incoming, [&](std::size_t length) {
        if (length > body.size())
            throw BadRequest(UNREADABLE);
        return std::string(body.substr(0, length));
    });
    if (response.status == 500)
        std::abort();
    if (response.status == 303) {
        if (accepted)
            std::abort();
        accepted = true;
    }
    const std::string bytes = write_answer(response, incoming.method == "HEAD");
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || bytes.substr(0, end).find('\n', 0) == std::string::npos)
        std::abort();
    // Every header line is one line: nothing a request carries reaches a header.
    for (std::size_t pos = 0; pos < end;) {
        const std::size_t next = bytes.find("\r\n", pos);
        const std::string_view field(bytes.data() + pos, next - pos);
        if (field.find('\r') != std::string_view::npos ||
            field.find('\n') != std::string_view::npos)
            std::abort();
        pos = next + 2;
    }
    return 0;
}
