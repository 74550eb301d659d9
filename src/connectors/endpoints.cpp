#include "connectors/endpoints.hpp"

#include <cstdlib>

#include "core/json.hpp"
#include "core/mutex.hpp"

namespace corvane::connectors {

namespace {

core::Mutex g_mutex;
std::optional<Endpoints> g_endpoints GUARDED_BY(g_mutex);  // none: not yet chosen

Endpoints starting_endpoints() {
    if (auto seam = endpoints_from_environment())
        return *seam;
    return public_endpoints();
}

}  // namespace

Endpoints public_endpoints() {
    Endpoints e;
    e.microsoft_authorize = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
    e.microsoft_token = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
    e.claude_api = "https://api.anthropic.com";
    e.google_auth = "https://accounts.google.com/o/oauth2/auth";
    e.google_token = "https://oauth2.googleapis.com/token";
    e.google_revoke = "https://oauth2.googleapis.com/revoke";
    e.google_sheets = "https://sheets.googleapis.com";
    e.update_feed = std::string(CORVANE_MAKER_URL) + "/veltrane/latest.json";
    return e;
}

Endpoints endpoints() {
    core::MutexLock lock(g_mutex);
    if (!g_endpoints)
        g_endpoints = starting_endpoints();
    return *g_endpoints;
}

void set_endpoints_for_test(const Endpoints& endpoints) {
    core::MutexLock lock(g_mutex);
    g_endpoints = endpoints;
}

void reset_endpoints_for_test() {
    core::MutexLock lock(g_mutex);
    g_endpoints = starting_endpoints();
}

std::optional<Endpoints> endpoints_from_environment() {
#ifdef CORVANE_TEST_SEAMS
    const char* text = std::getenv(TEST_ENDPOINTS_VARIABLE);
    if (!text || !*text)
        return std::nullopt;
    auto parsed = core::json::parse(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    Endpoints e = public_endpoints();
    struct Field {
        const char* name;
        std::string Endpoints::*member;
    };
    static const Field FIELDS[] = {
        {"microsoft_authorize", &Endpoints::microsoft_authorize},
        {"microsoft_token", &Endpoints::microsoft_token},
        {"claude_api", &Endpoints::claude_api},
        {"google_auth", &Endpoints::google_auth},
        {"google_token", &Endpoints::google_token},
        {"google_revoke", &Endpoints::google_revoke},
        {"google_sheets", &Endpoints::google_sheets},
        {"update_feed", &Endpoints::update_feed},
        {"microsoft_application_id", &Endpoints::microsoft_application_id},
    };
    for (const auto& [key, value] : parsed->items()) {
        if (!value.is_string())
            return std::nullopt;
        if (key == "extra_ca") {
            e.extra_ca = std::filesystem::path(value.get<std::string>());
            continue;
        }
        bool known = false;
        for (const Field& f : FIELDS) {
            if (key == f.name) {
                e.*f.member = value.get<std::string>();
                known = true;
            }
        }
        if (!known)
            return std::nullopt;
    }
    return e;
#else
    return std::nullopt;
#endif
}

}  // namespace corvane::connectors
