/*
 * Follows bank details from typed or printed text to a clean value and back. The normalisers clean
 * one field or throw a sentence for the user, and bank_details runs them over a whole set and
 * gathers the sentences into a single error. The finders pick the same kinds of value out of a
 * document's text, with stricter rules on separators and neighbouring characters. The patterns go
 * the other way, from a clean value to its printings, and have to agree with the finders: a
 * printing that is read but not matched could not be hidden.
 */
#include "quilden/banking.hpp"

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/bank_text.hpp"
#include "core/regex.hpp"
#include "support/sentences.hpp"

namespace corvane::quilden {
namespace {

using core::bank_text::account_number_patterns;
using core::bank_text::find_account_number;
using core::bank_text::find_bic;
using core::bank_text::find_ibans;
using core::bank_text::find_sort_code;
using core::bank_text::iban_checksum_ok;
using core::bank_text::iban_pattern;
using core::bank_text::sort_code_pattern;

// A valid GB IBAN holding 60-16-13 / 31926819, and others whose check
// digits add up.
constexpr const char* GB_IBAN = "GB29NWBK60161331926819";
// This has 22 characters like the GB one, yet no UK pair is read from it: the country decides
// that, not the length.
constexpr const char* DE_IBAN = "DE89370400440532013000";
// XK is not in the table of fixed lengths.
constexpr const char* XK_IBAN_17 = "XK221212012345678";
// 34 characters is the most accepted; IbanRules adds one digit to this and expects a refusal.
constexpr const char* XK_IBAN_34 = "XK73121201234567890123456789012345";

// Turns the outcome into a list that can be compared, empty when the details pass. Exceptions of
// other kinds are let through and so fail the test.
std::vector<std::string> problems_of(const BankDetailsInput& input) {
    try {
        bank_details(input);
    } catch (const BankDetailsError& e) {
        return e.problems();
    }
    return {};
}

TEST(BankDetailsNormalise, SortCodePrintingsAndRefusals) {
    // Every separator goes, the solidus included.
    for (const char* given : {"12-34-56", "12 34 56", "12\u201334\u201356", "12.34.56", "12/34/56",
                              "123456", " 12\u00a034\t56 "}) {
        // The en dash and the no-break space take several bytes each in UTF-8, so stripping
        // separators has to go by characters, not bytes.
        EXPECT_EQ(normalise_sort_code(given), "123456") << given;
    }
    // The sentence quotes the text as given, hyphens included, so that users recognise what they
    // typed. Five digits and seven are both refused: a sort code is not padded, unlike an account
    // number.
    EXPECT_SENTENCE(BankDetailsError, normalise_sort_code("12-34-5"),
                    "'12-34-5' is not a sort code. A sort code is six digits, such as 12-34-56.");
    EXPECT_SENTENCE(BankDetailsError, normalise_sort_code("1234567"),
                    "'1234567' is not a sort code. A sort code is six digits, such as 12-34-56.");
    // Digits of other scripts are not digits.
    EXPECT_THROW(normalise_sort_code("\u0661\u0662\u0663\u0664\u0665\u0666"), BankDetailsError);
}

TEST(BankDetailsNormalise, AccountNumberPaddingAndRefusals) {
    struct Case {
        const char* given;
        const char* result;
    } cases[] = {
        {"12345678", "12345678"}, {"1234-5678", "12345678"}, {"12 34 56 78", "12345678"},
        {"1234567", "01234567"},  {"123456", "00123456"},    {"12/34.56\u201378", "12345678"},
    };
    // Six or seven digits are filled up with zeros on the left, so 123456 becomes 00123456. The
    // separators go first: 12 34 56 78 counts as eight digits and needs no padding.
    for (const auto& c : cases)
        EXPECT_EQ(normalise_account_number(c.given), c.result) << c.given;

    // Nine digits are one too many, and five are one too few to be padded. Digits in the wrong
    // number get a sentence with their count; text with other characters gets a different
    // sentence, without one.
    EXPECT_SENTENCE(BankDetailsError, normalise_account_number("123456789"),
                    "An account number has eight digits, and '123456789' has 9.");
    EXPECT_SENTENCE(BankDetailsError, normalise_account_number("12345"),
                    "An account number has eight digits, and '12345' has 5.");
    EXPECT_SENTENCE(BankDetailsError, normalise_account_number("1234567A"),
                    "'1234567A' is not an account number. It should be digits only.");
    // The two spaces are quoted as '' because the text is trimmed before it is shown.
    EXPECT_SENTENCE(BankDetailsError, normalise_account_number("  "),
                    "'' is not an account number. It should be digits only.");
}

TEST(BankDetailsNormalise, IbanRules) {
    // Spaces and lower case are accepted, but hyphens are not, in contrast to the sort code.
    EXPECT_EQ(normalise_iban("gb29 nwbk 6016 1331 9268 19"), GB_IBAN);
    EXPECT_EQ(normalise_iban(XK_IBAN_17), XK_IBAN_17);
    EXPECT_EQ(normalise_iban(XK_IBAN_34), XK_IBAN_34);

    EXPECT_SENTENCE(BankDetailsError, normalise_iban("GB29-NWBK-6016-1331-9268-19"),
                    "'GB29-NWBK-6016-1331-9268-19' is not an IBAN. An IBAN starts with a "
                    "country's two letters and two digits.");
    // The check digits of these 21 characters do add up, so the length is the only fault and shows
    // only against the fixed length for GB.
    EXPECT_SENTENCE(BankDetailsError, normalise_iban("GB24NWBK6016133192681"),
                    "An IBAN from GB has 22 characters, and this one has 21.");
    // The check turns the IBAN into a number and divides it by 97. With 29 as check digits the
    // remainder is 1, as it must be; with 28 it is 0.
    EXPECT_SENTENCE(BankDetailsError, normalise_iban("GB28NWBK60161331926819"),
                    "The IBAN's check digits do not add up, so a character in it is wrong.");
    // Too short for any country, and too long.
    EXPECT_THROW(normalise_iban("XK2212120123456"), BankDetailsError);
    EXPECT_THROW(normalise_iban(std::string(XK_IBAN_34) + "1"), BankDetailsError);
}

TEST(BankDetailsNormalise, BicShape) {
    EXPECT_EQ(normalise_bic("nwbk gb 2l"), "NWBKGB2L");
    EXPECT_EQ(normalise_bic("DEUTDEFF500"), "DEUTDEFF500");
    // In turn: seven characters, nine characters, a digit where the country's letters belong, and
    // hyphens, which are not stripped as spaces are.
    for (const char* bad : {"NWBKGB2", "NWBKGB2L5", "NWBK1B2L", "NWBK-GB-2L"}) {
        EXPECT_SENTENCE(BankDetailsError, normalise_bic(bad),
                        std::string("'") + bad +
                            "' is not a BIC. A BIC has eight or eleven letters and digits.");
    }
}

TEST(BankDetailsNormalise, ChecksumOnlyForIbanShape) {
    EXPECT_TRUE(iban_checksum_ok(GB_IBAN));
    EXPECT_TRUE(iban_checksum_ok(DE_IBAN));
    EXPECT_FALSE(iban_checksum_ok("GB28NWBK60161331926819"));
    // The same characters as GB_IBAN, in lower case, fail. The function does no cleaning of its
    // own, so a caller must change the text to upper case first. Empty text gives false, not an
    // exception.
    EXPECT_FALSE(iban_checksum_ok("gb29nwbk60161331926819"));
    EXPECT_FALSE(iban_checksum_ok(""));
}

// A quoted text takes up at most 40 characters: 41 sevens come back as 37 and three dots. In the
// control character case below, the literal is broken before the digits because they would
// otherwise be read as part of the hex escape.
TEST(BankDetailsEcho, CutAndCleaned) {
    const std::string long_text(41, '7');
    EXPECT_SENTENCE(BankDetailsError, normalise_sort_code(long_text),
                    "'" + std::string(37, '7') +
                        "...' is not a sort code. A sort code is six digits, such as 12-34-56.");
    EXPECT_EQ(echo(std::string(40, 'x')), std::string(40, 'x'));
    // Control characters become spaces, runs collapse, ends are trimmed.
    EXPECT_EQ(echo("\x01"
                   "12\x7f\x1f"
                   "34\n"),
              "12 34");
    // Characters count, not bytes.
    const std::string pounds = [] {
        std::string s;
        // Each pound sign is two bytes in UTF-8, so this makes 82 bytes. A cut after 37 bytes
        // would fall in the middle of the nineteenth sign.
        for (int i = 0; i < 41; ++i)
            s += "\u00a3";
        return s;
    }();
    std::string expected;
    for (int i = 0; i < 37; ++i)
        expected += "\u00a3";
    EXPECT_EQ(echo(pounds), expected + "...");
}

TEST(BankDetailsMake, SetsThatPass) {
    const BankDetails uk = bank_details({.sort_code = "60-16-13", .account_number = "3192 6819"});
    // The values in braces stand in the order sort code, account number, IBAN, BIC, payee name. A
    // field that was not given stays empty.
    EXPECT_EQ(uk, (BankDetails{"601613", "31926819", "", "", ""}));

    // The same pair given and inside the IBAN.
    const BankDetails both = bank_details({.sort_code = "601613",
                                           .account_number = "31926819",
                                           .iban = "GB29 NWBK 6016 1331 9268 19",
                                           .bic = "nwbkgb2l",
                                           .payee_name = " Acme\tSupplies\n Ltd "});
    // The IBAN may be given beside the pair because the pair inside it is the same. In the payee
    // name, the tab and the line break with its space each become one space.
    EXPECT_EQ(both, (BankDetails{"601613", "31926819", GB_IBAN, "NWBKGB2L", "Acme Supplies Ltd"}));

    // A payee name is cut, never refused, and never ends in a space.
    const std::string name = std::string(139, 'n') + " " + std::string(60, 'm');
    // Of the 200 characters, 140 are kept: 139 letters and the space. The space is then trimmed,
    // so trimming has to happen after the cut and not only before it.
    const BankDetails named = bank_details({.iban = DE_IBAN, .payee_name = name});
    EXPECT_EQ(named.payee_name, std::string(139, 'n'));
    EXPECT_EQ(bank_details({.iban = DE_IBAN, .payee_name = std::string(200, 'p')}).payee_name,
              std::string(140, 'p'));
}

// Giving one half of the UK pair makes both required, and a field of spaces counts as given while
// an empty one does not. The IBAN is compared with the pair only if both halves are valid, so
// '12-34' brings no word of a mismatch. The request for a set appears when neither the pair nor an
// IBAN was given at all, so four bad fields bring four sentences, not five.
TEST(BankDetailsMake, ProblemsInOrder) {
    struct Case {
        const char* rule;
        BankDetailsInput input;
        std::vector<std::string> problems;
    } cases[] = {
        {"a sort code alone asks for the account number too",
         {.sort_code = "12-34-56"},
         {"'' is not an account number. It should be digits only."}},
        {"whitespace counts as given",
         {.account_number = " "},
         {"'' is not a sort code. A sort code is six digits, such as 12-34-56.",
          "'' is not an account number. It should be digits only."}},
        {"a BIC alone is not a set",
         {.bic = "NWBKGB2L"},
         {"Give a sort code and account number, or an IBAN."}},
        {"a payee name alone is not a set",
         {.payee_name = "Acme"},
         {"Give a sort code and account number, or an IBAN."}},
        {"the IBAN holds another pair",
         {.sort_code = "12-34-56", .account_number = "12345678", .iban = GB_IBAN},
         {"The IBAN holds a different sort code or account number from the ones given."}},
        {"an invalid sort code gives only its own sentence for the UK part",
         {.sort_code = "12-34", .account_number = "12345678", .iban = GB_IBAN},
         {"'12-34' is not a sort code. A sort code is six digits, such as 12-34-56."}},
        {"every problem at once, in order",
         {.sort_code = "1", .account_number = "x", .iban = "GB00", .bic = "b"},
         {"'1' is not a sort code. A sort code is six digits, such as 12-34-56.",
          "'x' is not an account number. It should be digits only.",
          "'GB00' is not an IBAN. An IBAN starts with a country's two letters and two digits.",
          "'b' is not a BIC. A BIC has eight or eleven letters and digits."}},
        {"a bad BIC comes before the want of a set",
         {.bic = "b", .payee_name = "Acme"},
         {"'b' is not a BIC. A BIC has eight or eleven letters and digits.",
          "Give a sort code and account number, or an IBAN."}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(problems_of(c.input), c.problems) << c.rule;
}

TEST(BankDetailsMake, MessageJoinsProblems) {
    // One exception carries both sentences, joined by a space in its message, while problems()
    // keeps them apart. As an account number, '1' is refused for its count of digits, where 'x'
    // above was refused for not being digits.
    EXPECT_SENTENCE(BankDetailsError, bank_details({.sort_code = "1", .account_number = "1"}),
                    "'1' is not a sort code. A sort code is six digits, such as 12-34-56. An "
                    "account number has eight digits, and '1' has 1.");
    // The front ends catch the one base kind.
    EXPECT_THROW(bank_details({}), core::UserError);
}

TEST(BankDetailsForms, MaskedAndWritten) {
    // The masked form shows the last four characters of an account number or IBAN and leaves out
    // the BIC and the payee name; the written form gives them in full. A field added to the
    // written form must not slip into the masked one.
    struct Case {
        BankDetails details;
        const char* masked;
        const char* written;
    } cases[] = {
        {{"601613", "31926819", "", "", ""},
         "sort code 60-16-13, account ending 6819",
         "sort code 60-16-13, account 31926819"},
        // A UK IBAN alone is shown as an IBAN: the pair inside stays hidden.
        {{"", "", GB_IBAN, "", ""}, "IBAN GB ending 6819", "IBAN GB29 NWBK 6016 1331 9268 19"},
        {{"601613", "31926819", GB_IBAN, "NWBKGB2L", "Acme Ltd"},
         "sort code 60-16-13, account ending 6819; IBAN GB ending 6819",
         "sort code 60-16-13, account 31926819; IBAN GB29 NWBK 6016 1331 9268 19; BIC NWBKGB2L; "
         "payee Acme Ltd"},
        {{"", "", XK_IBAN_17, "", "X"},
         "IBAN XK ending 5678",
         "IBAN XK22 1212 0123 4567 8; payee X"},
        {{}, "", ""},
    };
    // Parts are joined by semicolons, and empty details give empty text, not a label without a
    // number. IBANs are written in groups of four from the left, so the 17 characters of the XK
    // one end in a single 8.
    for (const auto& c : cases) {
        EXPECT_EQ(c.details.masked(), c.masked);
        EXPECT_EQ(c.details.written(), c.written);
    }
    EXPECT_EQ(format_sort_code("601613"), "60-16-13");
}

TEST(BankDetailsForms, UkPairAndValueIdentity) {
    // In GB29 NWBK 601613 31926819 the sort code is characters 9 to 14 and the account number is
    // the eight after them.
    EXPECT_EQ(uk_pair_in_iban(GB_IBAN), (UkPair{"601613", "31926819"}));
    EXPECT_EQ(uk_pair_in_iban(DE_IBAN), std::nullopt);
    const BankDetails iban_only{"", "", GB_IBAN, "", ""};
    // has_uk looks at the given fields alone, while uk_pair falls back on the IBAN. Code that
    // tests has_uk before asking for the pair would miss the one inside a UK IBAN.
    EXPECT_FALSE(iban_only.has_uk());
    EXPECT_EQ(iban_only.uk_pair(), (UkPair{"601613", "31926819"}));
    EXPECT_EQ((BankDetails{"", "", DE_IBAN, "", ""}).uk_pair(), std::nullopt);
    // The given pair comes before the one in the IBAN.
    EXPECT_EQ((BankDetails{"123456", "12345678", GB_IBAN, "", ""}).uk_pair(),
              (UkPair{"123456", "12345678"}));

    // A different payee name or BIC makes a different value.
    const BankDetails a{"601613", "31926819", "", "", "A"};
    const BankDetails b{"601613", "31926819", "", "", "B"};
    const BankDetails c{"601613", "31926819", "", "NWBKGB2L", "A"};
    // The ordered set goes by the ordering and the unordered one by hash and equality, so the BIC
    // and the payee name must count in both. With a given twice, four values leave three.
    EXPECT_EQ(std::set<BankDetails>({a, b, c, a}).size(), 3u);
    EXPECT_EQ(std::unordered_set<BankDetails>({a, b, c, a}).size(), 3u);
}

// The order of the arguments matters: the pair with a German IBAN covers the pair alone, but not
// the reverse. A UK IBAN counts as the pair inside it, while another IBAN has to be held itself.
// Asking for nothing comes out as covered, so a caller who needs a real request must test for that
// separately.
TEST(BankDetailsForms, Covers) {
    const BankDetails pair{"601613", "31926819", "", "", ""};
    const BankDetails gb_only{"", "", GB_IBAN, "", ""};
    const BankDetails pair_gb{"601613", "31926819", GB_IBAN, "", ""};
    const BankDetails pair_de{"601613", "31926819", DE_IBAN, "", ""};
    const BankDetails de_only{"", "", DE_IBAN, "", ""};
    const BankDetails other_pair{"601613", "31926818", "", "", ""};
    const BankDetails named{"601613", "31926819", "", "NWBKGB2L", "Acme Ltd"};
    struct Case {
        const char* rule;
        // These refer to the named values above. The BankDetails{} temporaries in the table live
        // as long as the array because it is initialised with braces as an aggregate; if Case had
        // a constructor, they would be gone before the loop.
        const BankDetails& held;
        const BankDetails& asked;
        bool covered;
    } cases[] = {
        {"same pair", pair, pair, true},
        {"the pair inside a UK IBAN is the pair", pair, gb_only, true},
        {"a held UK IBAN covers its pair", gb_only, pair, true},
        {"pair and its own UK IBAN against the pair", pair, pair_gb, true},
        {"a held IBAN beside the pair is not asked for", pair_de, pair, true},
        {"a non-UK IBAN must be held as well", pair, pair_de, false},
        {"the IBAN alone is not the pair", de_only, pair_de, false},
        {"a non-UK IBAN alone", de_only, de_only, true},
        {"a non-UK IBAN against a pair", pair, de_only, false},
        {"one digit differs", other_pair, pair, false},
        {"payee name and BIC do not count", pair, named, true},
        {"nothing asked", other_pair, BankDetails{}, true},
        {"nothing held", BankDetails{}, pair, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(covers(c.held, c.asked), c.covered) << c.rule;
}

// Stricter than the normaliser: 12/34/56 passes when typed into the field but is not found in
// text, and no more than one separator may stand between pairs. Six digits inside a longer number
// are passed over, so 9123456 gives nothing and the search goes on to 65-43-21. Bytes that are not
// UTF-8 do not end the search.
TEST(BankDetailsFind, SortCode) {
    struct Case {
        const char* text;
        std::optional<std::string> found;
    } cases[] = {
        {"Sort code: 12-34-56", "123456"},
        {"12 34 56", "123456"},
        {"12.34.56", "123456"},
        {"12\u201334\u201356", "123456"},
        {"sc 123456.", "123456"},
        {"1234567", std::nullopt},
        {"12/34/56", std::nullopt},
        {"12--34-56", std::nullopt},
        // Four pairs: the first three.
        {"12 34 56 78", "123456"},
        {"ref 9123456 then 65-43-21", "654321"},
        {"", std::nullopt},
        {"\xff\xfe 12-34-56", "123456"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_sort_code(c.text), c.found) << c.text;
}

// A run is groups of digits with one separator between them. If the whole run is no number, its
// leading groups are tried, but a group is not split: 1234 5678 9012 gives its first eight digits,
// while 1234567890 gives nothing. Six or seven digits are padded as in the normaliser. In the last
// case the first run has only two digits, and the six of the next run become 00345678.
TEST(BankDetailsFind, AccountNumber) {
    struct Case {
        const char* text;
        std::optional<std::string> found;
    } cases[] = {
        {"Account 12-34-5678", "12345678"},
        {"Account 1234567", "01234567"},
        {"123456", "00123456"},
        {"123456789", std::nullopt},
        {"1234567890", std::nullopt},
        {"12345678901", std::nullopt},
        // Three groups of four: the first two.
        {"1234 5678 9012", "12345678"},
        // A nine-digit run is skipped for the eight-digit run after it.
        {"ref 123456789 account 87654321", "87654321"},
        // The run fails whole; its first group gives the number.
        {"1234567 890", "01234567"},
        {"12345", std::nullopt},
        // Two separators end a run; the next run starts after them.
        {"12  34 56 78", "00345678"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_account_number(c.text), c.found) << c.text;
}

// A country in the table fixes where its IBAN ends: after 22 characters for GB, so a word printed
// straight behind it does no harm. Without a fixed length, the check digits have to show the end.
TEST(BankDetailsFind, Ibans) {
    using List = std::vector<std::string>;
    EXPECT_EQ(find_ibans("Pay to GB29 NWBK 6016 1331 9268 19 please"), List{GB_IBAN});
    EXPECT_EQ(find_ibans("iban gb29nwbk60161331926819"), List{GB_IBAN});
    // The same IBAN twice, spaced and not, comes back once, in order.
    EXPECT_EQ(find_ibans(std::string(DE_IBAN) + " GB29 NWBK 6016 1331 9268 19 / " + GB_IBAN),
              (List{DE_IBAN, GB_IBAN}));
    // Running straight into the next word.
    EXPECT_EQ(find_ibans("IBAN: GB29 NWBK 6016 1331 9268 19BIC NWBKGB2L"), List{GB_IBAN});
    // Outside the table: the longest prefix that adds up.
    EXPECT_EQ(find_ibans(std::string(XK_IBAN_17) + "ZZ"), List{XK_IBAN_17});
    // 36 characters stand here without a break, and the answer stops at 34, the longest IBAN there
    // can be.
    EXPECT_EQ(find_ibans(std::string("IBAN ") + XK_IBAN_34 + "99"), List{XK_IBAN_34});
    // Wrong check digits, a letter before the start, a hyphen inside.
    EXPECT_EQ(find_ibans("GB28 NWBK 6016 1331 9268 19"), List{});
    EXPECT_EQ(find_ibans("XGB29NWBK60161331926819"), List{});
    EXPECT_EQ(find_ibans("GB29-NWBK-6016-1331-9268-19"), List{});
    EXPECT_EQ(find_ibans(""), List{});
}

// Unlike in the typed field, a BIC in text must be in upper case and be a whole token. An ordinary
// word such as supplier has eight letters and would otherwise pass for one. Tokens of nine or ten
// characters are not cut down to eight.
TEST(BankDetailsFind, Bic) {
    struct Case {
        const char* text;
        std::optional<std::string> found;
    } cases[] = {
        {"BIC: NWBKGB2L", "NWBKGB2L"},
        {"swift DEUTDEFF500.", "DEUTDEFF500"},
        {"bic nwbkgb2l", std::nullopt},
        {"NWBKGB2L5", std::nullopt},
        {"NWBKGB2L50", std::nullopt},
        {"xNWBKGB2L", std::nullopt},
        {"NWBKGB2Lx", std::nullopt},
        // A token with a lower-case letter is not read in part.
        {"NWBKGB2Lab", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_bic(c.text), c.found) << c.text;
}

TEST(BankDetailsFind, LongTextsAreReadToTheEnd) {
    // A long document's details may stand on its last page.
    std::string text;
    // Some 400,000 bytes of near misses come first: short numbers, a fraction, and capitals such
    // as ORDERED, one letter short of a BIC. A finder that gave up after a certain size would find
    // nothing.
    while (text.size() < 400'000)
        text += "Item 12 of 30, delivered 1/2 on time AND AS ORDERED.\n";
    text += "Account 31926819 sort code 60-16-13 IBAN GB29 NWBK 6016 1331 9268 19 BIC NWBKGB2L";
    EXPECT_EQ(find_sort_code(text), "601613");
    EXPECT_EQ(find_account_number(text), "31926819");
    EXPECT_EQ(find_ibans(text), std::vector<std::string>{GB_IBAN});
    EXPECT_EQ(find_bic(text), "NWBKGB2L");
}

// Every place a pattern matches in `text`, as the matched text.
std::vector<std::string> matches(const std::string& pattern, const std::string& text) {
    std::vector<std::string> out;
    // Collected as exact text, so that a test also notices a match which takes a neighbouring
    // space or digit with it.
    for (const auto& m : core::Regex(pattern).search_all(text))
        out.push_back(m.str());
    return out;
}

TEST(BankDetailsPatterns, SortCode) {
    using List = std::vector<std::string>;
    // The pattern is made from six bare digits, the form in which the finder returns a sort code.
    // A printed form is refused with an exception, so a value must be normalised first.
    const std::string p = sort_code_pattern("123456");
    EXPECT_EQ(matches(p, "a 12-34-56 b 12 34 56 c 12.34.56 d 123456 e 12\u201334\u201356"),
              (List{"12-34-56", "12 34 56", "12.34.56", "123456", "12\u201334\u201356"}));
    // In 9123456 and 1234567 the six digits are part of a longer number, and hiding them would
    // damage an unrelated value.
    EXPECT_EQ(matches(p, "9123456 1234567 12/34/56 12--34-56"), List{});
    EXPECT_THROW(sort_code_pattern("12-34-56"), std::invalid_argument);
}

TEST(BankDetailsPatterns, AccountNumber) {
    using List = std::vector<std::string>;
    EXPECT_EQ(account_number_patterns("12345678").size(), 1u);
    // Leading zeros may be padding, so the number can stand in the text without them. 00123456
    // gives patterns for eight, seven and six digits, 01234567 for eight and seven, and 12345678
    // has no zero to drop.
    const auto three = account_number_patterns("00123456");
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(matches(three[0], "x 0012-3456 y"), List{"0012-3456"});
    // 90123456 ends in the seven digits looked for, but the 9 before them makes it another number.
    EXPECT_EQ(matches(three[1], "x 012 3456 y 90123456 z"), List{"012 3456"});
    EXPECT_EQ(matches(three[2], "x 123 456 y 9123456 z"), List{"123 456"});
    EXPECT_EQ(account_number_patterns("01234567").size(), 2u);
    const auto one = account_number_patterns("12345678");
    // A single separator may stand between two digits however they are grouped. The ninth digit in
    // 123456789 and the double space in the last printing each rule out a match.
    EXPECT_EQ(matches(one[0], "1 2 3 4 5 6 7 8, 1234-5678, 123456789, 12  345678"),
              (List{"1 2 3 4 5 6 7 8", "1234-5678"}));
}

// Hiding takes a value out of the text with these patterns, so each
// printing a finder reads must be matched by the patterns of what it read.
bool any_matches(const std::vector<std::string>& patterns, const std::string& printing) {
    for (const auto& p : patterns) {
        // One match has to take in the whole printing. A match on part of it is not enough, as the
        // rest of the digits would stay in the text after hiding.
        if (matches(p, printing) == std::vector<std::string>{printing})
            return true;
    }
    return false;
}

TEST(BankDetailsPatterns, MatchEveryPrintingTheFindersRead) {
    const char* accounts[] = {
        // Six or seven digits starting with a zero are padded by the finder.
        "064656",
        "0345233",
        "0123456",
        "012345 6",
        "00123-45",
        // The whole run, and the first group of a run that is no number.
        "12345678",
        "1234 5678",
        "123456",
        "1234567",
    };
    // 064656 is read as 00064656, so a pattern has to drop the two zeros the finder added and keep
    // the printed one. 012345 6 is read as 00123456, with one zero added and one printed.
    for (const char* printing : accounts) {
        const auto found = find_account_number(printing);
        // An assertion that ends the test here, because the next line reads through the optional.
        ASSERT_TRUE(found) << printing;
        EXPECT_TRUE(any_matches(account_number_patterns(*found), printing))
            << printing << " read as " << *found;
    }
    const char* sort_codes[] = {"123456", "12-34-56", "12 34.56", "12\u201334\u201356"};
    // Separators may differ within one printing, as in 12 34.56, so the pattern cannot require the
    // second to repeat the first.
    for (const char* printing : sort_codes) {
        const auto found = find_sort_code(printing);
        ASSERT_TRUE(found) << printing;
        EXPECT_TRUE(any_matches({sort_code_pattern(*found)}, printing)) << printing;
    }
    // The finder reads IBANs in upper case, where the long s, the dotless i
    // and ligatures become ASCII letters.
    const char* ibans[] = {
        "gb82 west 1234 5698 7654 32",      "GB82WEST12345698765432",
        "gb82 we\u017Ft 1234 5698 7654 32", "gb82 we\uFB06 1234 5698 7654 32",
        "GB82 WE\uFB05 1234 5698 7654 32",
    };
    // A ligature stands for two letters: "we" followed by U+FB06 is read as WEST. The pattern must
    // therefore accept one character where the value has S and T.
    for (const char* printing : ibans) {
        const auto found = find_ibans(printing);
        ASSERT_EQ(found, std::vector<std::string>{"GB82WEST12345698765432"}) << printing;
        EXPECT_TRUE(any_matches({iban_pattern(found[0])}, printing)) << printing;
    }
    // An IBAN of no fixed length may end inside a ligature.
    const std::string inside = "AB82 TSB8 2VSW E64W 1S23 W82W E\uFB06";
    // The longest prefix that adds up has 26 characters and ends in S, the first half of the
    // ligature. The T from the same character is left outside the IBAN.
    const auto ended = find_ibans(inside + " 1235");
    ASSERT_EQ(ended, std::vector<std::string>{"AB82TSB82VSWE64W1S23W82WES"});
    // Half a ligature cannot be taken out of a text, so the match has to include the whole
    // character, but not the digits after it.
    EXPECT_EQ(matches(iban_pattern(ended[0]), inside + " 1235"), std::vector<std::string>{inside});
}

TEST(BankDetailsPatterns, Iban) {
    using List = std::vector<std::string>;
    // Case is ignored, as in the finder. A letter or digit before the IBAN rules out a match, but
    // letters behind it do not, since the value itself says where it ends. The Kelvin sign needs
    // care: its lower-case form is k, so a loose comparison would accept it, although changing it
    // to upper case does not give K.
    const std::string p = iban_pattern(GB_IBAN);
    EXPECT_EQ(matches(p, "gb29 nwbk 6016 1331 9268 19"), List{"gb29 nwbk 6016 1331 9268 19"});
    EXPECT_EQ(matches(p, "GB29NWBK60161331926819BIC"), List{GB_IBAN});
    EXPECT_EQ(matches(p, "XGB29NWBK60161331926819 1GB29NWBK60161331926819"), List{});
    // The Kelvin sign does not stand for K.
    EXPECT_EQ(matches(p, "GB29NWB\u212a60161331926819"), List{});
}

}  // namespace
}  // namespace corvane::quilden
