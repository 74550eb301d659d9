/*
 * Changes to the list of approvers, to the switch and to a waiting set of bank details share one
 * path: open a session, test the state, check sign-ins where they are needed, change the rows,
 * record an audit entry and commit last. A refusal throws before that commit, so the change and
 * its audit entry stand or fall together. Names are looked up by the hash of their cleaned form,
 * and passwords are checked by deriving again at the cost written in the stored hash. A reset made
 * without the register's key leaves a meta row behind, which a later approval turns into its audit
 * entry.
 */
#include "quilden/approval.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "quilden/audit.hpp"
#include "quilden/identity.hpp"
#include "quilden/keyfile.hpp"
#include "quilden/register.hpp"
#include "quilden/sealing.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("quilden.approval");
    return logger;
}

namespace text = core::text;
using core::json::Json;

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;
// The longest stored hash result read; the column holds 255 characters.
constexpr std::size_t STORED_HASH_LIMIT = 128;

// Names as supplier names are cleaned: control characters to spaces,
// format characters dropped, whitespace collapsed; then cut.
std::string clean_approver_name(std::string_view name) {
    // Cleaning comes before the cut, so dropped characters do not use up the limit. Storing,
    // lookup and the confirmer comparison all go through here; a name cleaned another way would
    // hash differently and not be found.
    return text::cut(text::clean_name(text::clean_person_text(name)), APPROVER_NAME_LIMIT);
}

std::string must_allow(std::string_view doing) {
    return fmt::format("An approver must allow {}: give their name and password.", doing);
}

// New hashes and checks of stored ones both derive here, so they share one memory cap. At the cost
// for new hashes, n 16384 and r 8, scrypt's main table takes 128 * 8 * 16384 bytes, which is 16
// MiB.
std::string derive(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                   uint32_t p, std::size_t length) {
    return core::crypto::scrypt(password, salt, n, r, p, length, SCRYPT_MEMORY_CAP);
}

// A hash of a random password at the cost new hashes use, made once, so an
// unknown name costs what a wrong password does.
const std::string& throwaway_hash() {
    static const std::string hash =
        hash_password(core::base64::encode(core::crypto::random_bytes(24)));
    return hash;
}

// Reads a whole field as an unsigned decimal number, or gives none. A sign, a space, trailing text
// such as "16384x" or a value too large for T is refused.
template <typename T>
std::optional<T> whole_number(std::string_view s) {
    T value{};
    if (s.empty() || s.size() > 12)
        return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

std::optional<store::Approver> approver_named(store::Session& session, std::string_view name) {
    return session.first<store::Approver>("WHERE {name_hash} = ?",
                                          {store::Value{name_hash(clean_approver_name(name))}});
}

int64_t listed(store::Session& session) {
    return store::count_rows(session, "approvers");
}

// Two people give "Ann and Ben", and an empty list gives an empty string.
std::string names_of(const std::vector<store::Approver>& people) {
    std::string out;
    for (const store::Approver& a : people)
        out += (out.empty() ? "" : " and ") + a.name;
    return out;
}

}  // namespace

// Only the presence of the row counts, so its value is never read and turning approval off has to
// delete it.
bool required(store::Session& session) {
    return store::get_meta(session, REQUIRED_KEY).has_value();
}

// The switch and the names are read in one session.
std::pair<bool, std::vector<std::string>> approvers(const store::SessionFactory& sessions) {
    store::Session session = sessions.reading();
    std::vector<std::string> names;
    for (const store::Approver& a : session.all<store::Approver>("ORDER BY {id}"))
        names.push_back(a.name);
    return {required(session), names};
}

// The cost is written into the result, so the constants for new hashes can change while older rows
// still verify at their own cost.
std::string hash_password(std::string_view password) {
    std::string salt = core::crypto::random_bytes(SALT_BYTES);
    std::string hash = derive(password, salt, PASSWORD_N, PASSWORD_R, PASSWORD_P, HASH_BYTES);
    return fmt::format("scrypt${}${}${}${}${}", PASSWORD_N, PASSWORD_R, PASSWORD_P,
                       core::base64::encode(salt), core::base64::encode(hash));
}

bool password_matches(std::string_view stored, std::string_view password) {
    // The base64 alphabet has no '$', so a well-formed hash splits into exactly six parts: the
    // scheme, n, r, p, the salt and the hash.
    std::vector<std::string> parts = text::split(stored, '$');
    if (parts.size() != 6 || parts[0] != "scrypt")
        return false;
    // A stored 16384, 8 and 1 passes the tests below: 16384 & 16383 is 0, so n is a power of two,
    // and the memory asked for is 128 * 8 * (16384 + 1) = 16,778,240 bytes. An unreadable number
    // stops the test before it is dereferenced.
    std::optional<uint64_t> n = whole_number<uint64_t>(parts[1]);
    std::optional<uint32_t> r = whole_number<uint32_t>(parts[2]);
    std::optional<uint32_t> p = whole_number<uint32_t>(parts[3]);
    // The cost comes from a database row: a damaged one must not ask for
    // gigabytes or minutes, so it is held to what a key file may ask.
    if (!n || !r || !p || *n < 2 || (*n & (*n - 1)) != 0 || *n > SCRYPT_MAX_N || *r < 1 ||
        *r > SCRYPT_MAX_R || *p < 1 || *p > SCRYPT_MAX_P ||
        128ull * *r * (*n + *p) > SCRYPT_MEMORY_CAP)
        return false;
    std::optional<std::string> salt = core::base64::decode(parts[4]);
    std::optional<std::string> hash = core::base64::decode(parts[5]);
    // An empty hash would leave nothing to compare, and the upper limit bounds the length asked of
    // the derivation below.
    if (!salt || !hash || hash->empty() || hash->size() > STORED_HASH_LIMIT)
        return false;
    try {
        // The length comes from the stored hash, so a result of another length than HASH_BYTES can
        // still be matched.
        std::string derived = derive(password, *salt, *n, *r, *p, hash->size());
        bool same = core::crypto::equal_constant_time(derived, *hash);
        // The comparison is kept in a variable so that the derived bytes can be wiped before
        // returning.
        core::crypto::wipe(derived);
        return same;
    } catch (const core::crypto::CryptoError&) {
        return false;
    }
}

store::Approver signed_in(store::Session& session, const std::optional<SignIn>& given,
                          std::string_view doing) {
    // An absent sign-in or an empty name is refused here, before any lookup or derivation.
    if (!given || given->name.empty())
        throw ApprovalError(must_allow(doing));
    std::optional<store::Approver> approver = approver_named(session, given->name);
    // The password is checked before the missing approver is reported, so the derivation also runs
    // for an unknown name. Returning early above would let the response time tell which names are
    // listed.
    bool match =
        password_matches(approver ? approver->password : throwaway_hash(), given->password);
    // Both failures get the same sentence, so the refusal does not tell which half was wrong.
    if (!approver || !match)
        throw ApprovalError(std::string(NO_MATCH_SAID));
    return *approver;
}

std::vector<store::Approver> allowing(store::Session& session, const std::vector<SignIn>& given,
                                      std::string_view doing, bool two) {
    // With `two` set, one listed person gives 1 and three give 2. Without it the answer is 1 and
    // the list is not counted.
    std::size_t needed = two && listed(session) >= 2 ? 2 : 1;
    std::vector<SignIn> pairs;
    for (const SignIn& s : given) {
        // Blank pairs go before the count, so an empty first entry followed by a filled one still
        // serves where one person is needed.
        if (!s.name.empty())
            pairs.push_back(s);
    }
    // This also keeps pairs[i] in range in the loop below.
    if (pairs.size() < needed) {
        throw ApprovalError(needed == 1
                                ? must_allow(doing)
                                : fmt::format("Two different people must allow {}, each with "
                                              "their own name and password.",
                                              doing));
    }
    std::vector<store::Approver> people;
    for (std::size_t i = 0; i < needed; ++i)
        people.push_back(signed_in(session, pairs[i], doing));
    // The rows' ids are compared, not the typed names, because two spellings can clean to the same
    // approver.
    if (needed == 2 && people[0].id == people[1].id) {
        throw ApprovalError(fmt::format(
            "Two different people must allow {}: {} cannot sign in twice.", doing, people[0].name));
    }
    return people;
}

void add_approver(const store::SessionFactory& sessions, const Seal& seal, std::string_view name,
                  std::string_view password, std::string_view who,
                  const std::vector<SignIn>& allowed_by) {
    std::string cleaned = clean_approver_name(name);
    if (cleaned.empty())
        throw ApprovalError(std::string(NO_APPROVER_NAME_SAID));
    if (text::length(password) < PASSWORD_MIN)
        throw ApprovalError(std::string(SHORT_PASSWORD_SAID));
    store::Session session = sessions();
    std::vector<store::Approver> people;
    // While approval is off, `allowed_by` is not looked at, which lets the first people be listed
    // before anyone could sign in.
    if (required(session))
        people = allowing(session, allowed_by, ADDING, true);
    store::Approver approver;
    approver.name = cleaned;
    approver.name_hash = name_hash(cleaned);
    if (session.first<store::Approver>("WHERE {name_hash} = ?", {store::Value{approver.name_hash}}))
        throw ApprovalError(fmt::format("{} is already an approver.", cleaned));
    // Hashing is costly on purpose, so it waits until the sign-ins and the duplicate test have
    // passed.
    approver.password = hash_password(password);
    session.insert(approver);
    Json detail{{"name", cleaned}};
    // The "by" key appears only when approval was on and someone had to allow the addition.
    if (!people.empty())
        detail["by"] = names_of(people);
    record(session, seal, who, "approver added", "approval", detail);
    session.commit();
}

void remove_approver(const store::SessionFactory& sessions, const Seal& seal, std::string_view name,
                     std::string_view who, const std::vector<SignIn>& allowed_by) {
    store::Session session = sessions();
    std::optional<store::Approver> approver = approver_named(session, name);
    if (!approver)
        throw ApprovalError(fmt::format("{} is not an approver.", text::clean_person_text(name)));
    bool on = required(session);
    // With three listed, one may go and two remain; with two, the removal stops here before any
    // password is checked. While approval is off the list may shrink to nothing.
    if (on && listed(session) <= 2)
        throw ApprovalError(std::string(TOO_FEW_LEFT_SAID));
    // Unlike adding, removing needs a sign-in even while approval is off; `on` only decides
    // between one person and two.
    std::vector<store::Approver> people = allowing(session, allowed_by, REMOVING, on);
    session.remove(*approver);
    record(session, seal, who, "approver removed", "approval",
           Json{{"name", approver->name}, {"by", names_of(people)}});
    session.commit();
}

void set_required(const store::SessionFactory& sessions, const Seal& seal, bool on,
                  std::string_view who, const std::vector<SignIn>& allowed_by) {
    store::Session session = sessions();
    // Asking for the state already in force needs no sign-in and writes no audit entry.
    if (required(session) == on)
        return;
    if (on) {
        // Turning approval on depends on the length of the list, not on a sign-in; `allowed_by`
        // matters only for turning it off.
        if (listed(session) < 2)
            throw ApprovalError(std::string(TOO_FEW_TO_TURN_ON_SAID));
        store::set_meta(session, REQUIRED_KEY, "1");
        record(session, seal, who, "approval turned on", "approval", Json::object());
    } else {
        std::vector<store::Approver> people = allowing(session, allowed_by, TURNING_OFF, true);
        store::delete_meta(session, REQUIRED_KEY);
        record(session, seal, who, "approval turned off", "approval",
               Json{{"by", names_of(people)}});
    }
    session.commit();
}

void approve(const store::SessionFactory& sessions, const Seal& seal, int64_t details_id,
             std::string_view name, std::string_view password, std::string_view who) {
    store::Session session = sessions();
    // A waiting reset is recorded first, so its entry comes before this approval's. If a check
    // below throws, the commit is not reached and the reset stays pending.
    record_pending_reset(session, seal);
    std::optional<store::BankDetailsRecord> row = session.get<store::BankDetailsRecord>(details_id);
    if (!row)
        throw ApprovalError(std::string(NO_DETAILS_SAID));
    // Only an awaiting set can move on, so approving the same set a second time is refused.
    if (row->status != store::BankDetailsStatus::awaiting)
        throw ApprovalError(std::string(NOT_WAITING_SAID));
    store::Approver approver =
        signed_in(session, SignIn{std::string(name), std::string(password)}, APPROVING);
    std::string confirmer = row->verified_by.value_or("");
    // The confirmer's name is cleaned and hashed like an approver's, so a difference that cleaning
    // removes does not make the same person look like two.
    if (name_hash(approver.name) == name_hash(clean_approver_name(confirmer)))
        throw ApprovalError(fmt::format(
            "{} confirmed these details, so someone else must approve them.", approver.name));
    row->status = store::BankDetailsStatus::verified;
    row->approved_by = approver.name;
    row->approved_at = core::utcnow();
    session.update(*row);
    record(session, seal, who, "bank details approved",
           fmt::format("supplier {}", row->supplier_id),
           Json{{"details", row->id},
                {"shown", row->shown},
                {"confirmed_by", confirmer},
                {"by", approver.name}});
    session.commit();
}

void record_pending_reset(store::Session& session, const Seal& seal) {
    std::optional<std::string> pending = store::get_meta(session, RESET_PENDING_KEY);
    if (!pending)
        return;
    // A value that is not a JSON array is recorded as an empty list, so a damaged row still yields
    // an entry and does not block later approvals.
    std::optional<Json> ids = core::json::parse(*pending);
    record(session, seal, "upgrade", "approval reset", "approval",
           Json{{"details", ids && ids->is_array() ? *ids : Json::array()}});
    // Deleting the row in the same unit of work as the entry keeps the reset from being recorded
    // twice.
    store::delete_meta(session, RESET_PENDING_KEY);
}

std::string signed_in_user() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, and 16384 bytes is then the starting point.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small. Starting from 16384 it doubles up to 1 MiB, is tried
    // once at that size, and then the loop ends with `found` null, which gives "unknown".
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_name || !*found->pw_name)
        return "unknown";
    // pw_name points into `buffer`, so the name has to be copied into the returned string before
    // the buffer is destroyed.
    return found->pw_name;
}

void send_back_waiting(store::Session& session) {
    std::vector<store::BankDetailsRecord> waiting = session.all<store::BankDetailsRecord>(
        "WHERE {status} = ? ORDER BY {id}", {store::to_value(store::BankDetailsStatus::awaiting)});
    if (waiting.empty())
        return;

    core::json::Json ids = core::json::Json::array();
    for (store::BankDetailsRecord& details : waiting) {
        details.status = store::BankDetailsStatus::seen;
        // The old confirmation is cleared along with the status, so the set has to be confirmed
        // afresh before it can be approved.
        details.verified_method.reset();
        details.verified_on.reset();
        details.verified_by.reset();
        session.update(details);
        ids.push_back(details.id);
    }
    // The pending row is written before a key is looked for, so the ids are kept when none is at
    // hand.
    store::set_meta(session, RESET_PENDING_KEY, core::json::write(ids));
    log().info("{} set(s) of bank details awaiting approval were sent back to seen",
               waiting.size());

    // With the register's own key here the reset is audited at once; else
    // the pending row waits for a computer that holds it. Never makes a key.
    if (std::optional<Seal> seal = seal_at_hand(session)) {
        record(session, *seal, "upgrade", "approval reset", "approval",
               core::json::Json{{"details", ids}});
        // Left in place, the row would make record_pending_reset write a second entry for the same
        // sets.
        store::delete_meta(session, RESET_PENDING_KEY);
    }
}

}  // namespace corvane::quilden
