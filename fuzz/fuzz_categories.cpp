// The category rules checker on arbitrary TOML: it must never crash and
// refuses only with a category refusal; every rule it accepts has a
// trimmed category within its limit, words or a pattern, a known
// direction, and can be tried on the input's own text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/text.hpp"
#include "extractor/categories.hpp"

namespace categories = corvane::extractor::categories;
namespace text = corvane::core::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    toml::table table;
    try {
        table = toml::parse(input);
    } catch (const toml::parse_error&) {
        return 0;
    }
    std::vector<categories::CategoryRule> rules;
    try {
        rules = categories::parse_rules(table);
    } catch (const categories::CategoryError&) {
        return 0;
    }
    if (rules.size() > categories::MAX_RULES)
        std::abort();
    for (const auto& rule : rules) {
        if (rule.category().empty() || rule.category() != text::trim(rule.category()) ||
            text::length(rule.category()) > categories::MAX_CATEGORY_LENGTH)
            std::abort();
        if (rule.words().empty() && !rule.pattern())
            std::abort();
        if (std::find(categories::DIRECTIONS.begin(), categories::DIRECTIONS.end(),
                      rule.direction()) == categories::DIRECTIONS.end())
            std::abort();
    }
    const std::string description = text::make_valid_utf8(input.substr(0, 200));
    (void)categories::category_for(rules, description, 100, 0);
    (void)categories::category_for(rules, description, 0, 100);
    return 0;
}
