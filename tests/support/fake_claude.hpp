#pragma once
// A fake of Anthropic's Claude API on the HTTPS test double: POST
// /v1/messages and GET /v1/models/{id}, answered as each test scripts and
// recorded. While one lives, Claude clients made in this process talk to it
// (the endpoint seam) with a short time-out and no wait between tries.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_https.hpp"

namespace corvane::test {

class FakeClaude {
public:
    // `timeout` is the time-out of one try of the clients made while it lives.
    explicit FakeClaude(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
    ~FakeClaude();
    FakeClaude(const FakeClaude&) = delete;
    FakeClaude& operator=(const FakeClaude&) = delete;

    // An answer of the Messages API whose one text block holds `text`.
    static Scripted message(const std::string& text, const std::string& model = "claude-opus-5",
                            const std::string& stop_reason = "end_turn", int64_t input_tokens = 100,
                            int64_t output_tokens = 20);
    // An error answer with the API's error object.
    static Scripted error(int status, const std::string& message,
                          const std::string& type = "invalid_request_error");

    // Answers to the next messages, in order; once they are used up, every
    // message gets `otherwise` (by default a 500).
    void queue(Scripted reply);
    void otherwise(Scripted reply);
    // Answers each message from what it asks; replaces the queue.
    void answer_with(std::function<Scripted(const RecordedRequest&)> handler);
    // The models GET /v1/models/{id} knows (404 for the others).
    void know_models(std::set<std::string> models);

    std::vector<RecordedRequest> requests() const { return m_https.requests(); }
    // The bodies of the messages sent, as JSON.
    std::vector<core::json::Json> messages() const;
    FakeHttps& https() { return m_https; }

private:
    Scripted next(const RecordedRequest& request);

    FakeHttps m_https;
    mutable std::mutex m_mutex;
    std::deque<Scripted> m_queue;                               // guarded by m_mutex
    std::optional<Scripted> m_otherwise;                        // guarded by m_mutex
    std::function<Scripted(const RecordedRequest&)> m_handler;  // guarded by m_mutex
};

}  // namespace corvane::test
