/*
 * Finds the bank details in a parsed document, looks for details lying under covered areas and
 * stores both as a reading of the attachment. read prefers a complete set from the template's
 * results and otherwise calls find, which pairs labelled sort codes with nearby account numbers,
 * adds the IBANs and merges sets for the same account. store then takes those sets, runs
 * look_under on the document and replaces the attachment's earlier reading. found_in and
 * documents_with_details read the rows back, and values_to_hide collects the values that should be
 * hidden in the document's text.
 */
#include "quilden/reading.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "extractor/rules.hpp"
#include "quilden/modulus.hpp"
#include "quilden/wording.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

namespace {

// An exact half goes to the even digit, so 0.125 becomes 0.12.
double two_places(double value) {
    return core::round_half_even(value, 2);
}

// Every value beside one of the labels, each (page, line, value) once,
// by page then line.
std::vector<extractor::Found> candidates(const extractor::DocumentView& view,
                                         std::span<const std::string_view> labels,
                                         std::string_view type,
                                         std::vector<std::string> exclude = {}) {
    // Builds a single keyword rule in memory and runs it through the extractor, so labels are
    // searched for with the same code as a template's keyword rules, with no template needed.
    extractor::Rule rule;
    rule.kind = "keyword";
    for (std::string_view label : labels) {
        rule.keywords.emplace_back(label);
    }
    rule.exclude = std::move(exclude);
    extractor::FieldSpec spec;
    spec.name = std::string(type);
    spec.type = std::string(type);
    spec.rules = {rule};

    std::vector<extractor::Found> kept;
    for (auto& found : extractor::keyword_candidates(rule, spec, view)) {
        // Two labels can lead to the same value on the same line. The first hit is kept, along
        // with its account of how it was found and its confidence.
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const auto& k) {
            return k.page == found.page && k.line == found.line && k.value == found.value;
        });
        if (!seen) {
            kept.push_back(std::move(found));
        }
    }
    // Stable, so values on the same line keep the order the extractor gave them. first_on and the
    // pairing in find rely on this order when they take the first of several.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.page != b.page ? a.page < b.page : a.line < b.line;
    });
    return kept;
}

// Used by both find and values_to_hide, so a change to the labels alters what is read and what is
// hidden alike.
std::vector<extractor::Found> sort_code_candidates(const extractor::DocumentView& view) {
    return candidates(view, SORT_CODE_LABELS, "sort_code");
}

std::vector<extractor::Found> account_candidates(const extractor::DocumentView& view) {
    return candidates(view, ACCOUNT_LABELS, "account_number", {"customer", "account name"});
}

// Turns the exception for details that are not valid into none, so callers can pass over a bad set
// and go on with the rest.
std::optional<BankDetails> make(const BankDetailsInput& input) {
    try {
        return bank_details(input);
    } catch (const BankDetailsError&) {
        return std::nullopt;
    }
}

// Makes one set out of the template's results, or none when they lack both an IBAN and a full sort
// code and account number, or when the values are not valid. In either case read falls back on
// searching the document.
std::optional<FoundDetails> template_set(const std::vector<extractor::FieldResult>& results) {
    // The first non-empty result of each type, types in the order first met.
    std::vector<const extractor::FieldResult*> chosen;
    for (const auto& result : results) {
        if (!result.value || result.value->empty()) {
            continue;
        }
        const bool have = std::any_of(chosen.begin(), chosen.end(), [&](const auto* c) {
            return c->value_type == result.value_type;
        });
        if (!have) {
            chosen.push_back(&result);
        }
    }
    // Returns a view into the results, which must therefore outlive its use; empty stands for a
    // type that was not found.
    const auto value_of = [&](std::string_view type) -> std::string_view {
        for (const auto* c : chosen) {
            if (c->value_type == type) {
                return *c->value;
            }
        }
        return {};
    };
    const std::string_view sort_code = value_of("sort_code");
    const std::string_view account = value_of("account_number");
    const std::string_view iban = value_of("iban");
    // A sort code without an account number, or the reverse, is not enough to pay to. An IBAN is
    // enough alone.
    if (!((!sort_code.empty() && !account.empty()) || !iban.empty())) {
        return std::nullopt;
    }
    auto details = make({.sort_code = sort_code,
                         .account_number = account,
                         .iban = iban,
                         .bic = value_of("bic"),
                         .payee_name = value_of("payee")});
    if (!details) {
        return std::nullopt;
    }
    FoundDetails found;
    found.details = std::move(*details);
    found.source = std::string(TEMPLATE);
    found.page = 0;
    double lowest = 1.0;
    bool first = true;
    for (const auto* c : chosen) {
        if (!first) {
            found.how += "; ";
        }
        found.how += c->name + " " + c->rule;
        // The set is only as sure as its weakest part: 0.9 and 0.75 give 0.75. The test on first
        // takes the first value as it is, so the starting 1.0 acts as no ceiling.
        if (first || c->confidence < lowest) {
            lowest = c->confidence;
        }
        first = false;
        // The first result with a page number gives the page of the whole set; 0 means none yet,
        // and page 1 is the fallback below.
        if (found.page == 0 && c->page && *c->page != 0) {
            found.page = *c->page;
        }
    }
    if (found.page == 0) {
        found.page = 1;
    }
    found.confidence = two_places(lowest);
    return found;
}

bool same_account(const BankDetails& a, const BankDetails& b) {
    const auto pa = a.uk_pair();
    const auto pb = b.uk_pair();
    if (pa && pb && *pa == *pb) {
        return true;
    }
    // The test for empty matters: two sets without an IBAN would otherwise count as one account
    // because both strings are empty.
    return !a.iban.empty() && a.iban == b.iban;
}

// Prefers the given page and else takes the first of the list, which is the earliest in the
// document because candidates sorts it. The pointer is into the list, so the list must stay alive.
const extractor::Found* first_on(const std::vector<extractor::Found>& list, int page) {
    for (const auto& c : list) {
        if (c.page == page) {
            return &c;
        }
    }
    return list.empty() ? nullptr : &list.front();
}

// Only 0 to 9 and no other script's digits, which is what lets shapes narrow a matched character
// to char.
bool digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

bool digit_at(const std::u32string& t, std::size_t i) {
    return i < t.size() && digit(t[i]);
}

// Runs of `groups` digit groups with at most one of `separators` between
// two groups, no digit just before or after; each found as its digits,
// and the span it took (start, end).
std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> shapes(
    const std::u32string& t, std::initializer_list<std::size_t> groups,
    std::u32string_view separators) {
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> out;
    for (std::size_t start = 0; start < t.size(); ++start) {
        // Starts only at the beginning of a run of digits. Without this, the last six digits of
        // "12345678" would be read as a sort code.
        if (!digit(t[start]) || (start > 0 && digit(t[start - 1])))
            continue;
        std::size_t i = start;
        std::string digits;
        bool ok = true;
        bool first = true;
        for (std::size_t n : groups) {
            // A separator is stepped over only when a digit follows it, and only one: "20-30-40"
            // and "203040" both give "203040", while "20--30-40" gives nothing.
            if (!first && i < t.size() && separators.find(t[i]) != std::u32string_view::npos &&
                digit_at(t, i + 1)) {
                ++i;
            }
            first = false;
            for (std::size_t k = 0; k < n; ++k, ++i) {
                if (!digit_at(t, i)) {
                    ok = false;
                    break;
                }
                digits += static_cast<char>(t[i]);
            }
            if (!ok)
                break;
        }
        // A digit straight after the last group means that the run is longer than the shape, so
        // the first six digits of an eight-digit number are refused.
        if (!ok || digit_at(t, i))
            continue;
        out.push_back({digits, {start, i}});
        // The loop's own increment then resumes at i, just past the match, so matches do not
        // overlap.
        start = i - 1;
    }
    return out;
}

struct Shapes {
    std::vector<std::string> sort_codes;
    std::vector<std::string> accounts;
    std::vector<std::string> ibans;
};

// Goes by form alone, so a date such as "12.03.24" counts as a sort code here. look_under makes up
// for that by testing pairs before it keeps them.
Shapes shapes_in(std::string_view text) {
    Shapes found;
    std::u32string t = core::text::to_u32(text);
    for (const auto& [digits, span] : shapes(t, {2, 2, 2}, U" -\u2013.")) {
        found.sort_codes.push_back(digits);
        // Blanks out a sort code so that its digits cannot be taken for part of an account number.
        // In "20-3040 1234 5678" the second search would otherwise read "30401234"; with the first
        // seven characters blanked it finds "12345678".
        for (std::size_t i = span.first; i < span.second; ++i)
            t[i] = U' ';
    }
    for (const auto& [digits, span] : shapes(t, {4, 4}, U" -")) {
        found.accounts.push_back(digits);
    }
    found.ibans = core::bank_text::find_ibans(text);
    return found;
}

// Allows one differing digit in the same place, so "12345678" and "12345679" agree. A missing or
// extra digit changes the length and does not.
bool within_one(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    int differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ += a[i] != b[i];
    return differ <= 1;
}

bool near_held(const std::string& account, const std::set<std::string>& held) {
    return std::any_of(held.begin(), held.end(),
                       [&](const std::string& h) { return within_one(account, h); });
}

bool under_cover(const parser::Word& word, const std::vector<parser::Box>& covers) {
    const double width = word.x1 - word.x0;
    const double height = word.bottom - word.top;
    // A word with no area cannot be covered, and any share of zero would be met by the smallest
    // overlap. Written as a negation, the test below also turns away a NaN.
    const double area = width * height;
    if (!(area > 0))
        return false;
    for (const auto& box : covers) {
        const double w = std::min(word.x1, box.x1) - std::max(word.x0, box.x0);
        const double h = std::min(word.bottom, box.bottom) - std::max(word.top, box.top);
        // Both sides must be positive, since for a box lying apart in both directions two negative
        // numbers would multiply to a positive area. Boxes are judged one at a time and their
        // overlaps are not added up.
        if (w > 0 && h > 0 && w * h >= WORD_UNDER_COVER * area)
            return true;
    }
    return false;
}

// Reduces a word to upper-case letters and digits, so that "20-30-40" can be compared with the
// target "203040".
std::string spelling(std::string_view text) {
    std::u32string kept;
    for (char32_t c : core::text::to_u32(text)) {
        if (core::text::is_letter(c) || core::text::is_decimal_digit(c))
            kept += c;
    }
    return core::text::to_upper(core::text::from_u32(kept));
}

// Looks for a target spelt out by consecutive words with at least one of them under a cover. For
// "12345678" printed as "1234" and "5678", the first word is a beginning of the target, so the
// search goes on, and the second completes it.
bool found_under_cover(const parser::ParsedPage& page, const std::vector<std::string>& targets) {
    std::vector<std::string> spelt;
    spelt.reserve(page.words.size());
    for (const auto& w : page.words)
        spelt.push_back(spelling(w.text));
    for (std::size_t i = 0; i < page.words.size(); ++i) {
        std::string joined;
        bool covered = false;
        // Twelve words are enough for the longest IBAN, 34 characters, printed in groups of four,
        // which takes nine.
        for (std::size_t k = i; k < page.words.size() && k < i + 12; ++k) {
            joined += spelt[k];
            covered |= under_cover(page.words[k], page.covered);
            // Stops as soon as the joined text begins no target, so most starting words cost a
            // single step. A starting word with no letters or digits is dropped too; the next one
            // gets its own turn.
            if (joined.empty() ||
                std::none_of(targets.begin(), targets.end(),
                             [&](const std::string& t) { return t.starts_with(joined); })) {
                break;
            }
            if (covered && std::find(targets.begin(), targets.end(), joined) != targets.end()) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Works in three stages: collect sets from labelled pairs and from IBANs, merge those for the same
// account, then add the BIC and payee when a single set is left. The pairs go in first, so in a
// merge their page is the one kept.
std::vector<FoundDetails> find(const parser::ParsedDocument& document) {
    const extractor::DocumentView view(document);
    const auto sort_codes = sort_code_candidates(view);
    const auto accounts = account_candidates(view);

    std::vector<FoundDetails> sets;
    for (const auto& sc : sort_codes) {
        const extractor::Found* nearest = nullptr;
        int best = 0;
        for (const auto& ac : accounts) {
            if (ac.page != sc.page) {
                continue;
            }
            const int distance = std::abs(ac.line - sc.line);
            if (distance > PAIR_REACH_LINES) {
                continue;
            }
            if (nearest == nullptr || distance < best) {
                nearest = &ac;
                best = distance;
            }
        }
        if (nearest == nullptr) {
            continue;
        }
        // When the nearest account number does not make valid details the sort code is given up;
        // the next nearest is not tried.
        auto details = make({.sort_code = sc.value, .account_number = nearest->value});
        if (!details) {
            continue;
        }
        sets.push_back({std::move(*details), sc.page,
                        "sort code " + sc.how + ", account number " + nearest->how,
                        two_places(std::min(sc.confidence, nearest->confidence)),
                        std::string(FINDER)});
    }
    for (const auto& page : document.pages) {
        for (const auto& iban : core::bank_text::find_ibans(page.text)) {
            auto details = make({.iban = iban});
            if (!details) {
                continue;
            }
            sets.push_back({std::move(*details), page.number,
                            "an IBAN on page " + std::to_string(page.number), CONFIDENCE_IBAN,
                            std::string(FINDER)});
        }
    }

    std::vector<FoundDetails> kept;
    for (auto& set : sets) {
        auto twin = std::find_if(kept.begin(), kept.end(), [&](const FoundDetails& k) {
            return same_account(k.details, set.details);
        });
        if (twin == kept.end()) {
            kept.push_back(std::move(set));
            continue;
        }
        // Fills the gaps of one set from the other, so a labelled pair and an IBAN for the same
        // account become one set with all three values. BIC and payee are not carried over, and
        // need not be, because the sets above were made without them.
        BankDetails merged;
        merged.sort_code =
            twin->details.sort_code.empty() ? set.details.sort_code : twin->details.sort_code;
        merged.account_number = twin->details.account_number.empty() ? set.details.account_number
                                                                     : twin->details.account_number;
        merged.iban = twin->details.iban.empty() ? set.details.iban : twin->details.iban;
        twin->details = std::move(merged);
        twin->how += "; " + set.how;
        // Takes the higher confidence, since two findings of the same account support each other,
        // unlike the parts of a single set, where the lowest counts.
        twin->confidence = std::max(twin->confidence, set.confidence);
    }

    // With several sets there is no telling which one a BIC or payee name belongs to, so they are
    // added only when there is one.
    if (kept.size() == 1) {
        FoundDetails& only = kept.front();
        const auto bics = candidates(view, BIC_LABELS, "bic");
        const auto payees = candidates(view, PAYEE_LABELS, "payee");
        const extractor::Found* bic =
            only.details.iban.empty() ? nullptr : first_on(bics, only.page);
        const extractor::Found* payee = first_on(payees, only.page);
        if (bic != nullptr || payee != nullptr) {
            auto fuller =
                make({.sort_code = only.details.sort_code,
                      .account_number = only.details.account_number,
                      .iban = only.details.iban,
                      .bic = bic ? std::string_view(bic->value) : std::string_view{},
                      .payee_name = payee ? std::string_view(payee->value) : std::string_view{}});
            // If the BIC or payee makes the details invalid, the set stays as it was without them.
            if (fuller) {
                only.details = std::move(*fuller);
            }
        }
    }
    return kept;
}

// The two sources are not mixed: a complete template set is returned alone, and the document is
// searched only when there is none.
std::vector<FoundDetails> read(const parser::ParsedDocument& document,
                               const BankResults& template_results) {
    if (template_results) {
        if (auto set = template_set(*template_results)) {
            return {std::move(*set)};
        }
    }
    return find(document);
}

// Casts wider than read: values count without being paired or valid, because a number that makes
// no usable set can still be a bank detail in the text.
core::bank_text::Hidden values_to_hide(const parser::ParsedDocument& document,
                                       const BankResults& template_results) {
    core::bank_text::Hidden hidden;
    if (template_results) {
        for (const auto& result : *template_results) {
            if (!result.value || result.value->empty()) {
                continue;
            }
            if (result.value_type == "sort_code") {
                hidden.sort_codes.insert(*result.value);
            } else if (result.value_type == "account_number") {
                hidden.account_numbers.insert(*result.value);
            } else if (result.value_type == "iban") {
                hidden.ibans.insert(*result.value);
            }
        }
    }
    const extractor::DocumentView view(document);
    for (const auto& c : sort_code_candidates(view)) {
        hidden.sort_codes.insert(c.value);
    }
    for (const auto& c : account_candidates(view)) {
        hidden.account_numbers.insert(c.value);
    }
    for (const auto& page : document.pages) {
        for (auto& iban : core::bank_text::find_ibans(page.text)) {
            hidden.ibans.insert(std::move(iban));
        }
    }
    // A UK IBAN ends in its sort code and account number, so these are hidden as well where they
    // are printed separately. The inserts go into the other two sets, which leaves the one being
    // walked unchanged.
    for (const auto& iban : hidden.ibans) {
        if (const auto pair = uk_pair_in_iban(iban)) {
            hidden.sort_codes.insert(pair->sort_code);
            hidden.account_numbers.insert(pair->account_number);
        }
    }
    return hidden;
}

std::optional<std::string> unread(const parser::ParsedDocument& document,
                                  const std::vector<FoundDetails>& found) {
    // With details found there is nothing to explain; the wording is consulted only when the
    // reading came up empty.
    if (!found.empty()) {
        return std::nullopt;
    }
    return unread(document.text());
}

// Compares the words shown on a page with covers against the accounts held in the document's text.
// It reports the pages where a found value lies under a cover and is not also shown, and the valid
// details that are shown but held nowhere in the text. With nothing found there is nothing to
// compare, so the result is empty.
Covers look_under(const parser::ParsedDocument& document, const std::vector<FoundDetails>& found) {
    Covers out;
    if (found.empty())
        return out;
    const std::string text = document.text();
    const Shapes whole = shapes_in(text);
    std::set<std::string> held_accounts(whole.accounts.begin(), whole.accounts.end());
    std::set<std::string> held_ibans(whole.ibans.begin(), whole.ibans.end());
    std::vector<std::string> targets;
    for (const auto& f : found) {
        const BankDetails& d = f.details;
        if (!d.account_number.empty())
            held_accounts.insert(d.account_number);
        if (auto pair = uk_pair_in_iban(d.iban))
            held_accounts.insert(pair->account_number);
        if (!d.iban.empty())
            held_ibans.insert(d.iban);
        for (const std::string* value : {&d.sort_code, &d.account_number, &d.iban}) {
            if (!value->empty())
                targets.push_back(*value);
        }
        const auto first = d.account_number.find_first_not_of('0');
        // An account number may be printed without its leading zeros, so "00123456" adds the
        // target "123456". Fewer than six digits left, as with "00012345", would be too short to
        // tell from other numbers, and one that is all zeros adds nothing.
        if (first != std::string::npos && first > 0 && d.account_number.size() - first >= 6) {
            targets.push_back(d.account_number.substr(first));
        }
    }

    std::vector<BankDetails> remembered;
    const auto remember = [&](const BankDetailsInput& input) {
        if (auto set = make(input);
            set && std::find(remembered.begin(), remembered.end(), *set) == remembered.end()) {
            remembered.push_back(std::move(*set));
        }
    };
    for (const auto& page : document.pages) {
        if (page.covered.empty())
            continue;
        std::string strip;
        for (const auto& w : page.shown_words) {
            // One space between words lets an account number split into "1234" and "5678" still
            // match the shape with one separator.
            if (!strip.empty())
                strip += ' ';
            strip += w.text;
        }
        const Shapes shown = shapes_in(strip);
        // True when the page still shows an account number of the document, within one digit, or
        // one of its IBANs exactly. Such a page is not reported as covering it.
        const bool through =
            std::any_of(shown.accounts.begin(), shown.accounts.end(),
                        [&](const std::string& a) { return near_held(a, held_accounts); }) ||
            std::any_of(shown.ibans.begin(), shown.ibans.end(),
                        [&](const std::string& i) { return held_ibans.count(i) > 0; });
        if (!through && found_under_cover(page, targets))
            out.pages.push_back(page.number);
        for (const auto& iban : shown.ibans) {
            if (!held_ibans.count(iban))
                remember({.iban = iban});
        }
        for (const auto& account : shown.accounts) {
            // A number one digit away from a held one is taken as the same account read slightly
            // differently, not as another account.
            if (near_held(account, held_accounts))
                continue;
            for (const auto& sort_code : shown.sort_codes) {
                // An eight-digit number could be anything, so it counts only with a sort code from
                // the same page that passes the check. The first that passes is used, which gives
                // an account number one set at most.
                if (check(sort_code, account) == PASS) {
                    remember({.sort_code = sort_code, .account_number = account});
                    break;
                }
            }
        }
    }
    // Keeps the earliest, in page order and with a page's IBANs ahead of its pairs.
    if (remembered.size() > MAX_SHOWN)
        remembered.resize(MAX_SHOWN);
    out.shown = std::move(remembered);
    return out;
}

void store(const store::SessionFactory& sessions, const Seal& seal, int64_t attachment_id,
           const std::vector<FoundDetails>& found, const parser::ParsedDocument& document) {
    store::Session session = sessions();
    // The overload below leaves the commit to its caller, so it can also be part of a larger
    // transaction. This one opens a session just for the reading and commits it.
    store(session, seal, attachment_id, found, document);
    session.commit();
}

void store(store::Session& session, const Seal& seal, int64_t attachment_id,
           const std::vector<FoundDetails>& found, const parser::ParsedDocument& document) {
    if (const auto old =
            session.first<store::BankReading>("WHERE {attachment_id} = ?", {attachment_id})) {
        // An attachment keeps one reading, so the earlier one is replaced. Its found rows go
        // first, as they refer to the reading by its id.
        session.execute("DELETE FROM {found_bank_details} WHERE {reading_id} = ?", {old->id});
        session.execute("DELETE FROM {bank_readings} WHERE {id} = ?", {old->id});
    }
    const Covers covers = look_under(document, found);
    const std::string text = document.text();
    store::BankReading reading;
    reading.attachment_id = attachment_id;
    reading.read_at = core::utcnow();
    reading.change_said = change_request(text);
    reading.pressure_said = pressure(text);
    reading.producer = core::text::cut(document.producer, 120);
    reading.unread_said = unread(document, found);
    reading.read_version = READ_VERSION;
    // Left unset when no page is affected, otherwise a JSON array of page numbers such as [2,3].
    if (!covers.pages.empty()) {
        core::json::Json pages = core::json::Json::array();
        for (int p : covers.pages)
            pages.push_back(p);
        reading.covered_pages = core::json::write(pages);
    }
    if (!covers.shown.empty()) {
        core::json::Json sealed = core::json::Json::array();
        // These are full bank details, so each set is sealed before it goes into the array.
        for (const auto& set : covers.shown)
            sealed.push_back(seal.seal(set));
        reading.shown_sealed = core::json::write(sealed);
    }
    // Inserted before the rows below, which need reading.id.
    session.insert(reading);
    for (const auto& f : found) {
        store::FoundBankDetails row;
        row.reading_id = reading.id;
        // The details are stored sealed, with the masked text beside them for display, so a list
        // can be shown without opening anything.
        row.sealed = seal.seal(f.details);
        const Fingerprints marks = seal.fingerprints(f.details);
        row.uk_fingerprint = marks.uk;
        row.iban_fingerprint = marks.iban;
        row.shown = core::text::cut(f.details.masked(), 120);
        row.page = f.page;
        row.how = core::text::cut(f.how, FOUND_HOW_LIMIT);
        row.confidence = f.confidence;
        row.source = f.source;
        session.insert(row);
    }
}

namespace {

std::vector<FoundView> views_of(store::Session& session, int64_t reading_id, const Seal* seal) {
    std::vector<FoundView> views;
    for (const auto& row : session.all<store::FoundBankDetails>(
             "WHERE {reading_id} = ? ORDER BY {id}", {reading_id})) {
        FoundView v{row.id, row.shown, row.page, row.how, row.confidence, row.source, std::nullopt};
        // Without a seal the details stay unset and just the masked text is given. With one, a row
        // that cannot be opened gives none and the other rows are still returned.
        if (seal != nullptr)
            v.details = seal->open_or_none(row.sealed);
        views.push_back(std::move(v));
    }
    return views;
}

}  // namespace

std::optional<std::vector<FoundView>> found_in(const store::SessionFactory& sessions,
                                               int64_t attachment_id, const Seal* opened_with) {
    store::Session session = sessions.reading();
    const auto reading =
        session.first<store::BankReading>("WHERE {attachment_id} = ?", {attachment_id});
    // None means that the attachment has no reading; an empty list means that it was read and no
    // details were found.
    if (!reading)
        return std::nullopt;
    return views_of(session, reading->id, opened_with);
}

std::vector<DocumentDetails> documents_with_details(const store::SessionFactory& sessions) {
    store::Session session = sessions.reading();
    std::vector<DocumentDetails> out;
    // EXISTS leaves out readings with no details and gives one row per reading, where a plain join
    // on the found rows would repeat the document for each of them.
    for (const auto& row : session.query(
             "SELECT r.{id}, r.{attachment_id}, a.{filename} FROM {bank_readings} r JOIN "
             "{attachments} a ON a.{id} = r.{attachment_id} WHERE EXISTS (SELECT 1 FROM "
             "{found_bank_details} f WHERE f.{reading_id} = r.{id}) ORDER BY r.{attachment_id}")) {
        // Columns go by their position in the SELECT: 0 is the reading, 1 the attachment, 2 the
        // file name. The null seal keeps this list to masked details.
        out.push_back({row.get<int64_t>(1), row.get<std::string>(2),
                       views_of(session, row.get<int64_t>(0), nullptr)});
    }
    return out;
}

}  // namespace corvane::quilden
