#include "support/google_console.hpp"

#include <mutex>

#include "connectors/endpoints.hpp"
#include "store/sheets.hpp"

namespace corvane::test {

std::string google_environment(FakeGoogle& google) {
    connectors::Endpoints e = connectors::public_endpoints();
    const std::string base = google.https().base_url();
    e.google_auth = base + "/o/oauth2/auth";
    e.google_token = base + "/token";
    e.google_revoke = base + "/revoke";
    e.google_sheets = base;
    e.extra_ca = google.https().ca_file();
    return endpoints_environment(e);
}

std::string save_google_sign_in(FakeGoogle& google, const core::AppConfig& config) {
    static int serial = 0;
    const std::string token = "1//fake-saved-refresh-" + std::to_string(++serial);
    {
        std::lock_guard lock(google.mutex());
        google.refresh_tokens.insert(token);
    }
    store::sheets::connect(config,
                           [&token](const core::json::Json&, const std::vector<std::string>& scopes,
                                    const store::sheets::SignInOptions&) {
                               store::sheets::Grant grant;
                               grant.refresh_token = token;
                               grant.access_token = "ya29.unused";
                               grant.scopes = scopes;
                               return grant;
                           });
    return token;
}

}  // namespace corvane::test
