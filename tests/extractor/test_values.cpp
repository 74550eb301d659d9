#include "extractor/values.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::extractor {
namespace {

using std::chrono::year_month_day;

std::string shown(const std::optional<std::string>& value) {
    return value ? *value : "none";
}

year_month_day ymd(int y, unsigned m, unsigned d) {
    return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

TEST(Values, TypeWordsInTheirShownOrder) {
    EXPECT_EQ(VALUE_TYPES.front(), "text");
    EXPECT_EQ(VALUE_TYPES[4], "integer");
    EXPECT_EQ(VALUE_TYPES.back(), "payee");
    EXPECT_TRUE(is_value_type("account_number"));
    EXPECT_FALSE(is_value_type("Money"));
    EXPECT_TRUE(is_bank_type("payee"));
    EXPECT_FALSE(is_bank_type("money"));
}

TEST(ParseDate, FormsOrdersAndLimits) {
    struct Case {
        const char* text;
        const char* order;
        const char* expected;
    };
    const Case cases[] = {
        // Numeric dates follow the order; anything but "mdy" is day first.
        {"Invoice date 03/04/2026", "dmy", "2026-04-03"},
        {"Invoice date 03/04/2026", "mdy", "2026-03-04"},
        {"Invoice date 03/04/2026", "", "2026-04-03"},
        {"Invoice date 03/04/2026", "MDY", "2026-04-03"},
        {"3.4-2026", "dmy", "2026-04-03"},  // separators need not match
        // An impossible date is passed over and a later one taken.
        {"13/25/2026", "dmy", "none"},
        {"13/25/2026", "mdy", "none"},
        {"13/25/2026 then 01/02/2026", "dmy", "2026-02-01"},
        {"31/02/2026 or 28/02/2026", "dmy", "2026-02-28"},
        // Two-digit years pivot at 70; years outside 1900..2100 are none.
        {"05/06/69", "dmy", "2069-06-05"},
        {"05/06/70", "dmy", "1970-06-05"},
        {"01/01/1899", "dmy", "none"},
        {"31/12/2100", "dmy", "2100-12-31"},
        {"01/01/2101", "dmy", "none"},
        {"01/01/202", "dmy", "none"},
        {"01/01/20261", "dmy", "none"},
        {"101/01/2026", "dmy", "none"},
        // Year first, whatever the order.
        {"2026-3-4", "dmy", "2026-03-04"},
        {"2026/03/04", "mdy", "2026-03-04"},
        {"12026-03-04", "dmy", "none"},
        // Month names.
        {"1st of March, 2026", "dmy", "2026-03-01"},
        {"1 Mar 26", "dmy", "2026-03-01"},
        {"12-MAR-2026", "dmy", "2026-03-12"},
        {"12-mar-26", "mdy", "2026-03-12"},
        {"3 Sept. 2026", "dmy", "2026-09-03"},
        {"3 September 2026", "dmy", "2026-09-03"},
        {"March 1st, 2026", "dmy", "2026-03-01"},
        {"Mar. 1 2026", "dmy", "2026-03-01"},
        {"March 1st, 26", "dmy", "none"},
        {"x1 March 2026", "dmy", "none"},
        {"1 Marching 2026", "dmy", "none"},
        {"Mayor 12, 2026", "dmy", "none"},
        {"31 April 2026", "dmy", "none"},
        {"29 Feb 2024", "dmy", "2024-02-29"},
        {"29 Feb 2025", "dmy", "none"},
        // The earliest place wins, whatever the form.
        {"Paid 12/03/2026, Invoice 1 March 2026", "dmy", "2026-03-12"},
        {"Invoice 1 March 2026, paid 12/03/2026", "dmy", "2026-03-01"},
        {"due 2026-05-01 issued 01/04/2026", "dmy", "2026-05-01"},
        // A sort code beside its label is the bank's number, not a date;
        // the same shape elsewhere, or another form beside the label, is.
        {"bank transfer to Acme Ltd, sort code 09-01-28, account 41234567", "dmy", "none"},
        {"Sort-code: 09-01-28, due 12/03/2026", "dmy", "2026-03-12"},
        {"S/C 09-01-28", "dmy", "none"},
        {"\xc2\xa3 sort code 09-01-28", "dmy", "none"},
        {"shipped 09-01-28", "dmy", "2028-01-09"},
        {"sort code 09/01/28", "dmy", "2028-01-09"},
        // No ASCII digits, no date.
        {"\xd9\xa1\xd9\xa2/\xd9\xa0\xd9\xa3/\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa6", "dmy", "none"},
        {"", "dmy", "none"},
        {"\xff\xfe 01/02/2026", "dmy", "2026-02-01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(normalise("date", c.text, c.order)), c.expected)
            << c.text << " (" << c.order << ")";
    EXPECT_EQ(parse_date("1 Mar 26"), ymd(2026, 3, 1));
}

TEST(DocumentDateOrder, VotesAndArrival) {
    struct Case {
        const char* text;
        std::optional<year_month_day> received;
        const char* expected;
    };
    const Case cases[] = {
        {"25/09/2026", std::nullopt, "dmy"},
        {"09/25/2026", std::nullopt, "mdy"},
        {"25/09/2026 and 09/25/2026", std::nullopt, "dmy"},  // conflicting votes
        {"12/25/26", std::nullopt, "mdy"},
        {"12-25-26", std::nullopt, "dmy"},  // shaped like a sort code: no vote
        {"12-25-2026", std::nullopt, "mdy"},
        {"2026-12-25 and 25 December 2026", std::nullopt, "dmy"},  // other forms cast none
        {"", std::nullopt, "dmy"},
        // Only dates readable both ways: the arrival day decides.
        {"03/11/2026", ymd(2026, 3, 15), "mdy"},
        {"03/11/2026", ymd(2026, 10, 20), "dmy"},
        {"03/11/2026", std::nullopt, "dmy"},
        {"03/11/2026 and 04/11/2026", ymd(2026, 4, 12), "mdy"},
        // 31 days is still near; a day-first reading 62 days off is not far.
        {"03/11/2026", ymd(2026, 4, 11), "mdy"},
        {"03/11/2026", ymd(2026, 4, 12), "dmy"},
        {"01/03/2026", ymd(2026, 1, 1), "dmy"},  // 1 Mar is 59 days away
        {"05/05/2026", ymd(2026, 5, 5), "dmy"},  // both readings the same day
        {"25/09/2026 03/11/2026", ymd(2026, 3, 15), "dmy"},
        {"line one\n09/25/2026\n", std::nullopt, "mdy"},
        {"13\n2/25/2026", std::nullopt, "mdy"},  // the "13" above is no part of it
    };
    for (const Case& c : cases)
        EXPECT_EQ(document_date_order(c.text, c.received), c.expected) << c.text;
}

TEST(ParseMoney, SumsSignsAndCurrencies) {
    struct Case {
        const char* text;
        const char* amount;
        const char* currency;
    };
    const Case cases[] = {
        {"£1,234.56", "1234.56", "GBP"},
        {"1.234,56 EUR", "1234.56", "EUR"},
        {"(12.50)", "-12.50", ""},
        {"12.50-", "-12.50", ""},
        {"£ -5", "-5.00", "GBP"},
        {"-£5", "-5.00", "GBP"},
        {"−£5.10", "-5.10", "GBP"},  // the minus sign U+2212
        {"12.50 DR", "12.50", ""},
        {"12.50 cr", "12.50", ""},
        {"(12.50 CR)", "-12.50", ""},
        {"(12.50", "12.50", ""},  // a lone bracket
        {"12,5", "12.50", ""},
        {"1,234,56", "1234.56", ""},
        {"1.234", "1234.00", ""},
        {"1,234,567", "1234567.00", ""},
        {"Ref 1001, total £5", "5.00", "GBP"},
        {"1001", "none", ""},
        {"AB12.50", "none", ""},
        {"50%", "none", ""},
        {"12.5 %", "none", ""},
        {"£3.5%", "none", ""},
        {"£12.3456", "none", ""},
        {"1,2345 then $7", "7.00", "USD"},
        {"usd 7", "7.00", "USD"},
        {"€0.005", "5.00", "EUR"},       // three digits after one separator: thousands
        {"12,345.675", "12345.68", ""},  // half to even
        {"12,345.665", "12345.66", ""},
        {"12.345,678", "12345.68", ""},
        {"GBP 3 USD", "3.00", "GBP"},  // a currency before the figure wins
        {"3 usd", "3.00", "USD"},
        {"12.50 -", "12.50", ""},  // the "-" must touch the sum
        {"12.50-3", "12.50", ""},
        {"(£0.00)", "0.00", "GBP"},                         // zero is never negative
        {"\xd9\xa1\xd9\xa2.\xd9\xa5\xd9\xa0", "none", ""},  // Arabic-Indic digits
        // 26 digits before the point can be written with two decimals; 27
        // give none, and no later figure stands in for them.
        {"£12345678901234567890123456", "12345678901234567890123456.00", "GBP"},
        {"£123456789012345678901234567 and £5", "none", ""},
        {"123456789012345678901234567 and £5", "5.00", "GBP"},  // bare: passed over
        // A symbol with a figure after it belongs to that figure, never to
        // the bare number before it; a letter code after a figure is its own.
        {"INV-2026-001 £5.00", "5.00", "GBP"},
        {"Qty 2 £10.00", "10.00", "GBP"},
        {"Qty 3 $ 4.50", "4.50", "USD"},
        {"Qty 3 € -4.50", "-4.50", "EUR"},
        {"Qty 3 £ −4.50", "-4.50", "GBP"},
        {"12 £", "12.00", "GBP"},
        {"12 £ each", "12.00", "GBP"},
        {"12 GBP", "12.00", "GBP"},
        {"12 GBP 5.00", "12.00", "GBP"},
        {"12.50 £3", "12.50", ""},  // pence of its own: the sign goes to the 3
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(normalise("money", c.text)), c.amount) << c.text;
        const std::optional<Money> m = parse_money(c.text);
        if (m) {
            EXPECT_EQ(m->currency.value_or(""), c.currency) << c.text;
        }
    }
    EXPECT_EQ(parse_money("12,5")->amount.to_string(), "12.5");  // exact, as written
}

TEST(SignedAmount, CurrencyBesideTheFigure) {
    struct Case {
        std::string text;
        bool expected;
    };
    const std::string far = "£" + std::string(45, ' ') + "56.78";
    const std::string near = "£" + std::string(39, ' ') + "56.78";
    const Case cases[] = {
        {"Total: £56.78", true},
        {"Total: 56.78", false},
        {"56.78 GBP", true},
        {"56.78\tgbp", true},
        {"56.78 GBPX", false},  // a code running into a word
        {"56.78€", true},
        {"£ - 56.78", true},
        {"£(56.78", true},
        {"£ -- 56.78", false},  // at most one mark between
        {far, false},
        {near, true},
        {"XGBP 56.78", false},  // a code directly after a letter
        {"X GBP 56.78", true},
        {"usd56.78", true},
        {"£ x 56.78", false},
        {"£\xff 56.78", false},  // a stray byte between
        {"£\xff £56.78", true},
        {"56.78 £2", false},  // the symbol is the next figure's
        {"56.78 GBP 2", true},
    };
    for (const Case& c : cases) {
        const std::size_t start = c.text.find("56.78");
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(signed_amount(c.text, start, start + 5), c.expected) << c.text;
    }
    // A currency inside the stretch answers at once; no sum, no.
    EXPECT_TRUE(signed_amount("a £5 b", 0, 6));
    EXPECT_FALSE(signed_amount("Total: £56", 8, 10));  // "56" alone is no sum
    EXPECT_TRUE(signed_amount("£56.78", 2, 100));      // the end is clamped to the text
    EXPECT_FALSE(signed_amount("£56.78", 9, 3));
}

TEST(ParseNumbers, NumbersAndWholeNumbers) {
    struct Case {
        const char* type;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"number", "Qty 1,250.5", "1250.5"},
        {"number", "3.5% of 200", "200"},
        {"number", "0012.50", "12.50"},
        {"number", "−3.25", "-3.25"},
        {"number", "1,2345", "none"},  // passed over whole
        {"number", "12,34", "12"},     // only "," groups of three are thousands
        {"number", "x12 and 7", "7"},
        {"number", "50 %", "50"},
        {"number", "1234567890123456789012345678", "1234567890123456789012345678"},
        {"number", "12345678901234567890123456789", "none"},
        {"number", "no figures", "none"},
        {"integer", "12.50 and 7", "7"},
        {"integer", "−3", "-3"},
        {"integer", "0042", "42"},
        {"integer", "-0", "0"},
        {"integer", "1,250 boxes", "1250"},
        {"integer", "12,5", "none"},
        {"integer", "5% or 6", "6"},
        {"integer", "12. end", "12"},
        {"integer", "\xef\xbc\x97", "none"},  // a full-width seven
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(normalise(c.type, c.text)), c.expected) << c.type << ": " << c.text;
}

TEST(CleanText, CollapsesTrimsAndCuts) {
    EXPECT_EQ(clean_text("  : Acme Ltd, "), "Acme Ltd");
    EXPECT_EQ(clean_text("#– Acme\u00a0\u00a0 Ltd |;"), "Acme Ltd");
    EXPECT_EQ(clean_text("=|— a, b :"), "a, b");
    EXPECT_EQ(clean_text("Acme -"), "Acme -");  // "-" is only trimmed in front
    EXPECT_EQ(shown(normalise("text", " :,; | ")), "none");
    EXPECT_EQ(shown(normalise("payee", "\t\n")), "none");
    const std::string long_text(600, 'x');
    EXPECT_EQ(clean_text(long_text), std::string(500, 'x'));
    std::string pounds;
    for (int i = 0; i < 600; ++i)
        pounds += "£";
    EXPECT_EQ(clean_text(pounds).size(), 500 * std::string("£").size());
    EXPECT_EQ(shown(normalise("colour", "  red  ")), "red");  // unknown type: text
}

TEST(Normalise, OddTextNeverFails) {
    const std::string odd[] = {
        std::string("\xff\xfe\xc3(\x80\xe2\x82", 8),
        std::string("\0£5.00\0", 9),
        "\xe2\x88\x92\xe2\x88\x92\xe2\x88\x92",
        std::string(100000, '9'),
        std::string(100000, '('),
        "1" + std::string(50000, ',') + "0",
        std::string(20000, ' ') + "£" + std::string(20000, ' ') + "-",
    };
    for (const std::string& text : odd) {
        for (const std::string_view type : VALUE_TYPES)
            EXPECT_NO_THROW(normalise(type, text, "mdy")) << type;
        EXPECT_NO_THROW(document_date_order(text, ymd(2026, 1, 1)));
        EXPECT_NO_THROW(signed_amount(text, 3, text.size() / 2));
    }
    EXPECT_EQ(shown(normalise("money", std::string("\xff£5.00", 8))), "5.00");
    EXPECT_EQ(shown(normalise("number", std::string(100000, '9'))), "none");
}

TEST(Normalise, RoutesBankTypesToTheFinders) {
    EXPECT_EQ(shown(normalise("sort_code", "Sort code: 12-34-56")), "123456");
    EXPECT_EQ(shown(normalise("account_number", "Account 123456")), "00123456");
    EXPECT_EQ(shown(normalise("iban", "IBAN gb82 west 1234 5698 7654 32 and more")),
              "GB82WEST12345698765432");
    EXPECT_EQ(shown(normalise("iban", "GB00 WEST 1234 5698 7654 32")), "none");
    EXPECT_EQ(shown(normalise("bic", "BIC NWBKGB2L")), "NWBKGB2L");
    EXPECT_EQ(shown(normalise("payee", "  Acme Ltd, ")), "Acme Ltd");
}

}  // namespace
}  // namespace corvane::extractor
