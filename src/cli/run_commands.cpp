// The run commands: collecting, reading and extracting, each under the run
// lock and recorded as a run.
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/reading.hpp"
#include "cli/run_lines.hpp"
#include "cli/tree.hpp"
#include "core/runlock.hpp"
#include "parser/service.hpp"
#include "work/run.hpp"

namespace corvane::cli {

namespace {

struct ParseOptions {
    bool retry = false;
    std::optional<int> limit;
};

int parse_command(const ParseOptions& options) {
    State& s = state();
    parser::ParseSummary summary;
    {
        core::HeldLock lock = core::hold(s.home(), "parse");
        ConsoleReport report;
        summary = work::parse_recorded(s, options.retry, options.limit, report);
        out(parse_totals(summary));
    }
    if (summary.needs_ocr > 0)
        out("Some pages are pictures of text. Install Tesseract to read them (see the README), "
            "then run 'corvane parse --retry'.");
    if (summary.encrypted > 0)
        out("Some files are password protected. Save their password with 'corvane password "
            "add', then run 'corvane parse --retry'.");
    return 0;
}

}  // namespace

void add_parse_command(Tree& tree) {
    auto options = std::make_shared<ParseOptions>();
    CLI::App* parse =
        add_command(tree, *tree.app, "parse",
                    "Read the text of every PDF that has been fetched but not read yet.",
                    [options] { return parse_command(*options); });
    parse->add_flag("--retry", options->retry,
                    "Also try again the files that could not be read before.");
    parse->add_option("--limit", options->limit, "Read at most this many files.")
        ->check(CLI::Range(1, std::numeric_limits<int>::max()));
}

}  // namespace corvane::cli
