// The console's forms of its parts' entries: each loads its part's module
// from beside the executable the first time it is called and calls the
// module's own entry (every other program links the parts in). A module
// that is missing or does not fit throws ModuleError, and the next call
// tries again.
#include "app/server_engine.hpp"
#include "connectors/https_curl.hpp"
#include "core/mime_gmime.hpp"
#include "core/module.hpp"
#include "core/secret_service.hpp"
#include "store/server_connect.hpp"

// The entry of the same name in `module`.
#define CORVANE_MODULE_ENTRY(module, entry) \
    corvane::core::loaded_entry<decltype(entry)>(module, #entry)

corvane::core::keychain::CredentialStore* corvane_secret_service_store() {
    static auto* const entry = CORVANE_MODULE_ENTRY(corvane::core::keychain::SECRET_SERVICE_MODULE,
                                                    corvane_secret_service_store);
    return entry();
}

corvane::connectors::CurlSession* corvane_https_open() {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::connectors::HTTPS_MODULE, corvane_https_open);
    return entry();
}

void corvane_https_close(corvane::connectors::CurlSession* session) noexcept {
    // Only a session the module opened is closed, so it is loaded by now.
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::connectors::HTTPS_MODULE, corvane_https_close);
    entry(session);
}

void corvane_https_send(corvane::connectors::CurlSession* session,
                        const corvane::connectors::Request& request,
                        corvane::connectors::Reply& reply) {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::connectors::HTTPS_MODULE, corvane_https_send);
    entry(session, request, reply);
}

corvane::store::Connection* corvane_connect_server(const corvane::store::ServerParams& params) {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::store::SERVERS_MODULE, corvane_connect_server);
    return entry(params);
}

void* corvane_mime_parse(std::string_view bytes,
                         std::vector<std::unique_ptr<corvane::core::MimePart>>& parts) {
    static auto* const entry = CORVANE_MODULE_ENTRY(corvane::core::MIME_MODULE, corvane_mime_parse);
    return entry(bytes, parts);
}

void corvane_mime_release(void* message) noexcept {
    // Only a message the module parsed is released, so it is loaded by now.
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::core::MIME_MODULE, corvane_mime_release);
    entry(message);
}

void corvane_mime_content(const void* object, std::optional<std::string>& content) {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::core::MIME_MODULE, corvane_mime_content);
    entry(object, content);
}

void corvane_mime_addresses(std::string_view text,
                            std::vector<corvane::core::MimeAddress>& addresses) {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::core::MIME_MODULE, corvane_mime_addresses);
    entry(text, addresses);
}

void corvane_mime_header_fields(std::string_view bytes,
                                std::vector<corvane::core::MimeHeader>& fields) {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::core::MIME_MODULE, corvane_mime_header_fields);
    entry(bytes, fields);
}

void corvane_mime_date(std::string_view text, std::optional<corvane::core::OffsetTime>& date) {
    static auto* const entry = CORVANE_MODULE_ENTRY(corvane::core::MIME_MODULE, corvane_mime_date);
    entry(text, date);
}

corvane::app::ServerEngine* corvane_server_open(
    const std::shared_ptr<corvane::app::Application>& application, int& port) {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::app::SERVER_MODULE, corvane_server_open);
    return entry(application, port);
}

// The rest are only called on an engine the module opened, so it is
// loaded by now.
void corvane_server_serve(corvane::app::ServerEngine* engine) {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::app::SERVER_MODULE, corvane_server_serve);
    entry(engine);
}

void corvane_server_close(corvane::app::ServerEngine* engine) noexcept {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::app::SERVER_MODULE, corvane_server_close);
    entry(engine);
}

void corvane_server_drain(corvane::app::ServerEngine* engine) noexcept {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::app::SERVER_MODULE, corvane_server_drain);
    entry(engine);
}

void corvane_server_release(corvane::app::ServerEngine* engine) noexcept {
    static auto* const entry =
        CORVANE_MODULE_ENTRY(corvane::app::SERVER_MODULE, corvane_server_release);
    entry(engine);
}
