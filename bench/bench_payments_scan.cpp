// The payment-run check and the register scan on SQLite, against a
// register of 5,000 suppliers (each with a domain and a verified set):
// - checking a 5,000-line run (items: lines);
// - scanning 10,000 read documents whose sets the register already holds
//   (items: documents), beside found_in() alone over the same documents;
// - scanning again with 1,000 more documents from new senders, each adding
//   a supplier and its set in commits of its own (items: additions).
// The aim: a 5,000-line run checked in a few seconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "extractor/templates.hpp"
#include "quilden/identity.hpp"
#include "quilden/payments.hpp"
#include "quilden/reading.hpp"
#include "quilden/register.hpp"
#include "quilden/scan.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"

namespace {

using namespace corvane;

constexpr int SUPPLIERS = 5000;
constexpr int LINES = 5000;
constexpr int DOCUMENTS = 10000;
constexpr int NEW_SENDERS = 1000;

// A sender's name far from every other one, so no new domain looks like
// another: twelve letters drawn from a generator seeded by the number.
std::string far_name(int n) {
    uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(n + 1);
    std::string out;
    for (int i = 0; i < 12; ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        out += static_cast<char>('a' + x % 26);
    }
    return out;
}

quilden::BankDetails set_of(int n) {
    return quilden::bank_details({.sort_code = fmt::format("{:06d}", 200000 + n),
                                  .account_number = fmt::format("{:08d}", 30000000 + n)});
}

struct Register {
    std::filesystem::path folder;
    std::optional<core::Home> home;
    std::optional<store::SessionFactory> sessions;
    quilden::Seal seal{std::string(32, '\x42')};
    std::vector<int64_t> documents;

    Register() {
        static const bool installed = [] {
            core::keychain::set_credential_store(std::make_shared<test::MemoryKeychain>());
            return true;
        }();
        (void)installed;
        char pattern[] = "/tmp/bench_payments_XXXXXX";
        folder = mkdtemp(pattern);
        home.emplace(folder);
        std::filesystem::create_directories(home->parsed_dir());
        sessions.emplace(store::open_database(core::AppConfig{}, *home));
        store::Session s = (*sessions)();
        for (int i = 0; i < SUPPLIERS; ++i) {
            store::Supplier supplier =
                quilden::new_supplier(s, seal, fmt::format("Supplier {} Ltd", i),
                                      {fmt::format("supplier{}.co.uk", i)}, "", "", "bench");
            quilden::new_details(
                s, seal, supplier, set_of(i), "bench", quilden::TYPED,
                quilden::Verification{
                    "phone",
                    store::Date{std::chrono::year{2026}, std::chrono::January, std::chrono::day{2}},
                    "Sam"});
        }
        s.commit();
    }
    ~Register() {
        sessions->dispose();
        std::filesystem::remove_all(folder);
    }

    // Documents read already, each giving one set, from `sender`'s domain.
    // `fresh`: each from a new sender's own domain; else from supplier
    // (i mod SUPPLIERS)'s domain.
    void add_documents(int from, int count, bool fresh) {
        store::Session s = (*sessions)();
        for (int i = from; i < from + count; ++i) {
            store::Email email;
            email.inbox = "main";
            email.folder = "INBOX";
            email.message_id = fmt::format("<m{}@bench>", i);
            email.message_id_hash = fmt::format("{:064d}", i);
            email.sender = "accounts@" + (fresh ? far_name(i) + ".org"
                                                : fmt::format("supplier{}.co.uk", i % SUPPLIERS));
            email.subject = "Invoice";
            email.status = store::EmailStatus::checked;
            s.insert(email);
            store::Attachment a;
            a.email_id = email.id;
            a.source = store::Source::email;
            a.filename = fmt::format("invoice {}.pdf", i);
            a.sha256 = fmt::format("{:064d}", i);
            a.status = store::AttachmentStatus::parsed;
            s.insert(a);
            store::Extraction e;
            e.attachment_id = a.id;
            e.status = store::ExtractionStatus::extracted;
            s.insert(e);
            store::BankReading r;
            r.attachment_id = a.id;
            r.read_version = quilden::READ_VERSION;
            s.insert(r);
            quilden::BankDetails d = set_of(i < DOCUMENTS ? i % SUPPLIERS : 100000 + i);
            store::FoundBankDetails f;
            f.reading_id = r.id;
            f.sealed = seal.seal(d);
            quilden::Fingerprints marks = seal.fingerprints(d);
            f.uk_fingerprint = marks.uk;
            f.iban_fingerprint = marks.iban;
            f.shown = d.masked();
            f.how = "bench";
            f.confidence = 0.9;
            f.source = "finder";
            s.insert(f);
            documents.push_back(a.id);
        }
        s.commit();
    }
};

Register& shared() {
    static Register r;
    return r;
}

void BM_CheckRun(benchmark::State& state) {
    Register& r = shared();
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    std::string run = "Payee,Sort code,Account number,Amount,Reference\n";
    for (int i = 0; i < LINES; ++i) {
        quilden::BankDetails d = set_of(i % 2 == 0 ? i : 50000 + i);  // half known, half new
        run += fmt::format("Supplier {} Ltd,{},{},{}.{:02d},INV {}\n", i, d.sort_code,
                           d.account_number, i, i % 100, i);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(
            quilden::payments::check(*r.sessions, r.seal, "run.csv", run, "bench"));
    state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(BM_CheckRun)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ScanEverySetKnown(benchmark::State& state) {
    Register& r = shared();
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    if (r.documents.empty())
        r.add_documents(0, DOCUMENTS, false);
    const extractor::TemplateSet templates;
    for (auto _ : state)
        benchmark::DoNotOptimize(quilden::scan(*r.sessions, r.seal, *r.home, templates, "bench"));
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
}
BENCHMARK(BM_ScanEverySetKnown)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FoundInAlone(benchmark::State& state) {
    Register& r = shared();
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    if (r.documents.empty())
        r.add_documents(0, DOCUMENTS, false);
    for (auto _ : state) {
        for (int64_t id : r.documents)
            benchmark::DoNotOptimize(quilden::found_in(*r.sessions, id, &r.seal));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r.documents.size()));
}
BENCHMARK(BM_FoundInAlone)->Unit(benchmark::kMillisecond)->Iterations(2);

// One scan that adds NEW_SENDERS suppliers and sets, timed per addition.
void BM_ScanAddingSuppliers(benchmark::State& state) {
    Register& r = shared();
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    if (r.documents.empty())
        r.add_documents(0, DOCUMENTS, false);
    const extractor::TemplateSet templates;
    int added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        r.add_documents(DOCUMENTS + added, NEW_SENDERS, true);
        state.ResumeTiming();
        quilden::ScanResult result =
            quilden::scan(*r.sessions, r.seal, *r.home, templates, "bench");
        added += NEW_SENDERS;
        if (result.details_added != NEW_SENDERS)
            state.SkipWithError("the scan did not add every new set");
    }
    state.SetItemsProcessed(state.iterations() * NEW_SENDERS);
}
BENCHMARK(BM_ScanAddingSuppliers)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
