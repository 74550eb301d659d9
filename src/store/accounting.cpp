#include "store/accounting.hpp"

#include "core/text.hpp"

namespace corvane::store::accounting {

namespace {

std::string day_month_year(const Date& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(d.day()),
                  static_cast<unsigned>(d.month()), static_cast<int>(d.year()));
    return buf;
}

std::string amount(const TransactionRow& row) {
    return pence_text(row.money_in - row.money_out);
}

bool is_leading_symbol(char32_t c) {
    return c == U'=' || c == U'+' || c == U'-' || c == U'@' || c == U'\t' || c == U'\r' ||
           core::text::is_space(c);
}

std::string quickbooks_text(std::string_view text) {
    static constexpr std::string_view SPECIAL = "!@#$%^&*(),.?:{}|<>\"";
    std::string out(text);
    for (char& c : out)
        if (SPECIAL.find(c) != std::string_view::npos)
            c = ' ';
    return clean_text(core::text::collapse_whitespace(out));
}

std::string freeagent_text(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == ',')
            c = ' ';
    return clean_text(out);
}

}  // namespace

std::string clean_text(std::string_view text) {
    std::u32string s = core::text::to_u32(core::text::collapse_whitespace(text));
    std::size_t start = 0;
    while (start < s.size() && is_leading_symbol(s[start]))
        ++start;
    return core::text::from_u32(std::u32string_view(s).substr(start));
}

const std::vector<Layout> LAYOUTS = {
    {"xero", "Xero",
     std::vector<std::string>{"*Date", "*Amount", "Payee", "Description", "Reference"},
     [](const TransactionRow& r) {
         return std::vector<std::string>{day_month_year(*r.date), amount(r), "",
                                         clean_text(r.description), clean_text(r.type)};
     }},
    {"quickbooks", "QuickBooks", std::vector<std::string>{"Date", "Description", "Amount"},
     [](const TransactionRow& r) {
         return std::vector<std::string>{day_month_year(*r.date), quickbooks_text(r.description),
                                         amount(r)};
     }},
    {"freeagent", "FreeAgent", std::nullopt,
     [](const TransactionRow& r) {
         return std::vector<std::string>{day_month_year(*r.date), amount(r),
                                         freeagent_text(r.description)};
     }},
};

const Layout* find_layout(std::string_view key) {
    for (const Layout& layout : LAYOUTS)
        if (layout.key == key)
            return &layout;
    return nullptr;
}

AccountingResult write(const std::vector<TransactionRow>& rows, const Layout& layout,
                       const std::filesystem::path& path) {
    AccountingResult result;
    result.path = path;
    std::string text;
    if (layout.header)
        text += csv_line(*layout.header);
    for (const TransactionRow& row : rows) {
        if (!row.date) {
            ++result.undated;
            continue;
        }
        text += csv_line(layout.cells(row));
        ++result.rows;
    }
    write_export_file(path, text);
    return result;
}

std::filesystem::path default_path(const std::filesystem::path& exports_folder,
                                   const Layout& layout) {
    return exports_folder / ("transactions-" + layout.key + "-" + file_time_now() + ".csv");
}

}  // namespace corvane::store::accounting
