// Ctrl+C in the console program: an interrupted command ends with the abort
// message and 1, leaves no worker behind, and the next start marks its run
// interrupted.
#include "core/interrupt.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <fstream>
#include <thread>

#include "cli/console_process.hpp"
#include "cli/temporary_client.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "core/words.hpp"
#include "fetcher/folder_import.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A /proc file's text; empty when the process is gone (reading the file of
// one that ended after it was opened fails, and the stream throws for it).
std::string proc_text(const fs::path& path) {
    try {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    } catch (const std::exception&) {
        return {};
    }
}

// The process ids whose parent is `parent`.
std::vector<int> children_of(int parent) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string text = proc_text(entry.path() / "stat");
        auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            found.push_back(std::stoi(name));
    }
    return found;
}

bool alive(int pid) {
    std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return close != std::string::npos && text[close + 2] != 'Z';
}

// Six pages that are pictures of text, so each takes Tesseract a while.
void picture_pdf(const fs::path& path, const std::string& number) {
    PdfBuilder pdf;
    for (int i = 0; i < 6; ++i)
        pdf.page().image(
            0, 0, 595, 842,
            text_picture({{72, 120, "Invoice number " + number + std::to_string(i), 16},
                          {72, 200, "Total due 120.00 payable in thirty days", 16}},
                         595, 842, 150));
    pdf.save(path);
    // Settled, so a folder scan takes it at once.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::minutes(5));
}

// The first worker `parent` starts, waited for up to 10 seconds (0: none).
int first_worker(int parent) {
    for (int i = 0; i < 400; ++i) {
        std::vector<int> workers = children_of(parent);
        if (!workers.empty())
            return workers.front();
        std::this_thread::sleep_for(25ms);
    }
    return 0;
}

TEST(Interrupt, TheFlagIsMetAtCheckPoints) {
    core::interrupt::clear();
    EXPECT_NO_THROW(core::interrupt::check());
    core::interrupt::raise_for_test();
    EXPECT_TRUE(core::interrupt::requested());
    EXPECT_THROW(core::interrupt::check(), core::interrupt::Interrupted);
    core::interrupt::clear();
    EXPECT_FALSE(core::interrupt::requested());
}

TEST(InterruptParse, CtrlCMidPassEndsWithOneAndLeavesNoWorker) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    core::Home home(corvane.home());
    home.ensure();
    fs::path scans = dir.path() / "scans";
    fs::create_directories(scans);
    picture_pdf(scans / "scan.pdf", "44");
    {
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        fetcher::ImportResult imported =
            fetcher::import_files(sessions, home, core::Limits{}, {scans / "scan.pdf"});
        ASSERT_EQ(imported.imported, 1) << ::testing::PrintToString(imported.lines);
        sessions.dispose();
    }

    // The command's own temporary folder, where its worker's scratch lies.
    const fs::path temporary = dir.path() / "tmp";
    fs::create_directories(temporary);
    corvane.env()["TMPDIR"] = temporary.string();

    ConsoleProcess::Running parse = corvane.start({"parse"});
    const std::vector<int> workers{first_worker(parse.pid())};
    ASSERT_NE(workers.front(), 0) << "no worker was started";
    std::this_thread::sleep_for(300ms);
    parse.send_signal(SIGINT);
    ConsoleResult r = parse.finish();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("Aborted!\n"), std::string::npos) << r.err;
    for (int i = 0; i < 100 && alive(workers.front()); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(workers.front())) << "the worker outlived the command";
    // Nor did its scratch folder, with the page picture its OCR was reading.
    std::string left;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temporary))
        left += entry.path().lexically_relative(temporary).string() + " ";
    EXPECT_EQ(left, "");

    // A Ctrl+C met between files finishes the record as interrupted; one met
    // inside the scan's reading outlasts the grace and leaves it running, and
    // the next start of a run marks it. Which one comes depends on the load.
    store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
    auto before = store::runs::latest(sessions);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->status == store::RunStatus::running ||
                before->status == store::RunStatus::interrupted)
        << core::word(before->status);
    ConsoleResult again = corvane.run({"parse", "--limit", "1"}, {}, 300s);
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(store::runs::get(sessions, before->id)->status, store::RunStatus::interrupted);
    sessions.dispose();
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

TEST(InterruptWatch, CtrlCStopsWatchingWithZero) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    fs::path watched = dir.path() / "watched";
    fs::create_directories(watched);
    fs::create_directories(corvane.home());
    std::ofstream(corvane.home() / "config.toml")
        << "[[watch_folders]]\nname = \"scans\"\npath = \"" << watched.string() << "\"\n";
    ConsoleProcess::Running watch = corvane.start({"watch"});
    ASSERT_TRUE(watch.wait_for_output("Watching 1 folder(s). Press Ctrl+C to stop.\n", 60s));
    std::this_thread::sleep_for(500ms);
    watch.send_signal(SIGINT);
    ConsoleResult r = watch.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - 18), "Stopped watching.\n") << r.out;
}

TEST(InterruptPrompt, CtrlCAtAHiddenQuestionPutsTheEchoBack) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    ConsoleProcess::TerminalRun run = corvane.run_on_terminal(
        {"inspect", "--ask-password", "/dev/null"}, {}, std::string("Password: "));
    // /dev/null is refused before any question; a real PDF is asked about.
    EXPECT_EQ(run.result.code, 2);
    PdfBuilder()
        .page()
        .text(72, 100, "Locked")
        .save(dir.path() / "locked.pdf", Encryption{"open-sesame", "owner"});
    run =
        corvane.run_on_terminal({"inspect", "--ask-password", (dir.path() / "locked.pdf").string()},
                                {}, std::string("Password: "));
    EXPECT_EQ(run.result.code, 1) << run.result.out;
    EXPECT_NE(run.result.out.find("Aborted!"), std::string::npos) << run.result.out;
    EXPECT_TRUE(run.echo_after) << "the terminal was left without echo";

    // Answered, the password is never echoed and opens the file.
    run =
        corvane.run_on_terminal({"inspect", "--ask-password", (dir.path() / "locked.pdf").string()},
                                {{"Password: ", "open-sesame"}});
    EXPECT_EQ(run.result.code, 0) << run.result.out;
    EXPECT_EQ(run.result.out.find("open-sesame"), std::string::npos) << run.result.out;
    EXPECT_NE(run.result.out.find("Locked"), std::string::npos) << run.result.out;
    EXPECT_TRUE(run.echo_after);
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// How many rows `sql` counts in the client's database now.
int64_t count_now(const TemporaryClient& client, const std::string& sql) {
    core::keychain::ScopeGuard scope{client.scope()};
    store::SessionFactory sessions =
        store::open_database(core::AppConfig{}, core::Home(client.home()));
    int64_t n = 0;
    {
        store::Session session = sessions.reading();
        n = session.query_one(sql)->get<int64_t>(0);
    }
    sessions.dispose();
    return n;
}

// Ctrl+C between two files of a run, once while reading and once while
// extracting: the run's record is finished as interrupted with what it had
// done, which no later run counts again as new.
TEST(InterruptRun, CtrlCFinishesTheRecordWithWhatWasDone) {
    if (no_secret_service())
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    TemporaryClient client(corvane.home(), "Interrupt Test");
    const core::Home home(client.home());
    fs::path pdfs = dir.path() / "pdfs";
    fs::create_directories(pdfs);
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back(pdfs / ("invoice-" + std::to_string(i) + ".pdf"));
        PdfBuilder()
            .page()
            .text(72, 80, "Acme Supplies Ltd")
            .text(360, 140, "Invoice number: INV-" + std::to_string(5000 + i))
            .text(360, 158, "Invoice date: 12/10/2026")
            .text(300, 356, "Total due")
            .text(420, 356, std::to_string(100 + i) + ".00")
            .save(files.back());
    }
    {
        core::keychain::ScopeGuard scope{client.scope()};
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        ASSERT_EQ(fetcher::import_files(sessions, home, core::Limits{}, files).imported, 40);
        sessions.dispose();
    }
    const std::string read = "SELECT COUNT(*) FROM {attachments} WHERE {parsed_at} IS NOT NULL";
    const std::string extracted = "SELECT COUNT(*) FROM {extractions}";
    const std::string values =
        "SELECT COUNT(*) FROM {fields} WHERE {value} IS NOT NULL AND {value} <> ''";

    struct Stage {
        const char* doing;
        const std::string& waits_for;  // Ctrl+C once this counts 3
    };
    int64_t read_before = 0;
    int64_t values_before = 0;
    for (const Stage& stage : {Stage{"reading", read}, Stage{"extracting", extracted}}) {
        ConsoleProcess::Running run = corvane.start({"run"});
        int64_t seen = 0;
        for (int i = 0; i < 2000 && seen < 3; ++i) {
            std::this_thread::sleep_for(10ms);
            seen = count_now(client, stage.waits_for);
        }
        ASSERT_GE(seen, 3) << stage.doing;
        run.send_signal(SIGINT);
        ConsoleResult r = run.finish();
        EXPECT_EQ(r.code, 1) << stage.doing << ": " << r.err;
        EXPECT_NE(r.err.find("Aborted!\n"), std::string::npos) << r.err;

        const int64_t read_now = count_now(client, read);
        const int64_t values_now = count_now(client, values);
        ASSERT_LT(count_now(client, extracted), 40) << stage.doing << ": the run ended first";
        core::keychain::ScopeGuard scope{client.scope()};
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        const std::optional<store::Run> last = store::runs::latest(sessions);
        sessions.dispose();
        ASSERT_TRUE(last);
        EXPECT_EQ(last->status, store::RunStatus::interrupted) << stage.doing;
        EXPECT_TRUE(last->finished_at) << stage.doing;
        EXPECT_EQ(last->pdfs_processed, read_now - read_before) << stage.doing;
        EXPECT_EQ(last->fields_extracted, values_now - values_before) << stage.doing;
        read_before = read_now;
        values_before = values_now;
    }
    EXPECT_GT(values_before, 0) << "nothing was extracted before Ctrl+C";
}

// The first Ctrl+C lets the run in hand finish and ends the schedule with
// 0; a second one ends it at once with 1, leaving no worker behind.
TEST(InterruptSchedule, CtrlCLetsTheRunFinishAndASecondEndsAtOnce) {
    if (no_secret_service())
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    TemporaryClient client(corvane.home(), "Schedule Test");
    fs::path scans = dir.path() / "scans";
    fs::create_directories(scans);
    core::AppConfig config;
    config.watch_folders.push_back({"scans", scans.string()});
    core::config::save(config, client.home() / "config.toml");
    picture_pdf(scans / "first.pdf", "51");

    ConsoleProcess::Running schedule = corvane.start({"schedule", "--every", "5"});
    int worker = first_worker(schedule.pid());
    ASSERT_NE(worker, 0) << "no worker was started";
    schedule.send_signal(SIGINT);
    ConsoleResult r = schedule.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string stopping = "Stopping. A run already going is allowed to finish.\n";
    const std::size_t at = r.out.find(stopping);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  PDFs read:         1\n", at), std::string::npos)
        << "the run in hand did not finish:\n"
        << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "Stopped.\n") << r.out;
    EXPECT_FALSE(alive(worker));
    {
        core::keychain::ScopeGuard scope{client.scope()};
        store::SessionFactory sessions =
            store::open_database(core::AppConfig{}, core::Home(client.home()));
        EXPECT_EQ(store::runs::latest(sessions)->status, store::RunStatus::ok);
        sessions.dispose();
    }

    picture_pdf(scans / "second.pdf", "52");
    ConsoleProcess::Running again = corvane.start({"schedule", "--every", "5"});
    worker = first_worker(again.pid());
    if (worker == 0) {
        again.send_signal(SIGKILL);
        ConsoleResult said = again.finish();
        FAIL() << "no worker was started:\n" << said.out << said.err;
    }
    again.send_signal(SIGINT);
    ASSERT_TRUE(again.wait_for_output(stopping, 10s)) << again.out();
    again.send_signal(SIGINT);
    r = again.finish(10s);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("Aborted!\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Run 2 finished"), std::string::npos) << r.out;
    for (int i = 0; i < 100 && alive(worker); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(worker)) << "the worker outlived the command";
}

}  // namespace
}  // namespace corvane::test
