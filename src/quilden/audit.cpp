/*
 * Builds a log in which each row carries the hash of the row before it, and reads it back to find
 * where that no longer holds. record() chains a new row to the newest one and, after the commit,
 * notes its hash in the keychain; walk() follows the chain from the oldest row and looks for the
 * noted hash on the way. Both get their text from append_hashed_text(), so changing its output
 * makes rows already stored read as changed. check() and read_and_check() go through walk(),
 * whereas entries() reads the rows without testing them.
 */
#include "quilden/audit.hpp"

#include <chrono>
#include <iterator>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace corvane::quilden {

using core::json::Json;

namespace {

// YYYY-MM-DDTHH:MM:SS, appended. Years outside 0-9999 take the long way,
// as the formatter has always written them.
void append_hashed_time(std::string& out, core::TimePoint at) {
    // Floor, not a cast, so a time before 1970 rounds down as well: half a second before the epoch
    // becomes 23:59:59 on 1969-12-31, and `seconds - day` is never negative.
    auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    auto day = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss<std::chrono::seconds> time{seconds - day};
    const int year = static_cast<int>(ymd.year());
    const auto hours = static_cast<int>(time.hours().count());
    const auto minutes = static_cast<int>(time.minutes().count());
    const auto secs = static_cast<int>(time.seconds().count());
    // The quick path below has room for four year digits and no sign, so other years must leave
    // here.
    if (year < 0 || year > 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hours,
                       minutes, secs);
        return;
    }
    // Fills from the right, which pads with zeros: value 7 with count 2 writes "07". Digits beyond
    // `count` would be dropped.
    auto digits = [](char* to, int value, int count) {
        for (int i = count - 1; i >= 0; --i, value /= 10)
            to[i] = static_cast<char>('0' + value % 10);
    };
    // The template supplies the separators; the writes at offsets 0, 5, 8, 11, 14 and 17 replace
    // just the letters between them.
    char text[] = "YYYY-MM-DDTHH:MM:SS";
    digits(text, year, 4);
    digits(text + 5, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
    digits(text + 8, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
    digits(text + 11, hours, 2);
    digits(text + 14, minutes, 2);
    digits(text + 17, secs, 2);
    // `sizeof` counts the closing NUL, so 19 of the 20 bytes are appended.
    out.append(text, sizeof text - 1);
}

// One field as the JSON writer's ASCII form writes it. Most need no
// escape and are copied straight in; the rest go through the writer.
void append_field(std::string& out, std::string_view field) {
    for (char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        // The byte is compared as unsigned, so the bytes of a non-ASCII character land at 0x80 or
        // above and take the writer's path.
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
            core::json::append_ascii_string(out, field);
            return;
        }
    }
    out.push_back('"');
    out.append(field);
    out.push_back('"');
}

// hashed_text() appended to `out`.
void append_hashed_text(std::string& out, std::string_view previous_hash, core::TimePoint at,
                        std::string_view who, std::string_view action, std::string_view subject,
                        std::string_view detail_text) {
    // Written straight out, byte for byte what the JSON writer makes of the
    // array of the six (the time needs no escapes).
    out.push_back('[');
    append_field(out, previous_hash);
    out += ",\"";
    append_hashed_time(out, at);
    out += "\",";
    for (std::string_view field : {who, action, subject}) {
        append_field(out, field);
        out.push_back(',');
    }
    // The detail is JSON text put in as a string, not as a nested object: {"a":1} is written as
    // "{\"a\":1}". Its quotes nearly always need escapes, so the scan in append_field() is
    // skipped.
    core::json::append_ascii_string(out, detail_text);
    out.push_back(']');
}

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("quilden.audit");
    return logger;
}

// A head that cannot be written is left as it was: the change stands.
void write_head(const std::string& name, const std::string& hash) {
    // record() has this run once the commit is done, when there is nothing left to roll back, so
    // these two failures are logged instead of passed on.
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

// A keychain failure gives nullopt, which makes walk() leave out its test for a missing newest
// entry.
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
    // With no earlier row `previous_hash` stays empty, which is also the value walk() expects of
    // the first row.
    if (std::optional<store::AuditEntry> newest =
            session.first<store::AuditEntry>("ORDER BY {id} DESC"))
        entry.previous_hash = newest->hash;
    // The hashed text has no fractions, so the stored time is cut to whole seconds too and the row
    // holds just what its hash covers.
    entry.at = std::chrono::floor<std::chrono::seconds>(core::utcnow());
    // Made valid before the cut, because the limit counts characters and not bytes.
    entry.who = core::text::cut(core::text::make_valid_utf8(who), WHO_LIMIT);
    entry.action = action;
    entry.subject = subject;
    // Hashes the fields of `entry`, not the arguments: a `who` that was repaired or cut must be
    // hashed as it is stored, or walk() would report the row as changed.
    entry.hash = seal.audit_hash(hashed_text(entry.previous_hash, entry.at, entry.who, entry.action,
                                             entry.subject, entry.detail));
    session.insert(entry);
    // The callback outlives this call, so it holds its own copies of the name and the hash.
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

// A text column's value without a copy; one of another kind reads as
// Row::get reads it (into `spare`), refusals included.
std::string_view text_at(const store::Row& row, std::size_t i, std::string& spare) {
    // The view points into `row` or into `spare`, so both must stay unchanged while it is in use.
    if (const auto* text = std::get_if<std::string>(&row.values.at(i)))
        return *text;
    spare = row.get<std::string>(i);
    return spare;
}

// One pass over the log, oldest first, each row read as it comes: checked
// against the chain and, when `listed` is given, handed to it (a time that
// no longer reads then fails the pass, as entries() does). The problems
// found.
std::vector<std::string> walk(store::Session& session, const Seal& seal,
                              const std::function<void(const StoredEntry&)>* listed) {
    // The head is read before the rows: one written meanwhile by a change
    // that committed then is among them.
    std::string name = head_name(seal);
    std::optional<std::string> head = read_head(name);
    bool head_seen = false;
    bool any = false;
    std::vector<std::string> problems;
    std::string expected;
    std::string text;
    // One spare for each column, so that converting one column cannot overwrite the text another
    // view of the same row still points to.
    std::string spare[8];
    // Read column by column, so a row whose time no longer reads is
    // reported as changed instead of stopping the check.
    session.query_each(
        "SELECT {id}, {at}, {who}, {action}, {subject}, {detail}, {previous_hash}, {hash} "
        "FROM {audit_log} ORDER BY {id}",
        {}, [&](const store::Row& row) {
            any = true;
            auto id = row.get<int64_t>(0);
            std::string_view previous = text_at(row, 6, spare[6]);
            std::string_view hash = text_at(row, 7, spare[7]);
            // If entry 2 of three is removed, entry 3 still names the hash of 2 while `expected`
            // holds that of 1, so 3 is reported. `expected` then moves on to the hash of 3, so one
            // gap gives one sentence.
            if (previous != expected)
                problems.push_back(not_following(id));
            // Stays false unless the hash is recomputed and matches, so a row that fails to read
            // or to encode counts as changed.
            bool whole = false;
            try {
                auto at = row.get<core::TimePoint>(1);
                std::string_view who = text_at(row, 2, spare[2]);
                std::string_view action = text_at(row, 3, spare[3]);
                std::string_view subject = text_at(row, 4, spare[4]);
                std::string_view detail = text_at(row, 5, spare[5]);
                // This inner try keeps an encoding failure from skipping the hand-over below: the
                // row is reported as changed and still listed.
                try {
                    text.clear();
                    append_hashed_text(text, previous, at, who, action, subject, detail);
                    whole = seal.audit_hash(text) == hash;
                } catch (const std::invalid_argument&) {
                    // Text that is not UTF-8 was never written by record().
                }
                if (listed)
                    (*listed)(StoredEntry{std::chrono::floor<std::chrono::seconds>(at), who, action,
                                          subject, detail});
            } catch (const store::DataError&) {
                if (listed)
                    throw;
            }
            if (!whole)
                problems.push_back(changed(id));
            // The head may match any row, not just the last. If noting entry 5 failed, the head
            // still names entry 4, and a log ending at 5 passes.
            if (head && hash == *head)
                head_seen = true;
            // Copies the stored hash, since the view ends with the row. The recomputed one is not
            // used, so a changed row does not make the next one fail as well.
            expected.assign(hash);
        });
    if (head && !head_seen)
        problems.emplace_back(HEAD_MISSING);
    // With a problem found the head stays as it is, so a missing newest entry is reported again by
    // the next check. An absent head differs from `expected` and is therefore written.
    if (problems.empty() && any && head != expected)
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
    // Copies the strings, because the views in `entry` end with the call while `reading` is given
    // back to the caller.
    const std::function<void(const StoredEntry&)> list = [&reading](const StoredEntry& entry) {
        reading.entries.push_back(entry_of(entry.at, std::string(entry.who),
                                           std::string(entry.action), std::string(entry.subject),
                                           entry.detail_text));
    };
    reading.problems = walk(session, seal, &list);
    return reading;
}

std::vector<std::string> read_and_check(store::Session& session, const Seal& seal,
                                        const std::function<void(const StoredEntry&)>& each) {
    return walk(session, seal, &each);
}

std::string head_name(const Seal& seal) {
    // Part of the check value is in the name so that registers with different check values keep
    // separate heads on one computer.
    return std::string(HEAD_NAME) + "-" + seal.check_value().substr(0, 16);
}

std::string detail_text(const Json& detail) {
    if (!detail.is_object())
        throw std::invalid_argument("an audit entry's detail is a JSON object");
    // Sorted keys give one text per object: {"b":1,"a":2} is stored as {"a":2,"b":1}. That text is
    // what gets hashed, so the form matters beyond its looks.
    return core::json::write(detail, {.spaced = false, .ascii = false, .sort_keys = true});
}

std::string hashed_text(std::string_view previous_hash, core::TimePoint at, std::string_view who,
                        std::string_view action, std::string_view subject,
                        std::string_view detail_text) {
    std::string text;
    // An estimate that spares reallocations; longer text still fits by growing. The time,
    // brackets, commas and quotes take 38 of the 48, and the extra quarter is for escapes in the
    // detail.
    text.reserve(previous_hash.size() + who.size() + action.size() + subject.size() +
                 detail_text.size() * 5 / 4 + 48);
    append_hashed_text(text, previous_hash, at, who, action, subject, detail_text);
    return text;
}

}  // namespace corvane::quilden
