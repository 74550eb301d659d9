// Writes the demo's PDFs into one folder: 20 invoices that the sample
// invoice template reads (bank details included), 2 bank statements that
// the sample statement template reads, and one damaged file. The same seed
// gives the same documents every time; files already there are left alone.
//
//   corvane_demo_pdfs FOLDER

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/pdf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::test::PdfBuilder;
using corvane::test::TextStyle;

constexpr unsigned SEED = 20261026;

struct Supplier {
    const char* name;
    const char* vat;
    const char* sort_code;  // pairs that pass the UK modulus check
    const char* account;
};

const std::vector<Supplier> SUPPLIERS{
    {"Harbour Stationery Ltd", "GB 123 4567 89", "08-99-99", "66374958"},
    {"Northfield Cleaning Services", "GB 284 1934 52", "10-79-99", "88837491"},
    {"Kestrel IT Support Ltd", "GB 301 7725 18", "20-29-59", "63748472"},
    {"Millbrook Catering", "GB 455 0921 37", "87-14-27", "46238510"},
    {"Ashdown Print & Design", "GB 612 3380 04", "82-00-00", "73688637"},
};

std::string pounds(long long pence) {
    std::string whole = std::to_string(pence / 100);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0)
            grouped += ',';
        grouped += whole[i];
    }
    return fmt::format("{}.{:02}", grouped, pence % 100);
}

// Courier is fixed-width, so right-aligned figures can be placed exactly.
const TextStyle MONO{10, "Courier"};
double right_edge(double edge, const std::string& text) {
    return edge - 0.6 * MONO.size * static_cast<double>(text.size());
}

void write_invoice(const fs::path& path, int number, std::mt19937& random) {
    const Supplier& s = SUPPLIERS[static_cast<std::size_t>(number - 1) % SUPPLIERS.size()];
    std::uniform_int_distribution<long long> net_pence(4500, 185000);
    std::uniform_int_distribution<int> day(1, 28);
    const long long net = net_pence(random);
    const long long vat = (net * 20 + 50) / 100;
    const int d = day(random);
    const int month = 9 + number % 2;

    PdfBuilder pdf;
    pdf.page();
    pdf.text(40, 60, s.name, {16, "Helvetica-Bold"});
    pdf.text(40, 78, "Unit 4, Riverside Park, Leeds LS1 4AB");
    pdf.text(360, 60, "INVOICE", {18, "Helvetica-Bold"});
    pdf.text(360, 140, fmt::format("Invoice number: INV-{}", 2400 + number));
    pdf.text(360, 158, fmt::format("Invoice date: {:02}/{:02}/2026", d, month));
    pdf.text(360, 176, fmt::format("Due date: {:02}/{:02}/2026", d, month + 1));
    pdf.text(40, 140, "Bill to: Brightwater Dental Practice");
    pdf.text(40, 158, "12 High Street, Harrogate HG1 1AA");
    pdf.text(40, 240, "Description");
    pdf.text(420, 240, "Amount");
    pdf.text(40, 262, "Services for the month, as agreed");
    pdf.text(420, 262, pounds(net));
    pdf.text(300, 320, "Subtotal");
    pdf.text(420, 320, pounds(net));
    pdf.text(300, 338, "VAT at 20%");
    pdf.text(420, 338, pounds(vat));
    pdf.text(300, 356, "Total due", {12, "Helvetica-Bold"});
    pdf.text(420, 356, pounds(net + vat), {12, "Helvetica-Bold"});
    pdf.text(40, 440, "Please pay by bank transfer to:");
    pdf.text(40, 460, fmt::format("Account name: {}", s.name));
    pdf.text(40, 478, fmt::format("Sort code: {}", s.sort_code));
    pdf.text(40, 496, fmt::format("Account number: {}", s.account));
    pdf.text(40, 540, fmt::format("VAT number: {}", s.vat));
    pdf.save(path);
}

void write_statement(const fs::path& path, int month, std::mt19937& random) {
    static const char* const PAYEES[] = {"CARD PAYMENT TESCO",  "DIRECT DEBIT BT",
                                         "TRANSFER HARBOUR",    "CARD PAYMENT SHELL",
                                         "STANDING ORDER RENT", "BANK CHARGES"};
    std::uniform_int_distribution<long long> out_pence(500, 60000);
    std::uniform_int_distribution<long long> in_pence(20000, 250000);
    std::uniform_int_distribution<int> coin(0, 3);
    const char* month_name = month == 9 ? "Sep" : "Oct";

    PdfBuilder pdf;
    pdf.page();
    pdf.text(40, 50, "Northern Counties Bank", {16, "Helvetica-Bold"});
    pdf.text(40, 80,
             fmt::format("Your statement 01 {} 2026 to {} {} 2026", month_name,
                         month == 9 ? 30 : 31, month_name));
    pdf.text(40, 98, "Account name Brightwater Dental Practice");
    pdf.text(40, 116, "Sort code 40-12-76   Account number 41098523");

    double y = 160;
    pdf.text(40, y, "Date", MONO);
    pdf.text(110, y, "Description", MONO);
    pdf.text(right_edge(390, "Paid out"), y, "Paid out", MONO);
    pdf.text(right_edge(460, "Paid in"), y, "Paid in", MONO);
    pdf.text(right_edge(540, "Balance"), y, "Balance", MONO);
    long long balance = month == 9 ? 523412 : 0;
    std::uniform_int_distribution<long long> opening(300000, 700000);
    if (month != 9)
        balance = opening(random);
    y += 18;
    pdf.text(110, y, "Opening balance", MONO);
    pdf.text(right_edge(540, pounds(balance)), y, pounds(balance), MONO);
    for (int i = 0; i < 8; ++i) {
        y += 18;
        const bool money_in = coin(random) == 0;
        const long long amount = money_in ? in_pence(random) : out_pence(random);
        balance += money_in ? amount : -amount;
        const std::string date = fmt::format("{:02} {}", 2 + i * 3, month_name);
        const std::string what = money_in ? "BACS CREDIT PATIENT FEES" : PAYEES[i % 6];
        pdf.text(40, y, date, MONO);
        pdf.text(110, y, what, MONO);
        const std::string figure = pounds(amount);
        pdf.text(right_edge(money_in ? 460 : 390, figure), y, figure, MONO);
        pdf.text(right_edge(540, pounds(balance)), y, pounds(balance), MONO);
    }
    y += 18;
    pdf.text(110, y, "Closing balance", MONO);
    pdf.text(right_edge(540, pounds(balance)), y, pounds(balance), MONO);
    pdf.save(path);
}

// A PDF cut off part-way, as a broken download leaves it.
void write_damaged(const fs::path& path) {
    PdfBuilder pdf;
    pdf.page().text(40, 60, "Invoice number: INV-9999");
    std::string bytes = pdf.bytes();
    corvane::test::write_bytes(path, bytes.substr(0, bytes.size() / 3));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane_demo_pdfs FOLDER\n");
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    std::mt19937 random(SEED);
    int written = 0;
    auto make = [&](const std::string& name, auto&& write) {
        // Every document draws from the generator whether or not it is
        // written, so each keeps its figures when others already exist.
        const fs::path path = folder / name;
        if (fs::exists(path)) {
            fs::path scratch = folder / ("." + name + ".unused");
            write(scratch);
            fs::remove(scratch);
            return;
        }
        write(path);
        ++written;
    };
    for (int n = 1; n <= 20; ++n)
        make(fmt::format("invoice-{:02}.pdf", n),
             [&](const fs::path& p) { write_invoice(p, n, random); });
    make("statement-2026-09.pdf", [&](const fs::path& p) { write_statement(p, 9, random); });
    make("statement-2026-10.pdf", [&](const fs::path& p) { write_statement(p, 10, random); });
    make("damaged.pdf", [](const fs::path& p) { write_damaged(p); });
    std::printf("Demo PDFs in %s (%d new).\n", folder.c_str(), written);
    return 0;
}
