#pragma once
// The stored verdicts: one check per document (`payment_checks`) and one
// per email with no PDF whose check found something (`email_checks`),
// kept up to date with the register, shown, and decided by a person; and
// the one set a person may trust straight from a check.
//
// A check is out of date when the audit log's newest entry moved, its
// document's reading, extraction or review is newer, the caller names it
// in `again`, or an earlier document of its supplier changed its supplier,
// amount or producer in the same refresh. A person's decision survives
// every new verdict, but holds only while the verdict is no worse than the
// one it was made on (stop > check > clear > none): a check that turns
// worse is listed and counted as undecided again.
//
// Operations given a SessionFactory open, commit and close their own units
// of work; those given a Session work inside the caller's and never commit.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/home.hpp"
#include "quilden/approval.hpp"
#include "quilden/banking.hpp"
#include "quilden/register.hpp"
#include "quilden/sealing.hpp"
#include "quilden/verdicts.hpp"
#include "store/database.hpp"

namespace corvane::quilden {

inline constexpr double REFRESH_WAIT_SECONDS = 2.0;
// How a refresh describes itself in the run lock.
inline constexpr std::string_view REFRESHING = "bringing the payment checks up to date";

inline constexpr std::string_view REFRESH_ELSEWHERE =
    "The payment checks are being brought up to date by another window or command, so these "
    "are as they were. They are brought up to date the next time they are looked at.";
inline constexpr std::string_view OTHER_WORK =
    "Another command is working in this home folder, so these checks are as they were before "
    "it started. They are brought up to date once it finishes.";
inline constexpr std::string_view DATABASE_BUSY =
    "The database was busy with other work, so these checks are as they were. They are brought "
    "up to date the next time they are looked at.";

inline constexpr std::size_t NOTE_LIMIT = 500;
inline constexpr std::size_t DECIDED_BY_LIMIT = 200;

struct DecisionWords {
    std::string_view key;
    std::string_view said;
};
inline constexpr std::array<DecisionWords, 3> DECISIONS = {{
    {"confirmed", "confirmed with the supplier on a number already held"},
    {"not_paying", "not being paid, as it looks like fraud"},
    {"not_a_payment", "not something to pay"},
}};
inline constexpr const char* UNKNOWN_DECISION =
    "Say what was decided: confirmed, not_paying, not_a_payment.";
inline constexpr const char* NOT_CHECKED = "That has not been checked against the register.";
inline constexpr const char* NOTHING_TO_TRUST =
    "There are no bank details here that could be trusted from here. Use the Suppliers screen.";

inline constexpr std::string_view STOP_ACTION =
    "Do not pay yet. Call the supplier on a phone number you already have, not one from this "
    "email or invoice, and confirm the bank details before paying.";
inline constexpr std::string_view CHECK_ACTION =
    "Look into this before paying. If anything about it is unexpected, call the supplier on a "
    "number you already have.";

// One stored check as both front ends show it.
struct CheckView {
    std::optional<int64_t> attachment_id;  // none for an email
    std::string filename;                  // the document's file name, or the email's subject
    std::optional<std::string> supplier;
    store::Verdict verdict = store::Verdict::none;
    std::vector<Alert> alerts;
    // The decision that holds; none while undecided or when the verdict
    // has turned worse than the one it was made on.
    std::optional<std::string> decision;
    std::optional<std::string> decided_by;
    std::optional<core::TimePoint> decided_at;
    std::optional<std::string> note;
    // A decision made on a milder verdict, shown apart; none otherwise.
    std::optional<std::string> earlier_decision;
    std::optional<int64_t> extraction_id;
    std::optional<std::string> sender;
    std::optional<core::TimePoint> received;
    std::optional<int> pages;
    std::optional<int64_t> email_id;

    // "12" for a document, "e7" for an email.
    std::string key() const;
    // "document" or "email".
    std::string_view kind() const;
    std::string summary() const;
    std::optional<std::string_view> action() const;
};

struct Target {
    std::string kind;  // "document" or "email"
    int64_t number = 0;
    friend bool operator==(const Target&, const Target&) = default;
};
// A check key read: digits name a document, "e" and digits an email; the
// key trimmed and lower-cased first. Anything else: RegisterError
// "'{key}' is not a number from the list of checks.".
Target target(std::string_view key);

// For the fetch: works out the verdict of an email with no PDF whose row
// and reading the caller has added in `session`. On stop or check adds
// its email check and gives the verdict; otherwise adds nothing and gives
// none. A null seal means the register would not open: the alerts that
// need no sealed data (sender, lookalike, wording) are still raised.
// Does not commit.
std::optional<store::Verdict> keep_if_flagged(store::Session& session, const Seal* seal,
                                              int64_t email_id);

// Works out again every out-of-date document check, oldest document first
// (only the given documents and their suppliers' later ones when ids are
// given; also every email check when none are), and those in `again`
// whatever their state. Reads in one unit of work and writes every verdict
// in one short committed one (all or none). Gives how many were written.
// The caller holds the run lock.
int refresh(const store::SessionFactory& sessions, const Seal& seal,
            const std::optional<std::set<int64_t>>& attachment_ids,
            const std::set<int64_t>& again = {});

// refresh() under the run lock, waiting up to REFRESH_WAIT_SECONDS and only
// behind another refresh, with the register's seal opened here. None when
// done; else the sentence saying why the stored verdicts stand
// (REFRESH_ELSEWHERE, OTHER_WORK, DATABASE_BUSY, or that of a locked
// register or unreachable credential store). Other database failures pass on.
std::optional<std::string> guarded_refresh(const store::SessionFactory& sessions,
                                           const core::Home& home,
                                           const std::optional<std::set<int64_t>>& attachment_ids);

// guarded_refresh() of the extraction's document; none when there is no
// such extraction.
std::optional<std::string> recheck(const store::SessionFactory& sessions, const core::Home& home,
                                   int64_t extraction_id);

// Document checks newest first, then email checks newest first; without
// `everything` only undecided "stop" and "check" ones. Undecided before
// decided, then stop, check, clear, none.
std::vector<CheckView> listed(const store::SessionFactory& sessions, bool everything = false);

// The stored check the key names, or none. A key of the wrong shape is
// refused as target() refuses it.
std::optional<CheckView> check_for(const store::SessionFactory& sessions, std::string_view key);
// The document check of the collected file `attachment_id`, or none.
std::optional<CheckView> check_for(const store::SessionFactory& sessions, int64_t attachment_id);

// Records a person's decision on the check the key names, with its audit
// entry, in one committed unit of work. RegisterError UNKNOWN_DECISION or
// NOT_CHECKED.
void decide(const store::SessionFactory& sessions, const Seal& seal, std::string_view key,
            std::string_view decision, std::string_view who, std::string_view note = {});

// The one set a person may trust from a check.
struct Offer {
    std::string shown;     // masked
    std::string supplier;  // the existing or suggested supplier's name
    bool is_new = false;   // the supplier would be added to the register

    friend bool operator==(const Offer&, const Offer&) = default;
};
// None when the request does not ask for exactly one set that opened, or
// that set is already trusted, or held by another supplier.
std::optional<std::pair<Offer, BankDetails>> offer(store::Session& session, const Seal& seal,
                                                   std::string_view key);

// Trusts the offered set in one committed unit of work: adds the supplier
// when it is new (with the sender's own domain only, and not one made to
// look like a register domain), adds or verifies the set, and records the
// decision "confirmed". Gives the offer and whether the set now waits for
// a second person's approval. RegisterError NOTHING_TO_TRUST without an
// offer; the register's and approval's refusals pass on, nothing committed.
std::pair<Offer, bool> trust(const store::SessionFactory& sessions, const Seal& seal,
                             std::string_view key, const Verification& verification,
                             std::string_view who,
                             const std::optional<SignIn>& signed_in = std::nullopt);

// The sets a request asks for beside the ones trusted for its check's
// supplier.
struct Compared {
    std::vector<BankDetails> asked;
    std::vector<BankDetails> trusted;
    std::optional<std::string> supplier;
    int unopened = 0;
};
std::optional<Compared> compared(store::Session& session, const Seal& seal, std::string_view key);

}  // namespace corvane::quilden
