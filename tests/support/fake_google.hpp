#pragma once
// A fake of Google's sign-in, token, revocation and Sheets v4 services as
// routes on a FakeHttps, over an in-memory model of spreadsheets that tests
// read, rearrange or make fail. Its addresses reach the code only through
// the endpoint seam (install()) and the client file it writes.
//
// The sign-in page checks the client id, the redirect address and the S256
// challenge, and answers 200 with the address the browser would be sent on
// to (the loopback listener, with code and state) as its body;
// play_browser() follows it like a browser would.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_https.hpp"

namespace corvane::test {

class FakeGoogle {
public:
    FakeGoogle();
    ~FakeGoogle();

    FakeHttps& https() { return m_https; }
    // Points the program at this fake (sign-in, token, revocation, Sheets)
    // and trusts its authority; reset_endpoints_for_test() undoes it.
    void install() const;
    // A Desktop-app client file naming this fake's sign-in and token pages.
    std::string client_file_json() const;
    std::filesystem::path write_client_file(const std::filesystem::path& folder) const;

    // Follows the sign-in address like a browser: asks the fake's page, then
    // the loopback address it sends the browser to, over ::1 when `ipv6`.
    // Gives the listener's status line ("" when it did not answer).
    std::string play_browser(const std::string& sign_in_url, bool ipv6 = false);

    static constexpr const char* CLIENT_ID = "fake-client.apps.googleusercontent.com";
    static constexpr const char* CLIENT_SECRET = "fake-client-secret-value";

    struct Tab {
        int64_t id = 0;
        std::string title;
        std::vector<std::vector<core::json::Json>> cells;  // row by row
    };
    struct Book {
        std::string title;
        std::vector<Tab> tabs;
        std::vector<core::json::Json> batch_requests;  // every batchUpdate request received
    };

    // Everything below is guarded by mutex(); lock it around reads and
    // changes while a request may be running.
    std::mutex& mutex() { return m_mutex; }
    // How the consent page answers: the scope granted, whether a refresh
    // token comes back, or an error sent back to the listener instead.
    std::string granted_scope = "https://www.googleapis.com/auth/drive.file";
    bool give_refresh_token = true;
    std::optional<std::string> consent_error;
    std::set<std::string> refresh_tokens;  // accepted by the refresh grant
    std::vector<std::string> revoked;
    std::map<std::string, Book> books;  // by spreadsheet id
    // The next `fail_times` Sheets requests answer `fail_status`.
    int fail_status = 0;
    int fail_times = 0;
    // The next `stall_times` Sheets requests get headers and then nothing.
    int stall_times = 0;
    int sheets_requests = 0;

private:
    FakeHttps m_https;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_challenges;  // code -> challenge
    std::map<std::string, std::string> m_redirects;   // code -> redirect_uri
    int m_serial = 0;
    int64_t m_next_tab = 100;

    void add_routes();
};

}  // namespace corvane::test
