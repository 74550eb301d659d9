/*
 * Manages where documents are collected from, namely mail inboxes and watched folders, along with
 * the saved PDF passwords, and starts a run. Handlers that change settings take a copy of the
 * configuration, alter it and save it to the home's config path. Inbox forms pass through
 * read_inbox_form and core::validate_inbox; the connection is then tried before anything is kept,
 * unless the person asks to save anyway. Secrets go to the credential store, not into the
 * settings. A Microsoft inbox can be first made only by sign_in_microsoft, which works as a
 * background job.
 */
#include "app/inboxes_api.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/context.hpp"
#include "app/frame.hpp"
#include "app/job_bodies.hpp"
#include "app/jobs.hpp"
#include "app/routes.hpp"
#include "connectors/imap.hpp"
#include "connectors/login.hpp"
#include "connectors/microsoft.hpp"
#include "connectors/providers.hpp"
#include "core/clock.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "parser/passwords.hpp"

namespace corvane::app {

namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace keychain = core::keychain;
namespace microsoft = connectors::microsoft;
namespace passwords = parser::passwords;
namespace text = core::text;
using json::Json;

// Long enough for any server, address or folder a person has; a longer one
// is not an inbox's.
constexpr std::size_t FIELD_LIMIT = 1000;

// A field of the form that is either text split at commas or a list of
// texts; each piece trimmed, empty ones dropped.
std::vector<std::string> list_field(const Json& body, std::string_view key) {
    // Only a text is split at commas; the items of a list are taken whole. So "a, ,b" gives "a"
    // and "b", while ["a,b"] gives the single piece "a,b". A missing or null field gives an empty
    // list.
    std::vector<std::string> pieces;
    auto keep = [&](std::string_view piece) {
        std::string trimmed = text::trim(piece);
        if (!trimmed.empty())
            pieces.push_back(std::move(trimmed));
    };
    const Json* value = field(body, key);
    if (!value || value->is_null())
        return pieces;
    if (value->is_string()) {
        for (const std::string& piece : text::split(value->get<std::string>(), ','))
            keep(piece);
        return pieces;
    }
    if (!value->is_array())
        throw BadRequest(FILL_IN_INBOX);
    for (const Json& item : *value) {
        if (!item.is_string())
            throw BadRequest(FILL_IN_INBOX);
        keep(item.get<std::string>());
    }
    return pieces;
}

// A word of a closed set, or `fallback` when missing or empty.
template <core::WordSet E>
E word_field(const Json& body, std::string_view key, E fallback) {
    // text_field trims, so a field of spaces alone also gives the fallback. An unknown word is
    // refused rather than replaced by the fallback.
    const std::string given = text_field(body, key, FILL_IN_INBOX, FIELD_LIMIT);
    if (given.empty())
        return fallback;
    std::optional<E> word = core::from_word<E>(given);
    if (!word)
        throw BadRequest(FILL_IN_INBOX);
    return *word;
}

// Signs in and opens the folder read-only, changing nothing, then lets go.
void try_inbox(const core::InboxConfig& inbox, const std::string& secret) {
    // Nothing is returned, so a failure reaches the caller only as an exception. Callers rely on
    // that: they try first and save after, and a failed try skips the saving.
    connectors::ImapConnection connection(inbox, secret);
    connection.connect();
    connection.open_folder(inbox.folder, true);
    connection.close();
}

// The pointer leads into the config passed in. It must not be used after that config's inboxes are
// changed, so callers read what they need from it before upsert_inbox.
const core::InboxConfig* find_inbox(const core::AppConfig& config, std::string_view name) {
    for (const core::InboxConfig& inbox : config.inboxes)
        if (inbox.name == name)
            return &inbox;
    return nullptr;
}

// An access token made now from the inbox's kept Microsoft sign-in.
std::string microsoft_token(const core::InboxConfig& inbox) {
    std::optional<std::string> token = connectors::login::secret(inbox);
    if (!token)
        throw BadRequest(SIGN_IN_FIRST);
    // Registered before the token is handed out, so it is hidden from the log before any
    // connection uses it.
    core::logging::register_secret(*token);
    return *token;
}

Json describe_inbox(const core::InboxConfig& inbox) {
    Json row = Json::object();
    row["name"] = inbox.name;
    row["host"] = inbox.host;
    row["port"] = inbox.port;
    row["security"] = core::word(inbox.security);
    row["username"] = inbox.username;
    row["folder"] = inbox.folder;
    row["senders"] = inbox.filters.senders;
    row["subjects"] = inbox.filters.subject_contains;
    row["since"] = inbox.filters.since ? Json(core::iso_date(*inbox.filters.since)) : Json(nullptr);
    row["auth"] = core::word(inbox.auth);
    // The row tells only whether a sign-in is kept; the secret itself is not part of it.
    row["sign_in_saved"] = connectors::login::saved(inbox);
    return row;
}

Response inboxes_page(AppContext& context) {
    const core::AppConfig config = context.config();
    Json inboxes = Json::array();
    for (const core::InboxConfig& inbox : config.inboxes)
        inboxes.push_back(describe_inbox(inbox));
    Json folders = Json::array();
    for (const core::WatchFolder& folder : config.watch_folders) {
        // With an error code the test does not throw: a folder that is gone or cannot be reached
        // is listed with found as false, and the page still loads.
        std::error_code ec;
        folders.push_back({{"name", folder.name},
                           {"path", folder.path},
                           {"recursive", folder.recursive},
                           {"found", fs::is_directory(folder.path, ec)}});
    }
    std::vector<passwords::Scope> scopes = passwords::saved_scopes(context.sessions());
    // Sorted by label so the order shown does not depend on the order in which the store returns
    // them.
    std::sort(scopes.begin(), scopes.end(),
              [](const auto& a, const auto& b) { return a.label() < b.label(); });
    // Only the kind and value of each scope are sent, never the password kept for it.
    Json saved = Json::array();
    for (const passwords::Scope& scope : scopes)
        saved.push_back({{"kind", scope.kind()}, {"value", scope.value()}});
    return json_response(Json{
        {"inboxes", std::move(inboxes)}, {"folders", std::move(folders)}, {"passwords", saved}});
}

// Fills in the inbox form from an address typed so far. Nothing is refused: a known provider gives
// its own server and port, another domain gives a guessed server, and a text without a domain
// gives an empty host.
Response suggest(AppContext& context, const Request& request) {
    const std::string address = text::trim(request.first("address").value_or(""));
    const std::optional<connectors::Provider> provider = connectors::for_address(address);
    const std::size_t at = address.rfind('@');
    // Something must follow the last @. A text of 4 characters ending in @ has it at 3, and 3 + 1
    // < 4 is false, so no server is guessed.
    const bool has_domain = at != std::string::npos && at + 1 < address.size();
    Json note = nullptr;
    // The provider's note is held back for a Microsoft address when the Microsoft sign-in can be
    // used here.
    if (provider && !provider->note.empty() && !(provider->microsoft && microsoft::available()))
        note = provider->note;
    std::string host;
    if (provider)
        host = provider->host;
    else if (has_domain)
        host = connectors::guess_host(address);
    return json_response(Json{{"provider", provider ? Json(provider->name) : Json(nullptr)},
                              {"note", note},
                              {"host", host},
                              {"port", provider ? provider->port : 993},
                              {"name", core::suggest_inbox_name(context.config(), address)},
                              {"microsoft", provider && provider->microsoft}});
}

// Tries the settings in the form without saving any of them. The answer is made only when sign-in
// and opening the folder both went through, since try_inbox throws otherwise.
Response test_inbox(AppContext& context, const Request& request) {
    InboxForm form = read_inbox_form(request.json());
    core::validate_inbox(form.inbox);
    std::string secret;
    if (form.inbox.auth == core::Auth::microsoft) {
        secret = microsoft_token(form.inbox);
    } else if (!form.password.empty()) {
        secret = form.password;
    } else {
        // An empty password field means the one already kept under this inbox's name; with none
        // kept, the person is asked to type it.
        std::optional<std::string> kept =
            keychain::get(keychain::imap_password_key(form.inbox.name));
        if (!kept || kept->empty())
            throw BadRequest(TYPE_APP_PASSWORD);
        secret = *kept;
    }
    (void)context;
    try_inbox(form.inbox, secret);
    return json_response(Json{{"connected", true}, {"folder", form.inbox.folder}});
}

// Adds an inbox or replaces the one of the same name. All checks and the try come before the first
// write, so a refusal leaves the settings and the credential store as they were.
Response save_inbox(AppContext& context, const Request& request) {
    InboxForm form = read_inbox_form(request.json());
    core::InboxConfig inbox = form.inbox;
    core::AppConfig config = context.config();
    const core::InboxConfig* existing = find_inbox(config, inbox.name);

    if (inbox.auth == core::Auth::microsoft) {
        // An inbox cannot be turned into a Microsoft one by saving the form; that takes
        // sign_in_microsoft, which fetches the sign-in this branch depends on.
        if (!existing || existing->auth != core::Auth::microsoft)
            throw BadRequest(CHOOSE_MICROSOFT);
        // Only Microsoft's sign-in sets the server and the address.
        inbox.host = existing->host;
        inbox.port = existing->port;
        inbox.security = existing->security;
        inbox.username = existing->username;
        // Validated only after the kept values are filled in, so the check sees the inbox as it
        // will be saved.
        core::validate_inbox(inbox);
        if (!form.save_anyway)
            try_inbox(inbox, microsoft_token(inbox));
        config.upsert_inbox(inbox);
        core::config::save(config, context.home().config_path());
        return json_response(Json{{"saved", inbox.name}});
    }

    core::validate_inbox(inbox);
    std::string password = form.password;
    // The form may leave the password empty when changing other settings; the kept one is then
    // used for the try and written back unchanged.
    if (password.empty() && existing) {
        std::optional<std::string> kept = keychain::get(keychain::imap_password_key(inbox.name));
        if (kept) {
            core::logging::register_secret(*kept);
            password = *kept;
        }
    }
    if (password.empty())
        throw BadRequest(TYPE_APP_PASSWORD);
    // save_anyway skips only the try. Validation and the need for a password still hold.
    if (!form.save_anyway)
        try_inbox(inbox, password);
    // The password is stored before the settings are saved, so the settings do not name a new
    // inbox whose password failed to be stored.
    keychain::put(keychain::imap_password_key(inbox.name), password);
    // The inbox may have used Microsoft before; with a password now in place, its old sign-in is
    // dropped.
    microsoft::forget(inbox.name);
    config.upsert_inbox(inbox);
    core::config::save(config, context.home().config_path());
    return json_response(Json{{"saved", inbox.name}});
}

// Checks the form, then starts a job that signs in, tries the mailbox and saves. Form mistakes are
// refused before the job starts, so the person does not go through a sign-in that could not be
// saved.
Response sign_in_microsoft(AppContext& context, const Request& request) {
    if (!microsoft::available())
        return error_response(409, NO_MICROSOFT);
    std::optional<Json> body = request.json();
    if (!body || !body->is_object())
        throw BadRequest(FILL_IN_INBOX);
    const Json* given = field(*body, "username");
    // The address is read from "username" first and from "address" when that is missing, null or
    // blank. A username of another type does not fall back; it is refused below.
    if (!given || given->is_null() ||
        (given->is_string() && text::trim(given->get<std::string>()).empty()))
        given = field(*body, "address");
    if (!given || !given->is_string() || given->get<std::string>().find('@') == std::string::npos)
        throw BadRequest(TYPE_SIGN_IN_ADDRESS);
    const std::string address = text::trim(given->get<std::string>());

    // Works on a copy in which the server, security and address are overwritten, so whatever the
    // form said about them has no effect. Any password in it is removed before read_inbox_form
    // sees it.
    Json form = *body;
    form["auth"] = core::word(core::Auth::microsoft);
    form["host"] = microsoft::IMAP_HOST;
    form["port"] = microsoft::IMAP_PORT;
    form["security"] = core::word(core::Security::tls);
    form["username"] = address;
    form.erase("password");
    core::InboxConfig inbox = read_inbox_form(form).inbox;
    core::validate_inbox(inbox);

    auto sign_in = context.operations()->microsoft_sign_in;
    auto job = context.jobs().start(
        "microsoft", [&context, sign_in, inbox, address](const Report& report) mutable {
            microsoft::Grant grant = sign_in(address, report);
            // Both tokens are hidden from the log before the first connection is made with one of
            // them.
            core::logging::register_secret(grant.refresh_token);
            core::logging::register_secret(grant.access_token);
            // The address that actually signed in replaces the typed one, as the two may differ
            // and the mailbox is opened with this one.
            inbox.username = grant.address;
            report(SIGNED_IN_OPENING);
            // Tried before anything is kept: if the mailbox does not open, the job ends here, and
            // the earlier sign-in, password and settings stay as they are.
            try_inbox(inbox, grant.access_token);
            microsoft::save(inbox.name, grant);
            // The inbox now signs in through Microsoft, so a password kept under the same name is
            // no longer used.
            keychain::delete_entry(keychain::imap_password_key(inbox.name));
            // The person may have changed the settings while signing in.
            core::AppConfig config = context.config();
            config.upsert_inbox(inbox);
            core::config::save(config, context.home().config_path());
            return Json{{"saved", inbox.name}, {"address", grant.address}};
        });
    return json_response(Json{{"job", job->describe()}});
}

// The settings are saved before the sign-in is forgotten. If the save fails, the inbox is still
// listed and still has its secret.
Response remove_inbox(AppContext& context, const std::string& name) {
    core::AppConfig config = context.config();
    config.remove_inbox(name);
    core::config::save(config, context.home().config_path());
    connectors::login::forget(name);
    return json_response(Json{{"removed", name}});
}

Response add_folder(AppContext& context) {
    const auto choose_folder = context.operations()->choose_folder;
    if (!choose_folder)
        return error_response(409, FOLDERS_IN_WINDOW);
    // Asked before the dialog opens, so a running job stops the request before the person has
    // chosen a folder.
    context.jobs().check_free();
    std::optional<fs::path> chosen = choose_folder();
    if (!chosen)
        return json_response(Json{{"added", nullptr}});
    // Makes the path absolute and resolves links and dots in the part that exists, so the stored
    // path does not depend on the working directory. A part that does not exist is allowed.
    const fs::path path = fs::weakly_canonical(fs::absolute(*chosen));
    // Read after the dialog closes rather than before, so the copy is not as old as the time the
    // dialog stood open.
    core::AppConfig config = context.config();
    core::WatchFolder folder;
    // A drive or file system root has no last part, so its name arrives empty and becomes
    // "folder".
    folder.name = watched_folder_name(config, path.filename().string());
    folder.path = path.string();
    folder.recursive = false;
    config.upsert_watch_folder(folder);
    core::config::save(config, context.home().config_path());
    return json_response(Json{{"added", folder.name}});
}

Response change_folder(AppContext& context, const Request& request, const std::string& name) {
    std::optional<Json> body = request.json();
    // field gives none for a body that is not an object, so this is sound before the object test
    // below. The pointer leads into body, which must stay alive until the answer is made.
    const Json* recursive = body ? field(*body, "recursive") : nullptr;
    if (!body || !body->is_object() || !recursive || !recursive->is_boolean())
        throw BadRequest(SAY_RECURSIVE);
    core::AppConfig config = context.config();
    config.get_watch_folder(name).recursive = recursive->get<bool>();
    core::config::save(config, context.home().config_path());
    return json_response(Json{{"name", name}, {"recursive", recursive->get<bool>()}});
}

Response remove_folder(AppContext& context, const std::string& name) {
    core::AppConfig config = context.config();
    config.remove_watch_folder(name);
    core::config::save(config, context.home().config_path());
    return json_response(Json{{"removed", name}});
}

// The body's fields named `keys`, each of which must be text.
std::vector<std::string> texts(const std::optional<Json>& body,
                               std::initializer_list<std::string_view> keys,
                               std::string_view refusal) {
    if (!body || !body->is_object())
        throw BadRequest(std::string(refusal));
    // Values come back in the order of the keys, which is what lets callers use given[0], given[1]
    // and so on. Empty texts are let through, and other fields are ignored.
    std::vector<std::string> values;
    for (std::string_view key : keys) {
        const Json* value = field(*body, key);
        if (!value || !value->is_string())
            throw BadRequest(std::string(refusal));
        values.push_back(value->get<std::string>());
    }
    return values;
}

Response save_password(AppContext& context, const Request& request) {
    std::vector<std::string> given =
        texts(request.json(), {"kind", "value", "password"}, SAY_PDF_PASSWORD);
    // The password is used exactly as typed, while the kind and value are trimmed: a space can be
    // part of a password.
    const std::string& password = given[2];
    if (password.empty())
        throw BadRequest(TYPE_PASSWORD);
    // Hidden from the log first, ahead of the calls below that may fail.
    core::logging::register_secret(password);
    passwords::Scope scope = passwords::make_scope(text::trim(given[0]), text::trim(given[1]));
    passwords::save(context.sessions(), scope, password);
    return json_response(Json{{"saved", {{"kind", scope.kind()}, {"value", scope.value()}}}});
}

Response remove_password(AppContext& context, const Request& request) {
    std::vector<std::string> given = texts(request.json(), {"kind", "value"}, SAY_WHICH_PASSWORD);
    // The scope is built the same way as in save_password, trimming included, so the same entries
    // name the same saved password.
    passwords::Scope scope = passwords::make_scope(text::trim(given[0]), text::trim(given[1]));
    return json_response(Json{{"removed", passwords::remove(context.sessions(), scope)}});
}

Response run(AppContext& context) {
    auto job = context.jobs().start(
        "run", [&context](const Report& report) { return run_now(context, report); });
    return json_response(Json{{"job", job->describe()}});
}

}  // namespace

// Reads the whole form into an inbox, refusing fields of the wrong type. Fields left out keep the
// defaults of InboxConfig or the fallback given here. It does not judge whether the inbox as a
// whole makes sense; each caller runs core::validate_inbox itself.
InboxForm read_inbox_form(const std::optional<Json>& body) {
    if (!body || !body->is_object())
        throw BadRequest(FILL_IN_INBOX);
    InboxForm form;
    // The password is hidden from the log before anything else is done.
    if (const Json* password = field(*body, "password")) {
        if (!password->is_string())
            throw BadRequest(TYPE_APP_PASSWORD);
        form.password = password->get<std::string>();
        if (!form.password.empty())
            core::logging::register_secret(form.password);
    }
    core::InboxConfig& inbox = form.inbox;
    inbox.name = text_field(*body, "name", FILL_IN_INBOX, FIELD_LIMIT);
    inbox.host = text_field(*body, "host", FILL_IN_INBOX, FIELD_LIMIT);
    inbox.username = text_field(*body, "username", FILL_IN_INBOX, FIELD_LIMIT);

    // A missing port keeps the default, but a null one is refused, since whole_number gives none
    // for it. The range is checked on the 64-bit number, before it is narrowed to int.
    if (const Json* port = field(*body, "port")) {
        std::optional<int64_t> number = whole_number(*port);
        if (!number || !core::PORT_RANGE.holds(*number))
            throw BadRequest(PORT_USUALLY_993);
        inbox.port = static_cast<int>(*number);
    }
    // Port 993 speaks TLS from the start, so it overrides the field: 993 with starttls becomes
    // tls, while 143 with no choice becomes starttls. The word is read first, so an unknown one is
    // refused even on 993.
    const core::Security security = word_field(*body, "security", core::Security::starttls);
    inbox.security = inbox.port == 993 ? core::Security::tls : security;

    const Json* folder = field(*body, "folder");
    if (folder && !folder->is_null() && !folder->is_string())
        throw BadRequest(FILL_IN_INBOX);
    // An empty folder keeps the default. Any other name is taken without trimming.
    if (folder && folder->is_string() && !folder->get<std::string>().empty())
        inbox.folder = folder->get<std::string>();

    // Senders are put in lower case here, while subjects keep the case they were typed in.
    for (const std::string& sender : list_field(*body, "senders"))
        inbox.filters.senders.push_back(text::to_lower(sender));
    inbox.filters.subject_contains = list_field(*body, "subjects");

    if (const Json* since = field(*body, "since"); since && !since->is_null()) {
        if (!since->is_string())
            throw BadRequest(SINCE_AS_DAY);
        const std::string written = text::trim(since->get<std::string>());
        if (!written.empty()) {
            // A blank date means no limit, but one that cannot be read is refused, so a mistyped
            // day does not quietly widen what is collected.
            inbox.filters.since = core::read_iso_date(written);
            if (!inbox.filters.since)
                throw BadRequest(SINCE_AS_DAY);
        }
    }
    inbox.auth = word_field(*body, "auth", core::Auth::password);
    form.save_anyway = flag_field(*body, "save_anyway");
    return form;
}

// Makes a name for a watched folder from the folder's own name: cleaned to a small set of
// characters, cut, trimmed at the ends, then numbered if already taken. The result is never empty.
std::string watched_folder_name(const core::AppConfig& config, std::string_view folder_name) {
    std::string cleaned;
    for (char32_t c : text::to_u32(folder_name)) {
        // The test for ASCII must come first. Without it, the cast would keep only the low byte,
        // and U+0141 would pass as 0x41, the letter A. Each replaced character gives one dash, so
        // "März" becomes "M-rz".
        const bool keep = c < 0x80 && (std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                                       c == '.' || c == '_' || c == '-');
        cleaned += keep ? static_cast<char>(c) : '-';
    }
    // The text is plain ASCII by now, so cutting by bytes cannot split a character. Cutting before
    // the trim below also removes a dash or dot left at the end by the cut.
    if (cleaned.size() > FOLDER_NAME_CUT)
        cleaned.resize(FOLDER_NAME_CUT);
    // For "-.abc-", the first kept position is 2 and the last is 4, so 4 - 2 + 1 = 3 characters
    // give "abc". A name made only of these marks, or an empty one, becomes "folder".
    const std::size_t first = cleaned.find_first_not_of("._-");
    std::string base = first == std::string::npos
                           ? std::string("folder")
                           : cleaned.substr(first, cleaned.find_last_not_of("._-") - first + 1);
    auto taken = [&](const std::string& name) {
        // HAND_IMPORT is reserved, so no watched folder can be given that name even when none uses
        // it.
        return name == core::HAND_IMPORT ||
               std::any_of(config.watch_folders.begin(), config.watch_folders.end(),
                           [&](const core::WatchFolder& f) { return f.name == name; });
    };
    if (!taken(base))
        return base;
    // Numbering starts at 2: "scans", then "scans-2", then "scans-3". The loop ends because only
    // finitely many names are taken. The suffix comes after the cut, so a numbered name may be
    // longer than FOLDER_NAME_CUT.
    for (int n = 2;; ++n) {
        std::string name = base + "-" + std::to_string(n);
        if (!taken(name))
            return name;
    }
}

void inboxes_routes(RouteTable& table, AppContext& context) {
    // Copied into every handler below, so the context must outlive the route table.
    AppContext* c = &context;
    using P = PathParams;
    table.add("GET", "/api/inboxes", [c](const Request&, const P&) { return inboxes_page(*c); });
    table.add("GET", "/api/inboxes/suggest",
              [c](const Request& r, const P&) { return suggest(*c, r); });
    table.add("POST", "/api/inboxes/test",
              [c](const Request& r, const P&) { return test_inbox(*c, r); });
    table.add("POST", "/api/inboxes",
              [c](const Request& r, const P&) { return save_inbox(*c, r); });
    table.add("POST", "/api/inboxes/microsoft",
              [c](const Request& r, const P&) { return sign_in_microsoft(*c, r); });
    table.add("POST", "/api/inboxes/NAME/remove",
              [c](const Request&, const P& p) { return remove_inbox(*c, p.text()); });
    table.add("POST", "/api/folders", [c](const Request&, const P&) { return add_folder(*c); });
    table.add("PUT", "/api/folders/NAME",
              [c](const Request& r, const P& p) { return change_folder(*c, r, p.text()); });
    table.add("POST", "/api/folders/NAME/remove",
              [c](const Request&, const P& p) { return remove_folder(*c, p.text()); });
    table.add("POST", "/api/passwords",
              [c](const Request& r, const P&) { return save_password(*c, r); });
    table.add("POST", "/api/passwords/remove",
              [c](const Request& r, const P&) { return remove_password(*c, r); });
    table.add("POST", "/api/run", [c](const Request&, const P&) { return run(*c); });
}

}  // namespace corvane::app
