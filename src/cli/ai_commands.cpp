// The `ai` group: AI extraction with the Claude API on the person's own key,
// turned on only after the disclosure and a typed "yes".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/prompt.hpp"
#include "cli/reading.hpp"
#include "cli/run_lines.hpp"
#include "cli/tree.hpp"
#include "connectors/claude.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "extractor/ai.hpp"

namespace corvane::cli {

namespace {

namespace claude = connectors::claude;

// Paragraphs separated by an empty line, each wrapped when printed.
const std::string AI_DISCLOSURE =
    "AI extraction sends document text to Anthropic.\n"
    "\n"
    "When the templates cannot read a document fully, the text read from it is sent to "
    "Anthropic's Claude API, which suggests the missing values. The PDF itself is not sent, and "
    "nor is the email it came in. Bank statements are never sent. Every value the AI suggests is "
    "checked against the document, and anything uncertain goes to the review list.\n"
    "\n"
    "An invoice's text can include the supplier's bank details. The sort code, account number and "
    "IBAN the bank detail checks recognise, wherever they appear on the document, are replaced "
    "with a note before anything is sent. The bank's BIC and the name on the account are still "
    "sent, and so is a bank detail printed with no label the program knows beside it and not in "
    "IBAN form.\n"
    "\n"
    "Requests use your own Anthropic API key and are billed to your Anthropic account. What "
    "Anthropic keeps, and for how long, is set by that account's terms.";

// Lines are kept shorter than this, in code points.
constexpr std::size_t COLUMNS = 80;

// `text` with each paragraph (line) broken at blanks into lines shorter
// than COLUMNS; a word longer than a line stands on its own.
std::vector<std::string> wrapped(std::string_view text) {
    std::vector<std::string> lines;
    for (const std::string& paragraph : core::text::split(text, '\n')) {
        std::string line;
        for (const std::string& word : core::text::split(paragraph, ' ')) {
            if (word.empty())
                continue;
            if (!line.empty() &&
                core::text::length(line) + 1 + core::text::length(word) >= COLUMNS) {
                lines.push_back(std::move(line));
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

bool is_yes(const std::string& answer) {
    return core::text::to_lower(core::text::trim(answer)) == "yes";
}

int enable_ai(const std::optional<std::string>& model_given) {
    State& s = state();
    std::string model = s.config().ai.model;
    if (model_given) {
        model = core::text::trim(*model_given);
        if (!core::matches_ai_model(model)) {
            throw core::ConfigError("'" + *model_given +
                                    "' is not a Claude model name such as claude-opus-5.");
        }
    }
    for (const std::string& line : wrapped(AI_DISCLOSURE))
        out(line);
    const int64_t backlog = extractor::ai_backlog(s.sessions());
    if (backlog != 0) {
        out();
        out(std::to_string(backlog) + " document(s) already collected would be sent, up to " +
            std::to_string(s.config().ai.max_requests) + " each time values are extracted.");
    }
    out();
    Question turn_on{"Type yes to turn it on", std::string()};
    turn_on.show_default = false;
    if (!is_yes(ask(turn_on))) {
        out("AI extraction stays off. Nothing was sent.");
        return 1;
    }

    std::optional<std::string> new_key;
    if (!claude::has_key() || !confirm("Use the API key already saved?", true)) {
        Question asked{"Your Anthropic API key", std::string()};
        asked.hidden = true;
        asked.show_default = false;
        std::string typed = ask(asked);
        core::logging::register_secret(typed);
        std::string key = core::text::trim(typed);
        if (key.empty())
            throw core::ConfigError("An API key is needed. Create one in the Anthropic Console.");
        core::logging::register_secret(key);
        new_key = std::move(key);
    }

    // Nothing is saved until the API has accepted the key and the model.
    core::AppConfig tried = s.config();
    tried.ai.model = model;
    make_ai_client(tried, new_key).check();
    if (new_key)
        core::keychain::put(core::keychain::ANTHROPIC_API_KEY, *new_key);
    s.config().ai.model = model;
    s.config().ai.enabled = true;
    s.save_config();
    out("AI extraction is on, using " + model +
        ". The key is kept in your system keychain. Turn it off with 'corvane ai disable'.");
    return 0;
}

int disable_ai(bool forget_key) {
    State& s = state();
    s.config().ai.enabled = false;
    s.save_config();
    out("AI extraction is off. Nothing more is sent to Anthropic.");
    if (forget_key) {
        out(core::keychain::delete_entry(core::keychain::ANTHROPIC_API_KEY)
                ? "The API key was deleted from the keychain."
                : "No API key was saved.");
    } else if (claude::has_key()) {
        out("Your API key is still in the keychain. Add --forget-key to delete it.");
    }
    return 0;
}

int ai_status() {
    State& s = state();
    const core::AiConfig& ai = s.config().ai;
    const extractor::AiUsage usage = extractor::ai_usage(s.sessions());
    out(std::string("AI extraction:  ") + (ai.enabled ? "on" : "off"));
    out("Model:          " + ai.model);
    out(std::string("API key:        ") +
        (claude::has_key() ? "saved in the keychain" : "not saved"));
    out("Longest text:   " + core::text::with_commas(ai.max_characters) + " characters");
    out("Limit:          " + core::text::with_commas(ai.max_requests) + " document(s) a run");
    out("Sent so far:    " + std::to_string(usage.documents) + " document(s) in " +
        std::to_string(usage.requests) + " request(s), " +
        core::text::with_commas(usage.input_tokens) + " tokens in and " +
        core::text::with_commas(usage.output_tokens) + " out");
    if (ai.enabled) {
        const int64_t waiting = extractor::ai_backlog(s.sessions());
        if (waiting > 0) {
            out("Waiting:        " + std::to_string(waiting) + " document(s), sent up to " +
                core::text::with_commas(ai.max_requests) + " each time values are extracted");
        }
    }
    return 0;
}

}  // namespace

void add_ai_group(Tree& tree) {
    CLI::App* group = add_group(
        tree, "ai",
        "Optional AI extraction with the Claude API, on your own API key. Off unless you turn it "
        "on.",
        Alone::help);
    auto model = std::make_shared<std::optional<std::string>>();
    CLI::App* c = add_command(tree, *group, "enable",
                              "Turn on AI extraction, with your own Anthropic API key.",
                              [model] { return enable_ai(*model); });
    c->add_option("--model", *model, "The Claude model to use. The default is claude-opus-5.")
        ->type_name("NAME");
    auto forget = std::make_shared<bool>(false);
    c = add_command(tree, *group, "disable",
                    "Turn off AI extraction. Nothing more is sent to Anthropic.",
                    [forget] { return disable_ai(*forget); });
    c->add_flag("--forget-key", *forget, "Also delete the API key from the keychain.");
    add_command(tree, *group, "status",
                "Whether AI extraction is on, and everything sent to the Claude API so far.",
                ai_status);
}

}  // namespace corvane::cli
