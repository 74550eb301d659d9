/*
 * Reads stored extractions and statement transactions, lays each out as a table of typed cells,
 * and writes that table as CSV. Data runs one way: a filter becomes SQL, the rows become cells,
 * cell_text and safe_cell turn cells into text, and csv_line and write_export_file put that text
 * on disk. Money stays in whole pence or exact decimals until it is printed, so no sum passes
 * through a double. Both readers also count what awaits review and was left out, so that the
 * caller can report it beside the rows written.
 */
#include "store/export.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/files.hpp"

namespace corvane::store {

namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Accepts an optional minus, digits, and optionally a point with digits after it, and nothing
// else. "-12.50" passes; "-", "5.", ".5", "+5" and "1,000" do not. safe_cell relies on this to let
// negative amounts through unchanged.
bool plain_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-')
        ++i;
    std::size_t digits = i;
    while (i < s.size() && is_ascii_digit(s[i]))
        ++i;
    if (i == digits)
        return false;
    if (i < s.size() && s[i] == '.') {
        std::size_t frac = ++i;
        while (i < s.size() && is_ascii_digit(s[i]))
            ++i;
        if (i == frac)
            return false;
    }
    return i == s.size();
}

std::string two_digits(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02u", v);
    return buf;
}

std::string date_text(const Date& d) {
    return format_date(d);
}

// The statuses taken, as bound values.
std::vector<ExtractionStatus> statuses(bool include_unreviewed) {
    std::vector<ExtractionStatus> out(READY.begin(), READY.end());
    if (include_unreviewed)
        out.push_back(ExtractionStatus::needs_review);
    return out;
}

// One mark for each value of an IN list: 3 gives "?, ?, ?". The caller must push exactly n values
// at that point in its parameters.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i ? ", ?" : "?";
    return out;
}

// A stored value typed for its column; what cannot be read so stays text.
Cell typed(std::string_view kind, const std::string& stored) {
    if (kind == ColumnKind::DATE) {
        if (auto d = parse_date(stored))
            return *d;
    } else if (kind == ColumnKind::MONEY) {
        // Exact: never through a double, and never rounded to pence.
        if (auto d = core::Decimal::parse(stored)) {
            // Pence are used only when rounding to two places changes nothing. "12.345" rounds to
            // a different number, so it falls through to the end and is exported as its stored
            // text.
            auto whole = d->rounded(2);
            if (whole && *whole == *d)
                if (auto pence = d->to_pence())
                    return Pence{*pence};
        }
    } else if (kind == ColumnKind::NUMBER) {
        if (auto d = core::Decimal::parse(stored))
            return *d;
    }
    return stored;
}

// Maps a field's stored value type to a column kind. Whole numbers share the number kind, and a
// type not listed here becomes text, which typed passes through untouched.
std::string kind_of_type(std::string_view value_type) {
    if (value_type == "date")
        return std::string(ColumnKind::DATE);
    if (value_type == "money")
        return std::string(ColumnKind::MONEY);
    if (value_type == "number" || value_type == "integer")
        return std::string(ColumnKind::NUMBER);
    return std::string(ColumnKind::TEXT);
}

Score score_of(double confidence) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", confidence);
    auto d = core::Decimal::parse(buf);
    auto pence = d ? d->to_pence() : std::nullopt;
    return Score{static_cast<int>(pence.value_or(0))};
}

// Reads the mask from /proc because umask() can only report it by setting a new one, which would
// briefly affect files made by other threads. The value is octal, hence base 8. Where the line is
// not found, 022 is assumed, which turns 0666 into 0644.
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

}  // namespace

// One status gets its own wording, with a space; the others use their core word as it is.
std::string status_label(ExtractionStatus status) {
    if (status == ExtractionStatus::needs_review)
        return "needs review";
    return std::string(core::word(status));
}

// The order of these twelve cells must match TRANSACTION_COLUMNS and TRANSACTION_KINDS, because
// transaction_table pairs them by position alone.
std::vector<Cell> TransactionRow::values() const {
    std::vector<Cell> cells;
    cells.reserve(12);
    cells.push_back(date ? Cell(*date) : Cell());
    cells.push_back(description);
    cells.push_back(type);
    cells.push_back(category);
    // A zero amount in or out leaves the cell empty, so a payment shows a figure on one side only.
    // The balance below is tested for presence instead, so a balance of zero is still printed as
    // 0.00.
    cells.push_back(money_in ? Cell(Pence{money_in}) : Cell());
    cells.push_back(money_out ? Cell(Pence{money_out}) : Cell());
    cells.push_back(balance ? Cell(Pence{*balance}) : Cell());
    cells.push_back(account);
    cells.push_back(bank);
    cells.push_back(period);
    cells.push_back(file);
    cells.push_back(status);
    return cells;
}

// Spreadsheets may take text that starts with one of these characters as a formula, so an
// apostrophe goes in front: "-2+3" becomes "'-2+3". A plain negative number such as "-12.50" is
// left alone so that it still loads as a number.
std::string safe_cell(std::string_view text) {
    if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos &&
        !plain_number(text))
        return fmt::format("'{}", text);
    return std::string(text);
}

// Sign, whole part and remainder are printed separately, so -5 gives "-0.05" and -1234 gives
// "-12.34". Dividing the signed value would lose the sign for amounts under one pound.
std::string pence_text(int64_t pence) {
    // Unsigned so the most negative value has a magnitude too.
    uint64_t magnitude =
        pence < 0 ? 0 - static_cast<uint64_t>(pence) : static_cast<uint64_t>(pence);
    return fmt::format("{}{}.{}", pence < 0 ? "-" : "", magnitude / 100,
                       two_digits(static_cast<unsigned>(magnitude % 100)));
}

LocalTime local_time(TimePoint t) {
    // Flooring to the second first makes times before 1970 round down rather than towards zero.
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    // The tm fields count years from 1900 and months from 0, so both are shifted before the
    // calendar date is built.
    Date day{std::chrono::year(tm.tm_year + 1900),
             std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
             std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    return std::chrono::local_days(day) + std::chrono::hours(tm.tm_hour) +
           std::chrono::minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec);
}

// The single place where a cell becomes text. An empty cell gives empty text, and scores share the
// two-place printing of money because both are held in hundredths.
std::string cell_text(const Cell& cell) {
    struct Visitor {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Date& d) const { return date_text(d); }
        std::string operator()(const LocalTime& t) const {
            // The day and the time within it are split by flooring to whole days. The day count is
            // then read as a system day merely to reach the calendar, with no time zone shift.
            // Seconds are dropped, so 14:05:59 prints as 14:05.
            auto day = std::chrono::floor<std::chrono::days>(t);
            std::chrono::hh_mm_ss hms(t - day);
            return date_text(Date(std::chrono::sys_days(day.time_since_epoch()))) + " " +
                   two_digits(static_cast<unsigned>(hms.hours().count())) + ":" +
                   two_digits(static_cast<unsigned>(hms.minutes().count()));
        }
        std::string operator()(const Pence& p) const { return pence_text(p.value); }
        std::string operator()(const core::Decimal& d) const { return d.to_string(); }
        std::string operator()(const Score& s) const { return pence_text(s.hundredths); }
    };
    return std::visit(Visitor{}, cell);
}

// Joins the parts that are present with single spaces, for example a bank, 12-34-56 and 1234 give
// the bank's name followed by "12-34-56 ending 1234". No account gives empty text.
std::string account_label(const std::optional<Account>& account) {
    if (!account)
        return {};
    std::string out = account->bank;
    auto add = [&](const std::string& part) {
        if (part.empty())
            return;
        if (!out.empty())
            out += ' ';
        out += part;
    };
    if (account->sort_code)
        add(*account->sort_code);
    add("ending " + account->last_four_digits.value_or(""));
    return out;
}

Table field_table(const SessionFactory& sessions, const ValuesFilter& filter) {
    const auto taken = statuses(filter.include_unreviewed);
    // Extractions made by the statement method are kept out of this table; their contents are
    // exported through transaction_rows.
    std::string where = "{e.status} IN (" + placeholders(taken.size()) + ") AND {e.method} <> ?";
    Params params;
    for (auto s : taken)
        params.push_back(to_value(s));
    params.push_back(to_value(Method::statement));
    // The optional conditions are kept apart from the status test because the count of unreviewed
    // documents needs the same conditions with a different status. Each condition adds its text
    // and its value together, which keeps marks and values in step.
    std::string extra;
    Params extra_params;
    if (filter.template_name) {
        extra += " AND {t.name} = ?";
        extra_params.emplace_back(*filter.template_name);
    }
    if (filter.run_id) {
        extra += " AND {e.run_id} = ?";
        extra_params.emplace_back(*filter.run_id);
    }
    // The values must follow the order of the marks in the SQL: statuses, method, then the
    // optional filters.
    params.insert(params.end(), extra_params.begin(), extra_params.end());
    // An extraction without an email or a template still gets a row, through the left joins. The
    // attachment is required.
    const std::string from =
        " FROM {extractions} {e} JOIN {attachments} {a} ON {a.id} = {e.attachment_id}"
        " LEFT JOIN {emails} {m} ON {m.id} = {a.email_id}"
        " LEFT JOIN {templates} {t} ON {t.id} = {e.template_id}";

    Session session = sessions.reading();
    Rows documents = session.query(
        "SELECT {e.id}, {a.filename}, {m.received_at}, {m.sender}, {m.subject}, "
        "{t.name}, {e.method}, {e.status}" +
            from + " WHERE " + where + extra + " ORDER BY {m.received_at}, {e.id}",
        params);
    // Uses the same conditions and values as the query above, so both cover the same documents.
    // Sorting by position here gives each document its fields in stored order once they are
    // grouped by extraction.
    Rows fields = session.query(
        "SELECT {f.extraction_id}, {f.name}, {f.value_type}, {f.value}, {f.confidence}" + from +
            " JOIN {fields} {f} ON {f.extraction_id} = {e.id} WHERE " + where + extra +
            " ORDER BY {e.id}, {f.position}, {f.id}",
        params);
    Table table;
    if (!filter.include_unreviewed) {
        Params count_params{to_value(ExtractionStatus::needs_review), to_value(Method::statement)};
        count_params.insert(count_params.end(), extra_params.begin(), extra_params.end());
        // COUNT(*) yields one row even when nothing matches, so the result is read without a check
        // for a missing row.
        table.left_out = session
                             .query_one("SELECT COUNT(*)" + from +
                                            " WHERE {e.status} = ? AND {e.method} <> ?" + extra,
                                        count_params)
                             ->get<int64_t>(0);
    }
    session.commit();

    // Field columns in the order names are first met: the table's rows in
    // their order, each one's fields in their stored order.
    struct Found {
        std::string name;
        std::string type;
        std::optional<std::string> value;
        double confidence;
    };
    std::map<int64_t, std::vector<Found>> by_extraction;
    for (const Row& r : fields)
        by_extraction[r.get<int64_t>(0)].push_back(
            Found{r.get<std::string>(1), r.get<std::string>(2),
                  r.get<std::optional<std::string>>(3), r.get<double>(4)});
    std::vector<std::pair<std::string, std::string>> columns;  // name, kind
    std::map<std::string, std::size_t> column_of;
    for (const Row& r : documents) {
        auto found = by_extraction.find(r.get<int64_t>(0));
        if (found == by_extraction.end())
            continue;
        for (const Found& f : found->second) {
            // try_emplace succeeds only the first time a name is met, so that field's type fixes
            // the kind for the whole column. If "total" is first money and a later document holds
            // "n/a" there, typed leaves that value as text.
            if (column_of.try_emplace(f.name, columns.size()).second)
                columns.emplace_back(f.name, kind_of_type(f.type));
        }
    }

    for (const auto& [name, kind] : FIXED_COLUMNS) {
        table.header.emplace_back(name);
        table.kinds.emplace_back(kind);
    }
    for (const auto& [name, kind] : columns) {
        table.header.push_back(name);
        table.kinds.push_back(kind);
        if (filter.with_confidence) {
            table.header.push_back(name + " confidence");
            table.kinds.emplace_back(ColumnKind::SCORE);
        }
    }
    // Each row must get as many cells as the header has names, in the same order: the fixed
    // columns first, then one cell or two for each field column.
    for (const Row& r : documents) {
        std::vector<Cell> row;
        row.push_back(r.get<std::string>(1));
        auto received = r.get<std::optional<TimePoint>>(2);
        row.push_back(received ? Cell(local_time(*received)) : Cell());
        row.push_back(r.get<std::optional<std::string>>(3).value_or(""));
        row.push_back(r.get<std::optional<std::string>>(4).value_or(""));
        // A template's name wins. Without one, READ_BY_AI stands in for documents read by the ai
        // method, and other methods leave the cell empty.
        auto template_name = r.get<std::optional<std::string>>(5);
        if (template_name)
            row.push_back(*template_name);
        else
            row.push_back(std::string(r.get<Method>(6) == Method::ai ? READ_BY_AI : ""));
        row.push_back(status_label(r.get<ExtractionStatus>(7)));
        // A name given twice in one document: the first stands.
        std::map<std::string_view, const Found*> own;
        // The keys and pointers refer into by_extraction, which must not change while this map is
        // in use.
        if (auto found = by_extraction.find(r.get<int64_t>(0)); found != by_extraction.end())
            for (const Found& f : found->second)
                own.try_emplace(f.name, &f);
        for (const auto& [name, kind] : columns) {
            auto it = own.find(name);
            const Found* f = it == own.end() ? nullptr : it->second;
            // A missing field, a null value and an empty string all give an empty cell. The
            // confidence cell is then empty too, but it is still added so that later columns do
            // not shift left.
            bool has_value = f && f->value && !f->value->empty();
            row.push_back(has_value ? typed(kind, *f->value) : Cell());
            if (filter.with_confidence)
                row.push_back(has_value ? Cell(score_of(f->confidence)) : Cell());
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

// Reads the transactions in account and date order, drops repeats within an account, and returns
// them with the number of repeats and of statements left out as unreviewed.
TransactionRows transaction_rows(const SessionFactory& sessions, const TransactionsFilter& filter) {
    const auto taken = statuses(filter.include_unreviewed);
    const std::string from =
        " FROM {transactions} {t} JOIN {statements} {s} ON {s.id} = {t.statement_id}"
        " JOIN {extractions} {e} ON {e.id} = {s.extraction_id}"
        " JOIN {attachments} {a} ON {a.id} = {s.attachment_id}"
        " LEFT JOIN {accounts} {c} ON {c.id} = {s.account_id}";
    // The count starts from statements, not transactions, so left_out is a number of statements.
    // It keeps the aliases s, e and c because the optional conditions below name them.
    const std::string statement_from =
        " FROM {statements} {s} JOIN {extractions} {e} ON {e.id} = {s.extraction_id}"
        " LEFT JOIN {accounts} {c} ON {c.id} = {s.account_id}";
    std::string extra;
    Params extra_params;
    if (filter.statement_id) {
        // The filter's statement id is compared with the extraction id, and the same column is
        // what each returned row carries as its statement_id.
        extra += " AND {s.extraction_id} = ?";
        extra_params.push_back(Value(*filter.statement_id));
    }
    if (filter.account && !filter.account->empty()) {
        // lower() on both sides: PostgreSQL's LIKE heeds case.
        extra +=
            " AND ({c.last_four_digits} = ? OR lower({c.account_name}) LIKE lower(?)"
            " OR lower({c.bank}) LIKE lower(?))";
        // Three values for the three marks above: the exact last four digits, the text anywhere in
        // the account name, and the text against the whole bank name.
        extra_params.emplace_back(*filter.account);
        extra_params.emplace_back("%" + *filter.account + "%");
        extra_params.emplace_back(*filter.account);
    }
    Params params;
    for (auto s : taken)
        params.push_back(to_value(s));
    params.insert(params.end(), extra_params.begin(), extra_params.end());

    Session session = sessions.reading();
    // The code below reads these columns by number, so a column added or moved here means
    // renumbering the get calls. The sort order also decides which copy of a repeated transaction
    // is kept.
    Rows rows = session.query(
        "SELECT {t.date}, {t.description}, {t.type}, {t.money_in}, {t.money_out}, {t.balance}, "
        "{t.hash}, "
        "{t.category}, {s.extraction_id}, {s.bank}, {s.period_start}, {s.period_end}, "
        "{a.filename}, "
        "{e.status}, {c.id}, {c.bank}, {c.sort_code}, {c.last_four_digits}" +
            from + " WHERE {e.status} IN (" + placeholders(taken.size()) + ")" + extra +
            " ORDER BY {c.key}, {t.date}, {s.period_start}, {s.extraction_id}, {t.position}",
        params);
    TransactionRows out;
    if (!filter.include_unreviewed) {
        Params count_params{to_value(ExtractionStatus::needs_review)};
        count_params.insert(count_params.end(), extra_params.begin(), extra_params.end());
        out.left_out =
            session
                .query_one("SELECT COUNT(*)" + statement_from + " WHERE {e.status} = ?" + extra,
                           count_params)
                ->get<int64_t>(0);
    }
    session.commit();

    std::set<std::pair<int64_t, std::string>> seen;
    for (const Row& r : rows) {
        TransactionRow t;
        t.hash = r.get<std::string>(6);
        t.account_id = r.get<std::optional<int64_t>>(14);
        // Statements can overlap, so a transaction may be stored more than once. The first row
        // with a given account and hash stays: if two statements of account 7 hold the same hash,
        // the second only raises the count. Rows without an account are never compared, since
        // nothing shows that they belong together.
        if (t.account_id && !seen.emplace(*t.account_id, t.hash).second) {
            ++out.repeated;
            continue;
        }
        t.date = r.get<std::optional<Date>>(0);
        t.description = r.get<std::string>(1);
        t.type = r.get<std::optional<std::string>>(2).value_or("");
        t.money_in = r.get<int64_t>(3);
        t.money_out = r.get<int64_t>(4);
        t.balance = r.get<std::optional<int64_t>>(5);
        t.category = r.get<std::optional<std::string>>(7).value_or("");
        t.statement_id = r.get<int64_t>(8);
        t.bank = r.get<std::string>(9);
        auto start = r.get<std::optional<Date>>(10);
        auto end = r.get<std::optional<Date>>(11);
        // A period needs both ends; with either one missing it stays empty.
        if (start && end)
            t.period = date_text(*start) + " to " + date_text(*end);
        t.file = r.get<std::string>(12);
        t.status = status_label(r.get<ExtractionStatus>(13));
        if (t.account_id) {
            Account account;
            account.bank = r.get<std::optional<std::string>>(15).value_or("");
            account.sort_code = r.get<std::optional<std::string>>(16);
            account.last_four_digits = r.get<std::optional<std::string>>(17);
            t.account = account_label(account);
        }
        out.rows.push_back(std::move(t));
    }
    return out;
}

// Adds the header and kinds to the rows and carries both counts over, so that write_csv can treat
// this table like the one from field_table.
Table transaction_table(const SessionFactory& sessions, const TransactionsFilter& filter) {
    TransactionRows rows = transaction_rows(sessions, filter);
    Table table;
    for (auto name : TRANSACTION_COLUMNS)
        table.header.emplace_back(name);
    for (auto kind : TRANSACTION_KINDS)
        table.kinds.emplace_back(kind);
    table.rows.reserve(rows.rows.size());
    for (const TransactionRow& row : rows.rows)
        table.rows.push_back(row.values());
    table.left_out = rows.left_out;
    table.repeated = rows.repeated;
    return table;
}

// Fields holding a comma, a quote or a line break are wrapped in quotes, with inner quotes
// doubled: say "hi" becomes "say ""hi""". Others are written bare. The line ends in CRLF, as is
// usual for CSV.
std::string csv_line(const std::vector<std::string>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ',';
        const std::string& f = fields[i];
        if (f.find_first_of(",\"\r\n") == std::string::npos) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
    }
    out += "\r\n";
    return out;
}

void write_export_file(const std::filesystem::path& path, std::string_view text) {
    // A bare file name has no parent, and asking for an empty folder path to be created would
    // fail. Folders that already exist are no error.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    core::AtomicFile file(path);
    file.write(text);
    // The temporary file is owner-only; an export is an ordinary file.
    const mode_t mode = 0666 & ~process_umask();
    // Committing comes before the change of mode because chmod works on the final path, which
    // holds the new file only from this point.
    file.commit();
    ::chmod(path.c_str(), mode);
}

void write_csv(const Table& table, const std::filesystem::path& path) {
    // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding, so that pound
    // signs and accents are read correctly.
    std::string text = "\xEF\xBB\xBF";
    text += csv_line(table.header);
    std::vector<std::string> fields;
    for (const auto& row : table.rows) {
        // The vector is reused for each row, so it must be emptied first or rows would grow by the
        // cells before them.
        fields.clear();
        for (const Cell& cell : row)
            fields.push_back(safe_cell(cell_text(cell)));
        text += csv_line(fields);
    }
    write_export_file(path, text);
}

ExportResult export_csv(const SessionFactory& sessions, const std::filesystem::path& path,
                        const ValuesFilter& filter) {
    Table table = field_table(sessions, filter);
    write_csv(table, path);
    // The row count leaves out the header line. The final zero is the number of repeats, which
    // field_table does not look for.
    return {path, static_cast<int64_t>(table.rows.size()), table.left_out, 0};
}

ExportResult export_transactions_csv(const SessionFactory& sessions,
                                     const std::filesystem::path& path,
                                     const TransactionsFilter& filter) {
    Table table = transaction_table(sessions, filter);
    write_csv(table, path);
    return {path, static_cast<int64_t>(table.rows.size()), table.left_out, table.repeated};
}

// Local time with the largest unit first, such as 20240305-141502, so names sorted as text are
// also in order of time. There are no colons or spaces to trouble a file system.
std::string file_time_now() {
    return core::format_local(core::utcnow(), "%Y%m%d-%H%M%S");
}

std::filesystem::path default_path(const std::filesystem::path& exports_folder) {
    return exports_folder / ("extractions-" + file_time_now() + ".csv");
}

std::filesystem::path default_transactions_path(const std::filesystem::path& exports_folder) {
    return exports_folder / ("transactions-" + file_time_now() + ".csv");
}

}  // namespace corvane::store
