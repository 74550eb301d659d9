// How right the shipped sample templates read generated UK invoices and
// statements, and how many documents a second go through page reading,
// template choice and extraction, beside the engine alone on the same
// parsed documents.
//
// Two generators: the layouts the samples were first written for
// (uk_documents), and documents whose every feature is chosen on its own
// (uk_variations), which the samples were not written for. Each has a
// tuned set of seeds and a held-out set: the samples are changed only for
// what a tuned set shows, so only the held-out figures say how they read
// documents they have not met.
//
// Per field: right; missing and flagged for review; missing and not
// flagged; wrong and flagged; confidently wrong (a wrong value, or one
// given where the document shows none, not flagged). Per invoice: fully
// right, and stored "extracted" (no value but bank details flagged, as the
// extract pass decides) while holding a wrong value. Statements:
// transactions whose date, amount and description are all right, and
// statements marked ready that hold a wrong one.
//
// CORVANE_BENCH_NOTES=1 lists every field that is not right on the tuned
// sets, for tuning; a held-out set only ever shows its figures.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "extractor/engine.hpp"
#include "extractor/statements/reader.hpp"
#include "extractor/templates.hpp"
#include "extractor/values.hpp"
#include "parser/pdf.hpp"
#include "support/uk_documents.hpp"
#include "support/uk_variations.hpp"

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
constexpr uint32_t VARIED_TUNED_FIRST = 1;
constexpr uint32_t VARIED_HELD_OUT_FIRST = 500001;  // never looked at while tuning
constexpr uint32_t VARIED_SEEDS = 1000;             // invoices per half
constexpr double REVIEW_BELOW = 0.7;                // the default setting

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

// What became of one field over a set of documents.
struct Outcomes {
    int right = 0;
    int missing_flagged = 0;
    int missing_unflagged = 0;
    int wrong_flagged = 0;
    int confidently_wrong = 0;

    int all() const {
        return right + missing_flagged + missing_unflagged + wrong_flagged + confidently_wrong;
    }
    void add(const Outcomes& o) {
        right += o.right;
        missing_flagged += o.missing_flagged;
        missing_unflagged += o.missing_unflagged;
        wrong_flagged += o.wrong_flagged;
        confidently_wrong += o.confidently_wrong;
    }
};

struct Figures {
    std::map<std::string, Outcomes> fields;
    int invoices = 0;
    int invoices_right = 0;
    int extracted_with_wrong = 0;
    int wrong_template = 0;
    int transactions = 0;
    int transactions_right = 0;
    int statements = 0;
    int statements_ready = 0;
    int ready_with_wrong = 0;
    std::map<std::string, Outcomes> statement_fields;
    std::vector<std::string> notes;  // what was not right, for tuning
};

bool notes_wanted() {
    const char* value = std::getenv("CORVANE_BENCH_NOTES");
    return value && std::string(value) == "1";
}

void score_field(Outcomes& o, const std::string& got, const std::string& golden, bool flagged) {
    if (got == golden)
        ++o.right;
    else if (got.empty())
        ++(flagged ? o.missing_flagged : o.missing_unflagged);
    else
        ++(flagged ? o.wrong_flagged : o.confidently_wrong);
}

void score_invoice(const UkDocument& doc, const ParsedDocument& parsed, Figures& f, uint32_t seed) {
    ++f.invoices;
    const std::optional<Template> tmpl = chosen(parsed);
    if (!tmpl || tmpl->name != doc.template_name) {
        ++f.wrong_template;
        f.notes.push_back(fmt::format("{} seed {}: template {}", doc.layout, seed,
                                      tmpl ? tmpl->name : std::string("none")));
        return;
    }
    bool all_right = true;
    bool flagged = false;
    bool wrong_stored = false;
    for (const FieldResult& r : apply_template(*tmpl, parsed, REVIEW_BELOW)) {
        const auto golden = doc.fields.find(r.name);
        if (golden == doc.fields.end())
            continue;
        const std::string got = r.value.value_or("");
        score_field(f.fields[r.name], got, golden->second, r.needs_review);
        all_right = all_right && got == golden->second;
        // Bank details go to the checks, never to the stored values.
        if (!corvane::extractor::is_bank_type(r.value_type)) {
            flagged = flagged || r.needs_review;
            wrong_stored = wrong_stored || (!got.empty() && got != golden->second);
        }
        if (got != golden->second)
            f.notes.push_back(fmt::format("{} seed {}: {} '{}' (expected '{}'){}, {}", doc.layout,
                                          seed, r.name, got, golden->second,
                                          r.needs_review ? ", flagged" : "", r.rule));
    }
    f.invoices_right += all_right ? 1 : 0;
    f.extracted_with_wrong += !flagged && wrong_stored ? 1 : 0;
}

void score_statement(const UkDocument& doc, const ParsedDocument& parsed, Figures& f,
                     uint32_t seed) {
    ++f.statements;
    const std::optional<Template> tmpl = chosen(parsed);
    if (!tmpl || tmpl->name != doc.template_name || !tmpl->statement) {
        ++f.wrong_template;
        f.transactions += static_cast<int>(doc.transactions.size());
        f.notes.push_back(fmt::format("{} seed {}: template {}", doc.layout, seed,
                                      tmpl ? tmpl->name : std::string("none")));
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
        if (!right)
            f.notes.push_back(fmt::format("{} seed {}: transaction {} read as {}, expected {}",
                                          doc.layout, seed, i + 1, corvane::test::describe(read),
                                          corvane::test::describe(doc.transactions[i])));
    }
    // Every statement here is read by a template that is not the bank's
    // own, so none is ready: these are scored as flagged.
    const auto account_field = [&](const char* name, const std::string& value,
                                   const std::string& golden) {
        score_field(f.statement_fields[name], value, golden, !got.ready());
        if (value != golden)
            f.notes.push_back(fmt::format("{} seed {}: {} '{}' (expected '{}')", doc.layout, seed,
                                          name, value, golden));
    };
    account_field("sort_code", got.sort_code.value_or(""), doc.sort_code);
    account_field("last_four", got.last_four.value_or(""), doc.last_four);
    if (const auto name = doc.fields.find("account_name"); name != doc.fields.end())
        account_field("account_name", got.account_name, name->second);
    f.statements_ready += got.ready() ? 1 : 0;
    if (got.ready() && any_wrong) {
        ++f.ready_with_wrong;
        f.notes.push_back(
            fmt::format("{} seed {}: ready with a wrong transaction", doc.layout, seed));
    }
}

// The first generator's layouts, SEEDS seeds each.
Figures score_layouts(uint32_t first) {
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

// The second generator: each seed one invoice and, every fourth, a statement.
Figures score_varied(uint32_t first) {
    Figures f;
    int n = 0;
    for (uint32_t seed = first; seed < first + VARIED_SEEDS; ++seed) {
        const UkDocument doc = corvane::test::varied_invoice(seed);
        score_invoice(doc, read_pages(saved(doc, static_cast<int>(seed) + 1000000)), f, seed);
        if (seed % 4 == 0) {
            const UkDocument statement = corvane::test::varied_statement(seed);
            score_statement(statement, read_pages(saved(statement, ++n)), f, seed);
        }
    }
    return f;
}

double share(int part, int all) {
    return all == 0 ? 0.0 : 100.0 * part / all;
}

void print_outcomes(const std::string& name, const Outcomes& o) {
    std::printf(
        "  %-16s %6.2f%% right (%d of %d); missing %d flagged, %d not; wrong %d flagged, "
        "%d confidently\n",
        name.c_str(), share(o.right, o.all()), o.right, o.all(), o.missing_flagged,
        o.missing_unflagged, o.wrong_flagged, o.confidently_wrong);
}

void print(const std::string& half, const Figures& f, bool notes) {
    std::printf("\n%s\n", half.c_str());
    Outcomes overall;
    for (const auto& [name, outcomes] : f.fields) {
        print_outcomes(name, outcomes);
        overall.add(outcomes);
    }
    print_outcomes("invoice fields", overall);
    std::printf("  invoices fully right       %6.2f%%  (%d of %d)\n",
                share(f.invoices_right, f.invoices), f.invoices_right, f.invoices);
    std::printf("  stored \"extracted\" with a wrong value   %d\n", f.extracted_with_wrong);
    std::printf("  wrong template chosen      %d\n", f.wrong_template);
    std::printf("  transactions right         %6.2f%%  (%d of %d)\n",
                share(f.transactions_right, f.transactions), f.transactions_right, f.transactions);
    for (const auto& [name, outcomes] : f.statement_fields)
        print_outcomes("statement " + name, outcomes);
    std::printf("  statements ready           %d of %d\n", f.statements_ready, f.statements);
    std::printf("  ready with a wrong one     %d\n", f.ready_with_wrong);
    if (notes) {
        for (const std::string& note : f.notes)
            std::printf("    %s\n", note.c_str());
    }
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
    const bool notes = notes_wanted();
    print(fmt::format("Tuned seeds, tuned layouts ({} seeds per layout)", SEEDS),
          score_layouts(TUNED_FIRST), notes);
    print(fmt::format("Held-out seeds, tuned layouts ({} seeds per layout)", SEEDS),
          score_layouts(HELD_OUT_FIRST), false);
    print(fmt::format("Tuned seeds, varied layouts ({} invoices)", VARIED_SEEDS),
          score_varied(VARIED_TUNED_FIRST), notes);
    print(fmt::format("Held-out seeds, varied layouts ({} invoices)", VARIED_SEEDS),
          score_varied(VARIED_HELD_OUT_FIRST), false);
    std::printf("\nDocuments per second: items_per_second below; the first reads the pages too.\n");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With notes the documents are kept, to look at the ones named.
    std::error_code ignored;
    if (notes)
        std::printf("documents kept in %s\n", scratch().c_str());
    else
        fs::remove_all(scratch(), ignored);
    return 0;
}
