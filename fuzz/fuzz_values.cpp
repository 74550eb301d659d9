// The typed-value and statement readers on arbitrary text: they must never
// throw or crash, and every stored form they write must read back as
// itself; a statement figure shown with pounds() must read back to the
// same pence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/money.hpp"
#include "extractor/statements/amounts.hpp"
#include "extractor/statements/dates.hpp"
#include "extractor/values.hpp"

namespace values = corvane::extractor;
namespace statements = corvane::extractor::statements;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string_view type : values::VALUE_TYPES) {
        for (const std::string_view order : values::DATE_ORDERS) {
            const std::optional<std::string> value = values::normalise(type, text, order);
            if (!value)
                continue;
            if (type == "date" || type == "money" || type == "number" || type == "integer") {
                if (values::normalise(type, *value, order) != value)
                    std::abort();
            }
        }
    }
    values::document_date_order(
        text, std::chrono::year_month_day{std::chrono::year(2026), std::chrono::March,
                                          std::chrono::day(15)});
    values::signed_amount(text, size / 3, size - size / 3);

    if (const auto amount = statements::parse_amount(text)) {
        const int64_t pence = statements::signed_pence(*amount);
        const auto again = statements::parse_amount(corvane::core::pounds(pence));
        if (!again || statements::signed_pence(*again) != pence)
            std::abort();
    }
    const std::optional<statements::Period> period = statements::find_period(text);
    statements::row_date(text, period, "dmy", 2025);
    statements::row_date(text, std::nullopt, "mdy", std::nullopt);
    return 0;
}
