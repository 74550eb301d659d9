/*
 * Speaks IMAP to one mailbox at a time over a transport supplied from outside. Each public
 * operation builds a `Command`, has `Wire::run` send it under a fresh tag and collect the
 * responses up to the tagged answer, then turns those into plain results. `connect` must succeed
 * first and fills the capability set that later commands consult; `open_folder` records the
 * UIDVALIDITY that later commands check. A failure of the stream itself is raised as `Broken` and
 * drops the connection, while a NO or BAD answer leaves it open for the next command.
 */
#include "connectors/imap.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "connectors/imap_response.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace corvane::connectors {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_REASON = 300;  // code points of server text in a sentence
// Everything held of one summaries answer (50 summaries of four header
// fields and a structure each fit many times over).
constexpr std::uint64_t MAX_SUMMARIES_BYTES = 64 * 1024 * 1024;

// The protocol's own logger, held at WARNING: only command names go to it,
// never their arguments.
const core::logging::Logger& wire_log() {
    static const core::logging::Logger logger(core::logging::IMAP_LOGGER_NAME);
    return logger;
}

// What a person may read in the log about a mailbox.
const core::logging::Logger& mail_log() {
    static const core::logging::Logger logger = core::logging::logger("connectors.mailbox");
    return logger;
}

// A failure of the connection itself (network, TLS, time-out, an answer
// that breaks the protocol or a limit, BYE): the stream cannot be trusted
// after it, so the connection is dropped.
class Broken : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value in an answer that cannot be turned into what the caller needs.
class Unconvertible : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Server, network and TLS text made safe for a sentence: valid UTF-8,
// control characters as spaces, at most MAX_REASON code points.
std::string safe_reason(std::string_view text) {
    return core::logging::redact(core::text::clean_remote_text(text, MAX_REASON));
}

// NUL can travel neither in a quoted string nor in an ordinary literal, so callers test for it
// before they build a command, while nothing has gone out yet.
bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// True for text that may stand between double quotes: bytes 1 to 127 except CR and LF. The empty
// string passes and is sent as `""`, and one byte of 0x80 or above forces a literal.
bool quotable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 1 && b <= 0x7f && c != '\r' && c != '\n';
    });
}

// Tests text that will be sent bare, without quotes. Spaces, control characters, brackets, quotes
// and wildcards would end the word or begin another argument, so text from settings or callers
// that holds one must be refused and not escaped. Empty text fails too, since it would leave a gap
// in the command.
bool is_atom_text(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f ||
            std::string_view("(){%*\"\\]").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

// A command's text split where it must wait for the server's "+" before
// sending on (a synchronizing literal). Every piece but the last ends with
// its literal's marker and CRLF.
class Command {
public:
    explicit Command(bool literal_plus, std::string verb)
        : m_literal_plus(literal_plus), m_verb(verb) {
        // There is at least one piece from here on, which is what lets `raw` and `string` use
        // `back()` without a check. The tag and the closing CRLF are not stored; `Wire::run` adds
        // them.
        m_pieces.push_back(std::move(verb));
    }

    // Appends the text exactly as given, with no quoting. After a synchronizing literal this lands
    // behind the literal's bytes in the new last piece, which is where the rest of the command
    // belongs.
    Command& raw(std::string_view text) {
        m_pieces.back() += text;
        return *this;
    }
    // An IMAP string: quoted when 7-bit without CR, LF or NUL, else a
    // literal. Callers refuse NUL before building.
    Command& string(std::string_view text) {
        // Inside quotes a double quote or backslash gets a backslash before it, so `a"b` goes out
        // as `"a\"b"`. Without it the server would see the string end early.
        if (quotable(text)) {
            auto& p = m_pieces.back();
            p += '"';
            for (char c : text) {
                if (c == '"' || c == '\\')
                    p += '\\';
                p += c;
            }
            p += '"';
        } else if (m_literal_plus) {
            // With LITERAL+ the server reads on without answering, so marker and bytes share one
            // piece. The count is in bytes, not characters: "é" in UTF-8 gives `{2+}`, CRLF and
            // its two bytes.
            m_pieces.back() += fmt::format("{{{}+}}\r\n", text.size());
            m_pieces.back() += text;
        } else {
            // Here the piece must end at the marker, because the server expects silence until it
            // has sent "+". The text opens a new piece, so a command with two such literals has
            // three pieces and waits twice.
            m_pieces.back() += fmt::format("{{{}}}\r\n", text.size());
            m_pieces.emplace_back(text);
        }
        return *this;
    }

    const std::vector<std::string>& pieces() const { return m_pieces; }
    const std::string& verb() const { return m_verb; }

private:
    bool m_literal_plus;
    std::string m_verb;
    std::vector<std::string> m_pieces;
};

// The answer to one command.
struct Answer {
    std::string status;  // OK, NO or BAD
    std::string code;
    std::vector<ImapValue> code_args;
    std::string text;
    std::vector<Response> untagged;

    bool ok() const { return status == "OK"; }
    // A server may answer with a bare NO or BAD; the status word then stands in, so that a
    // sentence never ends with nothing after its colon.
    std::string reason() const { return safe_reason(text.empty() ? status : text); }
};

struct RunOptions {
    ReadLimits limits;
    // Limits the sum over all responses to one command, whereas `limits` applies to each single
    // response as it is read.
    std::uint64_t max_answer = MAX_RESPONSE_BYTES;
    bool bye_expected = false;
    std::optional<std::uint32_t> uidvalidity;  // of the open folder, checked
    // Gives the line to send for a continuation the command's own pieces do
    // not use (SASL); none: such a continuation breaks the protocol.
    std::function<std::string(const Response&)> on_continuation;
};

// UIDs and UIDVALIDITY are 32-bit: 4294967295 is accepted, 4294967296 gives none. Zero passes
// here, so callers that need a real UID test for it themselves.
std::optional<std::uint32_t> as_u32(const ImapValue& v) {
    if (v.kind != ImapValue::Kind::number || v.number > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(v.number);
}

// Upper-casing here is what allows the later look-ups to compare with plain equality. Values that
// are neither atoms nor numbers are skipped, not treated as an error.
std::vector<std::string> capability_words(const std::vector<ImapValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values)
        if (v.kind == ImapValue::Kind::atom || v.kind == ImapValue::Kind::number)
            out.push_back(core::text::to_upper(v.text));
    return out;
}

}  // namespace

// The live connection and the state of its conversation. The reader's callback holds `this`, so a
// `Wire` must stay at one address; owners keep it behind a `unique_ptr` and move the pointer
// instead.
struct ImapConnection::Wire {
    std::unique_ptr<ImapTransport> transport;
    ResponseReader reader;
    std::chrono::seconds timeout;
    std::chrono::seconds command_time;
    // The latest moment by which the current command must be finished; the maximum value means
    // that no command is running and only the per-operation wait counts.
    Clock::time_point command_deadline = Clock::time_point::max();
    unsigned next_tag = 1;
    // Capabilities seen in untagged answers since they were last taken.
    std::optional<std::vector<std::string>> seen_capabilities;

    Wire(std::unique_ptr<ImapTransport> t, std::chrono::seconds wait, std::chrono::seconds command)
        : transport(std::move(t)),
          reader([this](char* buffer, std::size_t size) {
              return transport->read(buffer, size, deadline());
          }),
          timeout(wait),
          command_time(command) {}

    // Worked out anew for every read and write, so a slow but steady answer is not cut off by the
    // short wait, while the command's own limit still holds. With a wait of 30 s and a command
    // time of 120 s, a read that starts after 100 s gets only 20 s.
    Clock::time_point deadline() const {
        return std::min(Clock::now() + timeout, command_deadline);
    }

    void send(std::string_view text) {
        try {
            transport->write(text, deadline());
        } catch (const std::runtime_error& e) {
            throw Broken(e.what());
        }
    }

    // Reads and parses one response, adding its size to `held` when the caller keeps a total.
    // Reader, transport and parser failures all leave as `Broken`, since after any of them the
    // position in the stream is unknown.
    Response next(const ReadLimits& limits, std::uint64_t* held = nullptr) {
        try {
            RawResponse raw = reader.read(limits);
            if (held)
                *held += raw.held;
            return parse_response(raw);
        } catch (const Broken&) {
            // `Broken` is itself a `runtime_error`, so without this clause the next one would
            // catch it and wrap it again.
            throw;
        } catch (const std::runtime_error& e) {
            throw Broken(e.what());
        }
    }

    // Handles what may arrive in the middle of any command: the server hanging up, a changed
    // folder or a new capability list. What passes the checks is kept in the answer for the caller
    // to pick from.
    void untagged(Response&& r, const RunOptions& options, Answer& answer) {
        if (r.name == "BYE" && !options.bye_expected)
            throw Broken(r.text.empty() ? "the server ended the connection"
                                        : "the server ended the connection: " + r.text);
        if (r.is_status() && r.code == "UIDVALIDITY" && options.uidvalidity &&
            !r.code_args.empty()) {
            // UIDs mean something only under one UIDVALIDITY. If the folder was rebuilt, the same
            // number may now name another message, so the connection is given up rather than
            // fetching or marking the wrong one. An unreadable value counts as a change.
            auto v = as_u32(r.code_args[0]);
            if (!v || *v != *options.uidvalidity)
                throw Broken("the folder's UIDVALIDITY changed while it was open");
        }
        if (r.name == "CAPABILITY")
            seen_capabilities = capability_words(r.data);
        if (r.is_status() && r.code == "CAPABILITY")
            seen_capabilities = capability_words(r.code_args);
        answer.untagged.push_back(std::move(r));
    }

    // Sends one command and reads to its tagged answer.
    Answer run(const Command& command, const RunOptions& options) {
        // Tags run A1, A2 and so on for the life of the connection, so an answer can be matched to
        // the one command that is waiting for it.
        std::string tag = fmt::format("A{}", next_tag++);
        command_deadline = Clock::now() + command_time;
        // Lifts the limit on every way out, exceptions included. A limit left behind would already
        // have passed when the next read or write asks for its deadline.
        struct Reset {
            Clock::time_point& d;
            ~Reset() { d = Clock::time_point::max(); }
        } reset{command_deadline};
        wire_log().debug("{} {}", tag, command.verb());

        const auto& pieces = command.pieces();
        // Puts the tag before the first piece and CRLF after the last. For a single piece both
        // apply, so `CAPABILITY` becomes `A1 CAPABILITY` and CRLF. Middle pieces already end with
        // their own marker and CRLF.
        auto piece = [&](std::size_t i) {
            std::string text = i == 0 ? tag + " " + pieces[0] : pieces[i];
            if (i + 1 == pieces.size())
                text += "\r\n";
            return text;
        };
        std::size_t sent = 0;
        send(piece(sent++));
        Answer answer;
        std::uint64_t held = 0;
        for (;;) {
            Response r = next(options.limits, &held);
            // A "+" releases the next waiting piece first; only when none is left does it go to
            // the caller's handler. The order matters because a literal's bytes must follow its
            // marker directly.
            if (r.kind == Response::Kind::continuation) {
                if (sent < pieces.size())
                    send(piece(sent++));
                else if (options.on_continuation)
                    send(options.on_continuation(r) + "\r\n");
                else
                    throw Broken("the server asked for more than the command holds");
                continue;
            }
            // The one normal way out of the loop. The answer may be NO or BAD, and judging that is
            // left to the caller; what matters here is that the stream now stands at the start of
            // whatever comes next.
            if (r.kind == Response::Kind::tagged) {
                if (r.tag != tag)
                    throw Broken("the server answered a command that was not sent");
                // A tagged answer before every literal went out ends the
                // command (the server refused it early).
                answer.status = r.name;
                answer.code = r.code;
                answer.code_args = std::move(r.code_args);
                answer.text = std::move(r.text);
                if (answer.code == "CAPABILITY")
                    seen_capabilities = capability_words(answer.code_args);
                return answer;
            }
            // Without a fixed cost for each, a flood of tiny responses could use far more memory
            // than their text adds up to.
            held += 256;  // the bookkeeping of each response counts too
            if (held > options.max_answer)
                throw Broken("the server's answer was larger than this tool accepts");
            untagged(std::move(r), options, answer);
        }
    }
};

namespace {

// Runs `command` and gives its answer when it is OK. A broken connection is
// dropped first (`drop`); a broken connection or a NO or BAD answer is
// thrown as the error `failed` makes of its reason.
template <typename Drop, typename Failed>
Answer run_ok(ImapConnection::Wire& wire, const Command& command, const RunOptions& options,
              const Drop& drop, const Failed& failed) {
    // The order below matters: the reason is turned into an error only after a broken connection
    // has been dropped, so a caller that catches it finds `connected()` already false. After NO or
    // BAD the connection is kept.
    Answer a;
    try {
        a = wire.run(command, options);
    } catch (const Broken& e) {
        drop();
        throw failed(e.what());
    }
    if (!a.ok())
        throw failed(a.reason());
    return a;
}

// Day, English month name and year, whatever the locale.
std::string search_date(core::Date day) {
    // The day has no leading zero and the year has at least four digits, so 5 March 2024 becomes
    // `5-Mar-2024`.
    return fmt::format("{}-{}-{:04}", static_cast<unsigned>(day.day()),
                       core::month_abbreviation(day.month()), static_cast<int>(day.year()));
}

// INTERNALDATE: "dd-Mon-yyyy hh:mm:ss +zzzz" (the day may be space-padded).
std::optional<core::OffsetTime> parse_internal_date(std::string_view s) {
    // Trimming removes the space that pads a one-digit day, which is why the code then works from
    // the position of the first dash and not from fixed columns.
    auto text = core::text::trim(s);
    std::string_view t = text;
    auto digits = [](std::string_view d, int& out) {
        if (d.empty())
            return false;
        out = 0;
        for (char c : d) {
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    auto dash = t.find('-');
    // Makes sure that the `substr` and `remove_prefix` calls below stay inside the text. The exact
    // length is tested once day and month are cut off.
    if (dash == std::string_view::npos || dash > 2 || t.size() < dash + 22)
        return std::nullopt;
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
    if (!digits(t.substr(0, dash), day))
        return std::nullopt;
    const std::optional<std::chrono::month> month =
        core::month_of_abbreviation(t.substr(dash + 1, 3));
    // What remains must be `-yyyy hh:mm:ss +zzzz`, which is 20 characters, and the fixed positions
    // below count from its leading dash. For `17-Jul-1996 02:44:25 -0700` the dash is at 2, so 6
    // of the 26 characters go.
    t.remove_prefix(dash + 4);
    if (!month || t.size() != 20 || t[0] != '-' || t[5] != ' ' || t[8] != ':' || t[11] != ':' ||
        t[14] != ' ' || (t[15] != '+' && t[15] != '-'))
        return std::nullopt;
    if (!digits(t.substr(1, 4), year) || !digits(t.substr(6, 2), hh) ||
        !digits(t.substr(9, 2), mm) || !digits(t.substr(12, 2), ss) ||
        !digits(t.substr(16, 2), zh) || !digits(t.substr(18, 2), zm))
        return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), *month,
                       std::chrono::day(static_cast<unsigned>(day))};
    // `ok()` turns away days such as 31 February. A second of 60 is let through for leap seconds
    // and simply runs over into the next minute.
    if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60 || zm > 59)
        return std::nullopt;
    // The sign applies to hours and minutes together. `-0700` gives -420 minutes, and since the
    // offset is subtracted from local time, 02:44:25 becomes 09:44:25 UTC.
    minutes offset{(zh * 60 + zm) * (t[15] == '-' ? -1 : 1)};
    auto local = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss);
    return core::OffsetTime{core::TimePoint(local - offset), offset};
}

// Copies a parsed value into the caller's own tree, going down through nested lists. One element
// that cannot be converted makes the whole structure fail, so a caller never gets a tree with
// silent gaps.
StructureValue to_structure(const ImapValue& v) {
    using SV = StructureValue;
    switch (v.kind) {
        case ImapValue::Kind::nil:
            return SV{};
        case ImapValue::Kind::number:
            if (v.number > static_cast<std::uint64_t>(INT64_MAX))
                throw Unconvertible("a number in the message structure is too large");
            return SV{static_cast<int64_t>(v.number)};
        case ImapValue::Kind::atom:
            return SV{SV::Text{core::text::make_valid_utf8(v.text)}};
        case ImapValue::Kind::string:
            // A literal keeps its raw bytes, because its encoding is not known here; atoms and
            // quoted strings are made valid UTF-8 at once.
            if (v.literal)
                return SV{SV::Bytes{v.text}};
            return SV{SV::Text{core::text::make_valid_utf8(v.text)}};
        default:
            break;
        case ImapValue::Kind::list: {
            SV::List items;
            items.reserve(v.items.size());
            for (const auto& item : v.items)
                items.push_back(to_structure(item));
            return SV{std::move(items)};
        }
        case ImapValue::Kind::dropped:
            break;
    }
    // Reached for a value the reader dropped for its size and for any kind not handled above.
    throw Unconvertible("the message structure holds a value too large");
}

// The items of a FETCH answer as name and value pairs; none without UID.
struct FetchItems {
    std::uint32_t uid = 0;
    // The pointers lead into the response the pairs came from, so that response must outlive this
    // object and must not be moved from or changed meanwhile.
    std::vector<std::pair<std::string, const ImapValue*>> items;  // names upper-cased
};

std::optional<FetchItems> fetch_items(const Response& r) {
    if (r.name != "FETCH" || r.data.size() != 1 || r.data[0].kind != ImapValue::Kind::list)
        return std::nullopt;
    const auto& list = r.data[0].items;
    FetchItems out;
    bool has_uid = false;
    // Names and values alternate, so `(UID 7 RFC822.SIZE 120)` gives two pairs. A name left
    // without a value at the end is ignored, and something other than an atom in a name's place
    // rejects the whole list.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
        if (list[i].kind != ImapValue::Kind::atom)
            return std::nullopt;
        auto name = core::text::to_upper(list[i].text);
        if (name == "UID") {
            auto uid = as_u32(list[i + 1]);
            if (!uid || *uid == 0)
                return std::nullopt;
            out.uid = *uid;
            has_uid = true;
        }
        out.items.emplace_back(std::move(name), &list[i + 1]);
    }
    // UID may stand anywhere in the list, so its absence is known only at the end. Servers send
    // such answers on their own, for instance when flags change, and they cannot be tied to a
    // message.
    if (!has_uid)
        return std::nullopt;
    return out;
}

std::string join_uids(const std::vector<std::uint32_t>& uids) {
    std::string out;
    for (auto uid : uids) {
        if (!out.empty())
            out += ',';
        out += std::to_string(uid);
    }
    return out;
}

}  // namespace

// Opens nothing yet; `connect` does that. Timeouts of zero or less select the defaults, and the
// command time then follows from the wait, so `m_timeout_seconds` has to be declared before
// `m_command_seconds` in the class. The secret is registered with the logging code before anything
// can write it.
ImapConnection::ImapConnection(core::InboxConfig inbox, std::string secret, ClientMaker maker,
                               int timeout_seconds, int command_seconds)
    : m_inbox(std::move(inbox)),
      m_secret(std::move(secret)),
      m_maker(std::move(maker)),
      m_timeout_seconds(timeout_seconds > 0 ? timeout_seconds : DEFAULT_TIMEOUT_SECONDS),
      m_command_seconds(command_seconds > 0 ? command_seconds
                                            : m_timeout_seconds * COMMAND_TIMEOUTS) {
    core::logging::register_secret(m_secret);
}

// The connection is ended first, then the secret's memory is wiped with a call that the compiler
// may not optimize away, as it could a plain `memset`.
ImapConnection::~ImapConnection() {
    close();
    OPENSSL_cleanse(m_secret.data(), m_secret.size());
}

bool ImapConnection::connected() const {
    return m_wire != nullptr;
}

std::string ImapConnection::where() const {
    return fmt::format("{}:{}", m_inbox.host, m_inbox.port);
}

// Does nothing when already connected. Otherwise it goes through greeting, optional STARTTLS,
// capabilities and sign-in in that order, and either ends with `m_capabilities` filled or throws
// with `m_wire` empty again.
void ImapConnection::connect() {
    if (m_wire)
        return;
    const std::string where_ = where();
    const bool starttls = m_inbox.security == core::Security::starttls;
    const bool microsoft = m_inbox.auth == core::Auth::microsoft;
    auto connect_failed = [&](std::string_view reason) {
        return ImapError(fmt::format("Could not connect to {}: {}", where_, safe_reason(reason)));
    };
    if (has_nul(m_inbox.username) || has_nul(m_secret))
        throw connect_failed("the username or the secret holds a NUL character");

    try {
        if (!m_maker)
            m_maker = system_client();
        TransportTarget target{m_inbox.host, m_inbox.port, !starttls,
                               std::chrono::seconds(m_timeout_seconds)};
        std::unique_ptr<ImapTransport> transport;
        try {
            transport = m_maker(target);
        } catch (const std::runtime_error& e) {
            throw Broken(e.what());
        }
        // Stored in the member before the greeting is read, so that the handlers at the end can
        // close or drop it whatever step fails.
        m_wire =
            std::make_unique<Wire>(std::move(transport), std::chrono::seconds(m_timeout_seconds),
                                   std::chrono::seconds(m_command_seconds));
        Wire& wire = *m_wire;

        // The greeting answers no command and so does not pass through `run`, which would set and
        // clear this limit. It is set by hand, or a server sending its greeting in slow drips
        // could hold the caller without end.
        wire.command_deadline = Clock::now() + std::chrono::seconds(m_command_seconds);
        Response greeting = wire.next({});
        wire.command_deadline = Clock::time_point::max();
        if (greeting.kind != Response::Kind::untagged || !greeting.is_status())
            throw Broken("the server did not greet as an IMAP server");
        if (greeting.name == "BYE")
            throw Broken(greeting.text.empty() ? "the server refused the connection"
                                               : greeting.text);
        const bool preauth = greeting.name == "PREAUTH";
        std::optional<std::vector<std::string>> caps;
        if (greeting.code == "CAPABILITY")
            caps = capability_words(greeting.code_args);

        // The list does not come back in the answer: `Wire` stores it in `seen_capabilities` as it
        // goes by. Clearing that first makes sure that an earlier list is not taken for the new
        // one.
        auto ask_capabilities = [&]() {
            wire.seen_capabilities.reset();
            Answer a = wire.run(Command(false, "CAPABILITY"), {});
            if (!a.ok() || !wire.seen_capabilities)
                throw Broken("the server did not list its capabilities");
            return *wire.seen_capabilities;
        };

        if (starttls) {
            // A server already signed in before TLS would carry on in plain.
            if (preauth)
                throw ImapError(fmt::format(
                    "{} does not offer STARTTLS, so the connection would not be encrypted.",
                    where_));
            // The greeting may already have carried the list, which saves a round trip.
            if (!caps)
                caps = ask_capabilities();
            if (std::find(caps->begin(), caps->end(), "STARTTLS") == caps->end())
                throw ImapError(fmt::format(
                    "{} does not offer STARTTLS, so the connection would not be encrypted.",
                    where_));
            Answer a = wire.run(Command(false, "STARTTLS"), {});
            if (!a.ok())
                throw Broken("the server refused STARTTLS: " + a.reason());
            // Anything already sent after the OK would be read as if it came
            // over TLS.
            if (wire.reader.holds_unread())
                throw Broken("the server sent data before the encryption began");
            try {
                // Must come after the tagged OK and the check for unread bytes, and before
                // anything secret is sent. From here on the same `Wire` and reader continue over
                // the encrypted stream.
                wire.transport->start_tls(wire.deadline());
            } catch (const std::runtime_error& e) {
                throw Broken(e.what());
            }
            caps.reset();  // what was said in plain does not count
            wire.seen_capabilities.reset();
        }
        if (!caps)
            caps = ask_capabilities();
        auto has = [&](std::string_view cap) {
            return std::find(caps->begin(), caps->end(), cap) != caps->end();
        };

        if (!preauth) {
            // Forgets what was announced before sign-in, because servers often offer more
            // afterwards; only a list sent during the sign-in itself is taken below.
            wire.seen_capabilities.reset();
            Answer a;
            if (microsoft) {
                // The text is split after `\x01` because a hexadecimal escape takes in every hex
                // digit that follows, and the "a" of "auth" is one.
                std::string initial = fmt::format(
                    "user={}\x01"
                    "auth=Bearer {}\x01\x01",
                    m_inbox.username, m_secret);
                std::string encoded = core::base64::encode(initial);
                OPENSSL_cleanse(initial.data(), initial.size());
                // The encoded form looks nothing like the token itself, so it has to be registered
                // separately to be recognized in log text.
                core::logging::register_secret(encoded);
                // With SASL-IR the token already goes out with the command, so `sent` starts as
                // true and any "+" is the server's error. The empty reply lets the server finish
                // with its tagged NO instead of waiting.
                bool sent = has("SASL-IR");
                RunOptions options;
                // The first "+" asks for the initial response; a later one
                // carries the server's error, answered with an empty line.
                options.on_continuation = [&](const Response&) {
                    if (!sent) {
                        sent = true;
                        return encoded;
                    }
                    return std::string();
                };
                Command command(false, "AUTHENTICATE");
                command.raw(" XOAUTH2");
                if (has("SASL-IR"))
                    command.raw(" ").raw(encoded);
                a = wire.run(command, options);
                OPENSSL_cleanse(encoded.data(), encoded.size());
            } else {
                // A password with bytes outside ASCII becomes a literal; whether that needs a wait
                // depends on LITERAL+, taken from the fresh list because `m_capabilities` is not
                // filled yet.
                Command command(has("LITERAL+"), "LOGIN");
                command.raw(" ").string(m_inbox.username).raw(" ").string(m_secret);
                a = wire.run(command, {});
            }
            if (!a.ok()) {
                if (microsoft)
                    throw ImapLoginError(
                        fmt::format("{} refused the Microsoft sign-in for {}. If it is a work or "
                                    "school account, "
                                    "IMAP may be turned off for the mailbox, and whoever manages "
                                    "your Microsoft 365 "
                                    "can turn it on.",
                                    where_, m_inbox.username));
                throw ImapLoginError(
                    fmt::format("{} refused the login for {}. Check the app password.", where_,
                                m_inbox.username));
            }
            // A list sent along with the sign-in is used as it is; otherwise one more command asks
            // for it.
            caps = wire.seen_capabilities ? *wire.seen_capabilities : ask_capabilities();
        }
        m_capabilities = std::set<std::string>(caps->begin(), caps->end());
    } catch (const ImapError&) {
        // The stream itself is still in order here, for example after a refused login, so the
        // server gets a proper LOGOUT. The handlers below drop the connection without one.
        close();
        throw;
    } catch (const Broken& e) {
        drop();
        throw connect_failed(e.what());
    } catch (const std::exception& e) {
        drop();
        throw connect_failed(e.what());
    }
}

// Ends the connection without another word to the server, for use when the stream can no longer be
// relied on. Emptying `m_wire` first makes `connected()` false, and a second call does nothing.
void ImapConnection::drop() noexcept {
    auto wire = std::move(m_wire);
    m_capabilities.clear();
    if (wire)
        wire->transport->shutdown();
}

// The polite ending. The wire is taken out of the member first, so the object counts as
// disconnected even if LOGOUT fails, and such a failure goes to the debug log because callers
// cannot act on it.
void ImapConnection::close() noexcept {
    auto wire = std::move(m_wire);
    m_capabilities.clear();
    if (!wire)
        return;
    try {
        RunOptions options;
        // A server answers LOGOUT with BYE before its tagged OK; without this flag that would be
        // raised as a broken connection.
        options.bye_expected = true;
        // Leaving is given no more than one ordinary wait, so a silent server cannot hold up the
        // end of the program for the full command time.
        wire->command_time = std::min(wire->command_time, wire->timeout);
        wire->run(Command(false, "LOGOUT"), options);
    } catch (const std::exception& e) {
        mail_log().debug("Closing the connection to {} failed\n{}", where(),
                         core::logging::describe_exception(e));
    }
    wire->transport->shutdown();
}

// Selects the folder that later searches, fetches and marks act on. EXAMINE opens it for reading
// only, SELECT for changes as well.
FolderInfo ImapConnection::open_folder(const std::string& name, bool readonly) {
    if (!m_wire)
        throw ImapError(NOT_CONNECTED);
    auto failed = [&](std::string_view reason) {
        return ImapError(fmt::format("Could not open the folder '{}': {}", safe_reason(name),
                                     safe_reason(reason)));
    };
    if (has_nul(name))
        throw failed("the name holds a NUL character");
    std::string encoded;
    try {
        encoded = modified_utf7(name);
    } catch (const std::invalid_argument&) {
        throw failed("the name is not valid UTF-8");
    }
    Command command(m_capabilities.count("LITERAL+") > 0, readonly ? "EXAMINE" : "SELECT");
    command.raw(" ").string(encoded);
    // Forgotten before the command goes out, because a failed SELECT leaves no folder open on the
    // server. The old UIDVALIDITY is likewise not passed to `run`, as the new folder has its own.
    m_folder.reset();
    const Answer a = run_ok(
        *m_wire, command, {}, [this] { drop(); }, failed);
    FolderInfo info;
    info.name = name;
    info.readonly = readonly;
    for (const auto& r : a.untagged) {
        if (!r.is_status())
            continue;
        if (r.code == "UIDVALIDITY" && !r.code_args.empty()) {
            auto v = as_u32(r.code_args[0]);
            // A value that is present but unreadable is an error, since later checks would have
            // nothing sound to compare with.
            if (!v)
                throw failed("the server gave a UIDVALIDITY this tool cannot read");
            info.uidvalidity = *v;
        } else if (r.code == "PERMANENTFLAGS" && !r.code_args.empty() &&
                   r.code_args[0].kind == ImapValue::Kind::list) {
            info.permanent_flags.clear();
            for (const auto& flag : r.code_args[0].items)
                if (flag.kind == ImapValue::Kind::atom)
                    info.permanent_flags.push_back(flag.text);
        }
    }
    // Stored only after the whole answer has been read without an error, so a half-read folder is
    // never taken as open.
    m_folder = info;
    return info;
}

// Builds the query from the items in the order given, so a key such as SINCE must come directly
// before the day it applies to. All items are checked while building, so a bad one throws before
// anything is sent and the connection stays usable.
std::vector<uint32_t> ImapConnection::search(const std::vector<SearchItem>& criteria,
                                             const std::optional<std::string>& charset) {
    if (!m_wire)
        throw ImapError(NOT_CONNECTED);
    auto failed = [&](std::string_view reason) {
        return ImapError(
            fmt::format("The server did not accept the search: {}", safe_reason(reason)));
    };
    const bool utf8 = charset && core::text::to_upper(*charset) == "UTF-8";
    if (charset && !is_atom_text(*charset))
        throw failed("the character set name cannot be sent");
    Command command(m_capabilities.count("LITERAL+") > 0, "UID SEARCH");
    if (charset)
        command.raw(" CHARSET ").raw(*charset);
    // The command needs at least one key; with no criteria it asks for every message in the
    // folder.
    if (criteria.empty())
        command.raw(" ALL");
    for (const auto& item : criteria) {
        command.raw(" ");
        switch (item.kind) {
            case SearchItem::Kind::key:
                if (!is_atom_text(item.value))
                    throw failed("a search key cannot be sent");
                command.raw(item.value);
                break;
            case SearchItem::Kind::range:
                // Only digits and the characters of a sequence set pass, so text such as `5:*` can
                // be sent bare without a chance of holding a second argument.
                if (item.value.empty() ||
                    item.value.find_first_not_of("0123456789:,*") != std::string::npos)
                    throw failed("a UID range cannot be sent");
                command.raw(item.value);
                break;
            case SearchItem::Kind::day:
                if (!item.day.ok())
                    throw failed("a search date is not a real day");
                command.raw(search_date(item.day));
                break;
            case SearchItem::Kind::text:
                if (has_nul(item.value))
                    throw failed("a search term holds a NUL character");
                // Without a UTF-8 charset, bytes above 127 would have no stated meaning for the
                // server. A 7-bit term with a line break is still allowed, because `string` sends
                // it as a literal.
                if (!utf8 && !quotable(item.value) &&
                    std::any_of(item.value.begin(), item.value.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                    throw failed("a search term cannot be written in the character set");
                if (utf8 && !core::text::is_valid_utf8(item.value))
                    throw failed("a search term is not valid UTF-8");
                command.string(item.value);
                break;
        }
    }
    RunOptions options;
    if (m_folder)
        options.uidvalidity = m_folder->uidvalidity;
    const Answer a = run_ok(
        *m_wire, command, options, [this] { drop(); }, failed);
    std::vector<uint32_t> uids;
    // A server may spread the result over several SEARCH lines or send none at all; the numbers
    // are joined, and no line gives an empty result.
    for (const auto& r : a.untagged) {
        if (r.name != "SEARCH")
            continue;
        for (const auto& v : r.data) {
            if (v.kind != ImapValue::Kind::number)
                continue;  // extensions such as (MODSEQ n)
            auto uid = as_u32(v);
            if (!uid || *uid == 0)
                throw failed("the server gave a UID out of range");
            uids.push_back(*uid);
        }
    }
    // Sorting comes first because `unique` removes only neighbours: 9, 4, 9 becomes 4, 9, 9 and
    // then 4, 9.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

// Asks for the summaries with their structure and, if the server refuses or the answer cannot be
// converted, once more without it. One odd message thus costs the batch its structures but not its
// headers, sizes and dates. An empty list returns at once, even when not connected.
std::vector<MessageSummary> ImapConnection::fetch_summaries(const std::vector<uint32_t>& uids) {
    if (uids.empty())
        return {};
    if (!m_wire)
        throw ImapError(NOT_CONNECTED);
    const std::string where_ = where();
    // PEEK keeps the server from marking the messages as read merely because their headers were
    // fetched.
    const std::string header_item =
        fmt::format("BODY.PEEK[HEADER.FIELDS ({} {} {} {})]", HEADER_FIELDS[0], HEADER_FIELDS[1],
                    HEADER_FIELDS[2], HEADER_FIELDS[3]);
    auto command_for = [&](bool structure) {
        Command command(false, "UID FETCH");
        command.raw(" ")
            .raw(join_uids(uids))
            .raw(" (")
            .raw(header_item)
            .raw(" RFC822.SIZE INTERNALDATE");
        if (structure)
            command.raw(" BODYSTRUCTURE");
        command.raw(")");
        return command;
    };
    RunOptions options;
    options.limits.max_literal = MAX_SUMMARY_LITERAL;
    options.max_answer = MAX_SUMMARIES_BYTES;
    if (m_folder)
        options.uidvalidity = m_folder->uidvalidity;

    const std::unordered_set<std::uint32_t> asked(uids.begin(), uids.end());
    // Gathers by UID first, since the details of one message may come in more than one FETCH and
    // in any order. It throws `Unconvertible` on values it cannot use, and the caller decides
    // whether that means a second try.
    auto build = [&](const Answer& a, bool structure) {
        std::map<std::uint32_t, MessageSummary> found;
        for (const auto& r : a.untagged) {
            if (r.name != "FETCH")
                continue;
            if (r.error)
                throw Unconvertible(*r.error);
            auto items = fetch_items(r);
            if (!items || !asked.count(items->uid))
                continue;  // no UID, or a message not asked for
            auto& s = found[items->uid];
            s.uid = items->uid;
            for (const auto& [name, value] : items->items) {
                // The request says `BODY.PEEK[...]` but the answer names the item `BODY[...]`,
                // followed by the field list as the server chooses to write it, so only the start
                // is compared.
                if (name.starts_with("BODY[HEADER.FIELDS")) {
                    if (s.headers.empty() && value->kind == ImapValue::Kind::string)
                        s.headers = value->text;
                    else if (value->kind == ImapValue::Kind::dropped)
                        throw Unconvertible("the headers are too large");
                } else if (name == "RFC822.SIZE") {
                    if (value->kind != ImapValue::Kind::number)
                        throw Unconvertible("a message size is not a number");
                    s.size = value->number;
                } else if (name == "INTERNALDATE") {
                    // A missing date is allowed and leaves the field unset; a date that is there
                    // but cannot be read is an error.
                    if (value->kind == ImapValue::Kind::nil)
                        continue;
                    auto when = value->kind == ImapValue::Kind::string
                                    ? parse_internal_date(value->text)
                                    : std::nullopt;
                    if (!when)
                        throw Unconvertible("a message date cannot be read");
                    s.internal_date = when;
                } else if (name == "BODYSTRUCTURE" && structure) {
                    s.bodystructure = to_structure(*value);
                }
            }
        }
        std::vector<MessageSummary> out;
        // The result follows the caller's order, not the server's. UIDs the server said nothing
        // about, such as deleted messages, are left out, so the result can be shorter than `uids`
        // and must be matched by UID, not by position.
        for (auto uid : uids) {
            auto it = found.find(uid);
            if (it != found.end())
                out.push_back(it->second);
        }
        return out;
    };

    std::string reason;
    try {
        Answer a = m_wire->run(command_for(true), options);
        if (a.ok())
            return build(a, true);
        reason = a.reason();
    } catch (const Broken& e) {
        drop();
        throw ImapError(
            fmt::format("The connection to {} failed: {}", where_, safe_reason(e.what())));
    } catch (const Unconvertible& e) {
        // The answer was read up to its tagged line before the conversion failed, so the same
        // connection can carry the second request.
        reason = e.what();
    }
    mail_log().info("{}: message structure unreadable, fetching without it ({})", m_inbox.name,
                    safe_reason(reason));
    auto details_failed = [&](std::string_view why) {
        return ImapError(
            fmt::format("Could not read message details from {}: {}", where_, safe_reason(why)));
    };
    try {
        // The last try: from here every failure becomes an `ImapError`, and only a broken stream
        // also drops the connection.
        Answer a = m_wire->run(command_for(false), options);
        if (!a.ok())
            throw details_failed(a.reason());
        return build(a, false);
    } catch (const Broken& e) {
        drop();
        throw details_failed(e.what());
    } catch (const Unconvertible& e) {
        throw details_failed(e.what());
    }
}

// Downloads one whole message without marking it as read. A message above `max_bytes` is a normal
// result with its size, not an exception, and when the server sends nothing for the UID the body
// comes back in its initial state.
MessageBody ImapConnection::fetch_message(uint32_t uid, uint64_t max_bytes) {
    if (!m_wire)
        throw ImapError(NOT_CONNECTED);
    auto failed = [&](std::string_view reason) {
        return ImapError(fmt::format("Could not download message {} from {}: {}", uid, where(),
                                     safe_reason(reason)));
    };
    Command command(false, "UID FETCH");
    command.raw(fmt::format(" {} (BODY.PEEK[])", uid));
    RunOptions options;
    options.limits.max_literal = max_bytes;
    // An oversized literal is skipped and noted by its size instead of breaking the connection,
    // which is what makes the `too_large` outcome below possible.
    options.limits.drop_large_literals = true;
    // Adds without wrapping round: a sum beyond the 64-bit range stays at its maximum. A wrapped
    // limit would be tiny and would refuse ordinary messages.
    auto room = [](std::uint64_t a, std::uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    };
    // The response holds more than the message text, so it gets room on top of `max_bytes`.
    // Otherwise a message just within the limit could break the limit on the whole response.
    options.limits.max_response = room(std::min(max_bytes, UINT64_MAX / 2), MAX_RESPONSE_BYTES);
    options.max_answer = options.limits.max_response;
    if (m_folder)
        options.uidvalidity = m_folder->uidvalidity;
    Answer a = run_ok(
        *m_wire, command, options, [this] { drop(); }, failed);
    MessageBody body;
    for (auto& r : a.untagged) {
        if (r.name != "FETCH" || r.error)
            continue;
        auto items = fetch_items(r);
        // Answers about other messages may arrive in between and must not be taken for this one.
        if (!items || items->uid != uid)
            continue;
        for (const auto& [name, value] : items->items) {
            if (name != "BODY[]")
                continue;
            if (value->kind == ImapValue::Kind::string) {
                body.outcome = MessageBody::Outcome::downloaded;
                body.bytes = value->text;
                body.size = value->text.size();
            } else if (value->kind == ImapValue::Kind::dropped) {
                body.outcome = MessageBody::Outcome::too_large;
                // For a dropped value the text is gone, and `number` holds the size that the
                // server announced.
                body.size = value->number;
            }
        }
    }
    return body;
}

// Returns true only when the server confirmed the change. Nothing is ever thrown: failures are
// logged as warnings, while a mode of `none`, a folder without keywords or a server without labels
// just gives false.
bool ImapConnection::mark_processed(uint32_t uid) noexcept {
    using core::MarkAs;
    const MarkAs mode = m_inbox.mark_as;
    try {
        auto warn = [&](std::string_view reason) {
            mail_log().warning("{}: could not mark message {}: {}", m_inbox.name, uid,
                               safe_reason(reason));
        };
        if (mode == MarkAs::none)
            return false;
        if (!m_wire) {
            warn(NOT_CONNECTED);
            return false;
        }
        Command command(m_capabilities.count("LITERAL+") > 0, "UID STORE");
        command.raw(fmt::format(" {} ", uid));
        if (mode == MarkAs::flagged || mode == MarkAs::seen) {
            // `.SILENT` asks the server not to send the new flags back, and `+` adds to the flags
            // already set instead of replacing them.
            command.raw(mode == MarkAs::flagged ? "+FLAGS.SILENT (\\Flagged)"
                                                : "+FLAGS.SILENT (\\Seen)");
        } else if (mode == MarkAs::keyword) {
            // Asked before sending, since a server that does not keep new keywords might refuse
            // the command or forget the mark. With no folder record the command is tried anyway.
            if (m_folder && !m_folder->allows_keywords())
                return false;
            if (!is_atom_text(m_inbox.mark_name) || m_inbox.mark_name.starts_with("\\")) {
                warn("the keyword cannot be sent as an IMAP keyword");
                return false;
            }
            command.raw("+FLAGS.SILENT (").raw(m_inbox.mark_name).raw(")");
        } else {
            if (!m_capabilities.count("X-GM-EXT-1"))
                return false;
            if (has_nul(m_inbox.mark_name)) {
                warn("the label holds a NUL character");
                return false;
            }
            // The label is encoded like a folder name. A label that is not valid UTF-8 makes this
            // throw, and the outer handler turns that into a warning and false.
            command.raw("+X-GM-LABELS.SILENT (").string(modified_utf7(m_inbox.mark_name)).raw(")");
        }
        RunOptions options;
        if (m_folder)
            options.uidvalidity = m_folder->uidvalidity;
        try {
            Answer a = m_wire->run(command, options);
            if (!a.ok()) {
                warn(a.reason());
                return false;
            }
        } catch (const Broken& e) {
            drop();
            warn(e.what());
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        // Writing the warning can itself throw, for example when memory runs out, and an exception
        // leaving a `noexcept` function would end the program.
        try {
            mail_log().warning("{}: could not mark message {}: {}", m_inbox.name, uid,
                               safe_reason(e.what()));
        } catch (...) {
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Turns a folder name into the 7-bit form that IMAP uses: printable ASCII stays as it is, and
// everything else becomes runs of base64 over UTF-16, each between "&" and "-". Throws
// `invalid_argument` when the input is not valid UTF-8.
std::string modified_utf7(std::string_view utf8) {
    if (!core::text::is_valid_utf8(utf8))
        throw std::invalid_argument("not valid UTF-8");
    std::u32string cps = core::text::to_u32(utf8);
    std::string out;
    std::u16string pending;
    // Writes the waiting run and empties it. Neighbouring characters share one run, so this is
    // called only when printable ASCII follows or the text ends.
    auto flush = [&]() {
        if (pending.empty())
            return;
        std::string bytes;
        for (char16_t u : pending) {
            // High byte first, whatever the machine's own order: "ü" (U+00FC) gives the bytes 00
            // FC.
            bytes += static_cast<char>(u >> 8);
            bytes += static_cast<char>(u & 0xff);
        }
        std::string b64 = core::base64::encode(bytes, false);
        // The slash is a common folder separator, so this form of base64 uses a comma in its
        // place.
        std::replace(b64.begin(), b64.end(), '/', ',');
        out += '&';
        out += b64;
        out += '-';
        pending.clear();
    };
    for (char32_t c : cps) {
        if (c >= 0x20 && c <= 0x7e) {
            flush();
            // "&" opens a run, so a real one is written as `&-`: "A&B" becomes `A&-B`.
            if (c == '&')
                out += "&-";
            else
                out += static_cast<char>(c);
        } else if (c < 0x10000) {
            pending += static_cast<char16_t>(c);
        } else {
            // Characters beyond 16 bits need a surrogate pair. U+1F600 leaves 0xF600; its upper
            // ten bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
            char32_t v = c - 0x10000;
            pending += static_cast<char16_t>(0xD800 + (v >> 10));
            pending += static_cast<char16_t>(0xDC00 + (v & 0x3ff));
        }
    }
    // Without this last call a name that ends in a non-ASCII character would lose its ending.
    flush();
    return out;
}

}  // namespace corvane::connectors
