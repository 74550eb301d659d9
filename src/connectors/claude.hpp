#pragma once
// The Claude client: the only way to Anthropic's Claude API. One
// operation per kind of request, every failure one plain sentence of a
// known kind. The address and the key are always given explicitly, so no
// setting from the environment can move where documents go or which
// account pays for them. Requests go through the one HTTPS client
// (https.hpp); the API address comes from the endpoint seam.
//
// A client is used by one thread at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace corvane::connectors::claude {

// The credential-store entry holding the API key; office-wide.
inline constexpr std::string_view KEY = "anthropic:api-key";
inline constexpr int MAX_TOKENS = 16000;
inline constexpr int TIMEOUT_SECONDS = 300;
// Further tries of a request that failed for want of a connection, a
// time-out, a 429 or a status of 500 or above.
inline constexpr int RETRIES = 2;
inline constexpr std::string_view FALLBACK_BETA = "server-side-fallback-2026-07-01";
inline constexpr std::array<std::string_view, 2> FALLBACK_MODELS{"claude-opus-5",
                                                                 "claude-fable-5-1"};
// The most bytes of a reply read; answers of MAX_TOKENS are far smaller.
inline constexpr std::size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;
// The most code points of the API's explanation kept in a sentence.
inline constexpr std::size_t DETAIL_LIMIT = 300;

inline constexpr std::string_view NO_KEY =
    "no Claude API key is saved. Run 'corvane ai enable' to add one.";

// The Claude API cannot be used. Its sentence starts in lower case and
// reads on from a lead-in the caller puts before it (work::AI_ON_BUT,
// work::AI_STOPPED).
class ClaudeError : public core::UserError {
public:
    explicit ClaudeError(const std::string& sentence) : core::UserError(sentence) {}
};
// The key was not accepted: no request can succeed until it is replaced.
class KeyRejected : public ClaudeError {
public:
    using ClaudeError::ClaudeError;
};
// Unreachable, limiting requests or failing, after the retries.
class Unavailable : public ClaudeError {
public:
    using ClaudeError::ClaudeError;
};
// The model in the settings is not one the API has.
class NoSuchModel : public ClaudeError {
public:
    using ClaudeError::ClaudeError;
};

// One answer.
struct Reply {
    std::optional<std::string> text;  // the first text block's text
    std::string stop_reason;          // empty when the API gives none
    std::string model;                // the model that answered, else the one asked
    int64_t input_tokens = 0;         // 0 when the API gives none
    int64_t output_tokens = 0;

    bool declined() const { return stop_reason == "refusal"; }
};

// The API connection a client talks over: address, key, time-out and
// tries. Opaque; made by client_for_key.
struct Api;

// Tests only (no code path of the programs calls it): the time-out of one
// try and the wait between tries, in place of TIMEOUT_SECONDS and the
// usual back-off, for clients made afterwards; none puts them back.
struct Timing {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds retry_wait;
};
void set_timing_for_test(std::optional<Timing> timing);

class ClaudeClient {
public:
    // `api` is never null.
    ClaudeClient(std::shared_ptr<Api> api, std::string model);

    const std::string& model() const { return m_model; }
    // Whether requests still carry the fallback beta: at first when the
    // model is one of FALLBACK_MODELS; off for good after the API refused it.
    bool tries_fallback() const { return m_fallback; }

    // Nothing when the key is accepted and the model exists: asks the API
    // about this one model and sends no document. Throws a ClaudeError kind.
    void check() const;

    // One question about one document, answered as JSON following
    // `schema`. Throws a ClaudeError kind.
    Reply ask(std::string_view system, std::string_view user, const core::json::Json& schema);

private:
    std::shared_ptr<Api> m_api;
    std::string m_model;
    bool m_fallback;
};

// True when the credential store holds a non-empty key under KEY.
// core::keychain::KeychainError goes to the caller.
bool has_key();

// A client for the saved key and `[ai] model`. ClaudeError NO_KEY when no
// key is saved; KeychainError goes to the caller. Makes no request.
ClaudeClient open_client(const core::AppConfig& config);

// A client for `key` and `model` over the API's fixed address (the
// endpoint seam in tests), TIMEOUT_SECONDS and RETRIES. Registers the key
// for log scrubbing. Makes no request.
ClaudeClient client_for_key(std::string_view key, std::string_view model);

// What a failed request is, as the Claude error kinds word it.
struct Failure {
    enum class Kind { status, no_connection, timed_out, other };
    Kind kind = Kind::other;
    int status = 0;          // for Kind::status
    std::string body;        // the reply's body, for Kind::status
    std::string error_text;  // the client's own description, already scrubbed
};

// The API's explanation of a failure: the `message` of the `error` object
// of the body when it has one, else the error's own text; cut to
// DETAIL_LIMIT code points.
std::string detail(const Failure& failure);

// The error kind and sentence of a failure (first match wins: 401/403,
// 404, 429, no connection or time-out, 500 and above, any other status,
// anything else), as an exception of that kind for the caller to throw.
[[nodiscard]] std::exception_ptr plain(const Failure& failure, std::string_view model);

// Reads a 200 body into a Reply; `model` is the one asked. ClaudeError
// "the Claude API could not be used: ..." when the body is not a JSON
// object; members of the wrong type count as missing.
Reply read_reply(std::string_view body, std::string_view model);

}  // namespace corvane::connectors::claude
