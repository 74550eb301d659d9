#include "app/server.hpp"
#include "app/server_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/logging.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"

namespace corvane::app {

namespace {

const core::logging::Logger& server_log() {
    static const core::logging::Logger logger = core::logging::logger("app.server");
    return logger;
}

// Compares without regard to ASCII case, as header names require. The cast to unsigned char
// matters, since std::tolower is undefined for negative values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// 32 random bytes in base64's URL alphabet, so the result can stand in the start URL and in the
// cookie without escaping.
std::string fresh_secret() {
    return core::base64::encode_url(core::crypto::random_bytes(32), false);
}

// Percent escapes (and "+" as a space when `form`); a "%" not followed by
// two hex digits stays as it is. Bytes that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text, bool form) {
    std::string out = core::text::percent_decode_lenient(text, form);
    return core::text::is_valid_utf8(out) ? out : core::text::make_valid_utf8(out);
}

// "a=1&a=2&b" gives a the values "1" and "2", and b one empty value. Fields are split before they
// are decoded, so an escaped "%26" stays inside its value.
Query parse_query(std::string_view text) {
    Query query;
    std::size_t start = 0;
    while (start <= text.size()) {
        // When no "&" is left, npos is cut down to the text's size; start then moves past the end
        // and the loop stops.
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view field = text.substr(start, end - start);
        if (!field.empty()) {
            const std::size_t eq = field.find('=');
            const std::string name = percent_decode(field.substr(0, eq), true);
            const std::string value = eq == std::string_view::npos
                                          ? std::string()
                                          : percent_decode(field.substr(eq + 1), true);
            query[name].push_back(value);
        }
        start = end + 1;
    }
    return query;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Visible ASCII without the separators. Bytes from 0x80 up are refused as well, which needs the
// unsigned value, as char may be signed.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The value of the first cookie called `name`; none when absent or when the
// header does not read as "name=value" pairs separated by ";".
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start <= header.size()) {
        const std::size_t end = std::min(header.find(';', start), header.size());
        const std::string_view pair = trim(header.substr(start, end - start));
        start = end + 1;
        // Empty pairs are allowed, so a trailing ";" does no harm.
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        // One unreadable pair spoils the whole header, even after the wanted cookie was found:
        // "a=1; b" gives none for a.
        if (eq == std::string_view::npos || eq == 0)
            return std::nullopt;
        const std::string_view key = trim(pair.substr(0, eq));
        std::string_view value = trim(pair.substr(eq + 1));
        if (key.empty() || !std::all_of(key.begin(), key.end(), is_token_char))
            return std::nullopt;
        // One pair of surrounding quotes is dropped, so "x" in quotes equals a bare x. A quote
        // still left inside makes the header unreadable.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.find('"') != std::string_view::npos)
            return std::nullopt;
        if (!found && key == name)
            found = std::string(value);
    }
    return found;
}

// What the declared length means for the reader: none stands for no body to read, a length of zero
// included, and only ok comes with a length to use.
enum class Length { none, ok, unreadable, too_large };

// Content-Length: missing or empty counts as 0; otherwise a whole number
// (a sign and digits) from 0 to MAX_BODY_BYTES.
Length body_length(const Headers& headers, std::size_t& length) {
    length = 0;
    // Two Content-Length fields are unreadable even when they agree, because the body's end must
    // not depend on which one is believed.
    if (headers.count("Content-Length") > 1)
        return Length::unreadable;
    const std::string raw = headers.get("Content-Length").value_or("");
    std::string_view text = trim(raw);
    if (text.empty())
        return Length::none;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Length::unreadable;
    // Leading zeros do not count towards the size: "000123" leaves "123", and "000" leaves
    // nothing, which reads as no body. This holds for "-0" too, since the sign is judged only
    // afterwards.
    const std::string_view digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (digits.empty())
        return Length::none;
    // The digit count is tested before the conversion, so std::stoul sees at most 9999999 and
    // cannot overflow.
    if (negative || digits.size() > 7)
        return Length::too_large;
    length = std::stoul(std::string(digits));
    return length > MAX_BODY_BYTES ? Length::too_large : Length::ok;
}

// A status not listed gets an empty reason, which HTTP/1.1 permits; the number alone carries the
// meaning.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Content Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

}  // namespace

// --- Request and answers ---------------------------------------------------

void Headers::add(std::string name, std::string value) {
    m_fields.emplace_back(std::move(name), std::move(value));
}

// The first field with that name wins. Callers for whom a repeated field would be ambiguous check
// count() as well.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : m_fields)
        if (same_name(key, name))
            return value;
    return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        m_fields.begin(), m_fields.end(), [&](const auto& f) { return same_name(f.first, name); }));
}

// No body and a bad body are kept apart: an empty one gives nothing, while one that does not parse
// throws BadRequest.
std::optional<core::json::Json> Request::json() const {
    if (body.empty())
        return std::nullopt;
    auto value = core::json::parse(body);
    if (!value)
        throw BadRequest(UNREADABLE);
    return value;
}

std::optional<std::string> Request::first(std::string_view name) const {
    const auto it = query.find(name);
    if (it == query.end() || it->second.empty())
        return std::nullopt;
    return it->second.front();
}

Response json_response(const core::json::Json& data, int status) {
    Response response;
    response.status = status;
    response.body = core::json::write(data);
    response.content_type = JSON_TYPE;
    // write_answer sees this field and then leaves out its own "no-cache".
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

Response error_response(int status, std::string_view message) {
    core::json::Json data = core::json::Json::object();
    data["error"] = std::string(message);
    return json_response(data, status);
}

// The same answer for a wrong host, session, origin or start key, so it does not tell which check
// failed.
Response refusal() {
    Response response;
    response.status = 403;
    response.body = REFUSAL;
    return response;
}

Route route(std::string method, std::string_view pattern, Handler handler) {
    // The anchors make the pattern cover the whole path. The inner group keeps a top-level "|"
    // between them, and being non-capturing it leaves the group numbers that handlers use
    // unchanged.
    auto regex = std::make_shared<const core::Regex>("\\A(?:" + std::string(pattern) + ")\\z");
    return Route{std::move(method), std::move(regex), std::move(handler)};
}

std::string write_answer(const Response& response, bool head, bool close) {
    std::string out;
    out.reserve(512 + (head ? 0 : response.body.size()));
    out += fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
    const auto field = [&](std::string_view name, std::string_view value) {
        out.append(name).append(": ").append(value).append("\r\n");
    };
    field("Content-Type", response.content_type);
    // The length is that of the full body even for HEAD, where the body itself is left out, as
    // HTTP expects.
    field("Content-Length", std::to_string(response.body.size()));
    for (const auto& [name, value] : SECURITY_HEADERS)
        field(name, value);
    bool cache_control = false;
    for (const auto& [name, value] : response.headers) {
        field(name, value);
        cache_control = cache_control || same_name(name, "Cache-Control");
    }
    // Added only when the response brought no Cache-Control, so the field is not sent twice with
    // differing values.
    if (!cache_control)
        field("Cache-Control", "no-cache");
    if (close)
        field("Connection", "close");
    out += "\r\n";
    if (!head)
        out += response.body;
    return out;
}

// --- Application -----------------------------------------------------------

Application::Application(Parts parts)
    : m_routes(std::move(parts.routes)),
      m_files(std::move(parts.files)),
      m_page_filter(std::move(parts.page_filter)),
      m_around(std::move(parts.around)),
      m_client_check(std::move(parts.client_check)),
      m_session_token(parts.session_token ? std::move(*parts.session_token) : fresh_secret()),
      m_start_key(parts.start_key ? std::move(*parts.start_key) : fresh_secret()) {}

// 0 means "not set yet", so it cannot be a port. The exchange succeeds only from 0, which makes a
// second call throw, even when two threads race.
void Application::set_port(int port) {
    int unset = 0;
    if (port <= 0 || !m_port.compare_exchange_strong(unset, port))
        throw std::logic_error("the app's port is written once");
}

std::optional<int> Application::port() const {
    const int port = m_port.load();
    if (port == 0)
        return std::nullopt;
    return port;
}

std::string Application::host() const {
    const auto p = port();
    return p ? "127.0.0.1:" + std::to_string(*p) : std::string();
}

std::string Application::origin() const {
    const auto p = port();
    return p ? "http://" + host() : std::string();
}

// Gives a copy taken under the lock, or nothing once the key has been spent.
std::optional<std::string> Application::start_key() const {
    core::MutexLock lock(m_key_mutex);
    return m_start_key;
}

// Turns every exception into a 500 answer, so the caller always gets a response. The detail of a
// std::exception goes to the log and not into the answer.
Response Application::answer(const Incoming& incoming, const BodyReader& read_body) const {
    std::optional<Response> response;
    try {
        if (m_around) {
            // The scope must run the function before it returns, as the result is read right
            // after. One that returns without running it ends as a 500.
            m_around([&] { response = pipeline(incoming, read_body); });
            if (!response)
                throw std::logic_error("the request's scope did not run it");
        } else {
            response = pipeline(incoming, read_body);
        }
    } catch (const std::exception& e) {
        server_log().exception("The app could not answer a request", e);
        response = error_response(500, WENT_WRONG);
    } catch (...) {
        server_log().error("The app could not answer a request");
        response = error_response(500, WENT_WRONG);
    }
    return std::move(*response);
}

bool Application::has_session(const Headers& headers) const {
    // Several Cookie fields are joined as if they were one: "a=1" and "b=2" read as "a=1; b=2". An
    // unreadable pair in one field therefore spoils the others too.
    std::string joined;
    for (const auto& [name, value] : headers.all()) {
        if (!same_name(name, "Cookie"))
            continue;
        if (!joined.empty())
            joined += "; ";
        joined += value;
    }
    const auto token = cookie_value(joined, COOKIE);
    // The comparison takes constant time, so its duration does not reveal how much of an offered
    // token was right.
    return token && core::crypto::equal_constant_time(*token, m_session_token);
}

Response Application::start_exchange(std::string_view method, std::string_view query_string) const {
    const Query query = parse_query(query_string);
    const auto it = query.find("key");
    const std::string offered =
        it == query.end() || it->second.empty() ? std::string() : it->second.front();
    {
        // Comparing and spending the key happen under one lock, so two requests with the same key
        // cannot both get the cookie. A wrong key or another method, HEAD included, leaves the key
        // unspent.
        core::MutexLock lock(m_key_mutex);
        if (method != "GET" || !m_start_key ||
            !core::crypto::equal_constant_time(offered, *m_start_key))
            return refusal();
        // Wiped before the reset, because releasing a string does not clear its memory.
        core::crypto::wipe(*m_start_key);
        m_start_key.reset();
    }
    Response response;
    // The redirect takes the browser from the address that holds the key to "/", and the cookie
    // travels with it.
    response.status = 303;
    response.headers.emplace_back("Location", "/");
    response.headers.emplace_back("Set-Cookie", std::string(COOKIE) + "=" + m_session_token +
                                                    "; Path=/; HttpOnly; SameSite=Strict");
    return response;
}

// The order of the checks matters: host, start key, session, origin, client check, and only then
// routes and files. No body is read and no handler runs before all of the checks that apply have
// passed.
Response Application::pipeline(const Incoming& raw, const BodyReader& read_body) const {
    const std::string expected_host = host();
    // A page reached under another host name that resolves to this machine sends that name and is
    // refused here. An empty expected host, before the port is set, refuses everything.
    if (expected_host.empty() || raw.headers.count("Host") != 1 ||
        raw.headers.get("Host") != expected_host)
        return refusal();

    Request request;
    request.method = raw.method.empty() ? "GET" : raw.method;
    request.path = raw.path.empty() ? "/" : raw.path;
    const bool reading = request.method == "GET" || request.method == "HEAD";

    // Must come before the session check, since a browser that starts has no cookie yet.
    if (request.path == "/start")
        return start_exchange(request.method, raw.query_string);
    if (!has_session(raw.headers))
        return refusal();
    // Methods other than GET and HEAD can change things, so they must also name this app as their
    // one origin.
    if (!reading && (raw.headers.count("Origin") != 1 || raw.headers.get("Origin") != origin()))
        return refusal();

    const bool api = request.path.rfind("/api/", 0) == 0;
    request.query = parse_query(raw.query_string);
    if (api && m_client_check) {
        if (auto refused = m_client_check(request.method, raw.headers, request.query))
            return std::move(*refused);
    }

    // The first route that fits wins, so their order counts. HEAD is served by GET routes;
    // write_answer later drops the body.
    for (const Route& r : m_routes) {
        if (r.method != request.method && !(request.method == "HEAD" && r.method == "GET"))
            continue;
        auto match = r.pattern->search(request.path);
        if (!match)
            continue;
        // Only BadRequest becomes a 400 here, whether from reading the body or from the handler.
        // Other exceptions go on to answer(), which makes them a 500.
        try {
            // The body is read only once a route has matched. A GET or HEAD body is left unread,
            // which later closes the connection.
            if (!reading) {
                std::size_t length = 0;
                switch (body_length(raw.headers, length)) {
                    case Length::unreadable:
                        throw BadRequest(UNREADABLE);
                    case Length::too_large:
                        throw BadRequest(TOO_LARGE);
                    case Length::none:
                        break;
                    case Length::ok:
                        request.body = read_body(length);
                        break;
                }
            }
            match->subject = request.path;
            return r.handler(request, *match);
        } catch (const BadRequest& e) {
            return error_response(400, e.what());
        }
    }

    // Routes come before files. The path is looked up whole among the files held in memory, and
    // the page filter changes only the start page.
    if (reading) {
        const bool start_page = request.path == "/" || request.path == "/index.html";
        const auto file = m_files.find(start_page ? std::string_view("/index.html") : request.path);
        if (file != m_files.end()) {
            Response response;
            response.content_type = file->second.content_type;
            response.body =
                start_page && m_page_filter ? m_page_filter(file->second.body) : file->second.body;
            return response;
        }
    }
    // A known path with the wrong method ends here as well: it gets 404, not 405.
    if (api)
        return error_response(404, NOTHING_HERE);
    Response response;
    response.status = 404;
    response.body = NOT_FOUND;
    return response;
}

// --- One request the server's engine read ------------------------------

Answered answer_read_request(const Application& application, std::string_view method,
                             std::string_view target, std::string_view version, Headers headers,
                             const BodyReader& read_body) {
    Incoming incoming;
    incoming.method = std::string(method);
    // The target is split before decoding, so "%3F" stays part of the path. The query stays raw,
    // because parse_query decodes it field by field.
    const std::size_t mark = target.find('?');
    incoming.path = percent_decode(target.substr(0, mark), false);
    if (mark != std::string_view::npos)
        incoming.query_string = std::string(target.substr(mark + 1));
    incoming.headers = std::move(headers);

    bool body_read = false;
    // The flag is set only after the reader returns. If it throws, the body counts as unread and
    // the connection closes.
    const BodyReader read = [&](std::size_t length) {
        std::string body = read_body(length);
        body_read = true;
        return body;
    };
    const Response response = application.answer(incoming, read);

    // A body left unread (or one whose end cannot be known) would be taken
    // for the next request: such a connection is closed.
    std::size_t length = 0;
    const Length declared = body_length(incoming.headers, length);
    // A POST refused for its session with 20 bytes declared leaves those 20 bytes in the stream,
    // so unread becomes true. A request without a body does not set it.
    const bool unread = !body_read && (declared == Length::ok || declared == Length::unreadable ||
                                       declared == Length::too_large);
    Answered answered;
    // Transfer-Encoding closes the connection in any case, as bodies are read here by
    // Content-Length alone.
    answered.close = unread || incoming.headers.get("Transfer-Encoding") ||
                     same_name(incoming.headers.get("Connection").value_or(""), "close") ||
                     version != "HTTP/1.1";
    answered.bytes = write_answer(response, method == "HEAD", answered.close);
    return answered;
}

// --- AppServer ---------------------------------------------------------------

AppServer::AppServer(const std::shared_ptr<Application>& application) {
    if (!application)
        throw std::invalid_argument("AppServer needs an application");
    m_engine.reset(corvane_server_open(application, m_port));
    // The port has to be set before the start URL is built, since origin() is empty until then. As
    // it can be set only once, an Application serves a single AppServer.
    application->set_port(m_port);
    m_start_url = application->origin() + "/start?key=" + application->start_key().value_or("");
}

AppServer::~AppServer() {
    // Joins the thread first; destroying a std::thread that is still joinable would end the
    // program.
    stop();
}

void AppServer::Release::operator()(ServerEngine* engine) const noexcept {
    corvane_server_release(engine);
}

void AppServer::start() {
    // A second call while the thread has not been joined does nothing.
    if (m_thread.joinable())
        return;
    // The thread holds a bare pointer to the engine, which stays valid because stop() joins the
    // thread before the engine is released.
    m_thread = std::thread([engine = m_engine.get()] {
        // Linux allows 15 characters for a thread name; this one has 11.
        pthread_setname_np(pthread_self(), "corvane-app");
        corvane_server_serve(engine);
    });
}

// Close comes first so that the serving thread can end, then the join, and the drain only when
// that thread is gone. The destructor calls this again after an explicit stop, so the engine's
// close and drain must bear repeating. Not to be called on the serving thread, which cannot join
// itself.
void AppServer::stop() {
    if (!m_engine)
        return;
    corvane_server_close(m_engine.get());
    if (m_thread.joinable())
        m_thread.join();
    corvane_server_drain(m_engine.get());
}

}  // namespace corvane::app
