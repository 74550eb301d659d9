// The stored checks over a register of 5,000 suppliers (one or two
// domains and one or two sets each) and 10,000 documents with one set
// each, half of them a supplier's verified set, on SQLite: a refresh of
// everything, in ms per document, and the longest time a writer waited
// for the database's write lock meanwhile, beside `assess` alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/home.hpp"
#include "quilden/checks.hpp"
#include "quilden/identity.hpp"
#include "quilden/modulus.hpp"
#include "quilden/verdicts.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"

namespace {

using namespace corvane;

// World seeds a temporary SQLite database once, on the first call of world(), and the three
// benchmarks share it along with its seal and its list of attachment ids. BM_RefreshEverything
// empties the stored checks before each round, then times quilden::refresh while a second thread
// keeps writing to the same database. The other two go through assess_each, which calls
// quilden::assess on one attachment id after another over a single reading session. Rows must be
// committed before any of this starts, and the writer thread must be joined before its round ends.
constexpr int SUPPLIERS = 5000;
constexpr int DOCUMENTS = 10000;

// Draws random digits until quilden::check gives something other than FAIL, so a result that is
// neither pass nor fail is also accepted. Sort codes start with 20 and take four random digits,
// accounts take eight. How many draws a set costs varies, so adding a call shifts every later set
// made from the same generator.
quilden::BankDetails passing_set(std::mt19937& random) {
    std::uniform_int_distribution<int> digit(0, 9);
    while (true) {
        std::string sort_code = "20";
        std::string account;
        for (int k = 0; k < 4; ++k)
            sort_code += static_cast<char>('0' + digit(random));
        for (int k = 0; k < 8; ++k)
            account += static_cast<char>('0' + digit(random));
        if (quilden::check(sort_code, account) != quilden::FAIL) {
            return quilden::bank_details({.sort_code = sort_code, .account_number = account});
        }
    }
}

struct World {
    std::filesystem::path root;
    // Optional because the database can be opened only after the constructor body has made the
    // root folder.
    std::optional<store::SessionFactory> sessions;
    // One seal both writes the fingerprints and is handed to refresh and assess. With another key
    // there, the stored fingerprints would not be comparable with new ones.
    quilden::Seal seal{std::string(32, 'b')};
    std::vector<int64_t> documents;

    World() {
        // The process id keeps two simultaneous runs apart, and the removal below clears what an
        // earlier process with the same id left behind.
        root = std::filesystem::temp_directory_path() /
               fmt::format("bench-checks-{}", static_cast<long>(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        sessions.emplace(store::open_database(core::AppConfig{}, core::Home(root)));
        // A fixed seed, so that runs of one build work on the same bank details.
        std::mt19937 random(20261226);
        store::Session session = (*sessions)();
        // Holds one entry per supplier, its first domain and first set, so the index is the
        // supplier's number.
        std::vector<std::pair<std::string, quilden::BankDetails>> verified;  // domain, set
        for (int i = 0; i < SUPPLIERS; ++i) {
            store::Supplier s;
            s.name = fmt::format("Supplier {} Ltd", i);
            s.name_hash = quilden::name_hash(s.name);
            // Inserted before its domains and sets, which need s.id. Emails, attachments, readings
            // and extractions below follow the same parent-first order.
            session.insert(s);
            const int domains = 1 + i % 2;
            std::string first;
            for (int d = 0; d < domains; ++d) {
                store::SupplierDomain row;
                row.supplier_id = s.id;
                row.domain = fmt::format("supplier{}-{}.co.uk", i, d);
                if (d == 0)
                    first = row.domain;
                session.insert(row);
            }
            // The domain count follows i % 2 and the set count (i / 2) % 2, so four suppliers in a
            // row cover each combination: 0 has one of both, 1 has two domains, 2 has two sets, 3
            // has two of both.
            for (int k = 0; k < 1 + (i / 2) % 2; ++k) {
                const auto set = passing_set(random);
                store::BankDetailsRecord r;
                r.supplier_id = s.id;
                r.sealed = seal.seal(set);
                const auto marks = seal.fingerprints(set);
                r.uk_fingerprint = marks.uk;
                r.iban_fingerprint = marks.iban;
                r.shown = set.masked();
                r.status = store::BankDetailsStatus::verified;
                r.origin = "typed";
                r.verified_method = "phone";
                r.verified_by = "Ann";
                session.insert(r);
                if (k == 0)
                    verified.emplace_back(first, set);
            }
        }
        for (int i = 0; i < DOCUMENTS; ++i) {
            // With 5,000 entries, documents i and i + 5000 share a supplier. 5,000 is even, so
            // both have the same parity: supplier 4 gets its held set twice, while supplier 5 gets
            // two freshly drawn ones.
            const auto& [domain, held] = verified[static_cast<std::size_t>(i) % verified.size()];
            const quilden::BankDetails set = i % 2 == 0 ? held : passing_set(random);
            store::Email email;
            email.inbox = "in";
            email.folder = "INBOX";
            email.message_id = fmt::format("<{}@bench>", i);
            email.message_id_hash = core::crypto::sha256_hex(email.message_id);
            // Odd documents also come from the supplier's own domain, so they pair a known sender
            // with details drawn afresh.
            email.sender = "accounts@" + domain;
            email.subject = "Invoice";
            email.status = store::EmailStatus::fetched;
            session.insert(email);
            store::EmailReading letter;
            letter.email_id = email.id;
            letter.dmarc = "pass";
            session.insert(letter);
            store::Attachment a;
            a.email_id = email.id;
            a.source = store::Source::email;
            a.filename = fmt::format("invoice {}.pdf", i);
            a.sha256 = core::crypto::sha256_hex(a.filename);
            a.size = 1000;
            a.status = store::AttachmentStatus::parsed;
            session.insert(a);
            store::BankReading reading;
            reading.attachment_id = a.id;
            reading.read_version = 2;
            reading.producer = "Writer";
            session.insert(reading);
            store::FoundBankDetails f;
            f.reading_id = reading.id;
            f.sealed = seal.seal(set);
            const auto marks = seal.fingerprints(set);
            f.uk_fingerprint = marks.uk;
            f.iban_fingerprint = marks.iban;
            f.shown = set.masked();
            f.how = "bench";
            f.source = "finder";
            session.insert(f);
            store::Extraction x;
            x.attachment_id = a.id;
            x.status = store::ExtractionStatus::extracted;
            session.insert(x);
            store::ExtractedField total;
            total.extraction_id = x.id;
            total.name = "total";
            total.value_type = "money";
            total.value = fmt::format("{}.00", 100 + i % 50);
            session.insert(total);
            documents.push_back(a.id);
        }
        // The whole register goes in as one transaction, which spares a commit per row.
        session.commit();
    }
    // The sessions are disposed of first, so that the database is no longer in use when its folder
    // is deleted.
    ~World() {
        sessions->dispose();
        std::filesystem::remove_all(root);
    }
};

World& world() {
    static World w;
    return w;
}

void BM_RefreshEverything(benchmark::State& state) {
    World& w = world();
    // A plain double is enough: one writer thread at a time updates it, and it is read only after
    // the last join.
    double longest_wait = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            store::Session session = (*w.sessions)();
            // Without this the second round would find the checks the first one stored.
            session.execute("DELETE FROM {payment_checks}");
            session.commit();
        }
        // A writer that keeps asking for the write lock, as a fetch would.
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done) {
                const auto asked = std::chrono::steady_clock::now();
                store::Session s = (*w.sessions)();
                store::set_meta(s, "bench_probe", "1");
                s.commit();
                // The span covers opening the session, the write and the commit, so it is an upper
                // bound on the wait for the lock itself.
                const double waited =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
                longest_wait = std::max(longest_wait, waited);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const int written = quilden::refresh(*w.sessions, w.seal, std::nullopt);
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        // The writer may still be sleeping or committing, so the join is kept out of the timing.
        // It has to come before done goes out of scope, as the thread holds a reference to it.
        done = true;
        writer.join();
        state.ResumeTiming();
        benchmark::DoNotOptimize(written);
    }
    // Seconds add up over the rounds, hence the division by both counts: 20 s over two rounds is
    // 20,000 ms / 20,000 documents, or 1 ms.
    state.counters["ms_per_document"] =
        seconds * 1000.0 /
        (static_cast<double>(DOCUMENTS) * static_cast<double>(state.iterations()));
    state.counters["longest_write_wait_s"] = longest_wait;
}
BENCHMARK(BM_RefreshEverything)->Unit(benchmark::kMillisecond)->Iterations(2);

// One assessment after another, each reading what it needs itself (as a
// refresh of one document does), or from what a refresh of many reads once.
void assess_each(benchmark::State& state, bool read_ahead) {
    World& w = world();
    store::Session session = w.sessions->reading();
    // Read once before the loop in both variants, so the only difference between them is whether
    // ahead is filled.
    quilden::RegisterDomains domains = quilden::RegisterDomains::read(session);
    if (read_ahead)
        domains.ahead = quilden::ReadAhead::read(session);
    std::size_t i = 0;
    for (auto _ : state) {
        // The index wraps, so more than 10,000 iterations start again at the first document.
        auto a = quilden::assess(session, w.seal, w.documents[i++ % w.documents.size()], &domains);
        benchmark::DoNotOptimize(a);
    }
}
void BM_AssessAlone(benchmark::State& state) {
    assess_each(state, false);
}
void BM_AssessReadAhead(benchmark::State& state) {
    assess_each(state, true);
}
BENCHMARK(BM_AssessReadAhead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssessAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
