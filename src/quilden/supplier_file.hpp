#pragma once
// Filling the register from a CSV file of suppliers: columns found by
// their headings, every row checked before anything is added, a preview
// of what an import would add, and the import itself, all rows or none in
// one unit of work. Sets come in "seen", except on rows saying how, when
// and by whom they were confirmed, which come in verified while approval
// is off (and are counted as held back while it is on).
//
// Every refusal is a RegisterError and changes nothing. Any thread may
// call these, each with its own sessions.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilden/banking.hpp"
#include "quilden/register.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"

namespace corvane::quilden {

inline constexpr uint64_t IMPORT_FILE_LIMIT = 5242880;  // bytes
inline constexpr std::size_t IMPORT_ROW_LIMIT = 5000;
// The heading line is looked for among this many first records.
inline constexpr std::size_t IMPORT_HEADING_SEARCH = 10;

// The values a file may give, in order, each with the headings (as plain
// words) that name it, in order of preference.
struct ImportHeading {
    std::string_view value;
    std::vector<std::string_view> headings;
};
extern const std::vector<ImportHeading> IMPORT_HEADINGS;

// Cells that say no VAT or company number was given (trimmed, case-folded).
inline constexpr std::string_view NOTHING_GIVEN[] = {
    "-", "na", "none", "unknown", "n/a", "not registered", "not vat registered"};

// One checked row.
struct SupplierRow {
    std::size_t number = 0;  // its CSV record number, from 1
    std::string name;        // cleaned
    std::vector<std::string> domains;
    std::string vat_number;
    std::string company_number;
    std::optional<BankDetails> details;
    std::optional<Verification> verified;
};

// A read and checked file.
struct SupplierFile {
    std::string name;  // the file's name without its folder
    std::vector<SupplierRow> rows;
    // Value name to the heading as written (trimmed), in the order found.
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<std::string> ignored;  // the other non-empty headings, in column order
};

struct ImportPreview {
    std::string file;
    std::vector<std::string> new_suppliers;    // in file order
    std::vector<std::string> known_suppliers;  // in file order
    int details = 0;                           // sets the import would add
    int confirmed = 0;                         // of those, sets coming in verified
    int known_details = 0;                     // rows whose set the supplier holds already
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<std::string> ignored;
    int held = 0;  // sets saying they were confirmed, coming in seen as approval is on
};

struct Imported {
    int suppliers = 0;
    int details = 0;
    int held = 0;
};

// A heading as plain words: "BankAccountNumber" and "*Sort_Code" read as
// "bank account number" and "sort code".
std::string plain_words(std::string_view heading);

// The checked file, or RegisterError; reads at most IMPORT_FILE_LIMIT
// bytes, never waits on a FIFO or device, and adds nothing.
SupplierFile read_supplier_file(const std::filesystem::path& path);
// The same for bytes already read, `file` naming them in sentences.
SupplierFile read_supplier_bytes(std::string_view file, std::string_view bytes);

// What importing would add, or RegisterError naming sets given for
// another supplier; adds nothing.
ImportPreview preview(const store::SessionFactory& sessions, const Seal& seal,
                      const SupplierFile& found);
// Adds the file's suppliers, domains and sets in one unit of work, or
// RegisterError with nothing added.
Imported import_rows(const store::SessionFactory& sessions, const Seal& seal,
                     const SupplierFile& found, std::string_view who);

}  // namespace corvane::quilden
