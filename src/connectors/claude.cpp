#include "connectors/claude.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "connectors/endpoints.hpp"
#include "connectors/https.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"

namespace corvane::connectors::claude {

namespace text = core::text;
using core::json::Json;

struct Api {
    std::string base;
    std::string key;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds retry_wait;
    HttpsClient http;
};

namespace {

constexpr std::string_view API_VERSION = "2023-06-01";
constexpr std::chrono::milliseconds FIRST_RETRY_WAIT{1000};

const core::logging::Logger& logger() {
    static const core::logging::Logger log = core::logging::logger("connectors.claude");
    return log;
}

core::Mutex g_timing_mutex;
std::optional<Timing> g_timing GUARDED_BY(g_timing_mutex);

Timing timing() {
    core::MutexLock lock(g_timing_mutex);
    if (g_timing)
        return *g_timing;
    return {std::chrono::seconds(TIMEOUT_SECONDS), FIRST_RETRY_WAIT};
}

bool is_fallback_model(std::string_view model) {
    return std::find(FALLBACK_MODELS.begin(), FALLBACK_MODELS.end(), model) !=
           FALLBACK_MODELS.end();
}

// A failure worth another try: the API may answer the same request later.
bool passing(const Failure& failure) {
    switch (failure.kind) {
        case Failure::Kind::no_connection:
        case Failure::Kind::timed_out:
            return true;
        case Failure::Kind::status:
            return failure.status == 429 || failure.status >= 500;
        case Failure::Kind::other:
            return false;
    }
    return false;
}

Failure from_https(const HttpsError& e) {
    Failure f;
    switch (e.kind()) {
        case HttpsErrorKind::connect:
        case HttpsErrorKind::transfer:
            f.kind = Failure::Kind::no_connection;
            break;
        case HttpsErrorKind::timed_out:
            f.kind = Failure::Kind::timed_out;
            break;
        default:
            f.kind = Failure::Kind::other;
            break;
    }
    f.error_text = core::logging::redact(e.what());
    return f;
}

// One answer that is not a failure, or the failure, after the retries.
struct Sent {
    std::optional<Reply> reply;  // the HTTPS reply of a 2xx answer
    std::string body;
    std::optional<Failure> failure;
};

Sent send_with_retries(Api& api, const Request& request) {
    std::chrono::milliseconds wait = api.retry_wait;
    for (int attempt = 0;; ++attempt) {
        Failure failure;
        try {
            connectors::Reply answer = api.http.send(request);
            if (answer.ok())
                return {Reply{}, std::move(answer.body), std::nullopt};
            failure.kind = Failure::Kind::status;
            failure.status = static_cast<int>(answer.status);
            failure.body = std::move(answer.body);
            failure.error_text = fmt::format("the API answered with status {}", answer.status);
        } catch (const HttpsError& e) {
            failure = from_https(e);
        }
        if (attempt >= RETRIES || !passing(failure))
            return {std::nullopt, {}, std::move(failure)};
        std::this_thread::sleep_for(wait);
        wait *= 2;
    }
}

Request base_request(const Api& api, std::string method, std::string url) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.header("x-api-key", api.key);
    request.header("anthropic-version", std::string(API_VERSION));
    request.secrets.push_back(api.key);
    request.max_reply_bytes = MAX_REPLY_BYTES;
    request.timeout = api.timeout;
    return request;
}

std::optional<int64_t> whole(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return static_cast<int64_t>(n);
        return std::nullopt;
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    return std::nullopt;
}

int64_t tokens(const Json& usage, const char* name) {
    if (!usage.is_object())
        return 0;
    const auto it = usage.find(name);
    // A count below nothing is no count.
    return it == usage.end() ? 0 : std::max<int64_t>(0, whole(*it).value_or(0));
}

const std::string* string_member(const Json& object, const char* name) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

template <typename E>
std::exception_ptr make(const std::string& sentence) {
    return std::make_exception_ptr(E(sentence));
}

}  // namespace

void set_timing_for_test(std::optional<Timing> value) {
    core::MutexLock lock(g_timing_mutex);
    g_timing = value;
}

std::string detail(const Failure& failure) {
    std::string out = failure.error_text;
    if (failure.kind == Failure::Kind::status) {
        if (const std::optional<Json> body = core::json::parse(failure.body);
            body && body->is_object()) {
            if (const auto error = body->find("error"); error != body->end()) {
                if (const std::string* message = string_member(*error, "message"))
                    out = *message;
            }
        }
    }
    return core::logging::redact(text::clean_remote_text(out, DETAIL_LIMIT));
}

std::exception_ptr plain(const Failure& failure, std::string_view model) {
    if (failure.kind == Failure::Kind::status) {
        const int status = failure.status;
        if (status == 401 || status == 403) {
            return make<KeyRejected>(
                "the Claude API did not accept the API key. Check it in the Anthropic Console, "
                "then run 'corvane ai enable' again.");
        }
        if (status == 404) {
            return make<NoSuchModel>(fmt::format(
                "the Claude API has no model called '{}'. Change 'model' in the [ai] section of "
                "the settings file.",
                text::cut(model, DETAIL_LIMIT)));
        }
        if (status == 429) {
            return make<Unavailable>(
                "the Claude API is limiting requests from this key. Documents not read yet are "
                "tried next time.");
        }
    }
    if (failure.kind == Failure::Kind::no_connection || failure.kind == Failure::Kind::timed_out) {
        return make<Unavailable>(
            "the Claude API could not be reached. Documents not read yet are tried next time.");
    }
    if (failure.kind == Failure::Kind::status) {
        if (failure.status >= 500) {
            return make<Unavailable>(fmt::format(
                "the Claude API had a problem (error {}). Documents not read yet are tried next "
                "time.",
                failure.status));
        }
        return make<ClaudeError>("the Claude API refused the request: " + detail(failure));
    }
    return make<ClaudeError>("the Claude API could not be used: " + detail(failure));
}

Reply read_reply(std::string_view body, std::string_view model) {
    const std::optional<Json> parsed = core::json::parse(body);
    if (!parsed || !parsed->is_object())
        throw ClaudeError("the Claude API could not be used: its answer could not be read.");
    Reply reply;
    if (auto it = parsed->find("content"); it != parsed->end() && it->is_array()) {
        for (const Json& block : *it) {
            const std::string* type = string_member(block, "type");
            if (!type || *type != "text")
                continue;
            if (const std::string* content = string_member(block, "text"))
                reply.text = *content;
            break;
        }
    }
    if (const std::string* stop = string_member(*parsed, "stop_reason"))
        reply.stop_reason = *stop;
    const std::string* answered = string_member(*parsed, "model");
    std::string named = answered ? text::clean_remote_text(*answered) : std::string();
    reply.model = !named.empty() ? named : std::string(model);
    if (auto it = parsed->find("usage"); it != parsed->end()) {
        reply.input_tokens = tokens(*it, "input_tokens");
        reply.output_tokens = tokens(*it, "output_tokens");
    }
    return reply;
}

ClaudeClient::ClaudeClient(std::shared_ptr<Api> api, std::string model)
    : m_api(std::move(api)), m_model(std::move(model)), m_fallback(is_fallback_model(m_model)) {}

void ClaudeClient::check() const {
    Request request =
        base_request(*m_api, "GET", m_api->base + "/v1/models/" + url_encode(m_model));
    Sent sent = send_with_retries(*m_api, request);
    if (sent.failure)
        std::rethrow_exception(plain(*sent.failure, m_model));
}

Reply ClaudeClient::ask(std::string_view system, std::string_view user, const Json& schema) {
    Json body = {
        {"model", m_model},
        {"max_tokens", MAX_TOKENS},
        {"system", std::string(system)},
        {"messages", Json::array({{{"role", "user"}, {"content", std::string(user)}}})},
        {"output_config", {{"format", {{"type", "json_schema"}, {"schema", schema}}}}},
    };
    if (m_fallback) {
        Json with_beta = body;
        with_beta["fallbacks"] = "default";
        Request request = base_request(*m_api, "POST", m_api->base + "/v1/messages");
        request.header("anthropic-beta", std::string(FALLBACK_BETA));
        request.json(with_beta);
        Sent sent = send_with_retries(*m_api, request);
        if (!sent.failure)
            return read_reply(sent.body, m_model);
        const Failure& failure = *sent.failure;
        const std::string explanation = detail(failure);
        const bool about_fallback =
            failure.kind == Failure::Kind::status && failure.status == 400 &&
            text::case_fold(explanation).find("fallback") != std::string::npos;
        if (!about_fallback)
            std::rethrow_exception(plain(failure, m_model));
        logger().warning("Declined requests will not be passed to another model: {}", explanation);
        m_fallback = false;
    }
    Request request = base_request(*m_api, "POST", m_api->base + "/v1/messages");
    request.json(body);
    Sent sent = send_with_retries(*m_api, request);
    if (sent.failure)
        std::rethrow_exception(plain(*sent.failure, m_model));
    return read_reply(sent.body, m_model);
}

bool has_key() {
    const std::optional<std::string> key = core::keychain::get(KEY);
    return key && !key->empty();
}

ClaudeClient open_client(const core::AppConfig& config) {
    const std::optional<std::string> key = core::keychain::get(KEY);
    if (!key || key->empty())
        throw ClaudeError(std::string(NO_KEY));
    return client_for_key(*key, config.ai.model);
}

ClaudeClient client_for_key(std::string_view key, std::string_view model) {
    core::logging::register_secret(key);
    const Timing t = timing();
    auto api = std::make_shared<Api>(
        Api{endpoints().claude_api, std::string(key), t.timeout, t.retry_wait, HttpsClient()});
    return ClaudeClient(std::move(api), std::string(model));
}

}  // namespace corvane::connectors::claude
