/*
 * Sends values or transactions to a new Google sheet or to a CSV file, and tells the outcome in
 * one Exported whose filled fields depend on the way taken. For a sheet the rows are read before
 * the client is made, so a failed query creates no sheet. For a file the path is settled before
 * anything is written, and a folder is refused. Transactions get their categories applied first,
 * and an accounting layout takes precedence over the destination asked for.
 */
#include "work/exports.hpp"

#include <cstdio>
#include <set>

#include "core/branding.hpp"
#include "core/clock.hpp"
#include "work/steps.hpp"

namespace corvane::work::exports {

// The base is initialised before the members, so the sentence is built while `layout` still holds
// its text; the move into m_layout comes after. A count of 3 reads "... these transactions are
// from 3. Choose one account."
SeveralAccounts::SeveralAccounts(std::string layout, int count)
    : core::ConfigError(layout +
                        " imports one bank account at a time, and these transactions are from " +
                        std::to_string(count) + ". Choose one account."),
      m_layout(std::move(layout)),
      m_count(count) {}

std::string now_label() {
    // The clock is read once, so the date and the time belong to the same moment even around
    // midnight.
    const core::TimePoint now = core::utcnow();
    std::string date = core::format_local(now, "%Y %m %d");
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    // The local date is taken apart into numbers so that core::day can write it in its own form.
    // %u reads decimal even after a leading zero, so a month of "09" gives 9. Should the three
    // parts not be found, the label is the bare date text without a time.
    if (std::sscanf(date.c_str(), "%d %u %u", &y, &m, &d) != 3)
        return date;
    return core::day(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}) + " " +
           core::format_local(now, "%H:%M");
}

std::filesystem::path output_path(const std::optional<std::filesystem::path>& output,
                                  const std::filesystem::path& fallback) {
    std::filesystem::path path = output ? *output : fallback;
    std::error_code ec;
    // With the error code, a path that does not exist or cannot be looked at counts as no folder
    // instead of throwing; the writing then meets whatever is wrong with it. The fallback is
    // checked in the same way as a given path.
    if (std::filesystem::is_directory(path, ec))
        throw core::ConfigError(path.string() + " is a folder. Give a file name for the CSV.");
    return path;
}

Exported values(const store::SessionFactory& sessions, const core::Home& home,
                const std::string& to, const SheetsClientFactory& sheets_client,
                const std::optional<std::filesystem::path>& output,
                const store::ValuesFilter& filter) {
    Exported out;
    if (to == TO_SHEETS) {
        store::Table table = store::field_table(sessions, filter);
        store::sheets::SheetsClient client = sheets_client();
        auto sheet = store::sheets::export_to_new_sheet(
            client, table, std::string(core::PRODUCT_NAME) + " values, " + now_label(), "Values");
        out.rows = sheet.rows;
        out.left_out = sheet.left_out;
        out.url = sheet.url;
        return out;
    }
    // Reached for every destination other than TO_SHEETS, not just for one named value.
    std::filesystem::path path = output_path(output, store::default_path(home.exports_dir()));
    store::ExportResult result = store::export_csv(sessions, path, filter);
    out.rows = result.rows;
    out.left_out = result.left_out;
    out.path = result.path;
    return out;
}

Exported transactions(const store::SessionFactory& sessions, const core::Home& home,
                      const std::string& to, const SheetsClientFactory& sheets_client,
                      const store::TransactionsFilter& filter,
                      const store::accounting::Layout* layout,
                      const std::optional<std::filesystem::path>& output) {
    // An export always shows the categories the current rules give.
    apply_categories(sessions, home);
    Exported out;
    // Looked at before `to`, so with a layout the result is a file even when Sheets was asked for.
    if (layout) {
        store::TransactionRows rows = store::transaction_rows(sessions, filter);
        // A set keeps each account once: rows from A, A and B give 2 and are refused before a path
        // is chosen or a file written. No rows give 0, which passes, and the layout's writer is
        // called with an empty list.
        std::set<std::string> accounts;
        for (const auto& row : rows.rows)
            accounts.insert(row.account);
        if (accounts.size() > 1)
            throw SeveralAccounts(layout->name, static_cast<int>(accounts.size()));
        std::filesystem::path path =
            output_path(output, store::accounting::default_path(home.exports_dir(), *layout));
        auto result = store::accounting::write(rows.rows, *layout, path);
        out.rows = result.rows;
        out.path = result.path;
        out.layout = layout->name;
        // Set on this way only; left_out and repeated are not filled in for a layout.
        out.undated = result.undated;
        return out;
    }
    if (to == TO_SHEETS) {
        store::Table table = store::transaction_table(sessions, filter);
        store::sheets::SheetsClient client = sheets_client();
        auto sheet = store::sheets::export_to_new_sheet(
            client, table, std::string(core::PRODUCT_NAME) + " transactions, " + now_label(),
            "Transactions");
        out.rows = sheet.rows;
        out.left_out = sheet.left_out;
        // Transactions report repeated rows as well, both here and in the plain CSV below; the
        // values export has no such count.
        out.repeated = sheet.repeated;
        out.url = sheet.url;
        return out;
    }
    std::filesystem::path path =
        output_path(output, store::default_transactions_path(home.exports_dir()));
    store::ExportResult result = store::export_transactions_csv(sessions, path, filter);
    out.rows = result.rows;
    out.left_out = result.left_out;
    out.repeated = result.repeated;
    out.path = result.path;
    return out;
}

}  // namespace corvane::work::exports
