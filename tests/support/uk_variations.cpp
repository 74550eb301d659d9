#include "support/uk_variations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/pdf_builder.hpp"

namespace corvane::test {
namespace {

using std::chrono::year_month_day;

class Dice {
public:
    explicit Dice(uint32_t seed) {
        std::seed_seq seq{seed, 0x52u, 0xC0FFEEu};
        m_engine.seed(seq);
    }
    int range(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_engine); }
    bool chance(int percent) { return range(1, 100) <= percent; }
    std::string word(std::initializer_list<const char*> words) {
        return *(words.begin() + range(0, static_cast<int>(words.size()) - 1));
    }
    template <class T>
    const T& item(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(range(0, static_cast<int>(items.size()) - 1))];
    }

private:
    std::mt19937_64 m_engine;
};

// ---- type faces and the sheet drawn on ----

// Mean advance widths in ems by kind of character, near enough to place
// right-aligned figures and keep printed texts apart.
struct Face {
    const char* regular;
    const char* bold;
    double digit;
    double upper;
    double lower;
    double space;
    double mark;  // punctuation
};

const std::array<Face, 3> FACES = {{
    {"Helvetica", "Helvetica-Bold", 0.556, 0.68, 0.52, 0.278, 0.3},
    {"Times-Roman", "Times-Bold", 0.5, 0.68, 0.46, 0.25, 0.28},
    {"Courier", "Courier-Bold", 0.6, 0.6, 0.6, 0.6, 0.6},
}};

double ems(const Face& face, std::string_view utf8) {
    double sum = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if ((c & 0xC0) == 0x80)
            continue;  // the rest of a character already counted
        if (c >= '0' && c <= '9')
            sum += face.digit;
        else if (c >= 'A' && c <= 'Z')
            sum += face.upper;
        else if (c >= 'a' && c <= 'z')
            sum += face.lower;
        else if (c == ' ')
            sum += face.space;
        else if (c >= 0x80)
            sum += face.digit;  // "£" and the like
        else
            sum += face.mark;
    }
    return sum;
}

class Sheet {
public:
    Sheet(const Face& face, double size, double left, double right)
        : m_face(face), m_size(size), m_left(left), m_right(right) {
        m_pdf.page();
    }

    double size() const { return m_size; }
    double lead() const { return m_size * 1.45; }
    double left() const { return m_left; }
    double right() const { return m_right; }
    int pages() const { return m_pages; }

    double width(std::string_view text, double scale = 1, bool bold = false) const {
        return ems(m_face, text) * m_size * scale * (bold ? 1.08 : 1.0);
    }
    void put(double x, double y, std::string_view text, double scale = 1, bool bold = false) {
        TextStyle style;
        style.size = m_size * scale;
        style.font = bold ? m_face.bold : m_face.regular;
        m_pdf.text(x, y, text, style);
    }
    void put_right(double x_right, double y, std::string_view text, double scale = 1,
                   bool bold = false) {
        put(x_right - width(text, scale, bold), y, text, scale, bold);
    }
    // A frame round a cell, in thin grey lines.
    void frame(double x0, double top, double x1, double bottom) {
        m_pdf.box(x0, top, x1, bottom, BoxStyle{.grey = 0.6, .fill = false, .stroke = true});
    }
    void picture(double x0, double top, double x1, double bottom, const parser::GreyImage& image) {
        m_pdf.image(x0, top, x1, bottom, image);
    }
    void new_page() {
        m_pdf.page();
        ++m_pages;
    }
    PdfBuilder take() { return std::move(m_pdf); }

private:
    PdfBuilder m_pdf;
    Face m_face;
    double m_size;
    double m_left;
    double m_right;
    int m_pages = 1;
};

// ---- dates and sums as printed ----

year_month_day day_after(const year_month_day& d, int days) {
    return year_month_day{std::chrono::sys_days(d) + std::chrono::days(days)};
}

std::string iso(const year_month_day& d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

const std::array<const char*, 12> MONTH_NAMES = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

std::string ordinal(unsigned day) {
    const unsigned tens = day % 100;
    if (tens >= 11 && tens <= 13)
        return fmt::format("{}th", day);
    switch (day % 10) {
        case 1:
            return fmt::format("{}st", day);
        case 2:
            return fmt::format("{}nd", day);
        case 3:
            return fmt::format("{}rd", day);
        default:
            return fmt::format("{}th", day);
    }
}

constexpr int DATE_FORMS = 8;

std::string printed_date(const year_month_day& d, int form) {
    const unsigned day = static_cast<unsigned>(d.day());
    const unsigned month = static_cast<unsigned>(d.month());
    const int year = static_cast<int>(d.year());
    const std::string name = MONTH_NAMES[month - 1];
    switch (form) {
        case 0:
            return fmt::format("{} {} {}", ordinal(day), name, year);
        case 1:
            return fmt::format("{:02}/{:02}/{}", day, month, year);
        case 2:
            return fmt::format("{} {} {:02}", day, name.substr(0, 3), year % 100);
        case 3:
            return fmt::format("{:02}.{:02}.{}", day, month, year);
        case 4:
            return fmt::format("{} {} {}", day, name, year);
        case 5:
            return fmt::format("{:02}-{}-{}", day, name.substr(0, 3), year);
        case 6:
            return fmt::format("{}/{}/{:02}", day, month, year % 100);
        default: {
            static const std::array<const char*, 7> days = {
                "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
            const std::chrono::weekday weekday{std::chrono::sys_days(d)};
            return fmt::format("{} {} {} {}", days[weekday.c_encoding()], day, name, year);
        }
    }
}

std::string thousands(int64_t whole) {
    std::string digits = std::to_string(whole);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

// How one document writes its sums.
struct MoneyForm {
    // 0 "£1,012.00", 1 "GBP 1,012.00", 2 "1,012.00 GBP", 3 "1,012.00 £",
    // 4 "£ 1,012.00", 5 "£1012.00"
    int sign = 0;
    bool brackets = false;  // a negative sum in brackets, else after a "-"
};

std::string plain_sum(int64_t pence) {
    const int64_t size = pence < 0 ? -pence : pence;
    return fmt::format("{}.{:02}", thousands(size / 100), size % 100);
}

std::string sum(int64_t pence, const MoneyForm& form) {
    const std::string figure = plain_sum(pence);
    std::string shown;
    switch (form.sign) {
        case 1:
            shown = "GBP " + figure;
            break;
        case 2:
            shown = figure + " GBP";
            break;
        case 3:
            shown = figure + " £";
            break;
        case 4:
            shown = "£ " + figure;
            break;
        case 5: {
            const int64_t size = pence < 0 ? -pence : pence;
            shown = fmt::format("£{}.{:02}", size / 100, size % 100);
            break;
        }
        default:
            shown = "£" + figure;
    }
    if (pence >= 0)
        return shown;
    return form.brackets ? "(" + shown + ")" : "-" + shown;
}

// A figure in an items table, with no currency.
std::string bare(int64_t pence) {
    return (pence < 0 ? "-" : "") + plain_sum(pence);
}

std::string stored_sum(int64_t pence) {
    const int64_t size = pence < 0 ? -pence : pence;
    return fmt::format("{}{}.{:02}", pence < 0 ? "-" : "", size / 100, size % 100);
}

// ---- the invoice's content ----

struct Supplier {
    std::string name;
    bool company = true;
    std::vector<std::string> address;
    std::string phone;
    std::string account_name;  // the name on its bank account
};

Supplier make_supplier(Dice& dice) {
    Supplier s;
    s.company = dice.chance(70);
    if (s.company) {
        const std::string stem =
            dice.word({"Harrow & Finch", "Northgate Print", "Kestrel Catering", "Pennine Heating",
                       "Oakfield Joinery", "Tamar IT Solutions", "Calder Valley Signs",
                       "Brook & Lyle", "Ashdown Facilities", "Ribble Electrical Services"});
        s.name = stem + " " + dice.word({"Ltd", "Ltd", "Limited", "LLP"});
        s.account_name = s.name;
    } else {
        const std::string first = dice.word({"Sarah", "Tom", "Priya", "Gareth", "Fiona", "Dev"});
        const std::string last =
            dice.word({"Hughes", "Reid", "Patel", "Morgan", "Walsh", "Okafor"});
        s.name = fmt::format("{} {} {}", first, last,
                             dice.word({"Photography", "Gardening", "Plumbing", "Decorating",
                                        "Bookkeeping", "Tutoring"}));
        // A sole trader's account is in the trader's own name.
        s.account_name = dice.chance(50) ? fmt::format("{} {}", first, last)
                                         : fmt::format("{} {}", first.substr(0, 1), last);
    }
    const std::string street =
        dice.word({"14 Market Street", "Unit 3, Canal Wharf", "The Old Forge, Mill Lane",
                   "27 Albion Road", "2 Station Approach", "Suite 5, Kings Court"});
    const std::string town = dice.word({"Leeds LS1 4AP", "Bristol BS1 5TR", "York YO1 7HH",
                                        "Derby DE1 2QS", "Truro TR1 2HX", "Cardiff CF10 1EP"});
    s.address = {street, town};
    s.phone = fmt::format("Tel: 0{} {:03} {:04}", dice.range(113, 199), dice.range(100, 999),
                          dice.range(0, 9999));
    return s;
}

struct ItemLine {
    std::string what;
    int quantity = 1;
    int64_t unit = 0;  // pence, negative on a credit note
    int rate = 20;
    int64_t net() const { return unit * quantity; }
};

enum class Vat { standard, mixed, reduced, unregistered };

struct Sums {
    std::map<int, int64_t> net_by_rate;
    std::map<int, int64_t> vat_by_rate;
    int64_t net = 0;
    int64_t vat = 0;
    int64_t total = 0;
};

Sums add_up(const std::vector<ItemLine>& items, Vat vat) {
    Sums sums;
    for (const ItemLine& item : items)
        sums.net_by_rate[item.rate] += item.net();
    for (const auto& [rate, net] : sums.net_by_rate) {
        const int64_t size = net < 0 ? -net : net;
        // Half a penny up, on the sum of each rate.
        const int64_t vat_here = vat == Vat::unregistered ? 0 : (size * rate + 50) / 100;
        sums.vat_by_rate[rate] = net < 0 ? -vat_here : vat_here;
        sums.net += net;
        sums.vat += sums.vat_by_rate[rate];
    }
    sums.total = sums.net + sums.vat;
    return sums;
}

std::string iban_of(const std::string& bank_code, const std::string& sort_digits,
                    const std::string& account) {
    const std::string bban = bank_code + sort_digits + account;
    // Check digits: the account part, the country's letters as numbers
    // (G 16, B 11) and "00", taken modulo 97 a digit at a time.
    int rest = 0;
    const auto feed = [&rest](char c) {
        if (c >= 'A' && c <= 'Z') {
            const int n = c - 'A' + 10;
            rest = (rest * 100 + n) % 97;
        } else {
            rest = (rest * 10 + (c - '0')) % 97;
        }
    };
    for (const char c : bban + "GB00")
        feed(c);
    return fmt::format("GB{:02}{}", 98 - rest, bban);
}

std::string in_fours(const std::string& iban) {
    std::string out;
    for (std::size_t i = 0; i < iban.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out += ' ';
        out += iban[i];
    }
    return out;
}

// ---- drawing the invoice ----

struct Labelled {
    std::string label;
    std::string value;
};

// A name drawn as a picture, as a logo is.
parser::GreyImage logo_of(const std::string& name, double width, double height) {
    return text_picture({{8, height * 0.68, name, height * 0.42}}, width, height, 150);
}

// Labels and their values side by side; gives the baseline after them.
// With no gap, each value follows its label after one space.
double beside(Sheet& s, double x, double y, const std::vector<Labelled>& rows, double gap) {
    double label_width = 0;
    for (const Labelled& row : rows)
        label_width = std::max(label_width, s.width(row.label, 1, true));
    for (const Labelled& row : rows) {
        if (gap <= 0) {
            s.put(x, y, row.label + " " + row.value);
        } else {
            s.put(x, y, row.label, 1, true);
            s.put(x + label_width + gap, y, row.value);
        }
        y += s.lead();
    }
    return y;
}

// Labels in a row with each value under its label, each cell as wide as
// its text and the row carried on below when the page is too narrow, in
// frames when boxed; gives the baseline after them.
double above(Sheet& s, double x0, double x1, double y, const std::vector<Labelled>& cells,
             bool boxed) {
    const double pad = 4;
    const double gap = s.size() * 2.5;
    double x = x0;
    for (const Labelled& cell : cells) {
        const double w = std::max(s.width(cell.label, 1, true), s.width(cell.value)) + pad * 2;
        if (x > x0 && x + w > x1) {
            x = x0;
            y += s.lead() * 3;
        }
        if (boxed) {
            s.frame(x, y - s.size() - 3, x + w, y + s.lead() + 4);
            s.frame(x, y - s.size() - 3, x + w, y + 3);
        }
        s.put(x + pad, y, cell.label, 1, true);
        s.put(x + pad, y + s.lead() + 1, cell.value);
        x += w + gap;
    }
    return y + s.lead() * 3;
}

// Splits a line too wide for the page at a ", " or " | " near its middle.
std::vector<std::string> wrapped(const Sheet& s, const std::string& text, double scale) {
    if (s.width(text, scale) <= s.right() - s.left())
        return {text};
    const double middle = static_cast<double>(text.size()) / 2;
    std::size_t best = std::string::npos;
    std::size_t best_length = 0;
    for (const std::string_view separator : {", ", " | "}) {
        for (std::size_t at = text.find(separator); at != std::string::npos;
             at = text.find(separator, at + 1)) {
            if (best == std::string::npos || std::abs(static_cast<double>(at) - middle) <
                                                 std::abs(static_cast<double>(best) - middle)) {
                best = at;
                best_length = separator.size();
            }
        }
    }
    if (best == std::string::npos)
        return {text};
    // A comma stays at the end of its line; a bar goes with the break.
    const std::size_t keep = best_length == 2 ? best + 1 : best;
    return {text.substr(0, keep), text.substr(best + best_length)};
}

double sentence(Sheet& s, double y, const std::string& text, double scale = 0.9) {
    for (const std::string& line : wrapped(s, text, scale)) {
        s.put(s.left(), y, line, scale);
        y += s.lead();
    }
    return y;
}

struct InvoicePlan {
    int face = 0;
    int supplier_at = 0;  // 0 top left, 1 top right, 2 footer only, 3 logo only, 4 centred
    bool credit = false;
    Vat vat = Vat::standard;
    int meta = 0;  // 0 beside, 1 beside with colons, 2 above, 3 boxed, 4 "Label: value"
    int date_form = 0;
    MoneyForm money;
    int totals = 0;  // 0 a block, 1 labels right-aligned, 2 a boxed row, 3 at the left
    int bank = 0;    // 0 a block, 1 a table, 2 a sentence, 3 a line between bars, 4 none
    bool international = false;
    bool long_items = false;
    bool other_dates = false;
    int vat_number_at = 0;  // 0 under the letterhead, 1 in the footer, 2 among the meta
};

std::string plan_words(const InvoicePlan& p) {
    static const std::array<const char*, 5> at = {"supplier top left", "supplier top right",
                                                  "supplier in the footer", "supplier logo only",
                                                  "supplier centred"};
    static const std::array<const char*, 5> meta = {"labels beside", "colon labels beside",
                                                    "labels above", "labels boxed",
                                                    "values right after their labels"};
    static const std::array<const char*, 4> totals = {"totals block", "totals in two columns",
                                                      "totals boxed row", "totals at the left"};
    static const std::array<const char*, 5> bank = {"bank block", "bank table", "bank sentence",
                                                    "bank line with bars", "no bank details"};
    static const std::array<const char*, 4> vat = {"VAT 20%", "VAT several rates", "VAT 5%",
                                                   "not VAT registered"};
    static const std::array<const char*, 3> faces = {"Helvetica", "Times", "Courier"};
    return fmt::format(
        "{}{}, {}, {}, {}, {}, date form {}, sums form {}{}{}, {}", p.credit ? "credit note, " : "",
        at[static_cast<std::size_t>(p.supplier_at)], meta[static_cast<std::size_t>(p.meta)],
        totals[static_cast<std::size_t>(p.totals)], bank[static_cast<std::size_t>(p.bank)],
        vat[static_cast<std::size_t>(p.vat)], p.date_form, p.money.sign,
        p.long_items ? ", two pages" : "", p.other_dates ? ", order dates" : "",
        faces[static_cast<std::size_t>(p.face)]);
}

InvoicePlan plan_invoice(Dice& dice, const Supplier& supplier) {
    InvoicePlan p;
    p.face = dice.range(0, 2);
    p.supplier_at = dice.range(0, 4);
    p.credit = dice.chance(12);
    if (!supplier.company && dice.chance(70))
        p.vat = Vat::unregistered;
    else
        p.vat = dice.chance(25) ? Vat::mixed : dice.chance(8) ? Vat::reduced : Vat::standard;
    p.meta = dice.range(0, 4);
    p.date_form = dice.range(0, DATE_FORMS - 1);
    p.money.sign = dice.chance(50) ? 0 : dice.range(1, 5);
    p.money.brackets = dice.chance(40);
    p.totals = dice.range(0, 3);
    p.bank = p.credit && dice.chance(70) ? 4 : dice.range(0, 3);
    p.international = dice.chance(20);
    p.long_items = dice.chance(15);
    p.other_dates = dice.chance(30);
    p.vat_number_at = dice.range(0, 2);
    return p;
}

std::vector<ItemLine> make_items(Dice& dice, const InvoicePlan& p) {
    static const std::vector<std::string> goods = {"Consultancy, March", "A4 copier paper, 5 reams",
                                                   "Boiler service",     "Window cleaning",
                                                   "Website hosting",    "Catering for 20 guests",
                                                   "Oak shelving units", "Labour",
                                                   "Call-out charge",    "Delivery",
                                                   "Domestic fuel",      "Children's clothing",
                                                   "Printed leaflets",   "Site visit"};
    const int count = p.long_items ? dice.range(36, 48) : dice.range(1, 6);
    std::vector<ItemLine> items;
    for (int i = 0; i < count; ++i) {
        ItemLine item;
        item.what = dice.item(goods);
        item.quantity = dice.range(1, 10);
        item.unit = dice.range(250, 60000) * (p.credit ? -1 : 1);
        switch (p.vat) {
            case Vat::mixed:
                item.rate = i == 0 ? 20 : i == 1 ? 5 : dice.item(std::vector<int>{20, 5, 0});
                break;
            case Vat::reduced:
                item.rate = 5;
                break;
            case Vat::unregistered:
                item.rate = 0;
                break;
            default:
                item.rate = 20;
        }
        items.push_back(item);
    }
    return items;
}

struct ItemsLayout {
    std::array<std::string, 5> heads;
    bool vat_as_sum = false;
};

// The items table, over as many pages as it needs; gives the baseline
// after it.
double draw_items(Sheet& s, const std::vector<ItemLine>& items, const ItemsLayout& layout,
                  bool with_vat, double y, const std::string& running_head) {
    const double amount_r = s.right();
    const double vat_r = amount_r - 75;
    const double unit_r = vat_r - 75;
    const double qty_r = unit_r - 80;
    const auto heads = [&] {
        s.put(s.left(), y, layout.heads[0], 1, true);
        s.put_right(qty_r, y, layout.heads[1], 1, true);
        s.put_right(unit_r, y, layout.heads[2], 1, true);
        if (with_vat)
            s.put_right(vat_r, y, layout.heads[3], 1, true);
        s.put_right(amount_r, y, layout.heads[4], 1, true);
        y += s.lead() * 1.4;
    };
    heads();
    for (const ItemLine& item : items) {
        if (y > 760) {
            s.put_right(s.right(), 815, "Continued on next page", 0.8);
            s.new_page();
            y = 50;
            s.put(s.left(), y, running_head, 0.85);
            y += s.lead() * 2;
            heads();
        }
        s.put(s.left(), y, item.what);
        s.put_right(qty_r, y, std::to_string(item.quantity));
        s.put_right(unit_r, y, bare(item.unit));
        if (with_vat) {
            const int64_t size = item.net() < 0 ? -item.net() : item.net();
            const int64_t vat = (size * item.rate + 50) / 100 * (item.net() < 0 ? -1 : 1);
            s.put_right(vat_r, y, layout.vat_as_sum ? bare(vat) : fmt::format("{}%", item.rate));
        }
        s.put_right(amount_r, y, bare(item.net()));
        y += s.lead();
    }
    return y + s.lead();
}

struct TotalsRow {
    std::string label;
    int64_t pence;
};

double draw_totals(Sheet& s, const std::vector<TotalsRow>& rows, int arrangement,
                   const MoneyForm& money, double y) {
    if (arrangement == 2) {
        // Headings in frames, each sum in the frame under its heading, the
        // row ending at the right margin.
        std::vector<double> widths;
        double all = 0;
        for (const TotalsRow& row : rows) {
            widths.push_back(std::max(s.width(row.label, 1, true), s.width(sum(row.pence, money))) +
                             12);
            all += widths.back() + 3;
        }
        double x = s.right() - all;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            s.frame(x, y - s.size() - 3, x + widths[i], y + 3);
            s.frame(x, y + 3, x + widths[i], y + s.lead() + 5);
            s.put(x + 4, y, rows[i].label, 1, true);
            s.put(x + 4, y + s.lead() + 1, sum(rows[i].pence, money));
            x += widths[i] + 3;
        }
        return y + s.lead() * 3;
    }
    double widest = 0;
    for (const TotalsRow& row : rows)
        widest = std::max(widest, s.width(row.label, 1, true));
    for (const TotalsRow& row : rows) {
        const bool last = &row == &rows.back();
        if (arrangement == 3) {
            s.put(s.left(), y, row.label, 1, last);
            s.put_right(s.left() + widest + 150, y, sum(row.pence, money), 1, last);
        } else {
            if (arrangement == 1)
                s.put_right(s.right() - 110, y, row.label, 1, last);
            else
                s.put(s.right() - 110 - widest - 20, y, row.label, 1, last);
            s.put_right(s.right(), y, sum(row.pence, money), 1, last);
        }
        y += s.lead();
    }
    return y + s.lead();
}

// A VAT analysis at the left, on the totals' own lines.
void draw_vat_analysis(Sheet& s, const Sums& sums, const MoneyForm& money, double y) {
    const double net_r = s.left() + 150;
    const double vat_r = s.left() + 230;
    s.put(s.left(), y, "Rate", 1, true);
    s.put_right(net_r, y, "Net", 1, true);
    s.put_right(vat_r, y, "VAT", 1, true);
    y += s.lead();
    for (const auto& [rate, net] : sums.net_by_rate) {
        s.put(s.left(), y, fmt::format("{}%", rate));
        s.put_right(net_r, y, sum(net, money));
        s.put_right(vat_r, y, sum(sums.vat_by_rate.at(rate), money));
        y += s.lead();
    }
}

}  // namespace

UkDocument varied_invoice(uint32_t seed) {
    Dice dice(seed);
    const Supplier supplier = make_supplier(dice);
    const InvoicePlan plan = plan_invoice(dice, supplier);
    const bool registered = plan.vat != Vat::unregistered;
    const std::vector<ItemLine> items = make_items(dice, plan);
    const Sums sums = add_up(items, plan.vat);
    const Face& face = FACES[static_cast<std::size_t>(plan.face)];
    Sheet s(face, 8.5 + 0.5 * dice.range(0, 4), dice.range(36, 58), 595 - dice.range(36, 58));

    const int serial = dice.range(1, 9999);
    const std::string number =
        plan.credit ? dice.item(std::vector<std::string>{fmt::format("CN-{:04}", serial),
                                                         fmt::format("CR{}", 1000 + serial)})
                    : dice.item(std::vector<std::string>{
                          fmt::format("INV-2026-{:04}", serial),
                          fmt::format("SI-{}", 10000 + serial), fmt::format("{}", 10000 + serial),
                          fmt::format("2026/{:04}", serial), fmt::format("INV{:05}", serial),
                          fmt::format("A{}", 1000 + serial)});
    const year_month_day issued{std::chrono::year(2026),
                                std::chrono::month(static_cast<unsigned>(dice.range(1, 12))),
                                std::chrono::day(static_cast<unsigned>(dice.range(1, 28)))};
    const int terms = dice.item(std::vector<int>{7, 14, 30});
    const year_month_day due = day_after(issued, terms);
    const bool due_shown = !plan.credit && dice.chance(75);
    const std::string vat_number =
        registered ? dice.item(std::vector<std::string>{
                         fmt::format("GB {:03} {:04} {:02}", dice.range(100, 999),
                                     dice.range(1000, 9999), dice.range(10, 99)),
                         fmt::format("GB{:03}{:04}{:02}", dice.range(100, 999),
                                     dice.range(1000, 9999), dice.range(10, 99)),
                         fmt::format("{:03} {:04} {:02}", dice.range(100, 999),
                                     dice.range(1000, 9999), dice.range(10, 99))})
                   : "";
    const std::string sort_code =
        fmt::format("{:02}-{:02}-{:02}", dice.range(10, 89), dice.range(0, 99), dice.range(0, 99));
    const std::string sort_digits =
        sort_code.substr(0, 2) + sort_code.substr(3, 2) + sort_code.substr(6, 2);
    const std::string account = fmt::format("{:08}", dice.range(10000000, 99999999));
    struct Bank {
        const char* name;
        const char* code;
        const char* bic;
    };
    static const std::vector<Bank> banks = {{"NatWest", "NWBK", "NWBKGB2L"},
                                            {"Barclays", "BARC", "BARCGB22"},
                                            {"HSBC UK", "HBUK", "HBUKGB4B"},
                                            {"Lloyds Bank", "LOYD", "LOYDGB21"},
                                            {"Starling Bank", "SRLG", "SRLGGB2L"}};
    const Bank& bank = dice.item(banks);
    const std::string iban = iban_of(bank.code, sort_digits, account);
    const std::string customer =
        dice.word({"Brightwater Cafe Ltd", "Mill Lane Dental Practice", "Castle Street Bakery",
                   "Redbrook Primary School", "Mr & Mrs D Lawson", "Hollins & Co Accountants"});

    std::map<std::string, std::string> golden = {{"invoice_number", number},
                                                 {"invoice_date", iso(issued)},
                                                 {"due_date", due_shown ? iso(due) : ""},
                                                 {"supplier", supplier.name},
                                                 {"vat_number", vat_number},
                                                 {"net", ""},
                                                 {"vat", registered ? stored_sum(sums.vat) : ""},
                                                 {"total", stored_sum(sums.total)},
                                                 {"payee", ""},
                                                 {"sort_code", ""},
                                                 {"account_number", ""},
                                                 {"iban", ""},
                                                 {"bic", ""}};

    // ---- the top of the page: letterhead, title, meta ----
    const double top = dice.range(40, 58);
    double y_left = top;  // the next free baseline on each side
    double y_right = top;
    const std::string title =
        plan.credit ? dice.word({"CREDIT NOTE", "Credit Note"})
        : registered
            ? dice.word({"INVOICE", "TAX INVOICE", "Invoice", "SALES INVOICE", "VAT INVOICE"})
            : dice.word({"INVOICE", "Invoice"});
    const double title_scale = 1.5 + 0.1 * dice.range(0, 5);
    std::vector<std::string> letterhead = supplier.address;
    if (dice.chance(50))
        letterhead.push_back(supplier.phone);
    if (registered && plan.vat_number_at == 0)
        letterhead.push_back(dice.word({"VAT Reg No: ", "VAT No. ", "VAT registration number "}) +
                             vat_number);
    const double name_scale = 1.3 + 0.1 * dice.range(0, 4);
    bool address_under_logo = false;
    const auto draw_letterhead = [&](double x, double& y, bool to_right) {
        const auto at = [&](const std::string& text, double scale, bool bold) {
            if (to_right)
                s.put_right(s.right(), y, text, scale, bold);
            else
                s.put(x, y, text, scale, bold);
        };
        at(supplier.name, name_scale, true);
        y += s.lead() * name_scale;
        for (const std::string& line : letterhead) {
            at(line, 0.9, false);
            y += s.lead() * 0.95;
        }
    };
    switch (plan.supplier_at) {
        case 0:
            draw_letterhead(s.left(), y_left, false);
            s.put_right(s.right(), top + 4, title, title_scale, true);
            y_right = top + s.lead() * 2.4;
            break;
        case 1:
            draw_letterhead(s.right(), y_right, true);
            s.put(s.left(), top + 4, title, title_scale, true);
            y_left = top + s.lead() * 2.4;
            break;
        case 2:
            s.put(s.left(), top + 4, title, title_scale, true);
            y_left = top + s.lead() * 2.4;
            break;
        case 4: {
            // The letterhead across the middle, the title under it.
            const double middle = (s.left() + s.right()) / 2;
            s.put(middle - s.width(supplier.name, name_scale, true) / 2, top, supplier.name,
                  name_scale, true);
            double y = top + s.lead() * name_scale;
            for (const std::string& line : letterhead) {
                s.put(middle - s.width(line, 0.9) / 2, y, line, 0.9);
                y += s.lead() * 0.95;
            }
            y += s.lead();
            s.put(s.left(), y + 4, title, title_scale, true);
            y_left = y + s.lead() * 2.4;
            y_right = y;
            break;
        }
        default: {
            const double w = dice.range(150, 220);
            const double h = dice.range(34, 50);
            s.picture(s.left(), top - 12, s.left() + w, top - 12 + h, logo_of(supplier.name, w, h));
            y_left = top - 12 + h + s.lead();
            address_under_logo = dice.chance(60);
            if (address_under_logo) {
                for (const std::string& line : letterhead) {
                    s.put(s.left(), y_left, line, 0.9);
                    y_left += s.lead() * 0.95;
                }
            }
            s.put_right(s.right(), top + 4, title, title_scale, true);
            y_right = top + s.lead() * 2.4;
        }
    }

    // The labels of the document's own details.
    const bool colons = plan.meta == 1 || plan.meta == 4 || dice.chance(25);
    const auto with_colon = [&](std::string label) { return colons ? label + ":" : label; };
    std::vector<Labelled> meta;
    if (plan.credit) {
        meta.push_back(
            {with_colon(dice.word({"Credit note number", "Credit note no.", "Credit note No"})),
             number});
        meta.push_back({with_colon(dice.word({"Credit note date", "Date"})),
                        printed_date(issued, plan.date_form)});
        meta.push_back(
            {with_colon("Original invoice"), fmt::format("INV-2026-{:04}", dice.range(1, 9999))});
    } else {
        const bool our_ref = dice.chance(6);
        meta.push_back({with_colon(our_ref ? std::string("Our ref")
                                           : dice.word({"Invoice number", "Invoice No.",
                                                        "Invoice no", "Inv No.", "Invoice #",
                                                        "Invoice ref", "Invoice Number"})),
                        number});
        if (plan.other_dates)
            meta.push_back({with_colon(dice.word({"Order date", "Delivery date"})),
                            printed_date(day_after(issued, -dice.range(2, 9)), plan.date_form)});
        meta.push_back({with_colon(dice.word({"Invoice date", "Date", "Tax point", "Date of issue",
                                              "Invoice Date", "Issue date"})),
                        printed_date(issued, plan.date_form)});
        if (due_shown)
            meta.push_back({with_colon(dice.word({"Due date", "Payment due", "Due by", "Pay by",
                                                  "Payment due date"})),
                            printed_date(due, plan.date_form)});
    }
    if (dice.chance(35))
        meta.push_back({with_colon(dice.word({"Your ref", "PO number", "Order no"})),
                        fmt::format("PO-{}", dice.range(1000, 9999))});
    if (dice.chance(25))
        meta.push_back(
            {with_colon(dice.word({"Customer no", "Account"})),
             fmt::format("{}{:03}", dice.word({"BRI", "MLD", "CSB", "RPS"}), dice.range(1, 400))});
    if (registered && plan.vat_number_at == 2)
        meta.push_back({with_colon("VAT No"), vat_number});

    double y_after_top = std::max(y_left, y_right);
    double y = 0;
    if (plan.meta <= 1 || plan.meta == 4) {
        const double gap = plan.meta == 4   ? 0
                           : plan.meta == 1 ? dice.range(40, 70)
                                            : s.size() * 2.2;
        if (plan.supplier_at == 1) {
            y_left = beside(s, s.left(), y_left + s.lead() * 0.5, meta, gap);
        } else {
            // Far enough left for the longest label and value to fit.
            double label_width = 0;
            double value_width = 0;
            for (const Labelled& row : meta) {
                label_width = std::max(label_width, s.width(row.label, 1, true));
                value_width = std::max(value_width, s.width(row.value) + s.size());
            }
            const double x = std::min(s.right() - 250, s.right() - label_width - gap - value_width);
            y_right = beside(s, x, y_right + s.lead() * 0.5, meta, gap);
        }
        y_after_top = std::max(y_left, y_right);
        y = y_after_top + s.lead();
    } else {
        y = above(s, s.left(), s.right(), y_after_top + s.lead() * 1.5, meta, plan.meta == 3);
    }

    // The customer.
    s.put(s.left(), y, dice.word({"Invoice to", "Bill to", "To:", "Customer", "Invoice address"}),
          1, true);
    y += s.lead();
    s.put(s.left(), y, customer);
    y += s.lead();
    s.put(s.left(), y, fmt::format("{} High Street", dice.range(1, 99)));
    y += s.lead() * 2.5;

    // ---- items and totals ----
    ItemsLayout items_layout;
    items_layout.heads = dice.item(std::vector<std::array<std::string, 5>>{
        {"Description", "Qty", "Unit price", "VAT", "Amount"},
        {"Item", "Quantity", "Price", "VAT rate", "Net"},
        {"Details", "Qty", "Rate", "VAT", "Total"},
        {"Description", "Hours", "Rate", "VAT %", "Amount (£)"}});
    items_layout.vat_as_sum = items_layout.heads[3] == "VAT" && dice.chance(50);
    y = draw_items(s, items, items_layout, registered, y,
                   fmt::format("{}   {}   page {}", supplier.name, number, 2));

    std::vector<TotalsRow> rows;
    const bool net_shown = registered || dice.chance(40);
    if (net_shown) {
        rows.push_back({registered ? dice.word({"Subtotal", "Sub total", "Net total", "Net",
                                                "Goods", "Total net", "Subtotal (excl. VAT)",
                                                "Total excl. VAT", "Net amount"})
                                   : dice.word({"Subtotal", "Sub total"}),
                        sums.net});
        golden["net"] = stored_sum(sums.net);
    }
    if (registered) {
        if (plan.vat == Vat::mixed && plan.totals != 2) {
            for (const auto& [rate, vat] : sums.vat_by_rate)
                rows.push_back({fmt::format("VAT @ {}%", rate), vat});
            rows.push_back({dice.word({"Total VAT", "VAT total"}), sums.vat});
        } else if (plan.totals == 2) {
            rows.push_back({dice.word({"VAT", "Total VAT"}), sums.vat});
        } else {
            const int rate = plan.vat == Vat::reduced ? 5 : 20;
            rows.push_back(
                {fmt::format(fmt::runtime(dice.word({"VAT @ {}%", "VAT at {}%", "VAT ({}%)", "VAT",
                                                     "VAT at {}% on {}"})),
                             rate, sum(sums.net, plan.money)),
                 sums.vat});
        }
    }
    if (plan.credit)
        rows.push_back({dice.word({"Total credit", "Credit total", "Total"}), sums.total});
    else
        rows.push_back(
            {plan.totals == 2 ? dice.word({"Total", "Amount due", "Total due"})
             : registered
                 ? dice.word({"Total", "Total due", "Amount due", "Balance due", "Total payable",
                              "Invoice total", "Total (incl. VAT)", "Total inc VAT",
                              "Amount payable"})
                 : dice.word({"Total", "Total due", "Amount due", "Balance due", "Total payable"}),
             sums.total});
    if (y > 700) {
        s.new_page();
        y = 60;
    }
    if (plan.vat == Vat::mixed && plan.totals <= 1 && dice.chance(60))
        draw_vat_analysis(s, sums, plan.money, y);
    y = draw_totals(s, rows, plan.totals, plan.money, y) + s.lead() * 0.5;
    if (!registered && dice.chance(60)) {
        s.put(s.left(), y,
              dice.word({"Not registered for VAT.", "No VAT is charged: not VAT registered."}),
              0.9);
        y += s.lead() * 1.5;
    }

    // ---- how to pay ----
    if (plan.bank != 4) {
        if (y > 700) {
            s.new_page();
            y = 60;
        }
        golden["sort_code"] = sort_digits;
        golden["account_number"] = account;
        golden["payee"] = supplier.account_name;
        const std::string name_label =
            dice.word({"Account name", "Account name", "Payee", "Account holder"});
        const std::string sort_label = dice.word({"Sort code", "Sort Code", "Sort-code"});
        const std::string account_label =
            dice.word({"Account number", "Account No.", "Account no", "Acc no"});
        std::vector<Labelled> details = {{"Bank", bank.name},
                                         {name_label, supplier.account_name},
                                         {sort_label, sort_code},
                                         {account_label, account}};
        if (plan.international) {
            details.push_back({"IBAN", in_fours(iban)});
            details.push_back({dice.word({"BIC", "SWIFT", "SWIFT/BIC"}), bank.bic});
            golden["iban"] = iban;
            golden["bic"] = bank.bic;
        }
        const std::string heading = dice.word({"Bank details", "Payment details", "How to pay"});
        switch (plan.bank) {
            case 0:
                s.put(s.left(), y, heading, 1, true);
                y = beside(s, s.left(), y + s.lead(), details, s.size() * 2.5) + s.lead();
                break;
            case 1:
                s.put(s.left(), y, heading, 1, true);
                y = above(s, s.left(), s.right(), y + s.lead() * 1.6, details, dice.chance(50));
                break;
            case 2: {
                std::string text;
                if (dice.chance(50)) {
                    text = fmt::format(
                        "Please pay by bank transfer to {}, sort code {}, account number {}",
                        supplier.account_name, sort_code, account);
                    // No label names the payee in this sentence.
                    golden["payee"] = "";
                } else {
                    text = fmt::format("Please make payment to {}: {}, {}: {}, {}: {}", name_label,
                                       supplier.account_name, sort_label, sort_code, account_label,
                                       account);
                }
                if (plan.international) {
                    text += fmt::format(", IBAN {}, BIC {}", in_fours(iban), bank.bic);
                }
                y = sentence(s, y, text + ".") + s.lead() * 0.5;
                break;
            }
            default: {
                std::string text;
                for (const Labelled& d : details)
                    text += (text.empty() ? "" : " | ") + d.label + ": " + d.value;
                y = sentence(s, y, text, 0.85) + s.lead() * 0.5;
            }
        }
        if (dice.chance(50))
            y = sentence(s, y, fmt::format("Please quote {} as your reference.", number));
    } else {
        y = sentence(s, y, "This credit has been applied to your account.");
    }
    if (!due_shown && !plan.credit)
        sentence(s, y, fmt::format("Payment terms: {} days from the invoice date.", terms));

    // ---- the footer ----
    std::vector<std::string> footer;
    // A logo may be the only place the name is given at all.
    const bool name_elsewhere = plan.supplier_at == 2 || (plan.supplier_at == 3 && dice.chance(50));
    const std::string company_no = fmt::format("{:08}", dice.range(1000000, 13999999));
    if (supplier.company) {
        if (name_elsewhere || dice.chance(40)) {
            switch (dice.range(0, 2)) {
                case 0:
                    footer.push_back(fmt::format("{} is registered in England and Wales No. {}.",
                                                 supplier.name, company_no));
                    break;
                case 1:
                    footer.push_back(
                        fmt::format("{}. Registered in England and Wales, company no. {}.",
                                    supplier.name, company_no));
                    break;
                default:
                    footer.push_back(fmt::format("{} · Registered office: {} · Company no. {}",
                                                 supplier.name, supplier.address[0], company_no));
            }
        } else {
            footer.push_back(fmt::format("Registered in England and Wales No. {}.", company_no));
        }
    } else if (name_elsewhere) {
        footer.push_back(
            fmt::format("{} · {}, {}", supplier.name, supplier.address[0], supplier.address[1]));
    } else {
        footer.push_back("Thank you for your business.");
    }
    // The law asks for the number: where the letterhead is not printed,
    // the footer gives it.
    const bool letterhead_printed = plan.supplier_at <= 1 || plan.supplier_at == 4 ||
                                    (plan.supplier_at == 3 && address_under_logo);
    if (registered && (plan.vat_number_at == 1 || (plan.vat_number_at == 0 && !letterhead_printed)))
        footer.push_back(fmt::format("VAT registration number {}", vat_number));
    double fy = 812 - s.lead() * static_cast<double>(footer.size());
    for (const std::string& line : footer) {
        s.put(s.left(), fy, line, 0.8);
        fy += s.lead() * 0.9;
    }

    UkDocument doc;
    doc.layout = plan_words(plan);
    doc.template_name = INVOICE_SAMPLE;
    doc.fields = std::move(golden);
    doc.pdf = s.take();
    return doc;
}

UkDocument varied_statement(uint32_t seed) {
    Dice dice(seed ^ 0x5A7E0000u);
    const Face& face = FACES[static_cast<std::size_t>(dice.range(0, 2))];
    Sheet s(face, 8.5 + 0.5 * dice.range(0, 3), dice.range(36, 56), 595 - dice.range(36, 56));
    UkDocument doc;
    doc.template_name = ANY_BANK_SAMPLE;
    const std::string bank =
        dice.word({"Northgate Bank", "Pennine Building Society", "Fellside Bank plc",
                   "Marlow Mutual", "Cairn Savings Bank"});
    const std::string holder = dice.word({"Mr J Smith", "Mrs A Kaur", "Brightwater Cafe Ltd",
                                          "Dr R Evans", "Mill Lane Dental Practice"});
    const int month = dice.range(1, 11);
    const std::string month_name = MONTH_NAMES[static_cast<std::size_t>(month - 1)];
    const std::string sort_code = fmt::format("{:02}-{:02}-{:02}", dice.range(10, 89),
                                              dice.range(10, 99), dice.range(10, 99));
    const std::string account = fmt::format("{:08}", dice.range(10000000, 99999999));
    doc.sort_code = sort_code;
    doc.last_four = account.substr(4);

    double y = dice.range(40, 56);
    s.put(s.left(), y, bank, 1.4, true);
    s.put_right(s.right(), y,
                dice.word({"Current account statement", "Statement of account",
                           "Business current account statement"}),
                0.9);
    y += s.lead() * 2;
    const int name_form = dice.range(0, 2);
    const std::string name_label =
        name_form == 0 ? dice.word({"Account name", "Account name:"})
                       : dice.word({"Account holder", "Account holder:", "Account holders"});
    const int details_form = dice.range(0, 2);
    if (name_form == 2) {
        // The holder's name and address as on a letter, with no label.
        s.put(s.left(), y, holder);
        s.put(s.left(), y + s.lead(), fmt::format("{} Church Road", dice.range(1, 99)));
        s.put(s.left(), y + s.lead() * 2, "Leeds LS6 2AB");
        y += s.lead() * 4;
        doc.fields["account_name"] = holder;
    } else {
        doc.fields["account_name"] = holder;
    }
    if (details_form == 0) {
        if (name_form != 2) {
            s.put(s.left(), y, fmt::format("{}  {}", name_label, holder));
            y += s.lead();
        }
        s.put(s.left(), y,
              fmt::format("{} {}    {} {}", dice.word({"Sort code", "Sort Code:", "Sortcode"}),
                          sort_code, dice.word({"Account number", "Account No.", "Account no:"}),
                          account));
        y += s.lead();
    } else if (details_form == 1) {
        std::vector<Labelled> cells;
        if (name_form != 2)
            cells.push_back({name_label, holder});
        cells.push_back({"Sort code", sort_code});
        cells.push_back({"Account number", account});
        y = above(s, s.left(), s.right() - 150, y, cells, dice.chance(50)) - s.lead();
    } else {
        if (name_form != 2) {
            s.put(s.left(), y, fmt::format("{} {}", name_label, holder));
            y += s.lead();
        }
        s.put(s.left(), y, fmt::format("Sort code {} | Account number {}", sort_code, account));
        y += s.lead();
    }
    s.put(s.left(), y,
          fmt::format("{} 1 {} 2026 to {} {} 2026",
                      dice.word({"Statement period", "Period:", "Statement date range"}),
                      month_name, 28, month_name));
    y += s.lead() * 2;

    // The table.
    const std::array<std::string, 5> heads = dice.item(std::vector<std::array<std::string, 5>>{
        {"Date", "Description", "Money out", "Money in", "Balance"},
        {"Date", "Details", "Paid out", "Paid in", "Balance"},
        {"Date", "Transaction", "Withdrawals", "Deposits", "Balance"},
        {"Date", "Description", "Debit", "Credit", "Balance"}});
    const double date_x = s.left();
    const double what_x = s.left() + 72;
    const double out_r = s.right() - 150;
    const double in_r = s.right() - 80;
    const double balance_r = s.right();
    const int date_form = dice.range(0, 2);
    const auto date_text = [&](int day) {
        const year_month_day d{std::chrono::year(2026),
                               std::chrono::month(static_cast<unsigned>(month)),
                               std::chrono::day(static_cast<unsigned>(day))};
        switch (date_form) {
            case 0:
                return fmt::format("{} {}", day, month_name.substr(0, 3));
            case 1:
                return fmt::format("{:02}/{:02}/2026", day, month);
            default:
                return printed_date(d, 2);
        }
    };
    const bool pounds_shown = dice.chance(30);
    const auto figure = [&](int64_t pence) {
        return pounds_shown ? "£" + plain_sum(pence) : plain_sum(pence);
    };
    const auto heading_row = [&] {
        s.put(date_x, y, heads[0], 1, true);
        s.put(what_x, y, heads[1], 1, true);
        s.put_right(out_r, y, heads[2], 1, true);
        s.put_right(in_r, y, heads[3], 1, true);
        s.put_right(balance_r, y, heads[4], 1, true);
        y += s.lead() * 1.4;
    };
    heading_row();
    int64_t balance = dice.range(20000, 500000);
    doc.opening_balance = balance;
    s.put(what_x, y, dice.word({"Opening balance", "Balance brought forward"}));
    s.put_right(balance_r, y, figure(balance));
    y += s.lead();
    const int count = dice.range(6, 34);
    int day = 1;
    static const std::vector<std::string> payees = {"CARD PAYMENT TESCO STORES",
                                                    "DD BRITISH GAS",
                                                    "SO RENT MILL LANE",
                                                    "BACS ACME PAYROLL",
                                                    "CARD PAYMENT SHELL",
                                                    "FPI J SMITH",
                                                    "DD COUNCIL TAX",
                                                    "CHQ 100234",
                                                    "TFR SAVINGS"};
    for (int i = 0; i < count; ++i) {
        if (dice.chance(60))
            day = std::min(28, day + dice.range(1, 2));
        if (y > 770) {
            s.put(what_x, y, "Balance carried forward");
            s.put_right(balance_r, y, figure(balance));
            s.new_page();
            y = 60;
            s.put(s.left(), y, bank, 1.2, true);
            y += s.lead() * 2;
            heading_row();
            s.put(what_x, y, "Balance brought forward");
            s.put_right(balance_r, y, figure(balance));
            y += s.lead();
        }
        const std::string what = dice.item(payees);
        const bool incoming = what.rfind("BACS", 0) == 0 || what.rfind("FPI", 0) == 0;
        const int64_t amount = incoming ? dice.range(5000, 300000) : dice.range(150, 40000);
        balance += incoming ? amount : -amount;
        s.put(date_x, y, date_text(day));
        s.put(what_x, y, what);
        s.put_right(incoming ? in_r : out_r, y, figure(amount));
        s.put_right(balance_r, y, figure(balance));
        y += s.lead();
        doc.transactions.push_back(
            {iso(year_month_day{std::chrono::year(2026),
                                std::chrono::month(static_cast<unsigned>(month)),
                                std::chrono::day(static_cast<unsigned>(day))}),
             what, incoming ? amount : 0, incoming ? 0 : amount});
    }
    s.put(what_x, y, dice.word({"Closing balance", "Balance carried forward"}));
    s.put_right(balance_r, y, figure(balance));
    doc.closing_balance = balance;
    doc.layout =
        fmt::format("statement: name form {}, details form {}, headings '{}', date form {}, {}",
                    name_form, details_form, heads[1], date_form, face.regular);
    doc.pdf = s.take();
    return doc;
}

}  // namespace corvane::test
