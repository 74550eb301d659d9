#pragma once
// The window's JSON interface on a real loopback server for tests: a real
// context on the test's data folder (a client of a temporary office, so
// keychain entries on the shared Secret Service are the test's own), the
// real route table, and requests sent as the window's own page sends them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/context.hpp"
#include "app/server.hpp"
#include "cli/temporary_client.hpp"
#include "core/json.hpp"

namespace corvane::test {

struct ApiAnswer {
    int status = 0;
    core::json::Json json;  // the answer's body read as JSON (null when it is not)
    std::string body;
    // The `error` sentence of a refusal, or empty.
    std::string error() const;
};

class ApiServer {
public:
    // `office` is the office's root (made when missing); the client of the
    // context is a new one of it, called `name`.
    explicit ApiServer(const std::filesystem::path& office, const std::string& name = "Api Test");
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    app::AppContext& context() { return *m_context; }
    // The client's data folder.
    core::Home home() const { return m_context->home(); }
    core::keychain::Scope scope() const { return m_client.scope(); }

    // One request naming the window's client; `body` sent as JSON unless
    // none.
    ApiAnswer call(const std::string& method, const std::string& target,
                   const std::optional<core::json::Json>& body = std::nullopt);
    // The same with the body's bytes exactly as given.
    ApiAnswer send(const std::string& method, const std::string& target, const std::string& body);

    // Waits for the latest job to finish (at most `seconds`) and gives its
    // description.
    core::json::Json finished_job(int seconds = 60);

private:
    TemporaryClient m_client;
    std::unique_ptr<app::AppContext> m_context;
    std::shared_ptr<app::Application> m_app;
    std::unique_ptr<app::AppServer> m_server;
};

}  // namespace corvane::test
