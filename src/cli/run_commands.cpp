// The run commands: collecting, reading and extracting, each under the run
// lock and recorded as a run.
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/run_lines.hpp"
#include "cli/tree.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/runlock.hpp"
#include "parser/service.hpp"
#include "store/runs.hpp"

namespace corvane::cli {

namespace {

namespace runs = store::runs;

// The PDF worker as the parse stage's reader, meeting Ctrl+C between files
// so an interrupted pass ends before it starts another.
class InterruptibleParser final : public parser::Parser {
public:
    explicit InterruptibleParser(parser::ParserWorker& worker) : m_worker(worker) {}
    parser::ParseOutcome parse(const parser::ParseRequest& request) override {
        core::interrupt::check();
        parser::ParseOutcome outcome = m_worker.parse(request);
        core::interrupt::check();
        return outcome;
    }

private:
    parser::ParserWorker& m_worker;
};

core::json::Json parse_details(const parser::ParseSummary& s) {
    core::json::Json details = core::json::Json::object();
    details["pages"] = s.pages;
    details["ocr_pages"] = s.ocr_pages;
    details["needs_ocr"] = s.needs_ocr;
    details["encrypted"] = s.encrypted;
    details["corrupt"] = s.corrupt;
    details["too_many_pages"] = s.too_many_pages;
    details["timed_out"] = s.timed_out;
    return details;
}

struct ParseOptions {
    bool retry = false;
    std::optional<int> limit;
};

int parse_command(const ParseOptions& options) {
    State& s = state();
    parser::ParseSummary summary;
    {
        core::HeldLock lock = core::hold(s.home(), "parse");
        const store::SessionFactory& sessions = s.sessions();
        int64_t run_id = runs::start(sessions, "parse");
        {
            parser::ParserWorker worker = make_parser(s.config());
            InterruptibleParser reader(worker);
            summary = parser::parse_pending(sessions, s.home(), s.config(), reader, options.retry,
                                            options.limit);
        }
        for (const std::string& line : summary.lines)
            out(line);
        out(parse_totals(summary));
        runs::Finish finish;
        finish.pdfs_processed = summary.documents;
        finish.errors = summary.errors;
        finish.details = parse_details(summary);
        runs::finish(sessions, run_id, finish);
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
