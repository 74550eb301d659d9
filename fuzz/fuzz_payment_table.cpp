// A payment run's text is outside input: whatever it holds, finding its
// table gives columns and lines or a PaymentFileError, never another
// failure, never more lines than the limit, and every line numbered after
// the heading in increasing order. Each amount cell read gives whole pence
// or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/csv.hpp"
#include "quilden/payments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace payments = corvane::quilden::payments;
    std::optional<std::string> text =
        corvane::core::csv::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!text)
        return 0;
    try {
        payments::Table table = payments::find_table(*text);
        if (table.lines.empty() || table.lines.size() > payments::ROW_LIMIT)
            std::abort();
        int last = 0;
        for (const payments::Line& line : table.lines) {
            if (line.row <= last)
                std::abort();
            last = line.row;
            (void)payments::amount_in_pence(line.value("amount"));
        }
    } catch (const payments::PaymentFileError&) {
    }
    return 0;
}
