#pragma once
// The supplier register: suppliers, the email domains they write from and
// their sets of bank details, each set sealed, fingerprinted and shown
// masked, and every change audited in the same unit of work.
//
// Operations given a SessionFactory open, commit and close their own unit
// of work (for the front ends). Those given a Session work inside the
// caller's unit and never commit, so several changes commit together (a
// supplier file import, trusting a set from a check); on a refusal the
// caller rolls back. Every refusal is a RegisterError, except the sign-in
// refusals of approval (ApprovalError), which pass through; a refused
// operation changes nothing. Any thread may call these, each with its own
// sessions.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "quilden/approval.hpp"
#include "quilden/banking.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

// The most characters of a supplier's name and of who confirmed a set.
inline constexpr std::size_t NAME_LIMIT = 200;
inline constexpr std::size_t DOMAIN_LIMIT = 253;
inline constexpr std::size_t NUMBER_LIMIT = 20;  // VAT and company numbers
inline constexpr std::size_t REASON_LIMIT = 300;
// Echoes in refusals: domains and the VAT and company numbers, no ellipsis.
inline constexpr std::size_t DOMAIN_ECHO = 60;
inline constexpr std::size_t NUMBER_ECHO = 40;
// The example in the domain refusal.
inline constexpr std::string_view EXAMPLE_DOMAIN = "acme-supplies.co.uk";

// The ways a person confirms a set with its supplier, in order.
struct Method {
    std::string_view key;
    std::string_view words;
};
inline constexpr std::array<Method, 3> METHODS = {{
    {"phone", "by a phone call to a number already held"},
    {"in_person", "in person"},
    {"letter", "by letter"},
}};

// Where a set came from.
inline constexpr std::string_view TYPED = "typed";
inline constexpr std::string_view IMPORTED = "imported";
inline constexpr std::string_view INVOICE = "invoice";
inline constexpr std::string_view EMAIL = "email";

// The sentences.
inline constexpr std::string_view NO_NAME_SAID = "A supplier needs a name.";
inline const std::string LONG_NAME_SAID =
    "A supplier's name can be up to " + std::to_string(NAME_LIMIT) + " characters.";
inline constexpr std::string_view NO_SUPPLIER_SAID = "That supplier is not in the register.";
inline constexpr std::string_view NO_DETAILS_SAID = "Those bank details are not in the register.";
inline constexpr std::string_view RETIRED_SAID =
    "Those bank details were retired. Add them again if the supplier uses them once more.";
inline constexpr std::string_view AWAITING_SAID =
    "Those bank details are already confirmed, and wait for a second person to approve them.";
inline constexpr std::string_view NO_METHOD_SAID =
    "Say how the details were confirmed: phone, in_person, letter.";
inline constexpr std::string_view FUTURE_SAID =
    "The day the details were confirmed cannot be in the future.";
inline constexpr std::string_view NO_WHO_SAID = "Say who confirmed the details, by name.";
inline constexpr std::string_view NO_REASON_SAID = "Say why the bank details are no longer used.";

// A refusal: one plain sentence, or a short list joined by single spaces.
class RegisterError : public core::UserError {
public:
    explicit RegisterError(const std::string& sentence) : core::UserError(sentence) {}
};

// How, when and by whom a set was confirmed with its supplier.
struct Verification {
    std::string method;  // a METHODS key
    store::Date on;
    std::string by;  // cleaned, at most NAME_LIMIT characters

    // "confirmed in person on 5 March 2026, by Sam Lee".
    std::string said() const;
    friend bool operator==(const Verification&, const Verification&) = default;
};

// A day as sentences write it: "5 March 2026".
std::string long_day(const store::Date& day);

// One set as shown.
struct DetailsView {
    int64_t id = 0;
    std::string shown;
    store::BankDetailsStatus status = store::BankDetailsStatus::seen;
    std::string origin;
    // Only while "verified" or "awaiting" with a method and a day recorded.
    std::optional<Verification> verification;
    // The opened set, only when asked for with a seal and it opened.
    std::optional<BankDetails> details;
    std::optional<std::string> approved_by;
    // A seal was given and the set would not open.
    bool unopened = false;
};

struct SupplierView {
    int64_t id = 0;
    std::string name;
    std::vector<std::string> domains;  // ordered by domain
    std::string vat_number;
    std::string company_number;
    std::vector<DetailsView> details;  // in id order

    // The sets whose status is "verified".
    std::vector<DetailsView> trusted() const;
};

// A supplier holding a set that matches given details by fingerprint.
struct Owner {
    int64_t supplier_id = 0;
    std::string supplier;
    int64_t details_id = 0;
    store::BankDetailsStatus status = store::BankDetailsStatus::seen;
    // The held set names every account the details name (covers()); false
    // for a set that only shares a part with them. A held set that will not
    // open counts as covering when its fingerprints equal the details'.
    bool covered = false;

    friend bool operator==(const Owner&, const Owner&) = default;
};

// ---- cleaning what a person gives ---------------------------------------
// Each gives the stored form or throws RegisterError with its sentence.

// Control characters to spaces, format characters dropped, whitespace
// collapsed and trimmed (core::text::clean_name), so names that look alike are
// one name; NO_NAME_SAID or LONG_NAME_SAID.
std::string clean_supplier_name(std::string_view name);
// Trimmed, lower case, leading "@"s and trailing full stops removed, then
// IDNA (non-transitional) to its ASCII form, which must be 1 to
// DOMAIN_LIMIT characters of labels of a-z, 0-9 and hyphens, each 1 to 63
// long starting and ending with a letter or digit, the last 2 to 63 long.
// Text longer than any domain is refused before IDNA. "'{text}' is not an
// email domain, such as {EXAMPLE_DOMAIN}." with the cleaned text cut to
// DOMAIN_ECHO.
std::string clean_domain(std::string_view text);
// Whitespace, full stops and hyphens removed, upper case; empty stays
// empty; else 1 to NUMBER_LIMIT of A-Z and 0-9, or "'{text}' is not a VAT
// number." ("... a company number.") with the cleaned text cut to
// NUMBER_ECHO.
std::string clean_vat_number(std::string_view text);
std::string clean_company_number(std::string_view text);

// A checked verification, or RegisterError naming every problem: the
// method (trimmed, lower case, spaces and hyphens to underscores), the day
// (ISO 8601, compact and week forms too; not after today's local date) and
// who (cleaned, cut to NAME_LIMIT, not empty).
Verification verification(std::string_view method, std::string_view on, std::string_view by);
Verification verification(std::string_view method, store::Date on, std::string_view by);

// ---- operations that commit their own unit of work -----------------------

// The new supplier's id. "'{name}' is already in the register." when its
// name hash is held.
int64_t add_supplier(const store::SessionFactory& sessions, const Seal& seal, std::string_view name,
                     std::string_view who, const std::vector<std::string>& domains = {},
                     std::string_view vat_number = {}, std::string_view company_number = {});
// The domains that were new, in the order first given.
std::vector<std::string> add_domains(const store::SessionFactory& sessions, const Seal& seal,
                                     int64_t supplier_id, const std::vector<std::string>& domains,
                                     std::string_view who);
// The set's id: an existing one when the supplier already holds the same
// set (new_details()).
int64_t add_bank_details(const store::SessionFactory& sessions, const Seal& seal,
                         int64_t supplier_id, const BankDetails& details, std::string_view who,
                         std::string_view origin = TYPED,
                         const std::optional<Verification>& verified = std::nullopt,
                         bool shared = false,
                         const std::optional<SignIn>& signed_in = std::nullopt);
void verify(const store::SessionFactory& sessions, const Seal& seal, int64_t details_id,
            const Verification& verified, std::string_view who,
            const std::optional<SignIn>& signed_in = std::nullopt);
void rename(const store::SessionFactory& sessions, const Seal& seal, int64_t supplier_id,
            std::string_view name, std::string_view who);
void retire(const store::SessionFactory& sessions, const Seal& seal, int64_t details_id,
            std::string_view who, std::string_view reason);

// ---- reads ---------------------------------------------------------------

// Every supplier, ordered by name as the database lowers it; sets opened
// only when `opened_with` is given.
std::vector<SupplierView> suppliers(const store::SessionFactory& sessions,
                                    const Seal* opened_with = nullptr);
// The supplier whose name hash is that of the cleaned name, or none.
std::optional<SupplierView> find(const store::SessionFactory& sessions, std::string_view name,
                                 const Seal* opened_with = nullptr);
std::optional<SupplierView> find(store::Session& session, std::string_view name,
                                 const Seal* opened_with = nullptr);
// An Owner for every set matching the details by fingerprint, retired
// ones included, in set id order.
std::vector<Owner> owners(const store::SessionFactory& sessions, const Seal& seal,
                          const BankDetails& details);
std::vector<Owner> owners(store::Session& session, const Seal& seal, const BankDetails& details);

// ---- forms inside the caller's unit of work ------------------------------

// Name, domains and numbers already cleaned. The new row, id assigned.
store::Supplier new_supplier(store::Session& session, const Seal& seal, std::string_view name,
                             const std::vector<std::string>& domains, std::string_view vat,
                             std::string_view company, std::string_view who);
// Domains already cleaned; those that were new.
std::vector<std::string> new_domains(store::Session& session, const Seal& seal,
                                     const store::Supplier& supplier,
                                     const std::vector<std::string>& domains, std::string_view who);
// The set's row, new or existing. Sets matching by fingerprint that other
// suppliers hold refuse it unless `shared`. The supplier's own matching
// set is the answer only when each set covers the other (covers()); a set
// that only shares a part with it is a different set, stored anew as
// "seen", and a verification given never reaches the held one.
store::BankDetailsRecord new_details(store::Session& session, const Seal& seal,
                                     const store::Supplier& supplier, const BankDetails& details,
                                     std::string_view who, std::string_view origin = TYPED,
                                     const std::optional<Verification>& verified = std::nullopt,
                                     bool shared = false,
                                     const std::optional<SignIn>& signed_in = std::nullopt);
// Records a verification on a set row (updated in place).
void verify(store::Session& session, const Seal& seal, store::BankDetailsRecord& record,
            const Verification& verified, std::string_view who,
            const std::optional<SignIn>& signed_in = std::nullopt);
// The sets whose UK fingerprint is `uk` or whose IBAN fingerprint is
// `iban` (only those given count; none given gives none), in id order,
// retired ones only when `retired`.
std::vector<store::BankDetailsRecord> matching(store::Session& session,
                                               const std::optional<std::string>& uk,
                                               const std::optional<std::string>& iban,
                                               bool retired = false);
// Whether a held set and given details are one set: each covers the
// other, or, when the held set will not open, their fingerprints are equal.
bool same_set(const Seal& seal, const store::BankDetailsRecord& held, const BankDetails& details);

}  // namespace corvane::quilden
