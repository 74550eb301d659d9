/*
 * Keeps the window working for one client at a time and exchanges that client on request. in_use()
 * counts its thread in m_working under the gate; switch_to() waits until no other thread is
 * counted, sets m_switching to hold newcomers back, then puts a new work::Context in m_work.
 * Settings and sessions are reached through work(), whose shared pointer keeps a context alive
 * across the exchange. The last functions tie this to the request pipeline: the in_use() scope,
 * the refusal of pages drawn for another client, and the theme.
 */
#include "app/context.hpp"

#include <cstdlib>
#include <stdexcept>

#include "app/job_bodies.hpp"
#include "app/settings_api.hpp"
#include "core/logging.hpp"
#include "core/notify.hpp"
#include "store/servers.hpp"

namespace corvane::app {

// The choosers and `retitle` stay empty functions here, so a caller must test them before calling:
// an empty std::function throws when called.
Operations default_operations() {
    Operations ops;
    ops.sheets_client = [](const core::AppConfig& config) {
        return store::sheets::open_client(config);
    };
    ops.microsoft_sign_in = [](const std::string& address,
                               const connectors::microsoft::Tell& tell) {
        return connectors::microsoft::sign_in(address, tell);
    };
    ops.try_database = [](std::string_view url, const std::optional<std::string>& password,
                          bool make_tables, const core::DatabaseConfig& database,
                          const core::Home& home) {
        store::try_server(url, password, make_tables, database, home);
    };
    ops.notify = [](long long count) { core::stops_found(count); };
    ops.make_reader = work::make_worker;
    ops.edit = default_edit;
    ops.reveal = default_reveal;
    ops.check_ai = default_check_ai;
    ops.fetch = work::fetch_with_saved_sign_in;
    ops.start_import = start_import;
    return ops;
}

AppContext::AppContext(const core::Home& home, MakeDrawer make_drawer, MakeReader make_reader,
                       std::optional<office::Client> client, std::optional<office::Office> office)
    : m_office(std::move(office)), m_make_drawer(std::move(make_drawer)) {
    Operations ops = default_operations();
    if (make_reader)
        ops.make_reader = std::move(make_reader);
    if (!m_make_drawer) {
        // The reader is captured by copy, so a later replace() of make_reader does not change how
        // the drawing worker is made.
        m_make_drawer = [reader = ops.make_reader](const core::AppConfig& config) {
            return std::make_unique<parser::ParserWorker>(reader(config));
        };
    }
    work::Factories factories;
    factories.worker = ops.make_reader;
    factories.sheets_client = ops.sheets_client;
    // Built from m_office, since the parameter `office` has already been moved from. The factories
    // took copies of their operations above, which lets `ops` be moved away last.
    m_work = std::make_shared<work::Context>(
        home, client ? std::move(*client) : office::Client::single_folder(home), m_office,
        std::move(factories));
    m_operations = std::make_shared<const Operations>(std::move(ops));
}

AppContext::~AppContext() = default;

core::Home AppContext::home() const {
    return work()->home();
}

office::Client AppContext::client() const {
    return work()->client();
}

// The lock covers only the copying of the pointer, so slow work such as reading settings or
// opening the database never holds up other callers here.
std::shared_ptr<work::Context> AppContext::work() const {
    core::MutexLock lock(m_client_mutex);
    return m_work;
}

std::shared_ptr<const Operations> AppContext::operations() const {
    core::MutexLock lock(m_operations_mutex);
    return m_operations;
}

// `change` runs with the operations lock held, so it must not call operations() or replace()
// itself. If it throws, the old set stays in force; snapshots already handed out keep the old set
// either way.
void AppContext::replace(const std::function<void(Operations&)>& change) {
    core::MutexLock lock(m_operations_mutex);
    Operations ops = *m_operations;
    change(ops);
    m_operations = std::make_shared<const Operations>(std::move(ops));
}

core::AppConfig AppContext::config() const {
    return work()->read_config();
}

store::SessionFactory AppContext::sessions() {
    return work()->sessions();
}

void AppContext::reopen() {
    work()->close();
}

parser::DrawOutcome AppContext::draw(const parser::DrawRequest& request) {
    // Held for the whole drawing, which also makes close_drawer() wait for a page in progress. If
    // making the worker throws, m_drawer stays null and the next drawing tries again.
    core::MutexLock lock(m_drawing);
    if (!m_drawer)
        m_drawer = m_make_drawer(config());
    return m_drawer->draw(request);
}

void AppContext::close_drawer() {
    core::MutexLock lock(m_drawing);
    // The worker's destructor ends its child, with its grace to stop.
    m_drawer.reset();
}

core::json::Json AppContext::start_import(const std::vector<std::filesystem::path>& paths) {
    // The snapshot keeps the function alive while it runs, even if replace() installs another
    // meanwhile.
    const std::shared_ptr<const Operations> ops = operations();
    if (!ops->start_import)
        throw std::logic_error("no import job is installed");
    return ops->start_import(*this, paths);
}

std::optional<std::filesystem::path> AppContext::supplier_file() const {
    core::MutexLock lock(m_client_mutex);
    return m_supplier_file;
}

void AppContext::set_supplier_file(std::optional<std::filesystem::path> file) {
    core::MutexLock lock(m_client_mutex);
    m_supplier_file = std::move(file);
}

std::optional<std::filesystem::path> AppContext::take_supplier_file() {
    core::MutexLock lock(m_client_mutex);
    std::optional<std::filesystem::path> file = std::move(m_supplier_file);
    // A moved-from optional still counts as holding a value, so without this reset the next caller
    // would get an emptied path instead of none.
    m_supplier_file.reset();
    return file;
}

// --- the gate ----------------------------------------------------------------

AppContext::Entry::Entry(AppContext& context) : m_context(context), m_client(context.enter()) {}

AppContext::Entry::~Entry() {
    m_context.leave();
}

office::Client AppContext::enter() {
    {
        core::MutexLock lock(m_gate);
        const std::thread::id me = std::this_thread::get_id();
        // A thread already counted goes straight through: the switch may be running on that very
        // thread, and waiting for it would never end.
        while (m_switching && !m_working.contains(me))
            lock.wait(m_gate_changed);
        ++m_working[me];
    }
    // Counted now, so no switch can begin its change until this work ends
    // (a thread already counted passes a switch only while it waits).
    try {
        return client();
    } catch (...) {
        // Entry's destructor does not run when its constructor throws, so the count must be taken
        // back here or later switches would wait for this thread in vain.
        leave();
        throw;
    }
}

void AppContext::leave() {
    {
        core::MutexLock lock(m_gate);
        const auto it = m_working.find(std::this_thread::get_id());
        // Nested entries only lower the count, as from 2 to 1. The thread is removed at 0, because
        // a switch treats any other thread listed in the map as busy.
        if (it != m_working.end() && --it->second == 0)
            m_working.erase(it);
    }
    // Wakes all waiters, since pending switches and held-back entries share this condition and
    // each must test its own.
    m_gate_changed.notify_all();
}

// Counts from the next switch on; one already waiting keeps the deadline it worked out at its
// start.
void AppContext::set_switch_wait(std::chrono::milliseconds wait) {
    core::MutexLock lock(m_gate);
    m_switch_wait = wait;
}

void AppContext::set_close_wait(std::chrono::milliseconds wait) {
    core::MutexLock lock(m_gate);
    m_close_wait = wait;
}

std::size_t AppContext::working_threads() const {
    core::MutexLock lock(m_gate);
    return m_working.size();
}

bool AppContext::switching() const {
    core::MutexLock lock(m_gate);
    return m_switching;
}

office::Client AppContext::switch_to(std::string_view client_id) {
    if (!m_office)
        throw office::OfficeError(std::string(office::ONE_REGISTER));
    // Read before the gate is taken, because client() takes another lock. It names the client
    // being left, for the refusal below.
    const std::string name = client().name();
    {
        core::MutexLock lock(m_gate);
        const std::thread::id me = std::this_thread::get_id();
        const auto busy = [&]() REQUIRES(m_gate) {
            if (m_switching)
                return true;
            // The calling thread is itself counted, being inside in_use(), so it is passed over.
            // With threads A and B listed and A switching, only B keeps it waiting.
            for (const auto& [thread, count] : m_working)
                if (thread != me)
                    return true;
            return false;
        };
        // One fixed deadline, so repeated wake-ups cannot stretch the wait. After a timeout busy()
        // is asked once more, in case the last work ended just then.
        const auto deadline = std::chrono::steady_clock::now() + m_switch_wait;
        while (busy()) {
            if (lock.wait_until(m_gate_changed, deadline) == std::cv_status::timeout && busy())
                throw office::OfficeError(name + STILL_WORKED_ON);
        }
        m_switching = true;
    }
    // Clears the mark on every way out, including the refusals below, and wakes the threads held
    // in enter(). Without it a refused switch would block them for good.
    struct Unmark {
        AppContext& context;
        ~Unmark() {
            {
                core::MutexLock lock(context.m_gate);
                context.m_switching = false;
            }
            context.m_gate_changed.notify_all();
        }
    } unmark{*this};

    // Both refusals, a running job and an unknown id, come before anything is closed, so a refused
    // switch leaves the drawing worker, database and client as they were.
    m_jobs.check_free();
    // Refused, as client() is, for an id the office does not hold.
    office::Client chosen = m_office->switch_to(client_id);
    // The worker and the database belong to the old client's settings, so both go while m_work
    // still points to its context; after the exchange reopen() would close the new one.
    close_drawer();
    reopen();
    const std::shared_ptr<work::Context> previous = work();
    auto next =
        std::make_shared<work::Context>(chosen.home(), chosen, m_office, previous->factories());
    {
        // Supplier file and context change under one lock, so a file chosen for the old client
        // cannot be taken for import into the new one.
        core::MutexLock lock(m_client_mutex);
        m_supplier_file.reset();
        m_work = std::move(next);
    }
    core::logging::configure(chosen.home().logs_dir(), false, false);
    if (const std::shared_ptr<const Operations> ops = operations(); ops->retitle)
        ops->retitle(chosen.name());
    return chosen;
}

void AppContext::close() {
    std::chrono::milliseconds wait{0};
    {
        core::MutexLock lock(m_gate);
        // Copied out so that the gate is free during the wait for the job; threads need it to
        // enter and to leave.
        wait = m_close_wait;
    }
    m_jobs.wait(wait);
    close_drawer();
    reopen();
}

void cut_off_running_job(const AppContext& context) {
    // The pointer is null when there is no latest job, which counts as nothing running.
    const std::shared_ptr<const Job> job = context.jobs().latest();
    if (!job || !job->running())
        return;
    static const core::logging::Logger log = core::logging::logger("app.window");
    log.warning("The app's {} was still running when the window closed, and was cut off",
                job->kind());
    std::quick_exit(0);
}

// --- the pipeline's parts ----------------------------------------------------

Application::Around around(AppContext& context) {
    // in_use() hands over the client, but the pipeline's work takes no argument, so it is dropped
    // here.
    return [&context](const std::function<void()>& work) {
        context.in_use([&](const office::Client&) { work(); });
    };
}

Application::ClientCheck client_guard(AppContext& context) {
    return [&context](std::string_view method, const Headers& headers,
                      const Query& query) -> std::optional<Response> {
        const office::Client current = context.client();
        // A data folder on its own has no client id and nothing to switch to, so its requests pass
        // unchecked.
        if (!current.id())
            return std::nullopt;
        std::string given = headers.get(CLIENT_HEADER).value_or("");
        if (given.empty()) {
            // Asked only when the header is missing or empty. Blank values are skipped: of an
            // empty one followed by "a7", "a7" is used.
            if (const auto it = query.find(CLIENT_PARAMETER); it != query.end()) {
                for (const std::string& value : it->second) {
                    if (!value.empty()) {
                        given = value;
                        break;
                    }
                }
            }
        }
        // A GET that names another client is refused too; only naming none is excused, and only
        // for GET and HEAD. A POST without a name gets the 409.
        if (given == *current.id() || (given.empty() && (method == "GET" || method == "HEAD")))
            return std::nullopt;
        std::string sentence = PAGE_FOR_NOBODY;
        if (!given.empty() && context.office()) {
            try {
                for (const office::Client& listed : context.office()->clients()) {
                    // An id the office does not list matches nothing, so the answer keeps the
                    // sentence for a page that names nobody.
                    if (listed.id() == given) {
                        sentence = PAGE_FOR + listed.name() + SWITCH_BACK;
                        break;
                    }
                }
            } catch (const office::OfficeError&) {
                // An office file that cannot be read names nobody.
            }
        }
        core::json::Json body = core::json::Json::object();
        body["error"] = sentence;
        body["client_changed"] = true;
        return json_response(body, 409);
    };
}

Application::PageFilter themed_page(AppContext& context) {
    return [&context](std::string_view page) -> std::string {
        core::Theme theme = core::Theme::system;
        try {
            theme = context.config().appearance.theme;
        } catch (const core::ConfigError&) {
            // The page is drawn in the system's theme; every handler that
            // reads the settings says why.
        }
        std::string out(page);
        if (theme == core::Theme::system)
            return out;
        static constexpr std::string_view TAG = "<html lang=\"en-GB\">";
        const std::size_t at = out.find(TAG);
        if (at == std::string::npos)
            return out;
        // Goes in just before the tag's closing bracket: the tag has 19 characters, so one found
        // at offset 0 gets the attribute at 18.
        out.insert(at + TAG.size() - 1, " data-theme=\"" + std::string(core::word(theme)) + "\"");
        return out;
    };
}

}  // namespace corvane::app
