#pragma once
// The window program's context, kept for the window's whole life: the data
// folder and client the window works with, the office, the background jobs,
// the database opened for them, the worker that draws page pictures, and
// the operations the window and the handlers use.
//
// Every request, timer look and drop of files runs inside in_use(), which
// sets the keychain scope of the window's client and keeps the client from
// changing until the work is done. A switch waits (up to
// SWITCH_WAIT_SECONDS) for such work and holds new work back until it has
// finished; a thread already working for the window passes a waiting switch,
// so nested entries cannot deadlock against it.
//
// The client's settings and database are a work::Context, as a console
// command's are; a switch puts another in its place.
//
// Locks: the gate (working threads, the switching mark), the drawing lock
// (the drawing worker, one drawing at a time), and small locks for the
// client and the operations (the command context opens the database under
// its own). No thread holds the gate while taking another lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/jobs.hpp"
#include "app/server.hpp"
#include "connectors/microsoft.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/mutex.hpp"
#include "fetcher/fetch.hpp"
#include "office/office.hpp"
#include "parser/drawing.hpp"
#include "parser/worker.hpp"
#include "store/database.hpp"
#include "store/sheets.hpp"
#include "work/context.hpp"
#include "work/run.hpp"

namespace corvane::app {

// How long a switch waits for other work for the window to finish.
inline constexpr int SWITCH_WAIT_SECONDS = 30;
// The request header by which a page names the client it was drawn for;
// the query parameter CLIENT_PARAMETER serves where a header cannot be set.
inline constexpr const char* CLIENT_HEADER = "X-Brimtol-Client";
inline constexpr const char* CLIENT_PARAMETER = "client";

inline constexpr const char* STILL_WORKED_ON =
    " is still being worked on, so the client was not switched. Wait a moment, then switch "
    "again.";
inline constexpr const char* PAGE_FOR = "This page was for ";
inline constexpr const char* SWITCH_BACK = ". Switch back to it, or reload.";
inline constexpr const char* PAGE_FOR_NOBODY =
    "This page does not say which client it is for. Reload it, then try again.";
// How long close() waits for a running job.
inline constexpr int CLOSE_WAIT_SECONDS = 30;

class AppContext;

// The operations the window and the handlers use, each replaceable as a
// whole. The choosers and `retitle` are none until the window installs them
// (a handler that needs a chooser answers 409 while it is none); the others
// have real defaults, installed by the context's constructor.
struct Operations {
    // The window's dialogs. Each blocks its request until the dialog closes.
    // PDF files (several or one); an empty list when cancelled.
    std::function<std::vector<std::filesystem::path>(bool several)> choose;
    std::function<std::optional<std::filesystem::path>()> choose_folder;
    std::function<std::optional<std::filesystem::path>()> choose_csv;
    // A register key file, to save (`saving`) or to open.
    std::function<std::optional<std::filesystem::path>(bool saving)> choose_key;
    // The window's title follows the client's name.
    std::function<void(const std::string& client_name)> retitle;

    // Opens one of the program's own files in a plain text editor.
    std::function<void(const std::filesystem::path& file)> edit;
    // Hands a file or folder to the system to open.
    std::function<void(const std::filesystem::path& place)> reveal;
    // Checks a Claude API key (`key`, else the one kept) for the settings'
    // model; throws the Claude client's refusals.
    std::function<void(const core::AppConfig& config, const std::optional<std::string>& key)>
        check_ai;
    // Reads one inbox with what is kept for it (a run's fetch,
    // work::fetch_with_saved_sign_in), on the job's command context; the
    // report words the lines of an inbox not signed in.
    std::function<fetcher::FetchResult(work::Context& job, const core::InboxConfig& inbox,
                                       work::RunReport& report)>
        fetch;
    // The Google Sheets client from the settings (store::sheets::open_client).
    std::function<store::sheets::SheetsClient(const core::AppConfig& config)> sheets_client;
    // The Microsoft sign-in in the browser (connectors::microsoft::sign_in).
    std::function<connectors::microsoft::Grant(const std::string& address,
                                               const connectors::microsoft::Tell& tell)>
        microsoft_sign_in;
    // Tries a database server (store::try_server).
    std::function<void(std::string_view url, const std::optional<std::string>& password,
                       bool make_tables, const core::DatabaseConfig& database,
                       const core::Home& home)>
        try_database;
    // The desktop notification of Stop verdicts (core::stops_found).
    std::function<void(long long count)> notify;
    // A PDF worker for one reading pass (work::make_worker: the settings'
    // limits, the one sanitizer ceiling in sanitized builds).
    std::function<parser::ParserWorker(const core::AppConfig& config)> make_reader;
    // Starts the import job on the paths and gives the job's description;
    // throws Busy while a job runs. Called inside in_use.
    std::function<core::json::Json(AppContext& context,
                                   const std::vector<std::filesystem::path>& paths)>
        start_import;
};

// Makes the drawing worker from the settings (by default a PDF worker as
// make_reader makes one).
using MakeDrawer = std::function<std::unique_ptr<parser::Drawer>(const core::AppConfig& config)>;
using MakeReader = std::function<parser::ParserWorker(const core::AppConfig& config)>;

// The operations with their defaults (no choosers, no retitle).
Operations default_operations();

class AppContext {
public:
    // All but `home` optional: `client` defaults to the single_folder client
    // of `home`, the makers to their defaults. Nothing is opened or started.
    explicit AppContext(const core::Home& home, MakeDrawer make_drawer = {},
                        MakeReader make_reader = {},
                        std::optional<office::Client> client = std::nullopt,
                        std::optional<office::Office> office = std::nullopt);
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // The data folder and client in use (copies: they change only by a
    // switch, which no work inside in_use sees happen).
    core::Home home() const;
    office::Client client() const;
    // The command context of the client in use, whose database the window
    // opens on first use; job bodies make theirs on it, with settings of
    // their own.
    std::shared_ptr<work::Context> work() const;
    const std::optional<office::Office>& office() const { return m_office; }
    Jobs& jobs() { return m_jobs; }
    const Jobs& jobs() const { return m_jobs; }

    // The operations in force (a snapshot, cheap to take), and replacing
    // some of them: `change` edits a copy, which then takes their place.
    std::shared_ptr<const Operations> operations() const;
    void replace(const std::function<void(Operations&)>& change);

    // The settings file read afresh at every call; ConfigError when it
    // cannot be read.
    core::AppConfig config() const;
    // The window's session factory: the first call (under the opening lock)
    // opens the database the settings name now, its schema brought up to
    // date; later calls give the same factory until reopen(). Refused with
    // the run lock's Busy sentence while the office upgrade moves the folder.
    store::SessionFactory sessions();
    // Disposes of the factory's engine and forgets it, so that the next
    // sessions() opens the database the settings name then.
    void reopen();
    // Draws one page with the drawing worker (made from the settings on the
    // first drawing), one drawing at a time.
    parser::DrawOutcome draw(const parser::DrawRequest& request);
    // The installed start_import; std::logic_error when none is installed.
    core::json::Json start_import(const std::vector<std::filesystem::path>& paths);

    // The supplier file chosen for import and not imported yet.
    std::optional<std::filesystem::path> supplier_file() const;
    void set_supplier_file(std::optional<std::filesystem::path> file);
    // The supplier file, forgotten in the same step, so two imports cannot
    // both take it.
    std::optional<std::filesystem::path> take_supplier_file();

    // Runs `work(client)` as one piece of work for the window's client:
    // inside that client's keychain scope, with no switch while it runs.
    template <typename F>
    decltype(auto) in_use(F&& work) {
        const Working working(*this);
        return std::forward<F>(work)(working.client());
    }

    // Makes the office's client of that id the one the window works with
    // (`switch` is taken in C++). Refused with OfficeError without an office
    // (ONE_REGISTER), when other work does not finish within the switch
    // wait ("{name} is still being worked on, ..."), and for an id the office
    // does not hold (NOT_LISTED); with Busy while a job runs. A refusal
    // leaves the window on its client. Called inside in_use.
    office::Client switch_to(std::string_view client_id);

    // Waits up to CLOSE_WAIT_SECONDS for a running job, closes the drawing
    // worker and disposes of the database. A job still running is left so.
    void close();

    // How long a switch waits for other work, and close() for a running
    // job (tests shorten them); SWITCH_WAIT_SECONDS and CLOSE_WAIT_SECONDS
    // unless set.
    void set_switch_wait(std::chrono::milliseconds wait);
    void set_close_wait(std::chrono::milliseconds wait);
    // For tests and diagnostics: the threads working for the window now,
    // and whether a switch is under way.
    std::size_t working_threads() const;
    bool switching() const;

private:
    // One entry to the gate: counted from construction to destruction.
    class Entry {
    public:
        explicit Entry(AppContext& context);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        const office::Client& client() const { return m_client; }

    private:
        AppContext& m_context;
        office::Client m_client;
    };
    // An entry and the client's keychain scope, set after the entry and
    // restored before it ends.
    class Working {
    public:
        explicit Working(AppContext& context)
            : m_entry(context), m_scope(m_entry.client().scope()) {}
        const office::Client& client() const { return m_entry.client(); }

    private:
        Entry m_entry;
        core::keychain::ScopeGuard m_scope;
    };

    office::Client enter();
    void leave();
    void close_drawer();

    std::optional<office::Office> m_office;
    Jobs m_jobs;

    mutable core::Mutex m_client_mutex;
    // Replaced whole by a switch; work holds its own reference meanwhile.
    std::shared_ptr<work::Context> m_work GUARDED_BY(m_client_mutex);
    std::optional<std::filesystem::path> m_supplier_file GUARDED_BY(m_client_mutex);

    mutable core::Mutex m_operations_mutex;
    std::shared_ptr<const Operations> m_operations GUARDED_BY(m_operations_mutex);

    core::Mutex m_drawing;
    MakeDrawer m_make_drawer;
    std::unique_ptr<parser::Drawer> m_drawer GUARDED_BY(m_drawing);

    mutable core::Mutex m_gate;
    std::condition_variable m_gate_changed;
    std::map<std::thread::id, std::size_t> m_working GUARDED_BY(m_gate);
    bool m_switching GUARDED_BY(m_gate) = false;
    std::chrono::milliseconds m_switch_wait GUARDED_BY(m_gate){SWITCH_WAIT_SECONDS * 1000};
    std::chrono::milliseconds m_close_wait GUARDED_BY(m_gate){CLOSE_WAIT_SECONDS * 1000};
};

// The window's step after close(): a job still running then is cut off
// by ending the process at once (std::quick_exit, with 0, as a closed
// window ends), so nothing it still uses (the context, the program's own
// objects at exit) is taken down under its thread. Returns when none runs.
void cut_off_running_job(const AppContext& context);

// The request pipeline's scope around each whole request: the context's
// in_use.
Application::Around around(AppContext& context);
// The client check for every path under /api/: for an office, a request
// passes when it names the client in use (CLIENT_HEADER, else the first
// non-empty CLIENT_PARAMETER), or names none and is a GET or HEAD;
// otherwise 409 with `error` and `client_changed` true.
Application::ClientCheck client_guard(AppContext& context);
// The start-page filter: with the settings' theme light or dark, the first
// `<html lang="en-GB">` gains ` data-theme="{theme}"` after its lang; for
// "system", unreadable settings or a page without that exact tag, the page
// as it is.
Application::PageFilter themed_page(AppContext& context);

}  // namespace corvane::app
