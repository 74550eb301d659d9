// Downloading 1,000 messages of about 50 KB from Dovecot over one
// connection: fetch_summaries in batches of 50 and fetch_message for each,
// beside curl fetching each message by UID over one connection and
// `openssl s_client` fed one pipelined UID FETCH of every body (the wire's
// ceiling). Counters: messages per second and megabytes per second.
//
// Needs a Dovecot from scripts/services/dovecot.sh, as root:
//   source scripts/services/dovecot.sh
//   export SERVICE_DIR=$(mktemp -d); chmod 755 $SERVICE_DIR; dovecot_start
//   build/bench/bench/bench_imap; dovecot_stop

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "connectors/imap.hpp"
#include "core/base64.hpp"
#include "core/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// Times three clients downloading the same messages from one mailbox: the project's own
// connection, curl and openssl. The first call to mailbox() writes the messages into a new user's
// maildir, changes their owner and sets ready once the server lists them all; each benchmark skips
// if that failed. Passes leave the mailbox's contents in place, so they can repeat in any order.
// Each pass starts its own connection or process inside the timed loop, so that start-up cost is
// in every figure.
constexpr int MESSAGES = 1000;
// 36,864 bytes become 49,152 base64 characters, and 50,446 bytes with the ends of 647 lines.
constexpr std::size_t BODY_BYTES = 36 * 1024;  // about 50 KB once in base64
constexpr std::size_t BATCH = 50;

// Callers need only test for empty(), since an unset variable reads the same as an empty one.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Describes the one test user's mailbox. Port, password, CA and user are what all three clients
// log in with; none of them is usable unless ready is true.
struct Mailbox {
    int port = 0;
    std::string password, ca, user;
    uint64_t bytes = 0;  // of every message together
    bool ready = false;

    Mailbox() {
        std::string config = env("CORVANE_TEST_IMAP_CONFIG");
        if (config.empty() || env("CORVANE_TEST_IMAP_TLS_PORT").empty()) {
            fmt::print(stderr,
                       "bench_imap: start Dovecot first (see the top of bench/bench_imap.cpp)\n");
            return;
        }
        port = std::stoi(env("CORVANE_TEST_IMAP_TLS_PORT"));
        password = env("CORVANE_TEST_IMAP_PASSWORD");
        ca = env("CORVANE_TEST_IMAP_CA");
        // The process id gives each run its own user, so the message count below isn't thrown off
        // by mail from other runs.
        user = fmt::format("bench{}", ::getpid());
        // Written straight into the user's maildir: far quicker than a
        // thousand `doveadm save` runs, and Dovecot indexes them on sight.
        fs::path home = fs::path(config).parent_path() / "homes" / user;
        // Messages go in new, where a maildir holds undelivered-to-client mail; cur and tmp
        // complete the layout.
        fs::path fresh = home / "Maildir" / "new";
        fs::create_directories(fresh);
        fs::create_directories(home / "Maildir" / "cur");
        fs::create_directories(home / "Maildir" / "tmp");
        std::mt19937 random(11);
        // One buffer is refilled for each message. The generator carries on from where it stopped,
        // so the bodies differ from each other yet repeat from run to run.
        std::string blob(BODY_BYTES, '\0');
        for (int i = 1; i <= MESSAGES; ++i) {
            for (auto& c : blob)
                c = static_cast<char>(random());
            std::string encoded = core::base64::encode(blob);
            std::string lines;
            // Each line, the last included, ends in CRLF, which the closing boundary needs in
            // order to start a line.
            for (std::size_t at = 0; at < encoded.size(); at += 76)
                lines += encoded.substr(at, 76) + "\r\n";
            std::string message = fmt::format(
                "From: Supplier <billing@supplier.example>\r\nSubject: Invoice {}\r\n"
                "Message-ID: <{}@supplier.example>\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\n"
                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                "--b\r\nContent-Type: text/plain\r\n\r\nPlease find the invoice.\r\n"
                "--b\r\nContent-Type: application/pdf; name=\"inv.pdf\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n{}--b--\r\n",
                i, i, lines);
            // Counts the message as written, headers and base64 included, so MB/s measures bytes
            // sent rather than decoded PDF.
            bytes += message.size();
            std::ofstream(fresh / fmt::format("{:010}.M{}P1.bench", 1700000000 + i, i),
                          std::ios::binary)
                << message;
        }
        core::SpawnOptions chown;
        // Covers the user's whole folder, not just new, because the server also has to write its
        // own index files there.
        chown.argv = {"/bin/chown", "-R", "dovecot:dovecot", home.string()};
        core::run_process(chown, std::chrono::seconds(60));
        // The first reading indexes the folder: not part of what is timed.
        auto conn = connect();
        conn->open_folder("INBOX");
        // Set last, after a real search over the connection, so true means that writing,
        // ownership, login and listing all worked.
        ready = conn->search({connectors::SearchItem::key("ALL")}).size() == MESSAGES;
        if (!ready)
            fmt::print(stderr, "bench_imap: the mailbox was not filled\n");
    }

    // Returns a connected connection owned by the caller, with no folder open. It is const so
    // benchmarks can call it on the shared mailbox.
    std::unique_ptr<connectors::ImapConnection> connect() const {
        core::InboxConfig inbox;
        inbox.name = "bench";
        inbox.host = "127.0.0.1";
        inbox.port = port;
        inbox.username = user;
        auto conn = std::make_unique<connectors::ImapConnection>(inbox, password,
                                                                 connectors::client_trusting(ca));
        conn->connect();
        return conn;
    }

    void count(benchmark::State& state) const {
        // Both counters scale by iterations over total time, so three passes give the rate of an
        // average pass, not of the sum.
        state.counters["messages/s"] = benchmark::Counter(
            static_cast<double>(MESSAGES), benchmark::Counter::kIsIterationInvariantRate);
        state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    }
};

// The static is built once, before the first timed loop, and shared read-only after that.
const Mailbox& mailbox() {
    static Mailbox box;
    return box;
}

void BM_FetchMessageLoop(benchmark::State& state) {
    const auto& box = mailbox();
    if (!box.ready) {
        state.SkipWithError("no mailbox");
        return;
    }
    for (auto _ : state) {
        auto conn = box.connect();
        conn->open_folder("INBOX");
        auto uids = conn->search({connectors::SearchItem::key("ALL")});
        uint64_t got = 0;
        for (std::size_t at = 0; at < uids.size(); at += BATCH) {
            // Copies one slice of UIDs: with 1,000 of them the last starts at 950 and ends at
            // min(1000, 1000). std::min matters when the count isn't a multiple of 50.
            std::vector<uint32_t> batch(uids.begin() + at,
                                        uids.begin() + std::min(uids.size(), at + BATCH));
            for (const auto& summary : conn->fetch_summaries(batch))
                got += conn->fetch_message(summary.uid, 100u << 20).bytes.size();
        }
        benchmark::DoNotOptimize(got);
        // Closing inside the loop puts the end of the connection in the measured time too.
        conn->close();
    }
    box.count(state);
}

void BM_Curl(benchmark::State& state) {
    const auto& box = mailbox();
    if (!box.ready) {
        state.SkipWithError("no mailbox");
        return;
    }
    for (auto _ : state) {
        core::SpawnOptions curl;
        // The UID range is expanded by curl, one transfer per UID, and assumes the fresh mailbox
        // numbered its messages 1 to 1000.
        curl.argv = {"/usr/bin/curl",
                     "-s",
                     "--cacert",
                     box.ca,
                     "-u",
                     box.user + ":" + box.password,
                     fmt::format("imaps://127.0.0.1:{}/INBOX;UID=[1-{}]", box.port, MESSAGES)};
        curl.discard_stdout = true;
        curl.discard_stderr = true;
        auto result = core::run_process(curl, std::chrono::minutes(10));
        if (!result.status.success())
            state.SkipWithError("curl failed");
    }
    box.count(state);
}

// Makes an IMAP quoted string by putting a backslash before quotes and backslashes: a"b becomes
// "a\"b". Line breaks pass through unchanged, so the text must not contain them.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

void BM_OpensslPipelined(benchmark::State& state) {
    const auto& box = mailbox();
    if (!box.ready) {
        state.SkipWithError("no mailbox");
        return;
    }
    // All four commands go out without waiting for replies. EXAMINE opens the folder read-only and
    // BODY.PEEK leaves the seen flag alone, so each pass meets the same mailbox. LOGOUT makes the
    // server close the connection, which ends openssl.
    std::string script = fmt::format(
        "a LOGIN {} {}\r\nb EXAMINE INBOX\r\nc UID FETCH 1:{} BODY.PEEK[]\r\n"
        "d LOGOUT\r\n",
        box.user, quoted(box.password), MESSAGES);
    for (auto _ : state) {
        core::SpawnOptions openssl;
        // -quiet also stops s_client from quitting at the end of its input; without it the
        // connection could close before the bodies arrived.
        openssl.argv = {"/usr/bin/openssl",
                        "s_client",
                        "-quiet",
                        "-CAfile",
                        box.ca,
                        "-connect",
                        fmt::format("127.0.0.1:{}", box.port)};
        openssl.pipe_stdin = true;
        openssl.discard_stdout = true;
        openssl.discard_stderr = true;
        auto result = core::run_process(openssl, std::chrono::minutes(10), script);
        benchmark::DoNotOptimize(result);
    }
    box.count(state);
}

// Real time matters here because curl and openssl do their work in child processes, outside this
// process's own CPU time.
BENCHMARK(BM_FetchMessageLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OpensslPipelined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
