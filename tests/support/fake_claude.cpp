#include "support/fake_claude.hpp"

#include "connectors/claude.hpp"
#include "connectors/endpoints.hpp"

namespace corvane::test {

using core::json::Json;

FakeClaude::FakeClaude(std::chrono::milliseconds timeout) {
    connectors::Endpoints endpoints = connectors::endpoints();
    endpoints.claude_api = m_https.base_url();
    endpoints.extra_ca = m_https.ca_file();
    connectors::set_endpoints_for_test(endpoints);
    connectors::claude::set_timing_for_test(
        connectors::claude::Timing{timeout, std::chrono::milliseconds(0)});
    m_https.route("POST", "/v1/messages",
                  [this](const RecordedRequest& request) { return next(request); });
}

FakeClaude::~FakeClaude() {
    connectors::claude::set_timing_for_test(std::nullopt);
    connectors::reset_endpoints_for_test();
}

Scripted FakeClaude::message(const std::string& text, const std::string& model,
                             const std::string& stop_reason, int64_t input_tokens,
                             int64_t output_tokens) {
    const Json body = {
        {"id", "msg_test"},
        {"type", "message"},
        {"role", "assistant"},
        {"model", model},
        {"content", Json::array({{{"type", "text"}, {"text", text}}})},
        {"stop_reason", stop_reason},
        {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}},
    };
    Scripted reply;
    reply.body = body.dump();
    return reply;
}

Scripted FakeClaude::error(int status, const std::string& message, const std::string& type) {
    Scripted reply;
    reply.status = status;
    reply.body = Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
    return reply;
}

void FakeClaude::queue(Scripted reply) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(reply));
}

void FakeClaude::otherwise(Scripted reply) {
    std::lock_guard lock(m_mutex);
    m_otherwise = std::move(reply);
}

void FakeClaude::answer_with(std::function<Scripted(const RecordedRequest&)> handler) {
    std::lock_guard lock(m_mutex);
    m_queue.clear();
    m_handler = std::move(handler);
}

void FakeClaude::know_models(std::set<std::string> models) {
    for (const std::string& model : models) {
        Scripted reply;
        reply.body = Json{{"type", "model"}, {"id", model}, {"display_name", model}}.dump();
        m_https.route("GET", "/v1/models/" + model, reply);
    }
}

std::vector<Json> FakeClaude::messages() const {
    std::vector<Json> out;
    for (const RecordedRequest& r : m_https.requests()) {
        if (r.method == "POST" && r.path == "/v1/messages")
            out.push_back(Json::parse(r.body));
    }
    return out;
}

Scripted FakeClaude::next(const RecordedRequest& request) {
    std::lock_guard lock(m_mutex);
    if (m_handler)
        return m_handler(request);
    if (!m_queue.empty()) {
        Scripted reply = std::move(m_queue.front());
        m_queue.pop_front();
        return reply;
    }
    return m_otherwise ? *m_otherwise : error(500, "nothing scripted", "api_error");
}

}  // namespace corvane::test
