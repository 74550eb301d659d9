// Every CSV file a person gives goes through this reader. Whatever the
// bytes, it gives records or ReadError, never a cell over the limit, and
// record numbers that count every record once, from 1. Reading the text
// again whole gives the same records as reading it with its delimiter
// guessed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace csv = corvane::core::csv;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> text = csv::decode(bytes);
    if (!text)
        return 0;
    if (!corvane::core::text::is_valid_utf8(*text))
        std::abort();
    char delimiter = csv::guess_delimiter(*text);
    try {
        std::vector<csv::Record> records = csv::read(*text, delimiter);
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (records[i].number != i + 1)
                std::abort();
            for (const std::string& cell : records[i].cells) {
                if (corvane::core::text::length(cell) > csv::FIELD_LIMIT)
                    std::abort();
            }
        }
        if (csv::read(*text) != records)
            std::abort();
    } catch (const csv::ReadError&) {
    }
    return 0;
}
