// The sample templates applied to 1,000 built invoices, and 100 built
// statements of 200 rows read and checked. The "documents_per_second"
// and "statements_per_second" counters are the throughput on one core.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "documents.hpp"
#include "extractor/engine.hpp"
#include "extractor/statements/reader.hpp"
#include "extractor/templates.hpp"

namespace {

using corvane::bench::invoice;
using corvane::bench::statement;
using corvane::extractor::apply_template;
using corvane::extractor::load_templates;
using corvane::extractor::Template;
using corvane::extractor::TemplateSet;
using corvane::extractor::statements::read_statement;
using corvane::parser::ParsedDocument;

// Both benchmarks build their parsed documents in memory before the timed loop, so only the
// extraction is measured. The templates are loaded once by samples() and shared.
// BM_ApplySampleTemplates runs every fields template over every invoice and counts the values
// found, while BM_ReadStatements reads each statement with one named template and reports an error
// if its balances do not add up.
constexpr int DOCUMENTS = 1000;
constexpr int STATEMENTS = 100;

// The first folder is one that should not exist, so the set comes from the repository's templates
// alone.
const TemplateSet& samples() {
    static const TemplateSet set =
        load_templates(CORVANE_SOURCE_DIR "/no-such-folder", CORVANE_SOURCE_DIR "/templates");
    return set;
}

void BM_ApplySampleTemplates(benchmark::State& state) {
    // The pointers stay valid because the set they point into is static.
    std::vector<const Template*> fields;
    for (const Template& tmpl : samples().templates()) {
        if (!tmpl.is_statement())
            fields.push_back(&tmpl);
    }
    if (fields.empty()) {
        state.SkipWithError("no sample fields templates found");
        return;
    }
    std::vector<ParsedDocument> documents;
    for (int n = 0; n < DOCUMENTS; ++n)
        documents.push_back(invoice(n));
    std::size_t found = 0;
    for (auto _ : state) {
        for (const ParsedDocument& document : documents) {
            // No template is chosen to suit the document, so the value count adds up across
            // templates: three templates finding two values each give six per document.
            for (const Template* tmpl : fields) {
                for (const auto& result : apply_template(*tmpl, document, 0.7))
                    found += result.value ? 1 : 0;
            }
        }
    }
    // found keeps growing over all iterations, so it is divided by iterations times documents.
    state.counters["values_per_document"] =
        static_cast<double>(found) / (static_cast<double>(state.iterations()) * DOCUMENTS);
    // kIsRate divides by the elapsed time, so the total work is given here: 5 iterations count as
    // 5,000 documents.
    state.counters["documents_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * DOCUMENTS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplySampleTemplates)->Unit(benchmark::kMillisecond);

void BM_ReadStatements(benchmark::State& state) {
    const Template* hsbc = samples().get("HSBC UK statement");
    // Both parts are checked because the statement section is dereferenced in the loop.
    if (!hsbc || !hsbc->statement) {
        state.SkipWithError("the HSBC sample template was not found");
        return;
    }
    std::vector<ParsedDocument> documents;
    for (int n = 0; n < STATEMENTS; ++n)
        documents.push_back(statement(n));
    std::size_t transactions = 0;
    for (auto _ : state) {
        for (const ParsedDocument& document : documents) {
            const auto result = read_statement(document, *hsbc->statement);
            if (result.passed != true)
                state.SkipWithError("a built statement did not add up");
            transactions += result.transactions.size();
        }
    }
    // Keeps the transaction count in use, so the compiler cannot discard the work behind it.
    benchmark::DoNotOptimize(transactions);
    state.counters["statements_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * STATEMENTS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadStatements)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
