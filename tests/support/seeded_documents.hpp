#pragma once
// A data folder filled the way a person fills one: PDFs made here are
// imported by hand and read and extracted by the real steps (the PDF
// worker, the sample templates, the bank detail checks). What is made:
//   - `ready` invoices that the sample invoice template reads in full;
//   - `waiting` invoices missing their total and date, which wait for
//     review;
//   - one bank statement read by the statement templates;
//   - a file that is not a PDF, refused before it is read;
//   - a PDF protected by a password, which cannot be read.

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/home.hpp"
#include "fetcher/folder_import.hpp"
#include "store/database.hpp"
#include "work/steps.hpp"

namespace corvane::test {

struct SeedPlan {
    int ready = 2;
    int waiting = 2;
    bool statement = true;
    bool refused = true;
    bool protected_file = true;
};

// The names of the files made, in the order they were imported.
inline constexpr const char* REFUSED_FILE = "scanned-note.pdf";
inline constexpr const char* PROTECTED_FILE = "protected-statement.pdf";
inline constexpr const char* STATEMENT_FILE = "bank-statement-march.pdf";

struct Seeded {
    std::vector<std::filesystem::path> files;
    fetcher::ImportResult imported;
    work::Worked worked;
};

// The settings of a seeded folder, saved in it: an inbox "accounts"
// (accounts@example.co.uk) and a watched folder "scans" to show, OCR off so
// reading stays quick.
core::AppConfig seed_settings(const core::Home& home);

// Writes the plan's PDFs into `folder` (made when missing) and gives their
// paths, in import order.
std::vector<std::filesystem::path> write_seed_files(const std::filesystem::path& folder,
                                                    const SeedPlan& plan, int first_number = 1);

// Imports `paths` by hand and reads and extracts them, as the window's
// import does.
Seeded import_and_read(const store::SessionFactory& sessions, const core::Home& home,
                       const core::AppConfig& config,
                       const std::vector<std::filesystem::path>& paths);

// write_seed_files into the data folder's "incoming" folder, then
// import_and_read.
Seeded seed_documents(const store::SessionFactory& sessions, const core::Home& home,
                      const core::AppConfig& config, const SeedPlan& plan = {});

}  // namespace corvane::test
