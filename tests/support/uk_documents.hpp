#pragma once
// Invoices and bank statements laid out as UK businesses and banks
// commonly lay them out, made as real PDFs from a seed, with the values a
// person reads off each kept beside it. The seed varies the figures,
// names, font, size, margins and column places; the layout number picks
// where labels, tables, totals and bank details stand.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/pdf_builder.hpp"

namespace corvane::test {

inline constexpr int INVOICE_LAYOUTS = 12;
inline constexpr int STATEMENT_LAYOUTS = 6;

// The names of the sample templates that should read each kind.
inline constexpr const char* INVOICE_SAMPLE = "Invoice (sample)";
inline constexpr const char* HSBC_SAMPLE = "HSBC UK statement";
inline constexpr const char* ANY_BANK_SAMPLE = "Bank statement (any bank)";

struct GoldenTransaction {
    std::string date;         // "YYYY-MM-DD"
    std::string description;  // its lines' words joined by single spaces
    int64_t money_in = 0;     // pence
    int64_t money_out = 0;

    friend bool operator==(const GoldenTransaction&, const GoldenTransaction&) = default;
};
// For test failures: "2026-03-02 '))) COSTA COFFEE LEEDS' in 0 out 345".
std::string describe(const GoldenTransaction& t);
inline void PrintTo(const GoldenTransaction& t, std::ostream* out) {
    *out << describe(t);
}

struct UkDocument {
    std::string layout;  // a short name of the layout
    PdfBuilder pdf;
    std::string template_name;  // the sample that should read it
    // Invoices: every field of the sample invoice, by name, in its stored
    // form; "" for a field the document does not show.
    std::map<std::string, std::string> fields;
    std::vector<GoldenTransaction> transactions;  // statements, in table order
    int64_t opening_balance = 0;                  // statements, pence
    int64_t closing_balance = 0;
    std::string sort_code;  // statements: "12-34-56"
    std::string last_four;  // statements: the account number's last four digits
};

// layout: 0 to INVOICE_LAYOUTS - 1; any seed.
UkDocument uk_invoice(int layout, uint32_t seed);
// layout: 0 to STATEMENT_LAYOUTS - 1; any seed.
UkDocument uk_statement(int layout, uint32_t seed);

}  // namespace corvane::test
