#pragma once
// The context of one command (console) or of the window's requests: which
// data folder, client and office the work is on, with the settings and the
// database opened on first use; the PDF worker factory both front ends use;
// and the one test of which errors are a person's refusals, shown as their
// sentence alone.
//
// Making a Context also hands the store its one migration step that needs
// the layers above it, so no program that opens a database through a
// Context can forget it.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/claude.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/home.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"
#include "office/office.hpp"
#include "parser/worker.hpp"
#include "store/database.hpp"
#include "store/sheets.hpp"

namespace corvane::work {

// The folder, client and office one piece of work is on.
struct Chosen {
    core::Home home;  // in an office the client's folder, else the data folder
    office::Client client;
    std::optional<office::Office> office;  // set in an office only
};

// The work's client on the data folder `base`: in an office the client
// named `client_name` (Office::find's OfficeError when none is called so)
// or else the active one; outside an office the folder on its own
// (Client::single_folder's OfficeError for a client's folder inside an
// office). A name given outside an office is not looked at: a front end
// that takes one refuses it there in its own words.
Chosen choose(const core::Home& base, const std::optional<std::string>& client_name);

// A PDF worker with the settings' page time limit and memory ceiling (the
// sanitizer's ceiling below in a sanitized build); its process starts with
// the first file and ends when the worker is closed. The caller owns it.
parser::ParserWorker make_worker(const core::AppConfig& config);

// How a context makes what talks to the world outside: the PDF worker, the
// Claude client of a pass and the Google Sheets client. The defaults are
// the programs' own (make_worker, the Claude client for the saved key,
// Sheets signed in with the saved sign-in); a front end or a test may put
// others in their place.
struct Factories {
    std::function<parser::ParserWorker(const core::AppConfig&)> worker = make_worker;
    std::function<connectors::claude::ClaudeClient(const core::AppConfig&)> ai_client =
        connectors::claude::open_client;
    std::function<store::sheets::SheetsClient(const core::AppConfig&)> sheets_client =
        store::sheets::open_client;
};

// The settings, database and worker of one command or of the window's
// requests on one client. Makes nothing on disk by itself; the caller
// creates the client's folders (home().ensure()), sets up logging and
// enters the client's keychain scope (client().use()) on every thread that
// works for it.
//
// Threads: home(), client(), office(), factories() and read_config() may
// be called from any thread. config(), save_config() and reload() belong to
// one thread at a time (the console's main thread, or its scheduler while
// the main thread only waits); change_settings() too, and it is the one to
// use where another program may change the file meanwhile. sessions() may be called from any
// thread; the factory it gives stays valid until close(), which the owner calls only once no other
// thread uses the database.
class Context {
public:
    explicit Context(Chosen chosen, Factories factories = {});
    Context(core::Home home, office::Client client, std::optional<office::Office> office,
            Factories factories = {});
    // A context for one piece of work on the client of `base`, sharing its
    // database (opened there on first use; only `base` disposes of it) with
    // settings of its own, so work on another thread keeps what it read
    // while `base` serves others.
    Context(std::shared_ptr<Context> base, Factories factories);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const core::Home& home() const { return m_home; }
    const office::Client& client() const { return m_client; }
    const std::optional<office::Office>& office() const { return m_office; }
    const Factories& factories() const { return m_factories; }

    // The settings, read on first use and kept (ConfigError when they
    // cannot be used); changes made to them stay for this context.
    core::AppConfig& config();
    // The settings file read afresh, not kept (ConfigError).
    core::AppConfig read_config() const;
    // Writes the settings back whole (read first when not read yet).
    void save_config();
    // Forgets the settings read; the database stays as it is.
    void reload();
    // Changes one thing in the settings file: read afresh, `change` made,
    // the whole file saved; the settings kept here (when read) get the same
    // change, so nothing else this context holds is written.
    void change_settings(const std::function<void(core::AppConfig&)>& change);

    // The database, opened on first use as the settings name it, its schema
    // brought up to date (ConfigError for settings that cannot be used and a
    // database made by a newer version). Refused with the run lock's Busy
    // sentence while the office upgrade or its undo moves the folder.
    const store::SessionFactory& sessions();
    // From now on the database is opened only for reading, as it stands
    // (store::open_database_for_reading): for work that only shows what is
    // kept in a data folder that cannot be written.
    void read_only() { m_read_only = true; }
    bool is_read_only() const { return m_read_only; }
    // Disposes of the database's connections, when it was opened; the next
    // sessions() opens it again. A context on another's database only lets
    // go of it.
    void close();

private:
    core::Home m_home;
    office::Client m_client;
    std::optional<office::Office> m_office;
    Factories m_factories;
    std::optional<core::AppConfig> m_config;
    std::shared_ptr<Context> m_base;
    bool m_read_only = false;
    core::Mutex m_mutex;
    std::optional<store::SessionFactory> m_sessions GUARDED_BY(m_mutex);
};

// The address-space ceiling (MiB) a PDF worker of a sanitized build gets in
// place of the settings' own: a sanitizer reserves terabytes for its shadow
// memory, ThreadSanitizer most of the 47-bit address space, so a ceiling of
// gigabytes would stop the worker at its start. None in a plain build.
std::optional<int> sanitizer_memory_ceiling_mb();

// True for an error that is a person's refusal, shown as its sentence
// alone (work::AppError included): the console prints "Error: " and it,
// the window answers it. Any
// other failure is a fault whose details go to the log. A kind derived from
// a refusal kind is one too. ClientNotChosen, an ImapError of the mailbox's
// own and a TemplateError are not.
bool is_refusal(const std::exception& error);
// The names of the refusal kinds, in the order they are tried (for tests).
std::vector<std::string_view> refusal_names();

}  // namespace corvane::work
