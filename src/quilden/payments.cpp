/*
 * Takes the CSV text of a payment run, checks its lines against the register of suppliers and
 * stores the outcome. check drives the work: find_table locates the heading record and turns the
 * records below it into lines, check_line gives a line its alerts and verdict, and the run, its
 * rows and an audit entry go in through one session with one commit. The supplier list is loaded
 * once and shared by the lines of a run. read_file gets the text from disk beforehand, and runs
 * and run_rows read stored results back through reading sessions.
 */
#include "quilden/payments.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/csv.hpp"
#include "core/decimal.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "quilden/audit.hpp"
#include "quilden/banking.hpp"
#include "quilden/headings.hpp"
#include "quilden/identity.hpp"
#include "quilden/modulus.hpp"
#include "store/tables.hpp"

namespace corvane::quilden::payments {

namespace text = core::text;

// Names are spelt as plain_heading returns them, in lower case with single spaces, because
// columns_of compares them for equality: "BIC/SWIFT" becomes "bic swift". A name added with a
// capital or a slash would match nothing in the exact pass. The order of the fields decides which
// of them claims a column first.
const std::vector<Heading> HEADINGS = {
    {"payee",
     {"payee name", "beneficiary name", "recipient name", "supplier name", "contact name",
      "account name", "payee", "beneficiary", "recipient", "supplier", "contact", "name"}},
    {"sort_code",
     {"beneficiary sort code", "payee sort code", "bank sort code", "sort code", "sortcode",
      "sort"}},
    {"account_number",
     {"beneficiary account number", "payee account number", "bank account number", "account number",
      "account no", "acc no", "acct no", "account"}},
    {"iban", {"iban"}},
    {"bic", {"bic swift", "swift bic", "swift code", "bic", "swift"}},
    {"amount", {"payment amount", "amount gbp", "amount", "value", "gbp", "total"}},
    {"reference", {"payment reference", "reference", "narrative", "ref", "description"}},
};

namespace {

// Expects case-folded text, as a capital is not plain. The bytes of a multi-byte UTF-8 character
// fall outside both ranges, so callers walking a string byte by byte treat them as separators.
bool is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Letters without their accents (compatibility decomposition, marks
// dropped): bank files carry only plain letters, so "Café Noir" is written
// "CAFE NOIR" there and must still be the same name.
std::string base_letters(std::string_view s) {
    // "é" splits into "e" and a combining mark, and the mark is dropped. A letter with no
    // decomposition, such as "ø", stays as it is and is_plain later refuses it, so "Møller" ends
    // up as "mller" in plain_name.
    std::u32string kept;
    for (char32_t c : text::to_u32(text::nfkd(s))) {
        if (text::general_category(c) != U_NON_SPACING_MARK)
            kept.push_back(c);
    }
    return text::from_u32(kept);
}

// Pass 1 gives exact names in field order; pass 2 names within headings,
// in column order. `order` keeps the fields in the order found.
Columns columns_of(const std::vector<std::string>& plain, std::vector<std::string_view>& order) {
    Columns found;
    // One flag per column, handed on to the second pass too, so that a column claimed by its exact
    // name is known to be in use.
    std::vector<bool> taken(plain.size(), false);
    for (const Heading& h : HEADINGS) {
        for (std::size_t i = 0; i < plain.size(); ++i) {
            if (taken[i])
                continue;
            // The leftmost column wins, not the earliest name in the list: with "Name" in column 0
            // and "Payee" in column 1, the payee is column 0 although "payee" comes before "name"
            // in HEADINGS.
            if (std::find(h.names.begin(), h.names.end(), plain[i]) != h.names.end()) {
                found[h.field] = i;
                taken[i] = true;
                order.push_back(h.field);
                break;
            }
        }
    }
    std::vector<HeadingName> names;
    for (const Heading& h : HEADINGS) {
        for (std::string_view n : h.names)
            names.emplace_back(n, h.field);
    }
    for (std::string_view field : columns_within(plain, std::move(names), found, taken))
        order.push_back(field);
    return found;
}

// Cut after cleaning, so that the limit counts the characters kept and not those that cleaning
// took out.
std::string cleaned(std::string_view cell) {
    return text::cut(text::clean_person_text(cell), PAYEE_LIMIT);
}

Alert alert(std::string_view kind, store::Verdict level, std::string_view title,
            std::string explanation) {
    return Alert{std::string(kind), level, std::string(title), std::move(explanation)};
}

// The worst alert decides. One stop outweighs any number of checks, and an alert of another level
// still makes the line a check, so clear means that there were no alerts at all.
store::Verdict verdict_of(const std::vector<Alert>& alerts) {
    bool stop = std::any_of(alerts.begin(), alerts.end(),
                            [](const Alert& a) { return a.level == store::Verdict::stop; });
    if (stop)
        return store::Verdict::stop;
    return alerts.empty() ? store::Verdict::clear : store::Verdict::check;
}

// The register's suppliers, read once per run for matching payees by name.
struct Suppliers {
    // plain, by_hash and at_id refer to these rows by index, and named and by_id return pointers
    // into them. The vector must stay unchanged once built, and the pointers must not outlive this
    // object.
    std::vector<store::Supplier> rows;
    std::vector<std::string> plain;  // plain_name of each
    std::map<std::string, std::size_t> by_hash;
    std::map<int64_t, std::size_t> at_id;

    explicit Suppliers(store::Session& session) {
        rows = session.all<store::Supplier>("ORDER BY {id}");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            plain.push_back(plain_name(rows[i].name));
            // emplace keeps the entry already there, and the rows come in id order, so of two
            // suppliers with the same name hash the one with the lower id is found.
            by_hash.emplace(rows[i].name_hash, i);
            at_id.emplace(rows[i].id, i);
        }
    }

    // The supplier a payee names: the same name hash, else the one plain
    // name that equals the payee's or, both 8 characters or more, begins
    // or is begun by it.
    const store::Supplier* named(const std::string& payee) const {
        if (payee.empty())
            return nullptr;
        if (auto at = by_hash.find(name_hash(text::clean_name(payee))); at != by_hash.end())
            return &rows[at->second];
        std::string mine = plain_name(payee);
        // A payee such as "Ltd" has nothing left once the company words are dropped. Without this
        // return it would equal a supplier whose own plain name is empty.
        if (mine.empty())
            return nullptr;
        const store::Supplier* match = nullptr;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string& theirs = plain[i];
            bool same = theirs == mine;
            // Allows for names shortened on either side: "HARBOUR LIGHT MARI" gives
            // "harbourlightmari", which begins "harbourlightmarinesupplies". The length floor
            // keeps a short name such as "acme" from matching everything that starts with it.
            bool cut_short = mine.size() >= NAME_PREFIX && theirs.size() >= NAME_PREFIX &&
                             (theirs.starts_with(mine) || mine.starts_with(theirs));
            if (!same && !cut_short)
                continue;
            // A second match makes the name ambiguous and gives none, even when one of the two was
            // equal: "northfield" matches both "northfield" and "northfieldfoods". The caller then
            // falls back on who holds the bank details.
            if (match)
                return nullptr;
            match = &rows[i];
        }
        return match;
    }

    const store::Supplier* by_id(int64_t id) const {
        auto at = at_id.find(id);
        return at == at_id.end() ? nullptr : &rows[at->second];
    }
};

// Builds the finding for one line in stages: bank details first, then the supplier by name or by
// who holds the details, then the alerts, and the verdict last because it is worked out from the
// finished alerts. It only reads through the session; check does the storing.
RowCheck check_line(store::Session& session, const Seal& seal, const Suppliers& suppliers,
                    const Line& line) {
    RowCheck out;
    out.row = line.row;
    out.payee = cleaned(line.value("payee"));
    out.reference = cleaned(line.value("reference"));
    out.amount = amount_in_pence(line.value("amount"));

    BankDetails details;
    try {
        // Given by position: sort code, account number, IBAN, BIC, payee. A column the file lacks
        // arrives as an empty string.
        details = bank_details({line.value("sort_code"), line.value("account_number"),
                                line.value("iban"), line.value("bic"), out.payee});
    } catch (const BankDetailsError& e) {
        out.alerts.push_back(
            alert("bank_check", store::Verdict::stop, "Not valid bank details",
                  "The details on this line cannot be paid to: " + std::string(e.what())));
        // Returns before any register lookup, so a stopped line of this kind has no supplier, even
        // when its payee's name is a known one.
        out.verdict = verdict_of(out.alerts);
        return out;
    }
    out.shown = details.masked();

    std::vector<store::BankDetailsRecord> records = records_for(session, seal, details);
    const store::Supplier* supplier = suppliers.named(out.payee);
    // Suppliers with a record of these details that is not retired. Retired records count only
    // when there are no others: details current for supplier 12 and retired for 7 give {12}, while
    // details retired for 7 alone give {7}.
    std::set<int64_t> holders;
    for (const store::BankDetailsRecord& r : records) {
        if (r.status != store::BankDetailsStatus::retired)
            holders.insert(r.supplier_id);
    }
    if (holders.empty()) {
        for (const store::BankDetailsRecord& r : records)
            holders.insert(r.supplier_id);
    }
    // The name on the line comes first, and the holder of the details is a fallback, used only
    // when it is a single supplier. With two or more holders there is no telling which one is
    // meant.
    if (!supplier && holders.size() == 1)
        supplier = suppliers.by_id(*holders.begin());

    // Stands in for an empty name in the sentences below only; the stored payee stays empty.
    std::string payee = out.payee.empty() ? "This payee" : out.payee;
    if (supplier) {
        out.supplier_id = supplier->id;
        out.supplier = supplier->name;
        out.alerts = against_supplier(session, seal, *supplier, records, details);
    } else if (holders.size() >= 2) {
        // Held for several suppliers: saying nobody holds them would be untrue.
        std::set<std::string> names;
        for (int64_t id : holders) {
            if (const store::Supplier* s = suppliers.by_id(id))
                names.insert(s->name);
        }
        out.alerts.push_back(alert(
            "new_supplier", store::Verdict::check, "Payee not in the register",
            fmt::format("{} is not in the register, and these bank details are held for {}. "
                        "Confirm them with the payee on a number you already have before paying.",
                        payee, fmt::join(names, ", "))));
    } else {
        out.alerts.push_back(
            alert("new_supplier", store::Verdict::check, "Payee not in the register",
                  payee + " is not in the register, and nor are these bank details. Confirm them "
                          "with the payee on a number you already have before paying them for "
                          "the first time."));
    }
    // Runs whichever branch was taken above, so a known supplier's line can carry this alert
    // beside its others. At level check it cannot stop a line by itself.
    if (std::optional<std::string> failed = warning(check_details(details)))
        out.alerts.push_back(
            alert("bank_check", store::Verdict::check, "Details fail the bank check", *failed));
    out.verdict = verdict_of(out.alerts);
    return out;
}

// Filled by position, so the order must follow StoredRun's members. stops and checks are both int
// there, and swapping them would still compile.
StoredRun stored(const store::PaymentRun& r) {
    return StoredRun{r.id, r.checked_at, r.file_name, r.checked_by, r.stops, r.checks};
}

}  // namespace

// Counts lines, not alerts: a line with three alerts adds one, under its verdict.
int RunCheck::stops() const {
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const RowCheck& r) {
        return r.verdict == store::Verdict::stop;
    }));
}
int RunCheck::checks() const {
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const RowCheck& r) {
        return r.verdict == store::Verdict::check;
    }));
}

// Empty both when the file has no such column and when the cell is blank, so callers cannot tell
// the two apart.
std::string Line::value(std::string_view field) const {
    for (const auto& [f, v] : values) {
        if (f == field)
            return v;
    }
    return {};
}

std::string plain_heading(std::string_view heading) {
    std::string folded = text::case_fold(base_letters(heading));
    std::string out;
    bool gap = false;
    for (char c : folded) {
        if (is_plain(c)) {
            // The space is written only when another plain character follows and something stands
            // before it, which trims both ends without a second step: "(Sort--Code) " gives "sort
            // code".
            if (gap && !out.empty())
                out += ' ';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return out;
}

// "Café & Sons Ltd." folds to "cafe & sons ltd.", splits into cafe, and, sons, ltd, loses the last
// word and is joined as "cafeandsons". Joining without spaces lets "Light House" and "Lighthouse"
// match.
std::string plain_name(std::string_view name) {
    std::string folded = text::case_fold(base_letters(name));
    std::string spaced;
    for (char c : folded) {
        if (c == '&')
            spaced += " and ";
        else
            spaced += is_plain(c) || c == ' ' ? c : ' ';
    }
    std::vector<std::string> words;
    for (const std::string& w : text::split(spaced, ' ')) {
        if (!w.empty())
            words.push_back(w);
    }
    // Repeats from the end, so "Smith Co UK Ltd" comes down to "smith", while "UK Paper Ltd" keeps
    // its first word as "ukpaper". A name made up of such words alone becomes empty, which named
    // checks for.
    while (!words.empty() && std::find(std::begin(COMPANY_WORDS), std::end(COMPANY_WORDS),
                                       words.back()) != std::end(COMPANY_WORDS))
        words.pop_back();
    std::string out;
    for (const std::string& w : words)
        out += w;
    return out;
}

std::optional<int64_t> amount_in_pence(std::string_view cell) {
    std::string kept;
    for (char32_t c : text::to_u32(cell)) {
        // Commas go wherever they stand, as grouping marks and never as a decimal point:
        // "£1,234.50" becomes "1234.50" and so 123450 pence.
        if (c == U'\u00A3' || c == U',' || text::is_space(c))
            continue;
        kept += text::from_code_point(c);
    }
    for (std::size_t at; (at = kept.find("GBP")) != std::string::npos;)
        kept.erase(at, 3);
    // A cell holding just "£" or "GBP" has no amount, which is kept apart from an amount of zero.
    if (kept.empty())
        return std::nullopt;
    std::optional<core::Decimal> value = core::Decimal::parse(kept);
    if (!value)
        return std::nullopt;
    return value->to_pence();
}

Table find_table(std::string_view content) {
    std::vector<core::csv::Record> records;
    try {
        records = core::csv::read(content);
    } catch (const core::csv::ReadError& e) {
        throw PaymentFileError(std::string("The file could not be read as CSV: ") + e.what());
    }
    std::optional<std::size_t> heading_at;
    Columns columns;
    std::vector<std::string_view> order;
    for (std::size_t i = 0; i < records.size() && i < HEADING_SEARCH; ++i) {
        std::vector<std::string> plain;
        for (const std::string& c : records[i].cells)
            plain.push_back(plain_heading(c));
        std::vector<std::string_view> found_order;
        Columns found = columns_of(plain, found_order);
        // A title line or a lone "Sort code" cell does not qualify; the record must name enough
        // columns to pay to. The first that does is taken as the heading, and whatever stood above
        // it is ignored.
        if ((found.count("sort_code") && found.count("account_number")) || found.count("iban")) {
            heading_at = i;
            columns = std::move(found);
            order = std::move(found_order);
            break;
        }
    }
    if (!heading_at)
        throw PaymentFileError(std::string(NO_TABLE_SAID));

    Table table;
    const std::vector<std::string>& headings = records[*heading_at].cells;
    // columns[field] would insert column 0 for a field it lacked, so order must name only fields
    // that columns holds.
    for (std::string_view field : order)
        table.columns.emplace_back(std::string(field), text::trim(headings[columns[field]]));
    for (std::size_t i = *heading_at + 1; i < records.size(); ++i) {
        const std::vector<std::string>& cells = records[i].cells;
        // all_of is true for a record with no cells, so that one is skipped as well as one with
        // nothing but spaces.
        bool blank = std::all_of(cells.begin(), cells.end(),
                                 [](const std::string& c) { return text::trim(c).empty(); });
        if (blank)
            continue;
        // Tested after blank records are skipped and before the line is added, so exactly 5000
        // payments pass and the 5001st throws.
        if (table.lines.size() == ROW_LIMIT)
            throw PaymentFileError(std::string(TOO_MANY_SAID));
        Line line;
        // The reader's own record number, so skipped blanks and the lines above the heading do not
        // shift it and the line can be found again in the file.
        line.row = static_cast<int>(records[i].number);
        // A record shorter than the heading gives empty cells for the columns it does not reach,
        // instead of reading past its end.
        for (const auto& [field, column] : columns)
            line.values.emplace_back(std::string(field),
                                     column < cells.size() ? text::trim(cells[column]) : "");
        table.lines.push_back(std::move(line));
    }
    if (table.lines.empty())
        throw PaymentFileError(std::string(NO_PAYMENTS_SAID));
    return table;
}

std::string read_file(const std::filesystem::path& path) {
    const std::string file = path.filename().string();
    core::Result<std::string> got = core::read_file_limited(path, FILE_LIMIT);
    // This refusal has a sentence of its own and must be tested before got is moved from below,
    // where the other failures become a PaymentFileError. The messages name the file without its
    // folder.
    if (!got && got.error().code == core::ReadRefusal::too_large)
        throw PaymentFileError(fmt::format(
            "{} is larger than a payment run file would be, so it was not read.", file));
    const std::string bytes =
        core::value_or_throw<PaymentFileError>(std::move(got), file + " could not be opened: ");
    std::optional<std::string> decoded = core::csv::decode(bytes);
    if (!decoded)
        throw PaymentFileError(fmt::format("{} is not a CSV file.", file));
    return *decoded;
}

std::pair<int64_t, RunCheck> check(const store::SessionFactory& sessions, const Seal& seal,
                                   std::string_view file_name, std::string_view content,
                                   std::string_view who) {
    // Parsed before a session is opened, so a text that is not a payment run throws with the
    // database untouched.
    Table table = find_table(content);
    RunCheck found;
    found.file_name = text::cut(file_name, FILE_NAME_LIMIT);
    found.columns = table.columns;

    store::Session session = sessions();
    Suppliers suppliers(session);
    for (const Line& line : table.lines)
        found.rows.push_back(check_line(session, seal, suppliers, line));

    store::PaymentRun run;
    run.file_name = found.file_name;
    run.checked_by = text::cut(who, 200);
    // The totals are stored with the run so that runs can list them without loading its rows.
    run.stops = found.stops();
    run.checks = found.checks();
    // Inserted ahead of its rows, which need run.id to refer to it, as does the audit entry below.
    session.insert(run);
    for (const RowCheck& r : found.rows) {
        store::PaymentRunRow row;
        row.run_id = run.id;
        row.row = r.row;
        row.payee = r.payee;
        // The masked form is what goes into the row; the full bank details are not written with
        // it.
        row.shown = r.shown;
        row.amount = r.amount;
        row.reference = r.reference;
        row.supplier_id = r.supplier_id;
        row.verdict = r.verdict;
        row.alerts = alerts_json(r.alerts);
        session.insert(row);
    }
    // Goes through the same session ahead of the commit, so that a run and its audit entry are
    // stored together or not at all.
    record(session, seal, who, "payment run checked", fmt::format("payment run {}", run.id),
           core::json::Json{{"file", run.file_name},
                            {"rows", found.rows.size()},
                            {"stops", run.stops},
                            {"checks", run.checks}});
    session.commit();
    return {run.id, std::move(found)};
}

std::vector<StoredRun> runs(const store::SessionFactory& sessions) {
    store::Session session = sessions.reading();
    std::vector<StoredRun> out;
    for (const store::PaymentRun& r : session.all<store::PaymentRun>("ORDER BY {id} DESC"))
        out.push_back(stored(r));
    return out;
}

std::optional<std::pair<StoredRun, std::vector<RowCheck>>> run_rows(
    const store::SessionFactory& sessions, int64_t run_id) {
    store::Session session = sessions.reading();
    std::optional<store::PaymentRun> run = session.get<store::PaymentRun>(run_id);
    if (!run)
        return std::nullopt;
    std::vector<RowCheck> rows;
    for (const store::PaymentRunRow& r : session.all<store::PaymentRunRow>(
             "WHERE {run_id} = ? ORDER BY {row}", {store::Value{run_id}})) {
        RowCheck c;
        c.row = r.row;
        c.payee = r.payee;
        c.shown = r.shown;
        c.amount = r.amount;
        c.reference = r.reference;
        c.verdict = r.verdict;
        c.supplier_id = r.supplier_id;
        // Only the id was stored, so the name is looked up afresh: a supplier renamed since the
        // check appears under the new name, and one no longer in the register leaves the name
        // unset.
        if (r.supplier_id) {
            if (std::optional<store::Supplier> s = session.get<store::Supplier>(*r.supplier_id))
                c.supplier = s->name;
        }
        c.alerts = alerts_from_json(r.alerts);
        rows.push_back(std::move(c));
    }
    return std::make_pair(stored(*run), std::move(rows));
}

}  // namespace corvane::quilden::payments
