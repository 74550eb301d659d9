// The window's two register lists that grow with the register, through the
// real server (frame, client scope, JSON over HTTP on 127.0.0.1) beside the
// same answers worked out in this process, in one run:
//   GET /api/suppliers over 5,000 suppliers holding 10,000 sets (the one
//   route that opens every set), and
//   GET /api/alerts over 10,000 stored checks.
// `ratio` (HTTP time over in-process time, reported on the HTTP rows) is
// what the window adds; the aim is at most 1.3.
//
// The register is on SQLite with its key in the tests' in-memory keychain.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "app/context.hpp"
#include "app/raw_client.hpp"
#include "app/register_api.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "quilden/checks.hpp"
#include "quilden/identity.hpp"
#include "quilden/sealing.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills a temporary register, starts the real server on it, and times two lists, each worked out
// by a direct call and then fetched over HTTP. One Window, built on first use, holds the context,
// application and server that all four benchmarks share. timed() keeps each row's mean under a
// name, and an HTTP row divides its own mean by the one kept for its in-process partner. The
// in-process rows therefore have to run first.
constexpr int SUPPLIERS = 5000;
// Must be at least 1: the first set of each supplier goes into the list that the checks pick from,
// and the pick divides by that list's size.
constexpr int SETS_EACH = 2;
constexpr int CHECKS = 10000;
// Given to the application as its session token and sent by get() as the cookie, so both sides
// share this one constant.
constexpr const char* TOKEN = "bench-register-session-token";

// A sort code and account number; about one in ten fails the modulus check,
// as typed details now and then do.
quilden::BankDetails some_set(std::mt19937& random) {
    // Gives the six digits of a UK sort code, 40 and four random ones, and an eight-digit account
    // number.
    std::uniform_int_distribution<int> digit(0, 9);
    std::string sort_code = "40";
    std::string account;
    for (int k = 0; k < 4; ++k)
        sort_code += static_cast<char>('0' + digit(random));
    for (int k = 0; k < 8; ++k)
        account += static_cast<char>('0' + digit(random));
    return quilden::bank_details({.sort_code = sort_code, .account_number = account});
}

// Works for any row type with these four fields; fill() uses it for the suppliers' own sets and
// for the sets found in attachments. The sealed form, fingerprints and masked text all come from
// the same set, so a row cannot contradict itself.
template <typename Row>
void seal_into(Row& row, const quilden::Seal& seal, const quilden::BankDetails& set) {
    row.sealed = seal.seal(set);
    const quilden::Fingerprints marks = seal.fingerprints(set);
    row.uk_fingerprint = marks.uk;
    row.iban_fingerprint = marks.iban;
    row.shown = set.masked();
}

struct Window {
    fs::path root;
    // Declared before the context so that the in-memory keychain is in place when the context
    // opens and is still there when it is destroyed.
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    std::unique_ptr<app::AppContext> context;
    std::shared_ptr<app::Application> application;
    std::unique_ptr<app::AppServer> server;

    Window() {
        root = fs::temp_directory_path() / fmt::format("bench-register-api-{}", ::getpid());
        // The process id keeps runs at the same time apart, but ids are reused, so a folder left
        // by an earlier run is cleared first.
        fs::remove_all(root);
        fs::create_directories(root);
        context = std::make_unique<app::AppContext>(core::Home(root));
        // Needs the context for its sessions, and comes before the server starts so that no
        // request meets a half-filled register.
        fill();
        app::Application::Parts parts;
        parts.routes = app::routes(*context);
        parts.around = app::around(*context);
        parts.client_check = app::client_guard(*context);
        parts.session_token = TOKEN;
        application = std::make_shared<app::Application>(std::move(parts));
        server = std::make_unique<app::AppServer>(application);
        server->start();
    }
    ~Window() {
        // Stopped first, so that no request is using the context when it closes; the files go
        // last, once nothing holds them open.
        server->stop();
        context->close();
        fs::remove_all(root);
    }

    // Writes the suppliers first, then the checks that refer to them, all in one session with a
    // single commit.
    void fill() {
        const store::SessionFactory sessions = context->sessions();
        // The suppliers list opens these sets later, so they are sealed with the register's own
        // seal and not one made up here.
        const quilden::Seal seal = quilden::open_seal(sessions);
        std::mt19937 random(20261227);
        std::vector<std::pair<std::string, quilden::BankDetails>> held;  // domain, a set
        store::Session session = sessions();
        for (int i = 0; i < SUPPLIERS; ++i) {
            store::Supplier supplier;
            supplier.name = fmt::format("Supplier {:04} Limited", i);
            supplier.name_hash = quilden::name_hash(supplier.name);
            // The insert comes before the rows below because they take supplier.id from it; the
            // emails, attachments and readings further down are chained the same way.
            session.insert(supplier);
            store::SupplierDomain domain;
            domain.supplier_id = supplier.id;
            domain.domain = fmt::format("supplier-{}.co.uk", i);
            session.insert(domain);
            for (int k = 0; k < SETS_EACH; ++k) {
                const quilden::BankDetails set = some_set(random);
                store::BankDetailsRecord record;
                record.supplier_id = supplier.id;
                seal_into(record, seal, set);
                // The first set of each supplier is verified and any other only seen.
                record.status =
                    k == 0 ? store::BankDetailsStatus::verified : store::BankDetailsStatus::seen;
                record.origin = "typed";
                if (k == 0) {
                    record.verified_method = "phone";
                    record.verified_on = store::Date{std::chrono::year{2026} / 3 / 5};
                    record.verified_by = "Ann";
                    held.emplace_back(domain.domain, set);
                }
                session.insert(record);
            }
        }
        for (int i = 0; i < CHECKS; ++i) {
            // Goes round the verified sets: with 5,000 held, checks 0 and 5000 both use supplier
            // 0.
            const auto& [domain, set] = held[static_cast<std::size_t>(i) % held.size()];
            store::Email email;
            email.inbox = "in";
            email.folder = "INBOX";
            email.message_id = fmt::format("<{}@bench.example>", i);
            email.message_id_hash = core::crypto::sha256_hex(email.message_id);
            email.sender = "accounts@" + domain;
            email.subject = fmt::format("Invoice {}", i);
            email.status = store::EmailStatus::fetched;
            session.insert(email);
            // Only the row exists: no PDF is written, the size and page count are made up, and the
            // hash is taken from the file name, which differs for each check.
            store::Attachment file;
            file.email_id = email.id;
            file.source = store::Source::email;
            file.filename = fmt::format("invoice-{}.pdf", i);
            file.sha256 = core::crypto::sha256_hex(file.filename);
            file.size = 2000;
            file.page_count = 1;
            file.status = store::AttachmentStatus::parsed;
            session.insert(file);
            store::BankReading reading;
            reading.attachment_id = file.id;
            reading.read_version = 2;
            reading.producer = "Bench";
            session.insert(reading);
            store::FoundBankDetails found;
            found.reading_id = reading.id;
            // Every third check gets a fresh random set in place of the supplier's verified one:
            // 3,334 of the 10,000, counting check 0.
            seal_into(found, seal, i % 3 == 0 ? some_set(random) : set);
            found.how = "bench";
            found.source = "finder";
            session.insert(found);
            store::Extraction extraction;
            extraction.attachment_id = file.id;
            extraction.status = store::ExtractionStatus::extracted;
            session.insert(extraction);
        }
        session.commit();
        // Takes the session factory, not the session above, so the rows have to be committed
        // before it can see them.
        quilden::refresh(sessions, seal, std::nullopt);
    }

    std::string get(const std::string& path) const {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port());
        // A new client for each call, so no connection is carried over from one request to the
        // next.
        test::RawClient client(server->port());
        test::RawAnswer answer = client.exchange(test::raw_request(
            "GET", path, {host, std::string("Cookie: ") + app::COOKIE + "=" + TOKEN}));
        // A refusal would be short and quick and would flatter the ratio, so it stops the run
        // instead of being timed.
        if (answer.status != 200)
            throw std::runtime_error(path + " answered " + std::to_string(answer.status));
        return answer.body;
    }
};

Window& window() {
    static Window w;
    return w;
}

// Seconds per iteration of each row, by name, so the HTTP rows can report
// their ratio to the in-process ones run before them.
std::map<std::string, double>& timings() {
    static std::map<std::string, double> t;
    return t;
}

// Times only the call to work(); measuring and freeing the answer fall outside the clock. An empty
// `beside` means the row has no partner and reports no ratio.
template <typename F>
void timed(benchmark::State& state, const std::string& name, const std::string& beside, F&& work) {
    double seconds = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        std::string body = work();
        seconds += std::chrono::duration<double>(Clock::now() - started).count();
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    const double each = seconds / static_cast<double>(state.iterations());
    timings()[name] = each;
    // The size of the last answer, which shows whether a row and its partner returned the same
    // amount of text.
    state.counters["bytes"] = static_cast<double>(bytes);
    // With 100 ms kept for the partner and 120 ms here, the ratio is 1.2. It is left out when the
    // partner has not run, for example when a filter excluded it; count() is asked first because
    // [] would add an empty entry.
    if (!beside.empty() && timings().count(beside) && timings()[beside] > 0)
        state.counters["ratio"] = each / timings()[beside];
}

void BM_SuppliersInProcess(benchmark::State& state) {
    // Fetched before timing starts, so filling the register and starting the server are not
    // measured.
    Window& w = window();
    timed(state, "suppliers", "", [&] {
        return w.context->in_use([&](const office::Client&) {
            // dump() is part of the work, so this side also pays for writing the JSON text and the
            // ratio does not charge that to HTTP.
            return app::suppliers_answer(w.context->sessions()).dump();
        });
    });
}
void BM_SuppliersOverHttp(benchmark::State& state) {
    Window& w = window();
    // The third argument must match the name the in-process row is kept under, or the ratio is
    // silently missing.
    timed(state, "suppliers http", "suppliers", [&] { return w.get("/api/suppliers"); });
}
void BM_AlertsInProcess(benchmark::State& state) {
    Window& w = window();
    timed(state, "alerts", "", [&] {
        return w.context->in_use([&](const office::Client&) {
            return app::alerts_answer(w.context->sessions(), w.context->home()).dump();
        });
    });
}
void BM_AlertsOverHttp(benchmark::State& state) {
    Window& w = window();
    timed(state, "alerts http", "alerts", [&] { return w.get("/api/alerts"); });
}

// Benchmarks run in the order they are registered, so each in-process row stays above its HTTP
// partner. The fixed count makes every mean one of five calls.
BENCHMARK(BM_SuppliersInProcess)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SuppliersOverHttp)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AlertsInProcess)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AlertsOverHttp)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
