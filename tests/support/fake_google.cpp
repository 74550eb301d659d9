#include "support/fake_google.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "connectors/endpoints.hpp"
#include "connectors/https.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace corvane::test {

using core::json::Json;

namespace {

Scripted json_reply(const Json& body, int status = 200) {
    Scripted s;
    s.status = status;
    s.body = core::json::write(body);
    return s;
}

Scripted error_reply(int status, const std::string& error) {
    Json body = Json::object();
    body["error"] = error;
    return json_reply(body, status);
}

int hex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

std::string decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A1 ranges as the client sends them: 'Title'!A1, 'Title'!1:1,
// 'Title'!J2:J, 'Title'!A1:J.
struct Range {
    std::string title;
    int row0 = 0, col0 = 0;
    int row1 = -1, col1 = -1;  // inclusive; -1: to the end
};

int column_number(std::string_view letters) {
    int n = 0;
    for (char c : letters)
        n = n * 26 + (c - 'A' + 1);
    return n - 1;
}

std::optional<Range> parse_range(const std::string& text) {
    Range r;
    std::size_t bang;
    if (!text.empty() && text[0] == '\'') {
        std::size_t i = 1;
        while (i < text.size()) {
            if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                r.title += '\'';
                i += 2;
            } else if (text[i] == '\'') {
                break;
            } else {
                r.title += text[i++];
            }
        }
        bang = i + 1;
    } else {
        bang = text.find('!');
        r.title = text.substr(0, bang);
    }
    if (bang >= text.size() || text[bang] != '!')
        return std::nullopt;
    std::string cells = text.substr(bang + 1);
    auto corner = [](std::string_view c, int& row, int& col) {
        std::size_t i = 0;
        while (i < c.size() && c[i] >= 'A' && c[i] <= 'Z')
            ++i;
        col = i ? column_number(c.substr(0, i)) : -1;
        row = i < c.size() ? std::stoi(std::string(c.substr(i))) - 1 : -1;
    };
    std::size_t colon = cells.find(':');
    corner(cells.substr(0, colon), r.row0, r.col0);
    if (colon != std::string::npos) {
        corner(cells.substr(colon + 1), r.row1, r.col1);
    } else {
        r.row1 = r.row0;
        r.col1 = r.col0;
    }
    if (r.row0 < 0)
        r.row0 = 0;
    if (r.col0 < 0)
        r.col0 = 0;
    return r;
}

bool empty_cell(const Json& j) {
    return j.is_null() || (j.is_string() && j.get<std::string>().empty());
}

}  // namespace

FakeGoogle::FakeGoogle() {
    add_routes();
}
FakeGoogle::~FakeGoogle() = default;

void FakeGoogle::install() const {
    connectors::Endpoints e = connectors::public_endpoints();
    e.google_auth = m_https.base_url() + "/o/oauth2/auth";
    e.google_token = m_https.base_url() + "/token";
    e.google_revoke = m_https.base_url() + "/revoke";
    e.google_sheets = m_https.base_url();
    e.extra_ca = m_https.ca_file();
    connectors::set_endpoints_for_test(e);
}

std::string FakeGoogle::client_file_json() const {
    Json installed = Json::object();
    installed["client_id"] = CLIENT_ID;
    installed["project_id"] = "fake";
    installed["auth_uri"] = m_https.base_url() + "/o/oauth2/auth";
    installed["token_uri"] = m_https.base_url() + "/token";
    installed["client_secret"] = CLIENT_SECRET;
    installed["redirect_uris"] = Json::array({"http://localhost"});
    Json file = Json::object();
    file["installed"] = installed;
    return core::json::write(file);
}

std::filesystem::path FakeGoogle::write_client_file(const std::filesystem::path& folder) const {
    auto path = folder / "client.json";
    std::ofstream(path) << client_file_json();
    return path;
}

std::string FakeGoogle::play_browser(const std::string& sign_in_url, bool ipv6) {
    connectors::Request page;
    page.url = sign_in_url;
    connectors::Reply reply = connectors::send(page);
    if (reply.status != 200)
        return "sign-in page answered " + std::to_string(reply.status);
    // The loopback address: http://localhost:PORT/?...
    const std::string& to = reply.body;
    const std::string prefix = "http://localhost:";
    if (!to.starts_with(prefix))
        return "bad redirect " + to;
    std::size_t slash = to.find('/', prefix.size());
    int port = std::stoi(to.substr(prefix.size(), slash - prefix.size()));
    std::string target = to.substr(slash);

    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::string got;
    if (rc == 0) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

void FakeGoogle::add_routes() {
    m_https.route("GET", "/o/oauth2/auth", [this](const RecordedRequest& r) {
        std::lock_guard lock(m_mutex);
        auto redirect = r.query("redirect_uri").value_or("");
        if (r.query("client_id") != CLIENT_ID || !redirect.starts_with("http://localhost:") ||
            r.query("code_challenge_method") != "S256" ||
            r.query("code_challenge").value_or("").size() != 43 ||
            r.query("response_type") != "code" || !r.query("state"))
            return error_reply(400, "invalid_request");
        std::string state = connectors::url_encode(*r.query("state"));
        Scripted s;
        s.content_type = "text/plain";
        if (consent_error) {
            s.body = redirect + "?error=" + *consent_error + "&state=" + state;
            return s;
        }
        std::string code = "4/fake-code-" + std::to_string(++m_serial);
        m_challenges[code] = *r.query("code_challenge");
        m_redirects[code] = redirect;
        s.body = redirect + "?state=" + state + "&code=" + connectors::url_encode(code) +
                 "&scope=" + connectors::url_encode(granted_scope);
        return s;
    });
    m_https.route("POST", "/token", [this](const RecordedRequest& r) {
        std::lock_guard lock(m_mutex);
        if (r.form("client_id") != CLIENT_ID || r.form("client_secret") != CLIENT_SECRET)
            return error_reply(401, "invalid_client");
        Json body = Json::object();
        body["token_type"] = "Bearer";
        body["expires_in"] = 3599;
        if (r.form("grant_type") == "authorization_code") {
            auto code = r.form("code").value_or("");
            auto challenge = m_challenges.find(code);
            if (challenge == m_challenges.end() || r.form("redirect_uri") != m_redirects[code])
                return error_reply(400, "invalid_grant");
            std::string verifier = r.form("code_verifier").value_or("");
            if (core::base64::encode_url(core::crypto::sha256(verifier)) != challenge->second)
                return error_reply(400, "invalid_grant");
            m_challenges.erase(challenge);
            body["access_token"] = "ya29.fake-access-" + std::to_string(++m_serial);
            body["scope"] = granted_scope;
            if (give_refresh_token) {
                std::string refresh = "1//fake-refresh-" + std::to_string(++m_serial);
                refresh_tokens.insert(refresh);
                body["refresh_token"] = refresh;
            }
            return json_reply(body);
        }
        if (r.form("grant_type") == "refresh_token") {
            if (!refresh_tokens.count(r.form("refresh_token").value_or("")))
                return error_reply(400, "invalid_grant");
            body["access_token"] = "ya29.fake-access-" + std::to_string(++m_serial);
            body["scope"] = r.form("scope").value_or(granted_scope);
            return json_reply(body);
        }
        return error_reply(400, "unsupported_grant_type");
    });
    m_https.route("POST", "/revoke", [this](const RecordedRequest& r) {
        std::lock_guard lock(m_mutex);
        revoked.push_back(r.form("token").value_or(""));
        refresh_tokens.erase(revoked.back());
        return json_reply(Json::object());
    });

    auto sheets = [this](const RecordedRequest& r) -> Scripted {
        std::lock_guard lock(m_mutex);
        ++sheets_requests;
        if (fail_times > 0) {
            --fail_times;
            return error_reply(fail_status, "failure");
        }
        if (stall_times > 0) {
            --stall_times;
            Scripted s = json_reply(Json::object());
            s.shape = Scripted::Shape::stall;
            return s;
        }
        if (!r.header("authorization").value_or("").starts_with("Bearer ya29.fake-access-"))
            return error_reply(401, "unauthenticated");
        std::string raw = r.target.substr(0, r.target.find('?'));
        std::string rest = raw.substr(std::string("/v4/spreadsheets").size());
        Json body = r.body.empty() ? Json::object() : core::json::parse(r.body).value_or(Json());
        if (rest.empty() && r.method == "POST") {
            // Shaped like Google's ids, which the settings check.
            std::string id = "fake-sheet-" + std::to_string(++m_serial);
            Book book;
            book.title = body["properties"]["title"].get<std::string>();
            Json sheets_out = Json::array();
            for (const Json& sheet : body["sheets"]) {
                Tab tab{m_next_tab++, sheet["properties"]["title"].get<std::string>(), {}};
                Json p = Json::object();
                p["properties"]["sheetId"] = tab.id;
                sheets_out.push_back(p);
                book.tabs.push_back(tab);
            }
            books[id] = book;
            Json out = Json::object();
            out["spreadsheetId"] = id;
            out["spreadsheetUrl"] = "https://docs.google.com/spreadsheets/d/" + id + "/edit";
            out["sheets"] = sheets_out;
            return json_reply(out);
        }
        rest = rest.substr(1);  // the "/"
        std::string id_part = rest.substr(0, rest.find('/'));
        std::string action;
        if (std::size_t colon = id_part.find(':');
            colon != std::string::npos && rest.find('/') == std::string::npos) {
            action = id_part.substr(colon + 1);
            id_part = id_part.substr(0, colon);
        }
        std::string id = decode(id_part);
        auto book = books.find(id);
        if (book == books.end())
            return error_reply(404, "not found");
        if (rest.find("/values/") == std::string::npos) {
            if (action == "batchUpdate") {
                Json replies = Json::array();
                for (const Json& request : body["requests"]) {
                    book->second.batch_requests.push_back(request);
                    if (request.contains("addSheet")) {
                        Tab tab{m_next_tab++,
                                request["addSheet"]["properties"]["title"].get<std::string>(),
                                {}};
                        book->second.tabs.push_back(tab);
                        Json reply = Json::object();
                        reply["addSheet"]["properties"]["sheetId"] = tab.id;
                        reply["addSheet"]["properties"]["title"] = tab.title;
                        replies.push_back(reply);
                    } else {
                        replies.push_back(Json::object());
                    }
                }
                Json out = Json::object();
                out["spreadsheetId"] = id;
                out["replies"] = replies;
                return json_reply(out);
            }
            Json sheets_out = Json::array();
            for (const Tab& tab : book->second.tabs) {
                Json p = Json::object();
                p["properties"]["sheetId"] = tab.id;
                p["properties"]["title"] = tab.title;
                sheets_out.push_back(p);
            }
            Json out = Json::object();
            out["sheets"] = sheets_out;
            return json_reply(out);
        }
        std::string range_part = rest.substr(rest.find("/values/") + 8);
        bool appending = range_part.ends_with(":append");
        if (appending)
            range_part.resize(range_part.size() - 7);
        auto range = parse_range(decode(range_part));
        if (!range)
            return error_reply(400, "bad range");
        Tab* tab = nullptr;
        for (Tab& t : book->second.tabs)
            if (t.title == range->title)
                tab = &t;
        if (!tab)
            return error_reply(400, "Unable to parse range");
        auto& cells = tab->cells;
        if (r.method == "GET") {
            Json values = Json::array();
            int last_row = range->row1 < 0 ? static_cast<int>(cells.size()) - 1 : range->row1;
            for (int row = range->row0; row <= last_row && row < static_cast<int>(cells.size());
                 ++row) {
                Json out_row = Json::array();
                int last_col =
                    range->col1 < 0 ? static_cast<int>(cells[row].size()) - 1 : range->col1;
                for (int col = range->col0;
                     col <= last_col && col < static_cast<int>(cells[row].size()); ++col)
                    out_row.push_back(cells[row][col].is_null() ? Json("") : cells[row][col]);
                while (!out_row.empty() && empty_cell(out_row.back()))
                    out_row.erase(out_row.end() - 1);
                values.push_back(out_row);
            }
            while (!values.empty() && values.back().empty())
                values.erase(values.end() - 1);
            Json out = Json::object();
            out["range"] = range->title;
            if (!values.empty())
                out["values"] = values;
            return json_reply(out);
        }
        int start_row = range->row0;
        if (appending) {
            start_row = static_cast<int>(cells.size());
            while (start_row > 0 && std::all_of(cells[start_row - 1].begin(),
                                                cells[start_row - 1].end(), empty_cell))
                --start_row;
        }
        int row = start_row;
        for (const Json& values_row : body["values"]) {
            if (static_cast<int>(cells.size()) <= row)
                cells.resize(row + 1);
            int col = range->col0;
            for (const Json& v : values_row) {
                if (static_cast<int>(cells[row].size()) <= col)
                    cells[row].resize(col + 1);
                if (!v.is_null())
                    cells[row][col] = v;
                ++col;
            }
            ++row;
        }
        Json out = Json::object();
        out["spreadsheetId"] = id;
        return json_reply(out);
    };
    for (const char* method : {"GET", "POST", "PUT"})
        m_https.route_prefix(method, "/v4/spreadsheets", sheets);
}

}  // namespace corvane::test
