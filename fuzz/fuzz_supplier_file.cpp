// A supplier file is outside input through and through: whatever its bytes,
// reading it gives a checked file or a RegisterError, never another failure,
// and every row it gives is within the limits the register keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "quilden/supplier_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::quilden;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        SupplierFile file = read_supplier_bytes("fuzz.csv", bytes);
        if (file.rows.empty() || file.rows.size() > IMPORT_ROW_LIMIT)
            std::abort();
        for (const SupplierRow& row : file.rows) {
            if (row.name.empty() || corvane::core::text::length(row.name) > NAME_LIMIT)
                std::abort();
            if (row.verified && !row.details)
                std::abort();
        }
    } catch (const RegisterError&) {
    }
    return 0;
}
