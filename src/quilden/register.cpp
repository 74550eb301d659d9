/*
 * Keeps suppliers, their email domains and their sealed bank details, and answers who holds a
 * given account. Typed text is first reduced to one canonical form or refused with a
 * RegisterError, since names, domains and accounts are matched by exact equality afterwards. The
 * committing operations open a session, call the functions that work inside a caller's unit, and
 * commit last, so a throw on the way commits nothing. Each change writes its audit entry in the
 * same session as the rows it describes. Bank details start as seen, and confirming makes them
 * verified, or awaiting when a sign-in is required; retiring keeps the row. Searches go by name
 * hash and by account fingerprint, so no sealed value has to be opened to find a row.
 */
#include "quilden/register.hpp"

#include <idn2.h>

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "quilden/audit.hpp"
#include "quilden/identity.hpp"

namespace corvane::quilden {

namespace text = core::text;
using core::json::Json;

namespace {

// A domain's Unicode form may hold characters IDNA maps away, so allow
// more than DOMAIN_LIMIT before asking it; anything longer is no domain.
constexpr std::size_t DOMAIN_TEXT_LIMIT = DOMAIN_LIMIT * 4;

// Lets a unique_ptr release a string that libidn2 allocated, which has to go back through
// idn2_free.
struct IdnFree {
    void operator()(char* p) const { idn2_free(p); }
};

// Control characters to spaces, whitespace collapsed, then format and
// other invisible characters dropped, so two names that look the same are
// one name.
std::string clean(std::string_view s) {
    return text::clean_name(text::clean_person_text(s));
}

// Audit entries about bank details use this subject too, with the supplier's id; the id of the
// details goes in the entry's JSON.
std::string subject_of(int64_t supplier_id) {
    return fmt::format("supplier {}", supplier_id);
}

// Upper case fails here, so text must be lowered before it is tested.
bool is_ldh(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Tests an ASCII, lower-case name: at least two labels of 1 to 63 letters, digits or hyphens, none
// starting or ending with a hyphen, and a last label of two or more. "a.co" passes; "a.c" and
// "localhost" do not.
bool has_domain_shape(std::string_view d) {
    if (d.empty() || d.size() > DOMAIN_LIMIT)
        return false;
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = d.find('.', start);
        // With no further dot the count passed is npos, which takes the rest of the text. Two dots
        // in a row give an empty label: "acme..uk" splits into "acme", "" and "uk", and the size
        // test below refuses it.
        labels.push_back(d.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (labels.size() < 2)
        return false;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::string_view label = labels[i];
        bool last = i + 1 == labels.size();
        // Must come before the front() and back() calls below, which are undefined on an empty
        // label.
        if (label.size() < (last ? 2u : 1u) || label.size() > 63)
            return false;
        if (!std::all_of(label.begin(), label.end(), is_ldh))
            return false;
        if (!is_alnum(label.front()) || !is_alnum(label.back()))
            return false;
    }
    return true;
}

// False for empty text, so a missing part of a date is not read as zero.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Expects digits only and has no overflow check; the callers here pass at most four digits,
// already tested with all_digits.
int number(std::string_view s) {
    int n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return n;
}

// The Monday of ISO week 1: the week holding 4 January.
std::chrono::sys_days week_one(int year) {
    std::chrono::sys_days jan4{std::chrono::year{year} / std::chrono::January / 4};
    std::chrono::weekday wd{jan4};
    // iso_encoding runs from 1 for Monday to 7 for Sunday. For 2026, 4 January is a Sunday, so six
    // days are taken off and week 1 starts on 29 December 2025.
    return jan4 - std::chrono::days{(wd.iso_encoding() - 1)};
}

// Counts days from the Monday of week 1, so the result may fall in the calendar year before or
// after `year`.
std::optional<store::Date> week_date(int year, int week, int day) {
    if (week < 1 || day < 1 || day > 7)
        return std::nullopt;
    std::chrono::sys_days first = week_one(year);
    std::chrono::sys_days next = week_one(year + 1);
    std::chrono::sys_days d = first + std::chrono::days{(week - 1) * 7 + (day - 1)};
    // Catches week 53 in a year of 52 weeks, and any higher week. 2025-W53-1 comes to 29 December
    // 2025, which is already the first day of 2026's week 1, so it is refused; 2026-W53-1 comes to
    // 28 December 2026 and stands.
    if (d >= next)
        return std::nullopt;
    return store::Date{d};
}

std::optional<store::Date> calendar_date(std::string_view y, std::string_view m,
                                         std::string_view d) {
    if (!all_digits(y) || !all_digits(m) || !all_digits(d))
        return std::nullopt;
    // An impossible month or day can be built without error, and ok() then finds it, as with 30
    // February. Year 0 is valid to chrono, so it needs its own test.
    store::Date date{std::chrono::year{number(y)},
                     std::chrono::month{static_cast<unsigned>(number(m))},
                     std::chrono::day{static_cast<unsigned>(number(d))}};
    if (!date.ok() || number(y) < 1)
        return std::nullopt;
    return date;
}

// ISO 8601 days: YYYY-MM-DD, YYYYMMDD, YYYY-Www, YYYYWww, YYYY-Www-D and
// YYYYWwwD.
std::optional<store::Date> iso_day(std::string_view s) {
    // Shapes are told apart by length and hyphen positions. 2026-W05-3 also has ten characters,
    // but its eighth is a digit, so it goes on to the week branch.
    if (s.size() == 10 && s[4] == '-' && s[7] == '-')
        return calendar_date(s.substr(0, 4), s.substr(5, 2), s.substr(8, 2));
    if (s.size() == 8 && all_digits(s))
        return calendar_date(s.substr(0, 4), s.substr(4, 2), s.substr(6, 2));
    // Seven characters is the shortest week form, YYYYWww; the test also keeps the substr calls
    // below within the text.
    if (s.size() < 7 || !all_digits(s.substr(0, 4)))
        return std::nullopt;
    int year = number(s.substr(0, 4));
    if (year < 1)
        return std::nullopt;
    std::string_view rest = s.substr(4);
    bool extended = rest.starts_with('-');
    if (extended)
        rest.remove_prefix(1);
    if (rest.size() < 3 || rest[0] != 'W' || !all_digits(rest.substr(1, 2)))
        return std::nullopt;
    int week = number(rest.substr(1, 2));
    rest.remove_prefix(3);
    // A week given without a day stands for its Monday.
    if (rest.empty())
        return week_date(year, week, 1);
    // Hyphens must be used in both places or in neither: 2026-W053 and 2026W05-3 are both refused.
    if (extended) {
        if (rest.size() != 2 || rest[0] != '-')
            return std::nullopt;
        rest.remove_prefix(1);
    }
    if (rest.size() != 1 || !all_digits(rest))
        return std::nullopt;
    // The day digit may still be 0, 8 or 9 here; week_date refuses those. 2026-W05-3 is 29
    // December 2025 plus 4 * 7 + 2 = 30 days, which is 28 January 2026.
    return week_date(year, week, number(rest));
}

// Drops spaces, dots and hyphens and raises the case, so "gb 123-4567.89" and "GB123456789" are
// kept as the same number. Any other character is refused, not dropped.
std::string clean_number(std::string_view text, std::string_view what) {
    std::string cleaned = text::clean_person_text(text);
    std::string out;
    for (char32_t c : text::to_u32(cleaned)) {
        if (text::is_space(c) || c == U'.' || c == U'-')
            continue;
        out += text::from_code_point(c);
    }
    out = text::to_upper(out);
    // Empty is a valid answer, meaning no number was given; it also covers input made only of
    // separators.
    if (out.empty())
        return out;
    bool ok = text::length(out) <= NUMBER_LIMIT && std::all_of(out.begin(), out.end(), [](char c) {
                  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
              });
    // The message quotes the text before separators were taken out, so people recognise what they
    // typed, and cuts it so that long input cannot fill the message.
    if (!ok)
        throw RegisterError(
            fmt::format("'{}' is not a {}.", text::cut(cleaned, NUMBER_ECHO), what));
    return out;
}

// Shared end of both verification() overloads. It gathers every problem before throwing, so one
// message tells a person all there is to correct. An empty `on` means the date could not be read,
// and `on_text` is what the message then quotes.
Verification checked(std::string_view method, std::optional<store::Date> on,
                     std::string_view on_text, std::string_view by) {
    std::vector<std::string> problems;
    std::string key = text::to_lower(text::trim(method));
    // Spaces and hyphens become underscores, so a key may be typed in any of the three ways and
    // still equal the one in METHODS.
    std::replace(key.begin(), key.end(), ' ', '_');
    std::replace(key.begin(), key.end(), '-', '_');
    if (std::none_of(METHODS.begin(), METHODS.end(), [&](const Method& m) { return m.key == key; }))
        problems.emplace_back(NO_METHOD_SAID);
    store::Date today = core::local_today();
    if (!on) {
        problems.push_back(fmt::format("'{}' is not a date. Give it as YYYY-MM-DD.", on_text));
        // Only a placeholder that lets the comparison below read a date. It is not returned,
        // because a problem has already been noted.
        on = today;
    }
    // Today itself is accepted, by the local calendar and not by UTC.
    if (std::chrono::sys_days{*on} > std::chrono::sys_days{today})
        problems.emplace_back(FUTURE_SAID);
    // An overlong name is cut here, whereas clean_supplier_name refuses one.
    std::string who = text::cut(clean(by), NAME_LIMIT);
    if (who.empty())
        problems.emplace_back(NO_WHO_SAID);
    if (!problems.empty()) {
        throw RegisterError(fmt::to_string(fmt::join(problems, " ")));
    }
    return Verification{key, *on, who};
}

// Keeps the first of each repeated item and the order given; the set only remembers what was seen,
// as its own order would be alphabetical.
std::vector<std::string> once_each(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& item : items) {
        if (seen.insert(item).second)
            out.push_back(item);
    }
    return out;
}

// Repeats are dropped after cleaning, because different spellings can become equal: "ACME.example"
// and "@acme.example." both give "acme.example". One bad domain refuses the whole list.
std::vector<std::string> clean_domains(const std::vector<std::string>& domains) {
    std::vector<std::string> out;
    out.reserve(domains.size());
    for (const std::string& d : domains)
        out.push_back(clean_domain(d));
    return once_each(out);
}

// Turns an unknown id into a RegisterError, so callers can go on with a row that exists.
store::Supplier supplier_row(store::Session& session, int64_t supplier_id) {
    std::optional<store::Supplier> supplier = session.get<store::Supplier>(supplier_id);
    if (!supplier)
        throw RegisterError(std::string(NO_SUPPLIER_SAID));
    return *supplier;
}

// Compares hashes only, so the hash must be made from a cleaned name, as the callers here do;
// otherwise a name that looks the same would be missed.
std::optional<store::Supplier> by_name_hash(store::Session& session, const std::string& hash) {
    return session.first<store::Supplier>("WHERE {name_hash} = ?", {store::Value{hash}});
}

std::string already_said(std::string_view name) {
    return fmt::format("'{}' is already in the register.", name);
}

DetailsView details_view(const store::BankDetailsRecord& r, const Seal* seal) {
    DetailsView v;
    v.id = r.id;
    v.shown = r.shown;
    v.status = r.status;
    v.origin = r.origin;
    // Retiring leaves the method, date and name on the row, so the status is tested as well: a
    // retired set is shown without its verification.
    if ((r.status == store::BankDetailsStatus::verified ||
         r.status == store::BankDetailsStatus::awaiting) &&
        r.verified_method && r.verified_on)
        v.verification =
            Verification{*r.verified_method, *r.verified_on, r.verified_by.value_or("")};
    v.approved_by = r.approved_by;
    // `unopened` is set only when a seal was given, which separates a value that would not open
    // from one nobody asked to open.
    if (seal) {
        v.details = seal->open_or_none(r.sealed);
        v.unopened = !v.details;
    }
    return v;
}

// Takes in the stored sets whatever their status; SupplierView::trusted() does the narrowing.
// Without a seal the sets carry only their masked form.
SupplierView supplier_view(store::Session& session, const store::Supplier& s, const Seal* seal) {
    SupplierView v;
    v.id = s.id;
    v.name = s.name;
    v.vat_number = s.vat_number;
    v.company_number = s.company_number;
    for (const store::SupplierDomain& d : store::domains_of(session, s))
        v.domains.push_back(d.domain);
    for (const store::BankDetailsRecord& r : store::bank_details_of(session, s))
        v.details.push_back(details_view(r, seal));
    return v;
}

}  // namespace

// ---- values ---------------------------------------------------------------

std::string Verification::said() const {
    // Falls back to the stored key when METHODS has no such entry, so a row whose method was since
    // dropped from the list still reads as a sentence.
    std::string_view words = method;
    for (const Method& m : METHODS) {
        if (m.key == method)
            words = m.words;
    }
    return fmt::format("confirmed {} on {}, by {}", words, long_day(on), by);
}

std::string long_day(const store::Date& day) {
    return fmt::format("{} {} {}", static_cast<unsigned>(day.day()), core::month_name(day.month()),
                       static_cast<int>(day.year()));
}

// Awaiting sets are left out although they carry a method, a date and a name: only the verified
// status counts.
std::vector<DetailsView> SupplierView::trusted() const {
    std::vector<DetailsView> out;
    for (const DetailsView& d : details) {
        if (d.status == store::BankDetailsStatus::verified)
            out.push_back(d);
    }
    return out;
}

// ---- cleaning ---------------------------------------------------------------

std::string clean_supplier_name(std::string_view name) {
    std::string cleaned = clean(name);
    if (cleaned.empty())
        throw RegisterError(std::string(NO_NAME_SAID));
    // Measured after cleaning, so spaces that collapse do not count against the limit. Cutting
    // instead could make two long names the same name.
    if (text::length(cleaned) > NAME_LIMIT)
        throw RegisterError(std::string(LONG_NAME_SAID));
    return cleaned;
}

std::string clean_domain(std::string_view given) {
    // The echo is of the whole text as given, cleaned; the long text is cut
    // before anything else is done with it.
    std::string_view head = given.substr(0, std::min(given.size(), DOMAIN_TEXT_LIMIT * 4 + 64));
    // From here on `cleaned` is kept unchanged for the message, while `d` is the copy that gets
    // reduced.
    std::string cleaned = text::clean_person_text(head);
    // Always throws. The string return type only lets each failing path be written as `return
    // refuse();`.
    auto refuse = [&]() -> std::string {
        throw RegisterError(fmt::format("'{}' is not an email domain, such as {}.",
                                        text::cut(cleaned, DOMAIN_ECHO), EXAMPLE_DOMAIN));
    };
    // A shortened head is refused whatever it holds; otherwise the front of an overlong text could
    // pass as a domain nobody gave.
    if (text::length(cleaned) > DOMAIN_TEXT_LIMIT || head.size() < given.size())
        return refuse();
    std::string d = text::to_lower(text::trim(cleaned));
    std::size_t at = d.find_first_not_of('@');
    d = at == std::string::npos ? std::string() : d.substr(at);
    while (!d.empty() && d.back() == '.')
        d.pop_back();
    if (d.empty())
        return refuse();
    char* out = nullptr;
    // Converts to the ASCII form, so a domain typed in Unicode and its "xn--" spelling become the
    // same text. Non-transitional processing keeps letters such as ß distinct: "straße.example"
    // does not turn into "strasse.example".
    int rc = idn2_to_ascii_8z(d.c_str(), &out, IDN2_NONTRANSITIONAL);
    // Takes ownership before the result code is looked at, so no return path leaks the buffer.
    std::unique_ptr<char, IdnFree> owned(out);
    if (rc != IDN2_OK || !owned)
        return refuse();
    std::string ascii = text::ascii_lower(owned.get());
    // The shape is tested on the ASCII form because DNS limits apply to that form, which can be
    // longer than what was typed.
    if (!has_domain_shape(ascii))
        return refuse();
    return ascii;
}

std::string clean_vat_number(std::string_view text) {
    return clean_number(text, "VAT number");
}
std::string clean_company_number(std::string_view text) {
    return clean_number(text, "company number");
}

Verification verification(std::string_view method, std::string_view on, std::string_view by) {
    // The untrimmed text goes along as well, so that an unreadable date can be quoted as it was
    // given.
    return checked(method, iso_day(text::trim(on)), on, by);
}

Verification verification(std::string_view method, store::Date on, std::string_view by) {
    // A date that does not exist, such as 30 February, is passed on as no date and so gets the
    // same message as unreadable text.
    return checked(method, on.ok() ? std::optional<store::Date>(on) : std::nullopt,
                   store::format_date(on), by);
}

// ---- inside the caller's unit ----------------------------------------------

store::Supplier new_supplier(store::Session& session, const Seal& seal, std::string_view name,
                             const std::vector<std::string>& domains, std::string_view vat,
                             std::string_view company, std::string_view who) {
    // Expects a name, domains and numbers that are already cleaned, and leaves the commit to the
    // caller.
    store::Supplier supplier;
    supplier.name = std::string(name);
    supplier.name_hash = name_hash(name);
    if (by_name_hash(session, supplier.name_hash))
        throw RegisterError(already_said(name));
    supplier.vat_number = std::string(vat);
    supplier.company_number = std::string(company);
    // Must come before the domain rows and the audit entry, which both need supplier.id.
    session.insert(supplier);
    std::vector<std::string> kept = once_each(domains);
    for (const std::string& d : kept) {
        store::SupplierDomain row;
        row.supplier_id = supplier.id;
        row.domain = d;
        session.insert(row);
    }
    record(session, seal, who, "supplier added", subject_of(supplier.id),
           Json{{"name", supplier.name},
                {"domains", kept},
                {"vat_number", supplier.vat_number},
                {"company_number", supplier.company_number}});
    return supplier;
}

std::vector<std::string> new_domains(store::Session& session, const Seal& seal,
                                     const store::Supplier& supplier,
                                     const std::vector<std::string>& domains,
                                     std::string_view who) {
    // Compares with this supplier's own domains only, and returns just those that were new.
    std::set<std::string> held;
    for (const store::SupplierDomain& d : store::domains_of(session, supplier))
        held.insert(d.domain);
    std::vector<std::string> added;
    for (const std::string& d : once_each(domains)) {
        if (held.count(d))
            continue;
        store::SupplierDomain row;
        row.supplier_id = supplier.id;
        row.domain = d;
        session.insert(row);
        added.push_back(d);
    }
    // Adding only domains already held is no change, so it leaves no audit entry.
    if (!added.empty())
        record(session, seal, who, "domains added", subject_of(supplier.id),
               Json{{"domains", added}});
    return added;
}

// Finds rows that share either account part, lowest id first. With both given, the clause is
// "WHERE ({uk_fingerprint} = ? OR {iban_fingerprint} = ?)", and the parameters are pushed in the
// order of their question marks. Sharing one part is enough, so callers must still decide whether
// the whole set agrees.
std::vector<store::BankDetailsRecord> matching(store::Session& session,
                                               const std::optional<std::string>& uk,
                                               const std::optional<std::string>& iban,
                                               bool retired) {
    std::string clause;
    store::Params params;
    if (uk) {
        clause = "{uk_fingerprint} = ?";
        params.emplace_back(*uk);
    }
    if (iban) {
        clause += clause.empty() ? "" : " OR ";
        clause += "{iban_fingerprint} = ?";
        params.emplace_back(*iban);
    }
    // With nothing to match there is nothing to find; going on would build an empty pair of
    // brackets, which is not valid SQL.
    if (clause.empty())
        return {};
    // The brackets matter because AND binds tighter than OR: without them the status test would
    // apply to the IBAN half alone, and retired rows would come back through the other.
    clause = "WHERE (" + clause + ")";
    if (!retired) {
        clause += " AND {status} <> ?";
        params.push_back(store::to_value(store::BankDetailsStatus::retired));
    }
    clause += " ORDER BY {id}";
    return session.all<store::BankDetailsRecord>(clause, params);
}

// Cover has to hold in both directions, so a set that names more than the other is not the same
// set. When the held value does not open, both fingerprints must agree, and a part missing on one
// side only counts as a difference.
bool same_set(const Seal& seal, const store::BankDetailsRecord& held, const BankDetails& details) {
    if (std::optional<BankDetails> opened = seal.open_or_none(held.sealed))
        return covers(*opened, details) && covers(details, *opened);
    return Fingerprints{held.uk_fingerprint, held.iban_fingerprint} == seal.fingerprints(details);
}

// Sets the status without looking at the old one, so callers must first rule out rows that may not
// be confirmed. The row is changed in place, and the caller sees the new status.
void verify(store::Session& session, const Seal& seal, store::BankDetailsRecord& record_row,
            const Verification& verified, std::string_view who,
            const std::optional<SignIn>& given) {
    record_pending_reset(session, seal);
    std::string by = verified.by;
    // When a sign-in is required, the signed-in person's name replaces the typed one. A parameter
    // called signed_in, as the committing operations have, would hide the function called here.
    bool waits = required(session);
    if (waits)
        by = signed_in(session, given, CONFIRMING).name;
    record_row.status =
        waits ? store::BankDetailsStatus::awaiting : store::BankDetailsStatus::verified;
    record_row.verified_method = verified.method;
    record_row.verified_on = verified.on;
    record_row.verified_by = by;
    session.update(record_row);
    // `who` made the change and `by` confirmed the details; the two can be different people, so
    // the entry holds both.
    record(session, seal, who, waits ? "bank details confirmed" : "bank details verified",
           subject_of(record_row.supplier_id),
           Json{{"details", record_row.id},
                {"shown", record_row.shown},
                {"method", verified.method},
                {"on", store::format_date(verified.on)},
                {"by", by}});
}

// Stores a set for a supplier, or returns the row it already has for the same set. Expects to run
// in the caller's unit, which commits.
store::BankDetailsRecord new_details(store::Session& session, const Seal& seal,
                                     const store::Supplier& supplier, const BankDetails& details,
                                     std::string_view who, std::string_view origin,
                                     const std::optional<Verification>& verified, bool shared,
                                     const std::optional<SignIn>& given) {
    Fingerprints fp = seal.fingerprints(details);
    // Such a row could never be found again, since matching works on fingerprints alone. This
    // throws std::invalid_argument, so a handler for RegisterError does not catch it.
    if (!fp.uk && !fp.iban)
        throw std::invalid_argument("bank details that name no account cannot be stored");
    std::vector<store::BankDetailsRecord> matches = matching(session, fp.uk, fp.iban);

    // A set, so a supplier with several matching rows is named once, and the names come out in
    // alphabetical order.
    std::set<std::string> other_names;
    for (const store::BankDetailsRecord& m : matches) {
        if (m.supplier_id == supplier.id)
            continue;
        if (std::optional<store::Supplier> other = session.get<store::Supplier>(m.supplier_id))
            other_names.insert(other->name);
    }
    std::vector<std::string> others(other_names.begin(), other_names.end());
    // One common part is enough to stop here, which is wider than the same_set test used below for
    // this supplier's own rows. With `shared` given the set goes in, and the audit entry lists the
    // other suppliers.
    if (!others.empty() && !shared) {
        throw RegisterError(fmt::format(
            "These bank details are already in the register for {}. If both suppliers really are "
            "paid into one account, such as through a factoring company, say they are shared.",
            fmt::join(others, ", ")));
    }

    // Only a set naming the same accounts is this supplier's same set: one
    // that shares only a sort code and account number, or only an IBAN,
    // leaves the other part unknown, and must not take its verification.
    for (store::BankDetailsRecord& m : matches) {
        if (m.supplier_id != supplier.id || !same_set(seal, m, details))
            continue;
        // A row already verified or awaiting keeps the confirmation it has, and the new one is not
        // used. Either way the existing row is returned and no second one is inserted.
        if (verified && m.status != store::BankDetailsStatus::verified &&
            m.status != store::BankDetailsStatus::awaiting)
            verify(session, seal, m, *verified, who, given);
        return m;
    }

    store::BankDetailsRecord row;
    row.supplier_id = supplier.id;
    row.sealed = seal.seal(details);
    row.uk_fingerprint = fp.uk;
    row.iban_fingerprint = fp.iban;
    // The masked form is stored beside the sealed one, so lists and audit entries can show the set
    // without opening it.
    row.shown = details.masked();
    // A new row starts as seen even when a verification came with it. The verify call below then
    // raises it, which needs the row's id and leaves a second audit entry.
    row.status = store::BankDetailsStatus::seen;
    row.origin = std::string(origin);
    session.insert(row);
    record(session, seal, who, "bank details added", subject_of(supplier.id),
           Json{{"details", row.id},
                {"shown", row.shown},
                {"origin", row.origin},
                {"shared_with", others}});
    if (verified)
        verify(session, seal, row, *verified, who, given);
    return row;
}

// ---- committing operations ---------------------------------------------------

int64_t add_supplier(const store::SessionFactory& sessions, const Seal& seal, std::string_view name,
                     std::string_view who, const std::vector<std::string>& domains,
                     std::string_view vat_number, std::string_view company_number) {
    // All cleaning comes before the session is opened, so input that is refused does not reach the
    // database.
    std::string cleaned = clean_supplier_name(name);
    std::vector<std::string> kept = clean_domains(domains);
    std::string vat = clean_vat_number(vat_number);
    std::string company = clean_company_number(company_number);
    store::Session session = sessions();
    store::Supplier supplier = new_supplier(session, seal, cleaned, kept, vat, company, who);
    session.commit();
    return supplier.id;
}

std::vector<std::string> add_domains(const store::SessionFactory& sessions, const Seal& seal,
                                     int64_t supplier_id, const std::vector<std::string>& domains,
                                     std::string_view who) {
    std::vector<std::string> kept = clean_domains(domains);
    store::Session session = sessions();
    std::vector<std::string> added =
        new_domains(session, seal, supplier_row(session, supplier_id), kept, who);
    session.commit();
    return added;
}

int64_t add_bank_details(const store::SessionFactory& sessions, const Seal& seal,
                         int64_t supplier_id, const BankDetails& details, std::string_view who,
                         std::string_view origin, const std::optional<Verification>& verified,
                         bool shared, const std::optional<SignIn>& signed_in) {
    store::Session session = sessions();
    store::BankDetailsRecord row = new_details(session, seal, supplier_row(session, supplier_id),
                                               details, who, origin, verified, shared, signed_in);
    session.commit();
    return row.id;
}

void verify(const store::SessionFactory& sessions, const Seal& seal, int64_t details_id,
            const Verification& verified, std::string_view who,
            const std::optional<SignIn>& signed_in) {
    store::Session session = sessions();
    std::optional<store::BankDetailsRecord> row = session.get<store::BankDetailsRecord>(details_id);
    if (!row)
        throw RegisterError(std::string(NO_DETAILS_SAID));
    if (row->status == store::BankDetailsStatus::retired)
        throw RegisterError(std::string(RETIRED_SAID));
    // Awaiting sets are refused because they already carry a confirmation. A set already verified
    // does pass, and its earlier method, date and name are replaced.
    if (row->status == store::BankDetailsStatus::awaiting)
        throw RegisterError(std::string(AWAITING_SAID));
    verify(session, seal, *row, verified, who, signed_in);
    session.commit();
}

void rename(const store::SessionFactory& sessions, const Seal& seal, int64_t supplier_id,
            std::string_view name, std::string_view who) {
    std::string cleaned = clean_supplier_name(name);
    store::Session session = sessions();
    store::Supplier supplier = supplier_row(session, supplier_id);
    std::string hash = name_hash(cleaned);
    // Finding the supplier itself is no clash, so giving it the name it already has goes through.
    if (std::optional<store::Supplier> holder = by_name_hash(session, hash);
        holder && holder->id != supplier.id)
        throw RegisterError(already_said(cleaned));
    // Copied before the overwrite, for the audit entry. Name and hash must change together, or a
    // search by the new name would find nothing.
    std::string from = supplier.name;
    supplier.name = cleaned;
    supplier.name_hash = hash;
    session.update(supplier);
    record(session, seal, who, "supplier renamed", subject_of(supplier.id),
           Json{{"from", from}, {"name", cleaned}});
    session.commit();
}

// Marks the set as retired and keeps the row, so owners() can still report it.
void retire(const store::SessionFactory& sessions, const Seal& seal, int64_t details_id,
            std::string_view who, std::string_view reason) {
    std::string why = text::cut(clean(reason), REASON_LIMIT);
    if (why.empty())
        throw RegisterError(std::string(NO_REASON_SAID));
    store::Session session = sessions();
    std::optional<store::BankDetailsRecord> row = session.get<store::BankDetailsRecord>(details_id);
    if (!row)
        throw RegisterError(std::string(NO_DETAILS_SAID));
    // Retiring twice does nothing: the first retired_at stays and no second audit entry is
    // written. The reason is tested earlier, so an empty one is refused even then.
    if (row->status == store::BankDetailsStatus::retired)
        return;
    row->status = store::BankDetailsStatus::retired;
    row->retired_at = core::utcnow();
    session.update(*row);
    record(session, seal, who, "bank details retired", subject_of(row->supplier_id),
           Json{{"details", row->id}, {"shown", row->shown}, {"reason", why}});
    session.commit();
}

// ---- reads --------------------------------------------------------------------

std::vector<SupplierView> suppliers(const store::SessionFactory& sessions,
                                    const Seal* opened_with) {
    store::Session session = sessions.reading();
    std::vector<SupplierView> out;
    // Sorted without regard to case; the id settles ties, so the order stays the same from call to
    // call.
    for (const store::Supplier& s : session.all<store::Supplier>("ORDER BY LOWER({name}), {id}"))
        out.push_back(supplier_view(session, s, opened_with));
    return out;
}

std::optional<SupplierView> find(store::Session& session, std::string_view name,
                                 const Seal* opened_with) {
    // Cleans as clean_supplier_name does, but an empty name gives no result here and does not
    // throw.
    std::string cleaned = clean(name);
    if (cleaned.empty())
        return std::nullopt;
    std::optional<store::Supplier> s = by_name_hash(session, name_hash(cleaned));
    if (!s)
        return std::nullopt;
    return supplier_view(session, *s, opened_with);
}

std::optional<SupplierView> find(const store::SessionFactory& sessions, std::string_view name,
                                 const Seal* opened_with) {
    store::Session session = sessions.reading();
    return find(session, name, opened_with);
}

// Lists every row that shares an account part, retired ones included; `status` and `covered` let
// the caller tell them apart.
std::vector<Owner> owners(store::Session& session, const Seal& seal, const BankDetails& details) {
    Fingerprints fp = seal.fingerprints(details);
    std::vector<Owner> out;
    for (const store::BankDetailsRecord& r : matching(session, fp.uk, fp.iban, true)) {
        Owner o;
        o.supplier_id = r.supplier_id;
        if (std::optional<store::Supplier> s = session.get<store::Supplier>(r.supplier_id))
            o.supplier = s->name;
        o.details_id = r.id;
        o.status = r.status;
        // Asks one direction only: whether the held set covers the one given, which may name less.
        // When the value does not open, the stricter test of equal fingerprints stands in. A held
        // row with only a sort code and account number, matched against the same pair plus an
        // IBAN, is then listed with `covered` false.
        if (std::optional<BankDetails> opened = seal.open_or_none(r.sealed))
            o.covered = covers(*opened, details);
        else
            o.covered = Fingerprints{r.uk_fingerprint, r.iban_fingerprint} == fp;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<Owner> owners(const store::SessionFactory& sessions, const Seal& seal,
                          const BankDetails& details) {
    store::Session session = sessions.reading();
    return owners(session, seal, details);
}

}  // namespace corvane::quilden
