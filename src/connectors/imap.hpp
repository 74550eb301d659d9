#pragma once
// One connection to one mail server over IMAP: sign in, open a folder,
// search it by UID, fetch summaries and whole messages, and put the one mark
// an inbox may ask for. Nothing here deletes, moves, copies or expunges mail,
// and bodies are always fetched with BODY.PEEK so the seen flag is left as
// it was.
//
// A connection belongs to one thread and one piece of work; nothing is
// shared between connections. Every failure a person can see is an
// ImapError (or a kind of it) carrying one sentence; the secret never enters
// a sentence or a log line.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/error.hpp"

namespace corvane::connectors {

inline constexpr int DEFAULT_TIMEOUT_SECONDS = 60;
// Beside the wait for each answer, a whole command must finish within this
// many time-outs, so a server that trickles bytes cannot hold a run for ever.
inline constexpr int COMMAND_TIMEOUTS = 15;
inline constexpr std::array<std::string_view, 4> HEADER_FIELDS = {"MESSAGE-ID", "FROM", "SUBJECT",
                                                                  "DATE"};

// Any failure to connect to, sign in to, open, search or read a mailbox.
class ImapError : public core::UserError {
public:
    explicit ImapError(const std::string& sentence) : core::UserError(sentence) {}
};

// The server refused the login (app password) or the Microsoft sign-in
// (access token).
class ImapLoginError : public ImapError {
public:
    explicit ImapLoginError(const std::string& sentence) : ImapError(sentence) {}
};

// A Microsoft sign-in that did not work. Derives from ImapError so a caller
// that catches ImapError catches every sign-in failure too.
class MicrosoftError : public ImapError {
public:
    explicit MicrosoftError(const std::string& sentence) : ImapError(sentence) {}
};

// Microsoft no longer accepts the kept sign-in: the person must sign in
// again.
class SignInNeeded : public MicrosoftError {
public:
    explicit SignInNeeded(const std::string& sentence) : MicrosoftError(sentence) {}
};

inline constexpr const char* NOT_CONNECTED = "Not connected.";
// The most of one message fetch_message holds unless told otherwise (the
// settings' default message size limit).
inline constexpr uint64_t DEFAULT_MESSAGE_CAP = 100 * 1024 * 1024;

// The folder opened last.
struct FolderInfo {
    std::string name;                          // as asked for
    uint32_t uidvalidity = 0;                  // 0 when the server gave none
    std::vector<std::string> permanent_flags;  // in the server's order
    bool readonly = true;

    // True when PERMANENTFLAGS holds \*: new keywords may be set here.
    bool allows_keywords() const {
        for (const auto& flag : permanent_flags)
            if (flag == "\\*")
                return true;
        return false;
    }

    bool operator==(const FolderInfo&) const = default;
};

// A BODYSTRUCTURE as an IMAP client parses it: a nested list whose leaves
// are NIL, numbers, texts (quoted strings and atoms, UTF-8) or byte strings
// (literals, as sent).
struct StructureValue {
    struct Text {
        std::string value;
    };
    struct Bytes {
        std::string value;
    };
    using List = std::vector<StructureValue>;
    std::variant<std::monostate, int64_t, Text, Bytes, List> value;
};

// One item of an IMAP search, kept apart by kind so the connection can
// write each as IMAP wants it: a search key as an atom, a UID range as it
// stands, a day in IMAP's date form, a term as an IMAP string.
struct SearchItem {
    enum class Kind { key, range, day, text };
    Kind kind = Kind::key;
    std::string value;  // the key word, the range ("5:*") or the term
    core::Date day{};   // for Kind::day

    static SearchItem key(std::string word) { return {Kind::key, std::move(word), {}}; }
    static SearchItem range(std::string range) { return {Kind::range, std::move(range), {}}; }
    static SearchItem date(core::Date day) { return {Kind::day, {}, day}; }
    static SearchItem text(std::string term) { return {Kind::text, std::move(term), {}}; }

    bool operator==(const SearchItem&) const = default;
};

// One message found by a search.
struct MessageSummary {
    uint32_t uid = 0;
    std::string headers;  // the four HEADER_FIELDS as the server sent them
    uint64_t size = 0;    // RFC822.SIZE: only the server's word; 0 when missing
    std::optional<core::OffsetTime> internal_date;  // with the server's offset
    std::optional<StructureValue> bodystructure;    // none when not fetched
};

// What fetch_message gives for one UID.
struct MessageBody {
    enum class Outcome {
        downloaded,  // `bytes` holds the whole message
        gone,        // the answer held nothing for the UID
        too_large,   // over the cap: read from the wire and dropped
    };
    Outcome outcome = Outcome::gone;
    std::string bytes;
    uint64_t size = 0;  // bytes the server sent for the body
};

// A byte stream to a mail server, plain or TLS. Every wait ends at its
// deadline; failures are std::runtime_error whose what() is the network's or
// TLS's own reason (made safe to show by the connection).
class ImapTransport {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~ImapTransport() = default;

    // Reads between 1 and `size` bytes; 0 when the server closed the stream.
    virtual std::size_t read(char* buffer, std::size_t size, Deadline deadline) = 0;
    // Writes all of `data` (never raising SIGPIPE).
    virtual void write(std::string_view data, Deadline deadline) = 0;
    // Turns the open plain stream into TLS with every check the maker set.
    // Fails when bytes from the server are already waiting unread.
    virtual void start_tls(Deadline deadline) = 0;
    // Closes the stream at once; never fails.
    virtual void shutdown() noexcept = 0;
};

// Where and how a transport connects.
struct TransportTarget {
    std::string host;
    int port = 993;
    bool implicit_tls = true;  // false: plain until start_tls
    std::chrono::seconds timeout{DEFAULT_TIMEOUT_SECONDS};
};

// Makes the transport of a connection: connected (and, for implicit TLS,
// with the handshake done) or throwing std::runtime_error with the reason.
using ClientMaker = std::function<std::unique_ptr<ImapTransport>(const TransportTarget&)>;

// The platform's transport: the system's trusted certificates, the peer's
// certificate and host name (or IP address) verified, SNI, TLS 1.2 or newer.
// Every address the name resolves to is tried in turn.
ClientMaker system_client();

// The same checks, trusting only the certificate authorities in the PEM file
// `ca_file`. For tests whose servers carry a certificate from a test CA; the
// program itself always uses system_client().
ClientMaker client_trusting(const std::string& ca_file);

class ImapConnection {
public:
    // Nothing is sent until connect(). `secret` is the app password or, for
    // auth "microsoft", an access token; it is registered for scrubbing.
    // An empty maker is system_client(). `command_seconds` 0 is
    // COMMAND_TIMEOUTS times the time-out.
    ImapConnection(core::InboxConfig inbox, std::string secret, ClientMaker maker = {},
                   int timeout_seconds = DEFAULT_TIMEOUT_SECONDS, int command_seconds = 0);
    // Closes as close() does.
    ~ImapConnection();
    ImapConnection(const ImapConnection&) = delete;
    ImapConnection& operator=(const ImapConnection&) = delete;

    // Connects (STARTTLS when asked), signs in and records the capabilities
    // announced after TLS. On failure nothing is left open: ImapLoginError
    // for a refused sign-in, else ImapError.
    void connect();
    // Sends LOGOUT and drops the connection; never fails, does nothing when
    // not connected.
    void close() noexcept;
    bool connected() const;

    // EXAMINE (read-only) or SELECT. ImapError "Could not open the folder
    // '{name}': {reason}".
    FolderInfo open_folder(const std::string& name, bool readonly = true);
    // UID SEARCH; the UIDs found in ascending order, each once. ImapError
    // "The server did not accept the search: {reason}".
    std::vector<uint32_t> search(const std::vector<SearchItem>& criteria,
                                 const std::optional<std::string>& charset = std::nullopt);
    // One summary per UID asked for and answered, in the order asked; UIDs
    // with no answer (gone since the search) are left out. Falls back to
    // fetching without BODYSTRUCTURE when that cannot be read.
    std::vector<MessageSummary> fetch_summaries(const std::vector<uint32_t>& uids);
    // The whole message, BODY.PEEK[]. A body over `max_bytes` is read from
    // the wire and dropped, never held. ImapError "Could not download
    // message {uid} from {where}: {reason}".
    MessageBody fetch_message(uint32_t uid, uint64_t max_bytes = DEFAULT_MESSAGE_CAP);
    // The inbox's mark_as on one message; false when there is no mark to
    // set, the server cannot take it, or setting it failed (logged). Never
    // raises.
    bool mark_processed(uint32_t uid) noexcept;

    // Upper-cased capabilities from after TLS and sign-in; empty before.
    const std::set<std::string>& capabilities() const { return m_capabilities; }
    const std::optional<FolderInfo>& folder() const { return m_folder; }
    // "{host}:{port}".
    std::string where() const;

    struct Wire;  // the protocol state of a live connection

private:
    // Shuts the stream without LOGOUT: after a broken answer nothing more
    // may be read from or sent over it.
    void drop() noexcept;

    core::InboxConfig m_inbox;
    std::string m_secret;
    ClientMaker m_maker;
    int m_timeout_seconds;
    int m_command_seconds;
    std::unique_ptr<Wire> m_wire;
    std::set<std::string> m_capabilities;
    std::optional<FolderInfo> m_folder;
};

// IMAP's modified UTF-7 (RFC 3501 5.1.3) of UTF-8 text, for folder names
// and Gmail labels. Invalid UTF-8 is refused with std::invalid_argument.
std::string modified_utf7(std::string_view utf8);

}  // namespace corvane::connectors
