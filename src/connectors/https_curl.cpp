#include "connectors/https_curl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

#include "connectors/endpoints.hpp"
#include "core/openssl.hpp"
#include "core/text.hpp"

namespace corvane::connectors {

namespace {

using core::openssl::X509Ptr;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim_ascii(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

struct CurlSession {
    CurlPtr curl;
    // The extra authority's certificates, read once per path rather than
    // for every connection.
    std::optional<std::filesystem::path> ca_path;
    std::vector<X509Ptr> ca_certs;

    void load_extra_ca(const std::optional<std::filesystem::path>& path) {
        if (path == ca_path)
            return;
        ca_certs.clear();
        ca_path = path;
        if (!path)
            return;
        std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path->c_str(), "r"));
        if (!bio)
            return;  // an unreadable file trusts nothing more
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
            ca_certs.emplace_back(cert);
        ERR_clear_error();
    }
};

namespace {

struct Transfer {
    std::size_t cap = 0;
    bool too_large = false;
    std::size_t header_bytes = 0;
    bool headers_too_large = false;
    Reply reply;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->reply.body.size() + n > t->cap) {
        t->too_large = true;
        return 0;  // stops the transfer
    }
    t->reply.body.append(data, n);
    return n;
}

size_t read_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->header_bytes += n;
    if (t->header_bytes > MAX_HEADER_BYTES) {
        t->headers_too_large = true;
        return 0;  // stops the transfer
    }
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line (after an interim 100 answer, say): only the
        // final answer's headers count.
        t->reply.headers.clear();
        return n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        t->reply.headers.emplace_back(core::text::ascii_lower(trim_ascii(line.substr(0, colon))),
                                      trim_ascii(line.substr(colon + 1)));
    return n;
}

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto* certs = static_cast<const std::vector<X509Ptr>*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : *certs)
        X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // a certificate already in the store is no failure
    return CURLE_OK;
}

HttpsErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
            return HttpsErrorKind::bad_address;
        // The address was checked before anything was sent: a protocol curl
        // does not take is the answer's.
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
            return HttpsErrorKind::not_http;
        case CURLE_OUT_OF_MEMORY:
            return HttpsErrorKind::headers_too_large;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
            return HttpsErrorKind::connect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpsErrorKind::certificate;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpsErrorKind::timed_out;
        default:
            return HttpsErrorKind::transfer;
    }
}

template <typename T>
void set(CURL* curl, CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK)
        throw HttpsError(
            HttpsErrorKind::transfer,
            std::string("the HTTPS client could not be set up: ") + curl_easy_strerror(rc));
}

CurlSession* open_session() {
    global_init();
    auto session = std::make_unique<CurlSession>();
    session->curl.reset(curl_easy_init());
    if (!session->curl)
        throw HttpsError(HttpsErrorKind::transfer, "the HTTPS client could not be set up");
    return session.release();
}

void perform(CurlSession* session, const Request& request, Reply& reply) {
    CURL* curl = session->curl.get();
    // Reset keeps the connection and TLS session caches, which is what makes
    // a run of requests to one host cheap.
    curl_easy_reset(curl);
    session->load_extra_ca(endpoints().extra_ca);

    Transfer transfer;
    transfer.cap = request.max_reply_bytes;
    char errors[CURL_ERROR_SIZE] = {};

    set(curl, CURLOPT_URL, request.url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "https");
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty proxy turns off the environment's https_proxy and all_proxy.
    set(curl, CURLOPT_PROXY, "");
    set(curl, CURLOPT_NOPROXY, "*");
    set(curl, CURLOPT_VERBOSE, 0L);
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(curl, CURLOPT_ERRORBUFFER, errors);
    set(curl, CURLOPT_WRITEFUNCTION, write_body);
    set(curl, CURLOPT_WRITEDATA, &transfer);
    set(curl, CURLOPT_HEADERFUNCTION, read_header);
    set(curl, CURLOPT_HEADERDATA, &transfer);
    if (!session->ca_certs.empty()) {
        set(curl, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        set(curl, CURLOPT_SSL_CTX_DATA, &session->ca_certs);
    }

    if (request.method == "GET" && request.body.empty()) {
        set(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST")
            set(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        set(curl, CURLOPT_POSTFIELDS, request.body.data());
        set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    SlistPtr headers;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            throw std::bad_alloc();
        // The grown list holds the old one: hand ownership over without freeing it.
        static_cast<void>(headers.release());
        headers.reset(grown);
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (core::text::ascii_lower(name) == "content-type")
            has_content_type = true;
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Never wait for a "100 Continue" that a server may not send.
    append("Expect:");
    if (!has_content_type && request.method != "GET")
        append("Content-Type:");
    set(curl, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(curl);
    set(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (rc != CURLE_OK) {
        HttpsErrorKind kind = transfer.too_large           ? HttpsErrorKind::too_large
                              : transfer.headers_too_large ? HttpsErrorKind::headers_too_large
                                                           : kind_of(rc);
        std::string detail = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(rc));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        if (kind == HttpsErrorKind::too_large)
            detail = "more than " + std::to_string(request.max_reply_bytes) + " bytes";
        if (kind == HttpsErrorKind::headers_too_large)
            detail = "more than " + std::to_string(MAX_HEADER_BYTES) + " bytes";
        throw HttpsError(kind, std::string(https_error_text(kind)) + ": " + detail);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400)
        throw HttpsError(HttpsErrorKind::redirect,
                         std::string(https_error_text(HttpsErrorKind::redirect)) + " (" +
                             std::to_string(status) + ")",
                         status);
    transfer.reply.status = status;
    reply = std::move(transfer.reply);
}

}  // namespace

}  // namespace corvane::connectors

corvane::connectors::CurlSession* corvane_https_open() {
    return corvane::connectors::open_session();
}

void corvane_https_close(corvane::connectors::CurlSession* session) noexcept {
    delete session;
}

void corvane_https_send(corvane::connectors::CurlSession* session,
                        const corvane::connectors::Request& request,
                        corvane::connectors::Reply& reply) {
    corvane::connectors::perform(session, request, reply);
}
