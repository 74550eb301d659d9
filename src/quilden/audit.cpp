#include "quilden/audit.hpp"

#include <chrono>
#include <stdexcept>

#include <unordered_set>

#include <fmt/format.h>

#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace corvane::quilden {

using core::json::Json;

namespace {

std::string hashed_time(core::TimePoint at) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    auto day = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss<std::chrono::seconds> time{seconds - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("quilden.audit");
    return logger;
}

// A head that cannot be written is left as it was: the change stands.
void write_head(const std::string& name, const std::string& hash) {
    try {
        core::keychain::put(name, hash);
    } catch (const core::keychain::KeychainError& e) {
        log().warning("The audit log's newest entry could not be noted in the keychain: {}",
                      e.what());
    } catch (const core::keychain::ClientNotChosen& e) {
        log().error("The audit log's newest entry could not be noted in the keychain: {}",
                    e.what());
    }
}

std::optional<std::string> read_head(const std::string& name) {
    try {
        return core::keychain::get(name);
    } catch (const core::keychain::KeychainError&) {
        return std::nullopt;
    } catch (const core::keychain::ClientNotChosen&) {
        return std::nullopt;
    }
}

std::string not_following(int64_t id) {
    return fmt::format("Entry {} does not follow the one before it: an entry was removed or moved.",
                       id);
}

std::string changed(int64_t id) {
    return fmt::format("Entry {} has been changed since it was written.", id);
}

constexpr std::string_view HEAD_MISSING =
    "The log no longer holds the newest entry this computer saw written, so entries were removed "
    "from the end, or the register was put back from an older copy.";

}  // namespace

store::AuditEntry record(store::Session& session, const Seal& seal, std::string_view who,
                         std::string_view action, std::string_view subject, const Json& detail) {
    store::AuditEntry entry;
    entry.detail = detail_text(detail);
    if (std::optional<store::AuditEntry> newest =
            session.first<store::AuditEntry>("ORDER BY {id} DESC"))
        entry.previous_hash = newest->hash;
    entry.at = std::chrono::floor<std::chrono::seconds>(core::utcnow());
    entry.who = core::text::cut(core::text::make_valid_utf8(who), WHO_LIMIT);
    entry.action = action;
    entry.subject = subject;
    entry.hash = seal.audit_hash(hashed_text(entry.previous_hash, entry.at, entry.who, entry.action,
                                             entry.subject, entry.detail));
    session.insert(entry);
    session.after_commit(core::keychain::carry_scope(
        [name = head_name(seal), hash = entry.hash] { write_head(name, hash); }));
    return entry;
}

namespace {

Entry entry_of(core::TimePoint at, std::string who, std::string action, std::string subject,
               std::string_view detail_text) {
    std::optional<Json> detail = core::json::parse(detail_text);
    if (!detail || !detail->is_object())
        detail = Json::object();
    return Entry{std::chrono::floor<std::chrono::seconds>(at), std::move(who), std::move(action),
                 std::move(subject), std::move(*detail)};
}

// One pass over the log, oldest first: each row checked against the chain
// and, when `listed` is given, added to it as an Entry (a time that no
// longer reads then fails the pass, as entries() does). The problems found.
std::vector<std::string> walk(store::Session& session, const Seal& seal,
                              std::vector<Entry>* listed) {
    // Read column by column, so a row whose time no longer reads is
    // reported as changed instead of stopping the check.
    store::Rows rows = session.query(
        "SELECT {id}, {at}, {who}, {action}, {subject}, {detail}, {previous_hash}, {hash} "
        "FROM {audit_log} ORDER BY {id}");
    std::vector<std::string> problems;
    std::unordered_set<std::string> seen;
    std::string expected;
    if (listed)
        listed->reserve(rows.size());
    for (const store::Row& row : rows) {
        auto id = row.get<int64_t>(0);
        auto previous = row.get<std::string>(6);
        auto hash = row.get<std::string>(7);
        if (previous != expected)
            problems.push_back(not_following(id));
        bool whole = false;
        try {
            auto at = row.get<core::TimePoint>(1);
            auto who = row.get<std::string>(2);
            auto action = row.get<std::string>(3);
            auto subject = row.get<std::string>(4);
            auto detail = row.get<std::string>(5);
            try {
                whole = seal.audit_hash(hashed_text(previous, at, who, action, subject, detail)) ==
                        hash;
            } catch (const std::invalid_argument&) {
                // Text that is not UTF-8 was never written by record().
            }
            if (listed)
                listed->push_back(
                    entry_of(at, std::move(who), std::move(action), std::move(subject), detail));
        } catch (const store::DataError&) {
            if (listed)
                throw;
        }
        if (!whole)
            problems.push_back(changed(id));
        seen.insert(hash);
        expected = std::move(hash);
    }
    std::string name = head_name(seal);
    std::optional<std::string> head = read_head(name);
    if (head && !seen.contains(*head))
        problems.emplace_back(HEAD_MISSING);
    if (problems.empty() && !rows.empty() && head != expected)
        write_head(name, expected);
    return problems;
}

}  // namespace

std::vector<Entry> entries(store::Session& session) {
    std::vector<Entry> out;
    for (store::AuditEntry& row : session.all<store::AuditEntry>("ORDER BY {id}"))
        out.push_back(entry_of(row.at, std::move(row.who), std::move(row.action),
                               std::move(row.subject), row.detail));
    return out;
}

std::vector<std::string> check(store::Session& session, const Seal& seal) {
    return walk(session, seal, nullptr);
}

Reading read_and_check(store::Session& session, const Seal& seal) {
    Reading reading;
    reading.problems = walk(session, seal, &reading.entries);
    return reading;
}

std::string head_name(const Seal& seal) {
    return std::string(HEAD_NAME) + "-" + seal.check_value().substr(0, 16);
}

std::string detail_text(const Json& detail) {
    if (!detail.is_object())
        throw std::invalid_argument("an audit entry's detail is a JSON object");
    return core::json::write(detail, {.spaced = false, .ascii = false, .sort_keys = true});
}

std::string hashed_text(std::string_view previous_hash, core::TimePoint at, std::string_view who,
                        std::string_view action, std::string_view subject,
                        std::string_view detail_text) {
    // Written straight out, byte for byte what the JSON writer makes of the
    // array of the six (the time needs no escapes).
    std::string text;
    text.reserve(previous_hash.size() + who.size() + action.size() + subject.size() +
                 detail_text.size() * 5 / 4 + 48);
    text.push_back('[');
    core::json::append_ascii_string(text, previous_hash);
    text += ",\"";
    text += hashed_time(at);
    text += "\",";
    for (std::string_view field : {who, action, subject}) {
        core::json::append_ascii_string(text, field);
        text.push_back(',');
    }
    core::json::append_ascii_string(text, detail_text);
    text.push_back(']');
    return text;
}

}  // namespace corvane::quilden
