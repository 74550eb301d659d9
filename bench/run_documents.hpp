#pragma once
// What the run benchmarks read: a folder of generated PDFs (UK invoices and
// HSBC statements of 1 to 3 text pages, some with pages of terms), settled
// so a folder scan takes every file at once, and a fresh client of an
// office that watches it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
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

inline std::string random_client_id() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id;
    for (int i = 0; i < 8; ++i)
        id += "0123456789abcdef"[digit(device)];
    return id;
}

// Makes `office` an office whose one (active) client, of a new id, watches
// `watched` under the name "bench"; its database is marked as the client's
// own under its keychain scope. Gives the client's id.
inline std::string watching_client(const std::filesystem::path& office,
                                   const std::filesystem::path& watched) {
    const std::string id = random_client_id();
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

}  // namespace corvane::bench
