/*
 * Builds the JSON for the list of bank statements, the accounts they belong to, and one statement
 * in detail. The queries share one column list, and statement_row turns a row of it into the
 * common JSON shape, with either a count or a list of transactions. The list comes out of the
 * database newest first, and the account entries depend on that order, as they take their balance
 * from the first statement met. Database reading ends with a commit before the JSON is assembled.
 */
#include "app/summaries_statements.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/words.hpp"
#include "store/tables.hpp"

namespace corvane::app::summaries {

namespace {

using core::json::Json;
using store::Row;

// The columns every statement query reads, in this order.
const std::string STATEMENT_COLUMNS =
    "SELECT {s.id}, {s.extraction_id}, {a.filename}, {s.bank}, {c.account_name}, "
    "{c.sort_code}, {c.last_four_digits}, {s.period_start}, {s.period_end}, "
    "{s.balance_check_passed}, {e.status}, {s.account_id}, {c.bank}, {s.opening_balance}, "
    "{s.closing_balance}, {s.total_in}, {s.total_out}"
    " FROM {statements} {s} JOIN {extractions} {e} ON {e.id} = {s.extraction_id}"
    " JOIN {attachments} {a} ON {a.id} = {s.attachment_id}"
    " LEFT JOIN {accounts} {c} ON {c.id} = {s.account_id}";
// Each name is the position of its column in STATEMENT_COLUMNS, from statement_id at 0 to
// total_out at 16. A column added to or moved in one must be changed in the other too, or values
// are read from the wrong place. bank is the statement's own, account_bank the joined account's.
enum Column : std::size_t {
    statement_id,
    extraction_id,
    file,
    bank,
    account_name,
    sort_code,
    last_four,
    period_start,
    period_end,
    passed,
    status,
    account_id,
    account_bank,
    opening,
    closing,
    total_in,
    total_out,
};

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Takes a plain position, so it serves both the Column names and the transaction query in
// statement, which has its own numbering.
Json day(const Row& row, std::size_t column) {
    std::optional<store::Date> d = row.get<std::optional<store::Date>>(column);
    return d ? Json(store::format_date(*d)) : Json(nullptr);
}

// One statement's row; `transactions` is its count, or the list of one
// statement's transactions.
Json statement_row(const Row& row, Json transactions) {
    // The LEFT JOIN keeps statements without an account and leaves the account columns null.
    // Testing the account's bank as well as the id covers an id for which no account row was
    // joined.
    const bool has_account = !row.is_null(account_id) && !row.is_null(account_bank);
    auto account_text = [&](std::size_t column) {
        return has_account ? or_null(row.get<std::optional<std::string>>(column)) : Json(nullptr);
    };
    Json out = Json::object();
    // The id given out is the extraction's, the same number that statement takes to find the row
    // again. The statement's own id serves only to match transactions.
    out["id"] = row.get<int64_t>(extraction_id);
    out["file"] = row.get<std::string>(file);
    out["bank"] = row.get<std::string>(bank);
    out["name"] = account_text(account_name);
    out["sort_code"] = account_text(sort_code);
    out["last_four"] = account_text(last_four);
    out["period_start"] = day(row, period_start);
    out["period_end"] = day(row, period_end);
    out["transactions"] = std::move(transactions);
    out["passed"] = or_null(row.get<std::optional<bool>>(passed));
    out["status"] = std::string(core::word(row.get<store::ExtractionStatus>(status)));
    return out;
}

// Every statement, newest first: by period end, latest first, missing ends
// after every known one, then by number, highest first.
store::Rows ordered_statements(store::Session& session) {
    // Databases differ in where they sort nulls, so the CASE puts missing period ends last
    // explicitly. statements relies on this order when it picks each account's newest statement.
    return session.query(STATEMENT_COLUMNS +
                         " ORDER BY CASE WHEN {s.period_end} IS NULL THEN 1 ELSE 0 END,"
                         " {s.period_end} DESC, {s.extraction_id} DESC");
}

// A statement without transactions gets no entry here, as GROUP BY returns no row for it; count_of
// turns that into 0.
std::map<int64_t, int64_t> transaction_counts(store::Session& session) {
    std::map<int64_t, int64_t> counts;
    for (const Row& row : session.query("SELECT {statement_id}, COUNT(*) FROM {transactions}"
                                        " GROUP BY {statement_id}"))
        counts[row.get<int64_t>(0)] = row.get<int64_t>(1);
    return counts;
}

int64_t count_of(const std::map<int64_t, int64_t>& counts, int64_t id) {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
}

// The money in and out of one category's transactions.
struct Group {
    // Empty for transactions without a category. That differs from a category whose name is an
    // empty string.
    std::optional<std::string> category;
    int64_t count = 0;
    int64_t money_in = 0;
    int64_t money_out = 0;
};

// Categorised groups by money out, then money in, largest first (a stable
// sort keeps the order their first transactions stand in); the
// uncategorised group last.
Json category_totals(const std::vector<Group>& groups) {
    // Holds pointers into groups, which must stay unchanged while they are in use. Sorting
    // pointers leaves the caller's vector in its own order.
    std::vector<const Group*> named;
    // One pointer is enough, because statement makes a single group for all transactions without a
    // category.
    const Group* uncategorised = nullptr;
    for (const Group& g : groups) {
        if (g.category)
            named.push_back(&g);
        else
            uncategorised = &g;
    }
    // Money in decides only between equal amounts of money out. Groups with out 0 and in 100, out
    // 500 and in 0, out 0 and in 900 come out as the second, the third, the first.
    std::stable_sort(named.begin(), named.end(), [](const Group* a, const Group* b) {
        if (a->money_out != b->money_out)
            return a->money_out > b->money_out;
        return a->money_in > b->money_in;
    });
    // Added after the sort, so its amounts cannot move it up the list.
    if (uncategorised)
        named.push_back(uncategorised);
    Json out = Json::array();
    for (const Group* g : named)
        out.push_back(Json{{"category", or_null(g->category)},
                           {"count", g->count},
                           {"in", g->money_in},
                           {"out", g->money_out}});
    return out;
}

// Every statement in the list's order, and its row.
struct Listed {
    // Kept beside the finished list because statements needs columns that the JSON rows leave out,
    // such as the account id and the closing balance.
    store::Rows rows;
    Json list = Json::array();
};

Listed listed(const store::SessionFactory& sessions) {
    store::Session session = sessions.reading();
    Listed out;
    out.rows = ordered_statements(session);
    const std::map<int64_t, int64_t> counts = transaction_counts(session);
    // Both queries are done by now; the rows are turned into JSON after the commit.
    session.commit();
    for (const Row& row : out.rows)
        out.list.push_back(statement_row(row, count_of(counts, row.get<int64_t>(statement_id))));
    return out;
}

}  // namespace

// Makes one pass over the ordered rows, adding an entry when an account is first met and counting
// each of its statements. Accounts therefore stand in the order of their newest statements.
Json statements(const store::SessionFactory& sessions) {
    Listed statements = listed(sessions);
    Json accounts = Json::array();
    // The index of each account's entry in `accounts`.
    std::map<int64_t, std::size_t> entries;
    for (const Row& row : statements.rows) {
        // The same test as in statement_row: such a statement stays in the list but adds to no
        // account.
        if (row.is_null(account_id) || row.is_null(account_bank))
            continue;
        const int64_t account = row.get<int64_t>(account_id);
        // The current size is the index a new entry will get from the push_back below. For a known
        // account emplace changes nothing and gives back the index stored earlier.
        auto [it, made] = entries.emplace(account, accounts.size());
        if (made) {
            Json entry = Json::object();
            entry["bank"] = row.get<std::string>(account_bank);
            entry["name"] = row.get<std::string>(account_name);
            entry["sort_code"] = or_null(row.get<std::optional<std::string>>(sort_code));
            entry["last_four"] = or_null(row.get<std::optional<std::string>>(last_four));
            // Taken only from the first row met for the account. Rows come latest period end first
            // with missing ends last, so this is the newest dated statement if the account has
            // one; its closing balance can still be null.
            entry["balance"] = or_null(row.get<std::optional<int64_t>>(closing));
            entry["balance_on"] = day(row, period_end);
            entry["latest"] = day(row, period_end);
            entry["statements"] = 0;
            entry["waiting"] = 0;
            accounts.push_back(std::move(entry));
        }
        // Taken after the push_back, which may move the entries and leave an earlier reference
        // dangling. The counters start at 0, so the first statement is counted here like the rest.
        Json& entry = accounts[it->second];
        entry["statements"] = entry["statements"].get<int64_t>() + 1;
        if (row.get<store::ExtractionStatus>(status) == store::ExtractionStatus::needs_review)
            entry["waiting"] = entry["waiting"].get<int64_t>() + 1;
    }
    return Json{{"accounts", std::move(accounts)}, {"statements", std::move(statements.list)}};
}

Json statement_rows(const store::SessionFactory& sessions) {
    return listed(sessions).list;
}

std::optional<Json> statement(const store::SessionFactory& sessions, int64_t extraction) {
    store::Session session = sessions.reading();
    // Sorted by statement id, so the lowest stands first if an extraction has more than one.
    std::optional<Row> found = session.query_one(
        STATEMENT_COLUMNS + " WHERE {s.extraction_id} = ? ORDER BY {s.id}", {extraction});
    if (!found) {
        // Ends the session in the same way as the path that finds a statement.
        session.commit();
        return std::nullopt;
    }
    // The numbers 0 to 6 used below are positions in this SELECT, not values of Column. The id
    // settles the order of transactions with equal positions.
    const store::Rows rows = session.query(
        "SELECT {date}, {description}, {money_in}, {money_out}, {balance}, {balance_ok}, "
        "{category} FROM {transactions} WHERE {statement_id} = ? ORDER BY {position}, {id}",
        {found->get<int64_t>(statement_id)});
    session.commit();

    Json transactions = Json::array();
    std::vector<Group> groups;
    // Maps a category to its index in groups, so that groups keeps the order of first appearance.
    // An absent category is a key of its own.
    std::map<std::optional<std::string>, std::size_t> group_of;
    for (const Row& row : rows) {
        const int64_t money_in = row.get<int64_t>(2);
        const int64_t money_out = row.get<int64_t>(3);
        std::optional<std::string> category = row.get<std::optional<std::string>>(6);
        Json t = Json::object();
        t["date"] = day(row, 0);
        t["description"] = row.get<std::string>(1);
        t["in"] = money_in;
        t["out"] = money_out;
        t["balance"] = or_null(row.get<std::optional<int64_t>>(4));
        t["ok"] = or_null(row.get<std::optional<bool>>(5));
        t["category"] = or_null(category);
        transactions.push_back(std::move(t));

        auto [it, made] = group_of.emplace(category, groups.size());
        if (made)
            groups.push_back(Group{category});
        // Taken after the push_back, which can move the groups. Amounts of 300 and 200 out in one
        // category leave its group with count 2 and out 500.
        Group& g = groups[it->second];
        ++g.count;
        g.money_in += money_in;
        g.money_out += money_out;
    }

    // Here the transactions key holds the full list, where the statement list has a number.
    Json out = statement_row(*found, std::move(transactions));
    out["opening"] = or_null(found->get<std::optional<int64_t>>(opening));
    out["closing"] = or_null(found->get<std::optional<int64_t>>(closing));
    out["total_in"] = found->get<int64_t>(total_in);
    out["total_out"] = found->get<int64_t>(total_out);
    out["totals"] = category_totals(groups);
    return out;
}

}  // namespace corvane::app::summaries
