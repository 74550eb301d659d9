// The extract pass over 1,000 saved readings (900 sample-template invoices
// and 100 HSBC statements of 200 rows) in a SQLite data folder, end to end:
// loading each reading, the decision query, the templates, storing values,
// statements and transactions, and the hand-off to the checks (a double
// that does nothing, so the register's own cost is left out). Beside it the
// same documents read in memory by apply_template and read_statement
// alone. Each "documents_per_second" counter is the throughput on one core;
// their ratio is what the pass costs over reading alone.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "documents.hpp"
#include "extractor/engine.hpp"
#include "extractor/service.hpp"
#include "extractor/statements/reader.hpp"
#include "extractor/templates.hpp"
#include "parser/document.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "temp_folder.hpp"

namespace {

namespace extractor = corvane::extractor;
namespace store = corvane::store;
using corvane::parser::ParsedDocument;

constexpr int DOCUMENTS = 1000;
constexpr int STATEMENTS = 100;

const extractor::TemplateSet& samples() {
    static const extractor::TemplateSet set = extractor::load_templates(
        CORVANE_SOURCE_DIR "/no-such-folder", CORVANE_SOURCE_DIR "/templates");
    return set;
}

// Every tenth document is a statement.
std::vector<ParsedDocument> documents() {
    std::vector<ParsedDocument> out;
    for (int n = 0; n < DOCUMENTS; ++n)
        out.push_back(n % (DOCUMENTS / STATEMENTS) == 0 ? corvane::bench::statement(n)
                                                        : corvane::bench::invoice(n));
    return out;
}

class NoChecks final : public extractor::PassChecks {
public:
    std::unique_ptr<Opened> open_seal(const store::SessionFactory&) override {
        return std::make_unique<Opened>();
    }
    void store_reading(store::Session&, const Opened&, int64_t, const ParsedDocument&,
                       const std::optional<std::vector<extractor::FieldResult>>&) override {}
    int refresh(const store::SessionFactory&, const Opened&,
                const std::optional<std::set<int64_t>>&, const std::set<int64_t>&) override {
        return 0;
    }
    std::optional<extractor::CheckSeen> check_for(const store::SessionFactory&, int64_t) override {
        return std::nullopt;
    }
    int read_again(const store::SessionFactory&, const Opened&, const corvane::core::Home&,
                   const extractor::TemplateSet&) override {
        return 0;
    }
};

using corvane::bench::TempFolder;

void BM_ExtractPass(benchmark::State& state) {
    TempFolder folder;
    const corvane::core::Home home(folder.path());
    home.ensure();
    const corvane::core::AppConfig config;
    store::SessionFactory sessions = store::open_database(config, home);
    {
        store::Session s = sessions();
        for (const ParsedDocument& document : documents()) {
            corvane::parser::save(home.parsed_dir(), document);
            store::Attachment a;
            a.source = store::Source::folder;
            a.filename = document.sha256.substr(0, 12) + ".pdf";
            a.sha256 = document.sha256;
            a.size = 1000;
            a.page_count = static_cast<int>(document.pages.size());
            a.status = store::AttachmentStatus::parsed;
            a.parsed_at = corvane::core::utcnow();
            s.insert(a);
        }
        s.commit();
    }
    NoChecks checks;
    int statements = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            store::Session s = sessions();
            for (const char* table : {"transactions", "statements", "fields", "extractions"})
                s.execute(std::string("DELETE FROM {") + table + "}");
            s.commit();
        }
        state.ResumeTiming();
        const extractor::ExtractSummary summary = extractor::extract_pending(
            sessions, home, config, samples(), std::nullopt, {}, nullptr, checks);
        if (summary.documents != DOCUMENTS)
            state.SkipWithError("the pass did not extract every document");
        statements += summary.statements;
    }
    state.counters["statements_per_pass"] =
        static_cast<double>(statements) / static_cast<double>(state.iterations());
    state.counters["documents_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * DOCUMENTS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractPass)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same documents read in memory: the template the pass would choose
// applied, or the statement read, and nothing else.
void BM_ReadingAlone(benchmark::State& state) {
    const std::vector<ParsedDocument> docs = documents();
    std::size_t found = 0;
    for (auto _ : state) {
        for (const ParsedDocument& document : docs) {
            const std::string text = document.text();
            for (const extractor::Template& tmpl : extractor::rank_templates(
                     samples().templates(), std::nullopt, std::nullopt, text)) {
                if (tmpl.is_statement()) {
                    const auto reading =
                        extractor::statements::read_statement(document, *tmpl.statement);
                    if (!reading.found_table)
                        continue;
                    found += reading.transactions.size();
                    break;
                }
                found += extractor::apply_template(tmpl, document, 0.7).size();
                break;
            }
        }
    }
    benchmark::DoNotOptimize(found);
    state.counters["documents_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * DOCUMENTS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadingAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
