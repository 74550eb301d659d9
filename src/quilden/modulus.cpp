#include "quilden/modulus.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"

namespace corvane::quilden {

namespace {

// Far above the published files (about 110 KB), far below harm.
constexpr uint64_t TABLE_FILE_LIMIT = 16u << 20;

constexpr std::array<int, 14> EXCEPTION_2_WEIGHTS{0, 0, 1, 2, 5, 3, 6, 4, 8, 7, 10, 9, 3, 1};
constexpr std::array<int, 14> EXCEPTION_2_G9_WEIGHTS{0, 0, 0, 0, 0, 0, 0, 0, 8, 7, 10, 9, 3, 1};
constexpr std::string_view EXCEPTION_8_SORT_CODE = "090126";
constexpr std::string_view EXCEPTION_9_SORT_CODE = "309634";

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i]))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i]))
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Calls `each(line_number, fields)` for every line of `text`.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        each(line_number, fields_of(line));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

template <typename T>
std::optional<T> number(std::string_view field) {
    T value{};
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc{} || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

bool is_digits(std::string_view s, std::size_t n) {
    return s.size() == n &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void require_ascii(std::string_view text, const char* file) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) > 0x7F) {
            throw ModulusTableError(fmt::format("{} is not ASCII text (byte {})", file, i));
        }
    }
}

// Remainders as the published method means them: never negative, whatever
// the sign of the sum (the tables hold negative weights).
int remainder_of(int64_t sum, int modulus) {
    const int r = static_cast<int>(sum % modulus);
    return r < 0 ? r + modulus : r;
}

// The decimal digits of a product added up; a negative product (no
// published DBLAL row has a negative weight) subtracts its digits.
int digit_sum(int64_t product) {
    int64_t n = std::llabs(product);
    int sum = 0;
    while (n > 0) {
        sum += static_cast<int>(n % 10);
        n /= 10;
    }
    return product < 0 ? -sum : sum;
}

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("quilden.modulus");
    return logger;
}

}  // namespace

ModulusTables ModulusTables::parse(std::string_view weights, std::string_view substitutions) {
    require_ascii(weights, WEIGHTS_FILE);
    require_ascii(substitutions, SUBSTITUTIONS_FILE);
    ModulusTables tables;

    for_each_line(weights, [&](std::size_t line, const std::vector<std::string_view>& fields) {
        if (fields.size() < 17)
            return;
        auto not_a_number = [&](std::string_view what, std::string_view field) {
            return ModulusTableError(fmt::format("{} line {}: {} '{}' is not a number",
                                                 WEIGHTS_FILE, line, what, field));
        };
        Row row;
        const auto start = number<int64_t>(fields[0]);
        if (!start)
            throw not_a_number("start", fields[0]);
        const auto end = number<int64_t>(fields[1]);
        if (!end)
            throw not_a_number("end", fields[1]);
        row.rule.start = *start;
        row.rule.end = *end;
        for (char c : fields[2]) {
            row.rule.method += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        for (std::size_t i = 0; i < 14; ++i) {
            const auto weight = number<int>(fields[3 + i]);
            if (!weight)
                throw not_a_number("weight", fields[3 + i]);
            row.rule.weights[i] = *weight;
        }
        if (fields.size() >= 18) {
            const auto exception = number<int>(fields[17]);
            if (!exception)
                throw not_a_number("exception", fields[17]);
            row.rule.exception = *exception;
        }
        row.method = row.rule.method == "DBLAL"   ? Method::dblal
                     : row.rule.method == "MOD10" ? Method::mod10
                                                  : Method::mod11;
        tables.m_rules.push_back(std::move(row));
    });

    for_each_line(substitutions, [&](std::size_t line,
                                     const std::vector<std::string_view>& fields) {
        if (fields.size() < 2)
            return;
        // The substitute goes into the sums, so both must be sort codes.
        if (!is_digits(fields[0], 6) || !is_digits(fields[1], 6)) {
            throw ModulusTableError(fmt::format("{} line {}: '{} {}' is not a pair of sort codes",
                                                SUBSTITUTIONS_FILE, line, fields[0], fields[1]));
        }
        tables.m_substitutions[std::string(fields[0])] = std::string(fields[1]);
    });

    tables.build_index();
    return tables;
}

ModulusTables ModulusTables::load(const std::filesystem::path& folder) {
    auto read = [&folder](const char* name) {
        const std::filesystem::path path = folder / name;
        return core::value_or_throw<ModulusTableError>(
            core::read_file_limited(path, TABLE_FILE_LIMIT),
            path.string() + " could not be read: ");
    };
    const std::string weights = read(WEIGHTS_FILE);
    const std::string substitutions = read(SUBSTITUTIONS_FILE);
    ModulusTables tables = parse(weights, substitutions);
    if (tables.rule_count() == 0) {
        throw ModulusTableError(fmt::format("{} holds no rows", (folder / WEIGHTS_FILE).string()));
    }
    return tables;
}

void ModulusTables::build_index() {
    m_points.clear();
    m_covering.clear();
    for (const auto& row : m_rules) {
        if (row.rule.start > row.rule.end)
            continue;
        m_points.push_back(row.rule.start);
        m_points.push_back(row.rule.end + 1);
    }
    std::sort(m_points.begin(), m_points.end());
    m_points.erase(std::unique(m_points.begin(), m_points.end()), m_points.end());
    if (m_points.size() < 2)
        return;
    m_covering.resize(m_points.size() - 1);
    for (std::size_t i = 0; i < m_rules.size(); ++i) {
        const Rule& rule = m_rules[i].rule;
        if (rule.start > rule.end)
            continue;
        auto first = std::lower_bound(m_points.begin(), m_points.end(), rule.start);
        auto last = std::lower_bound(first, m_points.end(), rule.end + 1);
        for (auto k = first; k != last; ++k) {
            m_covering[static_cast<std::size_t>(k - m_points.begin())].push_back(
                static_cast<uint32_t>(i));
        }
    }
}

const std::vector<uint32_t>* ModulusTables::covering(std::string_view sort_code) const {
    auto code = number<int64_t>(sort_code);
    if (!code || m_covering.empty())
        return nullptr;
    auto after = std::upper_bound(m_points.begin(), m_points.end(), *code);
    if (after == m_points.begin() || after == m_points.end())
        return nullptr;
    const auto& rows = m_covering[static_cast<std::size_t>(after - m_points.begin() - 1)];
    return rows.empty() ? nullptr : &rows;
}

std::vector<Rule> ModulusTables::rules_for(std::string_view sort_code) const {
    std::vector<Rule> out;
    if (!is_digits(sort_code, 6))
        return out;
    if (const auto* rows = covering(sort_code)) {
        for (uint32_t i : *rows)
            out.push_back(m_rules[i].rule);
    }
    return out;
}

bool ModulusTables::row_passes(const Row& row, std::string_view sort_code,
                               std::string_view account_number) const {
    const int exception = row.rule.exception;
    auto digit = [&](std::size_t i) { return account_number[i] - '0'; };
    const int a = digit(0), b = digit(1), g = digit(6), h = digit(7);

    std::array<int, 14> weights = row.rule.weights;
    if (exception == 2 && a != 0)
        weights = g == 9 ? EXCEPTION_2_G9_WEIGHTS : EXCEPTION_2_WEIGHTS;
    if ((exception == 7 && g == 9) || (exception == 10 && (a == 0 || a == 9) && b == 9 && g == 9)) {
        std::fill(weights.begin(), weights.begin() + 8, 0);
    }

    std::string_view code = sort_code;
    if (exception == 5) {
        if (auto it = m_substitutions.find(std::string(sort_code)); it != m_substitutions.end()) {
            code = it->second;
        }
    } else if (exception == 8) {
        code = EXCEPTION_8_SORT_CODE;
    } else if (exception == 9) {
        code = EXCEPTION_9_SORT_CODE;
    }

    auto test = [&](const std::array<int, 14>& digits) {
        const int dg = digits[12], dh = digits[13];
        switch (row.method) {
            case Method::dblal: {
                int64_t total = 0;
                for (std::size_t i = 0; i < 14; ++i)
                    total += digit_sum(digits[i] * weights[i]);
                if (exception == 1)
                    total += 27;
                if (exception == 5) {
                    const int r = remainder_of(total, 10);
                    return r == 0 ? dh == 0 : 10 - r == dh;
                }
                return remainder_of(total, 10) == 0;
            }
            case Method::mod10: {
                int64_t sum = 0;
                for (std::size_t i = 0; i < 14; ++i)
                    sum += digits[i] * weights[i];
                return remainder_of(sum, 10) == 0;
            }
            case Method::mod11: {
                int64_t sum = 0;
                for (std::size_t i = 0; i < 14; ++i)
                    sum += digits[i] * weights[i];
                const int r = remainder_of(sum, 11);
                if (exception == 4)
                    return r == 10 * dg + dh;
                if (exception == 5) {
                    if (r == 0)
                        return dg == 0;
                    if (r == 1)
                        return false;
                    return 11 - r == dg;
                }
                return r == 0;
            }
        }
        return false;
    };

    std::array<int, 14> digits{};
    for (std::size_t i = 0; i < 6; ++i)
        digits[i] = code[i] - '0';
    for (std::size_t i = 0; i < 8; ++i)
        digits[6 + i] = digit(i);
    if (test(digits))
        return true;
    if (exception != 14 || !(h == 0 || h == 1 || h == 9))
        return false;
    // The account number moved one place to the right.
    digits[6] = 0;
    for (std::size_t i = 0; i < 7; ++i)
        digits[7 + i] = digit(i);
    return test(digits);
}

std::string_view ModulusTables::check(std::string_view sort_code,
                                      std::string_view account_number) const {
    if (!is_digits(sort_code, 6) || !is_digits(account_number, 8))
        return UNCHECKED;
    const auto* rows = covering(sort_code);
    if (!rows)
        return UNCHECKED;

    const int a = account_number[0] - '0';
    const int c = account_number[2] - '0';
    const bool g_is_h = account_number[6] == account_number[7];
    if (a >= 4 && a <= 8 && g_is_h) {
        for (uint32_t i : *rows) {
            // A foreign-currency account the method cannot check.
            if (m_rules[i].rule.exception == 6)
                return UNCHECKED;
        }
    }

    const Row& first = m_rules[(*rows)[0]];
    const bool first_passes = row_passes(first, sort_code, account_number);
    if (rows->size() == 1)
        return first_passes ? PASS : FAIL;

    // Only the first two rows count.
    const Row& second = m_rules[(*rows)[1]];
    const int e1 = first.rule.exception, e2 = second.rule.exception;
    if ((e1 == 2 && e2 == 9) || (e1 == 10 && e2 == 11) || (e1 == 12 && e2 == 13)) {
        return first_passes || row_passes(second, sort_code, account_number) ? PASS : FAIL;
    }
    if (e2 == 3 && (c == 6 || c == 9))
        return first_passes ? PASS : FAIL;
    return first_passes && row_passes(second, sort_code, account_number) ? PASS : FAIL;
}

std::string_view ModulusTables::check_details(const BankDetails& details) const {
    const auto pair = details.uk_pair();
    if (!pair)
        return UNCHECKED;
    return check(pair->sort_code, pair->account_number);
}

SharedTables::SharedTables(std::filesystem::path folder) : m_folder(std::move(folder)) {}

const ModulusTables& SharedTables::get() const {
    std::call_once(m_once, [this] {
        try {
            m_tables = ModulusTables::load(m_folder);
        } catch (const ModulusTableError& e) {
            m_problem = e.what();
            // Every check now says "unchecked", which reads like nothing
            // to worry about: say loudly, once, that no pair is checked.
            log().error(
                "The UK modulus tables could not be loaded, so no sort code and account number "
                "will be checked: {}",
                e.what());
        }
    });
    return m_tables;
}

const std::optional<std::string>& SharedTables::problem() const {
    get();
    return m_problem;
}

std::filesystem::path tables_folder() {
    return core::self_executable().parent_path();
}

const SharedTables& shipped_tables() {
    static const SharedTables tables(tables_folder());
    return tables;
}

std::string_view check(std::string_view sort_code, std::string_view account_number) {
    return shipped_tables().get().check(sort_code, account_number);
}

std::string_view check_details(const BankDetails& details) {
    return shipped_tables().get().check_details(details);
}

std::vector<Rule> rules_for(std::string_view sort_code) {
    return shipped_tables().get().rules_for(sort_code);
}

std::optional<std::string> warning(std::string_view outcome) {
    if (outcome != FAIL)
        return std::nullopt;
    return "The sort code and account number do not pass the UK banks' own check that they could "
           "belong together, so a digit may be wrong. Check them with the supplier before paying.";
}

}  // namespace corvane::quilden
