#include "fetcher/fetch.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/keychain.hpp"
#include "core/kill_point.hpp"
#include "core/logging.hpp"
#include "core/mime.hpp"
#include "core/text.hpp"
#include "fetcher/attachments.hpp"
#include "fetcher/filters.hpp"
#include "store/errors.hpp"
#include "store/tables.hpp"

namespace corvane::fetcher {

namespace {

namespace fs = std::filesystem;
namespace text = core::text;
using connectors::ImapConnection;
using connectors::ImapError;
using connectors::MessageBody;
using connectors::MessageSummary;

constexpr std::size_t MAX_SENDER = 320;  // code points

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("fetcher.fetch");
    return logger;
}

// What the headers of a summary say.
struct Headers {
    std::vector<std::string> senders;  // lower case, each holding "@"
    std::string subject;
    std::string message_id;
    std::string date;  // the Date header's text, whitespace collapsed
    std::optional<core::OffsetTime> date_time;
};

// The decoded value of the first field of that name (any case, given in
// lower case); empty when there is none.
std::string first(const std::vector<core::MimeHeader>& fields, std::string_view name) {
    for (const auto& field : fields)
        if (text::ascii_lower(field.name) == name)
            return field.value;
    return "";
}

// The summary's few fields are read without building a message: the one
// whole parse is of the message downloaded.
Headers read_headers(const std::string& bytes) {
    Headers h;
    try {
        const std::vector<core::MimeHeader> fields = core::read_header_fields(bytes);
        for (const auto& field : fields) {
            if (text::ascii_lower(field.name) != "from")
                continue;
            for (const auto& mailbox : core::parse_address_list(field.raw_value)) {
                std::string address = text::ascii_lower(text::trim(mailbox.address));
                if (address.find('@') != std::string::npos)
                    h.senders.push_back(std::move(address));
            }
        }
        h.subject = text::collapse_whitespace(first(fields, "subject"));
        h.message_id = text::collapse_whitespace(first(fields, "message-id"));
        h.date = text::collapse_whitespace(first(fields, "date"));
        if (!h.date.empty())
            h.date_time = core::parse_mail_date(h.date);
    } catch (const core::MimeError&) {
        // Unreadable headers: no senders, no subject; the filters decide.
    }
    return h;
}

// The same message gets the same id at every reading.
std::string made_up_id(const Headers& h, uint64_t size) {
    std::string senders;
    for (const auto& s : h.senders)
        senders += (senders.empty() ? "" : ",") + s;
    std::string basis = fmt::format("{}|{}|{}|{}", senders, h.subject, h.date, size);
    return "<no-message-id-" + core::crypto::sha256_hex(basis).substr(0, 32) + ">";
}

std::string spaced(std::string reason) {
    std::replace(reason.begin(), reason.end(), '_', ' ');
    return reason;
}

// The inbox's filters as the server search should get them: each subject
// term with its whitespace collapsed and trimmed, so that a server which
// matches terms as written does not drop mail the exact test accepts.
core::Filters narrowed(core::Filters filters) {
    for (auto& term : filters.subject_contains)
        term = text::collapse_whitespace(term);
    return filters;
}

std::string megabytes(double mb) {
    // "100" for a whole number, else as written ("0.01").
    if (std::floor(mb) == mb && std::abs(mb) < 1e15)
        return fmt::format("{}", static_cast<int64_t>(mb));
    return fmt::format("{}", mb);
}

// A message waiting for its batch's transaction: what is known of it once
// it has been downloaded and read.
struct Pending {
    uint32_t uid = 0;
    store::Email email;
    std::optional<store::EmailStatus> status;  // none: it follows from what is saved
    ExtractedParts parts;
    std::optional<quilden::EmailEvidence> evidence;
    bool plain = false;  // no PDF: kept only when its check flags it
    // Opened for this email alone just before its batch's transaction (the
    // register's own reads may not wait behind it) and dropped once used.
    std::optional<quilden::Seal> seal;
};

// What one message's record came to, counted once its batch commits.
struct Recorded {
    uint32_t uid = 0;
    bool plain = false;
    int saved = 0;
    int known = 0;
    int rejected = 0;
    std::optional<store::Verdict> verdict;  // a plain message's
};

// A plain message whose check gave no verdict: its savepoint is undone.
struct NotKept {};

std::string could_not_save(const core::Home& home, const std::string& reason) {
    return fmt::format("a PDF could not be saved to {}: {}", home.attachments_dir().string(),
                       reason);
}

class InboxReading {
public:
    InboxReading(const store::SessionFactory& sessions, const core::Home& home,
                 const core::InboxConfig& inbox, const core::Limits& limits, EmailChecks& checks,
                 FetchResult& result)
        : m_sessions(sessions),
          m_home(home),
          m_inbox(inbox),
          m_limits(limits),
          m_checks(checks),
          m_result(result),
          m_attachments(home) {}

    void read(ImapConnection& conn) {
        m_conn = &conn;
        const bool readonly = m_inbox.mark_as == core::MarkAs::none;
        m_folder = conn.open_folder(m_inbox.folder, readonly);
        const uint32_t start = start_position();
        std::vector<uint32_t> uids = search(start);
        // "n:*" always takes in the highest UID, even one below n.
        std::erase_if(uids, [&](uint32_t uid) { return uid < start; });
        m_result.emails_checked = static_cast<int>(uids.size());
        log().info("{}: {} message(s) to check in {}", m_inbox.name, uids.size(), m_inbox.folder);

        // What an interrupted batch left is cleared before any new file.
        sweep_attachments(m_sessions, m_attachments);
        int unmarked = 0;
        for (std::size_t at = 0; at < uids.size(); at += SUMMARY_BATCH) {
            std::vector<uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                        uids.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                           uids.size(), at + SUMMARY_BATCH)));
            for (const auto& summary : conn.fetch_summaries(batch)) {
                try {
                    process(summary);
                } catch (const ImapError&) {
                    // A broken connection ends the inbox; what the batch
                    // had read so far is still recorded, the position left
                    // before the batch.
                    try {
                        commit_batch(std::nullopt);
                    } catch (const FetchAborted&) {
                        // The connection's own sentence ends the inbox.
                    }
                    throw;
                } catch (const FetchAborted&) {
                    throw;
                } catch (const store::DatabaseError&) {
                    // The database's own trouble is not this message's: it
                    // passes on before the position moves past the batch.
                    throw;
                } catch (const std::exception& e) {
                    skipped(summary.uid, e);
                }
            }
            const std::vector<uint32_t> recorded = commit_batch(batch.back());
            core::kill_point("fetch.committed");
            if (m_inbox.mark_as != core::MarkAs::none)
                for (uint32_t uid : recorded)
                    if (!conn.mark_processed(uid))
                        ++unmarked;
        }
        if (unmarked > 0)
            log().warning(
                "{}: {} processed message(s) could not be marked; the server does not support '{}'",
                m_inbox.name, unmarked, core::word(m_inbox.mark_as));
    }

private:
    uint32_t start_position() {
        const std::string fp = fingerprint(m_inbox.filters, m_inbox.folder);
        store::Session session = m_sessions();
        const store::Params key{store::Value{m_inbox.name}, store::Value{m_inbox.folder}};
        auto state = session.first<store::MailboxState>("WHERE {inbox} = ? AND {folder} = ?", key);
        if (!state) {
            store::MailboxState row;
            row.inbox = m_inbox.name;
            row.folder = m_inbox.folder;
            row.uidvalidity = m_folder.uidvalidity;
            row.last_uid = 0;
            row.filter_fingerprint = fp;
            // Another computer may add the same row first: then its row is
            // the one to use.
            if (session.insert_new(row))
                state = row;
            else
                state =
                    session.first<store::MailboxState>("WHERE {inbox} = ? AND {folder} = ?", key);
        }
        if (state && (state->uidvalidity != static_cast<int64_t>(m_folder.uidvalidity) ||
                      state->filter_fingerprint != fp)) {
            state->uidvalidity = m_folder.uidvalidity;
            state->filter_fingerprint = fp;
            state->last_uid = 0;
            session.update(*state);
        }
        session.commit();
        int64_t last = state ? state->last_uid : 0;
        return static_cast<uint32_t>(std::clamp<int64_t>(last, 0, UINT32_MAX - 1) + 1);
    }

    std::vector<uint32_t> search(uint32_t start) {
        SearchQuery query = imap_criteria(narrowed(m_inbox.filters), start);
        try {
            return m_conn->search(query.criteria, query.charset);
        } catch (const ImapError& e) {
            // A broken connection is not a refusal: its own sentence ends
            // the inbox.
            if (!m_conn->connected())
                throw;
            log().info("{}: the server refused the filtered search ({}); searching more broadly",
                       m_inbox.name, e.what());
        }
        return m_conn->search(broad_criteria(m_inbox.filters, start));
    }

    // One conditional update, so the position only ever moves forward and
    // only for the folder it was counted in.
    void advance(store::Session& session, uint32_t last_uid) {
        session.execute(
            "UPDATE {mailbox_state} SET {last_uid} = ? WHERE {inbox} = ? AND {folder} = ? AND "
            "{uidvalidity} = ? "
            "AND {last_uid} < ?",
            {store::Value{int64_t{last_uid}}, store::Value{m_inbox.name},
             store::Value{m_inbox.folder}, store::Value{int64_t{m_folder.uidvalidity}},
             store::Value{int64_t{last_uid}}});
    }

    void skipped(uint32_t uid, const std::exception& e) {
        std::string line =
            fmt::format("{}: message {} was skipped: {}", m_inbox.name, uid, e.what());
        log().error("{}\n{}", line, core::logging::describe_exception(e));
        m_result.errors.push_back(line);
    }

    bool known_message(const std::string& hash) {
        // A message seen twice in one batch is known by its first.
        for (const Pending& p : m_pending)
            if (p.email.message_id_hash == hash)
                return true;
        store::Session session = m_sessions.reading();
        return session.first<store::Email>("WHERE {message_id_hash} = ?", {store::Value{hash}})
            .has_value();
    }

    void process(const MessageSummary& summary) {
        Headers h = read_headers(summary.headers);
        std::optional<core::OffsetTime> received =
            summary.internal_date ? summary.internal_date : h.date_time;
        if (!matches(m_inbox.filters, h.senders, h.subject, received))
            return;
        std::string message_id = h.message_id.empty() ? made_up_id(h, summary.size) : h.message_id;
        std::string hash = core::crypto::sha256_hex(message_id);
        if (known_message(hash)) {
            ++m_result.duplicates;
            return;
        }
        store::Email email;
        email.inbox = m_inbox.name;
        email.folder = m_inbox.folder;
        email.uid = summary.uid;
        email.uidvalidity = m_folder.uidvalidity;
        email.message_id = message_id;
        email.message_id_hash = hash;
        email.sender = h.senders.empty() ? "" : text::cut(h.senders.front(), MAX_SENDER);
        email.subject = h.subject;
        if (received)
            email.received_at = received->utc;

        if (!structure_may_hold_pdf(summary.bodystructure)) {
            plain_by_structure(email, summary);
            return;
        }
        const auto max_bytes =
            static_cast<uint64_t>(std::max<int64_t>(m_limits.max_message_bytes(), 0));
        if (summary.size > max_bytes) {
            too_large(email, summary.uid, summary.size);
            return;
        }
        // The size the server gave is only its word: the download keeps to
        // the same cap and never holds more.
        MessageBody body = m_conn->fetch_message(summary.uid, max_bytes);
        if (body.outcome == MessageBody::Outcome::gone)
            return;
        if (body.outcome == MessageBody::Outcome::too_large) {
            too_large(email, summary.uid, body.size);
            return;
        }

        std::optional<core::MimeMessage> message;
        ExtractedParts parts;
        try {
            message.emplace(core::MimeMessage::parse(body.bytes));
            parts = extract_pdf_parts(*message, m_limits.max_attachment_bytes());
        } catch (const std::exception& e) {
            std::string line = fmt::format("{}: message {} could not be read: {}", m_inbox.name,
                                           summary.uid, e.what());
            log().error("{}\n{}", line, core::logging::describe_exception(e));
            m_result.errors.push_back(line);
            wait_for_batch(summary.uid, std::move(email), store::EmailStatus::error, {},
                           std::nullopt);
            return;
        }
        body.bytes.clear();
        if (parts.pdfs.empty() && parts.rejected.empty()) {
            check_plain(email, *message);
            return;
        }
        std::optional<quilden::EmailEvidence> evidence;
        if (!parts.pdfs.empty()) {
            try {
                evidence = m_checks.read_message(*message);
            } catch (const store::DatabaseError&) {
                throw;
            } catch (const std::exception& e) {
                log().error("{}: message {} could not be read for the bank detail checks\n{}",
                            m_inbox.name, summary.uid, core::logging::describe_exception(e));
            }
        }
        wait_for_batch(summary.uid, std::move(email), std::nullopt, std::move(parts),
                       std::move(evidence));
    }

    void too_large(store::Email& email, uint32_t uid, uint64_t size) {
        ++m_result.rejected;
        log().warning("{}: message {} is {:.1f} MB, over the {} MB limit, so it was not downloaded",
                      m_inbox.name, uid, static_cast<double>(size) / (1024.0 * 1024.0),
                      megabytes(m_limits.max_message_mb));
        wait_for_batch(uid, std::move(email), store::EmailStatus::too_large, {}, std::nullopt);
    }

    void wait_for_batch(uint32_t uid, store::Email email, std::optional<store::EmailStatus> status,
                        ExtractedParts parts, std::optional<quilden::EmailEvidence> evidence,
                        bool plain = false) {
        Pending p;
        p.uid = uid;
        p.email = std::move(email);
        p.status = status;
        p.parts = std::move(parts);
        p.evidence = std::move(evidence);
        p.plain = plain;
        m_pending.push_back(std::move(p));
    }

    // The register's seal, or none (said in the log) when it will not open
    // here.
    std::optional<quilden::Seal> open_seal() {
        try {
            return m_checks.open_seal(m_sessions);
        } catch (const quilden::RegisterLocked& e) {
            log().warning("Bank details in an email were not kept for the checks: {}", e.what());
        } catch (const core::keychain::KeychainError& e) {
            log().warning("Bank details in an email were not kept for the checks: {}", e.what());
        }
        return std::nullopt;
    }

    bool known_file(store::Session& session, const std::string& sha256,
                    const std::set<std::string>& added) {
        return added.count(sha256) ||
               session.first<store::Attachment>("WHERE {sha256} = ?", {store::Value{sha256}})
                   .has_value();
    }

    // One message's rows, and its new files added to the batch. Throws
    // NotKept for a plain message its check does not flag, FetchAborted
    // when a file cannot be written.
    Recorded write_message(store::Session& session, core::FileBatch& files, Pending& p,
                           std::set<std::string>& added) {
        Recorded out;
        out.uid = p.uid;
        out.plain = p.plain;
        store::Email& email = p.email;
        std::optional<quilden::Seal> seal = std::move(p.seal);
        p.seal.reset();
        if (p.plain) {
            // Without the seal the sender and wording alerts still count:
            // the email is checked with a null seal rather than dropped.
            email.status = store::EmailStatus::checked;
            session.insert(email);
            m_checks.store(session, seal ? &*seal : nullptr, email, *p.evidence);
            out.verdict = m_checks.keep_if_flagged(session, seal ? &*seal : nullptr, email.id);
            if (!out.verdict)
                throw NotKept{};
            return out;
        }
        if (p.status)
            email.status = *p.status;
        session.insert(email);
        for (const auto& pdf : p.parts.pdfs) {
            if (known_file(session, pdf.sha256, added)) {
                ++out.known;
                continue;
            }
            core::TimePoint when = email.received_at ? *email.received_at : core::utcnow();
            std::string relative = stored_relative_path(when, pdf.sha256, pdf.filename);
            try {
                files.add(m_attachments.target(relative), pdf.data);
            } catch (const std::system_error& e) {
                throw FetchAborted(could_not_save(m_home, e.code().message()));
            } catch (const std::invalid_argument& e) {
                throw FetchAborted(could_not_save(m_home, e.what()));
            }
            store::Attachment row;
            row.email_id = email.id;
            row.source = store::Source::email;
            row.filename = pdf.filename;
            row.stored_path = relative;
            row.sha256 = pdf.sha256;
            row.size = static_cast<int64_t>(pdf.data.size());
            row.status = store::AttachmentStatus::fetched;
            session.insert(row);
            added.insert(pdf.sha256);
            ++out.saved;
        }
        for (const auto& part : p.parts.rejected) {
            log().warning("{}: {} was skipped: {}", m_inbox.name, part.filename,
                          spaced(std::string(core::word(part.reason))));
            if (!part.sha256 || known_file(session, *part.sha256, added))
                continue;
            store::Attachment row;
            row.email_id = email.id;
            row.source = store::Source::email;
            row.filename = part.filename;
            row.sha256 = *part.sha256;
            row.size = static_cast<int64_t>(part.size);
            row.status = part.reason;
            session.insert(row);
            added.insert(*part.sha256);
        }
        out.rejected = static_cast<int>(p.parts.rejected.size());
        if (!p.status) {
            email.status =
                out.saved > 0 ? store::EmailStatus::fetched : store::EmailStatus::no_new_pdf;
            session.update(email);
        }
        if (p.evidence)
            m_checks.store(session, seal ? &*seal : nullptr, email, *p.evidence);
        return out;
    }

    // The batch's messages in one transaction with the position, each
    // under a savepoint so one refused message (another writer recorded it
    // first) costs only itself. Every new file is on the disk before the
    // transaction commits. A failure that ends the inbox keeps the messages
    // before it and leaves the position where it was. Gives the UIDs
    // recorded, for the server's marks.
    // `last_uid` none: the position stays.
    std::vector<uint32_t> commit_batch(std::optional<uint32_t> last_uid) {
        std::vector<Pending> pending = std::move(m_pending);
        m_pending.clear();
        core::FileBatch files(m_attachments.path());
        std::vector<Recorded> recorded;
        std::exception_ptr ending;
        int lost = 0;
        for (Pending& p : pending)
            if (p.plain || (p.evidence && !p.evidence->found.empty()))
                p.seal = open_seal();
        store::Session session = m_sessions();
        std::set<std::string> added;
        for (Pending& p : pending) {
            // Read after a refusal below: the analyzer does not follow the
            // catch clauses, so it takes the value for unused.
            // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
            const std::size_t files_before = files.size();
            const std::set<std::string> added_before = added;
            try {
                session.savepoint(
                    [&] { recorded.push_back(write_message(session, files, p, added)); });
                continue;
            } catch (const NotKept&) {
            } catch (const store::IntegrityError&) {
                // Another writer recorded the same message or file first.
                if (!p.plain)
                    ++lost;
            } catch (const FetchAborted&) {
                ending = std::current_exception();
            } catch (const store::DatabaseError&) {
                ending = std::current_exception();
            } catch (const std::exception& e) {
                skipped(p.uid, e);
            }
            files.drop_after(files_before);
            added = added_before;
            if (ending)
                break;
        }
        try {
            try {
                files.commit();
            } catch (const std::system_error& e) {
                throw FetchAborted(could_not_save(m_home, e.code().message()));
            }
            core::kill_point("fetch.files_synced");
            if (!ending && last_uid)
                advance(session, *last_uid);
            session.commit();
        } catch (...) {
            session.rollback();
            remove_unrecorded(m_sessions, m_attachments, files.targets());
            files.finish();
            throw;
        }
        files.finish();

        m_result.duplicates += lost;
        std::vector<uint32_t> uids;
        for (const Recorded& r : recorded) {
            if (r.plain) {
                if (*r.verdict == store::Verdict::stop)
                    ++m_result.stops;
                else if (*r.verdict == store::Verdict::check)
                    ++m_result.checks;
                continue;
            }
            ++m_result.emails_recorded;
            m_result.pdfs_saved += r.saved;
            m_result.duplicates += r.known;
            m_result.rejected += r.rejected;
            uids.push_back(r.uid);
        }
        if (ending)
            std::rethrow_exception(ending);
        return uids;
    }

    void unreadable_for_checks(uint32_t uid, const std::exception& e) {
        log().error("{}: message {} could not be read for the bank detail checks\n{}", m_inbox.name,
                    uid, core::logging::describe_exception(e));
    }

    void plain_by_structure(store::Email& email, const MessageSummary& summary) {
        if (summary.size > static_cast<uint64_t>(PLAIN_LIMIT))
            return;
        {
            store::Session session = m_sessions.reading();
            bool worth = m_checks.worth_reading(session, email.sender, email.subject);
            if (!worth)
                return;
        }
        MessageBody body = m_conn->fetch_message(summary.uid, static_cast<uint64_t>(PLAIN_LIMIT));
        if (body.outcome != MessageBody::Outcome::downloaded)
            return;
        std::optional<core::MimeMessage> message;
        try {
            message.emplace(core::MimeMessage::parse(body.bytes));
        } catch (const std::exception& e) {
            unreadable_for_checks(summary.uid, e);
            return;
        }
        check_plain(email, *message);
    }

    // A message with no PDF, kept only when its check says Stop or Check.
    void check_plain(store::Email& email, const core::MimeMessage& message) {
        quilden::EmailEvidence evidence;
        try {
            evidence = m_checks.read_message(message);
        } catch (const std::exception& e) {
            unreadable_for_checks(static_cast<uint32_t>(email.uid.value_or(0)), e);
            return;
        }
        const auto uid = static_cast<uint32_t>(email.uid.value_or(0));
        wait_for_batch(uid, std::move(email), std::nullopt, {}, std::move(evidence), true);
    }

    const store::SessionFactory& m_sessions;
    const core::Home& m_home;
    const core::InboxConfig& m_inbox;
    const core::Limits& m_limits;
    EmailChecks& m_checks;
    FetchResult& m_result;
    ImapConnection* m_conn = nullptr;
    connectors::FolderInfo m_folder;
    AttachmentsFolder m_attachments;
    std::vector<Pending> m_pending;  // the batch's messages not yet written
};

}  // namespace

FetchResult fetch_inbox(const store::SessionFactory& sessions, const core::Home& home,
                        const core::InboxConfig& inbox, const core::Limits& limits,
                        const std::string& secret, EmailChecks& checks,
                        const ConnectionFactory& connect) {
    FetchResult result;
    result.inbox = inbox.name;
    auto end_inbox = [&](const std::exception& e) {
        result.failed = true;
        std::string line = inbox.name + ": " + e.what();
        log().error("{}", line);
        result.errors.push_back(std::move(line));
    };
    try {
        std::unique_ptr<ImapConnection> conn =
            connect ? connect(inbox, secret) : std::make_unique<ImapConnection>(inbox, secret);
        conn->connect();
        InboxReading(sessions, home, inbox, limits, checks, result).read(*conn);
        conn->close();
    } catch (const ImapError& e) {
        end_inbox(e);
    } catch (const FetchAborted& e) {
        end_inbox(e);
    }
    return result;
}

FetchResult not_read(const core::InboxConfig& inbox, const std::string& why) {
    FetchResult result;
    result.inbox = inbox.name;
    result.failed = true;
    result.errors.push_back(why);
    log().error("{}", why);
    return result;
}

}  // namespace corvane::fetcher
