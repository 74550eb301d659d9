#pragma once
// What the run benchmarks share: a folder of generated PDFs (UK invoices and
// HSBC statements of 1 to 3 text pages, some with pages of terms), settled
// so a folder scan takes every file at once; a fresh client of an office
// that watches it; and the medians of the repeats, kept for a ratio.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"
#include "office/office.hpp"
#include "support/uk_documents.hpp"

namespace corvane::bench {

// Writes `count` PDFs named doc-000.pdf ... into `folder` (made when
// missing) and gives their number of pages.
inline int write_run_documents(const std::filesystem::path& folder, int count) {
    std::filesystem::create_directories(folder);
    int pages = 0;
    for (int i = 0; i < count; ++i) {
        const auto seed = static_cast<uint32_t>(i + 1);
        test::UkDocument doc;
        int extra = 0;
        if (i % 10 == 9) {
            doc = test::uk_statement(1 + (i / 10) % 2, seed);  // one-page HSBC statements
        } else {
            int layout = i % test::INVOICE_LAYOUTS;
            if (layout == 6)  // the two-page invoice stands as it is
                layout = 7;
            doc = test::uk_invoice(layout, seed);
            extra = i % 3;
        }
        for (int p = 0; p < extra; ++p) {
            doc.pdf.page();
            for (int line = 0; line < 30; ++line)
                doc.pdf.text(56, 60 + line * 22,
                             fmt::format("{}.{} Payment is due within 30 days of the invoice "
                                         "date; late payments may attract interest.",
                                         p + 1, line + 1));
        }
        pages += 1 + extra;
        const std::filesystem::path file = folder / fmt::format("doc-{:03}.pdf", i);
        doc.pdf.save(file);
        // Settled, so the folder scan takes every file at once.
        std::filesystem::last_write_time(
            file, std::filesystem::last_write_time(file) - std::chrono::minutes(5));
    }
    return pages;
}

// The generated PDFs in a throwaway folder of the system's temporary
// folder, named `name` and the process number; `pdfs` holds the files.
struct DocumentFolder {
    std::filesystem::path root;
    std::filesystem::path pdfs;
    int pages = 0;

    DocumentFolder(std::string_view name, int count)
        : root(std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid())),
          pdfs(root / "pdfs"),
          pages(write_run_documents(pdfs, count)) {}
    ~DocumentFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    DocumentFolder(const DocumentFolder&) = delete;
    DocumentFolder& operator=(const DocumentFolder&) = delete;
};

// Makes `office` an office whose one (active) client, of a new id, watches
// `watched` under the name "bench"; its database is marked as the client's
// own under its keychain scope. Gives the client's id.
inline std::string watching_client(const std::filesystem::path& office,
                                   const std::filesystem::path& watched) {
    const std::string id = core::text::to_hex(core::crypto::random_bytes(4));
    const std::filesystem::path home = office / "clients" / id;
    std::filesystem::create_directories(home);
    std::ofstream(office / "office.toml") << "active = \"" << id << "\"\n\n[[clients]]\nid = \""
                                          << id << "\"\nname = \"Bench\"\nadded = 2026-10-01\n";
    core::AppConfig config;
    config.watch_folders.push_back({"bench", watched.string()});
    core::config::save(config, home / "config.toml");
    core::keychain::ScopeGuard scope{core::keychain::Scope(id)};
    office::mark_database(core::Home(home), id);
    return id;
}

// Keeps the medians of the repeats by benchmark name, so a ratio can be
// given after the table.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median")
                medians[run.run_name.function_name] = run;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Run> medians;
};

// The command line with the repeats (`repetitions` unless given) and only
// their aggregates reported; `storage` keeps the added arguments alive.
inline std::vector<char*> with_repetitions(int argc, char** argv, std::vector<std::string>& storage,
                                           int repetitions = 5) {
    std::vector<char*> args(argv, argv + argc);
    bool given = false;
    for (char* a : args)
        given = given || std::string_view(a).starts_with("--benchmark_repetitions");
    storage.clear();
    storage.reserve(2);
    if (!given)
        storage.push_back(fmt::format("--benchmark_repetitions={}", repetitions));
    storage.emplace_back("--benchmark_report_aggregates_only=true");
    for (std::string& added : storage)
        args.push_back(added.data());
    return args;
}

}  // namespace corvane::bench
