#include "support/uk_documents.hpp"

#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::test {
namespace {

using Rng = std::mt19937;

int between(Rng& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

template <class T>
const T& pick(Rng& rng, const std::vector<T>& items) {
    return items[static_cast<std::size_t>(between(rng, 0, static_cast<int>(items.size()) - 1))];
}

// ---- figures ----

std::string grouped(uint64_t whole) {
    std::string digits = std::to_string(whole);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

// "£1,234.56", "-£5.00"; without the sign "1,234.56".
std::string pounds(int64_t pence, bool symbol = true) {
    const uint64_t size = static_cast<uint64_t>(std::llabs(pence));
    return fmt::format("{}{}{}.{:02}", pence < 0 ? "-" : "", symbol ? "£" : "", grouped(size / 100),
                       size % 100);
}

// The stored form of a sum: "1234.56", "-12.00".
std::string stored(int64_t pence) {
    const uint64_t size = static_cast<uint64_t>(std::llabs(pence));
    return fmt::format("{}{}.{:02}", pence < 0 ? "-" : "", size / 100, size % 100);
}

struct Day {
    int year = 2026;
    int month = 3;
    int day = 1;

    Day plus(int days) const {
        const std::chrono::sys_days start{std::chrono::year{year} / std::chrono::month(month) /
                                          std::chrono::day(day)};
        const std::chrono::year_month_day later{start + std::chrono::days{days}};
        return {static_cast<int>(later.year()), static_cast<int>(unsigned(later.month())),
                static_cast<int>(unsigned(later.day()))};
    }
    std::string iso() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }
};

const std::vector<std::string> MONTHS = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

std::string month_short(int month) {
    return MONTHS[static_cast<std::size_t>(month - 1)].substr(0, 3);
}

// The ways UK invoices write a date.
std::string written(const Day& d, int style) {
    switch (style) {
        case 0:
            return fmt::format("{} {} {}", d.day, MONTHS[static_cast<std::size_t>(d.month - 1)],
                               d.year);
        case 1:
            return fmt::format("{:02}/{:02}/{}", d.day, d.month, d.year);
        case 2:
            return d.iso();
        default:
            return fmt::format("{:02} {} {}", d.day, month_short(d.month), d.year);
    }
}

// ---- drawing ----

// Advance widths of the base-14 fonts, in thousandths of the size, for
// the characters right-aligned figures hold; letters are given a mean.
double advance(std::string_view font, char32_t c) {
    const bool times = font.rfind("Times", 0) == 0;
    if (c >= '0' && c <= '9')
        return times ? 500 : 556;
    switch (c) {
        case ' ':
            return times ? 250 : 278;
        case '.':
        case ',':
            return times ? 250 : 278;
        case '-':
        case '(':
        case ')':
            return 333;
        case U'£':
            return times ? 500 : 556;
        case '/':
        case ':':
            return 278;
        default:
            break;
    }
    if (c >= 'A' && c <= 'Z')
        return times ? 667 : 667;
    return times ? 444 : 520;
}

double text_width(std::string_view font, double size, std::string_view utf8) {
    double width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char lead = static_cast<unsigned char>(utf8[i]);
        char32_t c = lead;
        std::size_t length = 1;
        if (lead >= 0xC0 && lead < 0xE0 && i + 1 < utf8.size()) {
            c = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
            length = 2;
        } else if (lead >= 0xE0) {
            length = 3;
        }
        width += advance(font, c);
        i += length;
    }
    return width * size / 1000.0;
}

// One document's hand: its font, size, margins and line spacing.
struct Sheet {
    PdfBuilder pdf;
    std::string font = "Helvetica";
    std::string bold = "Helvetica-Bold";
    double size = 10;
    double left = 48;
    double right = 547;
    double lead = 14;

    explicit Sheet(Rng& rng) {
        if (between(rng, 0, 1) == 1) {
            font = "Times-Roman";
            bold = "Times-Bold";
        }
        size = 9 + between(rng, 0, 4) * 0.5;
        left = between(rng, 40, 60);
        right = 595 - between(rng, 40, 60);
        lead = size * 1.45;
        pdf.page();
    }

    void at(double x, double y, std::string_view text, double scale = 1, bool heavy = false) {
        TextStyle style;
        style.size = size * scale;
        style.font = heavy ? bold : font;
        pdf.text(x, y, text, style);
    }
    void right_at(double x_right, double y, std::string_view text, double scale = 1,
                  bool heavy = false) {
        at(x_right - text_width(heavy ? bold : font, size * scale, text), y, text, scale, heavy);
    }
    double width(std::string_view text, double scale = 1, bool heavy = false) const {
        return text_width(heavy ? bold : font, size * scale, text);
    }
};

// ---- invoices ----

struct Bank {
    std::string name;
    std::string code;  // the IBAN's bank code
    std::string bic;
};

const std::vector<Bank> BANKS = {{"NatWest", "NWBK", "NWBKGB2L"},
                                 {"Barclays", "BARC", "BARCGB22"},
                                 {"Lloyds Bank", "LOYD", "LOYDGB21"},
                                 {"Santander", "ABBY", "ABBYGB2L"}};

struct Item {
    std::string description;
    int quantity = 1;
    int64_t unit = 0;  // pence
    int rate = 20;     // VAT per cent
    int64_t net() const { return unit * quantity; }
};

struct Invoice {
    std::string supplier;
    std::vector<std::string> address;
    std::string customer;
    std::vector<std::string> customer_address;
    std::string customer_code;
    std::string number;
    Day date;
    Day due;
    int date_style = 0;
    std::string vat_number;
    std::vector<Item> items;
    std::map<int, int64_t> net_by_rate;
    std::map<int, int64_t> vat_by_rate;
    int64_t net = 0;
    int64_t vat = 0;
    int64_t total = 0;
    Bank bank;
    std::string sort_code;  // "20-45-77"
    std::string account;    // eight digits
    std::string iban;       // grouped by four
    bool credit = false;
};

std::string iban_for(const Bank& bank, const std::string& sort_code, const std::string& account) {
    std::string bban = bank.code;
    for (const char c : sort_code)
        if (c != '-')
            bban.push_back(c);
    bban += account;
    // ISO 13616: the letters as numbers, the country and "00" moved to the end.
    std::string digits;
    for (const char c : bban + "GB00")
        digits += (c >= 'A' && c <= 'Z') ? std::to_string(c - 'A' + 10) : std::string(1, c);
    int remainder = 0;
    for (const char c : digits)
        remainder = (remainder * 10 + (c - '0')) % 97;
    const std::string plain = fmt::format("GB{:02}{}", 98 - remainder, bban);
    std::string out;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out.push_back(' ');
        out.push_back(plain[i]);
    }
    return out;
}

std::string without_spaces(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != ' ')
            out.push_back(c);
    return out;
}

Invoice make_invoice(Rng& rng, int items, bool several_rates, bool credit) {
    static const std::vector<std::string> suppliers = {
        "Harrow & Finch Ltd",     "Northgate Print Ltd",    "Bramley Office Supplies",
        "Kestrel Catering Ltd",   "Pennine Heating Ltd",    "Oakfield Joinery Ltd",
        "Severn Valley Cleaning", "Tamar IT Solutions Ltd", "Whitby & Rowe LLP"};
    static const std::vector<std::string> streets = {"14 Market Street", "Unit 3, Canal Wharf",
                                                     "27 Albion Road", "2 Station Approach"};
    static const std::vector<std::pair<std::string, std::string>> towns = {
        {"Leeds", "LS1 4AP"}, {"Bristol", "BS1 5TR"}, {"York", "YO1 7HH"}, {"Derby", "DE1 2QS"}};
    static const std::vector<std::string> customers = {
        "Brightwater Cafe Ltd", "Mill Lane Dental Practice", "Castle Street Bakery",
        "Hollins & Co Accountants", "Redbrook Primary School"};
    static const std::vector<std::string> goods = {"Consultancy, March",
                                                   "A4 copier paper, 5 reams",
                                                   "Toner cartridge",
                                                   "Annual boiler service",
                                                   "Office cleaning contract",
                                                   "Website hosting, 12 months",
                                                   "Catering for 20 guests",
                                                   "Oak shelving units",
                                                   "Labour",
                                                   "Call-out charge",
                                                   "Delivery",
                                                   "Children's car seat"};
    Invoice inv;
    inv.supplier = pick(rng, suppliers);
    const auto& town = pick(rng, towns);
    inv.address = {pick(rng, streets), town.first, town.second};
    inv.customer = pick(rng, customers);
    const auto& customer_town = pick(rng, towns);
    inv.customer_address = {fmt::format("{} High Street", between(rng, 1, 90)), customer_town.first,
                            customer_town.second};
    inv.customer_code = fmt::format("{}{:03}", inv.customer.substr(0, 3), between(rng, 1, 400));
    for (char& c : inv.customer_code)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    inv.date = Day{2026, between(rng, 1, 11), between(rng, 1, 28)};
    inv.due = inv.date.plus(pick(rng, std::vector<int>{14, 30}));
    inv.date_style = between(rng, 0, 3);
    inv.vat_number = pick(rng, std::vector<std::string>{"GB {} {} {}", "GB{}{}{}"});
    inv.vat_number = fmt::format(fmt::runtime(inv.vat_number), between(rng, 100, 999),
                                 between(rng, 1000, 9999), between(rng, 10, 99));
    const int sign = credit ? -1 : 1;
    for (int i = 0; i < items; ++i) {
        Item item;
        item.description = goods[static_cast<std::size_t>((i * 5 + between(rng, 0, 11)) % 12)];
        item.quantity = between(rng, 1, 12);
        item.unit = sign * between(rng, 150, 48000);
        item.rate = several_rates ? pick(rng, std::vector<int>{20, 20, 5, 0}) : 20;
        inv.items.push_back(item);
        inv.net_by_rate[item.rate] += item.net();
    }
    for (const auto& [rate, net] : inv.net_by_rate) {
        // Half a penny rounds away from zero, as HMRC allows.
        const int64_t vat = (std::llabs(net) * rate + 50) / 100 * (net < 0 ? -1 : 1);
        inv.vat_by_rate[rate] = vat;
        inv.net += net;
        inv.vat += vat;
    }
    inv.total = inv.net + inv.vat;
    inv.bank = pick(rng, BANKS);
    inv.sort_code = fmt::format("{:02}-{:02}-{:02}", between(rng, 10, 89), between(rng, 0, 99),
                                between(rng, 0, 99));
    inv.account = fmt::format("{:08}", between(rng, 10000000, 99999999));
    inv.iban = iban_for(inv.bank, inv.sort_code, inv.account);
    inv.credit = credit;
    return inv;
}

// The golden fields every invoice starts from; a layout clears what it
// does not print.
std::map<std::string, std::string> golden(const Invoice& inv) {
    std::string sort_digits = without_spaces(inv.sort_code);
    std::erase(sort_digits, '-');
    return {{"invoice_number", inv.number},
            {"invoice_date", inv.date.iso()},
            {"due_date", inv.due.iso()},
            {"supplier", inv.supplier},
            {"vat_number", inv.vat_number},
            {"net", stored(inv.net)},
            {"vat", stored(inv.vat)},
            {"total", stored(inv.total)},
            {"payee", inv.supplier},
            {"sort_code", sort_digits},
            {"account_number", inv.account},
            {"iban", ""},
            {"bic", ""}};
}

// The supplier's name and address at the top left; gives the next baseline.
double letterhead(Sheet& s, const Invoice& inv, Rng& rng) {
    double y = between(rng, 48, 66);
    s.at(s.left, y, inv.supplier, 1.5, true);
    y += s.lead * 1.4;
    for (const std::string& line : inv.address) {
        s.at(s.left, y, line);
        y += s.lead;
    }
    return y;
}

double bill_to(Sheet& s, const Invoice& inv, double x, double y, const std::string& heading) {
    s.at(x, y, heading, 1, true);
    y += s.lead;
    s.at(x, y, inv.customer);
    y += s.lead;
    for (const std::string& line : inv.customer_address) {
        s.at(x, y, line);
        y += s.lead;
    }
    return y;
}

// Label and value side by side; gives the next baseline.
double beside(Sheet& s, double x, double value_x, double y,
              const std::vector<std::pair<std::string, std::string>>& rows) {
    for (const auto& [label, value] : rows) {
        s.at(x, y, label);
        // Never over a long label: printed text does not overlap.
        s.at(std::max(value_x, x + s.width(label) + 3 * s.size), y, value);
        y += s.lead;
    }
    return y;
}

struct ItemColumns {
    bool vat_amount = false;  // a VAT column of sums, not of rates
};

// The line-items table; gives the next baseline.
double items_table(Sheet& s, const std::vector<Item>& items, double y, const ItemColumns& cols,
                   std::size_t from = 0, std::size_t to = std::string::npos) {
    const double amount_r = s.right;
    const double vat_r = s.right - (cols.vat_amount ? 80 : 70);
    const double unit_r = vat_r - (cols.vat_amount ? 80 : 60);
    const double qty_r = unit_r - 75;
    s.at(s.left, y, "Description", 1, true);
    s.right_at(qty_r, y, "Qty", 1, true);
    s.right_at(unit_r, y, "Unit price", 1, true);
    s.right_at(vat_r, y, "VAT", 1, true);
    s.right_at(amount_r, y, "Amount", 1, true);
    y += s.lead * 1.3;
    to = std::min(to, items.size());
    for (std::size_t i = from; i < to; ++i) {
        const Item& item = items[i];
        s.at(s.left, y, item.description);
        s.right_at(qty_r, y, std::to_string(item.quantity));
        s.right_at(unit_r, y, pounds(item.unit, false));
        if (cols.vat_amount)
            s.right_at(vat_r, y, pounds((item.net() * item.rate) / 100, false));
        else
            s.right_at(vat_r, y, fmt::format("{}%", item.rate));
        s.right_at(amount_r, y, pounds(item.net(), false));
        y += s.lead;
    }
    return y + s.lead;
}

// The totals block, right-aligned; gives the next baseline.
double totals(Sheet& s, double y, const std::vector<std::pair<std::string, int64_t>>& rows,
              double label_x) {
    for (const auto& [label, pence] : rows) {
        const bool last = &label == &rows.back().first;
        s.at(label_x, y, label, 1, last);
        s.right_at(s.right, y, pounds(pence), 1, last);
        y += s.lead;
    }
    return y + s.lead;
}

double bank_block(Sheet& s, const Invoice& inv, double y, bool international) {
    s.at(s.left, y, "Bank details", 1, true);
    y += s.lead;
    std::vector<std::pair<std::string, std::string>> rows = {{"Bank", inv.bank.name},
                                                             {"Account name", inv.supplier},
                                                             {"Sort code", inv.sort_code},
                                                             {"Account number", inv.account}};
    if (international) {
        rows.emplace_back("IBAN", inv.iban);
        rows.emplace_back("BIC", inv.bank.bic);
    }
    return beside(s, s.left, s.left + 95, y, rows) + s.lead;
}

double bank_sentence(Sheet& s, const Invoice& inv, double y) {
    s.at(s.left, y,
         fmt::format("Please pay to Account name: {}, Sort code: {}, Account number: {}.",
                     inv.supplier, inv.sort_code, inv.account),
         0.9);
    y += s.lead;
    s.at(s.left, y, fmt::format("Please quote {} as your reference.", inv.number), 0.9);
    return y + s.lead * 1.5;
}

double bank_table(Sheet& s, const Invoice& inv, double y) {
    const double step = (s.right - s.left) / 4;
    const std::vector<std::pair<std::string, std::string>> cols = {{"Bank", inv.bank.name},
                                                                   {"Account name", inv.supplier},
                                                                   {"Sort code", inv.sort_code},
                                                                   {"Account number", inv.account}};
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const double x =
            s.left + step * static_cast<double>(i) + (i == 1 ? -10 : 0) + (i >= 2 ? 25 : 0);
        s.at(x, y, cols[i].first, 1, true);
        s.at(x, y + s.lead, cols[i].second);
    }
    return y + s.lead * 3;
}

void footer(Sheet& s, const Invoice& inv, double y, bool vat_label_long) {
    s.at(s.left, y,
         fmt::format("Registered in England and Wales No. {:08}. {}: {}",
                     4000000 + inv.account[1] * 997,
                     vat_label_long ? "VAT registration number" : "VAT No.", inv.vat_number),
         0.8);
}

std::vector<std::pair<std::string, int64_t>> one_rate_totals(const Invoice& inv, int style) {
    switch (style % 4) {
        case 0:
            return {{"Subtotal", inv.net}, {"VAT at 20%", inv.vat}, {"Total due", inv.total}};
        case 1:
            return {{"Net total", inv.net}, {"VAT", inv.vat}, {"Invoice total", inv.total}};
        case 2:
            return {{"Total excluding VAT", inv.net},
                    {"VAT @ 20%", inv.vat},
                    {"Amount due", inv.total}};
        default:
            return {{"Sub total", inv.net}, {"Total VAT", inv.vat}, {"Total", inv.total}};
    }
}

UkDocument invoice_layout(int layout, Rng& rng) {
    const bool credit = layout == 5;
    const bool rates = layout == 2;
    const int count = layout == 6 ? between(rng, 34, 44) : between(rng, 1, 7);
    Invoice inv = make_invoice(rng, count, rates, credit);
    Sheet s(rng);
    const int serial = between(rng, 1, 999);
    switch (layout) {
        case 1:
        case 9:
            inv.number = fmt::format("INV-2026-{:03}", serial);
            break;
        case 3:
            inv.number = fmt::format("{}", 10000 + serial * 7);
            break;
        case 4:
        case 8:
            inv.number = fmt::format("2026/{:04}", serial);
            break;
        case 5:
            inv.number = fmt::format("CN-{:04}", serial);
            break;
        default:
            inv.number = pick(rng, std::vector<std::string>{fmt::format("INV-2026-{:03}", serial),
                                                            fmt::format("SI-{:05}", serial * 13),
                                                            fmt::format("{:06}", 100000 + serial)});
    }
    UkDocument doc;
    doc.template_name = INVOICE_SAMPLE;
    double y = letterhead(s, inv, rng);
    const double meta_x = s.left + between(rng, 270, 300);
    const double meta_value_x = meta_x + between(rng, 85, 100);
    const std::string date = written(inv.date, inv.date_style);
    const std::string due = written(inv.due, inv.date_style);
    const int style = between(rng, 0, 3);
    std::map<std::string, std::string> fields = golden(inv);
    const ItemColumns plain_items;
    double top = between(rng, 48, 60);
    switch (layout) {
        case 0: {  // classic: labels beside values at the top right
            doc.layout = "labels beside, block bank details";
            s.right_at(s.right, top, "INVOICE", 1.8, true);
            beside(s, meta_x, meta_value_x, top + s.lead * 2.5,
                   {{"Invoice number", inv.number}, {"Invoice date", date}, {"Due date", due}});
            y = bill_to(s, inv, s.left, y + s.lead, "Invoice to") + s.lead;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(s, y, one_rate_totals(inv, style), s.right - 200);
            y = bank_block(s, inv, y, false);
            footer(s, inv, y + s.lead, true);
            break;
        }
        case 1: {  // labels in a row above their values
            doc.layout = "labels above, bank sentence";
            s.right_at(s.right, top, "INVOICE", 1.8, true);
            y = bill_to(s, inv, s.left, y + s.lead, "Bill to") + s.lead;
            const double step = (s.right - s.left) / 4;
            const std::vector<std::pair<std::string, std::string>> cells = {
                {"Invoice No.", inv.number},
                {"Date", date},
                {"Account", inv.customer_code},
                {"Page", "1 of 1"}};
            for (std::size_t i = 0; i < cells.size(); ++i) {
                s.at(s.left + step * static_cast<double>(i), y, cells[i].first, 1, true);
                s.at(s.left + step * static_cast<double>(i), y + s.lead, cells[i].second);
            }
            y += s.lead * 3;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(s, y, one_rate_totals(inv, style), s.right - 190);
            y = bank_sentence(s, inv, y);
            footer(s, inv, y, false);
            fields["due_date"] = "";
            break;
        }
        case 2: {  // several VAT rates with a summary by rate
            doc.layout = "VAT summary by rate, bank table";
            s.right_at(s.right, top, "TAX INVOICE", 1.6, true);
            beside(s, meta_x, meta_value_x, top + s.lead * 2.5,
                   {{"Invoice no:", inv.number}, {"Tax point:", date}, {"Payment due:", due}});
            y = bill_to(s, inv, s.left, y + s.lead, "Customer") + s.lead;
            y = items_table(s, inv.items, y, plain_items);
            const double rate_x = s.left, net_r = s.left + 160, vat_r = s.left + 240;
            s.at(rate_x, y, "VAT rate", 1, true);
            s.right_at(net_r, y, "Net", 1, true);
            s.right_at(vat_r, y, "VAT", 1, true);
            y += s.lead;
            for (const auto& [rate, net] : inv.net_by_rate) {
                s.at(rate_x, y, fmt::format("{}%", rate));
                s.right_at(net_r, y, pounds(net, false));
                s.right_at(vat_r, y, pounds(inv.vat_by_rate.at(rate), false));
                y += s.lead;
            }
            y += s.lead;
            y = totals(
                s, y,
                {{"Net total", inv.net}, {"Total VAT", inv.vat}, {"Invoice total", inv.total}},
                s.right - 190);
            y = bank_table(s, inv, y);
            footer(s, inv, y + s.lead, true);
            // "Tax point" is the invoice date here.
            break;
        }
        case 3: {  // "INVOICE No. 10457" as the title
            doc.layout = "number in the title, IBAN and BIC";
            s.right_at(s.right, top, fmt::format("INVOICE No. {}", inv.number), 1.5, true);
            beside(s, meta_x, meta_value_x, top + s.lead * 2.5,
                   {{"Date:", date}, {"Terms:", "30 days"}});
            y = bill_to(s, inv, s.left, y + s.lead, "To") + s.lead;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(s, y, one_rate_totals(inv, style), s.right - 200);
            y = bank_block(s, inv, y, true);
            footer(s, inv, y + s.lead, false);
            fields["due_date"] = "";
            fields["iban"] = without_spaces(inv.iban);
            fields["bic"] = inv.bank.bic;
            break;
        }
        case 4: {  // colon labels on the left under the letterhead
            doc.layout = "labels beside on the left, IBAN";
            s.right_at(s.right, top, "Invoice", 2.0, true);
            y = beside(
                s, s.left, s.left + 95, y + s.lead,
                {{"Invoice number:", inv.number}, {"Invoice date:", date}, {"Due date:", due}});
            bill_to(s, inv, meta_x, y - s.lead * 3, "Invoice address");
            y += s.lead * 3;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(s, y, one_rate_totals(inv, style), s.right - 200);
            y = bank_block(s, inv, y, true);
            footer(s, inv, y + s.lead, true);
            fields["iban"] = without_spaces(inv.iban);
            fields["bic"] = inv.bank.bic;
            break;
        }
        case 5: {  // a credit note: every sum negative
            doc.layout = "credit note";
            s.right_at(s.right, top, "CREDIT NOTE", 1.6, true);
            beside(s, meta_x, meta_value_x, top + s.lead * 2.5,
                   {{"Credit note number", inv.number},
                    {"Credit note date", date},
                    {"Original invoice", fmt::format("INV-2026-{:03}", between(rng, 1, 999))}});
            y = bill_to(s, inv, s.left, y + s.lead, "Customer") + s.lead;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(
                s, y, {{"Subtotal", inv.net}, {"VAT at 20%", inv.vat}, {"Total credit", inv.total}},
                s.right - 200);
            s.at(s.left, y, "This credit will be set against your next invoice.");
            footer(s, inv, y + s.lead * 2, true);
            fields["due_date"] = "";
            fields["payee"] = "";
            fields["sort_code"] = "";
            fields["account_number"] = "";
            break;
        }
        case 6: {  // two pages, the totals and bank details on the second
            doc.layout = "two pages, totals on page 2";
            s.right_at(s.right, top, "INVOICE", 1.8, true);
            beside(s, meta_x, meta_value_x, top + s.lead * 2.5,
                   {{"Invoice number", inv.number}, {"Invoice date", date}, {"Due date", due}});
            y = bill_to(s, inv, s.left, y + s.lead, "Invoice to") + s.lead;
            const std::size_t first_page = static_cast<std::size_t>((780 - y) / s.lead) - 3;
            items_table(s, inv.items, y, plain_items, 0, first_page);
            s.right_at(s.right, 810, "Continued overleaf   Page 1 of 2", 0.8);
            s.pdf.page();
            s.at(s.left, 50, fmt::format("{}   Invoice {}   Page 2 of 2", inv.supplier, inv.number),
                 0.8);
            y = items_table(s, inv.items, 80, plain_items, first_page);
            y = totals(s, y, one_rate_totals(inv, style), s.right - 200);
            y = bank_block(s, inv, y, false);
            footer(s, inv, y + s.lead, true);
            break;
        }
        case 7: {  // meta in a grid of boxes, labels above values
            doc.layout = "labels above in a grid, bank block";
            s.right_at(s.right, top, "INVOICE", 1.8, true);
            const double x2 = meta_x + 110;
            double gy = top + s.lead * 2.5;
            s.at(meta_x, gy, "Invoice number", 1, true);
            s.at(x2, gy, "Invoice date", 1, true);
            s.at(meta_x, gy + s.lead, inv.number);
            s.at(x2, gy + s.lead, date);
            gy += s.lead * 2.5;
            s.at(meta_x, gy, "Your reference", 1, true);
            s.at(x2, gy, "Due date", 1, true);
            s.at(meta_x, gy + s.lead, fmt::format("PO {}", between(rng, 1000, 9999)));
            s.at(x2, gy + s.lead, due);
            y = bill_to(s, inv, s.left, std::max(y, gy + s.lead * 2) + s.lead, "Invoice to") +
                s.lead;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(s, y, one_rate_totals(inv, style), s.right - 200);
            y = bank_block(s, inv, y, false);
            footer(s, inv, y + s.lead, false);
            break;
        }
        case 8: {  // balance due after a payment line
            doc.layout = "balance due, bank sentence";
            s.right_at(s.right, top, "INVOICE", 1.8, true);
            beside(s, meta_x, meta_value_x, top + s.lead * 2.5,
                   {{"Invoice #", inv.number}, {"Date", date}, {"Pay by", due}});
            y = bill_to(s, inv, s.left, y + s.lead, "Bill to") + s.lead;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(s, y,
                       {{"Subtotal", inv.net},
                        {"VAT at 20%", inv.vat},
                        {"Total", inv.total},
                        {"Paid", 0},
                        {"Balance due", inv.total}},
                       s.right - 190);
            y = bank_sentence(s, inv, y);
            footer(s, inv, y, true);
            break;
        }
        case 9: {  // the values column of the meta block far from its labels
            doc.layout = "labels beside far apart, bank table";
            s.right_at(s.right, top, "INVOICE", 1.8, true);
            beside(s, meta_x - 40, s.right - 90, top + s.lead * 2.5,
                   {{"Invoice number", inv.number}, {"Invoice date", date}, {"Due date", due}});
            y = bill_to(s, inv, s.left, y + s.lead, "Invoice to") + s.lead;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(s, y, one_rate_totals(inv, style + 1), s.right - 220);
            y = bank_table(s, inv, y);
            footer(s, inv, y + s.lead, true);
            break;
        }
        case 10: {  // a short invoice: bank details and terms in one sentence
            doc.layout = "payment sentence with account name";
            s.right_at(s.right, top, "INVOICE", 1.8, true);
            beside(s, meta_x, meta_value_x, top + s.lead * 2.5,
                   {{"Invoice no", inv.number}, {"Invoice date", date}, {"Due date", due}});
            y = bill_to(s, inv, s.left, y + s.lead, "Invoice to") + s.lead;
            y = items_table(s, inv.items, y, plain_items);
            y = totals(s, y, one_rate_totals(inv, style), s.right - 200);
            y = bank_sentence(s, inv, y);
            footer(s, inv, y, true);
            break;
        }
        default: {  // a VAT column of sums in the items table
            doc.layout = "VAT column of sums";
            s.right_at(s.right, top, "INVOICE", 1.8, true);
            beside(s, meta_x, meta_value_x, top + s.lead * 2.5,
                   {{"Invoice number", inv.number}, {"Invoice date", date}, {"Due date", due}});
            y = bill_to(s, inv, s.left, y + s.lead, "Invoice to") + s.lead;
            const ItemColumns vat_sums{.vat_amount = true};
            y = items_table(s, inv.items, y, vat_sums);
            y = totals(s, y, one_rate_totals(inv, style), s.right - 200);
            y = bank_block(s, inv, y, false);
            footer(s, inv, y + s.lead, true);
            break;
        }
    }
    doc.pdf = std::move(s.pdf);
    doc.fields = std::move(fields);
    return doc;
}

// ---- statements ----

struct Entry {
    Day day;
    std::vector<std::string> lines;  // the description as printed, line by line
    int64_t in = 0;
    int64_t out = 0;
};

std::vector<Entry> make_entries(Rng& rng, int count, int month, bool contactless) {
    static const std::vector<std::vector<std::string>> payments = {
        {"COSTA COFFEE", "LEEDS"},     {"TESCO STORES 2231", "LEEDS"},
        {"SAINSBURYS S/MKT", "YORK"},  {"AMAZON.CO.UK", "AMAZON.CO.UK"},
        {"SHELL HEADINGLEY", "LEEDS"}, {"BOOTS 1132", "HARROGATE"},
        {"TFL TRAVEL CH", "LONDON"},   {"PRET A MANGER", "MANCHESTER"}};
    static const std::vector<std::string> debits = {"BRITISH GAS", "YORKSHIRE WATER", "COUNCIL TAX",
                                                    "SKY DIGITAL", "VODAFONE"};
    static const std::vector<std::string> credits = {"ACME PAYROLL", "HMRC REFUND", "J SMITH RENT",
                                                     "INTEREST PAID"};
    std::vector<Entry> entries;
    int day = 1;
    for (int i = 0; i < count; ++i) {
        if (between(rng, 0, 2) > 0)
            day = std::min(28, day + between(rng, 1, 2));
        Entry e;
        e.day = Day{2026, month, day};
        const int kind = between(rng, 0, 9);
        if (kind < 5) {
            const auto& p = pick(rng, payments);
            e.lines = {(contactless ? std::string(")))") : std::string("VIS")) + " " + p[0], p[1]};
            e.out = between(rng, 150, 9000);
        } else if (kind < 8) {
            e.lines = {"DD " + pick(rng, debits)};
            e.out = between(rng, 1500, 25000);
        } else {
            e.lines = {"CR " + pick(rng, credits)};
            e.in = between(rng, 5000, 250000);
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += (out.empty() ? "" : " ") + line;
    return out;
}

std::string hsbc_date(const Day& d) {
    return fmt::format("{:02} {} {:02}", d.day, month_short(d.month), d.year % 100);
}

struct Columns {
    double date;
    double details;
    double out_r;
    double in_r;
    double balance_r;
};

// HSBC's table: details run down to the line with the amount; a day's
// date stands on its first line only; page breaks carry the balance.
UkDocument hsbc_statement(int layout, Rng& rng) {
    Sheet s(rng);
    UkDocument doc;
    doc.template_name = HSBC_SAMPLE;
    const int month = between(rng, 1, 11);
    const int count = layout == 0 ? between(rng, 30, 40) : between(rng, 8, 20);
    std::vector<Entry> entries = make_entries(rng, count, month, true);
    int64_t balance = between(rng, 50000, 400000);
    doc.opening_balance = balance;
    int64_t total_in = 0, total_out = 0;
    for (const Entry& e : entries) {
        total_in += e.in;
        total_out += e.out;
    }
    const Columns c{s.left, s.left + 62, s.right - 150, s.right - 80, s.right};
    double y = 50;
    const auto letterhead = [&](int page, int pages) {
        s.at(s.left, 40, "HSBC UK Bank plc", 1.3, true);
        s.right_at(s.right, 40, fmt::format("Your Statement   Page {} of {}", page, pages), 0.9);
        y = 70;
    };
    const int pages = layout == 0 ? 2 : 1;
    letterhead(1, pages);
    const std::string account = fmt::format("{:08}", between(rng, 10000000, 99999999));
    const std::string sort_code =
        fmt::format("40-{:02}-{:02}", between(rng, 10, 99), between(rng, 10, 99));
    doc.sort_code = sort_code;
    doc.last_four = account.substr(4);
    s.at(s.left, y, "BRIGHTWATER CAFE LTD");
    y += s.lead;
    const std::string month_name = MONTHS[static_cast<std::size_t>(month - 1)];
    s.at(s.left, y, fmt::format("1 {} to 28 {} 2026", month_name, month_name));
    y += s.lead * 1.5;
    if (layout == 1) {  // labels above their values, and a summary box
        s.at(s.left, y, "Sort Code", 1, true);
        s.at(s.left + 120, y, "Account Number", 1, true);
        s.at(s.left, y + s.lead, sort_code);
        s.at(s.left + 120, y + s.lead, account);
        const double bx = s.right - 220;
        const std::vector<std::pair<std::string, int64_t>> summary = {
            {"Opening Balance", balance},
            {"Payments In", total_in},
            {"Payments Out", total_out},
            {"Closing Balance", balance + total_in - total_out}};
        double by = y;
        for (const auto& [label, pence] : summary) {
            s.at(bx, by, label);
            s.right_at(s.right, by, pounds(pence));
            by += s.lead;
        }
        y = by + s.lead;
    } else {
        s.at(s.left, y, fmt::format("Sort Code {}   Account Number {}", sort_code, account));
        y += s.lead * 2;
    }
    const auto heading = [&] {
        s.at(c.date, y, "Date", 1, true);
        s.at(c.details, y, "Payment type and details", 1, true);
        s.right_at(c.out_r, y, "Paid out", 1, true);
        s.right_at(c.in_r, y, "Paid in", 1, true);
        s.right_at(c.balance_r, y, "Balance", 1, true);
        y += s.lead * 1.3;
    };
    heading();
    const Day first{2026, month, 1};
    s.at(c.date, y, hsbc_date(first));
    s.at(c.details, y, "BALANCE BROUGHT FORWARD");
    s.right_at(c.balance_r, y, pounds(balance, false));
    y += s.lead;
    const std::size_t break_at = layout == 0 ? entries.size() / 2 : entries.size();
    std::optional<Day> last_day;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (i == break_at) {
            s.at(c.details, y, "BALANCE CARRIED FORWARD");
            s.right_at(c.balance_r, y, pounds(balance, false));
            s.pdf.page();
            letterhead(2, pages);
            heading();
            s.at(c.details, y, "BALANCE BROUGHT FORWARD");
            s.right_at(c.balance_r, y, pounds(balance, false));
            y += s.lead;
            last_day.reset();  // the new page names its first day again
        }
        balance += e.in - e.out;
        const bool new_day = !last_day || last_day->day != e.day.day;
        const bool day_ends =
            i + 1 == entries.size() || entries[i + 1].day.day != e.day.day || i + 1 == break_at;
        for (std::size_t l = 0; l < e.lines.size(); ++l) {
            if (l == 0 && new_day)
                s.at(c.date, y, hsbc_date(e.day));
            s.at(c.details, y, e.lines[l]);
            if (l + 1 == e.lines.size()) {
                if (e.out)
                    s.right_at(c.out_r, y, pounds(e.out, false));
                if (e.in)
                    s.right_at(c.in_r, y, pounds(e.in, false));
                // HSBC prints the balance at the end of each day; the
                // second layout prints it on every entry.
                if (day_ends || layout == 2)
                    s.right_at(c.balance_r, y, pounds(balance, false));
            }
            y += s.lead;
        }
        last_day = e.day;
        doc.transactions.push_back({e.day.iso(), joined(e.lines), e.in, e.out});
    }
    s.at(c.details, y, "BALANCE CARRIED FORWARD");
    s.right_at(c.balance_r, y, pounds(balance, false));
    doc.closing_balance = balance;
    doc.layout = layout == 0   ? "HSBC, two pages, balance at day's end"
                 : layout == 1 ? "HSBC, labels above, summary box"
                               : "HSBC, balance on every entry";
    doc.pdf = std::move(s.pdf);
    return doc;
}

// Other banks, read by the catch-all: one line per entry, or extra lines
// after the amount line (references), or a date on each entry's first
// line and the amount on its last.
UkDocument other_statement(int layout, Rng& rng) {
    Sheet s(rng);
    UkDocument doc;
    doc.template_name = ANY_BANK_SAMPLE;
    const int month = between(rng, 1, 11);
    // Two lines an entry fill a page at about twenty.
    const int count = layout == 5 ? between(rng, 16, 40) : between(rng, 8, 18);
    std::vector<Entry> entries = make_entries(rng, count, month, false);
    int64_t balance = between(rng, 50000, 400000);
    doc.opening_balance = balance;
    const std::string bank =
        pick(rng, std::vector<std::string>{"Northgate Bank", "Pennine Building Society",
                                           "Fellside Bank plc"});
    s.at(s.left, 44, bank, 1.4, true);
    s.at(s.left, 66, "Current account statement");
    s.at(s.left, 66 + s.lead, fmt::format("Account name  Mr J Smith"));
    const std::string account_line =
        fmt::format("Sort code  {:02}-{:02}-{:02}    Account number  {:08}", between(rng, 10, 89),
                    between(rng, 10, 99), between(rng, 10, 99), between(rng, 10000000, 99999999));
    doc.sort_code = account_line.substr(11, 8);
    doc.last_four = account_line.substr(account_line.size() - 4);
    s.at(s.left, 66 + s.lead * 2, account_line);
    s.at(s.left, 66 + s.lead * 3,
         fmt::format("Statement period 1 {} 2026 to 28 {} 2026",
                     MONTHS[static_cast<std::size_t>(month - 1)],
                     MONTHS[static_cast<std::size_t>(month - 1)]));
    double y = 66 + s.lead * 5;
    const Columns c{s.left, s.left + 70, s.right - 150, s.right - 80, s.right};
    const auto date_text = [&](const Day& d) {
        return layout == 4 ? fmt::format("{:02}/{:02}/{}", d.day, d.month, d.year)
                           : fmt::format("{} {}", d.day, month_short(d.month));
    };
    const auto heading = [&] {
        s.at(c.date, y, "Date", 1, true);
        s.at(c.details, y, "Description", 1, true);
        s.right_at(c.out_r, y, "Money out", 1, true);
        s.right_at(c.in_r, y, "Money in", 1, true);
        s.right_at(c.balance_r, y, "Balance", 1, true);
        y += s.lead * 1.3;
    };
    heading();
    s.at(c.details, y, "Opening balance");
    s.right_at(c.balance_r, y, pounds(balance, false));
    y += s.lead;
    const std::size_t break_at = layout == 5 ? entries.size() / 2 : entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        if (i == break_at) {
            s.at(c.details, y, "Balance carried forward");
            s.right_at(c.balance_r, y, pounds(balance, false));
            s.right_at(s.right, 810, "Page 1 of 2", 0.8);
            s.pdf.page();
            s.at(s.left, 44, bank, 1.4, true);
            y = 80;
            heading();
            s.at(c.details, y, "Balance brought forward");
            s.right_at(c.balance_r, y, pounds(balance, false));
            y += s.lead;
        }
        balance += e.in - e.out;
        const auto amounts = [&] {
            if (e.out)
                s.right_at(c.out_r, y, pounds(e.out, false));
            if (e.in)
                s.right_at(c.in_r, y, pounds(e.in, false));
            s.right_at(c.balance_r, y, pounds(balance, false));
        };
        std::vector<std::string> lines = {e.lines[0]};
        if (layout == 3) {
            // A reference line under the entry's line with its amount.
            lines.push_back(fmt::format("REF {}", between(rng, 100000, 999999)));
            s.at(c.date, y, date_text(e.day));
            s.at(c.details, y, lines[0]);
            amounts();
            y += s.lead;
            s.at(c.details, y, lines[1]);
            y += s.lead;
        } else if (layout == 4) {
            // Dated first line, amount on the last.
            lines.push_back(e.lines.size() > 1 ? e.lines[1] : "DIRECT DEBIT");
            s.at(c.date, y, date_text(e.day));
            s.at(c.details, y, lines[0]);
            y += s.lead;
            s.at(c.details, y, lines[1]);
            amounts();
            y += s.lead;
        } else {
            s.at(c.date, y, date_text(e.day));
            s.at(c.details, y, lines[0]);
            amounts();
            y += s.lead;
        }
        doc.transactions.push_back({e.day.iso(), joined(lines), e.in, e.out});
    }
    s.at(c.details, y, "Closing balance");
    s.right_at(c.balance_r, y, pounds(balance, false));
    doc.closing_balance = balance;
    doc.layout = layout == 3   ? "other bank, reference after the amount line"
                 : layout == 4 ? "other bank, amount on each entry's last line"
                               : "other bank, one line per entry over two pages";
    doc.pdf = std::move(s.pdf);
    return doc;
}

}  // namespace

std::string describe(const GoldenTransaction& t) {
    return fmt::format("{} '{}' in {} out {}", t.date, t.description, t.money_in, t.money_out);
}

UkDocument uk_invoice(int layout, uint32_t seed) {
    Rng rng(seed * 7919u + static_cast<uint32_t>(layout));
    return invoice_layout(layout % INVOICE_LAYOUTS, rng);
}

UkDocument uk_statement(int layout, uint32_t seed) {
    Rng rng(seed * 104729u + static_cast<uint32_t>(layout));
    layout %= STATEMENT_LAYOUTS;
    return layout < 3 ? hsbc_statement(layout, rng) : other_statement(layout, rng);
}

}  // namespace corvane::test
