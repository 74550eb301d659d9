/*
 * Judges one invoice or one email against the supplier register, giving a list of alerts, a
 * verdict and the supplier it settled on. The gather functions load the stored rows and open the
 * sealed bank details into a Request, and the assess functions pass that to an Assessor, which
 * settles the supplier first because the later rules compare against it. Details are matched by
 * fingerprint, so a set that can't be opened can still be compared. Where rows were read ahead,
 * several lookups use those maps instead of queries and must give the same rows in the same order.
 * The session is only read from here.
 */
#include "quilden/verdicts.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "quilden/modulus.hpp"
#include "quilden/wording.hpp"

namespace corvane::quilden {

namespace {

using store::BankDetailsRecord;
using store::BankDetailsStatus;

using store::Verdict;
// The two levels an alert is raised at in this code. One STOP makes the whole verdict stop, while
// CHECK alerts alone make it check, however many there are.
constexpr Verdict STOP = Verdict::stop;
constexpr Verdict CHECK = Verdict::check;

Alert alert(std::string_view kind, Verdict level, std::string title, std::string explanation) {
    return {std::string(kind), level, std::move(title), std::move(explanation)};
}

// Changes a leading a to z and nothing else, so text starting with a digit, a capital or a
// non-ASCII letter comes back as it was. It lets masked details open a sentence.
std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

// At most two marks, one for the UK pair and one for the IBAN. Details with neither give an empty
// set, which any_equal treats as matching nothing.
std::set<std::string> marks_of(const Fingerprints& f) {
    std::set<std::string> marks;
    if (f.uk)
        marks.insert(*f.uk);
    if (f.iban)
        marks.insert(*f.iban);
    return marks;
}

// True when the two sides share at least one mark. That is looser than record_covers, which wants
// each mark of a set accounted for. An empty side gives false.
bool any_equal(const std::set<std::string>& mine, const std::vector<std::string>& theirs) {
    // Fingerprints are keyed digests of bank details: compare without
    // letting the time taken tell how much of one matched.
    bool found = false;
    // Both loops run to the end even after a match. Returning early would make the time taken
    // depend on where the match was.
    for (const auto& a : mine) {
        for (const auto& b : theirs) {
            found |= core::crypto::equal_constant_time(a, b);
        }
    }
    return found;
}

// Two missing marks don't count as equal. Without that, records lacking an IBAN would match one
// another on having none.
bool same_mark(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && core::crypto::equal_constant_time(*a, *b);
}

// The sets of bank details one reading found: those read ahead when there
// are (`ahead` by reading), else from the database.
template <typename Row>
std::vector<Row> sets_of(store::Session& session, const std::map<int64_t, std::vector<Row>>* ahead,
                         int64_t reading_id) {
    // With rows read ahead, a reading missing from the map has no sets and no query is made for
    // it. Both routes give the rows in id order, so sentences list them alike.
    if (ahead == nullptr)
        return session.all<Row>("WHERE {reading_id} = ? ORDER BY {id}", {reading_id});
    const auto it = ahead->find(reading_id);
    return it != ahead->end() ? it->second : std::vector<Row>{};
}

// Sorts stored rows into those that open and those that don't. Without a seal nothing opens, and
// each row lands in `unopened` with its shown text and its stored fingerprints, which is enough to
// name it in a sentence and compare it with other sets.
template <typename Row>
void open_sets(const std::vector<Row>& rows, const Seal* seal, std::vector<BankDetails>& opened,
               std::vector<Unopened>& unopened) {
    for (const auto& row : rows) {
        std::optional<BankDetails> details;
        if (seal != nullptr) {
            details = seal->open_or_none(row.sealed);
        }
        if (details) {
            opened.push_back(std::move(*details));
            continue;
        }
        Unopened u{row.shown, {}};
        // Empty fingerprints are left out. Kept as marks, they could make two unrelated rows look
        // like the same details.
        if (row.uk_fingerprint && !row.uk_fingerprint->empty())
            u.marks.insert(*row.uk_fingerprint);
        if (row.iban_fingerprint && !row.iban_fingerprint->empty())
            u.marks.insert(*row.iban_fingerprint);
        unopened.push_back(std::move(u));
    }
}

// Runs of spaces give no empty pieces: "a.example  b.example " gives two entries. Missing text
// gives none.
std::vector<std::string> split_spaces(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text)
        return out;
    for (auto& piece : core::text::split(*text, ' ')) {
        if (!piece.empty())
            out.push_back(std::move(piece));
    }
    return out;
}

// Collects what may point to the supplier. It reads found, unopened and replies, so both gather
// functions call it after those are filled.
void fill_clues(Request& r) {
    r.clues.sender = r.email ? std::optional<std::string>(r.email->sender) : std::nullopt;
    if (r.template_record) {
        r.clues.template_name = r.template_record->name;
        r.clues.own_template = r.template_record->source == "user";
    }
    // A payee name is a clue only when the request gives exactly one set and that set opened. With
    // two sets it would be a guess which name to follow.
    if (r.found.size() == 1 && r.unopened.empty()) {
        r.clues.payee = r.found.front().payee_name;
    }
    if (!r.replies.empty()) {
        r.clues.reply_to = r.replies.front();
    }
}

// Fills the email's sets and reply domains from its reading, so r.letter has to be set before the
// call. Without a letter it leaves the request as it was.
void letter_sets(store::Session& session, const Seal* seal, Request& r, const ReadAhead* ahead) {
    if (!r.letter)
        return;
    open_sets(sets_of(session, ahead ? &ahead->email_sets : nullptr, r.letter->id), seal,
              r.in_email, r.unopened_email);
    r.replies = split_spaces(r.letter->reply_to);
}

// Opened sets come first, then the unopened ones by their stored shown text. Either list may be
// empty, and two empty lists give empty text.
std::string masked_of(const std::vector<BankDetails>& sets, const std::vector<Unopened>& unopened,
                      std::string_view between) {
    std::vector<std::string> parts;
    for (const auto& s : sets)
        parts.push_back(s.masked());
    for (const auto& u : unopened)
        parts.push_back(u.shown);
    return fmt::to_string(fmt::join(parts, between));
}

// What the reading's shown sets hold: those that open, and how many did not.
struct Shown {
    std::vector<BankDetails> opened;
    // Counts entries rather than keeping them, as an entry that failed to open has no shown text
    // or fingerprint here to report.
    int unopenable = 0;
};

// Opens the sealed sets that were read from the page as drawn. Text that isn't a JSON array counts
// as one unopenable set, so damage raises an alert instead of looking like a page with nothing on
// it. Of three entries where one is a number and two open, the result is two opened and one
// unopenable.
Shown shown_sets(const store::BankReading& reading, const Seal* seal) {
    Shown shown;
    if (!reading.shown_sealed)
        return shown;
    const auto parsed = core::json::parse(*reading.shown_sealed);
    if (!parsed || !parsed->is_array()) {
        shown.unopenable = 1;
        return shown;
    }
    for (const auto& value : *parsed) {
        std::optional<BankDetails> details;
        // An entry that isn't a string, or any entry when there is no seal, leaves details empty
        // and is counted below.
        if (value.is_string() && seal != nullptr) {
            details = seal->open_or_none(value.get<std::string>());
        }
        if (details) {
            shown.opened.push_back(std::move(*details));
        } else {
            ++shown.unopenable;
        }
    }
    return shown;
}

// Only a JSON array with something in it counts. Missing text, "[]" and text that doesn't parse
// all mean no pages are named.
bool names_pages(const std::optional<std::string>& covered) {
    if (!covered)
        return false;
    const auto parsed = core::json::parse(*covered);
    return parsed && parsed->is_array() && !parsed->empty();
}

// The character before the matching tail must be a dot. For the parent supplier.example (16
// characters), mail.supplier.example (21) has a dot at index 4 and passes, while
// mysupplier.example (18) has "y" at index 1 and fails. The size test comes first so that the
// index can't wrap below zero.
bool under_or_equal(std::string_view domain, std::string_view parent) {
    return domain == parent || (domain.size() > parent.size() && domain.ends_with(parent) &&
                                domain[domain.size() - parent.size() - 1] == '.');
}

// amount > AMOUNT_FACTOR * largest, without overflowing for any stored amount.
bool more_than(int64_t amount, int64_t largest) {
    // The range in which `largest` can be multiplied without overflow. Above it the product is
    // beyond any int64_t, so no amount exceeds it; below it every amount does. Negative amounts
    // can reach this, which is why there is a lower bound too. This reasoning needs a positive
    // factor.
    constexpr int64_t top = std::numeric_limits<int64_t>::max() / AMOUNT_FACTOR;
    constexpr int64_t bottom = std::numeric_limits<int64_t>::min() / AMOUNT_FACTOR;
    if (largest > top)
        return false;
    if (largest < bottom)
        return true;
    return amount > largest * AMOUNT_FACTOR;
}

// `doubtful` means something only beside an amount. Without one, total_of leaves it false.
struct Total {
    std::optional<int64_t> pence;
    bool doubtful = false;
};

// Takes the first field named "total" by position, then id, whether read ahead or queried. A
// missing, empty or unparsable value gives no amount. A value still needing review, or from a
// dismissed extraction, is kept but marked doubtful.
Total total_of(store::Session& session, const store::Extraction& extraction,
               const ReadAhead* ahead) {
    Total total;
    std::optional<store::ExtractedField> field;
    if (ahead != nullptr) {
        // No entry means this extraction has no total, so there is no falling back to a query.
        if (auto it = ahead->totals.find(extraction.id); it != ahead->totals.end())
            field = it->second;
    } else {
        field = session.first<store::ExtractedField>(
            "WHERE {extraction_id} = ? AND {name} = ? ORDER BY {position}, {id}",
            {extraction.id, std::string("total")});
    }
    if (!field || !field->value || field->value->empty())
        return total;
    const auto decimal = core::Decimal::parse(*field->value);
    if (!decimal)
        return total;
    total.pence = decimal->to_pence();
    total.doubtful = field->needs_review || extraction.status == store::ExtractionStatus::dismissed;
    return total;
}

// Declared here because Assessor calls it. The definition is in the second unnamed namespace
// further down, which within one translation unit is the same namespace.
std::vector<Alert> against(store::Session& session, const Seal& seal,
                           const store::Supplier& supplier,
                           const std::vector<store::BankDetailsRecord>& records,
                           const BankDetails& details, const ReadAhead* ahead);

// Judges one request in one call to run, which moves the alerts out at the end, so make a new
// object for each request. It keeps references to the session, domains and request, which must
// outlive it. The seal and the pending checks may be null.
class Assessor {
public:
    Assessor(store::Session& session, const Seal* seal, const RegisterDomains& domains,
             const Request& request, const PendingChecks* pending = nullptr)
        : m_session(session), m_seal(seal), m_domains(domains), m_r(request), m_pending(pending) {}

    Assessment run(bool narrow_email);

private:
    std::string supplier_name() const { return m_supplier ? m_supplier->name : std::string(); }
    void holder_rule(const std::vector<BankDetailsRecord>& records, const BankDetails& set);
    void cover_alerts();
    void history(Assessment& out, const Total& total);
    std::vector<Alert> sender_alerts();
    bool verified_for_supplier(const BankDetails& set);

    store::Session& m_session;
    const Seal* m_seal;
    const RegisterDomains& m_domains;
    const Request& m_r;
    // Results that stand in for stored checks in the supplier's history, or null to use the stored
    // ones alone.
    const PendingChecks* m_pending;
    // Points into m_domains, or is null when nothing was read ahead, in which case the rules query
    // the database.
    const ReadAhead* ahead() const { return m_domains.ahead ? &*m_domains.ahead : nullptr; }
    // Set from the clues at the start of run, or later by holder_rule from the bank details. Once
    // set it isn't replaced, and rules that need it must come after both.
    std::optional<store::Supplier> m_supplier;
    // Alerts in the order the rules raise them, which is the order they are listed in after the
    // sender's own.
    std::vector<Alert> m_alerts;
    // Set when the details are on the register for a supplier who doesn't write from this domain.
    // It stops the same invoice also being reported as from a new supplier.
    bool m_not_the_holder = false;
};

// Finds the supplier from the bank details when the clues gave none. It needs exactly one supplier
// holding them in a record that isn't retired: seen for supplier 4 and retired for 9 points to 4,
// while seen for both points to nobody. The sender's domain may still contradict the answer.
void Assessor::holder_rule(const std::vector<BankDetailsRecord>& records, const BankDetails& set) {
    std::set<int64_t> holders;
    for (const auto& record : records) {
        if (record.status != BankDetailsStatus::retired)
            holders.insert(record.supplier_id);
    }
    if (holders.size() != 1)
        return;
    auto holder = m_session.get<store::Supplier>(*holders.begin());
    if (!holder)
        return;
    const auto domain = m_r.clues.domain();
    // Without a domain there is nothing to contradict the details, and the holder is accepted.
    if (domain) {
        bool theirs = false;
        for (const auto& row : m_domains.rows) {
            if (row.supplier_id == holder->id && under_or_equal(*domain, row.domain)) {
                theirs = true;
                break;
            }
        }
        if (!theirs) {
            m_not_the_holder = true;
            m_alerts.push_back(alert("not_the_holder", CHECK, "Someone else's bank details",
                                     capitalised(set.masked()) + " are " + holder->name +
                                         "'s in the register, but the invoice came from " +
                                         *domain + ", which " + holder->name +
                                         " does not write from."));
            // Leaves m_supplier unset, so the invoice isn't credited to a supplier its sender
            // doesn't match.
            return;
        }
    }
    m_supplier = std::move(holder);
}

// Looks the set up afresh, as sets shown on the page may differ from those in the text. The record
// must belong to the settled supplier, be verified and cover the whole set. With no supplier or no
// seal the answer is false, so cover_alerts then treats a shown set as differing.
bool Assessor::verified_for_supplier(const BankDetails& set) {
    if (!m_supplier || m_seal == nullptr)
        return false;
    const Fingerprints marks = m_seal->fingerprints(set);
    for (const auto& record : records_for(m_session, *m_seal, set)) {
        if (record.supplier_id == m_supplier->id && record.status == BankDetailsStatus::verified &&
            record_covers(record, marks, set)) {
            return true;
        }
    }
    return false;
}

// Compares what the drawn page shows with what is verified for the supplier. It has to follow the
// loop over the found sets, since holder_rule may settle the supplier there. Without that
// supplier, even verified details would be reported as differing.
void Assessor::cover_alerts() {
    if (!m_r.reading)
        return;
    const Shown shown = shown_sets(*m_r.reading, m_seal);
    std::vector<std::string> differing;
    for (const auto& set : shown.opened) {
        if (!verified_for_supplier(set))
            differing.push_back(set.masked());
    }
    if (!differing.empty()) {
        m_alerts.push_back(alert(
            "shown_differs", STOP, "The page shows different bank details",
            "The page as it is drawn shows " + fmt::to_string(fmt::join(differing, "; ")) +
                ", which the text in the file does not give. A picture or box has been drawn over "
                "the bank details in the file, which is how a doctored invoice looks. Do not pay "
                "to the details on the page until the supplier has confirmed them on a number you "
                "hold."));
    } else if (names_pages(m_r.reading->covered_pages) && shown.opened.empty()) {
        m_alerts.push_back(alert(
            "covered", CHECK, "Bank details are covered by a picture or box",
            "Something has been drawn over the bank details in this file. A stamp or a logo can "
            "do that, and so can someone hiding the real details under others. Look at the "
            "invoice yourself and check what it asks you to pay to against the details you trust "
            "for the supplier."));
    }
    // Stands apart from the two alerts above and can join either of them. One readable set doesn't
    // settle what an unreadable one says.
    if (shown.unopenable > 0) {
        m_alerts.push_back(alert(
            "unopened", CHECK, "Bank details on the page could not be opened",
            "Bank details the page shows over a picture or box could not be opened, so they were "
            "not checked. Look at the invoice yourself and check what it asks you to pay to "
            "against the details you trust for the supplier before paying. Reading the document "
            "again replaces what was read."));
    }
}

// Compares this invoice with the supplier's earlier ones by amount and by the program that made
// it. m_supplier must be set, as it is dereferenced without a test.
void Assessor::history(Assessment& out, const Total& total) {
    std::vector<store::PaymentCheck> earlier;
    if (const ReadAhead* a = ahead()) {
        if (auto it = a->checks.find(m_supplier->id); it != a->checks.end()) {
            for (const auto& check : it->second) {
                // Earlier means a lower attachment id, the same test as in the query below.
                // Judging an old invoice again therefore leaves out those that came after it.
                if (check.attachment_id < m_r.id)
                    earlier.push_back(check);
            }
        }
    } else {
        earlier = m_session.all<store::PaymentCheck>(
            "WHERE {supplier_id} = ? AND {attachment_id} < ? ORDER BY {attachment_id}",
            {m_supplier->id, m_r.id});
    }
    // Keyed by attachment, so an invoice counts once and a pending result can replace its stored
    // one.
    std::map<int64_t, PendingChecks::Kept> kept;
    for (const auto& check : earlier) {
        kept[check.attachment_id] = {check.supplier_id, check.amount, check.producer};
    }
    // Pending results override stored ones. Say supplier 4 has stored checks for attachments 10
    // and 11, and pending results put 11 with supplier 7 and 12 with supplier 4: judging 13 then
    // weighs 10 and 12. An empty pending result also removes the stored one.
    if (m_pending != nullptr) {
        for (const auto& [id, pending] : m_pending->by_attachment) {
            // Stopping here relies on by_attachment running in ascending id order.
            if (id >= m_r.id)
                break;
            if (pending && pending->supplier_id == m_supplier->id) {
                kept[id] = *pending;
            } else {
                kept.erase(id);
            }
        }
    }
    std::vector<int64_t> amounts;
    std::vector<std::string> producers;
    // Zero amounts and empty producers are left out, so the two lists may differ in length and
    // each minimum below counts usable values only. Negative amounts stay in.
    for (const auto& [id, check] : kept) {
        if (check.amount && *check.amount != 0)
            amounts.push_back(*check.amount);
        if (!check.producer.empty())
            producers.push_back(check.producer);
    }
    // With a factor of 2 and earlier totals of 10000, 25000 and 8000 pence, the largest is 25000:
    // 50000 raises nothing and 50001 does. Too short a history is not judged at all.
    if (total.pence && *total.pence != 0 &&
        amounts.size() >= static_cast<std::size_t>(AMOUNT_HISTORY)) {
        const int64_t largest = *std::max_element(amounts.begin(), amounts.end());
        if (more_than(*total.pence, largest)) {
            // "Twice" is written out in words, so this sentence is true only while AMOUNT_FACTOR
            // is 2. The count given is of earlier invoices with a usable amount.
            std::string text = "It asks for " + core::pounds(*total.pence) +
                               ", more than twice the largest of " + supplier_name() + "'s " +
                               std::to_string(amounts.size()) + " earlier invoices (" +
                               core::pounds(largest) + ").";
            // A doubtful total is still compared, as a warning is useful before the review, but
            // the reader is told it may change.
            if (total.doubtful)
                text += " The total is still to be checked in Review.";
            m_alerts.push_back(alert("unusual_amount", CHECK, "Unusual amount", std::move(text)));
        }
    }
    const std::string& producer = out.producer;
    // Speaks up only when the earlier producers all agree with one another and this one differs. A
    // supplier whose invoices came from A, A and B has no settled habit, so C raises nothing.
    if (!producer.empty() && producers.size() >= static_cast<std::size_t>(PRODUCER_HISTORY) &&
        std::all_of(producers.begin(), producers.end(),
                    [&](const std::string& p) { return p == producers.front(); }) &&
        producers.front() != producer) {
        m_alerts.push_back(alert("looks_different", CHECK, "Invoice made differently",
                                 "It was made with " + producer + ", but " + supplier_name() +
                                     "'s earlier invoices were made with " + producers.front() +
                                     ". A forged invoice is often made with something else."));
    }
}

// Judges the email's authentication results, then lookalike domains, then where replies go. The
// last part asks which domains belong to m_supplier, so run calls this after the supplier is
// settled.
std::vector<Alert> Assessor::sender_alerts() {
    std::vector<Alert> alerts;
    const auto own = m_r.email ? address_domain(m_r.email->sender) : std::nullopt;
    const std::string who = own && !own->empty() ? *own : "the sender";
    if (m_r.letter) {
        const auto& l = *m_r.letter;
        // A DMARC fail is a STOP and the weaker checks aren't listed beside it. A DMARC pass
        // silences them. For any other value they count: SPF and DKIM both "fail" give one CHECK
        // alert reading "its SPF and DKIM checks failed".
        if (l.dmarc == "fail") {
            alerts.push_back(alert(
                "sender_failed", STOP, "Sender failed its own checks",
                "Your email provider checked the email against the rules " + who +
                    " publishes for its own email (DMARC), and it failed them. It may not have "
                    "come from " +
                    who + " at all."));
        } else if (l.dmarc != "pass") {
            std::vector<std::string> failed;
            if (l.spf == "fail")
                failed.emplace_back("SPF");
            if (l.dkim == "fail")
                failed.emplace_back("DKIM");
            if (l.compauth == "fail")
                failed.emplace_back("spoofing");
            if (!failed.empty()) {
                alerts.push_back(
                    alert("sender_unconfirmed", CHECK, "Sender not confirmed",
                          "Your email provider could not confirm the email came "
                          "from " +
                              who + ": its " + fmt::to_string(fmt::join(failed, " and ")) +
                              (failed.size() == 1 ? " check" : " checks") + " failed."));
            }
        }
    }

    struct Place {
        std::string_view said;
        std::string domain;
    };
    // The order decides the wording: when one domain appears in several places, the alert names
    // the first, starting with the sender's own.
    std::vector<Place> places;
    if (own && !own->empty())
        places.push_back({"The email came from", *own});
    for (const auto& reply : m_r.replies)
        places.push_back({"Replies to the email would go to", reply});
    if (m_r.letter && m_r.letter->return_path && !m_r.letter->return_path->empty()) {
        places.push_back({"The email's return address is at", *m_r.letter->return_path});
    }
    // Domains already reported as lookalikes. It prevents a second alert for the same domain and
    // keeps the reply rule below from adding a milder one.
    std::set<std::string> reported;
    for (const auto& place : places) {
        if (says_nothing(place.domain) || reported.count(place.domain))
            continue;
        const auto found = lookalike(place.domain, m_domains.comparable);
        if (!found)
            continue;
        std::string supplier;
        // Names the supplier being imitated by finding the row whose plain domain equals the
        // match. The name stays empty if no row or name is found.
        for (const auto& row : m_domains.rows) {
            if (plain_domain(row.domain) == found->imitates) {
                supplier = m_domains.name_of(row.supplier_id).value_or("");
                break;
            }
        }
        alerts.push_back(alert("lookalike", STOP, "Lookalike sender",
                               std::string(place.said) + " " + place.domain +
                                   ", which looks like " + found->imitates + ", where " + supplier +
                                   " writes from: " + found->how + "."));
        reported.insert(place.domain);
    }

    // Compares organisations rather than whole domains, so replies going to another domain of the
    // same organisation pass. Replies to a domain the register holds for the settled supplier pass
    // as well. Without a usable sender domain there is nothing to compare with.
    if (own && !own->empty() && !says_nothing(*own)) {
        const std::string own_organisation = organisation(*own);
        for (const auto& reply : m_r.replies) {
            if (reported.count(reply) || organisation(reply) == own_organisation)
                continue;
            bool theirs = false;
            if (m_supplier) {
                for (const auto& row : m_domains.rows) {
                    if (row.supplier_id == m_supplier->id && under_or_equal(reply, row.domain)) {
                        theirs = true;
                        break;
                    }
                }
            }
            if (theirs)
                continue;
            alerts.push_back(alert("reply_elsewhere", CHECK, "Replies go elsewhere",
                                   "Replies to the email would go to " + reply + ", not " + *own +
                                       ". That is how a fraudster makes sure your questions "
                                       "reach them rather than the supplier."));
            // One such alert is enough; further reply addresses would repeat the same advice.
            break;
        }
    }
    return alerts;
}

// Applies the rules in a fixed order, then turns the alerts into a verdict. The supplier comes
// first, the bank details next as they may settle a supplier the clues missed, and the page,
// history and sender rules after that. With narrow_email the rules still run, but only lookalike
// alerts are kept.
Assessment Assessor::run(bool narrow_email) {
    const Request& r = m_r;
    m_supplier = supplier_for(m_session, r.clues, m_domains.rows);

    // Sets that didn't open count too, so one opened and one unopened make two different sets.
    const std::size_t count = r.found.size() + r.unopened.size();
    if (count > 1) {
        const std::string where = r.document_gave_sets() ? "invoice" : "email";
        m_alerts.push_back(alert(
            "several_sets", STOP, "Different bank details in one " + where,
            "It gives " + std::to_string(count) + " different sets of bank details: " +
                masked_of(r.found, r.unopened, "; and ") + ". A genuine " + where + " gives one."));
    }
    // Runs only when both the invoice and its email give sets. Opened invoice sets are
    // fingerprinted now, while unopened ones bring their stored marks. Without a seal nothing was
    // opened, so stored marks are all there is to compare.
    if (r.document && r.document_gave_sets() &&
        (!r.in_email.empty() || !r.unopened_email.empty())) {
        std::set<std::string> invoice_marks;
        if (m_seal != nullptr) {
            for (const auto& s : r.in_invoice) {
                for (auto& m : marks_of(m_seal->fingerprints(s)))
                    invoice_marks.insert(m);
            }
        }
        for (const auto& u : r.unopened_invoice)
            invoice_marks.insert(u.marks.begin(), u.marks.end());
        const std::vector<std::string> marks(invoice_marks.begin(), invoice_marks.end());
        std::vector<BankDetails> other;
        std::vector<Unopened> other_unopened;
        // One shared mark makes a set the same. If the email gives only a UK pair and the invoice
        // gives that pair and an IBAN, they agree.
        for (const auto& s : r.in_email) {
            if (m_seal == nullptr || !any_equal(marks_of(m_seal->fingerprints(s)), marks)) {
                other.push_back(s);
            }
        }
        // An unopened set without marks matches nothing and so counts as different.
        for (const auto& u : r.unopened_email) {
            if (!any_equal(u.marks, marks))
                other_unopened.push_back(u);
        }
        if (!other.empty() || !other_unopened.empty()) {
            m_alerts.push_back(alert("email_differs", STOP,
                                     "Email and invoice give different bank details",
                                     "The email gives " + masked_of(other, other_unopened, "; ") +
                                         ", but the invoice gives " +
                                         masked_of(r.in_invoice, r.unopened_invoice, "; ") + "."));
        }
    }
    const auto change = [&](const std::optional<std::string>& said, bool email) {
        if (!said)
            return;
        m_alerts.push_back(alert(
            "change_requested", STOP,
            email ? "Email asks to change bank details" : "Asks to change bank details",
            std::string(email ? "The email says: \"" : "It says: \"") + *said +
                "\" Suppliers rarely change bank details, and invoice fraud nearly always starts "
                "this way."));
    };
    // The email and the invoice are asked separately, so both may raise the alert, each quoting
    // its own words.
    if (r.letter)
        change(r.letter->change_said, true);
    if (r.document && r.reading)
        change(r.reading->change_said, false);

    // holder_rule can settle the supplier on one set, and that set and the ones after it are then
    // compared with that supplier's records. The bank check needs neither supplier nor seal and
    // runs on each set.
    for (const auto& set : r.found) {
        const auto records =
            m_seal ? records_for(m_session, *m_seal, set) : std::vector<BankDetailsRecord>{};
        if (!m_supplier)
            holder_rule(records, set);
        if (m_supplier && m_seal) {
            for (auto& a : against(m_session, *m_seal, *m_supplier, records, set, ahead())) {
                m_alerts.push_back(std::move(a));
            }
        }
        if (check_details(set) == FAIL) {
            m_alerts.push_back(
                alert("bank_check", CHECK, "Details fail the bank check",
                      capitalised(set.masked()) + ": " + warning(FAIL).value_or("")));
        }
    }
    if (r.document)
        cover_alerts();

    // Covers both sources, even where only one supplied r.unopened: a set in the email that can't
    // be read matters although the invoice's own set opened.
    if (!r.unopened_invoice.empty() || !r.unopened_email.empty()) {
        std::vector<BankDetails> none;
        std::vector<Unopened> every = r.unopened_invoice;
        every.insert(every.end(), r.unopened_email.begin(), r.unopened_email.end());
        m_alerts.push_back(
            alert("unopened", CHECK, "Bank details could not be opened",
                  "Bank details it gives could not be opened, so they were not checked: " +
                      masked_of(none, every, "; ") + ". Read the bank details " +
                      (r.document ? "on the invoice" : "in the email") +
                      " yourself, and check them against the details you trust for " +
                      (m_supplier ? m_supplier->name : "the supplier") + " before paying." +
                      (r.document ? " Reading the document again replaces what was read." : "")));
    }
    // Applies only when no set was opened from either source. The reader is shown the words that
    // mentioned bank details.
    if (r.found.empty() && r.reading && r.reading->unread_said) {
        m_alerts.push_back(alert(
            "unread_details", CHECK, "Could not read the bank details",
            "It mentions bank details (\"" + *r.reading->unread_said +
                "\"), but the checker could not read them as a sort code and account number or "
                "an IBAN. Read them on the invoice yourself, and check them against the details "
                "you trust for " +
                (m_supplier ? m_supplier->name : "this supplier") + " before paying."));
    }
    // Needs an opened set, since without one there is nothing to confirm. It stays quiet when
    // holder_rule has already said whose details these are. The sender is named by domain, failing
    // that by address, failing that as "this sender".
    if (!r.found.empty() && !m_supplier && !m_not_the_holder) {
        const auto domain = r.clues.domain();
        const std::string who = domain                                  ? *domain
                                : (r.email && !r.email->sender.empty()) ? r.email->sender
                                                                        : "this sender";
        m_alerts.push_back(alert("new_supplier", CHECK, "New supplier",
                                 "This is " +
                                     std::string(r.document ? "the first invoice"
                                                            : "the first email with bank details") +
                                     " from " + who +
                                     ", who is not in the register. Confirm their bank details "
                                     "with them before paying them for the first time."));
    }

    Assessment out;
    out.producer = r.reading && r.reading->producer ? *r.reading->producer : std::string();
    if (r.template_record)
        out.template_name = r.template_record->name;
    Total total;
    if (r.document && r.extraction)
        total = total_of(m_session, *r.extraction, ahead());
    // Must come after the loop over the sets, which may have settled the supplier, and after
    // out.producer is filled, which the history compares.
    if (r.document && m_supplier)
        history(out, total);
    // A doubtful total is withheld from the result, though the history rule has already weighed
    // it.
    out.amount = total.doubtful ? std::nullopt : total.pence;

    const auto pressure_alert = [&](const std::optional<std::string>& said, bool email) {
        if (!said)
            return;
        m_alerts.push_back(alert("pressure", CHECK, "Pressure to pay at once",
                                 std::string(email ? "The email" : "It") + " says: \"" + *said +
                                     "\" Pressure to pay quickly is how fraud stops people "
                                     "checking."));
    };
    if (r.letter)
        pressure_alert(r.letter->pressure_said, true);
    if (r.document && r.reading)
        pressure_alert(r.reading->pressure_said, false);

    // Worked out late because it needs the settled supplier, but listed first.
    std::vector<Alert> alerts = sender_alerts();
    alerts.insert(alerts.end(), std::make_move_iterator(m_alerts.begin()),
                  std::make_move_iterator(m_alerts.end()));
    bool has_sets = !r.found.empty();
    // For an email with nothing about payment, only the lookalike alerts remain. Those are STOP,
    // so the verdict can be just stop or none, and clearing has_sets rules out clear.
    if (narrow_email) {
        std::erase_if(alerts, [](const Alert& a) { return a.kind != "lookalike"; });
        has_sets = false;
    }
    out.alerts = std::move(alerts);
    // The highest level decides: two CHECK alerts give check, and one STOP among them gives stop.
    // With no alerts the verdict is clear if a set was opened and judged, or none if there was
    // nothing to judge.
    if (std::any_of(out.alerts.begin(), out.alerts.end(),
                    [](const Alert& a) { return a.level == STOP; })) {
        out.verdict = Verdict::stop;
    } else if (!out.alerts.empty()) {
        out.verdict = Verdict::check;
    } else {
        out.verdict = has_sets ? Verdict::clear : Verdict::none;
    }
    if (m_supplier) {
        out.supplier_id = m_supplier->id;
        out.supplier = m_supplier->name;
    }
    return out;
}

}  // namespace

// Reads the domains and supplier names once, so that one copy can serve many assessments. It
// leaves `ahead` alone; unless a caller fills that, the rules query for their rows.
RegisterDomains RegisterDomains::read(store::Session& session) {
    RegisterDomains d;
    d.rows = session.all<store::SupplierDomain>("ORDER BY {id}");
    // The id order is a requirement of name_of, which searches this list by halves.
    for (const auto& row : session.query("SELECT {id}, {name} FROM {suppliers} ORDER BY {id}")) {
        d.names.emplace_back(row.get<int64_t>(0), row.get<std::string>(1));
    }
    // Domains that says_nothing picks out are kept from the lookalike list, and sender_alerts
    // skips the same ones on the sender's side.
    std::vector<std::string> comparable;
    for (const auto& row : d.rows) {
        if (!says_nothing(row.domain))
            comparable.push_back(row.domain);
    }
    d.comparable = KnownDomains(comparable);
    return d;
}

// Loads whole tables into maps so that a long run of assessments needs fewer queries. It is a
// snapshot: rows changed afterwards aren't seen. Each ordering repeats that of the query it
// replaces, so an assessment comes out the same either way.
ReadAhead ReadAhead::read(store::Session& session) {
    ReadAhead a;
    for (auto& row : session.all<store::FoundBankDetails>("ORDER BY {id}"))
        a.found_sets[row.reading_id].push_back(std::move(row));
    for (auto& row : session.all<store::EmailBankDetails>("ORDER BY {id}"))
        a.email_sets[row.reading_id].push_back(std::move(row));
    // Rows arrive last position first and each overwrites the one before. With totals at positions
    // 3 and 1, the one at 3 is stored and then replaced by the one at 1, as total_of's own query
    // would choose.
    for (auto& row : session.all<store::ExtractedField>(
             "WHERE {name} = ? ORDER BY {position} DESC, {id} DESC", {std::string("total")}))
        a.totals[row.extraction_id] = std::move(row);  // the first by position wins
    for (auto& row : session.all<BankDetailsRecord>("ORDER BY {id}"))
        a.records[row.supplier_id].push_back(std::move(row));
    // Rows without a supplier are left out by the query, which is what allows supplier_id to be
    // dereferenced below.
    for (auto& row : session.all<store::PaymentCheck>(
             "WHERE {supplier_id} IS NOT NULL ORDER BY {attachment_id}"))
        a.checks[*row.supplier_id].push_back(std::move(row));
    return a;
}

// Binary search, so names must be ascending by id. Among ids 2, 5 and 9, asking for 6 lands on 9,
// which isn't equal, and gives no name.
std::optional<std::string> RegisterDomains::name_of(int64_t supplier_id) const {
    const auto it = std::lower_bound(
        names.begin(), names.end(), supplier_id,
        [](const std::pair<int64_t, std::string>& p, int64_t id) { return p.first < id; });
    if (it == names.end() || it->first != supplier_id)
        return std::nullopt;
    return it->second;
}

// Writes the four keys that alerts_from_json requires, with the level as a word. The order of the
// alerts is kept, and no alerts give an empty array rather than empty text.
std::string alerts_json(const std::vector<Alert>& alerts) {
    core::json::Json list = core::json::Json::array();
    for (const auto& a : alerts) {
        core::json::Json item = core::json::Json::object();
        item["kind"] = a.kind;
        item["level"] = std::string(core::word(a.level));
        item["title"] = a.title;
        item["explanation"] = a.explanation;
        list.push_back(std::move(item));
    }
    return core::json::write(list, {.spaced = true, .ascii = false, .sort_keys = false});
}

// Reads back what alerts_json wrote and tolerates damage: text that isn't an array gives no
// alerts, and an item lacking one of the four strings is skipped while the rest are kept. An empty
// result therefore doesn't prove that none were stored.
std::vector<Alert> alerts_from_json(std::string_view text) {
    std::vector<Alert> alerts;
    const auto parsed = core::json::parse(text);
    if (!parsed || !parsed->is_array())
        return alerts;
    for (const auto& item : *parsed) {
        if (!item.is_object())
            continue;
        const auto text_of = [&](const char* key) -> std::optional<std::string> {
            const auto it = item.find(key);
            if (it == item.end() || !it->is_string())
                return std::nullopt;
            return it->get<std::string>();
        };
        auto kind = text_of("kind");
        auto level = text_of("level");
        auto title = text_of("title");
        auto explanation = text_of("explanation");
        if (!kind || !level || !title || !explanation)
            continue;
        alerts.push_back({std::move(*kind), store::stored_word<Verdict>(*level), std::move(*title),
                          std::move(*explanation)});
    }
    return alerts;
}

// Whether a record holds everything the set gives. A record may hold more: one with a UK pair and
// an IBAN covers a set giving just the pair. A set with a pair and a foreign IBAN isn't covered by
// a record with the pair alone. Details without marks are covered by nothing, so they can't pass
// as held.
bool record_covers(const store::BankDetailsRecord& record, const Fingerprints& set_marks,
                   const BankDetails& details) {
    if (!set_marks.uk && !set_marks.iban)
        return false;
    if (set_marks.uk && !same_mark(record.uk_fingerprint, set_marks.uk))
        return false;
    // An IBAN inside the UK is its sort code and account number, already
    // compared; one from elsewhere must be held itself.
    if (set_marks.iban && !uk_pair_in_iban(details.iban) &&
        !same_mark(record.iban_fingerprint, set_marks.iban)) {
        return false;
    }
    return true;
}

// Finds records sharing either mark, which is wider than record_covers. The result can include
// other suppliers, retired records and partial matches, so callers filter by supplier, status and
// cover. Details without marks give no records and no query.
std::vector<store::BankDetailsRecord> records_for(store::Session& session, const Seal& seal,
                                                  const BankDetails& details) {
    const Fingerprints marks = seal.fingerprints(details);
    if (!marks.uk && !marks.iban)
        return {};
    if (marks.uk && marks.iban) {
        return session.all<BankDetailsRecord>(
            "WHERE {uk_fingerprint} = ? OR {iban_fingerprint} = ? ORDER BY {id}",
            {*marks.uk, *marks.iban});
    }
    if (marks.uk) {
        return session.all<BankDetailsRecord>("WHERE {uk_fingerprint} = ? ORDER BY {id}",
                                              {*marks.uk});
    }
    return session.all<BankDetailsRecord>("WHERE {iban_fingerprint} = ? ORDER BY {id}",
                                          {*marks.iban});
}

namespace {

// Compares one set with one supplier's records. First it reports other suppliers holding the set,
// then looks for the supplier's own record covering it, and failing that compares with what else
// the supplier has. `records` must come from records_for on the same details.
std::vector<Alert> against(store::Session& session, const Seal& seal,
                           const store::Supplier& supplier,
                           const std::vector<store::BankDetailsRecord>& records,
                           const BankDetails& details, const ReadAhead* ahead) {
    std::vector<Alert> alerts;
    const std::string shown = details.masked();
    const std::string Shown = capitalised(shown);

    // A set, so a supplier with several matching records is named once. Retired records don't
    // count as holding the details.
    std::set<int64_t> others;
    for (const auto& record : records) {
        if (record.supplier_id != supplier.id && record.status != BankDetailsStatus::retired) {
            others.insert(record.supplier_id);
        }
    }
    if (!others.empty()) {
        std::vector<std::string> names;
        for (int64_t id : others) {
            if (auto s = session.get<store::Supplier>(id))
                names.push_back(s->name);
        }
        // The ids were in number order; sorting puts the names in alphabetical order in the
        // sentence.
        std::sort(names.begin(), names.end());
        alerts.push_back(alert("other_supplier", STOP, "Details belong to another supplier",
                               Shown + " are the bank details the register holds for " +
                                   fmt::to_string(fmt::join(names, ", ")) + ", not " +
                                   supplier.name + "."));
    }

    const Fingerprints marks = seal.fingerprints(details);
    // Pointers into `records`, which isn't changed while they are in use.
    std::vector<const BankDetailsRecord*> own;
    for (const auto& record : records) {
        if (record.supplier_id == supplier.id && record_covers(record, marks, details)) {
            own.push_back(&record);
        }
    }
    const auto with = [&](BankDetailsStatus status) -> const BankDetailsRecord* {
        for (const auto* record : own) {
            if (record->status == status)
                return record;
        }
        return nullptr;
    };
    // The strongest status decides, in the order verified, awaiting, seen, retired. A set with one
    // retired and one verified record raises nothing here. Returning inside this block keeps known
    // details from also being reported as changed.
    if (!own.empty()) {
        if (with(BankDetailsStatus::verified)) {
            // May still carry the alert about another supplier raised above.
            return alerts;
        }
        if (const auto* awaiting = with(BankDetailsStatus::awaiting)) {
            alerts.push_back(alert("awaiting_approval", CHECK, "Details waiting for approval",
                                   Shown + " were confirmed with " + supplier.name + " by " +
                                       awaiting->verified_by.value_or("") +
                                       ", but a second person has not approved them yet."));
        } else if (with(BankDetailsStatus::seen)) {
            alerts.push_back(alert("not_confirmed", CHECK, "Details not confirmed yet",
                                   Shown + " match earlier invoices from " + supplier.name +
                                       ", but nobody has confirmed them with " + supplier.name +
                                       " yet."));
        } else if (with(BankDetailsStatus::retired)) {
            alerts.push_back(alert("retired", STOP, "Details no longer used",
                                   supplier.name + " stopped using " + shown +
                                       ", but this invoice asks to be paid to them."));
        }
        return alerts;
    }

    // Reached when no record of this supplier covers the set. That includes a partial match, such
    // as a known UK pair given with a new foreign IBAN, which is then reported as changed details.
    std::vector<BankDetailsRecord> held;
    if (ahead != nullptr) {
        if (auto it = ahead->records.find(supplier.id); it != ahead->records.end()) {
            for (const auto& record : it->second) {
                if (record.status != BankDetailsStatus::retired)
                    held.push_back(record);
            }
        }
    } else {
        held = session.all<BankDetailsRecord>(
            "WHERE {supplier_id} = ? AND {status} <> ? ORDER BY {id}",
            {supplier.id, store::to_value(BankDetailsStatus::retired)});
    }
    std::vector<std::string> verified;
    std::vector<std::string> any;
    for (const auto& record : held) {
        any.push_back(record.shown);
        if (record.status == BankDetailsStatus::verified)
            verified.push_back(record.shown);
    }
    // Verified details are quoted alone when there are some, as they are what the reader trusts.
    // Otherwise the other unretired ones are quoted, and the alert is still a STOP.
    if (!verified.empty()) {
        alerts.push_back(alert("details_changed", STOP, "Bank details changed",
                               "It asks to be paid to " + shown +
                                   ", but the details you trust for " + supplier.name + " are " +
                                   fmt::to_string(fmt::join(verified, "; ")) + "."));
    } else if (!any.empty()) {
        alerts.push_back(alert("details_changed", STOP, "Bank details changed",
                               "It asks to be paid to " + shown + ", but " + supplier.name +
                                   "'s earlier invoices gave " +
                                   fmt::to_string(fmt::join(any, "; ")) + "."));
    } else if (others.empty()) {
        alerts.push_back(alert("first_details", CHECK, "First bank details for this supplier",
                               "No bank details are held for " + supplier.name + " yet. Confirm " +
                                   shown + " with them before paying."));
    }
    return alerts;
}

}  // namespace

// The entry point for callers with no rows read ahead, so the supplier's other records come from
// the database.
std::vector<Alert> against_supplier(store::Session& session, const Seal& seal,
                                    const store::Supplier& supplier,
                                    const std::vector<store::BankDetailsRecord>& records,
                                    const BankDetails& details) {
    return against(session, seal, supplier, records, details, nullptr);
}

// Collects what is known of one attachment. Nothing is returned when it has no bank reading, or
// when its latest extraction is a statement, which isn't a request for payment. A missing email is
// no obstacle: the sender's fields simply stay empty.
std::optional<Request> gather_document(store::Session& session, const Seal* seal,
                                       int64_t attachment_id, const ReadAhead* ahead) {
    Request r;
    r.document = true;
    r.id = attachment_id;
    r.reading = session.first<store::BankReading>("WHERE {attachment_id} = ?", {attachment_id});
    if (!r.reading)
        return std::nullopt;
    // The highest id is the latest extraction, and earlier ones are ignored, including for the
    // statement test below.
    r.extraction = session.first<store::Extraction>("WHERE {attachment_id} = ? ORDER BY {id} DESC",
                                                    {attachment_id});
    if (r.extraction && r.extraction->method == store::Method::statement)
        return std::nullopt;
    if (r.extraction && r.extraction->template_id) {
        r.template_record = session.get<store::TemplateRecord>(*r.extraction->template_id);
    }
    const auto attachment = session.get<store::Attachment>(attachment_id);
    if (attachment && attachment->email_id) {
        r.email = session.get<store::Email>(*attachment->email_id);
        if (r.email) {
            r.letter = session.first<store::EmailReading>("WHERE {email_id} = ?", {r.email->id});
            r.subject = r.email->subject;
        }
    }
    open_sets(sets_of(session, ahead ? &ahead->found_sets : nullptr, r.reading->id), seal,
              r.in_invoice, r.unopened_invoice);
    letter_sets(session, seal, r, ahead);
    // The email's sets stand in only when the invoice gave none at all. If the invoice has one set
    // that won't open and the email has one that does, found stays empty and unopened holds the
    // invoice's. Otherwise the email's details would be judged as though the invoice had given
    // them.
    if (!r.in_invoice.empty()) {
        r.found = r.in_invoice;
    } else if (r.unopened_invoice.empty()) {
        r.found = r.in_email;
    }
    r.unopened = r.document_gave_sets() ? r.unopened_invoice : r.unopened_email;
    fill_clues(r);
    return r;
}

// Needs both the email and its reading, or returns nothing. The document's reading and extraction
// stay unset, which keeps the page, total and history rules out of run.
std::optional<Request> gather_email(store::Session& session, const Seal* seal, int64_t email_id,
                                    const ReadAhead* ahead) {
    Request r;
    r.document = false;
    r.id = email_id;
    r.email = session.get<store::Email>(email_id);
    if (!r.email)
        return std::nullopt;
    r.letter = session.first<store::EmailReading>("WHERE {email_id} = ?", {email_id});
    if (!r.letter)
        return std::nullopt;
    r.subject = r.email->subject;
    letter_sets(session, seal, r, ahead);
    r.found = r.in_email;
    r.unopened = r.unopened_email;
    fill_clues(r);
    return r;
}

// Returns nothing where gather_document does. Pass `domains` when assessing many attachments, as
// without it the register's domains are read again on each call.
std::optional<Assessment> assess(store::Session& session, const Seal& seal, int64_t attachment_id,
                                 const RegisterDomains* domains, const PendingChecks* pending) {
    const auto request = gather_document(session, &seal, attachment_id,
                                         domains && domains->ahead ? &*domains->ahead : nullptr);
    if (!request)
        return std::nullopt;
    // Declared outside the if because the Assessor keeps a reference to it until run returns.
    std::optional<RegisterDomains> own;
    if (domains == nullptr)
        domains = &own.emplace(RegisterDomains::read(session));
    return Assessor(session, &seal, *domains, *request, pending).run(false);
}

// Takes a seal that may be null; the email's sets then count as unopened, are compared by stored
// fingerprints where that applies, and raise an alert. No pending checks are passed, as history is
// judged for documents only.
std::optional<Assessment> assess_email(store::Session& session, const Seal* seal, int64_t email_id,
                                       const RegisterDomains* domains) {
    const auto request = gather_email(session, seal, email_id,
                                      domains && domains->ahead ? &*domains->ahead : nullptr);
    if (!request)
        return std::nullopt;
    std::optional<RegisterDomains> own;
    if (domains == nullptr)
        domains = &own.emplace(RegisterDomains::read(session));
    // An email is narrow when it gives no sets, asks for no change, presses for no payment and has
    // a subject that isn't about payment. Failed sender checks on such mail would be noise, but a
    // lookalike domain still matters. The letter can be dereferenced because gather_email returns
    // no request without one.
    const bool narrow = request->found.empty() && request->unopened.empty() &&
                        !request->letter->change_said && !request->letter->pressure_said &&
                        !about_payment(request->subject);
    return Assessor(session, seal, *domains, *request).run(narrow);
}

}  // namespace corvane::quilden
