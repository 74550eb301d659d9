#pragma once
// A scripted IMAP server on 127.0.0.1 for tests of what a real server would
// rarely do: each accepted connection runs the test's script on the
// server's own thread. TLS comes from a certificate authority made in the
// process for this server alone; every byte the client sends is recorded.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectors/imap.hpp"
#include "core/files.hpp"
#include "core/openssl.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {

class FakeImap;

// One accepted connection, as the script sees it. Reads return what the
// client sent (empty once it has gone); writes to a client that has gone
// are ignored.
class FakeImapSession {
public:
    // Raw bytes to the client.
    void send(std::string_view bytes);
    // "{tag} {text}\r\n".
    void reply(const std::string& tag, std::string_view text);
    // One line without its CRLF; empty when the client has gone.
    std::string line();
    // A whole command: a line and, for each literal it announces, "+ go"
    // (for a synchronizing one) and its bytes, joined as the client sent
    // them (without the final CRLF).
    std::string command();
    // The tag of a command line (its first word).
    static std::string tag(std::string_view command);
    // Exactly `n` bytes (fewer when the client went).
    std::string read(std::size_t n);
    // The TLS handshake on the open connection (after answering STARTTLS).
    bool start_tls();
    // Ends the connection at once.
    void close();
    // The number of this connection, from 0.
    int index() const { return m_index; }

private:
    friend class FakeImap;
    FakeImapSession(FakeImap& server, core::FileDescriptor fd, int index);
    std::size_t fill();

    FakeImap& m_server;
    core::FileDescriptor m_fd;
    core::openssl::Ssl m_ssl;
    std::string m_buffer;
    int m_index;
};

class FakeImap {
public:
    using Script = std::function<void(FakeImapSession&)>;
    struct Options {
        bool implicit_tls = true;
        // The certificate is signed by an authority other than the one in
        // ca_file(): a client trusting ca_file() must refuse it.
        bool untrusted = false;
        std::string names = "DNS:localhost,IP:127.0.0.1";
    };

    FakeImap(Script script, Options options);
    explicit FakeImap(Script script) : FakeImap(std::move(script), Options{}) {}
    ~FakeImap();
    FakeImap(const FakeImap&) = delete;
    FakeImap& operator=(const FakeImap&) = delete;

    int port() const { return m_port; }
    const std::string& ca_file() const { return m_ca_file; }
    // A client maker that trusts this server's authority.
    connectors::ClientMaker maker() const { return connectors::client_trusting(m_ca_file); }
    // An inbox on this server.
    core::InboxConfig inbox(core::Security security = core::Security::tls) const;
    // Every byte received so far, over every connection (TLS decrypted).
    std::string received() const;
    // Connections accepted so far.
    int connections() const { return m_connections.load(); }

private:
    friend class FakeImapSession;
    void serve();
    void record(std::string_view bytes);

    Script m_script;
    Options m_options;
    TempDir m_dir;
    std::string m_ca_file;
    core::openssl::SslCtx m_ctx;
    core::FileDescriptor m_listener;
    core::FileDescriptor m_wake[2];
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_current_fd{-1};
    mutable std::mutex m_mutex;
    std::string m_received;  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace corvane::test

namespace corvane::test {

// The Dovecot that scripts/test starts (scripts/services/dovecot.sh).
struct DovecotServer {
    int tls_port = 0;
    int starttls_port = 0;
    std::string password;
    std::string ca;
    std::string config;
};

// Sets `server` and gives false when Dovecot was started; otherwise fails
// the test under CI=true and skips it elsewhere, and gives true. Use as
// `if (dovecot_missing(server)) return;`.
bool dovecot_missing(std::optional<DovecotServer>& server);

// A mail user of its own for one test, seeded with doveadm.
class DovecotUser {
public:
    DovecotUser(DovecotServer server, std::string_view hint);
    const std::string& name() const { return m_name; }
    const DovecotServer& server() const { return m_server; }
    core::InboxConfig inbox(core::Security security = core::Security::tls,
                            std::string host = "127.0.0.1") const;
    connectors::ClientMaker maker() const { return connectors::client_trusting(m_server.ca); }

    // Adds a message to `folder` (made when missing); gives its UID.
    uint32_t save(const std::string& message, const std::string& folder = "INBOX");
    void create_folder(const std::string& folder);
    void delete_folder(const std::string& folder);
    uint32_t uidvalidity(const std::string& folder = "INBOX");
    // The message's flags as doveadm lists them ("\Seen \Flagged ...").
    std::string flags(uint32_t uid, const std::string& folder = "INBOX");

private:
    std::string doveadm(std::vector<std::string> args, const std::string& input = {});

    DovecotServer m_server;
    std::string m_name;
};

}  // namespace corvane::test
