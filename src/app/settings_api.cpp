/*
 * Answers the settings and templates pages' requests and starts the desktop programs that show
 * folders and files. settings_routes binds each path to a handler, which checks the JSON body,
 * works on a copy of the configuration from the AppContext and returns a JSON answer. Bad input
 * leaves a handler as a BadRequest, and a failed check of the AI as a ConfigError. Handlers that
 * change the AI or the database try the new choice first and store it only once the trial has
 * passed. The opener functions at the end can be used without a request.
 */
#include "app/settings_api.hpp"

#include <algorithm>
#include <system_error>

#include "app/context.hpp"
#include "app/frame.hpp"
#include "app/jobs.hpp"
#include "app/routes.hpp"
#include "connectors/claude.hpp"
#include "core/branding.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "extractor/ai.hpp"
#include "store/connection.hpp"
#include "store/servers.hpp"

namespace corvane::app {

namespace {

namespace claude = connectors::claude;
namespace fs = std::filesystem;
namespace json = core::json;
namespace keychain = core::keychain;
namespace text = core::text;
using json::Json;

// Writes the whole configuration, not one section, so callers start from a copy of
// context.config(), change their own fields and pass it all back.
void save_settings(AppContext& context, const core::AppConfig& config) {
    core::config::save(config, context.home().config_path());
}

// ---- templates ----

Json describe_rule(const extractor::Rule& rule) {
    // The optional pattern and page go through json_or_null so that both keys are present in each
    // rule, set or not.
    Json out = Json::object();
    out["kind"] = rule.kind;
    out["keywords"] = rule.keywords;
    out["exclude"] = rule.exclude;
    out["occurrence"] = rule.occurrence;
    out["pattern"] = json_or_null(rule.pattern);
    out["page"] = json_or_null(rule.page);
    return out;
}

// Loads the folder for each request. Problems found while loading travel beside the templates that
// did load, so one bad file does not hide the rest.
Response templates_page(AppContext& context) {
    const fs::path folder = context.home().templates_dir();
    const extractor::TemplateSet set = extractor::load_templates(folder);
    Json templates = Json::array();
    for (const extractor::Template& tmpl : set.templates())
        templates.push_back(describe_template(tmpl));
    return json_response(Json{{"templates", std::move(templates)},
                              {"problems", set.problems()},
                              {"folder", folder.string()}});
}

// A text field of a request that may be missing; anything but text there
// is refused.
std::optional<std::string> optional_text(const Json& body, std::string_view key,
                                         std::string_view refusal) {
    const Json* value = field(body, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw BadRequest(std::string(refusal));
    // Empty text is returned as it is, not as none; callers that treat the two alike add
    // value_or("").
    return value->get<std::string>();
}

// Checks the shape of all three fields before the name's length, so a field of the wrong type is
// reported as a shape error even when the name is bad too.
Response new_template(AppContext& context, const Request& request) {
    std::optional<Json> body = request.json();
    if (!body || !body->is_object())
        throw BadRequest(TEMPLATE_SHAPE);
    const std::string name = text::trim(optional_text(*body, "name", TEMPLATE_SHAPE).value_or(""));
    std::string from = optional_text(*body, "from", TEMPLATE_SHAPE).value_or("");
    const std::optional<std::string> sender_given = optional_text(*body, "sender", TEMPLATE_SHAPE);
    // Measured after trimming: a name of three spaces has length 0 and is refused, while one of
    // exactly TEMPLATE_NAME_LIMIT passes.
    const std::size_t length = text::length(name);
    if (length < 1 || length > TEMPLATE_NAME_LIMIT)
        throw BadRequest(TEMPLATE_NAME);
    // A missing "from" and an empty one both mean the default starting template.
    if (from.empty())
        from = std::string(extractor::DEFAULT_START);
    std::optional<std::string> sender;
    // A sender of blanks only counts as none given; anything else is passed on trimmed.
    if (sender_given && !text::trim(*sender_given).empty())
        sender = text::trim(*sender_given);
    const fs::path folder = context.home().templates_dir();
    // The folder is loaded again here, so make_own works from the templates as they are now and
    // not as some earlier page listed them.
    const fs::path made = extractor::make_own(
        folder, extractor::load_templates(folder), name, from,
        sender ? std::optional<std::string_view>(*sender) : std::nullopt, "Only for mail from");
    // Only the bare file name goes back, which is the form open_template takes in its "file"
    // field.
    return json_response(Json{{"made", made.filename().string()}});
}

// A bare file name (no folder part) ending ".toml" in any case.
bool is_template_file_name(const std::string& name) {
    // Separators of both kinds are refused on every platform, so that joining the name to the
    // templates folder cannot lead out of it: "../a.toml" fails on its slash. A NUL is refused
    // because system calls end a path there, and the file opened would not be the name checked.
    if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos || name == "." || name == "..")
        return false;
    // Lowered before the comparison, so "Invoice.TOML" passes and "invoice.toml.bak" does not.
    return text::ends_with(text::ascii_lower(name), ".toml");
}

// Opens the templates folder, or one template in an editor. An empty body, a missing "file" and a
// null one all mean the folder.
Response open_template(AppContext& context, const Request& request) {
    const fs::path folder = context.home().templates_dir();
    std::optional<Json> body = request.json();
    const Json* file = body && body->is_object() ? field(*body, "file") : nullptr;
    if (!file || file->is_null()) {
        // The folder may not exist before the first template is made; when it does, this changes
        // nothing.
        fs::create_directories(folder);
        context.operations()->reveal(folder);
        return json_response(Json{{"opened", "folder"}});
    }
    // The type is tested first, since get<std::string> throws its own error on a value that is not
    // text.
    if (!file->is_string() || !is_template_file_name(file->get<std::string>()))
        throw BadRequest(ONLY_TEMPLATES_FOLDER);
    const std::string name = file->get<std::string>();
    std::error_code ec;
    // With the error_code form, a file that cannot be examined counts as gone and gets the 404
    // instead of an exception.
    if (!fs::is_regular_file(folder / name, ec))
        return error_response(404, TEMPLATE_GONE);
    context.operations()->edit(folder / name);
    return json_response(Json{{"opened", name}});
}

// ---- settings ----

Json schedule_choices(int every_minutes) {
    // Offers the standard intervals plus the one in use, so that a value set elsewhere can still
    // be shown as selected. Were the standard list 15, 30, 60 and the setting 45, the page would
    // get 15, 30, 45, 60; a setting of 30 would add nothing.
    std::vector<int> choices(EVERY_MINUTES.begin(), EVERY_MINUTES.end());
    if (std::find(choices.begin(), choices.end(), every_minutes) == choices.end())
        choices.push_back(every_minutes);
    std::sort(choices.begin(), choices.end());
    return choices;
}

// Gives JSON null both when no server is configured and when its URL cannot be parsed.
Json describe_server(const core::DatabaseConfig& database) {
    if (database.url.empty())
        return nullptr;
    std::optional<store::DatabaseUrl> url = store::parse_url(database.url);
    if (!url)
        return nullptr;
    const std::optional<std::string> kind = store::server_kind(database.url);
    // Points into store::SERVERS, or stays null when the URL's kind is not in that table; the port
    // and the name below then fall back to what the URL itself says.
    const store::ServerKind* known = nullptr;
    for (const store::ServerKind& server : store::SERVERS)
        if (kind && server.kind == *kind)
            known = &server;
    // The URL's own port wins, then the default of a known kind, then null. A URL without a port,
    // of a kind whose default is 5432, shows 5432. Each branch is wrapped in Json because the
    // conditional operator needs one common type.
    const Json port = url->port ? Json(*url->port)
                      : known   ? Json(known->default_port)
                                : Json(nullptr);
    const bool local = std::find(store::LOCAL_HOSTS.begin(), store::LOCAL_HOSTS.end(), url->host) !=
                       store::LOCAL_HOSTS.end();
    return Json{{"kind", kind ? Json(*kind) : Json(nullptr)},
                {"name", known ? std::string(known->label) : url->kind},
                {"shown", store::describe(database.url)},
                {"host", url->host},
                {"port", port},
                {"database", url->database},
                {"user", url->user},
                {"encryption", core::word(database.encryption)},
                {"ca_file", database.ca_file},
                {"local", local}};
}

// What waits for the AI and what was sent so far, or why the database
// could not be opened (the counts are then null).
struct AiCounts {
    Json waiting = nullptr;
    Json sent = nullptr;
    Json problem = nullptr;
};

// Lets the settings page be shown even when the database cannot be opened: most failures become a
// sentence in `problem` instead of an exception.
AiCounts ai_counts(AppContext& context, const core::AppConfig& config) {
    AiCounts counts;
    try {
        // A refusal of the settings' database section is said as it is;
        // anything else is the database's own failure.
        store::database_url(config, context.home());
    } catch (const core::ConfigError& e) {
        counts.problem = e.what();
        return counts;
    }
    // Opening the sessions and both counts share one try, so they succeed or fail together.
    try {
        const store::SessionFactory sessions = context.sessions();
        counts.waiting = extractor::ai_backlog(sessions);
        counts.sent = extractor::ai_usage(sessions).documents;
    } catch (const keychain::KeychainError&) {
        // Has to stand before the general handler, as handlers are tried in order. A keychain
        // failure thus leaves this function and fails the whole request instead of being reported
        // as a database problem.
        throw;
    } catch (const std::exception& e) {
        // The page still answers, so that the database can be put right
        // from it.
        core::logging::logger("app.settings").exception("The database could not be opened", e);
        // A fresh value, not `counts`: if the backlog was read but the usage then failed, the
        // backlog is dropped too, and the page never shows half a result.
        return AiCounts{nullptr, nullptr, DATABASE_UNOPENED};
    }
    return counts;
}

Response settings_page(AppContext& context) {
    // One copy serves the whole page, so all its sections describe the same state of the settings.
    const core::AppConfig config = context.config();
    const AiCounts counts = ai_counts(context, config);
    Json kinds = Json::object();
    for (const store::ServerKind& server : store::SERVERS)
        kinds[std::string(server.kind)] = {{"name", server.label}, {"port", server.default_port}};

    Json page = Json::object();
    page["schedule"] = {{"while_open", config.schedule.while_open},
                        {"every_minutes", config.schedule.every_minutes},
                        {"choices", schedule_choices(config.schedule.every_minutes)}};
    page["theme"] = core::word(config.appearance.theme);
    // The default model is read from a default-made AiConfig, so it follows the configuration's
    // own default. For the key, the page learns only whether one is saved.
    page["ai"] = {{"enabled", config.ai.enabled},
                  {"model", config.ai.model},
                  {"default_model", core::AiConfig{}.model},
                  {"key_saved", claude::has_key()},
                  {"max_requests", config.ai.max_requests},
                  {"waiting", counts.waiting},
                  {"sent", counts.sent}};
    // The counts' problem goes here and not under "ai", since it concerns the database; the null
    // "waiting" and "sent" above are its other half.
    page["data"] = {{"folder", context.home().root().string()},
                    {"server", describe_server(config.database)},
                    {"kinds", kinds},
                    {"problem", counts.problem}};
    page["about"] = {{"product", core::PRODUCT_NAME},
                     {"version", core::VERSION},
                     {"released", core::release_date_iso()}};
    page["links"] = {{"brimtol", CORVANE_MAKER_URL}};
    return json_response(page);
}

Response save_schedule(AppContext& context, const Request& request) {
    std::optional<Json> body = request.json();
    const Json* while_open = body ? field(*body, "while_open") : nullptr;
    const Json* every = body ? field(*body, "every_minutes") : nullptr;
    if (!body || !body->is_object() || !while_open || !while_open->is_boolean() || !every)
        throw BadRequest(SCHEDULE_SHAPE);
    const std::optional<int64_t> minutes = whole_number(*every);
    if (!minutes)
        throw BadRequest(SCHEDULE_SHAPE);
    // Checked while still 64 bits wide, before the cast to int below: 4294967301 is 2^32 + 5 and
    // could turn into 5 if it were narrowed first.
    if (!core::SCHEDULE_MINUTES_RANGE.holds(*minutes))
        throw BadRequest(SCHEDULE_RANGE);
    core::AppConfig config = context.config();
    config.schedule.while_open = while_open->get<bool>();
    config.schedule.every_minutes = static_cast<int>(*minutes);
    save_settings(context, config);
    return json_response(Json{{"while_open", config.schedule.while_open},
                              {"every_minutes", config.schedule.every_minutes}});
}

// Turns the AI on in a fixed order: consent, model name, key, a trial with the service, then
// storing. A failure up to and including the trial leaves the keychain and the settings file
// untouched.
Response ai_on(AppContext& context, const Request& request) {
    // Only an empty body counts as an empty object here.
    const Json body = request.json().value_or(Json::object());
    if (!body.is_object())
        throw BadRequest(UNREADABLE);
    if (!flag_field(body, "understood"))
        throw BadRequest(TICK_TO_TURN_ON);
    const std::string key = text::trim(optional_text(body, "key", UNREADABLE).value_or(""));
    std::string model = text::trim(optional_text(body, "model", UNREADABLE).value_or(""));
    core::AppConfig config = context.config();
    // A blank model keeps the configured one, which then passes through the same name check as a
    // typed one.
    if (model.empty())
        model = config.ai.model;
    if (!core::matches_ai_model(model))
        throw BadRequest("'" + model + "' is not a Claude model name such as claude-opus-5.");
    std::optional<std::string> given;
    if (!key.empty()) {
        // Registered before the key is first used, so that logging already knows it if the trial
        // fails.
        core::logging::register_secret(key);
        given = key;
    } else if (!claude::has_key()) {
        throw BadRequest(PASTE_KEY);
    }
    // Changes only the local copy, but must come before the trial, which reads the model from this
    // configuration.
    config.ai.model = model;
    try {
        context.operations()->check_ai(config, given);
    } catch (const claude::KeyRejected&) {
        // The particular errors come before ClaudeError, which takes whatever is left. Each is
        // turned into a ConfigError with a sentence for the person.
        throw core::ConfigError(KEY_REFUSED);
    } catch (const claude::NoSuchModel&) {
        throw core::ConfigError("The Claude API has no model called '" + model +
                                "'. Check the name, or use claude-opus-5.");
    } catch (const claude::Unavailable&) {
        throw core::ConfigError(API_UNREACHABLE);
    } catch (const claude::ClaudeError& e) {
        throw core::ConfigError(AI_NOT_ON + std::string(e.what()));
    }
    // The key is stored before the AI is marked as on: if the keychain refuses, the exception
    // leaves the saved settings as they were. With no new key, the saved one stays in place.
    if (given)
        keychain::put(keychain::ANTHROPIC_API_KEY, *given);
    config.ai.enabled = true;
    save_settings(context, config);
    return json_response(Json{{"enabled", true}, {"model", model}});
}

// Turns the AI off and, when asked, deletes the key. The model is kept, so turning on again with a
// blank model uses it.
Response ai_off(AppContext& context, const Request& request) {
    const std::optional<Json> body = request.json();
    const bool forget = body && flag_field(*body, "forget_key");
    core::AppConfig config = context.config();
    config.ai.enabled = false;
    save_settings(context, config);
    // Runs after the settings are saved, so a keychain failure here cannot leave the AI on.
    // Without "forget_key" the && stops early, the keychain is not touched and "key_deleted" is
    // false.
    const bool deleted = forget && keychain::delete_entry(keychain::ANTHROPIC_API_KEY);
    return json_response(Json{{"enabled", false}, {"key_deleted", deleted}});
}

Response open_data(AppContext& context) {
    context.operations()->reveal(context.home().root());
    return json_response(Json{{"opened", true}});
}

// A database server as a request names it.
struct ServerForm {
    // The same text as database.url; read_server sets both.
    std::string url;
    // None when nothing was typed and no saved password applies; never an empty string.
    std::optional<std::string> password;
    core::DatabaseConfig database;
};

// Turns the request into a server to try, for test_database and use_database alike. It stores
// nothing; its only lasting effect is registering the password with the log.
ServerForm read_server(AppContext& context, const Request& request) {
    std::optional<Json> body = request.json();
    if (!body || !body->is_object())
        throw BadRequest(SERVER_SHAPE);
    std::string given[6];
    // The order matters: given[i] holds the value of keys[i], and the code below picks fields by
    // number, such as 4 for the password and 5 for the CA file.
    const char* keys[6] = {"kind", "host", "name", "user", "password", "ca_file"};
    for (int i = 0; i < 6; ++i)
        given[i] = optional_text(*body, keys[i], SERVER_SHAPE).value_or("");
    ServerForm form;
    const Json* encryption = field(*body, "encryption");
    // Without this field the DatabaseConfig's default encryption stays; a value that is not text
    // is refused like an unknown word.
    if (encryption) {
        std::optional<core::Encryption> word =
            encryption->is_string()
                ? core::from_word<core::Encryption>(encryption->get<std::string>())
                : std::nullopt;
        if (!word)
            throw BadRequest(CHOOSE_ENCRYPTION);
        form.database.encryption = *word;
    }
    const Json* port = field(*body, "port");
    if (!port || !whole_number(*port))
        throw BadRequest(SERVER_PORT);
    // Only the kind is lowered and trimmed here; host, name and user are handed over as typed.
    form.url = store::server_url(text::to_lower(text::trim(given[0])), given[1], *port, given[2],
                                 given[3]);
    form.database.url = form.url;
    form.database.ca_file = text::trim(given[5]);
    // A typed password wins and is not trimmed, since blanks may belong to it. Otherwise the saved
    // one is used, but only if the whole URL equals the configured one, so it is not sent to a
    // different server: changing just the host leaves the password out.
    if (!given[4].empty()) {
        form.password = given[4];
    } else if (context.config().database.url == form.url) {
        form.password = keychain::get(keychain::database_password_key());
        if (form.password && form.password->empty())
            form.password.reset();
    }
    if (form.password)
        core::logging::register_secret(*form.password);
    return form;
}

// Tries the server and keeps nothing: no lock is taken, and the settings and the open database
// stay as they are.
Response test_database(AppContext& context, const Request& request) {
    const ServerForm form = read_server(context, request);
    context.operations()->try_database(form.url, form.password, false, form.database,
                                       context.home());
    return json_response(Json{{"connected", true}});
}

// Switches to a server in an order that matters: the form is read, the jobs must be free, the lock
// is taken, the server is tried, then it is kept and the database reopened. If the trial throws,
// the current database stays in use.
Response use_database(AppContext& context, const Request& request) {
    const ServerForm form = read_server(context, request);
    context.jobs().check_free();
    const core::Home home = context.home();
    // Named so that it lives until the function returns; the trial, the stored change and the
    // reopening are all covered by it.
    core::HeldLock lock = core::hold(home, CHANGING_DATABASE);
    context.operations()->try_database(form.url, form.password, true, form.database, home);
    core::AppConfig config = context.config();
    store::keep_server(config, home, form.url, form.password, form.database);
    // Comes last, once the new server has been kept, so that what is opened again is the new
    // choice.
    context.reopen();
    return json_response(Json{{"using", store::describe(form.url)}});
}

// The way back from use_database, under the same job check and lock; it needs no trial and reads
// no request body.
Response built_in(AppContext& context) {
    context.jobs().check_free();
    const core::Home home = context.home();
    core::HeldLock lock = core::hold(home, CHANGING_DATABASE);
    core::AppConfig config = context.config();
    store::forget_server(config, home);
    context.reopen();
    return json_response(Json{{"using", "built-in"}});
}

// Starts the desktop's program for `path` and returns without waiting for it to close. Having no
// command for this desktop, or a command that is not installed, is thrown as std::system_error.
void start_opener(bool edit, const std::filesystem::path& path) {
    std::vector<std::string> argv = opener_argv(this_desktop(), edit, path);
    if (argv.empty())
        throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                                "no opener on this desktop");
    // argv[0] is never looked up on PATH by the spawner.
    std::optional<std::filesystem::path> program = core::find_on_path(argv[0]);
    if (!program)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                argv[0] + " is not installed");
    // Has to happen before argv is moved into the options: "xdg-open" becomes a full path such as
    // "/usr/bin/xdg-open".
    argv[0] = program->string();
    core::SpawnOptions options;
    options.argv = std::move(argv);
    // The program may outlive this one, so it gets none of its standard streams.
    options.discard_stdin = true;
    options.discard_stdout = true;
    options.discard_stderr = true;
    core::Child child(options);
    // The viewer or editor lives as long as the person keeps it open.
    child.detach();
}

}  // namespace

// Decided when compiling, not by looking at the running desktop; whatever is neither Windows nor
// macOS counts as other.
Desktop this_desktop() {
#if defined(_WIN32)
    return Desktop::windows;
#elif defined(__APPLE__)
    return Desktop::macos;
#else
    return Desktop::other;
#endif
}

// Takes the desktop as an argument, so the command for any platform can be worked out on any
// build. The path is one element of its own, so spaces in it need no quoting. An empty result
// means there is no command, as for showing a folder on Windows.
std::vector<std::string> opener_argv(Desktop desktop, bool edit,
                                     const std::filesystem::path& path) {
    switch (desktop) {
        case Desktop::windows:
            if (edit)
                return {"notepad.exe", path.string()};
            return {};
        case Desktop::macos:
            // With -t, open uses the default text editor, whatever application the file's type is
            // tied to.
            if (edit)
                return {"open", "-t", path.string()};
            return {"open", path.string()};
        case Desktop::other:
            break;
    }
    // xdg-open has no separate way to edit, so `edit` makes no difference here.
    return {"xdg-open", path.string()};
}

void default_reveal(const std::filesystem::path& path) {
    start_opener(false, path);
}

void default_edit(const std::filesystem::path& path) {
    start_opener(true, path);
}

// A given key is tried directly because ai_on stores it only after this check; without one, the
// client is opened from the configuration. Failure is reported by exception, success by returning.
void default_check_ai(const core::AppConfig& config, const std::optional<std::string>& key) {
    if (key)
        claude::client_for_key(*key, config.ai.model).check();
    else
        claude::open_client(config).check();
}

Json describe_template(const extractor::Template& tmpl) {
    Json fields = Json::array();
    for (const extractor::FieldSpec& spec : tmpl.fields) {
        Json rules = Json::array();
        for (const extractor::Rule& rule : spec.rules)
            rules.push_back(describe_rule(rule));
        fields.push_back({{"name", spec.name},
                          {"type", spec.type},
                          {"required", spec.required},
                          {"rules", std::move(rules)}});
    }
    // Any source but "sample" counts as the person's own. Samples get a null "file", so the page
    // has no name to hand to open_template for them.
    const bool own = tmpl.source != "sample";
    Json out = Json::object();
    out["name"] = tmpl.name;
    out["source"] = tmpl.source;
    out["kind"] = tmpl.kind;
    out["description"] = tmpl.description;
    out["file"] = own ? Json(fs::path(tmpl.path).filename().string()) : Json(nullptr);
    out["match"] = {{"senders", tmpl.match.senders},
                    {"subjects", tmpl.match.subject_contains},
                    {"text", tmpl.match.text_contains}};
    out["fields"] = std::move(fields);
    return out;
}

// The handlers keep a plain pointer to the context, so it must outlive the table and whatever is
// built from it.
void settings_routes(RouteTable& table, AppContext& context) {
    AppContext* c = &context;
    using P = PathParams;
    table.add("GET", "/api/templates",
              [c](const Request&, const P&) { return templates_page(*c); });
    table.add("POST", "/api/templates",
              [c](const Request& r, const P&) { return new_template(*c, r); });
    table.add("POST", "/api/templates/open",
              [c](const Request& r, const P&) { return open_template(*c, r); });
    table.add("GET", "/api/settings", [c](const Request&, const P&) { return settings_page(*c); });
    table.add("PUT", "/api/settings/schedule",
              [c](const Request& r, const P&) { return save_schedule(*c, r); });
    table.add("POST", "/api/ai/(on, off)", [c](const Request& r, const P& p) {
        // Any word but "on" leads to ai_off, so a third word added to the pattern would need its
        // own branch.
        return p.text() == "on" ? ai_on(*c, r) : ai_off(*c, r);
    });
    table.add("POST", "/api/data/open", [c](const Request&, const P&) { return open_data(*c); });
    table.add("POST", "/api/database/(test, use)", [c](const Request& r, const P& p) {
        return p.text() == "test" ? test_database(*c, r) : use_database(*c, r);
    });
    table.add("POST", "/api/database/built-in",
              [c](const Request&, const P&) { return built_in(*c); });
}

}  // namespace corvane::app
