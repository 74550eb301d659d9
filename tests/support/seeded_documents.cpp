#include "support/seeded_documents.hpp"

#include <fmt/format.h>

#include "parser/worker.hpp"
#include "support/pdf_builder.hpp"
#include "support/uk_documents.hpp"
#include "support/worker_hooks.hpp"

namespace corvane::test {

namespace {

// An invoice the sample template reads only in part: its number and
// supplier, but neither a total nor a date.
std::string sparse_invoice(int number) {
    PdfBuilder b;
    b.page()
        .text(72, 80, fmt::format("Hartley Joinery {}", number))
        .text(72, 140, fmt::format("Invoice number HJ-{}", 4400 + number))
        .text(72, 170, "Thank you for your custom.");
    return b.bytes();
}

}  // namespace

core::AppConfig seed_settings(const core::Home& home) {
    core::AppConfig config;
    config.ocr.enabled = false;
    core::InboxConfig inbox;
    inbox.name = "accounts";
    inbox.host = "imap.example.co.uk";
    inbox.username = "accounts@example.co.uk";
    config.inboxes.push_back(inbox);
    config.watch_folders.push_back({"scans", (home.root() / "scans").string(), false});
    core::config::save(config, home.config_path());
    return config;
}

std::vector<std::filesystem::path> write_seed_files(const std::filesystem::path& folder,
                                                    const SeedPlan& plan, int first_number) {
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < plan.ready; ++i) {
        const int n = first_number + i;
        const UkDocument invoice = uk_invoice(n % INVOICE_LAYOUTS, static_cast<uint32_t>(1000 + n));
        paths.push_back(folder / fmt::format("invoice-{:04}.pdf", n));
        write_bytes(paths.back(), invoice.pdf.bytes());
    }
    for (int i = 0; i < plan.waiting; ++i) {
        const int n = first_number + i;
        paths.push_back(folder / fmt::format("partial-invoice-{:04}.pdf", n));
        write_bytes(paths.back(), sparse_invoice(n));
    }
    if (plan.statement) {
        const UkDocument statement = uk_statement(0, static_cast<uint32_t>(77 + first_number));
        paths.push_back(folder / STATEMENT_FILE);
        write_bytes(paths.back(), statement.pdf.bytes());
    }
    if (plan.refused) {
        paths.push_back(folder / REFUSED_FILE);
        write_bytes(paths.back(), "This note was saved as text, not as a PDF.\n");
    }
    if (plan.protected_file) {
        PdfBuilder b;
        b.page().text(72, 100, "Statement of account").text(72, 130, "Closing balance 120.00");
        paths.push_back(folder / PROTECTED_FILE);
        write_bytes(paths.back(), b.bytes(Encryption{"open-sesame", "owner-secret"}));
    }
    return paths;
}

Seeded import_and_read(const store::SessionFactory& sessions, const core::Home& home,
                       const core::AppConfig& config,
                       const std::vector<std::filesystem::path>& paths) {
    Seeded seeded;
    seeded.files = paths;
    seeded.imported = fetcher::import_files(sessions, home, config.limits, paths);
    auto [templates, notes] = work::templates_for(home);
    const work::ParserFactory workers = [] {
        return parser::ParserWorker(parser::WorkerLimits(60, worker_test_memory_mb()));
    };
    seeded.worked =
        work::read_and_extract(sessions, home, config, std::nullopt, templates, workers);
    return seeded;
}

Seeded seed_documents(const store::SessionFactory& sessions, const core::Home& home,
                      const core::AppConfig& config, const SeedPlan& plan) {
    return import_and_read(sessions, home, config,
                           write_seed_files(home.root() / "incoming", plan));
}

}  // namespace corvane::test
