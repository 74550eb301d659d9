/*
 * Reads a parsed bank statement into a StatementResult and checks its arithmetic to the penny.
 * read_statement finds the table header on each page, takes account details, period and summary
 * figures from the lines above the first one, and assembles the rows below into dated
 * transactions. It then settles the opening and closing balances and calls check_balances, which
 * needs all of that in place. Doubts are gathered as sentences in result.problems, and a single
 * one is enough for ready() to say no. transaction_hash stands apart and digests one finished
 * transaction.
 */
#include "extractor/statements/reader.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/money.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "extractor/rules.hpp"
#include "extractor/statements/amounts.hpp"
#include "extractor/templates.hpp"
#include "parser/layout.hpp"

namespace corvane::extractor::statements {
namespace text = core::text;
using core::pounds;

namespace {

// Kept by each caller for the life of the process, not borrowed from the
// shared pattern cache, which drops entries once enough others are used.
core::Regex fixed_regex(std::string_view pattern) {
    core::RegexOptions options;
    options.caseless = true;
    return core::Regex(pattern, options);
}

// The count must not exceed lines.size(), as it is not checked here. Newlines go between lines
// only, and a count of 0 gives an empty text.
std::string join_lines(const std::vector<parser::Line>& lines, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i].text;
    }
    return out;
}

// The line must mention "sort" before its digits are looked at, since a date such as 01-02-24 has
// the same shape. "Sort code 12 34 56" gives "12-34-56", whichever separator was printed.
std::optional<std::string> sort_code_on(const std::string& line) {
    if (text::to_lower(line).find("sort") == std::string::npos)
        return std::nullopt;
    // The lookarounds stop three pairs being cut out of a longer run of digits: "112-34-56" does
    // not match.
    static const core::Regex regex =
        fixed_regex(R"((?<![0-9])([0-9]{2})[-\s]([0-9]{2})[-\s]([0-9]{2})(?![0-9]))");
    const std::optional<core::RegexMatch> match = regex.search(line);
    if (!match)
        return std::nullopt;
    return match->str(1) + "-" + match->str(2) + "-" + match->str(3);
}

// Masked numbers are accepted, as "*" and "x" may stand in for digits. "Account number: ****1234"
// gives "1234" and "Account no 12345678" gives "5678".
std::optional<std::string> last_four_on(const std::string& line) {
    static const core::Regex regex = fixed_regex(
        R"((?:account|a/c)\s*(?:number|no\.|no|num)?\s*[:.]?\s*((?:[0-9*xX]\s?){4,12}))");
    const std::optional<core::RegexMatch> match = regex.search(line);
    if (!match)
        return std::nullopt;
    std::string digits;
    for (char c : match->str(1)) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    // Masks have been dropped by now, so a number like "**** 12" is left with two digits and
    // counts as not found.
    if (digits.size() < 4)
        return std::nullopt;
    return digits.substr(digits.size() - 4);
}

// Takes the rest of the line after the label. None is returned when nothing follows it, which lets
// read_account fall back on the words standing below.
std::optional<std::string> account_name_on(const std::string& line) {
    // "Account holder" is as common on UK statements as "Account name".
    static const core::Regex regex =
        fixed_regex(R"(account\s+(?:name|holders?(?:\s+name)?)\s*[:.]?\s*(.*)$)");
    const std::optional<core::RegexMatch> match = regex.search(line);
    if (!match)
        return std::nullopt;
    std::string name = text::collapse_whitespace(match->str(1));
    if (name.empty())
        return std::nullopt;
    // A row of labels, each value on the line below ("Account name  Sort
    // code  Account number"): the rest of the line is the other labels.
    static const core::Regex other_label =
        fixed_regex(R"(^[:.]?\s*(?:sort[\s-]*code|sort|account|a/c|iban|bic)\b)");
    if (other_label.search(name))
        return std::nullopt;
    // Cut after the whitespace is collapsed, so wide gaps between words do not use up the limit.
    return text::cut(name, ACCOUNT_NAME_LIMIT);
}

// Banks such as HSBC print the sort code and account number as a row of
// labels with the values on the line below, each under its own label.
// Only a value that alone fills the shape of its detail and stands under
// the label counts, so a name or figure of a neighbouring column is never
// taken for it.
struct LabelsAbove {
    std::optional<std::string> sort_code;
    std::optional<std::string> last_four;
    std::optional<std::string> account_name;
};

// Lets a printed "Code:" or "No." match the bare words that labels_above compares with.
std::string label_word(const std::string& word) {
    std::string folded = text::to_lower(word);
    while (!folded.empty() && (folded.back() == ':' || folded.back() == '.'))
        folded.pop_back();
    return folded;
}

// The words of `below` that overlap [x0, x1] across.
std::vector<const parser::Word*> standing_under(const parser::Line& below, double x0, double x1) {
    std::vector<const parser::Word*> out;
    for (const parser::Word& word : below.words) {
        // Strict on both sides, so a word that merely touches the label's edge is left out: under
        // a label from 100 to 150, a word from 140 to 190 counts and one from 150 to 190 does not.
        if (word.x1 > x0 && word.x0 < x1)
            out.push_back(&word);
    }
    return out;
}

// Walks the label line word by word, joining a word with the next where a label is made of two,
// and looks for the value by its position across the line below. For each detail the first fitting
// value is kept, and one that is not found stays empty.
LabelsAbove labels_above(const parser::Line& labels, const parser::Line& below) {
    static const core::Regex sort_code = fixed_regex(R"(^([0-9]{2})-([0-9]{2})-([0-9]{2})$)");
    static const core::Regex account = fixed_regex(R"(^[0-9*xX]{4,12}$)");
    LabelsAbove found;
    const std::vector<parser::Word>& words = labels.words;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string first = label_word(words[i].text);
        const std::string second = i + 1 < words.size() ? label_word(words[i + 1].text) : "";
        const bool sort_label =
            first == "sortcode" || first == "sort-code" || (first == "sort" && second == "code");
        // "account" alone is not enough, since it also begins the name label; the second word
        // decides which of the two it is.
        const bool account_label = (first == "account" || first == "a/c") &&
                                   (second == "number" || second == "no" || second == "num");
        const bool name_label =
            first == "account" && (second == "name" || second == "holder" || second == "holders");
        if (name_label) {
            // The name's words stand under the label, up to the next label.
            const double next =
                i + 2 < words.size() ? words[i + 2].x0 : std::numeric_limits<double>::infinity();
            std::string name;
            // A name often runs wider than its label, so the limit is the left edge of the word
            // after the label, or infinity when there is none. With the label starting at 50 and
            // the next word at 200, words at 50 to 90 and 95 to 140 are joined by a space, and one
            // starting at 210 is left out.
            for (const parser::Word& word : below.words) {
                if (word.x1 > words[i].x0 && word.x0 < next)
                    name += (name.empty() ? "" : " ") + word.text;
            }
            if (!name.empty() && !found.account_name)
                found.account_name = text::cut(name, ACCOUNT_NAME_LIMIT);
            // Steps over the label's second word; the loop's own step then moves on to the next
            // label.
            ++i;
            continue;
        }
        if (!sort_label && !account_label)
            continue;
        // "sortcode" and "sort-code" are a single word, while the other labels that reach this
        // point are two. Where there are two, words[i + 1] exists, because its text has just been
        // matched as the second word.
        const bool two_words = first == "sort" || account_label;
        const double x1 = words[two_words ? i + 1 : i].x1;
        for (const parser::Word* value : standing_under(below, words[i].x0, x1)) {
            if (sort_label && !found.sort_code) {
                if (std::optional<core::RegexMatch> m = sort_code.search(value->text))
                    found.sort_code = m->str(1) + "-" + m->str(2) + "-" + m->str(3);
            }
            // The pattern must fit the whole word, so a money figure such as "1,234.50" is not
            // taken for an account number.
            if (account_label && !found.last_four && account.search(value->text)) {
                std::string digits;
                for (char c : value->text) {
                    if (c >= '0' && c <= '9')
                        digits += c;
                }
                if (digits.size() >= 4)
                    found.last_four = digits.substr(digits.size() - 4);
            }
        }
        if (two_words)
            ++i;
    }
    return found;
}

// Each detail comes from the first line that yields it, and is not replaced later. On each line
// its own text is tried before the values standing below it.
void read_account(const std::vector<parser::Line>& header_area, StatementResult& result) {
    bool named = false;
    for (std::size_t i = 0; i < header_area.size(); ++i) {
        const parser::Line& line = header_area[i];
        if (!result.sort_code)
            result.sort_code = sort_code_on(line.text);
        if (!result.last_four)
            result.last_four = last_four_on(line.text);
        std::optional<std::string> name_above;
        // Skipped once all three details are known, and on the last line, which has no line below
        // it within the area. The table's header row is outside the area, so it is not read as
        // values.
        if ((!result.sort_code || !result.last_four || !named) && i + 1 < header_area.size()) {
            LabelsAbove above = labels_above(line, header_area[i + 1]);
            // What is moved in may itself be empty; the detail then remains unset and the
            // following lines are still tried.
            if (!result.sort_code)
                result.sort_code = std::move(above.sort_code);
            if (!result.last_four)
                result.last_four = std::move(above.last_four);
            name_above = std::move(above.account_name);
        }
        if (!named) {
            std::optional<std::string> name = account_name_on(line.text);
            if (!name)
                name = std::move(name_above);
            if (name) {
                result.account_name = std::move(*name);
                named = true;
            }
        }
    }
}

// A stored money value ("-1234.50") in pence.
std::optional<int64_t> to_pence(const std::string& value) {
    // "-1234.50" comes to -123450. Text that does not parse gives none, which callers treat like a
    // figure that was not printed.
    const std::optional<core::Decimal> decimal = core::Decimal::parse(value);
    if (!decimal)
        return std::nullopt;
    return decimal->to_pence();
}

// Builds a keyword rule in memory and hands it to evaluate, the same call that serves any other
// rule, so summary figures need no search of their own. None means not found or not readable as
// money.
std::optional<int64_t> summary_figure(const DocumentView& view,
                                      const std::vector<std::string>& labels,
                                      std::string_view occurrence) {
    Rule rule;
    rule.kind = "keyword";
    rule.keywords = labels;
    rule.occurrence = std::string(occurrence);
    FieldSpec spec;
    spec.name = "summary";
    spec.type = "money";
    spec.rules = {rule};
    const std::optional<Found> found = evaluate(rule, spec, view);
    if (!found)
        return std::nullopt;
    return to_pence(found->value);
}

// The words above the table are made into a one-page document of their own, so the keyword search
// cannot pick up a figure from the transactions. With no words there, the four summary figures are
// left as they were.
void read_summary(const std::vector<parser::Line>& header_area,
                  const parser::ParsedPage& table_page, StatementResult& result) {
    std::vector<parser::Word> words;
    for (const parser::Line& line : header_area)
        words.insert(words.end(), line.words.begin(), line.words.end());
    if (words.empty())
        return;
    // The text first: arguments are made in no fixed order, and the words move.
    std::string text = parser::layout_text(words);
    parser::ParsedPage page(table_page.number, table_page.width, table_page.height,
                            table_page.method, std::move(text), std::move(words));
    // Carried over separately because the constructor call above does not take it.
    page.ocr_confidence = table_page.ocr_confidence;
    const parser::ParsedDocument summary("summary", 1, {std::move(page)});
    const DocumentView view(summary);
    result.summary_opening = summary_figure(view, SUMMARY_OPENING, "first");
    result.summary_closing = summary_figure(view, SUMMARY_CLOSING, "last");
    result.summary_in = summary_figure(view, SUMMARY_IN, "first");
    result.summary_out = summary_figure(view, SUMMARY_OUT, "first");
}

// Statements often print a date once for several transactions, so a row whose text gives no date
// takes the last one found above it: "1 Mar", "", "2 Mar" become 1 March, 1 March, 2 March.
// date_texts runs parallel to the transactions, and a missing entry is read as empty text.
void place_dates(const std::vector<std::string>& date_texts, const StatementProfile& profile,
                 StatementResult& result) {
    // Offered to row_date for dates printed without a year; it is the year in which the period
    // ends, or none when no period was found.
    std::optional<int> fallback_year;
    if (result.period)
        fallback_year = static_cast<int>(result.period->end.year());
    std::optional<std::chrono::year_month_day> current;
    std::size_t undated = 0;
    for (std::size_t i = 0; i < result.transactions.size(); ++i) {
        const std::string& date_text = i < date_texts.size() ? date_texts[i] : std::string();
        if (std::optional<std::chrono::year_month_day> date =
                row_date(date_text, result.period, profile.date_order, fallback_year))
            current = date;
        // Once a date has been found, current is not cleared again, so the rows counted as undated
        // are exactly those before the first date.
        result.transactions[i].date = current;
        if (!current)
            ++undated;
    }
    if (undated > 0)
        result.problems.push_back(std::to_string(undated) +
                                  " transaction(s) at the start of the table have no date.");
}

std::string short_description(const std::string& description) {
    if (text::length(description) <= SHORT_DESCRIPTION)
        return description;
    std::string cut = text::cut(description, SHORT_DESCRIPTION);
    // Goes back to the last space so that a word is not broken in the middle; a text without
    // spaces keeps the plain cut. The dots are added after the limit has been applied, so the
    // result may be a little longer than it.
    if (const std::size_t space = cut.rfind(' '); space != std::string::npos)
        cut.resize(space);
    return cut + "...";
}

std::string when(const std::optional<std::chrono::year_month_day>& date) {
    if (!date)
        return "no date";
    return core::day(*date);
}

// Sums of statement figures are worked out wider than any one figure: a
// statement printing huge figures must land in review, never overflow.
__extension__ typedef __int128 Wide;

// Wide has 127 bits for the value, so it would take about 2^64 rows of the largest 64-bit figures
// to overflow a sum.
constexpr Wide WIDE_MAX = std::numeric_limits<int64_t>::max();
constexpr Wide WIDE_MIN = std::numeric_limits<int64_t>::min();

// To be asked before a sum is stored back in a 64-bit field, where a clamped figure would pass for
// a real balance.
bool fits(Wide value) {
    return value >= WIDE_MIN && value <= WIDE_MAX;
}

// For sentences only: a sum beyond 64 bits is shown at the nearest end.
int64_t shown(Wide value) {
    return static_cast<int64_t>(std::clamp(value, WIDE_MIN, WIDE_MAX));
}

// Both sides are widened before the subtraction, as the difference of two 64-bit figures may not
// fit in 64 bits. Money out counts as negative: 0 in and 1250 out gives -1250.
Wide net(const StatementTransaction& transaction) {
    return Wide{transaction.money_in} - Wide{transaction.money_out};
}

Wide wide_total_in(const std::vector<StatementTransaction>& transactions) {
    Wide sum = 0;
    for (const StatementTransaction& transaction : transactions)
        sum += transaction.money_in;
    return sum;
}

Wide wide_total_out(const std::vector<StatementTransaction>& transactions) {
    Wide sum = 0;
    for (const StatementTransaction& transaction : transactions)
        sum += transaction.money_out;
    return sum;
}

}  // namespace

// Held within 64 bits, so it is a figure to show; check_balances compares the unclamped sums
// instead.
int64_t StatementResult::total_in() const {
    return shown(wide_total_in(transactions));
}

int64_t StatementResult::total_out() const {
    return shown(wide_total_out(transactions));
}

// Without the last four digits, different accounts at one bank would share a key, so there is
// none. A missing sort code only leaves its place empty: bank "A" with digits 1234 gives
// "A||1234".
std::optional<std::string> StatementResult::account_key() const {
    if (!last_four)
        return std::nullopt;
    return bank + "|" + sort_code.value_or("") + "|" + *last_four;
}

// passed has three states, and comparing with true turns away both a failed check and one that had
// nothing to go on. A generic profile is not ready even when its sums agree.
bool StatementResult::ready() const {
    return !transactions.empty() && passed == true && problems.empty() && !generic;
}

// Compares every figure the statement offers with the transactions, counting agreements and
// mismatches. The rows must be in statement order, and page_markers must leave out the lines
// already used as opening and closing balance. May fill in a missing opening or closing balance,
// and sets balance_ok on rows whose printed balance could be compared.
void check_balances(StatementResult& result, const std::vector<BalanceMarker>& page_markers) {
    std::vector<StatementTransaction>& rows = result.transactions;
    if (rows.empty()) {
        result.problems.push_back("No transactions were found in the table.");
        result.passed = false;
        return;
    }
    std::size_t agreements = 0;
    std::size_t mismatches = 0;

    std::optional<Wide> running;
    if (result.opening_balance)
        running = *result.opening_balance;
    if (!running) {
        // With no opening balance given, it is worked back from the first printed one. If two rows
        // take out 500 and 300 and the second shows 9200, the sum is -800 and the opening balance
        // 10000.
        Wide sum = 0;
        for (const StatementTransaction& row : rows) {
            sum += net(row);
            if (row.balance) {
                const Wide opening = Wide{*row.balance} - sum;
                // Only the first printed balance is tried. If the result does not fit in 64 bits,
                // running stays empty and the rows are not compared at all.
                if (fits(opening)) {
                    running = opening;
                    result.opening_balance = static_cast<int64_t>(opening);
                }
                break;
            }
        }
    }

    std::optional<std::size_t> last_checked;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        StatementTransaction& row = rows[i];
        // Added for rows without a printed balance too, so that the next one printed is compared
        // with everything since.
        if (running)
            *running += net(row);
        if (!row.balance || !running)
            continue;
        if (Wide{*row.balance} == *running) {
            row.balance_ok = true;
            ++agreements;
        } else {
            row.balance_ok = false;
            ++mismatches;
            // The fault lies after the last balance that was compared. If rows 2 and 5 have
            // balances and row 5 disagrees, from is 2 and i is 4, giving "rows 3 to 5". When a
            // single row is in question the range is left out, as the sentence already names it.
            const std::size_t from = last_checked ? *last_checked + 1 : 0;
            std::string range;
            if (i != from)
                range = " The difference is in rows " + std::to_string(from + 1) + " to " +
                        std::to_string(i + 1) + ".";
            result.problems.push_back("Row " + std::to_string(i + 1) + " (" + when(row.date) +
                                      ", " + short_description(row.description) +
                                      "): the balance printed is " + pounds(*row.balance) +
                                      ", but the rows before it come to " + pounds(*running) + "." +
                                      range);
            // Goes on from the printed balance, so one wrong amount is reported once and not again
            // at every balance after it.
            running = *row.balance;
        }
        last_checked = i;
    }

    if (result.opening_balance) {
        for (const BalanceMarker& marker : page_markers) {
            // Summed afresh from the opening balance, because running may have been reset to a
            // printed balance along the way. marker.after is how many transactions come before the
            // line: with 3, rows 0 to 2 are added.
            Wide expected = *result.opening_balance;
            for (std::size_t i = 0; i < marker.after && i < rows.size(); ++i)
                expected += net(rows[i]);
            if (expected == Wide{marker.balance}) {
                ++agreements;
            } else {
                ++mismatches;
                result.problems.push_back(
                    "The line \"" + marker.label + "\" on page " + std::to_string(marker.page) +
                    " shows " + pounds(marker.balance) +
                    ", but the transactions before it come to " + pounds(shown(expected)) + ".");
            }
        }
    }

    // At least one printed balance is required. Otherwise the opening balance plus the movements
    // would become the closing balance, agree with itself in the next check, and pass a statement
    // that had printed nothing to compare.
    if (!result.closing_balance && running &&
        std::any_of(rows.begin(), rows.end(),
                    [](const StatementTransaction& row) { return row.balance.has_value(); }) &&
        fits(*running))
        result.closing_balance = static_cast<int64_t>(*running);

    const Wide total_in = wide_total_in(result.transactions);
    const Wide total_out = wide_total_out(result.transactions);
    if (result.opening_balance && result.closing_balance) {
        // An opening balance of 10000 with 2500 in and 4000 out must close at 8500.
        const Wide expected = Wide{*result.opening_balance} + total_in - total_out;
        if (expected == Wide{*result.closing_balance}) {
            ++agreements;
        } else {
            ++mismatches;
            result.problems.push_back("The opening balance of " + pounds(*result.opening_balance) +
                                      ", plus " + pounds(shown(total_in)) + " in and minus " +
                                      pounds(shown(total_out)) + " out, comes to " +
                                      pounds(shown(expected)) + ", but the closing balance is " +
                                      pounds(*result.closing_balance) + ".");
        }
    }

    // A total the statement does not print counts neither for nor against it.
    const auto summary_check = [&](const std::optional<int64_t>& said, Wide added,
                                   std::string_view verb) {
        if (!said)
            return;
        if (Wide{*said} == added) {
            ++agreements;
            return;
        }
        ++mismatches;
        result.problems.push_back("The statement says " + pounds(*said) + " " + std::string(verb) +
                                  ", but the transactions add up to " + pounds(shown(added)) + ".");
    };
    summary_check(result.summary_in, total_in, "came in");
    summary_check(result.summary_out, total_out, "went out");

    // One mismatch outweighs any number of agreements. With neither, passed is left empty instead
    // of false, and the added problem keeps the result from being ready.
    if (mismatches > 0) {
        result.passed = false;
    } else if (agreements > 0) {
        result.passed = true;
    } else {
        result.passed = std::nullopt;
        result.problems.push_back("There were no balances to check the transactions against.");
    }
}

// Nothing is thrown here for a statement that cannot be made out: without a table header on any
// page, the result comes back with little more than the profile's bank and generic flag, and
// found_table is not set to true.
StatementResult read_statement(const parser::ParsedDocument& document,
                               const StatementProfile& profile) {
    StatementResult result;
    result.bank = profile.bank;
    result.generic = profile.generic;

    std::vector<TablePage> pages;
    pages.reserve(document.pages.size());
    std::vector<std::optional<Header>> headers;
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < document.pages.size(); ++i) {
        const parser::ParsedPage& page = document.pages[i];
        pages.push_back(TablePage::of(page.number, page.words));
        // Headers and pages share the document's page index, and line_index counts within the
        // lines of the same TablePage. A page without a header keeps an empty entry so that the
        // two lists stay level.
        headers.push_back(find_header(pages.back().lines, profile));
        if (headers.back() && !first)
            first = i;
    }
    if (!first)
        return result;
    result.found_table = true;

    const std::vector<parser::Line>& first_lines = pages[*first].lines;
    const std::size_t header_line = headers[*first]->line_index;
    const std::vector<parser::Line> header_area(
        first_lines.begin(), first_lines.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(header_line, first_lines.size())));

    // The lines above the table are tried first; the whole text, where other dates may look like a
    // period, is searched only if they give none.
    result.period = find_period(join_lines(header_area, header_area.size()), profile.date_order);
    if (!result.period)
        result.period = find_period(document.text(), profile.date_order);
    read_account(header_area, result);
    read_summary(header_area, document.pages[*first], result);

    const std::vector<Row> rows = table_rows(pages, headers, profile);
    // The guess needs the rows of all pages, so it is made after table_rows and before assemble;
    // "before" or "after" in the profile overrides it.
    const std::string wrap = profile.wrap == "auto" ? guess_wrap(rows) : profile.wrap;
    Assembly assembly = assemble(rows, profile, wrap);
    result.transactions = std::move(assembly.transactions);
    for (std::string& problem : assembly.problems)
        result.problems.push_back(std::move(problem));

    // Has to follow both the search for the period, which it takes the year from, and the move of
    // the transactions into the result.
    place_dates(assembly.date_texts, profile, result);

    const std::size_t count = result.transactions.size();
    std::optional<std::size_t> opening_line;
    std::optional<std::size_t> closing_line;
    // Position decides as well as kind. The first opening line before any transaction is the
    // statement's own, and so is the last closing line after all of them. With 12 transactions, a
    // closing line after the 7th is only a page's subtotal and is checked as such.
    for (std::size_t i = 0; i < assembly.markers.size(); ++i) {
        const BalanceMarker& marker = assembly.markers[i];
        if (!opening_line && marker.kind == "opening" && marker.after == 0)
            opening_line = i;
        if (marker.kind == "closing" && marker.after == count)
            closing_line = i;
    }
    // A balance line in the table is preferred to the summary's figure; either may be missing, and
    // check_balances copes with that.
    result.opening_balance = opening_line ? std::optional(assembly.markers[*opening_line].balance)
                                          : result.summary_opening;
    result.closing_balance = closing_line ? std::optional(assembly.markers[*closing_line].balance)
                                          : result.summary_closing;
    std::vector<BalanceMarker> page_markers;
    for (std::size_t i = 0; i < assembly.markers.size(); ++i) {
        // An empty optional is unequal to every index, so if no such line was chosen nothing is
        // left out here. The chosen ones are dropped because they already serve as opening and
        // closing balance.
        if (i != opening_line && i != closing_line)
            page_markers.push_back(assembly.markers[i]);
    }
    check_balances(result, page_markers);
    return result;
}

// The fields are joined by a separator so that neighbours cannot run together: 1 in and 23 out
// differs from 12 in and 3 out. The occurrence tells apart transactions that are otherwise the
// same. A change to the order, the separator or the folding changes every hash, so stored ones
// would no longer match.
std::string transaction_hash(std::string_view account, const StatementTransaction& transaction,
                             int64_t occurrence) {
    const std::string date = transaction.date ? core::iso_date(*transaction.date) : std::string();
    constexpr char SEPARATOR = '\x1f';
    std::string input(account);
    input += SEPARATOR;
    input += date;
    input += SEPARATOR;
    input += text::fold(transaction.description);
    input += SEPARATOR;
    input += std::to_string(transaction.money_in);
    input += SEPARATOR;
    input += std::to_string(transaction.money_out);
    input += SEPARATOR;
    // A missing balance leaves its field empty while a balance of zero writes "0", so the two give
    // different hashes.
    if (transaction.balance)
        input += std::to_string(*transaction.balance);
    input += SEPARATOR;
    input += std::to_string(occurrence);
    return core::crypto::sha256_hex(input);
}

}  // namespace corvane::extractor::statements
