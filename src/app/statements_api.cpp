/*
 * Answers the window's requests about statements, category rules, exports and Google by turning
 * each one into calls on the store, the rules file or the exports folder and the result into JSON.
 * statements_routes binds the handlers to their paths, and each handler that needs shared state
 * takes it from the AppContext it is given. Input is checked before work starts: an unusable
 * request throws BadRequest, while a statement or export that cannot be found gets a 404 answer.
 * Rules and exports run within the request, whereas the Google sign-in is handed to the job runner
 * and answered at once with the job's description.
 */
#include "app/statements_api.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <toml++/toml.h>

#include "app/context.hpp"
#include "app/frame.hpp"
#include "app/routes.hpp"
#include "app/summaries.hpp"
#include "app/summaries_statements.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "core/tomlread.hpp"
#include "extractor/categories.hpp"
#include "store/accounting.hpp"
#include "work/exports.hpp"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;
namespace categories = extractor::categories;
namespace sheets = store::sheets;
namespace exports = work::exports;
using core::json::Json;

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as there and the sample is not written over it. A failed lookup does not throw.
bool file_there(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// ---- statements ----

Response list_statements(AppContext& context) {
    return json_response(summaries::statements(context.sessions()));
}

Response one_statement(AppContext& context, int64_t id) {
    std::optional<Json> found = summaries::statement(context.sessions(), id);
    if (!found)
        return error_response(404, NO_SUCH_STATEMENT);
    return json_response(*found);
}

// ---- category rules ----

// Each [[rules]] entry with its keys as written; the file has passed
// load_rules, so every value present has its right type.
Json rules_as_written(const toml::table& data) {
    Json rules = Json::array();
    const toml::array* list = data["rules"].as_array();
    // A file without a rules key, or with one that is not an array, gives an empty list and no
    // error.
    if (!list)
        return rules;
    for (const toml::node& node : *list) {
        const toml::table* rule = node.as_table();
        if (!rule)
            continue;
        Json contains = Json::array();
        if (const toml::array* words = (*rule)["contains"].as_array()) {
            for (const toml::node& word : *words)
                contains.push_back(word.value_or(std::string()));
        }
        // Kept optional so that a rule with no pattern shows null, which differs from a pattern
        // written as an empty string. A missing direction, by contrast, is shown as "any".
        std::optional<std::string> pattern = (*rule)["pattern"].value<std::string>();
        rules.push_back(Json{
            {"category", (*rule)["category"].value_or(std::string())},
            {"contains", std::move(contains)},
            {"pattern", pattern ? Json(*pattern) : Json(nullptr)},
            {"direction", (*rule)["direction"].value_or(std::string("any"))},
        });
    }
    return rules;
}

// Faults in the rules file are part of the answer, not an error status: the three kinds caught
// below become the "problem" sentence with an empty rule list. "exists" separates a broken file
// from one not yet started.
Response show_rules(AppContext& context) {
    const fs::path path = categories::rules_path(context.home());
    if (!file_there(path))
        return json_response(
            Json{{"exists", false}, {"rules", Json::array()}, {"problem", nullptr}});
    Json rules;
    std::optional<std::string> problem;
    try {
        // Called for its checks alone, the result being dropped. rules_as_written relies on them
        // having passed, so this has to come before the file is read again and parsed for display.
        categories::load_rules(path);
        const std::string text = core::read_file(path);
        // Thrown inside the try so that the handler below turns it into the "problem" sentence
        // like any other rule fault.
        if (!core::text::is_valid_utf8(text))
            throw categories::CategoryError(path.string() +
                                            " could not be read: it is not UTF-8 text.");
        rules = rules_as_written(toml::parse(text, path.string()));
    } catch (const categories::CategoryError& e) {
        problem = e.what();
    } catch (const toml::parse_error& e) {
        problem = path.filename().string() + " is not valid TOML: " + core::tomlread::error_text(e);
    } catch (const std::system_error& e) {
        problem = path.string() + " could not be read: " + e.code().message();
    }
    // When a problem is set, rules is still a null value, because its assignment is the last step
    // of the try. The answer therefore gives an empty array of its own.
    if (problem)
        return json_response(
            Json{{"exists", true}, {"rules", Json::array()}, {"problem", *problem}});
    return json_response(Json{{"exists", true}, {"rules", std::move(rules)}, {"problem", nullptr}});
}

// Writes the shipped sample, never over a file that is there.
void start_rules(const fs::path& path) {
    if (file_there(path))
        throw BadRequest(RULES_EXIST);
    try {
        core::write_file_new(path, categories::sample_text(), 0600);
    } catch (const std::system_error& e) {
        // The file can appear between the check above and this write. That case gets the same
        // sentence as the check, and other failures, such as a full disk, pass on unchanged.
        if (e.code() == std::errc::file_exists)
            throw BadRequest(RULES_EXIST);
        throw;
    }
}

// "edit" opens the file and returns before the job check and the lock, so neither holds it up.
// "start" writes the sample and then goes on to apply it, and what remains is "apply", since the
// route admits just these three words.
Response change_rules(AppContext& context, const std::string& action) {
    const core::Home home = context.home();
    const fs::path path = categories::rules_path(home);
    if (action == "edit") {
        if (!file_there(path))
            throw BadRequest(NO_RULES_YET);
        context.operations()->edit(path);
        return json_response(Json{{"opened", path.string()}});
    }
    // Asked before start_rules, so that a refusal here leaves no new file behind.
    context.jobs().check_free();
    if (action == "start")
        start_rules(path);
    else if (!file_there(path))
        throw BadRequest(NO_RULES_YET);
    // The sample is written before the lock is asked for: when other work
    // holds it, the file stays and a later apply uses it.
    core::HeldLock lock = core::hold(home, CATEGORIES_LOCK);
    // The rules are read after the lock is taken, so what is applied is the file as it stands now,
    // including edits saved since it was last shown. The lock object lives until the function
    // returns.
    const int64_t changed = categories::apply(context.sessions(), categories::load_rules(path));
    return json_response(Json{{"changed", changed}});
}

// ---- exports ----

Json layouts() {
    // The key sent here is what the window gives back as "layout", and export_now looks it up with
    // find_layout.
    Json out = Json::array();
    for (const store::accounting::Layout& layout : store::accounting::LAYOUTS)
        out.push_back(Json{{"key", layout.key}, {"name", layout.name}});
    return out;
}

Response exports_page(AppContext& context) {
    const core::AppConfig config = context.config();
    // Computed for two of its numbers, "ready" and "review"; the page calls the second one
    // "waiting".
    const Json home = summaries::home(context.sessions(), config);
    Json page = Json::object();
    page["ready"] = home["ready"];
    page["waiting"] = home["review"];
    page["statements"] = summaries::statement_rows(context.sessions());
    page["layouts"] = layouts();
    page["google"] = Json{{"available", sheets::available(config)},
                          {"connected", sheets::is_connected()},
                          {"append_after_run", config.google.append_after_run}};
    page["folder"] = context.home().exports_dir().string();
    return json_response(page);
}

Json outcome(const exports::Exported& done) {
    Json out = Json::object();
    out["rows"] = done.rows;
    out["left_out"] = done.left_out;
    out["repeated"] = done.repeated;
    // Just the name, without its folder, because open_export takes a bare name and joins it to the
    // exports folder itself. Parts that an export did not produce are null.
    out["file"] = done.path ? Json(done.path->filename().string()) : Json(nullptr);
    out["url"] = done.url ? Json(*done.url) : Json(nullptr);
    out["layout"] = done.layout ? Json(*done.layout) : Json(nullptr);
    out["undated"] = done.undated;
    return out;
}

Response export_now(AppContext& context, const Request& request) {
    const Json body = body_object(request, CHOOSE_EXPORT);
    const Json* what = field(body, "what");
    const Json* to = field(body, "to");
    // False for a missing field and for one that is not a string, as well as for an unlisted word.
    // Passing it is what lets the code below read both fields as strings without further checks.
    auto one_of = [](const Json* value, std::initializer_list<std::string_view> words) {
        if (!value || !value->is_string())
            return false;
        for (std::string_view word : words) {
            if (value->get_ref<const std::string&>() == word)
                return true;
        }
        return false;
    };
    if (!one_of(what, {"values", "transactions"}) || !one_of(to, {"csv", "sheets", "bookkeeping"}))
        throw BadRequest(CHOOSE_EXPORT);
    const std::optional<int64_t> statement = number_field(body, "statement", CHOOSE_STATEMENT);
    const bool include_unreviewed = flag_field(body, "include_unreviewed");
    const std::string where = to->get<std::string>();
    const bool values = what->get_ref<const std::string&>() == "values";
    if (values && where == "bookkeeping")
        throw BadRequest(VALUES_NOT_BOOKKEEPING);
    // Stays null unless transactions go to bookkeeping. With "to" as "csv", a "layout" in the body
    // is not even looked at.
    const store::accounting::Layout* layout = nullptr;
    if (!values && where == "bookkeeping") {
        const Json* key = field(body, "layout");
        if (key && key->is_string())
            layout = store::accounting::find_layout(key->get_ref<const std::string&>());
        // Reached alike by a missing key, one that is not a string and one that names no known
        // layout.
        if (!layout)
            throw BadRequest(CHOOSE_LAYOUT);
    }

    const core::AppConfig config = context.config();
    // Makes the client when called, not here. It refers to this function's own config, so it must
    // not be kept beyond the export call.
    const exports::SheetsClientFactory sheets_client = [&context, &config] {
        return context.operations()->sheets_client(config);
    };
    const core::Home home = context.home();
    if (values) {
        store::ValuesFilter filter;
        filter.include_unreviewed = include_unreviewed;
        return json_response(outcome(
            exports::values(context.sessions(), home, where, sheets_client, std::nullopt, filter)));
    }
    store::TransactionsFilter filter;
    filter.statement_id = statement;
    filter.include_unreviewed = include_unreviewed;
    return json_response(outcome(
        exports::transactions(context.sessions(), home, where, sheets_client, filter, layout)));
}

// A bare file name ending in ".csv" in any case: no folder part, nothing
// that could lead out of the exports folder.
bool bare_csv_name(const std::string& name) {
    // The length test turns away ".csv" itself, which has 4 characters, while "a.csv" with 5 goes
    // on. The view's explicit length of 3 keeps the null character in the set; without it the set
    // would end at the backslash.
    if (name.size() <= 4 || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return false;
    if (name == "." || name == "..")
        return false;
    // The last four characters are compared in lower case, so "Jan.CSV" passes and "Jan.csv.txt"
    // does not.
    return core::text::to_lower(name.substr(name.size() - 4)) == ".csv";
}

Response open_export(AppContext& context, const Request& request) {
    const std::optional<Json> body = body_json(request);
    const fs::path folder = context.home().exports_dir();
    const Json* file = body && body->is_object() ? field(*body, "file") : nullptr;
    // No body, a body that is not an object, and a missing or null "file" all mean the folder
    // itself. It is created first because it may not exist before the first export.
    if (!file || file->is_null()) {
        fs::create_directories(folder);
        context.operations()->reveal(folder);
        return json_response(Json{{"opened", "folder"}});
    }
    if (!file->is_string() || !bare_csv_name(file->get_ref<const std::string&>()))
        throw BadRequest(ONLY_EXPORTS);
    const std::string name = file->get<std::string>();
    const fs::path path = folder / name;
    std::error_code ignored;
    // The link itself is examined, so a link inside the folder is answered as gone even if it
    // points at a real file, as are a subfolder and a missing name.
    if (!fs::is_regular_file(fs::symlink_status(path, ignored)))
        return error_response(404, EXPORT_GONE);
    context.operations()->reveal(path);
    return json_response(Json{{"opened", name}});
}

// ---- Google ----

Response connect_google(AppContext& context, const GoogleSignIn& google) {
    const core::AppConfig config = context.config();
    // The work can outlast this request, so it holds its own copies of config and google and
    // refers to nothing local to this function.
    std::shared_ptr<const Job> job =
        context.jobs().start("google", [config, google](const Report& report) {
            report(GOOGLE_SIGN_IN_LINE);
            sheets::SignInOptions options;
            options.browser = google.browser;
            // The sign-in's address, for when the browser does not open.
            options.print = [&report](const std::string& text) {
                // Reported line by line, so a text of two lines becomes two reports. The reference
                // to report holds because connect is called within the job's function.
                for (const std::string& line : core::text::split(text, '\n'))
                    report(line);
            };
            sheets::connect(config, google.flow, options);
            return Json{{"connected", true}};
        });
    return json_response(Json{{"job", job->describe()}});
}

Response disconnect_google() {
    return json_response(Json{{"disconnected", sheets::disconnect()}});
}

Response set_append(AppContext& context, const Request& request) {
    const Json body = body_object(request, SAY_APPEND);
    const Json* on = field(body, "on");
    // Needs a real JSON boolean: the string "true" or the number 1 is refused.
    if (!on || !on->is_boolean())
        throw BadRequest(SAY_APPEND);
    // The whole configuration is copied, one field changed and all of it saved, so the other
    // settings are written back as they were read.
    core::AppConfig config = context.config();
    config.google.append_after_run = on->get<bool>();
    core::config::save(config, context.home().config_path());
    return json_response(Json{{"append_after_run", config.google.append_after_run}});
}

}  // namespace

void statements_routes(RouteTable& table, AppContext& context, const GoogleSignIn& google) {
    // The handlers run long after this function returns, so they copy this pointer. The context
    // must stay at the same address for as long as the table is in use.
    AppContext* c = &context;
    table.add("GET", "/api/statements",
              [c](const Request&, const PathParams&) { return list_statements(*c); });
    table.add("GET", "/api/statements/ID",
              [c](const Request&, const PathParams& p) { return one_statement(*c, p.number(0)); });
    table.add("GET", "/api/categories",
              [c](const Request&, const PathParams&) { return show_rules(*c); });
    // text(0) is whichever of the listed words the path held, and change_rules tells them apart.
    table.add("POST", "/api/categories/(start, edit, apply)",
              [c](const Request&, const PathParams& p) { return change_rules(*c, p.text(0)); });
    table.add("GET", "/api/exports",
              [c](const Request&, const PathParams&) { return exports_page(*c); });
    table.add("POST", "/api/exports",
              [c](const Request& r, const PathParams&) { return export_now(*c, r); });
    table.add("POST", "/api/exports/open",
              [c](const Request& r, const PathParams&) { return open_export(*c, r); });
    table.add("POST", "/api/google/(connect, disconnect)",
              [c, google](const Request&, const PathParams& p) {
                  return p.text(0) == "connect" ? connect_google(*c, google) : disconnect_google();
              });
    table.add("PUT", "/api/google/append",
              [c](const Request& r, const PathParams&) { return set_append(*c, r); });
}

}  // namespace corvane::app
