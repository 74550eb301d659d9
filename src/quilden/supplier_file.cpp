/*
 * Turns a CSV of suppliers into checked rows, then counts or carries out what adding them to the
 * register would do. read_supplier_file() fetches the bytes for read_supplier_bytes(), which finds
 * the heading record, maps its columns to value names and passes the records below through
 * check_row(). The SupplierFile that results is the input of both preview(), which reads the
 * register and counts, and import_rows(), which writes through a single session and commits at the
 * end. Neither of those two calls the other, and nothing is kept between calls; what they share is
 * the checked file and the constant heading table.
 */
#include "quilden/supplier_file.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/csv.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "quilden/approval.hpp"
#include "quilden/headings.hpp"
#include "quilden/identity.hpp"
#include "quilden/payments.hpp"

namespace corvane::quilden {

namespace text = core::text;

// Headings are compared for equality with the output of plain_words(), so they must be written
// here in lower case with single spaces. Order matters twice: within an entry the earlier heading
// wins, and an earlier entry claims its column first. With columns "Contact Name" and "Company",
// supplier takes the first, as "contact name" stands before "company". The value names are the
// keys check_row() looks cells up by, so a name changed here must change there too.
const std::vector<ImportHeading> IMPORT_HEADINGS = {
    {"supplier",
     {"supplier", "supplier name", "contact name", "company name", "business name", "name",
      "company", "contact"}},
    {"domains", {"domains", "domain", "email domains", "email domain"}},
    {"emails", {"email address", "email addresses", "email", "emails", "e mail"}},
    {"sort_code", {"sort code", "bank sort code", "sortcode"}},
    {"account_number",
     {"bank account number", "account number", "bank account no", "account no", "acc no",
      "acct no"}},
    {"iban", {"iban", "bank iban"}},
    {"bic", {"bic", "swift", "bic swift", "swift bic", "swift code", "bank bic"}},
    {"payee_name",
     {"payee name", "bank account name", "account name", "name on account", "account holder",
      "account holder name", "beneficiary name", "payee"}},
    {"vat_number",
     {"vat number", "vat registration number", "vat reg no", "vat reg number", "vat no",
      "tax number", "vat"}},
    {"company_number",
     {"company number", "company registration number", "company reg no", "registration number",
      "crn"}},
    {"verified_method", {"verified method"}},
    {"verified_on", {"verified on"}},
    {"verified_by", {"verified by"}},
};

namespace {

constexpr std::size_t SHOWN_PROBLEMS = 10;

// The first ten problems, then "And {k} more.".
std::string listed(std::vector<std::string> problems) {
    // Worked out before the resize, which loses the true count, and compared first because an
    // unsigned subtraction below zero would wrap to a huge number. With 13 problems, more is 3,
    // ten are kept and "And 3 more." is added.
    std::size_t more = problems.size() > SHOWN_PROBLEMS ? problems.size() - SHOWN_PROBLEMS : 0;
    problems.resize(std::min(problems.size(), SHOWN_PROBLEMS));
    if (more > 0)
        problems.push_back(fmt::format("And {} more.", more));
    return fmt::to_string(fmt::join(problems, " "));
}

// Works in two passes over one record's plain headings. `found` and `taken` carry the exact
// matches into the second pass, so that a column already claimed is known there.
Columns find_columns(const std::vector<std::string>& plain) {
    Columns found;
    std::vector<bool> taken(plain.size(), false);
    // Exact headings first, each value its first heading that some column is.
    for (const ImportHeading& h : IMPORT_HEADINGS) {
        for (std::string_view heading : h.headings) {
            auto at = std::find_if(plain.begin(), plain.end(), [&](const std::string& p) {
                // The index comes from the element's own address, so the lambda must take its
                // argument by reference; a copy would give a meaningless offset.
                return p == heading && !taken[&p - plain.data()];
            });
            if (at != plain.end()) {
                std::size_t i = static_cast<std::size_t>(at - plain.begin());
                found[h.value] = i;
                taken[i] = true;
                // One column is enough for a value. A second column under a less preferred heading
                // stays untaken, free for a later value or the phrase pass.
                break;
            }
        }
    }
    // Then headings of two words or more standing in a column's words, the
    // longest first, and of equal length the one later in the alphabet.
    std::vector<HeadingName> phrases;
    for (const ImportHeading& h : IMPORT_HEADINGS) {
        for (std::string_view heading : h.headings) {
            // Single words are left out here because they stand inside too many unrelated
            // headings: "name" would be found in "product name", and "company" in "company size".
            if (heading.find(' ') != std::string_view::npos)
                phrases.emplace_back(heading, h.value);
        }
    }
    columns_within(plain, std::move(phrases), found, taken);
    return found;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A sort code and account number written in one cell, as bookkeeping
// exports hold them (Xero's BankAccountNumber): the sort code's digits with
// any separator a sort code takes on its own (spaces, hyphens, en dashes,
// points, slashes) or none, then separators, then the 6 to 8 digits of the
// account; or 14 digits in a row. A sort code that lost its leading 0 in a
// spreadsheet (five digits, or 13 in a row) comes back as its five digits,
// so it gets its own sentence.
std::optional<std::pair<std::string, std::string>> pair_in_one(std::string_view cell) {
    std::vector<std::string> groups;  // runs of digits, in order
    // Starts true so that the first digit opens a group. A run of separators merely sets it again,
    // so "12 - 34" gives two groups and separators at either end give none.
    bool apart = true;
    for (char32_t c : text::to_u32(cell)) {
        if (c >= U'0' && c <= U'9') {
            if (apart)
                groups.emplace_back();
            groups.back() += static_cast<char>(c);
            apart = false;
        } else if (text::is_space(c) || c == U'-' || c == U'\u2013' || c == U'.' || c == U'/') {
            apart = true;
        } else {
            // Any other character refuses the whole cell, so text with letters in it, such as an
            // IBAN, is never cut into a pair.
            return std::nullopt;
        }
    }
    if (groups.size() == 1) {
        const std::string& run = groups.front();
        if (run.size() == 14 || run.size() == 13) {
            // The last eight digits are the account: 14 digits split 6 and 8, 13 split 5 and 8. A
            // lone run of any other length, such as an ordinary 8-digit account number, is no
            // pair, and check_row() leaves it as it was.
            std::size_t sort = run.size() - 8;
            return std::make_pair(run.substr(0, sort), run.substr(sort));
        }
        return std::nullopt;
    }
    // The size test must come first, since back() on an empty vector is undefined and an empty
    // cell gives no groups. "1234 5678" is refused here, its last group having four digits.
    if (groups.size() < 2 || groups.back().size() < 6 || groups.back().size() > 8)
        return std::nullopt;
    std::string sort;
    for (std::size_t i = 0; i + 1 < groups.size(); ++i)
        sort += groups[i];
    // The groups before the last are joined: "12-34-56 12345678" gives 12, 34, 56 and 12345678, so
    // the sort code is 123456. Five digits are let through so that check_row() can refuse them
    // with its own sentence.
    if (sort.size() != 6 && sort.size() != 5)
        return std::nullopt;
    return std::make_pair(sort, groups.back());
}

// A value in an IBAN's shape: two letters, two digits, then letters and
// digits (spaces aside), as people type an IBAN where an export has no
// column for one.
bool iban_shaped(std::string_view cell) {
    std::string kept;
    for (char c : cell) {
        if (c != ' ')
            kept += c;
    }
    // Length is counted without spaces: "GB00 ABCD 1234 5678 9012 34" counts as 22. This tests
    // shape alone; the check digits are not worked out here.
    if (kept.size() < 15 || kept.size() > 34)
        return false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        char c = kept[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool digit = c >= '0' && c <= '9';
        // Positions 0 and 1 must be letters, 2 and 3 digits, and the rest either. A plain account
        // number therefore fails at its first character.
        if (i < 2 ? !letter : i < 4 ? !digit : !(letter || digit))
            return false;
    }
    return true;
}

// Parts of a cell split at runs of semicolons, commas and whitespace.
std::vector<std::string> parts_of(std::string_view cell) {
    std::vector<std::string> out;
    std::string current;
    for (char32_t c : text::to_u32(cell)) {
        if (c == U';' || c == U',' || text::is_space(c)) {
            if (!current.empty())
                out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is gathered. Empty parts are not kept: "a.example;, b.example" gives two.
            current.clear();
        } else {
            current += text::from_code_point(c);
        }
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

bool says_none(std::string_view cell) {
    // The folded cell is compared whole, so entries of NOTHING_GIVEN must themselves be in
    // case-folded form. An empty cell is not among them and gives false.
    std::string folded = text::case_fold(text::trim(cell));
    return std::find(std::begin(NOTHING_GIVEN), std::end(NOTHING_GIVEN), folded) !=
           std::end(NOTHING_GIVEN);
}

// Reads one record by value name. It holds references, so the record and the column map must both
// outlive it.
struct Cells {
    const std::vector<std::string>& record;
    const Columns& columns;

    std::string operator()(std::string_view value) const {
        auto at = columns.find(value);
        // A value the file has no column for and a record too short to reach its column both read
        // as empty, so callers need not tell them apart from a blank cell.
        if (at == columns.end() || at->second >= record.size())
            return {};
        // A NUL, escape or other control character is a space.
        return text::trim(text::clean_person_text(record[at->second]));
    }
};

// Checks one record and throws at the first thing wrong with it, so a row yields at most one
// problem. The payee name stands in for the supplier's name when the file has no supplier column
// at all, not when one row's supplier cell is blank.
SupplierRow check_row(const Cells& cell, bool has_supplier_column) {
    SupplierRow row;
    row.name = clean_supplier_name(cell(has_supplier_column ? "supplier" : "payee_name"));
    for (const std::string& part : parts_of(cell("domains")))
        row.domains.push_back(clean_domain(part));
    for (const std::string& part : parts_of(cell("emails"))) {
        std::size_t at = part.rfind('@');
        if (at == std::string::npos)
            continue;
        std::string d = part.substr(at + 1);
        while (!d.empty() && (d.front() == '<' || d.front() == '>'))
            d.erase(d.begin());
        while (!d.empty() && (d.back() == '<' || d.back() == '>'))
            d.pop_back();
        try {
            // A bad domain here is dropped quietly, whereas one in the domains column above
            // refuses the row: an address is only a hint at a domain, while that column states it.
            std::string domain = clean_domain(d);
            if (!says_nothing(domain))
                row.domains.push_back(domain);
        } catch (const RegisterError&) {
            // an address that gives no usable domain is passed over
        }
    }
    // Drops repeats but keeps the order of first appearance, with the domains column ahead of
    // those taken from addresses. The comparison is of cleaned domains.
    std::vector<std::string> once;
    for (const std::string& d : row.domains) {
        if (std::find(once.begin(), once.end(), d) == once.end())
            once.push_back(d);
    }
    row.domains = std::move(once);

    std::string sort_code = cell("sort_code");
    std::string account = cell("account_number");
    std::string iban = cell("iban");
    // A BIC or payee name alone does not make a set of details. Without this, a file naming its
    // suppliers by payee would try to build a set for rows with no account.
    if (!sort_code.empty() || !account.empty() || !iban.empty()) {
        // Moves an IBAN typed in the account column to where it belongs, provided the row gives no
        // IBAN or sort code of its own. This comes before the pair test, which then sees an empty
        // account and does nothing.
        if (iban.empty() && sort_code.empty() && iban_shaped(account)) {
            iban = account;
            account.clear();
        }
        if (sort_code.empty()) {
            if (auto both = pair_in_one(account)) {
                sort_code = both->first;
                account = both->second;
            }
        }
        // Catches a short sort code from its own column and one split off by pair_in_one(). The
        // row is refused instead of having a 0 put back by guesswork.
        if (sort_code.size() == 5 && all_digits(sort_code))
            throw RegisterError(fmt::format(
                "'{}' has five digits, so a spreadsheet may have dropped the 0 it starts with.",
                sort_code));
        std::string bic = cell("bic");
        std::string payee = cell("payee_name");
        row.details = bank_details({sort_code, account, iban, bic, payee});
    }

    std::string method = cell("verified_method");
    std::string on = cell("verified_on");
    std::string by = cell("verified_by");
    // The three values stand or fall together, and need a set to apply to, so this must follow the
    // building of row.details.
    if (!method.empty() || !on.empty() || !by.empty()) {
        if (method.empty() || on.empty() || by.empty())
            throw RegisterError("To mark details as verified, give how, when and by whom.");
        if (!row.details)
            throw RegisterError("It says how bank details were verified but gives none.");
        row.verified = verification(method, on, by);
    }

    std::string vat = cell("vat_number");
    row.vat_number = says_none(vat) ? std::string() : clean_vat_number(vat);
    std::string company = cell("company_number");
    row.company_number = says_none(company) ? std::string() : clean_company_number(company);
    return row;
}

std::string name_of(const std::filesystem::path& path) {
    return path.filename().string();
}

// The file's sets by fingerprint so far, for sets given twice.
struct Given {
    // The hash decides whether two rows are the same supplier; the name is kept for the sentence
    // shown when they are not.
    std::string name_hash;
    std::string name;
    BankDetails details;
    Fingerprints fp;
};

// The test that a part is present matters: two empty optionals compare equal, so without it any
// two sets lacking an IBAN would seem to share one.
bool shares(const Fingerprints& a, const Fingerprints& b) {
    return (a.uk && a.uk == b.uk) || (a.iban && a.iban == b.iban);
}

}  // namespace

std::string plain_words(std::string_view heading) {
    std::u32string s = text::to_u32(heading);
    std::u32string spaced;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > 0 && u_isupper(static_cast<UChar32>(s[i]))) {
            char32_t before = s[i - 1];
            // Splits before a capital that follows a lower-case letter or digit, or that ends a
            // run of capitals and starts a word. In "VATNumber" the N follows T and precedes u, so
            // it reads "VAT Number", while the A and T of VAT stay joined.
            bool after_lower =
                u_islower(static_cast<UChar32>(before)) || u_isdigit(static_cast<UChar32>(before));
            bool acronym_end = u_isupper(static_cast<UChar32>(before)) && i + 1 < s.size() &&
                               u_islower(static_cast<UChar32>(s[i + 1]));
            if (after_lower || acronym_end)
                spaced.push_back(U' ');
        }
        spaced.push_back(s[i]);
    }
    // Comes last because the splitting relies on capitals, which the plain form no longer has.
    return payments::plain_heading(text::from_u32(spaced));
}

SupplierFile read_supplier_bytes(std::string_view file, std::string_view bytes) {
    std::optional<std::string> decoded = core::csv::decode(bytes);
    if (!decoded)
        throw RegisterError(fmt::format("{} is not a CSV file.", file));
    std::vector<core::csv::Record> records;
    try {
        records = core::csv::read(*decoded);
    } catch (const core::csv::ReadError& e) {
        throw RegisterError(fmt::format("{} could not be read as a CSV file: {}", file, e.what()));
    }

    std::optional<std::size_t> heading_at;
    Columns columns;
    // Title lines may stand above the headings. The first record with a supplier or payee column
    // is taken, even if a later one would match more columns.
    for (std::size_t i = 0; i < records.size() && i < IMPORT_HEADING_SEARCH; ++i) {
        std::vector<std::string> plain;
        for (const std::string& c : records[i].cells)
            plain.push_back(plain_words(c));
        Columns found = find_columns(plain);
        if (found.count("supplier") || found.count("payee_name")) {
            heading_at = i;
            columns = std::move(found);
            break;
        }
    }
    if (!heading_at)
        throw RegisterError(fmt::format(
            "{} has no column naming the supplier. Give it a heading line, with a column headed "
            "Supplier or Name.",
            file));

    SupplierFile out;
    out.name = std::string(file);
    const std::vector<std::string>& headings = records[*heading_at].cells;
    // The map is ordered by value name, so its pairs are turned round and sorted by column number
    // to list the headings as they stand in the file.
    std::vector<std::pair<std::size_t, std::string_view>> by_column;
    for (const auto& [value, column] : columns)
        by_column.emplace_back(column, value);
    std::sort(by_column.begin(), by_column.end());
    std::set<std::size_t> used;
    for (const auto& [column, value] : by_column) {
        out.columns.emplace_back(std::string(value), text::trim(headings[column]));
        used.insert(column);
    }
    for (std::size_t i = 0; i < headings.size(); ++i) {
        std::string h = text::trim(headings[i]);
        if (!used.count(i) && !h.empty())
            out.ignored.push_back(h);
    }

    bool has_supplier_column = columns.count("supplier") > 0;
    std::vector<std::string> problems;
    for (std::size_t i = *heading_at + 1; i < records.size(); ++i) {
        Cells cell{records[i].cells, columns};
        // A row counts as blank when its recognised columns are blank; text in an ignored column
        // does not make it a supplier.
        bool empty = std::all_of(columns.begin(), columns.end(),
                                 [&](const auto& c) { return cell(c.first).empty(); });
        if (empty)
            continue;
        try {
            SupplierRow row = check_row(cell, has_supplier_column);
            row.number = records[i].number;
            out.rows.push_back(std::move(row));
        } catch (const core::UserError& e) {
            // The loop goes on after a bad row, so one reading reports problems from the whole
            // file. The number is the record's own, which still fits the file when blank rows were
            // skipped.
            problems.push_back(fmt::format("Row {}: {}", records[i].number, e.what()));
        }
    }
    // Must come before the test for no rows: if every row failed, out.rows is empty too, and the
    // user needs the reasons instead of being told there are no suppliers.
    if (!problems.empty())
        throw RegisterError("Nothing was imported. " + listed(std::move(problems)));
    if (out.rows.empty())
        throw RegisterError(fmt::format("{} has headings but no suppliers below them.", file));
    // Blank rows are already gone from this count. Exactly IMPORT_ROW_LIMIT rows are accepted.
    if (out.rows.size() > IMPORT_ROW_LIMIT)
        throw RegisterError(
            fmt::format("{} has more than {} rows, more than a list of suppliers would.", file,
                        core::text::with_commas(IMPORT_ROW_LIMIT)));
    return out;
}

SupplierFile read_supplier_file(const std::filesystem::path& path) {
    const std::string file = name_of(path);
    core::Result<std::string> got = core::read_file_limited(path, IMPORT_FILE_LIMIT);
    // Size gets its own sentence; other failures go on to value_or_throw() below, which raises
    // them as a RegisterError.
    if (!got && got.error().code == core::ReadRefusal::too_large)
        throw RegisterError(fmt::format(
            "{} is larger than a list of suppliers would be, so it was not read.", file));
    return read_supplier_bytes(
        file, core::value_or_throw<RegisterError>(std::move(got), file + " could not be opened: "));
}

ImportPreview preview(const store::SessionFactory& sessions, const Seal& seal,
                      const SupplierFile& found) {
    store::Session session = sessions.reading();
    ImportPreview out;
    out.file = found.name;
    out.columns = found.columns;
    out.ignored = found.ignored;
    bool approval = required(session);
    std::map<int64_t, store::Supplier> held_by;  // supplier rows by id, as met
    // Fetches each supplier once however many sets match it. The returned reference stays good
    // while more are added, since inserting into a std::map does not move its elements.
    auto supplier = [&](int64_t id) -> const store::Supplier& {
        auto at = held_by.find(id);
        if (at == held_by.end())
            at = held_by.emplace(id, session.get<store::Supplier>(id).value_or(store::Supplier{}))
                     .first;
        return at->second;
    };

    std::vector<std::string> problems;
    std::vector<Given> given;
    for (const SupplierRow& row : found.rows) {
        if (!row.details)
            continue;
        std::string hash = name_hash(row.name);
        Fingerprints fp = seal.fingerprints(*row.details);
        std::set<std::string> others;
        bool known = false;
        // Sets match by fingerprint, then the name's hash decides what that means: another
        // supplier is a conflict, while the same supplier holding the same set makes the row
        // known.
        for (const store::BankDetailsRecord& m : matching(session, fp.uk, fp.iban)) {
            const store::Supplier& s = supplier(m.supplier_id);
            if (s.name_hash != hash)
                others.insert(s.name);
            else if (same_set(seal, m, *row.details))
                known = true;
        }
        bool earlier = false;
        for (const Given& g : given) {
            if (!shares(g.fp, fp))
                continue;
            // Covering must hold both ways for a repeat. A row that merely overlaps an earlier one
            // of the same supplier is still counted as a set to add.
            if (g.name_hash != hash)
                others.insert(g.name);
            else if (covers(g.details, *row.details) && covers(*row.details, g.details))
                earlier = true;
        }
        // A conflict outranks the other outcomes, so a set its own supplier already holds is still
        // refused if another supplier has it too.
        if (!others.empty()) {
            problems.push_back(fmt::format("{}: these bank details are also given for {}.",
                                           row.name, fmt::join(others, ", ")));
        } else if (known) {
            ++out.known_details;
        } else if (!earlier) {
            ++out.details;
            // A row with a verification counts as held while approval is on and as confirmed while
            // it is off; a row without one adds to neither.
            if (row.verified)
                ++(approval ? out.held : out.confirmed);
        }
        // Done whatever the outcome above, so later rows are compared with conflicting and known
        // ones as well.
        given.push_back(Given{hash, row.name, *row.details, fp});
    }
    if (!problems.empty())
        throw RegisterError(
            "Nothing can be imported. " + listed(std::move(problems)) +
            " Unless both really are paid into one account, such as through a factoring "
            "company, this is a sign of fraud; add shared details one at a time instead.");

    std::set<std::string> seen;
    for (const SupplierRow& row : found.rows) {
        std::string hash = name_hash(row.name);
        // Several rows may give one supplier different accounts. The supplier is listed once,
        // under the name its first row uses.
        if (!seen.insert(hash).second)
            continue;
        bool in_register =
            session.first<store::Supplier>("WHERE {name_hash} = ?", {store::Value{hash}})
                .has_value();
        (in_register ? out.known_suppliers : out.new_suppliers).push_back(row.name);
    }
    return out;
}

Imported import_rows(const store::SessionFactory& sessions, const Seal& seal,
                     const SupplierFile& found, std::string_view who) {
    store::Session session = sessions();
    bool approval = required(session);
    std::optional<store::Row> top = session.query_one("SELECT MAX({id}) FROM {bank_details}");
    // MAX over an empty table returns one row holding null, not no row, so null is tested for and
    // the count starts from 0.
    int64_t newest = top && !top->is_null(0) ? top->get<int64_t>(0) : 0;
    Imported out;
    for (const SupplierRow& row : found.rows) {
        try {
            // Looked up afresh for each row, in the session that does the adding, so a supplier
            // created by an earlier row is found by the next one and gains domains instead of
            // being added twice.
            std::optional<store::Supplier> supplier = session.first<store::Supplier>(
                "WHERE {name_hash} = ?", {store::Value{name_hash(row.name)}});
            if (!supplier) {
                supplier = new_supplier(session, seal, row.name, row.domains, row.vat_number,
                                        row.company_number, who);
                ++out.suppliers;
            } else {
                new_domains(session, seal, *supplier, row.domains, who);
            }
            if (!row.details)
                continue;
            store::BankDetailsRecord set =
                new_details(session, seal, *supplier, *row.details, who, IMPORTED,
                            approval ? std::nullopt : row.verified);
            // Ids only grow, so a set newer than every one before is new.
            if (set.id > newest) {
                // Raised as sets are added. With newest at 40, a returned id of 41 is counted and
                // becomes the new mark; a returned id of 12 was there already and is not.
                newest = set.id;
                ++out.details;
                // The verification was withheld from new_details() above while approval is on, so
                // it is counted here for the caller to report.
                if (approval && row.verified)
                    ++out.held;
            }
        } catch (const RegisterError& e) {
            throw RegisterError(fmt::format("Nothing was imported. {}: {}", row.name, e.what()));
        }
    }
    // Reached only when no row threw. A RegisterError leaves through the handler above with the
    // supplier's name added, and other exceptions leave unchanged; either way nothing has been
    // committed.
    session.commit();
    return out;
}

}  // namespace corvane::quilden
