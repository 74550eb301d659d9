#include "quilden/modulus.hpp"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/log_capture.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::quilden {
namespace {

// Small tables written by the tests, in the published layout (CRLF line
// ends, aligned columns), so each rule is shown on its own sums.
ModulusTables tables(const std::string& weights, const std::string& substitutions = "") {
    return ModulusTables::parse(weights, substitutions);
}

struct Case {
    const char* sort_code;
    const char* account_number;
    std::string_view outcome;
};

void expect_cases(const ModulusTables& t, std::initializer_list<Case> cases, const char* rule) {
    for (const auto& c : cases) {
        EXPECT_EQ(t.check(c.sort_code, c.account_number), c.outcome)
            << rule << ": " << c.sort_code << " " << c.account_number;
    }
}

TEST(ModulusTables, ParsingTheLayout) {
    const ModulusTables t = tables(
        "100000 100099 mod10    0    0    0    0    0    0    1    1    1    1    1    1    1    "
        "1\r\n"
        "100050 100050 MOD11    0    0    0    0    0    0    0    0    0    0    0    0    0   "
        "-1  14  extra fields\r\n"
        "too few fields 1 2 3\r\n"
        "\r\n");
    EXPECT_EQ(t.rule_count(), 2u);
    const auto rules = t.rules_for("100050");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].method, "MOD10");
    EXPECT_EQ(rules[0].exception, 0);
    EXPECT_EQ(rules[1].weights[13], -1);
    EXPECT_EQ(rules[1].exception, 14);
    // Both ends of a range are covered.
    EXPECT_EQ(t.rules_for("100000").size(), 1u);
    EXPECT_EQ(t.rules_for("100099").size(), 1u);
    EXPECT_TRUE(t.rules_for("100100").empty());
    EXPECT_TRUE(t.rules_for("099999").empty());
}

TEST(ModulusTables, UnreadableTablesAreRefused) {
    const std::string row = "100000 100099 MOD10 0 0 0 0 0 0 1 1 1 1 1 1 1 ";
    struct Bad {
        std::string weights;
        std::string substitutions;
        std::string message;
    } cases[] = {
        {row + "x\r\n", "", "valacdos.txt line 1: weight 'x' is not a number"},
        {"\r\n" + row + "1 +7\r\n", "", "valacdos.txt line 2: exception '+7' is not a number"},
        {"1OOOOO " + row.substr(7) + "1\r\n", "",
         "valacdos.txt line 1: start '1OOOOO' is not a number"},
        {row + "1 \xc2\xa3\r\n", "", "valacdos.txt is not ASCII text (byte 48)"},
        {row + "1\r\n", "938173 93801\r\n",
         "scsubtab.txt line 1: '938173 93801' is not a pair of sort codes"},
    };
    for (const auto& c : cases) {
        EXPECT_SENTENCE(ModulusTableError, tables(c.weights, c.substitutions), c.message);
    }
}

TEST(ModulusCheck, CoverageAndPlainMethods) {
    const ModulusTables t = tables(
        // The account digits' plain sum, by tens.
        "100000 100099 MOD10 0 0 0 0 0 0 1 1 1 1 1 1 1 1\r\n"
        // By elevens, with a negative weight: remainders never go below 0.
        "200000 200099 MOD11 0 0 0 0 0 0 -1 0 0 0 0 0 0 0 4\r\n"
        // A product of two digits counts as the sum of its digits.
        "300000 300099 DBLAL 0 0 0 0 0 0 0 0 0 0 0 0 2 1\r\n"
        // Any other method word is read as MOD11.
        "400000 400099 MODX 0 0 0 0 0 0 0 0 0 0 0 0 0 1\r\n");
    expect_cases(t,
                 {
                     {"100010", "00000019", PASS},
                     {"100010", "00000018", FAIL},
                     {"999999", "00000019", UNCHECKED},
                     {"000000", "00000000", UNCHECKED},
                     // -1 mod 11 is 10, which exception 4 compares with g h.
                     {"200000", "10000010", PASS},
                     {"200000", "10000009", FAIL},
                     // 8 x 2 = 16 counts 7: 7 + 3 ends in 0; 16 + 4 would too.
                     {"300000", "00000083", PASS},
                     {"300000", "00000084", FAIL},
                     {"400000", "00000000", PASS},
                     {"400000", "00000001", FAIL},
                 },
                 "plain methods");
    // Input that is not normalised is never checked.
    EXPECT_EQ(t.check("10001", "00000019"), UNCHECKED);
    EXPECT_EQ(t.check("100010", "0000019"), UNCHECKED);
    EXPECT_EQ(t.check("10-0010", "00000019"), UNCHECKED);
}

TEST(ModulusCheck, ExceptionsOfOneRow) {
    const ModulusTables t = tables(
        "100000 100099 DBLAL 0 0 0 0 0 0 0 0 0 0 0 0 0 1  1\r\n"
        "200000 200099 DBLAL 0 0 0 0 0 0 0 0 0 0 0 0 1 0  5\r\n"
        "210000 210099 MOD11 0 0 0 0 0 1 0 0 0 0 0 0 0 0  5\r\n"
        "300000 300099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 0 0  2\r\n"
        "500000 500099 MOD11 1 0 0 0 0 0 0 0 0 0 0 0 0 1  7\r\n"
        "510000 510099 MOD11 1 0 0 0 0 0 0 0 0 0 0 0 0 1 10\r\n"
        "600000 600099 MOD11 0 0 0 0 0 1 0 0 0 0 0 0 0 1  8\r\n"
        "610000 610099 MOD11 0 0 0 0 0 1 0 0 0 0 0 0 0 1  9\r\n"
        "700000 700099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 1 0 14\r\n"
        "800000 800099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 0 1  6\r\n",
        // The last line of a sort code listed twice counts.
        "210001 210003\r\n210001 210005\r\n");

    expect_cases(t, {{"100000", "00000003", PASS}, {"100000", "00000000", FAIL}},
                 "exception 1 adds 27");
    expect_cases(t,
                 {
                     {"200000", "00000037", PASS},  // r 3, 10 - 3 = h
                     {"200000", "00000036", FAIL},
                     {"200000", "00000000", PASS},  // r 0 and h 0
                     {"200000", "00000005", FAIL},  // r 0 and h not 0
                 },
                 "exception 5 under DBLAL");
    expect_cases(t,
                 {
                     {"210000", "00000000", PASS},  // r 0 and g 0
                     {"210000", "00000010", FAIL},
                     {"210002", "00000090", PASS},  // 11 - 2 = g
                     {"210002", "00000080", FAIL},
                     // 210001 is checked as 210005: 11 - 5 = 6.
                     {"210001", "00000060", PASS},
                     // Without a substitute, a remainder of 1 always fails.
                     {"210011", "00000000", FAIL},
                 },
                 "exception 5 under MOD11, with substitution");
    expect_cases(t,
                 {
                     {"300000", "00000006", PASS},  // a 0: the row's zero weights
                     {"300000", "10000005", PASS},  // a 1: 6 + 5 = 11
                     {"300000", "10000006", FAIL},
                     {"300000", "10000096", PASS},  // g 9: 27 + 6 = 33
                     {"300000", "10000090", FAIL},
                 },
                 "exception 2 weights");
    expect_cases(t,
                 {
                     {"500000", "00000090", PASS},  // g 9: u's 5 is left out
                     {"500000", "00000096", FAIL},
                     {"500000", "00000086", PASS},  // 5 + 6 = 11
                     {"500000", "00000080", FAIL},
                 },
                 "exception 7");
    expect_cases(t,
                 {
                     {"510000", "09000090", PASS},
                     {"510000", "99000090", PASS},
                     {"510000", "19000090", FAIL},
                     {"510000", "09000080", FAIL},
                     {"510000", "19000096", PASS},  // 5 + 6 without the exception
                 },
                 "exception 10 alone");
    expect_cases(t,
                 {
                     {"600000", "00000005", PASS},  // as 090126: 6 + 5 = 11
                     {"600000", "00000000", FAIL},
                     {"610000", "00000007", PASS},  // as 309634: 4 + 7 = 11
                 },
                 "exceptions 8 and 9 replace the sort code");
    expect_cases(t,
                 {
                     {"700000", "00000000", PASS},
                     // g 5 fails; moved right, g is f's 0 and it passes.
                     {"700000", "00000050", PASS},
                     {"700000", "00000051", PASS},
                     {"700000", "00000059", PASS},
                     {"700000", "00000052", FAIL},
                     {"700000", "00000551", FAIL},  // moved right, still g 5
                 },
                 "exception 14");
    expect_cases(t,
                 {
                     {"800000", "40000011", UNCHECKED},
                     {"800000", "80000099", UNCHECKED},
                     {"800000", "30000011", FAIL},
                     {"800000", "90000011", FAIL},
                     {"800000", "40000012", FAIL},
                     {"800000", "40000010", PASS},
                 },
                 "exception 6: a foreign-currency account");
}

TEST(ModulusCheck, PairsOfRows) {
    // Each pair: the first row passes when h is 0, the second when it is 7
    // (with 309634 in place of the sort code for exception 9).
    const ModulusTables t = tables(
        "400000 400099 MOD11 0 0 0 0 0 1 0 0 0 0 0 0 0 1  2\r\n"
        "400000 400099 MOD11 0 0 0 0 0 1 0 0 0 0 0 0 0 1  9\r\n"
        "410000 410099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 0 1 10\r\n"
        "410000 410099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 0 1 11\r\n"
        "410000 410099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 0 0  0\r\n"
        "420000 420099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 0 1 12\r\n"
        "420000 420099 MOD11 1 0 0 0 0 0 0 0 0 0 0 0 0 1 13\r\n"
        "430000 430099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 0 1\r\n"
        "430000 430099 MOD11 0 0 0 0 0 0 0 0 1 0 0 0 0 0  3\r\n"
        // Passes when g is 0, then when 4 + h is 11.
        "440000 440099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 1 0\r\n"
        "440000 440099 MOD11 1 0 0 0 0 0 0 0 0 0 0 0 0 1\r\n"
        // A third row, however it would answer, changes nothing.
        "440000 440099 MOD11 0 0 0 0 0 0 0 0 0 0 0 0 0 1\r\n");

    expect_cases(t,
                 {
                     {"400000", "00000000", PASS},
                     {"400000", "00000007", PASS},  // only the second, on 309634
                     {"400000", "00000003", FAIL},
                 },
                 "exceptions 2 and 9: either row");
    expect_cases(t,
                 {
                     {"410000", "00000000", PASS},
                     {"410000", "00000005", FAIL},
                 },
                 "exceptions 10 and 11: either row");
    expect_cases(t,
                 {
                     {"420000", "00000000", PASS},
                     {"420000", "00000007", PASS},  // 4 + 7 on the second
                     {"420000", "00000003", FAIL},
                 },
                 "exceptions 12 and 13: either row");
    expect_cases(t,
                 {
                     {"430000", "00000000", PASS},
                     {"430000", "00500000", FAIL},  // the second fails on c
                     {"430000", "00600000", PASS},  // c 6: the first alone
                     {"430000", "00900000", PASS},  // c 9: the first alone
                     {"430000", "00600001", FAIL},
                 },
                 "second row with exception 3");
    expect_cases(t,
                 {
                     {"440000", "00000007", PASS},
                     {"440000", "00000000", FAIL},  // the first passes, the second fails
                     {"440000", "00000017", FAIL},  // the second passes, the first fails
                 },
                 "otherwise both rows must pass");
}

TEST(ModulusCheck, DetailsAndWarning) {
    const ModulusTables t = tables("600000 609999 MOD10 0 0 0 0 0 0 1 1 1 1 1 1 1 1\r\n");
    // 60-16-13 / 31926819: the account digits add up to 39.
    const BankDetails uk{"601613", "31926819", "", "", ""};
    EXPECT_EQ(t.check_details(uk), FAIL);
    EXPECT_EQ(t.check_details(BankDetails{"601613", "31926810", "", "", ""}), PASS);
    // Only a UK IBAN: checked on the pair inside it.
    EXPECT_EQ(t.check_details(BankDetails{"", "", "GB29NWBK60161331926819", "", ""}), FAIL);
    EXPECT_EQ(t.check_details(BankDetails{"", "", "DE89370400440532013000", "", ""}), UNCHECKED);
    EXPECT_EQ(t.check_details(BankDetails{}), UNCHECKED);

    EXPECT_EQ(warning(FAIL),
              "The sort code and account number do not pass the UK banks' own check that they "
              "could belong together, so a digit may be wrong. Check them with the supplier "
              "before paying.");
    EXPECT_EQ(warning(PASS), std::nullopt);
    EXPECT_EQ(warning(UNCHECKED), std::nullopt);
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ModulusSharedTables, MissingTablesAreLoggedOnceAndCheckNothing) {
    test::TempDir dir;
    write(dir.path() / WEIGHTS_FILE, "100000 100099 MOD10 0 0 0 0 0 0 1 1 1 1 1 1 1 1\r\n");
    // scsubtab.txt is missing.
    const test::LogCapture capture;
    const SharedTables shared(dir.path());
    std::vector<std::thread> threads;
    std::atomic<int> unchecked = 0;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j) {
                if (shared.get().check("100000", "00000019") == UNCHECKED)
                    ++unchecked;
            }
        });
    }
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(unchecked, 800);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, core::logging::Level::error);
    EXPECT_EQ(records[0].logger, "corvane.quilden.modulus");
    EXPECT_NE(records[0].message.find((dir.path() / SUBSTITUTIONS_FILE).string()),
              std::string::npos);
    ASSERT_TRUE(shared.problem());
}

TEST(ModulusSharedTables, LoadRefusals) {
    test::TempDir dir;
    EXPECT_THROW(ModulusTables::load(dir.path()), ModulusTableError);
    write(dir.path() / WEIGHTS_FILE, "short line\r\n");
    write(dir.path() / SUBSTITUTIONS_FILE, "");
    EXPECT_SENTENCE(ModulusTableError, ModulusTables::load(dir.path()),
                    (dir.path() / WEIGHTS_FILE).string() + " holds no rows");
    // A folder where a table should be is not read.
    std::filesystem::remove(dir.path() / SUBSTITUTIONS_FILE);
    std::filesystem::create_directory(dir.path() / SUBSTITUTIONS_FILE);
    write(dir.path() / WEIGHTS_FILE, "100000 100099 MOD10 0 0 0 0 0 0 1 1 1 1 1 1 1 1\r\n");
    EXPECT_THROW(ModulusTables::load(dir.path()), ModulusTableError);
}

// The shipped tables: the build copies them beside every program.
TEST(ModulusShippedTables, FoundBesideThisExecutable) {
    EXPECT_EQ(tables_folder(), core::self_executable().parent_path());
    const SharedTables& shipped = shipped_tables();
    ASSERT_EQ(shipped.problem(), std::nullopt)
        << "run scripts/setup.d/modulus-tables.sh, then build again";
    EXPECT_GT(shipped.get().rule_count(), 1000u);
    EXPECT_GT(shipped.get().substitution_count(), 10u);
}

TEST(ModulusShippedTables, BothProgramsFindTheirTables) {
    // "corvane=/path|Veltrane=/path" for the programs this build makes.
    const std::string folders = CORVANE_PROGRAM_FOLDERS;
    for (const std::string& entry : core::text::split(folders, '|')) {
        if (entry.empty())
            continue;
        const auto eq = entry.find('=');
        ASSERT_NE(eq, std::string::npos) << entry;
        const std::string program = entry.substr(0, eq);
        const std::filesystem::path folder = entry.substr(eq + 1);
        // The program looks beside its own executable, as this one does.
        try {
            EXPECT_GT(ModulusTables::load(folder).rule_count(), 1000u) << program;
        } catch (const ModulusTableError& e) {
            ADD_FAILURE() << program << ": " << e.what();
        }
    }
}

TEST(ModulusShippedTables, PublishedExamples) {
    // The payment schemes' own worked examples, on the shipped tables.
    const Case cases[] = {
        {"089999", "66374958", PASS},       // MOD10
        {"107999", "88837491", PASS},       // MOD11
        {"202959", "63748472", PASS},       // MOD11 and DBLAL
        {"871427", "46238510", PASS},       // 10 and 11: the first passes
        {"872427", "46238510", PASS},       // 10 and 11: the second passes
        {"871427", "09123496", PASS},       // 10: a b 09, g 9
        {"871427", "99123496", PASS},       // 10: a b 99, g 9
        {"820000", "73688637", PASS},       // 3
        {"827101", "28748352", PASS},       // 3
        {"134020", "63849203", PASS},       // 4
        {"118765", "64371389", PASS},       // 1
        {"118765", "64371388", FAIL},       // 1
        {"200915", "41011166", UNCHECKED},  // 6: foreign currency
        {"938611", "07806039", PASS},       // 5
        {"938600", "42368003", PASS},       // 5 with substitution
        {"938063", "55065200", PASS},       // 5: both remainders 0
        {"938063", "15764273", FAIL},       // 5: second check digit wrong
        {"938063", "15763217", FAIL},       // 5: remainder 1
        {"772798", "99345694", PASS},       // 7
        {"086090", "06774744", PASS},       // 8
        {"309070", "02355688", PASS},       // 2 and 9: the first passes
        {"309070", "12345668", PASS},       // 2 and 9: the second passes
        {"309070", "99345694", PASS},       // 2 and 9: a not 0, g 9
        {"074456", "12345112", PASS},       // 12 and 13
        {"074456", "11104102", PASS},       // 12 and 13: the second passes
        {"180002", "00000190", PASS},       // 14: moved right
        {"203099", "66831036", FAIL},      {"089999", "66374959", FAIL},
        {"107999", "88837493", FAIL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.sort_code, c.account_number), c.outcome)
            << c.sort_code << " " << c.account_number;
    }
    EXPECT_EQ(rules_for("202959").size(), 2u);
    EXPECT_EQ(check_details(BankDetails{"", "", "GB29NWBK60161331926819", "", ""}),
              check("601613", "31926819"));
}

}  // namespace
}  // namespace corvane::quilden
