#include "core/money.hpp"

#include <fmt/format.h>

namespace corvane::core {

std::string pounds(int64_t pence) {
    // The magnitude in unsigned arithmetic, so INT64_MIN is shown too.
    const uint64_t magnitude =
        pence < 0 ? uint64_t{0} - static_cast<uint64_t>(pence) : static_cast<uint64_t>(pence);
    const std::string whole = std::to_string(magnitude / 100);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0)
            grouped.push_back(',');
        grouped.push_back(whole[i]);
    }
    return fmt::format("{}£{}.{:02}", pence < 0 ? "-" : "", grouped, magnitude % 100);
}

}  // namespace corvane::core
