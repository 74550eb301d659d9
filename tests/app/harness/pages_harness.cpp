// The page tests' server: the real pages and the real interface on a data
// folder it fills through the real import and reading steps, with the
// window's choosers replaced by a double that answers the paths a test
// gives it. It prints "ready {start address}" and then takes one command a
// line on standard input, answering each with "ok" (or "error {why}"):
//
//   choose {path}\t{path}...   the next file chooser answers these paths
//   choose-new {n}             makes n new invoices and queues them so
//   choose-csv {path}          the next CSV chooser answers this path (none when empty)
//   choose-key {path}          the next key file dialog answers this path (none when empty)
//   lock / unlock              holds or lets go of the data folder's run lock
//   no-rules                   removes the category rules file
//   bad-rules                  writes category rules whose first rule cannot be used
//   choose-folder {path}       the next folder chooser answers this folder
//   database {kind} {name}     makes an empty database on the test server of
//                              that kind (postgresql, mysql), dropped at the end
//   quit                       stops (as does the end of standard input)
//
// Options: --office (two clients, each seeded), --empty (nothing seeded),
// --rows N (N files written straight into the database instead of being
// read, for the list benchmark), --statements (three bank statements of two
// accounts and category rules besides, read by the real steps),
// --statement-rows (200 statements and one of 5,000 transactions written
// straight into the database, for the Statements benchmark), --google
// (Google Sheets through the tests' double, already signed in), --register (no
// documents; a register with a trusted set, two approvers with approval on, and
// two Stop invoices), --checks N (no documents read; N stored checks, for the
// Checks screen's benchmark), --table-page (with --rows: the same rows also
// as a static HTML table at /documents-table.html, for the list benchmark to
// compare with), --web FOLDER (the pages; the shipped folder beside this
// program when not given).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "app/statements_rows.hpp"
#include "app/statements_seed.hpp"
#include "app/summaries.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "extractor/categories.hpp"
#include "office/office.hpp"
#include "quilden/approval.hpp"
#include "quilden/checks.hpp"
#include "quilden/checks_builder.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "store/dialect.hpp"
#include "store/migrations.hpp"
#include "store/mysql.hpp"
#include "store/postgres.hpp"
#include "store/tables.hpp"
#include "support/fake_google.hpp"
#include "support/google_console.hpp"
#include "support/listing_rows.hpp"
#include "support/memory_keychain.hpp"
#include "support/seeded_documents.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_hooks.hpp"

namespace {

using namespace corvane;

struct Options {
    bool office = false;
    bool empty = false;
    int rows = 0;
    bool table_page = false;
    bool statements = false;
    bool statement_rows = false;
    // Google Sheets offered, through the tests' double, and signed in.
    std::optional<std::filesystem::path> google_client;
    bool register_seed = false;
    int checks = 0;
    std::optional<std::filesystem::path> web;
};

// The settings a seeded folder has: an inbox and a watched folder to show,
// OCR off so reading stays quick.
core::AppConfig settings_for(const core::Home& home, const Options& options) {
    core::AppConfig config = test::seed_settings(home);
    if (options.google_client) {
        config.google.client_file = options.google_client->string();
        core::config::save(config, home.config_path());
    }
    return config;
}

std::string cell(const core::json::Json& value) {
    return value.is_string() ? core::text::html_escape(value.get<std::string>())
           : value.is_null() ? ""
                             : value.dump();
}

// The pages with, beside them, the Documents list as one static HTML table:
// what a browser does with the same rows and no script at all.
std::filesystem::path with_table_page(const std::filesystem::path& folder,
                                      const store::SessionFactory& sessions,
                                      const std::optional<std::filesystem::path>& web) {
    std::filesystem::copy(web ? *web : app::shipped_web_folder(), folder,
                          std::filesystem::copy_options::recursive);
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en-GB\">\n<head><meta charset=\"utf-8\">"
        "<title>Every file collected</title><link rel=\"stylesheet\" href=\"/css/app.css\">"
        "</head>\n<body><main><h1>Documents</h1><div class=\"table-scroll\">"
        "<table class=\"data-table\"><thead><tr><th>File</th><th>From</th><th>Collected</th>"
        "<th>Read by</th><th>Status</th><th>Found</th><th>Check</th></tr></thead><tbody>\n";
    for (const auto& row : app::summaries::documents(sessions)) {
        const auto& found = row["found"];
        std::string found_text;
        if (found.is_object() && found.contains("of"))
            found_text = found["values"].dump() + " of " + found["of"].dump() + " values";
        else if (found.is_object())
            found_text = found["transactions"].dump() + " transactions";
        page += "<tr><td>" + cell(row["file"]) + "</td><td>" + cell(row["origin"]) + "</td><td>" +
                cell(row["imported"]) + "</td><td>" + cell(row["read_by"]) + "</td><td>" +
                cell(row["status"]) + "</td><td>" + found_text + "</td><td>" +
                (row["check"].is_object() ? cell(row["check"]["verdict"]) : "Not checked") +
                "</td></tr>\n";
    }
    page += "</tbody></table></div></main></body>\n</html>\n";
    core::write_file_atomic(folder / "documents-table.html", page);
    return folder;
}

void seed_register(const core::Home& home, const core::AppConfig& config) {
    store::SessionFactory sessions = store::open_database(config, home);
    const quilden::Seal seal = quilden::open_seal(sessions);
    test::ChecksBuilder builder(sessions, seal);
    const int64_t acme = builder.supplier("Acme Supplies", {"acme-supplies.co.uk"});
    builder.details(acme, test::uk("601613", "31926819"));
    for (const auto& set : {test::uk("202959", "63748472"), test::uk("089999", "66374958")}) {
        test::EmailSpec email;
        email.sender = "accounts@acme-supplies.co.uk";
        email.subject = "Your invoice";
        test::DocumentSpec document;
        document.email_id = builder.email(email);
        document.sets = {set};
        builder.document(document);
    }
    const std::string who = quilden::signed_in_user();
    quilden::add_approver(sessions, seal, "Pat", "pat-password", who);
    quilden::add_approver(sessions, seal, "Sam", "sam-password", who,
                          {quilden::SignIn{"Pat", "pat-password"}});
    quilden::set_required(sessions, seal, true, who);
    quilden::refresh(sessions, seal, std::nullopt);
    sessions.dispose();
}

// `count` stored checks for the Checks screen's benchmark (--checks N): as
// many invoices, a third asking for a set the register does not hold.
void seed_checks(const core::Home& home, const core::AppConfig& config, int count) {
    store::SessionFactory sessions = store::open_database(config, home);
    const quilden::Seal seal = quilden::open_seal(sessions);
    test::ChecksBuilder builder(sessions, seal);
    const int64_t acme = builder.supplier("Acme Supplies", {"acme-supplies.co.uk"});
    const quilden::BankDetails held = test::uk("601613", "31926819");
    builder.details(acme, held);
    for (int i = 0; i < count; ++i) {
        test::DocumentSpec document;
        document.sets = {i % 3 == 0 ? test::uk("089999", "66374958") : held};
        document.template_name = "Acme Supplies";
        builder.document(document);
    }
    quilden::refresh(sessions, seal, std::nullopt);
    sessions.dispose();
}

void fill(const core::Home& home, Options& options, int first_number,
          const std::filesystem::path& scratch) {
    home.ensure();
    const core::AppConfig config = settings_for(home, options);
    if (options.empty)
        return;
    if (options.register_seed) {
        seed_register(home, config);
        return;
    }
    if (options.checks > 0) {
        seed_checks(home, config, options.checks);
        return;
    }
    store::SessionFactory sessions = store::open_database(config, home);
    if (options.rows > 0) {
        test::write_listing_rows(sessions, options.rows);
        if (options.table_page)
            options.web = with_table_page(scratch / "web", sessions, options.web);
    } else if (options.statement_rows) {
        test::write_statement_rows(sessions, 20, 10, 25, 5000);
    } else {
        test::SeedPlan plan;
        test::import_and_read(sessions, home, config,
                              test::write_seed_files(home.root() / "incoming", plan, first_number));
        if (options.statements)
            test::seed(sessions, home, config, home.root() / "statements");
    }
    sessions.dispose();
}

// The test server of `kind` that scripts/test started, connected as its
// user to the database every server has.
std::unique_ptr<store::Connection> test_server(const std::string& kind) {
    const std::string prefix =
        kind == "postgresql" ? "CORVANE_TEST_POSTGRES_" : "CORVANE_TEST_MARIADB_";
    auto env = [&](const char* name) {
        const char* value = std::getenv((prefix + name).c_str());
        if (!value)
            throw std::runtime_error("no test " + kind + " server was started");
        return std::string(value);
    };
    store::ServerParams p;
    p.dialect = kind == "postgresql" ? store::Dialect::postgresql : store::Dialect::mysql;
    p.host = "127.0.0.1";
    p.port = std::stoi(env("PORT"));
    p.user = env("USER");
    p.password = env("PASSWORD");
    p.database = kind == "postgresql" ? "postgres" : "";
    p.connect_seconds = 10;
    if (p.dialect == store::Dialect::postgresql)
        return store::connect_postgres(p);
    return store::connect_mysql(p);
}

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == at) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

int serve(Options options) {
    test::TempDir scratch;
    test::MemoryKeychainInstalled keychain;
    // A data folder on its own reads its credentials with no client's scope.
    const core::keychain::ScopeGuard no_client{core::keychain::Scope()};
    std::optional<test::FakeGoogle> google;
    if (options.google_client) {
        google.emplace();
        google->install();
        options.google_client = google->write_client_file(scratch.path());
    }

    std::optional<office::Office> office;
    std::optional<office::Client> client;
    core::Home home(scratch.path() / "data");
    if (options.office) {
        office.emplace(scratch.path() / "office");
        std::filesystem::create_directories(office->root());
        const office::Client first = office->add("Acme Trading Ltd");
        const office::Client second = office->add("Birch & Sons");
        for (const auto& [c, number] : {std::pair{first, 1}, std::pair{second, 50}}) {
            const auto scope = c.use();
            fill(c.home(), options, number, scratch.path());
        }
        client = office->active();
        home = client->home();
    } else {
        fill(home, options, 1, scratch.path());
        if (google)
            test::save_google_sign_in(*google, core::config::load(home.config_path()));
    }

    app::AppContext context(home, {}, {}, client, office);
    std::mutex chosen_mutex;
    std::deque<std::vector<std::filesystem::path>> chosen;
    std::deque<std::filesystem::path> folders;
    std::vector<std::pair<std::string, std::string>> databases;  // kind, name
    std::deque<std::optional<std::filesystem::path>> csv_chosen;
    std::deque<std::optional<std::filesystem::path>> key_chosen;
    // The next answer queued for a one-file chooser; none when none is queued.
    auto next_of = [&](std::deque<std::optional<std::filesystem::path>>& queue) {
        std::lock_guard lock(chosen_mutex);
        if (queue.empty())
            return std::optional<std::filesystem::path>();
        auto next = queue.front();
        queue.pop_front();
        return next;
    };
    context.replace([&](app::Operations& ops) {
        ops.choose_folder = [&]() -> std::optional<std::filesystem::path> {
            std::lock_guard lock(chosen_mutex);
            if (folders.empty())
                return std::nullopt;
            auto next = folders.front();
            folders.pop_front();
            return next;
        };
        ops.choose = [&](bool) {
            std::lock_guard lock(chosen_mutex);
            if (chosen.empty())
                return std::vector<std::filesystem::path>{};
            auto next = chosen.front();
            chosen.pop_front();
            return next;
        };
        // Nothing is handed to the system's opener or editor in a test.
        ops.edit = [](const std::filesystem::path& file) {
            std::cerr << "edit " << file.string() << std::endl;
        };
        ops.reveal = [](const std::filesystem::path& place) {
            std::cerr << "reveal " << place.string() << std::endl;
        };
        ops.choose_csv = [&] { return next_of(csv_chosen); };
        ops.choose_key = [&](bool) { return next_of(key_chosen); };
    });

    app::Application::Parts parts;
    parts.routes = app::routes(context);
    parts.files = app::load_assets(options.web);
    parts.page_filter = app::themed_page(context);
    parts.around = app::around(context);
    parts.client_check = app::client_guard(context);
    auto application = std::make_shared<app::Application>(std::move(parts));
    app::AppServer server(application);
    server.start();
    std::cout << "ready " << server.start_url() << std::endl;

    std::optional<core::HeldLock> held;
    int made = 1000;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto words = split(line, '\t');
        const std::string& command = words.front();
        try {
            if (command == "quit")
                break;
            if (command == "choose") {
                std::vector<std::filesystem::path> paths(words.begin() + 1, words.end());
                std::lock_guard lock(chosen_mutex);
                chosen.push_back(std::move(paths));
            } else if (command == "choose-new") {
                test::SeedPlan plan;
                plan.ready = words.size() > 1 ? std::stoi(words[1]) : 1;
                plan.waiting = 0;
                plan.statement = plan.refused = plan.protected_file = false;
                auto paths = test::write_seed_files(scratch.path() / "new", plan, made);
                made += plan.ready;
                std::lock_guard lock(chosen_mutex);
                chosen.push_back(std::move(paths));
            } else if (command == "choose-folder" && words.size() == 2) {
                std::lock_guard lock(chosen_mutex);
                folders.emplace_back(words[1]);
            } else if (command == "database" && words.size() == 3) {
                auto connection = test_server(words[1]);
                connection->execute(
                    "CREATE DATABASE " + store::quote(connection->dialect(), words[2]), {});
                databases.emplace_back(words[1], words[2]);
            } else if (command == "choose-csv" || command == "choose-key") {
                std::optional<std::filesystem::path> path;
                if (words.size() > 1 && !words[1].empty())
                    path = words[1];
                std::lock_guard lock(chosen_mutex);
                (command == "choose-csv" ? csv_chosen : key_chosen).push_back(std::move(path));
            } else if (command == "lock") {
                held.emplace(core::hold(context.home(), "a page test"));
            } else if (command == "unlock") {
                held.reset();
            } else if (command == "no-rules") {
                std::filesystem::remove(extractor::categories::rules_path(context.home()));
            } else if (command == "bad-rules") {
                std::ofstream(extractor::categories::rules_path(context.home()))
                    << "[[rules]]\ncategory = \"Rent\"\ncolour = \"red\"\n";
            } else {
                std::cout << "error unknown command " << command << std::endl;
                continue;
            }
            std::cout << "ok" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "error " << e.what() << std::endl;
        }
    }
    held.reset();
    server.stop();
    context.close();
    for (const auto& [kind, name] : databases) {
        try {
            auto connection = test_server(kind);
            const store::Dialect d = connection->dialect();
            connection->execute("DROP DATABASE IF EXISTS " + store::quote(d, name) +
                                    (d == store::Dialect::postgresql ? " WITH (FORCE)" : ""),
                                {});
        } catch (const std::exception& e) {
            std::cerr << "the test database " << name << " was not dropped: " << e.what() << "\n";
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (int code = 0; corvane::test::serve_if_worker(argc, argv, code))
        return code;
    corvane::store::set_send_back_waiting(corvane::quilden::send_back_waiting);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--office") {
            options.office = true;
        } else if (arg == "--empty") {
            options.empty = true;
        } else if (arg == "--table-page") {
            options.table_page = true;
        } else if (arg == "--rows" && i + 1 < argc) {
            options.rows = std::atoi(argv[++i]);
        } else if (arg == "--statements") {
            options.statements = true;
        } else if (arg == "--statement-rows") {
            options.statement_rows = true;
        } else if (arg == "--google") {
            options.google_client = std::filesystem::path();
        } else if (arg == "--register") {
            options.register_seed = true;
        } else if (arg == "--checks" && i + 1 < argc) {
            options.checks = std::atoi(argv[++i]);
        } else if (arg == "--web" && i + 1 < argc) {
            options.web = argv[++i];
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return 2;
        }
    }
    try {
        return serve(options);
    } catch (const std::exception& e) {
        std::cerr << "the page tests' server stopped: " << e.what() << "\n";
        return 1;
    }
}
