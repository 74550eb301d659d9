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

std::vector<Entry> entries(store::Session& session) {
    std::vector<Entry> out;
    for (store::AuditEntry& row : session.all<store::AuditEntry>("ORDER BY {id}")) {
        std::optional<Json> detail = core::json::parse(row.detail);
        if (!detail || !detail->is_object())
            detail = Json::object();
        out.push_back(Entry{std::chrono::floor<std::chrono::seconds>(row.at), std::move(row.who),
                            std::move(row.action), std::move(row.subject), std::move(*detail)});
    }
    return out;
}

std::vector<std::string> check(store::Session& session, const Seal& seal) {
    // Read column by column, so a row whose time no longer reads is
    // reported as changed instead of stopping the check.
    store::Rows rows = session.query(
        "SELECT {id}, {at}, {who}, {action}, {subject}, {detail}, {previous_hash}, {hash} "
        "FROM {audit_log} ORDER BY {id}");
    std::vector<std::string> problems;
    std::unordered_set<std::string> seen;
    std::string expected;
    for (const store::Row& row : rows) {
        auto id = row.get<int64_t>(0);
        auto previous = row.get<std::string>(6);
        auto hash = row.get<std::string>(7);
        if (previous != expected)
            problems.push_back(not_following(id));
        bool whole = false;
        try {
            std::string text = hashed_text(previous, row.get<core::TimePoint>(1),
                                           row.get<std::string>(2), row.get<std::string>(3),
                                           row.get<std::string>(4), row.get<std::string>(5));
            whole = seal.audit_hash(text) == hash;
        } catch (const store::DataError&) {
        } catch (const std::invalid_argument&) {
            // Text that is not UTF-8 was never written by record().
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
    Json fields =
        Json::array({std::string(previous_hash), hashed_time(at), std::string(who),
                     std::string(action), std::string(subject), std::string(detail_text)});
    return core::json::write(fields, {.spaced = false, .ascii = true, .sort_keys = false});
}

}  // namespace corvane::quilden
