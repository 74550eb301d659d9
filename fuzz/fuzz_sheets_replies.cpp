// Google's token and Sheets replies on arbitrary bytes: a reader gives a
// value or a SheetsError, never a crash or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "store/sheets.hpp"

namespace sheets = corvane::store::sheets;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)sheets::read_token_reply(text, sheets::SCOPES);
    auto json = corvane::core::json::parse(text, 64);
    if (!json)
        return 0;
    try {
        (void)sheets::read_values_reply(*json);
    } catch (const sheets::SheetsError&) {
    }
    try {
        (void)sheets::read_tabs_reply(*json);
    } catch (const sheets::SheetsError&) {
    }
    return 0;
}
