// Laying out, saving and loading a 300-page reading of 500 words a page.
// The "per_page" counter is the time for one page.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "parser/document.hpp"
#include "parser/layout.hpp"

namespace {

using corvane::parser::ParsedDocument;
using corvane::parser::ParsedPage;
using corvane::parser::Word;

// Builds pages of random words from a fixed seed and times laying them out, saving them and
// loading them back. page_words makes the words of one page, and make_document lays them out and
// moves words and text into a document for the save and load runs. Those two each work in a
// temporary folder of their own, removed when the benchmark returns. Generation stays outside the
// timed loops.
constexpr int PAGES = 300;
constexpr int WORDS_PER_PAGE = 500;

// Rows of ten words over a slightly uneven baseline, in the scattered
// order page readers tend to give them: labels, amounts, dates and codes.
std::vector<Word> page_words(std::mt19937& random) {
    static const char* labels[] = {"Invoice", "Date",        "Total",   "VAT",
                                   "Qty",     "Description", "Ltd",     "Straße",
                                   "Amount",  "Balance",     "Account", "Ref"};
    std::uniform_real_distribution<double> jitter(-0.8, 0.8);
    std::uniform_int_distribution<int> number(0, 999999);
    std::vector<Word> words;
    words.reserve(WORDS_PER_PAGE);
    for (int i = 0; i < WORDS_PER_PAGE; ++i) {
        int row = i / 10;
        int column = i % 10;
        // Rows are 14 apart and the jitter is at most 0.8 either way, so neighbouring tops stay at
        // least 12.4 apart, more than the 9.5 height of a word, and rows never overlap.
        double top = 40.0 + row * 14.0 + jitter(random);
        double x0 = 36.0 + column * 52.0 + jitter(random) * 4;
        std::string text;
        switch (number(random) % 4) {
            case 0:
                text = labels[number(random) % 12];
                break;
            case 1:
                text = fmt::format("£{}.{:02}", number(random) % 10000, number(random) % 100);
                break;
            case 2:
                text = fmt::format("{:02}/{:02}/2026", number(random) % 28 + 1,
                                   number(random) % 12 + 1);
                break;
            default:
                text = fmt::format("INV-{:06}", number(random));
                break;
        }
        // Width follows the length in bytes, not letters: "Straße" takes 7 bytes in UTF-8, so it
        // is 36.4 wide.
        words.push_back({text, x0, x0 + 5.2 * static_cast<double>(text.size()), top, top + 9.5});
    }
    // Shuffling makes layout_text recover rows and columns from the coordinates rather than from
    // the order of the input.
    std::shuffle(words.begin(), words.end(), random);
    return words;
}

ParsedDocument make_document() {
    std::mt19937 random(12345);
    // Sixty-four characters, the length of a SHA-256 in hex; cache_path finds the saved file by
    // this value.
    ParsedDocument document(std::string(64, 'c'), PAGES);
    for (int n = 1; n <= PAGES; ++n) {
        std::vector<Word> words = page_words(random);
        // The text must be laid out before the next line moves the words away.
        std::string text = corvane::parser::layout_text(words);
        document.pages.emplace_back(n, 595.28, 841.89, "text", std::move(text), std::move(words));
    }
    return document;
}

// Inverting the rate gives time per page: a pass of 600 ms over 300 pages shows as 2 ms.
void per_page(benchmark::State& state) {
    state.counters["per_page"] = benchmark::Counter(
        PAGES, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LayoutDocument(benchmark::State& state) {
    // The same seed as make_document, drawn in the same order, so these are the words that the
    // saved document holds.
    std::mt19937 random(12345);
    std::vector<std::vector<Word>> pages;
    for (int n = 0; n < PAGES; ++n)
        pages.push_back(page_words(random));
    for (auto _ : state) {
        for (const auto& words : pages) {
            benchmark::DoNotOptimize(corvane::parser::layout_text(words));
        }
    }
    per_page(state);
}
BENCHMARK(BM_LayoutDocument)->Unit(benchmark::kMillisecond);

// Owns a new temporary folder and deletes it with its contents. It must not be copied, as each
// copy's destructor would remove the same folder.
class Folder {
public:
    Folder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

void BM_SaveDocument(benchmark::State& state) {
    Folder folder;
    ParsedDocument document = make_document();
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::parser::save(folder.path(), document));
    // Read after the loop, because the file exists only once a pass has saved it.
    state.counters["bytes"] = static_cast<double>(
        std::filesystem::file_size(corvane::parser::cache_path(folder.path(), document.sha256)));
    per_page(state);
}
BENCHMARK(BM_SaveDocument)->Unit(benchmark::kMillisecond);

void BM_LoadDocument(benchmark::State& state) {
    Folder folder;
    ParsedDocument document = make_document();
    // Saved once before timing, so the loop measures loading alone.
    corvane::parser::save(folder.path(), document);
    for (auto _ : state) {
        auto loaded = corvane::parser::load(folder.path(), document.sha256);
        if (!loaded)
            state.SkipWithError("the saved reading did not load");
        benchmark::DoNotOptimize(loaded);
    }
    per_page(state);
}
BENCHMARK(BM_LoadDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
