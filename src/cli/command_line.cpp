#include "cli/command_line.hpp"

#include <algorithm>
#include <cstddef>

#include "cli/console.hpp"
#include "core/text.hpp"

namespace corvane::cli {

namespace {

const char* const ROOT_USAGE = "Usage: corvane [OPTIONS] COMMAND [ARGS]...";

// Edits (a letter added, dropped, changed, or two side by side swapped)
// that turn one word into the other.
std::size_t edits_between(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string_view without_dashes(std::string_view word) {
    while (!word.empty() && word.front() == '-')
        word.remove_prefix(1);
    return word;
}

bool shown(const CLI::App& app) {
    return !app.get_group().empty();
}

std::vector<std::string> command_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        if (shown(*sub))
            names.push_back(sub->get_name());
    return names;
}

std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option :
         app.get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
        if (option->get_group().empty())
            continue;
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
        for (const std::string& name : option->get_snames())
            names.push_back("-" + name);
    }
    return names;
}

std::string suggestion(std::string_view word, const std::vector<std::string>& candidates,
                       const std::string& lead = {}) {
    std::optional<std::string> near = nearest(word, candidates);
    return near ? " Did you mean '" + lead + *near + "'?" : std::string();
}

std::string with_full_stop(std::string sentence) {
    if (!sentence.empty() && sentence.back() != '.' && sentence.back() != '?')
        sentence += '.';
    return sentence;
}

int refuse(const std::string& sentence, const CLI::App* command) {
    err("Error: " + sentence);
    if (command == nullptr || command->get_parent() == nullptr) {
        err(ROOT_USAGE);
        err("Try 'corvane --help' for help.");
    } else {
        const std::string name = "corvane " + command_path(*command);
        err_text(CLI::Formatter().make_usage(command, name));
        err("Try '" + name + " --help' for help.");
    }
    return 2;
}

// What `word`, left over by the parser in `app`, is not.
std::string not_understood(const CLI::App& app, const std::string& word) {
    const std::string path = command_path(app);
    if (word.size() > 1 && word.front() == '-') {
        const std::string option = word.substr(0, word.find('='));
        return "No such option '" + option + "' for '" + path + "'." +
               suggestion(option, option_names(app));
    }
    std::vector<std::string> commands = command_names(app);
    if (!commands.empty())
        return "No such command '" + path + " " + word + "'." +
               suggestion(word, commands, path + " ");
    return "Unexpected argument '" + word + "' for '" + path + "'.";
}

}  // namespace

std::string command_path(const CLI::App& app) {
    std::string path;
    for (const CLI::App* at = &app; at->get_parent() != nullptr; at = at->get_parent())
        path = at->get_name() + (path.empty() ? "" : " ") + path;
    return path;
}

std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
    const std::string typed = core::text::ascii_lower(word);
    const std::size_t letters = without_dashes(typed).size();
    const std::size_t allowed = letters <= 2 ? 0 : letters == 3 ? 1 : letters <= 6 ? 2 : 3;
    std::optional<std::string> best;
    std::size_t best_edits = allowed + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t edits = edits_between(typed, core::text::ascii_lower(candidate));
        if (edits < best_edits) {
            best = candidate;
            best_edits = edits;
        }
    }
    if (best || letters < 3)
        return best;
    std::optional<std::string> starting;
    for (const std::string& candidate : candidates) {
        if (!core::text::ascii_lower(candidate).starts_with(typed))
            continue;
        if (starting)
            return std::nullopt;
        starting = candidate;
    }
    return starting;
}

int refuse_root_option(const CLI::App& root, std::string_view option) {
    const std::string name(option.substr(0, option.find('=')));
    return refuse("No such option '" + name + "'." + suggestion(name, option_names(root)), nullptr);
}

int refuse_missing_value(std::string_view option) {
    return refuse("Option '" + std::string(option) + "' requires an argument.", nullptr);
}

int refuse_missing_command() {
    return refuse("Missing command.", nullptr);
}

int refuse_command_name(const CLI::App& root, std::string_view name) {
    return refuse(
        "No such command '" + std::string(name) + "'." + suggestion(name, command_names(root)),
        nullptr);
}

int refuse_parse(const CLI::App& root, const CLI::ParseError& error) {
    // The commands chosen so far, from the root down.
    std::vector<const CLI::App*> chosen{&root};
    for (std::vector<CLI::App*> below = root.get_subcommands(); !below.empty();
         below = below.front()->get_subcommands())
        chosen.push_back(below.front());
    // A word left over says most: it is what the parser did not understand.
    for (const CLI::App* app : chosen)
        if (std::vector<std::string> left = app->remaining(false); !left.empty())
            return refuse(not_understood(*app, left.front()), app);
    const CLI::App& last = *chosen.back();
    if (dynamic_cast<const CLI::RequiredError*>(&error) && !command_names(last).empty() &&
        last.get_subcommands().empty()) {
        std::string names;
        for (const std::string& name : command_names(last))
            names += (names.empty() ? "" : ", ") + name;
        return refuse("'" + command_path(last) + "' needs a command: " + names + ".", &last);
    }
    return refuse(with_full_stop(error.what()), &last);
}

}  // namespace corvane::cli
