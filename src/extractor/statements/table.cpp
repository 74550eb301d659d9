/*
 * Turns the positioned words of a statement's pages into transactions and balance lines. The work
 * runs in order: find_header fixes the columns of a page, table_rows reads lines under them
 * through read_row and carries a header on to pages without one, and assemble folds the rows into
 * transactions. guess_wrap looks at the same rows and gives a value that assemble accepts as its
 * wrap argument. Columns stay sorted left to right, which the placing of words relies on. Nothing
 * is kept between calls.
 */
#include "extractor/statements/table.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "core/text.hpp"

namespace corvane::extractor::statements {

namespace {

namespace text = core::text;
using parser::Line;
using parser::Word;

// Bounds the leftover text quoted in assemble's problem sentence, so that many stray lines cannot
// swell it.
constexpr std::size_t PROBLEM_TEXT_LENGTH = 80;

// Empty parts are passed over so that they leave no double space: "a", "" and "b" give "a b".
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (part.empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += part;
    }
    return out;
}

// The word is lower-cased before the lookup, so an entry of SUFFIX_WORDS matches only if it is
// itself in lower case.
bool is_suffix_word(std::string_view word) {
    const std::string lower = text::to_lower(word);
    return std::find(SUFFIX_WORDS.begin(), SUFFIX_WORDS.end(), lower) != SUFFIX_WORDS.end();
}

// Works on code points because the pound sign takes two bytes in UTF-8. The empty word needs its
// own test, since a search that finds nothing to object to would otherwise accept it.
bool only_pound_signs(std::string_view word) {
    return !word.empty() && text::to_u32(word).find_first_not_of(U'£') == std::u32string::npos;
}

// The amount column nearest a figure's word, or none when none is within
// reach; equal distances go to the leftmost.
std::optional<std::pair<std::size_t, double>> nearest_amount_column(
    const Word& word, const std::vector<Column>& columns) {
    std::optional<std::pair<std::size_t, double>> best;
    const double centre = (word.x0 + word.x1) / 2;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Column& column = columns[i];
        // The reach grows with the heading: one 60 points wide accepts figures up to 60 points
        // away, while a narrow one still gets AMOUNT_REACH.
        const double reach = std::max(AMOUNT_REACH, column.x1 - column.x0);
        // Taking the smaller of the two distances suits both right-aligned and centred figures. A
        // figure from 480 to 500 under a heading from 470 to 510 is 10 off at the right edge but 0
        // at the centre, so its distance is 0.
        const double distance = std::min(std::fabs(word.x1 - column.x1),
                                         std::fabs(centre - (column.x0 + column.x1) / 2));
        if (distance > reach)
            continue;
        // The comparison is strict, so on a tie the column met first, which is the leftmost, is
        // kept.
        if (!best || distance < best->second)
            best = std::pair{i, distance};
    }
    return best;
}

// The text role whose span holds a word's left edge: each text column
// spans from its left edge less the slack (unbounded for the leftmost
// column of all) up to the next column's left edge less the slack.
std::string text_role(const Word& word, const Header& header, double char_width) {
    // With characters 5 points wide the slack is 10, so a text column at 100 followed by any
    // column at 200 takes words whose left edge is from 90 up to, but not including, 190.
    const double slack = TEXT_SLACK_CHARS * char_width;
    const std::vector<Column>& columns = header.columns;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (is_amount_role(columns[i].role))
            continue;
        const bool from_ok = i == 0 || word.x0 >= columns[i].x0 - slack;
        // The next column may be an amount column; it still bounds the text column before it.
        const bool to_ok = i + 1 == columns.size() || word.x0 < columns[i + 1].x0 - slack;
        if (from_ok && to_ok)
            return columns[i].role;
    }
    // Reached by words that lie in an amount column's span but were not taken as figures; they are
    // kept as description rather than lost.
    return "description";
}

// The median height, so one unusually tall line does not stretch the gap that ends a table: 10,
// 10, 12 and 30 give 11. Each height counts as at least 1, which keeps the result above zero even
// for flat lines or an empty page.
double line_height(const std::vector<Line>& lines) {
    std::vector<double> heights;
    for (const Line& line : lines)
        heights.push_back(std::max(line.bottom - line.top, 1.0));
    if (heights.empty())
        return 1.0;
    std::sort(heights.begin(), heights.end());
    const std::size_t n = heights.size();
    return n % 2 == 1 ? heights[n / 2] : (heights[n / 2 - 1] + heights[n / 2]) / 2;
}

// Only lower-case letters count, so find_label's word boundaries work on text that is already
// lower-cased; a capital beside a label would not stop a match.
bool ascii_letter(char c) {
    return c >= 'a' && c <= 'z';
}

// The last row of the block is the one with the money, and every figure comes from it. Earlier
// rows add only description text and possibly the type. The block must hold at least one row.
StatementTransaction make_transaction(const std::vector<const Row*>& block) {
    const Row& anchor = *block.back();
    StatementTransaction transaction;
    if (auto in = anchor.amounts.find("money_in"); in != anchor.amounts.end())
        transaction.money_in = in->second.pence;
    if (auto out = anchor.amounts.find("money_out"); out != anchor.amounts.end())
        transaction.money_out = out->second.pence;
    if (auto amount = anchor.amounts.find("amount"); amount != anchor.amounts.end()) {
        // A single signed column is split by its sign, so neither total receives a negative
        // number: -1250 adds 1250 to money_out, and zero adds nothing.
        const int64_t value = signed_pence(amount->second);
        if (value >= 0)
            transaction.money_in += value;
        else
            transaction.money_out += -value;
    }
    std::vector<std::string> descriptions;
    for (const Row* row : block) {
        descriptions.push_back(row->description);
        // The first row of the block that has a type decides it; later types are passed over.
        if (!transaction.type && !row->type_text.empty())
            transaction.type = row->type_text;
    }
    transaction.description = text::collapse_whitespace(join(descriptions));
    if (auto balance = anchor.amounts.find("balance"); balance != anchor.amounts.end())
        transaction.balance = signed_pence(balance->second);
    return transaction;
}

}  // namespace

// Keeps the left-to-right order of the columns. Positions in the result are not positions in the
// header's own list, so read_row must look a role up in this list.
std::vector<Column> Header::amount_columns() const {
    std::vector<Column> out;
    for (const Column& column : columns) {
        if (is_amount_role(column.role))
            out.push_back(column);
    }
    return out;
}

std::vector<Column> Header::text_columns() const {
    std::vector<Column> out;
    for (const Column& column : columns) {
        if (!is_amount_role(column.role))
            out.push_back(column);
    }
    return out;
}

TablePage TablePage::of(int number, const std::vector<Word>& words) {
    return TablePage(number, parser::group_lines(words), parser::estimate_char_width(words));
}

// At each word the longest run is tried first, so a heading of two words is not broken up by a
// shorter heading that is its first word. A line qualifies when it names a date, a balance and
// some money column, repeats no role and has few unmatched words.
std::optional<Header> find_header(const std::vector<Line>& lines, const StatementProfile& profile) {
    const std::vector<std::set<std::string>> headings = profile.headings();
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const Line& line = lines[index];
        std::vector<const Word*> words;
        for (const Word& word : line.words) {
            // Words that normalise to nothing, such as bare punctuation, neither break a heading
            // apart nor count as strays.
            if (!normal_heading(word.text).empty())
                words.push_back(&word);
        }
        std::vector<Column> columns;
        std::size_t strays = 0;
        std::size_t i = 0;
        while (i < words.size()) {
            bool matched = false;
            // The run is capped by the words that remain, which keeps the indexing in range. A
            // match moves the outer position on by the run's length before the loop lowers size.
            for (std::size_t size = std::min(LONGEST_HEADING, words.size() - i);
                 size >= 1 && !matched; --size) {
                std::string run;
                for (std::size_t k = i; k < i + size; ++k)
                    run += (k == i ? "" : " ") + words[k]->text;
                const std::string heading = normal_heading(run);
                // The sets from the profile are read side by side with ROLES, so both must keep
                // the same order. A heading listed under two roles goes to the earlier one.
                for (std::size_t r = 0; r < ROLES.size(); ++r) {
                    if (headings[r].count(heading)) {
                        columns.emplace_back(std::string(ROLES[r]), words[i]->x0,
                                             words[i + size - 1]->x1);
                        i += size;
                        matched = true;
                        break;
                    }
                }
            }
            if (!matched) {
                ++strays;
                ++i;
            }
        }
        std::set<std::string> roles;
        bool repeated = false;
        // A row stores its amounts by role, so two columns with one role would compete for a
        // single place; such a line is not accepted as the heading.
        for (const Column& column : columns)
            repeated = !roles.insert(column.role).second || repeated;
        const bool money =
            roles.count("amount") || roles.count("money_in") || roles.count("money_out");
        // The larger of the fixed allowance and the share of the line's words, rounded down: 4
        // words allow 1 stray, 12 words allow 2.
        const std::size_t allowed = std::max(
            HEADER_STRAY_WORDS, static_cast<std::size_t>(std::floor(
                                    HEADER_STRAY_SHARE * static_cast<double>(line.words.size()))));
        if (!repeated && roles.count("date") && roles.count("balance") && money &&
            strays <= allowed) {
            // Matching runs in word order, but text_role and nearest_amount_column need the
            // columns in order of position.
            std::stable_sort(columns.begin(), columns.end(),
                             [](const Column& a, const Column& b) { return a.x0 < b.x0; });
            Header header;
            header.line_index = index;
            header.columns = std::move(columns);
            return header;
        }
    }
    return std::nullopt;
}

// Works in two passes: figures are claimed by the amount columns first, then each word left over
// goes to a text column by its left edge.
Row read_row(const Line& line, const Header& header, int page, double char_width) {
    Row row;
    row.page = page;
    row.text = line.text;
    const std::vector<Word>& words = line.words;
    const std::vector<Column> amount_columns = header.amount_columns();
    std::vector<bool> used(words.size(), false);
    std::map<std::string, double, std::less<>> held;  // role to the distance of its figure

    for (std::size_t i = 0; i < words.size(); ++i) {
        std::optional<std::size_t> marker;
        // A suffix word counts with the figure only when it stands close behind it; further away
        // it is treated as ordinary text.
        if (i + 1 < words.size() && is_suffix_word(words[i + 1].text) &&
            words[i + 1].x0 - words[i].x1 <= SUFFIX_GAP_CHARS * char_width)
            marker = i + 1;
        const std::optional<Amount> amount =
            marker ? parse_amount(words[i].text, words[*marker].text) : parse_amount(words[i].text);
        if (!amount)
            continue;
        const auto nearest = nearest_amount_column(words[i], amount_columns);
        // A figure out of reach of the amount columns, such as a number within a description,
        // stays unused and is read as text below.
        if (!nearest)
            continue;
        const std::string& role = amount_columns[nearest->first].role;
        auto holding = held.find(role);
        // Each role holds one figure, the nearest. On equal distances the earlier word keeps the
        // place.
        if (holding != held.end() && !(nearest->second < holding->second))
            continue;
        held[role] = nearest->second;
        row.amounts.insert_or_assign(role, *amount);
        used[i] = true;
        if (marker)
            used[*marker] = true;
    }

    std::vector<std::string> date, type, description;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // A pound sign standing apart from its figure is dropped, so that it does not end up in
        // the description.
        if (used[i] || only_pound_signs(words[i].text))
            continue;
        const std::string role = text_role(words[i], header, char_width);
        (role == "date" ? date : role == "type" ? type : description).push_back(words[i].text);
    }
    row.date_text = join(date);
    row.type_text = join(type);
    row.description = join(description);
    return row;
}

// The order of the labels outranks their place in the text: an earlier label found late in the
// text still wins.
std::optional<std::string> find_label(std::string_view haystack,
                                      const std::vector<std::string>& labels) {
    for (const std::string& label : labels) {
        if (label.empty())
            continue;
        // The search goes on after a rejected hit. In "imbalance balance" the label "balance" is
        // refused at position 2, where a letter stands before it, and accepted at position 10.
        for (std::size_t at = haystack.find(label); at != std::string_view::npos;
             at = haystack.find(label, at + 1)) {
            const std::size_t end = at + label.size();
            const bool before = at > 0 && ascii_letter(haystack[at - 1]);
            const bool after = end < haystack.size() && ascii_letter(haystack[end]);
            if (!before && !after)
                return label;
        }
    }
    return std::nullopt;
}

// Pages before the first heading line add nothing. After it, a page with its own heading switches
// to that one, and a page without uses the last one seen.
std::vector<Row> table_rows(const std::vector<TablePage>& pages,
                            const std::vector<std::optional<Header>>& headers,
                            const StatementProfile& profile) {
    const auto skips = profile.skip_patterns();
    const std::vector<std::string> closing = profile.closing_labels();
    std::vector<Row> rows;
    const Header* current = nullptr;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const TablePage& page = pages[p];
        const bool last_page = p + 1 == pages.size();
        std::size_t start = 0;
        std::optional<double> before;  // the bottom of the line before
        if (p < headers.size() && headers[p]) {
            current = &*headers[p];
            start = current->line_index + 1;
            // Measuring from the bottom of the heading applies the gap test to the very first line
            // below it as well.
            if (current->line_index < page.lines.size())
                before = page.lines[current->line_index].bottom;
        } else if (current) {
            // On a page without a heading the table resumes at the first line with a figure or a
            // date, which passes over text at the top. If no line has either, start stays at the
            // end and the page gives no rows.
            start = page.lines.size();
            for (std::size_t i = 0; i < page.lines.size(); ++i) {
                const Row probe = read_row(page.lines[i], *current, page.number, page.char_width);
                if (!probe.amounts.empty() || !probe.date_text.empty()) {
                    start = i;
                    break;
                }
            }
        } else {
            continue;
        }
        const double height = line_height(page.lines);
        for (std::size_t i = start; i < page.lines.size(); ++i) {
            const Line& line = page.lines[i];
            // With a line height of 10 and the line before ending at 500, a line starting at 531
            // ends the table on this page, while one at 530 does not. Later pages are still read.
            if (before && line.top > *before + TABLE_END_GAP_LINES * height)
                break;
            // Set before the skip test, so that a skipped line still bridges the space between the
            // rows around it.
            before = line.bottom;
            Row row = read_row(line, *current, page.number, page.char_width);
            const std::string skip_text =
                normal_label(row.description.empty() ? row.text : row.description);
            const bool skipped = std::any_of(skips.begin(), skips.end(), [&](const auto& pattern) {
                return pattern->search(skip_text).has_value();
            });
            if (skipped)
                continue;
            // Only the last page may end the table this way, since a closing label on an earlier
            // page can be a balance carried forward. The row is kept before returning, because
            // assemble makes a balance marker from it.
            const bool ends = last_page && row.has("balance") && !row.has_money() &&
                              find_label(skip_text, closing).has_value();
            rows.push_back(std::move(row));
            if (ends)
                return rows;
        }
    }
    return rows;
}

// Rows without a date do not count. A tie, or no dated rows at all, gives "after".
std::string guess_wrap(const std::vector<Row>& rows) {
    std::size_t without_money = 0;
    std::size_t with_money = 0;
    for (const Row& row : rows) {
        if (row.date_text.empty())
            continue;
        (row.has_money() ? with_money : without_money) += 1;
    }
    return without_money > with_money ? "before" : "after";
}

// The order of the branches matters: balance lines are taken first, then money rows, then loose
// balances, then text. Rows that cannot be placed yet wait in pending until a money row completes
// their block.
Assembly assemble(const std::vector<Row>& rows, const StatementProfile& profile,
                  std::string_view wrap) {
    const std::vector<std::string> opening = profile.opening_labels();
    const std::vector<std::string> closing = profile.closing_labels();
    Assembly out;
    std::vector<const Row*> pending;
    // Whether the last transaction still takes the lines below it; an
    // opening or closing balance line ends it.
    bool last_open = false;
    for (const Row& row : rows) {
        const std::string label_text = normal_label(row.description);
        const std::optional<std::string> opens = find_label(label_text, opening);
        const std::optional<std::string> closes = find_label(label_text, closing);
        // Requiring a balance and no money keeps a real payment whose description contains a label
        // from being taken for a balance line. Text matching both kinds of label counts as
        // opening.
        if ((opens || closes) && row.has("balance") && !row.has_money()) {
            BalanceMarker marker;
            marker.label = opens ? *opens : *closes;
            marker.kind = opens ? "opening" : "closing";
            marker.balance = signed_pence(row.amounts.find("balance")->second);
            marker.after = out.transactions.size();
            marker.page = row.page;
            out.markers.push_back(std::move(marker));
            // Text waiting before a balance line is a note about it, not a transaction.
            pending.clear();
            last_open = false;
        } else if (row.has_money()) {
            pending.push_back(&row);
            out.transactions.push_back(make_transaction(pending));
            std::string date_text;
            // The block's first date is used, since a date may stand on the first of several lines
            // while the money stands on the last.
            for (const Row* block_row : pending) {
                if (!block_row->date_text.empty()) {
                    date_text = block_row->date_text;
                    break;
                }
            }
            // Pushed together with the transaction, which keeps the two lists in step by index.
            out.date_texts.push_back(std::move(date_text));
            pending.clear();
            last_open = true;
        } else if (row.has("balance") && last_open && !out.transactions.back().balance) {
            // A balance printed below its transaction is given to it, provided that it had none.
            // last_open is true only after a transaction was added, so there is one to look at.
            out.transactions.back().balance = signed_pence(row.amounts.find("balance")->second);
        } else if (row.description.empty() && row.date_text.empty() && row.type_text.empty()) {
            continue;
        } else if (wrap == "after" && last_open && row.date_text.empty() && row.type_text.empty()) {
            // Text alone below an open transaction continues its description. A date or a type
            // starts a new block instead, and with "before" the text waits for the money row that
            // follows.
            StatementTransaction& transaction = out.transactions.back();
            transaction.description =
                text::collapse_whitespace(transaction.description + " " + row.description);
        } else {
            pending.push_back(&row);
        }
    }
    if (!pending.empty()) {
        std::vector<std::string> descriptions;
        for (const Row* row : pending)
            descriptions.push_back(row->description);
        out.problems.push_back("Text at the end of the table belonged to no transaction: \"" +
                               text::cut(join(descriptions), PROBLEM_TEXT_LENGTH) + "\".");
    }
    return out;
}

}  // namespace corvane::extractor::statements
