#pragma once
// The UK modulus check: the method and the two tables the UK payment
// schemes publish, applied to a sort code and an account number. The
// answer says only whether the digits fit together, never whose account
// it is: "pass", "fail" or "unchecked" (the table does not cover the sort
// code, the account is a foreign-currency one the method cannot check, or
// there is no UK pair to check).
//
// The tables ship beside the program (valacdos.txt, scsubtab.txt) and are
// read once per process, on first use. Every function here may be called
// from any thread at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilden/banking.hpp"

namespace corvane::quilden {

inline constexpr std::string_view PASS = "pass";
inline constexpr std::string_view FAIL = "fail";
inline constexpr std::string_view UNCHECKED = "unchecked";

inline constexpr const char* WEIGHTS_FILE = "valacdos.txt";
inline constexpr const char* SUBSTITUTIONS_FILE = "scsubtab.txt";

// One row of the weight table.
struct Rule {
    int64_t start = 0;  // the sort codes covered, as numbers, both ends included
    int64_t end = 0;
    std::string method;  // "MOD10", "MOD11" or "DBLAL", upper-cased as read
    // For u v w x y z (the sort code) then a b c d e f g h (the account).
    std::array<int, 14> weights{};
    int exception = 0;  // 0 when the row names none

    friend bool operator==(const Rule&, const Rule&) = default;
};

// A table file that is missing, unreadable, not ASCII or holds a row whose
// numbers cannot be read. A fault of the installation, not of the person's
// input: what() names the file and, for a bad row, its line.
class ModulusTableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The two tables, parsed and indexed; immutable once made and safe to
// share between threads.
class ModulusTables {
public:
    // No rows: every check gives "unchecked".
    ModulusTables() = default;

    // From the texts of the weight and substitution files. Lines with too
    // few fields are skipped, as the published formats allow; a row with a
    // field that is not a number, or text that is not ASCII, refuses the
    // whole table with ModulusTableError (a table missing a row could turn
    // a failing pair into a passing one).
    static ModulusTables parse(std::string_view weights, std::string_view substitutions);
    // WEIGHTS_FILE and SUBSTITUTIONS_FILE from `folder`. Throws
    // ModulusTableError, also when the weight table holds no rows.
    static ModulusTables load(const std::filesystem::path& folder);

    // PASS, FAIL or UNCHECKED for a six-digit sort code and an eight-digit
    // account number (both normalised; anything else gives UNCHECKED).
    std::string_view check(std::string_view sort_code, std::string_view account_number) const;
    // check() of the set's uk_pair(); UNCHECKED when it has none.
    std::string_view check_details(const BankDetails& details) const;
    // The rows covering the sort code read as a number, in file order.
    std::vector<Rule> rules_for(std::string_view sort_code) const;

    std::size_t rule_count() const { return m_rules.size(); }
    std::size_t substitution_count() const { return m_substitutions.size(); }

private:
    enum class Method { dblal, mod10, mod11 };
    struct Row {
        Rule rule;
        Method method;
    };

    void build_index();
    const std::vector<uint32_t>* covering(std::string_view sort_code) const;
    bool row_passes(const Row& row, std::string_view sort_code,
                    std::string_view account_number) const;

    std::vector<Row> m_rules;
    std::unordered_map<std::string, std::string> m_substitutions;
    // Elementary ranges of sort codes: m_points[k] up to m_points[k + 1]
    // is covered by the rows m_covering[k], in file order.
    std::vector<int64_t> m_points;
    std::vector<std::vector<uint32_t>> m_covering;
};

// Tables read from one folder once, on the first get(), by whichever
// thread comes first; every other caller waits for the complete tables.
// When they cannot be read, one error is logged (once, however often
// get() is called) and get() gives empty tables, so every check says
// "unchecked" rather than failing a run.
class SharedTables {
public:
    explicit SharedTables(std::filesystem::path folder);
    const ModulusTables& get() const;
    // Why the tables could not be read, or none (after get()).
    const std::optional<std::string>& problem() const;
    const std::filesystem::path& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
    mutable std::once_flag m_once;
    mutable ModulusTables m_tables;                // written once, under m_once
    mutable std::optional<std::string> m_problem;  // written once, under m_once
};

// The folder the shipped tables are read from: the running program's own.
std::filesystem::path tables_folder();
// The tables beside the running program, read once per process.
const SharedTables& shipped_tables();

// The checks on the shipped tables.
std::string_view check(std::string_view sort_code, std::string_view account_number);
std::string_view check_details(const BankDetails& details);
std::vector<Rule> rules_for(std::string_view sort_code);

// The sentence shown for FAIL; none for any other outcome.
std::optional<std::string> warning(std::string_view outcome);

}  // namespace corvane::quilden
