/*
 * Runs the application's routes on a server inside the test process and talks to it over real
 * HTTP, so a test meets the guards as well as the handlers. Construction adds a client to the
 * office, builds a context on it, gives the application that context's routes and guard, and
 * starts the server. call() writes JSON and hands it to send(), which adds the headers and reads
 * the reply. Jobs are waited for through the context, not over HTTP.
 */
#include "app/api_server.hpp"

#include "app/raw_client.hpp"
#include "app/routes.hpp"
#include "office/office.hpp"

namespace corvane::test {

namespace json = core::json;

namespace {

constexpr const char* TOKEN = "api-test-session-token";

}  // namespace

std::string ApiAnswer::error() const {
    // Here json is the member, not the namespace alias above. A body that is null, an array or
    // lacks a text error falls through to empty.
    if (json.is_object() && json.contains("error") && json["error"].is_string())
        return json["error"].get<std::string>();
    return {};
}

ApiServer::ApiServer(const std::filesystem::path& office, const std::string& name)
    : m_client(office, name) {
    office::Office the_office(office);
    office::Client client = the_office.client(m_client.id());
    m_context = std::make_unique<app::AppContext>(client.home(), app::MakeDrawer{},
                                                  app::MakeReader{}, client, the_office);
    app::Application::Parts parts;
    parts.routes = app::routes(*m_context);
    parts.around = app::around(*m_context);
    parts.client_check = app::client_guard(*m_context);
    // Fixed in advance, so send() can put the same token in its cookie without asking the server
    // for one.
    parts.session_token = TOKEN;
    m_app = std::make_shared<app::Application>(std::move(parts));
    m_server = std::make_unique<app::AppServer>(m_app);
    m_server->start();
}

ApiServer::~ApiServer() {
    // The server stops first because its routes work on the context, which has to stay open while
    // requests can still arrive.
    m_server->stop();
    m_context->close();
}

ApiAnswer ApiServer::send(const std::string& method, const std::string& target,
                          const std::string& body) {
    const std::string host = "127.0.0.1:" + std::to_string(m_server->port());
    std::vector<std::string> lines{"Host: " + host,
                                   std::string("Cookie: ") + app::COOKIE + "=" + TOKEN,
                                   std::string(app::CLIENT_HEADER) + ": " + m_client.id()};
    // Other methods also name their origin and body type; the length counts bytes, so an empty
    // body says 0.
    if (method != "GET" && method != "HEAD") {
        lines.push_back("Origin: http://" + host);
        lines.push_back("Content-Type: application/json");
        lines.push_back("Content-Length: " + std::to_string(body.size()));
    }
    RawClient client(m_server->port());
    RawAnswer raw = client.exchange(raw_request(method, target, lines, body));
    ApiAnswer answer;
    answer.status = raw.status;
    answer.body = raw.body;
    answer.json = json::parse(raw.body).value_or(json::Json());
    return answer;
}

ApiAnswer ApiServer::call(const std::string& method, const std::string& target,
                          const std::optional<json::Json>& body) {
    return send(method, target, body ? json::write(*body) : std::string());
}

json::Json ApiServer::finished_job(int seconds) {
    std::shared_ptr<const app::Job> job =
        m_context->jobs().wait(std::chrono::milliseconds(seconds * 1000));
    // When the wait gives no job, the test gets null JSON.
    return job ? job->describe() : json::Json();
}

}  // namespace corvane::test
