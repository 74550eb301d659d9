#include "support/fake_imap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace corvane::test {

namespace {

using core::openssl::Pkey;
using core::openssl::X509Ptr;

Pkey make_key() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error("test key");
    return key;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("test certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509Ptr make_certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                         const std::string& names) {
    static std::atomic<long> serial{1};
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    if (!issuer) {
        add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
        add_ext(cert.get(), &ctx, NID_subject_alt_name, names);
        add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
        throw std::runtime_error("test certificate signature");
    return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("test certificate file");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

}  // namespace

FakeImapSession::FakeImapSession(FakeImap& server, core::FileDescriptor fd, int index)
    : m_server(server), m_fd(std::move(fd)), m_index(index) {}

void FakeImapSession::send(std::string_view bytes) {
    if (!m_fd)
        return;
    if (m_ssl) {
        std::size_t n = 0;
        SSL_write_ex(m_ssl.get(), bytes.data(), bytes.size(), &n);
        return;
    }
    while (!bytes.empty()) {
        ssize_t r = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (r <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(r));
    }
}

void FakeImapSession::reply(const std::string& tag, std::string_view text) {
    send(tag + " " + std::string(text) + "\r\n");
}

std::size_t FakeImapSession::fill() {
    if (!m_fd)
        return 0;
    char buffer[16384];
    std::size_t n = 0;
    if (m_ssl) {
        if (SSL_read_ex(m_ssl.get(), buffer, sizeof buffer, &n) != 1)
            n = 0;
    } else {
        ssize_t r = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
        n = r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    m_server.record(std::string_view(buffer, n));
    m_buffer.append(buffer, n);
    return n;
}

std::string FakeImapSession::line() {
    for (;;) {
        auto nl = m_buffer.find("\r\n");
        if (nl != std::string::npos) {
            std::string out = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 2);
            return out;
        }
        if (fill() == 0) {
            std::string rest = std::move(m_buffer);
            m_buffer.clear();
            return rest;
        }
    }
}

std::string FakeImapSession::read(std::size_t n) {
    while (m_buffer.size() < n)
        if (fill() == 0)
            break;
    std::string out = m_buffer.substr(0, std::min(n, m_buffer.size()));
    m_buffer.erase(0, out.size());
    return out;
}

std::string FakeImapSession::command() {
    std::string whole = line();
    for (;;) {
        if (whole.empty() || whole.back() != '}')
            return whole;
        auto open = whole.rfind('{');
        if (open == std::string::npos)
            return whole;
        std::string digits = whole.substr(open + 1, whole.size() - open - 2);
        bool plus = !digits.empty() && digits.back() == '+';
        if (plus)
            digits.pop_back();
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            return whole;
        if (!plus)
            send("+ go\r\n");
        whole += "\r\n";
        whole += read(std::stoul(digits));
        whole += line();
    }
}

std::string FakeImapSession::tag(std::string_view command) {
    return std::string(command.substr(0, command.find(' ')));
}

bool FakeImapSession::start_tls() {
    m_ssl.reset(SSL_new(m_server.m_ctx.get()));
    SSL_set_fd(m_ssl.get(), m_fd.get());
    if (SSL_accept(m_ssl.get()) != 1) {
        m_ssl.reset();
        return false;
    }
    return true;
}

void FakeImapSession::close() {
    if (!m_fd)
        return;
    ::shutdown(m_fd.get(), SHUT_RDWR);
    m_ssl.reset();
    m_fd.reset();
}

FakeImap::FakeImap(Script script, Options options)
    : m_script(std::move(script)), m_options(std::move(options)) {
    Pkey ca_key = make_key();
    X509Ptr ca = make_certificate(ca_key.get(), "Fake IMAP test authority", nullptr, nullptr, {});
    m_ca_file = (m_dir.path() / "ca.pem").string();
    write_pem(m_ca_file, ca.get());
    Pkey signer_key;
    X509Ptr signer;
    if (m_options.untrusted) {
        signer_key = make_key();
        signer =
            make_certificate(signer_key.get(), "Someone else's authority", nullptr, nullptr, {});
    }
    Pkey key = make_key();
    X509Ptr cert = make_certificate(key.get(), "localhost", signer ? signer.get() : ca.get(),
                                    signer ? signer_key.get() : ca_key.get(), m_options.names);
    m_ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate(m_ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(m_ctx.get(), key.get()) != 1)
        throw std::runtime_error("fake IMAP server certificate");

    m_listener = core::FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener.get(), 8) != 0 ||
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fake IMAP server socket");
    m_port = ntohs(addr.sin_port);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("fake IMAP server pipe");
    m_wake[0] = core::FileDescriptor(pipe_fds[0]);
    m_wake[1] = core::FileDescriptor(pipe_fds[1]);
    m_thread = std::thread([this] { serve(); });
}

FakeImap::~FakeImap() {
    char c = 'x';
    (void)!::write(m_wake[1].get(), &c, 1);
    int fd = m_current_fd.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    m_thread.join();
}

core::InboxConfig FakeImap::inbox(core::Security security) const {
    core::InboxConfig inbox;
    inbox.name = "Fake";
    inbox.host = "127.0.0.1";
    inbox.port = m_port;
    inbox.security = security;
    inbox.username = "someone@example.com";
    return inbox;
}

std::string FakeImap::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

void FakeImap::record(std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    m_received.append(bytes);
}

void FakeImap::serve() {
    // Writes to a client that has gone must not end the test process.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    for (;;) {
        pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_wake[0].get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        core::FileDescriptor fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd)
            continue;
        int index = m_connections++;
        m_current_fd = fd.get();
        FakeImapSession session(*this, std::move(fd), index);
        try {
            if (!m_options.implicit_tls || session.start_tls())
                m_script(session);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "fake IMAP script: " << e.what();
        }
        m_current_fd = -1;
        session.close();
    }
}

}  // namespace corvane::test

#include <cstdlib>

#include "core/process.hpp"

namespace corvane::test {

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v)
        return std::nullopt;
    return std::string(v);
}

}  // namespace

bool dovecot_missing(std::optional<DovecotServer>& server) {
    auto tls = env("CORVANE_TEST_IMAP_TLS_PORT");
    auto starttls = env("CORVANE_TEST_IMAP_STARTTLS_PORT");
    auto password = env("CORVANE_TEST_IMAP_PASSWORD");
    auto ca = env("CORVANE_TEST_IMAP_CA");
    auto config = env("CORVANE_TEST_IMAP_CONFIG");
    if (tls && starttls && password && ca && config) {
        server = DovecotServer{std::stoi(*tls), std::stoi(*starttls), *password, *ca, *config};
        return false;
    }
    if (env("CI") == std::optional<std::string>("true")) {
        [] { FAIL() << "Dovecot was not started for the tests (scripts/test starts it)"; }();
    } else {
        [] { GTEST_SKIP_("no Dovecot test server: run the tests through scripts/test"); }();
    }
    return true;
}

DovecotUser::DovecotUser(DovecotServer server, std::string_view hint)
    : m_server(std::move(server)) {
    static std::atomic<int> counter{0};
    std::string clean;
    for (char c : hint)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m_name = "t" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
             clean.substr(0, 40);
}

core::InboxConfig DovecotUser::inbox(core::Security security, std::string host) const {
    core::InboxConfig inbox;
    inbox.name = "Dovecot";
    inbox.host = std::move(host);
    inbox.port = security == core::Security::tls ? m_server.tls_port : m_server.starttls_port;
    inbox.security = security;
    inbox.username = m_name;
    return inbox;
}

std::string DovecotUser::doveadm(std::vector<std::string> args, const std::string& input) {
    core::SpawnOptions options;
    options.argv = {"/usr/bin/doveadm", "-c", m_server.config};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto result = core::run_process(options, std::chrono::seconds(30), input);
    if (!result.status.success())
        throw std::runtime_error("doveadm " + args.front() + " failed: " + result.err);
    return result.out;
}

uint32_t DovecotUser::save(const std::string& message, const std::string& folder) {
    if (folder != "INBOX") {
        auto list = doveadm({"mailbox", "list", "-u", m_name});
        if (("\n" + list).find("\n" + folder + "\n") == std::string::npos)
            create_folder(folder);
    }
    doveadm({"save", "-u", m_name, "-m", folder}, message);
    auto out = doveadm({"mailbox", "status", "-u", m_name, "uidnext", folder});
    auto pos = out.find("uidnext=");
    return static_cast<uint32_t>(std::stoul(out.substr(pos + 8))) - 1;
}

void DovecotUser::create_folder(const std::string& folder) {
    doveadm({"mailbox", "create", "-u", m_name, folder});
}

void DovecotUser::delete_folder(const std::string& folder) {
    doveadm({"mailbox", "delete", "-u", m_name, "-s", folder});
}

uint32_t DovecotUser::uidvalidity(const std::string& folder) {
    auto out = doveadm({"mailbox", "status", "-u", m_name, "uidvalidity", folder});
    auto pos = out.find("uidvalidity=");
    return static_cast<uint32_t>(std::stoul(out.substr(pos + 12)));
}

std::string DovecotUser::flags(uint32_t uid, const std::string& folder) {
    auto out =
        doveadm({"fetch", "-u", m_name, "flags", "mailbox", folder, "uid", std::to_string(uid)});
    auto pos = out.find("flags:");
    if (pos == std::string::npos)
        return {};
    auto value = out.substr(pos + 6);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
    return value;
}

}  // namespace corvane::test
