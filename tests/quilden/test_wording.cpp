/*
 * Checks the functions that look for payment wording in plain text. change_request, pressure and
 * unread try patterns on a text, skip matches with a negation just before them, and return the
 * sentence around the match, tidied and with long numbers hidden, or nothing. about_payment only
 * answers yes or no for a subject line. The functions are called with text alone and share no
 * state, so the tests can run in any order.
 */
#include "quilden/wording.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::quilden {
namespace {

using Found = std::optional<std::string>;

// An empty found means that no phrase may be reported, so a row fails if any sentence comes back.
struct Case {
    const char* text;
    Found found;
};

// The numbers in the table stand for the patterns, each with a text that matches and often a near
// miss. The near misses matter most: "detailsheet" and "accountant" contain a bank word but run on
// past its end, and a full stop between "records" and "bank" breaks the link.
TEST(PaymentWording, ChangeRequestPatterns) {
    const Case cases[] = {
        // 1: a details phrase that has changed.
        {"Our banking information has recently been updated",
         "Our banking information has recently been updated"},
        {"Our bank details have changed.", "Our bank details have changed."},
        {"Our bank details have not changed.", std::nullopt},
        // 2
        {"Notice of change to our bank details", "Notice of change to our bank details"},
        // 3, ending at a word boundary
        {"Please find our new bank details below", "Please find our new bank details below"},
        {"see the new bank detailsheet", std::nullopt},
        // 4
        {"We have changed our bank account.", "We have changed our bank account."},
        {"We have switched our banking provider", "We have switched our banking provider"},
        {"We have moved banks", "We have moved banks"},
        // 5
        {"Our new IBAN is below", "Our new IBAN is below"},
        {"The new sort codes are listed", std::nullopt},
        // 6: a bank word within 80 characters, no full stop between.
        {"Please update your records with the following bank details",
         "Please update your records with the following bank details"},
        {"Please update your records with the following payments",
         "Please update your records with the following payments"},
        {"Please update your records. Our bank is the same", std::nullopt},
        {"Please update your systems with our bank", std::nullopt},
        // 7
        {"Our old account is no longer in use", "Our old account is no longer in use"},
        // 8
        {"Payments should now be made to our new account",
         "Payments should now be made to our new account"},
        {"Pay into the new accountant", std::nullopt},
        // Case and line breaks do not matter between words.
        {"OUR BANK\nDETAILS\r\nHAVE CHANGED", "OUR BANK DETAILS HAVE CHANGED"},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(change_request(c.text), c.found) << c.text;
}

TEST(PaymentWording, PressurePatterns) {
    // The rows pin small differences: "payment" matches where "payments" does not, and the parts
    // of "twenty four" or "same-day" may be joined by one space or hyphen but not by two spaces.
    // "hoursx" fails at the word boundary, and "don't" counts as a negation.
    const Case cases[] = {
        {"Please pay today", "Please pay today"},
        {"Payment immediately, please", "Payment immediately, please"},
        {"payments today are welcome", std::nullopt},
        {"pay right away", "pay right away"},
        {"An urgent transfer is needed", "An urgent transfer is needed"},
        {"as a matter of urgency", "as a matter of urgency"},
        {"Settle it without delay.", "Settle it without delay."},
        {"within the next forty-eight hours", "within the next forty-eight hours"},
        {"within twenty four hours", "within twenty four hours"},
        {"within twenty  four hours", std::nullopt},
        {"within 24 hours", "within 24 hours"},
        {"within 24 hoursx", std::nullopt},
        {"a same-day transfer", "a same-day transfer"},
        {"a same  day transfer", std::nullopt},
        {"before the end of the day", "before the end of the day"},
        {"by end of today", "by end of today"},
        {"Please don't pay immediately", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pressure(c.text), c.found) << c.text;
}

// A negation counts if it lies in the 30 characters before the match. This is a plain window that
// knows nothing of grammar or sentences.
TEST(PaymentWording, NegationWindow) {
    // Within 30 characters before the phrase, wherever it stands.
    EXPECT_EQ(change_request("We have not changed our bank account."), std::nullopt);
    // The "no." of an invoice number counts as a negation, and the full stops between do not end
    // the window. So a real change can go unreported here; the test fixes that behaviour.
    EXPECT_EQ(change_request("Invoice no. 4521. We have changed our bank."), std::nullopt);
    EXPECT_EQ(change_request("Nor will it be. We have changed our bank."), std::nullopt);
    // Further away, it does not stop the phrase.
    EXPECT_EQ(change_request("Do not worry: from 1 May onwards we have switched our bank."),
              "Do not worry: from 1 May onwards we have switched our bank.");
    // The window is a text of its own: a word cut at its start is whole.
    const std::string filler = " " + std::string(26, 'a') + " ";
    // The filler is 28 characters, so the window of 30 starts inside "Piano" and holds its last
    // two letters, "no", which then read as a word. With "Pianos" the two letters are "os", and
    // the phrase is reported.
    EXPECT_EQ(change_request("Piano" + filler + "changed our bank"), std::nullopt);
    EXPECT_EQ(change_request("Pianos" + filler + "changed our bank"),
              "Pianos" + filler.substr(0, filler.size() - 1) + " changed our bank");
    // Characters, not bytes: 26 pound signs leave the negation in reach,
    // 27 cut it to "ot".
    std::string pounds;
    // "not " and 26 signs make exactly 30 characters. In UTF-8 each sign takes two bytes, so
    // counting bytes would give 56 and lose the negation.
    for (int i = 0; i < 26; ++i)
        pounds += "\u00a3";
    EXPECT_EQ(change_request("not " + pounds + "changed our bank"), std::nullopt);
    EXPECT_EQ(change_request("not " + pounds + "\u00a3changed our bank"),
              "not " + pounds + "\u00a3changed our bank");
    // A negated match does not hide a later one of the same pattern.
    EXPECT_EQ(change_request("We have not changed our bank. Later we have changed our bank."),
              "Later we have changed our bank.");
}

// The patterns are tried in order, each over the whole text. "new sort code" stands first in the
// text but belongs to a later pattern, so the sentence about changed details wins.
TEST(PaymentWording, PatternOrderBeforePosition) {
    EXPECT_EQ(change_request("We have a new sort code. Also our bank details have changed."),
              "Also our bank details have changed.");
    // Line breaks end a sentence too, so each function returns just its own line, although the
    // first has no full stop.
    const std::string text = "Please pay immediately\nRegards\nNote: our bank details have changed";
    EXPECT_EQ(pressure(text), "Please pay immediately");
    EXPECT_EQ(change_request(text), "Note: our bank details have changed");
}

// A sentence of up to 160 characters is returned whole. A longer one is replaced by the matched
// phrase alone, between ellipses.
TEST(PaymentWording, SentenceCuts) {
    // The phrase has 29 characters; "Note ", one space and the full stop add 7. For a length of
    // 160 the filler is therefore 124.
    const std::string phrase = "our bank details have changed";
    auto sentence_of = [&](std::size_t length) {
        // "Note " + filler + phrase + "." of exactly `length` characters.
        return "Note " + std::string(length - phrase.size() - 7, 'x') + " " + phrase + ".";
    };
    ASSERT_EQ(sentence_of(160).size(), 160u);
    // Exactly at the limit, so the sentence comes back whole, without the line before it or the
    // sentence after it.
    EXPECT_EQ(change_request("First line.\n" + sentence_of(160) + " Next."), sentence_of(160));
    // One character over. "our" is missing from the result because the match itself starts at
    // "bank".
    EXPECT_EQ(change_request(sentence_of(161)), "\u2026bank details have changed\u2026");
    // The phrase alone has its whitespace collapsed too.
    EXPECT_EQ(change_request(std::string(200, 'x') + " bank \t details  have changed"),
              "\u2026bank details have changed\u2026");
    // Whitespace inside the sentence collapses, both ends are trimmed.
    EXPECT_EQ(change_request("  We  have\tmoved\u00a0 banks  ."), "We have moved banks .");
}

// Numbers that could be account details must not appear in the quoted sentence, while years and
// short references stay readable.
TEST(PaymentWording, LongDigitsHidden) {
    // The eight digits go, the four of the year stay.
    EXPECT_EQ(change_request("Our bank details have changed: account 12345678 from 2024."),
              "Our bank details have changed: account \u2026 from 2024.");
    // Groups joined by a space or a hyphen count as one number, so 1234 5678 becomes a single
    // ellipsis and not two short numbers left in view.
    EXPECT_EQ(change_request("Our bank details have changed to 1234 5678 and 1234-5678."),
              "Our bank details have changed to \u2026 and \u2026.");
    // The limit lies between five and six digits: 12-34-56 has six and is hidden, 12345 has five
    // and is kept.
    EXPECT_EQ(pressure("Pay today: 12-34-56, ref 12345."), "Pay today: \u2026, ref 12345.");
}

// Looks for a label such as "Sort code" or "IBAN" followed by digits, meaning that details are
// mentioned. The result is the line or sentence with the label, its numbers hidden.
TEST(PaymentWording, Unread) {
    // A label needs a number after it, so "see below" finds nothing. Wording that says the bill is
    // settled, such as direct debit or a credit note, suppresses the result even from another
    // sentence, unless that wording is itself negated. In the IBAN row each group with digits is
    // hidden by itself and the letters remain.
    const Case cases[] = {
        {"Sort code: 12-34-56", "Sort code: \u2026"},
        {"Bank: Barclays\nSortcode 123456\nAccount 12345678", "Sortcode \u2026"},
        {"S/C 12-34-56.", "S/C \u2026"},
        // Numbers of single digits are hidden as one.
        {"sort code 1 2 3 4 5 6", "sort code \u2026"},
        {"IBAN: GB29 NWBK 6016 1331 9268 19", "IBAN: \u2026 NWBK \u2026 \u2026 \u2026 \u2026"},
        {"Sorted by date: 2024", std::nullopt},
        {"Sort code: see below", std::nullopt},
        // Settled another way.
        {"Sort code 12-34-56. This will be collected by direct debit.", std::nullopt},
        {"Credit note. Sort code 123456", std::nullopt},
        {"Paid in full by debit card. Sort code 123456", std::nullopt},
        {"No payment is required. Sort code 123456", std::nullopt},
        // The settled wording negated does not count.
        {"This is not paid by direct debit.\nBank transfer details: Sort code 123456",
         "Bank transfer details: Sort code \u2026"},
        // A negation just before the label stops it too.
        {"We do not use sort code 123456", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unread(c.text), c.found) << c.text;
}

// Matches whole words in any case: "INVOICE" counts, "Invoiced" does not, and "Payroll" is not
// taken for "pay". An empty subject is not about payment.
TEST(PaymentWording, AboutPayment) {
    struct Subject {
        const char* subject;
        bool about;
    } cases[] = {
        {"Invoice 4521", true},         {"your INVOICE is attached", true},
        {"Overdue: reminder", true},    {"New sortcode", true},
        {"Statement of account", true}, {"BACS remittance", true},
        {"Payroll for March", false},   {"Invoiced hours", false},
        {"Lunch on Friday", false},     {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(about_payment(c.subject), c.about) << c.subject;
}

// Guards against a pattern search that gives up on large input and reports nothing, which would
// look the same as a text without the phrase.
TEST(PaymentWording, LongTextsAreScannedToTheEnd) {
    // A long document must not end a scan early: the phrase is at the end.
    std::string text;
    // The filler has short numbers and full stops but no phrase to match, and each line ends in a
    // break, so the sentence returned holds nothing of it.
    while (text.size() < 400'000)
        text += "Item 1 of 3, delivered on time and as ordered.\n";
    EXPECT_EQ(change_request(text + "Our bank details have changed."),
              "Our bank details have changed.");
    EXPECT_EQ(unread(text + "Sort code 12-34-56"), "Sort code \u2026");
    // One unbroken word of 300,000 characters, with the word that counts only after it.
    EXPECT_TRUE(about_payment(std::string(300'000, 'x') + " invoice"));
}

}  // namespace
}  // namespace corvane::quilden
