// fetch_inbox of 1,000 messages with a 40 KB PDF each from Dovecot into a
// fresh SQLite data folder, then the same inbox again once every message is
// known; beside them, on the same mailbox in the same run, the connection's
// bare fetch_message loop and curl fetching each message by UID. The bank
// detail checks are the tests' recording double, so their own cost is not
// in these figures.
//
// Needs a Dovecot from scripts/services/dovecot.sh, as root:
//   source scripts/services/dovecot.sh
//   export SERVICE_DIR=$(mktemp -d); chmod 755 $SERVICE_DIR; dovecot_start
//   build/bench/bench/bench_fetch; dovecot_stop

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "connectors/imap.hpp"
#include "core/base64.hpp"
#include "core/home.hpp"
#include "core/mime.hpp"
#include "core/process.hpp"
#include "fetcher/fetch.hpp"
#include "store/connection.hpp"
#include "support/fake_email_checks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// Reads one Dovecot mailbox in four ways and times each, then times two ways of parsing summary
// headers in memory, which need no server. The first mail benchmark to run builds the shared
// Setup: it fills a maildir, opens a fresh database and sets ready only if the server lists every
// message, and the four mail benchmarks skip when it is false. Order matters, since the pass over
// new messages fills the database that the all-known pass depends on. The loop and curl passes use
// the mailbox but not the database.
constexpr int MESSAGES = 1000;
// The size before encoding: 40,960 bytes become 54,616 base64 characters, or 56,054 bytes with the
// line ends of 719 lines.
constexpr std::size_t PDF_BYTES = 40 * 1024;

// getenv gives null for an unset variable, which a std::string can't be built from, so unset and
// empty both come back as "".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// An early return from the constructor leaves home and sessions empty and ready false, so callers
// must test ready before using either.
struct Setup {
    core::InboxConfig inbox;
    std::string password, ca;
    uint64_t bytes = 0;
    fs::path folder;
    std::optional<core::Home> home;
    std::optional<store::SessionFactory> sessions;
    bool ready = false;

    Setup() {
        std::string config = env("CORVANE_TEST_IMAP_CONFIG");
        // Returns before anything is created on disk, so the header benchmarks still run without a
        // server.
        if (config.empty() || env("CORVANE_TEST_IMAP_TLS_PORT").empty()) {
            fmt::print(stderr,
                       "bench_fetch: start Dovecot first (see the top of bench/bench_fetch.cpp)\n");
            return;
        }
        password = env("CORVANE_TEST_IMAP_PASSWORD");
        ca = env("CORVANE_TEST_IMAP_CA");
        inbox.name = "bench";
        inbox.host = "127.0.0.1";
        inbox.port = std::stoi(env("CORVANE_TEST_IMAP_TLS_PORT"));
        // A user per process keeps mail left by other runs out of the count that decides ready.
        inbox.username = fmt::format("fetchbench{}", ::getpid());

        // Mail folders sit beside the server's config: /x/dovecot.conf and process 42 give
        // /x/homes/fetchbench42/Maildir.
        fs::path maildir = fs::path(config).parent_path() / "homes" / inbox.username / "Maildir";
        for (const char* sub : {"new", "cur", "tmp"})
            fs::create_directories(maildir / sub);
        // The fixed seed repeats the same filler on every run, so figures from different runs
        // cover the same bytes.
        std::mt19937 random(5);
        for (int i = 1; i <= MESSAGES; ++i) {
            std::string pdf = fmt::format("%PDF-1.4\n% invoice {}\n", i);
            while (pdf.size() < PDF_BYTES)
                pdf += static_cast<char>('a' + random() % 26);
            std::string encoded = core::base64::encode(pdf);
            std::string lines;
            // Base64 in mail is cut at 76 characters a line. substr takes what is left at the end,
            // here 48 characters, and the last CRLF puts the closing boundary on a line of its
            // own.
            for (std::size_t at = 0; at < encoded.size(); at += 76)
                lines += encoded.substr(at, 76) + "\r\n";
            // The Message-ID must differ for each message, because the all-known pass recognises
            // messages by it.
            std::string message = fmt::format(
                "From: Supplier <billing@supplier.example>\r\nSubject: Invoice {}\r\n"
                "Message-ID: <{}@supplier.example>\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\n"
                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                "--b\r\nContent-Type: text/plain\r\n\r\nPlease find the invoice.\r\n"
                "--b\r\nContent-Type: application/pdf; name=\"inv{}.pdf\"\r\n"
                "Content-Disposition: attachment\r\nContent-Transfer-Encoding: "
                "base64\r\n\r\n{}--b--\r\n",
                i, i, i, lines);
            bytes += message.size();
            // The number keeps file names apart: message 7 becomes 1700000007.M7P1.bench. The
            // temporary stream closes at the end of the statement, so the file is complete before
            // ownership changes.
            std::ofstream(maildir / "new" / fmt::format("{:010}.M{}P1.bench", 1700000000 + i, i),
                          std::ios::binary)
                << message;
        }
        core::SpawnOptions chown;
        // The files belong to whoever runs the benchmark until this hands the user's whole folder
        // to the server's account. The message count further down is what decides whether the
        // mailbox can be used.
        chown.argv = {"/bin/chown", "-R", "dovecot:dovecot", maildir.parent_path().string()};
        core::run_process(chown, std::chrono::seconds(60));

        // mkdtemp overwrites the six X's in place, so pattern holds the real folder name
        // afterwards.
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-fetch-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        folder = pattern;
        // The data folder lies inside the temporary one, so removing that one takes the database
        // with it.
        home.emplace(folder / "data");
        home->ensure();
        sessions.emplace(store::open_database(core::AppConfig{}, *home));
        // The first opening indexes the folder: not part of what is timed.
        auto conn = connect();
        conn->open_folder("INBOX");
        ready = conn->search({connectors::SearchItem::key("ALL")}).size() == MESSAGES;
    }
    // The sessions are disposed of before the folder holding their database goes. Both guards
    // cover a constructor that returned early, and the error_code overload reports a failed
    // removal without throwing from a destructor.
    ~Setup() {
        if (sessions)
            sessions->dispose();
        std::error_code ec;
        if (!folder.empty())
            fs::remove_all(folder, ec);
    }

    // Each call makes a new connection, already connected but with no folder open; the caller owns
    // it and must open a folder before searching.
    std::unique_ptr<connectors::ImapConnection> connect() const {
        auto conn = std::make_unique<connectors::ImapConnection>(inbox, password,
                                                                 connectors::client_trusting(ca));
        conn->connect();
        return conn;
    }

    // The lambda hands fetch_inbox connections that trust the test CA, not yet connected, unlike
    // those from connect(). A new checks double each time means nothing it records carries over
    // between passes.
    fetcher::FetchResult fetch() {
        test::FakeEmailChecks checks;
        return fetcher::fetch_inbox(*sessions, *home, inbox, core::Limits{}, password, checks,
                                    [this](const core::InboxConfig& i, const std::string& s) {
                                        return std::make_unique<connectors::ImapConnection>(
                                            i, s, connectors::client_trusting(ca));
                                    });
    }

    // An invariant rate multiplies by the iterations and divides by the total time: three passes
    // of 2 s each give 3 * 1000 / 6 = 500 messages/s. A megabyte here is 1,000,000 bytes.
    void count(benchmark::State& state) const {
        state.counters["messages/s"] = benchmark::Counter(
            static_cast<double>(MESSAGES), benchmark::Counter::kIsIterationInvariantRate);
        state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    }
};

// Built on the first call, which the benchmarks make before their timed loop, so filling the
// mailbox is not measured.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_FetchInboxNew(benchmark::State& state) {
    auto& s = setup();
    if (!s.ready) {
        state.SkipWithError("no mailbox");
        return;
    }
    for (auto _ : state) {
        auto r = s.fetch();
        // A fetch that stopped short would look fast, so it is reported as an error.
        if (r.pdfs_saved != MESSAGES || r.failed)
            state.SkipWithError("not every PDF was saved");
    }
    s.count(state);
}

// Needs BM_FetchInboxNew to have filled the database in the same process; run alone, its first
// pass would meet unknown messages and fail the duplicates check.
void BM_FetchInboxAllKnown(benchmark::State& state) {
    auto& s = setup();
    if (!s.ready) {
        state.SkipWithError("no mailbox");
        return;
    }
    for (auto _ : state) {
        // Back to the start of the folder: every message is looked at and
        // found known by its Message-ID.
        auto session = (*s.sessions)();
        session.execute("UPDATE {mailbox_state} SET {last_uid} = 0");
        // fetch_inbox is given the session factory, not this session, so the reset must be
        // committed to be seen. Both statements are inside the timed loop and count towards the
        // pass.
        session.commit();
        auto r = s.fetch();
        if (r.duplicates != MESSAGES)
            state.SkipWithError("messages were not all known");
    }
    s.count(state);
}

void BM_FetchMessageLoop(benchmark::State& state) {
    auto& s = setup();
    if (!s.ready) {
        state.SkipWithError("no mailbox");
        return;
    }
    for (auto _ : state) {
        // Connecting is part of the timed work, as it is for curl, which starts afresh on each
        // pass.
        auto conn = s.connect();
        conn->open_folder("INBOX");
        auto uids = conn->search({connectors::SearchItem::key("ALL")});
        uint64_t got = 0;
        // Using the fetcher's own constant keeps this loop's batches in step with it; std::min
        // shortens the last batch when the count doesn't divide evenly.
        for (std::size_t at = 0; at < uids.size(); at += fetcher::SUMMARY_BATCH) {
            std::vector<uint32_t> batch(
                uids.begin() + static_cast<std::ptrdiff_t>(at),
                uids.begin() + static_cast<std::ptrdiff_t>(
                                   std::min(uids.size(), at + fetcher::SUMMARY_BATCH)));
            for (const auto& summary : conn->fetch_summaries(batch))
                got += conn->fetch_message(summary.uid, 100u << 20).bytes.size();
        }
        benchmark::DoNotOptimize(got);
    }
    s.count(state);
}

void BM_Curl(benchmark::State& state) {
    auto& s = setup();
    if (!s.ready) {
        state.SkipWithError("no mailbox");
        return;
    }
    for (auto _ : state) {
        core::SpawnOptions curl;
        // Curl expands [1-1000] itself into one transfer per UID. This relies on a new mailbox
        // numbering its messages from 1 without gaps.
        curl.argv = {"/usr/bin/curl",
                     "-s",
                     "--cacert",
                     s.ca,
                     "-u",
                     s.inbox.username + ":" + s.password,
                     fmt::format("imaps://127.0.0.1:{}/INBOX;UID=[1-{}]", s.inbox.port, MESSAGES)};
        curl.discard_stdout = true;
        curl.discard_stderr = true;
        if (!core::run_process(curl, std::chrono::minutes(10)).status.success())
            state.SkipWithError("curl failed");
    }
    s.count(state);
}

// The few header fields a summary brings, read before the download
// decision: alone, and as a message (as they were read before).
const std::string SUMMARY_HEADERS =
    "From: Harbour Supplies <accounts@harbour.example>\r\n"
    "Subject: =?utf-8?q?Invoice_INV-7001_=E2=80=93_October?=\r\n"
    "Message-ID: <invoice-7001@harbour.example>\r\n"
    "Date: Mon, 26 Oct 2026 09:00:00 +0000\r\n\r\n";

void BM_SummaryHeadersAlone(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(core::read_header_fields(SUMMARY_HEADERS));
}

// Builds a whole message from the same text, so the gap to BM_SummaryHeadersAlone is the cost of
// the message around the fields.
void BM_SummaryHeadersAsAMessage(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(core::MimeMessage::parse(SUMMARY_HEADERS).headers().size());
}

// One iteration only, because a second would find every message known and save no PDFs. Real time
// is used since much of the work happens in the server, which this process's CPU time would miss.
BENCHMARK(BM_FetchInboxNew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FetchInboxAllKnown)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FetchMessageLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SummaryHeadersAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SummaryHeadersAsAMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
