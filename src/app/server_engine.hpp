#pragma once
// The loopback server's HTTP engine (server_engine.cpp, on cpp-httplib): a
// part of its own, which the console loads from a module beside itself
// when `corvane app` opens the window, since cpp-httplib's start-up costs
// every other command a few milliseconds; every other program links it in.
// What the engine does with a request once it has read it stays in
// server.cpp.

#include <memory>
#include <string>
#include <string_view>

#include "app/server.hpp"

namespace corvane::app {

inline constexpr const char* SERVER_MODULE = "libcorvane-loopback.so";

// The answer to one request the engine read, and whether the connection
// ends after it.
struct Answered {
    std::string bytes;
    bool close = false;
};

// The request line's method, target and version with the client's own
// headers, through `application`; `read_body` reads the body's bytes from
// the connection. Never throws but what `read_body` throws.
Answered answer_read_request(const Application& application, std::string_view method,
                             std::string_view target, std::string_view version, Headers headers,
                             const BodyReader& read_body);

}  // namespace corvane::app

// Binds 127.0.0.1 on a port the system picks, for `application`, without
// any host-name lookup; gives the engine and its port. Throws
// std::system_error when it cannot bind.
extern "C" corvane::app::ServerEngine* corvane_server_open(
    const std::shared_ptr<corvane::app::Application>& application, int& port);
// Serves until corvane_server_close; each connection on a thread of its own.
extern "C" void corvane_server_serve(corvane::app::ServerEngine* engine);
// Closes the listening socket, which ends the serving whether or not it has
// begun; idle connections notice within a moment.
extern "C" void corvane_server_close(corvane::app::ServerEngine* engine) noexcept;
// Waits until every connection has ended.
extern "C" void corvane_server_drain(corvane::app::ServerEngine* engine) noexcept;
extern "C" void corvane_server_release(corvane::app::ServerEngine* engine) noexcept;
