// How right the shipped sample templates read generated UK invoices and
// statements, on the seeds the samples were tuned on and on seeds held
// out, and how many documents a second go through page reading, template
// choice and extraction, beside the engine alone on the same parsed
// documents.
//
// Per field: the share right. A value is confidently wrong when it is
// wrong (or given where the document shows none) and not flagged for
// review. Statements: transactions whose date, amount and description are
// all right, and statements marked ready that hold a wrong one.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "extractor/engine.hpp"
#include "extractor/statements/reader.hpp"
#include "extractor/templates.hpp"
#include "parser/pdf.hpp"
#include "support/uk_documents.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::extractor::apply_template;
using corvane::extractor::choose_template;
using corvane::extractor::FieldResult;
using corvane::extractor::Template;
using corvane::extractor::TemplateSet;
using corvane::parser::ParsedDocument;
using corvane::test::UkDocument;

constexpr uint32_t TUNED_FIRST = 1;        // the tests' seeds are among these
constexpr uint32_t HELD_OUT_FIRST = 9001;  // never looked at while tuning
constexpr uint32_t SEEDS = 20;             // per layout and half
constexpr double REVIEW_BELOW = 0.7;       // the default setting

const TemplateSet& samples() {
    static const TemplateSet set =
        corvane::extractor::load_templates(fs::temp_directory_path() / "corvane-bench-no-templates",
                                           fs::path(CORVANE_SOURCE_DIR) / "templates");
    return set;
}

fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / fmt::format("corvane-bench-accuracy-{}", getpid());
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// A saved copy of the document, ready for the page reader.
fs::path saved(const UkDocument& doc, int n) {
    const fs::path path = scratch() / fmt::format("doc{}.pdf", n);
    doc.pdf.save(path);
    return path;
}

ParsedDocument read_pages(const fs::path& path) {
    corvane::parser::ParseRequest request;
    request.path = path.string();
    request.sha256 = std::string(64, '0');
    corvane::parser::ParseOutcome outcome = corvane::parser::parse_pdf(request);
    return outcome.document.value_or(ParsedDocument{});
}

std::optional<Template> chosen(const ParsedDocument& doc) {
    return choose_template(samples().templates(), std::nullopt, std::nullopt, doc.text());
}

std::string iso(const std::optional<std::chrono::year_month_day>& d) {
    if (!d)
        return "";
    return fmt::format("{:04}-{:02}-{:02}", int(d->year()), unsigned(d->month()),
                       unsigned(d->day()));
}

struct Figures {
    std::map<std::string, std::pair<int, int>> fields;  // right, all
    int invoices = 0;
    int invoices_right = 0;
    int confidently_wrong = 0;
    int wrong_template = 0;
    int transactions = 0;
    int transactions_right = 0;
    int statements = 0;
    int statements_ready = 0;
    int ready_with_wrong = 0;
    std::vector<std::string> notes;  // the confidently wrong values, for tuning
};

void score_invoice(const UkDocument& doc, const ParsedDocument& parsed, Figures& f, uint32_t seed) {
    ++f.invoices;
    const std::optional<Template> tmpl = chosen(parsed);
    if (!tmpl || tmpl->name != doc.template_name) {
        ++f.wrong_template;
        return;
    }
    bool all_right = true;
    for (const FieldResult& r : apply_template(*tmpl, parsed, REVIEW_BELOW)) {
        const auto golden = doc.fields.find(r.name);
        if (golden == doc.fields.end())
            continue;
        const std::string got = r.value.value_or("");
        const bool right = got == golden->second;
        auto& [right_count, all] = f.fields[r.name];
        ++all;
        right_count += right ? 1 : 0;
        all_right = all_right && right;
        if (!right && !got.empty() && !r.needs_review) {
            ++f.confidently_wrong;
            f.notes.push_back(fmt::format("{} seed {}: {} '{}' (expected '{}'), {}", doc.layout,
                                          seed, r.name, got, golden->second, r.rule));
        }
    }
    f.invoices_right += all_right ? 1 : 0;
}

void score_statement(const UkDocument& doc, const ParsedDocument& parsed, Figures& f,
                     uint32_t seed) {
    ++f.statements;
    const std::optional<Template> tmpl = chosen(parsed);
    if (!tmpl || tmpl->name != doc.template_name || !tmpl->statement) {
        ++f.wrong_template;
        f.transactions += static_cast<int>(doc.transactions.size());
        return;
    }
    const auto got = corvane::extractor::statements::read_statement(parsed, *tmpl->statement);
    bool any_wrong = got.transactions.size() != doc.transactions.size();
    for (std::size_t i = 0; i < doc.transactions.size(); ++i) {
        ++f.transactions;
        if (i >= got.transactions.size())
            continue;
        const auto& t = got.transactions[i];
        const corvane::test::GoldenTransaction read{iso(t.date), t.description, t.money_in,
                                                    t.money_out};
        const bool right = read == doc.transactions[i];
        f.transactions_right += right ? 1 : 0;
        any_wrong = any_wrong || !right;
    }
    f.statements_ready += got.ready() ? 1 : 0;
    if (got.ready() && any_wrong) {
        ++f.ready_with_wrong;
        f.notes.push_back(
            fmt::format("{} seed {}: ready with a wrong transaction", doc.layout, seed));
    }
}

Figures score(uint32_t first) {
    Figures f;
    int n = 0;
    for (uint32_t seed = first; seed < first + SEEDS; ++seed) {
        for (int layout = 0; layout < corvane::test::INVOICE_LAYOUTS; ++layout) {
            const UkDocument doc = corvane::test::uk_invoice(layout, seed);
            score_invoice(doc, read_pages(saved(doc, ++n)), f, seed);
        }
        for (int layout = 0; layout < corvane::test::STATEMENT_LAYOUTS; ++layout) {
            const UkDocument doc = corvane::test::uk_statement(layout, seed);
            score_statement(doc, read_pages(saved(doc, ++n)), f, seed);
        }
    }
    return f;
}

double share(int part, int all) {
    return all == 0 ? 0.0 : 100.0 * part / all;
}

void print(const char* half, const Figures& f) {
    std::printf("\n%s (%u seeds per layout)\n", half, SEEDS);
    int right = 0, all = 0;
    for (const auto& [name, counts] : f.fields) {
        std::printf("  %-16s %6.2f%%  (%d of %d)\n", name.c_str(),
                    share(counts.first, counts.second), counts.first, counts.second);
        right += counts.first;
        all += counts.second;
    }
    std::printf("  invoice fields right       %6.2f%%  (%d of %d)\n", share(right, all), right,
                all);
    std::printf("  invoices fully right       %6.2f%%  (%d of %d)\n",
                share(f.invoices_right, f.invoices), f.invoices_right, f.invoices);
    std::printf("  confidently wrong values   %d\n", f.confidently_wrong);
    std::printf("  wrong template chosen      %d\n", f.wrong_template);
    std::printf("  transactions right         %6.2f%%  (%d of %d)\n",
                share(f.transactions_right, f.transactions), f.transactions_right, f.transactions);
    std::printf("  statements ready           %d of %d\n", f.statements_ready, f.statements);
    std::printf("  ready with a wrong one     %d\n", f.ready_with_wrong);
    for (const std::string& note : f.notes)
        std::printf("    %s\n", note.c_str());
}

// ---- speed ----

struct Corpus {
    std::vector<fs::path> files;
    std::vector<ParsedDocument> parsed;
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        int n = 100000;
        for (uint32_t seed = 1; seed <= 2; ++seed) {
            for (int layout = 0; layout < corvane::test::INVOICE_LAYOUTS; ++layout)
                out.files.push_back(saved(corvane::test::uk_invoice(layout, seed), ++n));
            for (int layout = 0; layout < corvane::test::STATEMENT_LAYOUTS; ++layout)
                out.files.push_back(saved(corvane::test::uk_statement(layout, seed), ++n));
        }
        for (const fs::path& path : out.files)
            out.parsed.push_back(read_pages(path));
        return out;
    }();
    return c;
}

void extract(const ParsedDocument& doc) {
    const std::optional<Template> tmpl = chosen(doc);
    if (!tmpl)
        return;
    if (tmpl->statement)
        benchmark::DoNotOptimize(
            corvane::extractor::statements::read_statement(doc, *tmpl->statement));
    else
        benchmark::DoNotOptimize(apply_template(*tmpl, doc, REVIEW_BELOW));
}

void BM_PagesChoiceAndExtraction(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const fs::path& path : c.files)
            extract(read_pages(path));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.files.size()));
}
BENCHMARK(BM_PagesChoiceAndExtraction)->Unit(benchmark::kMillisecond);

void BM_ChoiceAndExtractionAlone(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (const ParsedDocument& doc : c.parsed)
            extract(doc);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.parsed.size()));
}
BENCHMARK(BM_ChoiceAndExtractionAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (const std::string& problem : samples().problems())
        std::printf("template problem: %s\n", problem.c_str());
    print("Tuned seeds", score(TUNED_FIRST));
    print("Held-out seeds", score(HELD_OUT_FIRST));
    std::printf("\nDocuments per second: items_per_second below; the first reads the pages too.\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
    return 0;
}
