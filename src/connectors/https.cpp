#include "connectors/https.hpp"

#include "connectors/https_curl.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace corvane::connectors {

namespace {

bool is_https(std::string_view url) {
    return url.size() > 8 && core::text::ascii_lower(url.substr(0, 8)) == "https://";
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos ||
           s.find('\0') != std::string_view::npos;
}

// Header values that carry credentials are secrets whether or not the
// caller listed them.
void register_header_secrets(const Fields& headers) {
    for (const auto& [name, value] : headers) {
        std::string lower = core::text::ascii_lower(name);
        if (lower == "authorization") {
            std::size_t space = value.find(' ');
            core::logging::register_secret(space == std::string::npos ? value
                                                                      : value.substr(space + 1));
        } else if (lower == "x-api-key") {
            core::logging::register_secret(value);
        }
    }
}

}  // namespace

std::string form_encode(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += core::text::percent_encode(name, true);
        out += '=';
        out += core::text::percent_encode(value, true);
    }
    return out;
}

std::string url_encode(std::string_view text) {
    return core::text::percent_encode(text);
}

Request& Request::form(const Fields& fields) {
    body = form_encode(fields);
    return header("Content-Type", "application/x-www-form-urlencoded");
}

Request& Request::json(const core::json::Json& value) {
    body = core::json::write(value);
    return header("Content-Type", "application/json");
}

Request& Request::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

std::optional<std::string> Reply::header(std::string_view name) const {
    std::string lower = core::text::ascii_lower(name);
    for (const auto& [n, v] : headers)
        if (n == lower)
            return v;
    return std::nullopt;
}

HttpsError::HttpsError(HttpsErrorKind kind, const std::string& description, long status)
    : std::runtime_error(core::logging::redact(description)), m_kind(kind), m_status(status) {}

// The session lives in the curl part (https_curl.cpp), loaded on first use.
struct HttpsClient::Handle {
    CurlSession* session = nullptr;
    explicit Handle(CurlSession* opened) : session(opened) {}
    ~Handle() { corvane_https_close(session); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

const char* https_error_text(HttpsErrorKind kind) {
    switch (kind) {
        case HttpsErrorKind::bad_address:
            return "not an https address";
        case HttpsErrorKind::connect:
            return "could not connect";
        case HttpsErrorKind::certificate:
            return "the server's certificate could not be verified";
        case HttpsErrorKind::timed_out:
            return "timed out";
        case HttpsErrorKind::too_large:
            return "the answer was too large";
        case HttpsErrorKind::redirect:
            return "the server answered with a redirect, which is not followed";
        case HttpsErrorKind::transfer:
            return "the connection broke off";
        case HttpsErrorKind::not_http:
            return "the server's answer was not HTTP";
        case HttpsErrorKind::headers_too_large:
            return "the answer's headers were too large";
    }
    return "failed";
}

HttpsClient::HttpsClient() : m_handle(std::make_unique<Handle>(corvane_https_open())) {}

HttpsClient::~HttpsClient() = default;
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;

Reply HttpsClient::send(const Request& request) {
    if (!is_https(request.url))
        throw HttpsError(HttpsErrorKind::bad_address,
                         https_error_text(HttpsErrorKind::bad_address));
    if (has_line_break(request.url) || has_line_break(request.method))
        throw std::invalid_argument("a request address or method holds a line break");
    for (const auto& [name, value] : request.headers)
        if (has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
            throw std::invalid_argument("a request header holds a line break or colon");

    for (const auto& secret : request.secrets)
        core::logging::register_secret(secret);
    register_header_secrets(request.headers);

    Reply reply;
    corvane_https_send(m_handle->session, request, reply);
    return reply;
}

Reply send(const Request& request) {
    HttpsClient client;
    return client.send(request);
}

}  // namespace corvane::connectors
