/*
 * Settles which folder, client and office a piece of work is on, and gives it settings and a
 * database that are opened when first asked for. choose makes the three values and a Context takes
 * them over; a Context made on another one borrows that one's database but reads settings of its
 * own. The session factory sits behind the mutex, and close() empties it so that a later
 * sessions() opens it again. A single table of exception kinds decides which errors are refusals
 * and also supplies their names.
 */
#include "work/context.hpp"

#include <utility>

#include "connectors/claude.hpp"
#include "connectors/imap.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "extractor/categories.hpp"
#include "extractor/review.hpp"
#include "quilden/approval.hpp"
#include "quilden/banking.hpp"
#include "quilden/keyfile.hpp"
#include "quilden/payments.hpp"
#include "quilden/register.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "store/migrations.hpp"
#include "store/sheets.hpp"
#include "upgrade/plan.hpp"
#include "work/window.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang tells of ThreadSanitizer through __has_feature and GCC through __SANITIZE_THREAD__. The
// two #if lines are nested because a preprocessor without __has_feature could not parse the call,
// even behind an && on the same line.
#define CORVANE_THREAD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVANE_THREAD_SANITIZED 1
#endif

namespace corvane::work {

namespace {

#ifdef CORVANE_THREAD_SANITIZED
// Constants in place of the macros let sanitizer_memory_ceiling_mb be plain code that is compiled
// whole in every build.
constexpr bool THREAD_SANITIZED = true;
#else
constexpr bool THREAD_SANITIZED = false;
#endif
#ifdef CORVANE_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

const core::logging::Logger& context_log() {
    static const core::logging::Logger log = core::logging::logger("work.context");
    return log;
}

template <typename T>
bool is_kind(const std::exception& e) {
    // A cast of the pointer gives null on a mismatch instead of throwing, and it matches kinds
    // derived from T as well.
    return dynamic_cast<const T*>(&e) != nullptr;
}

struct RefusalKind {
    std::string_view name;
    bool (*matches)(const std::exception&);
};

const std::vector<RefusalKind>& refusal_kinds() {
    // A new kind of refusal needs a row here, or its error is treated as a fault. The order shows
    // in refusal_names but does not change what is_refusal answers.
    static const std::vector<RefusalKind> kinds{
        {"ConfigError", is_kind<core::ConfigError>},
        {"KeychainError", is_kind<core::keychain::KeychainError>},
        {"ReviewError", is_kind<extractor::review::ReviewError>},
        {"SheetsError", is_kind<store::sheets::SheetsError>},
        {"ClaudeError", is_kind<connectors::claude::ClaudeError>},
        // The only kinds of ImapError on the list: a plain one is a fault.
        {"MicrosoftError", is_kind<connectors::MicrosoftError>},
        {"RegisterError", is_kind<quilden::RegisterError>},
        {"BankDetailsError", is_kind<quilden::BankDetailsError>},
        {"PaymentFileError", is_kind<quilden::payments::PaymentFileError>},
        {"ApprovalError", is_kind<quilden::ApprovalError>},
        {"KeyFileError", is_kind<quilden::KeyFileError>},
        {"RegisterLocked", is_kind<quilden::RegisterLocked>},
        {"OfficeError", is_kind<office::OfficeError>},
        {"Busy", is_kind<core::Busy>},
        {"CategoryError", is_kind<extractor::categories::CategoryError>},
        {"AppError", is_kind<AppError>},
    };
    return kinds;
}

}  // namespace

Chosen choose(const core::Home& base, const std::optional<std::string>& client_name) {
    office::Office office(base.root());
    if (!office.exists()) {
        office::Client client = office::Client::single_folder(base);
        // Braces evaluate their values from left to right, so home() is read before the client is
        // moved from. With `client` ahead of `home` in Chosen, it would be read from a moved-from
        // client.
        return Chosen{client.home(), std::move(client), std::nullopt};
    }
    // An empty name counts as none given and leads to the active client.
    office::Client client =
        client_name && !client_name->empty() ? office.find(*client_name) : office.active();
    return Chosen{client.home(), std::move(client), std::move(office)};
}

Context::Context(Chosen chosen, Factories factories)
    : Context(std::move(chosen.home), std::move(chosen.client), std::move(chosen.office),
              std::move(factories)) {}

Context::Context(core::Home home, office::Client client, std::optional<office::Office> office,
                 Factories factories)
    : m_home(std::move(home)),
      m_client(std::move(client)),
      m_office(std::move(office)),
      m_factories(std::move(factories)) {
    // This sets one hook for the whole store, so it has to be in place before a database is
    // opened. Each Context sets the same function, so setting it again changes nothing.
    store::set_send_back_waiting(quilden::send_back_waiting);
}

// Members are initialised in the order they are declared, and m_base comes after the three copied
// from `base`. Declared ahead of them, it would empty `base` before they were read.
Context::Context(std::shared_ptr<Context> base, Factories factories)
    : m_home(base->home()),
      m_client(base->client()),
      m_office(base->office()),
      m_factories(std::move(factories)),
      m_base(std::move(base)) {}

Context::~Context() {
    close();
}

core::AppConfig& Context::config() {
    if (!m_config)
        m_config = read_config();
    return *m_config;
}

core::AppConfig Context::read_config() const {
    return core::config::load(m_home.config_path());
}

void Context::save_config() {
    core::config::save(config(), m_home.config_path());
}

void Context::reload() {
    // References that config() gave out earlier dangle after this.
    m_config.reset();
}

void Context::change_settings(const std::function<void(core::AppConfig&)>& change) {
    // `change` may run twice, on the fresh settings and on the kept ones, so it should depend on
    // nothing but its argument. If it or the save throws the first time, the kept settings are
    // still as they were.
    core::AppConfig fresh = read_config();
    change(fresh);
    core::config::save(fresh, m_home.config_path());
    if (m_config)
        change(*m_config);
}

const store::SessionFactory& Context::sessions() {
    // Held through the whole opening, so two threads asking at once open the database once. A
    // borrowing context takes its base's mutex while holding its own; the reverse order must not
    // be introduced.
    core::MutexLock lock(m_mutex);
    if (!m_sessions && m_base) {
        // A copy, so that it stays valid here whatever the base does.
        m_sessions = m_base->sessions();
    } else if (!m_sessions) {
        // Work that takes no lock would otherwise write into a register
        // while it moves, or make a fresh empty one where it was.
        if (std::optional<std::string> holder = upgrade::under_way(m_home))
            throw core::Busy(core::busy_sentence(*holder));
        // Settings read here serve this opening alone and are not kept in m_config. In both cases
        // the reference holds a temporary copy, which lives to the end of the block.
        const core::AppConfig& config = m_config ? *m_config : read_config();
        m_sessions = m_read_only ? store::open_database_for_reading(config, m_home)
                                 : store::open_database(config, m_home);
    }
    return *m_sessions;
}

void Context::close() {
    core::MutexLock lock(m_mutex);
    if (!m_sessions)
        return;
    if (!m_base) {
        // The destructor comes through here, and an exception leaving a destructor would end the
        // program.
        try {
            m_sessions->dispose();
        } catch (const std::exception& e) {
            // The owner is done with the database; the connections go with it.
            context_log().warning("The database could not be closed: {}", e.what());
        }
    }
    m_sessions.reset();
}

std::optional<int> sanitizer_memory_ceiling_mb() {
    // The unit is MiB, so 128 << 20 is 128 TiB, the whole of a 47-bit address space, and the 64 <<
    // 20 below is 64 TiB. ThreadSanitizer is asked about first because a build may set both
    // constants.
    if (THREAD_SANITIZED)
        return 128 << 20;
    if (SANITIZED)
        return 64 << 20;
    return std::nullopt;
}

parser::ParserWorker make_worker(const core::AppConfig& config) {
    // Only the memory ceiling is replaced; the time limit still comes from the settings.
    if (std::optional<int> ceiling = sanitizer_memory_ceiling_mb())
        return parser::ParserWorker(
            parser::WorkerLimits(config.limits.parse_timeout_seconds, *ceiling));
    return parser::worker_for(config);
}

bool is_refusal(const std::exception& error) {
    for (const RefusalKind& kind : refusal_kinds())
        if (kind.matches(error))
            return true;
    return false;
}

std::vector<std::string_view> refusal_names() {
    std::vector<std::string_view> names;
    for (const RefusalKind& kind : refusal_kinds())
        names.push_back(kind.name);
    return names;
}

}  // namespace corvane::work
