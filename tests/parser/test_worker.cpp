/*
 * Drives ParserWorker against real child processes and checks what the parent makes of a reply, a
 * silence, a death or a refusal. Many tests name a routine for the child to run and pass its
 * instructions in the job's path: a progress list, a page count with a sleep, a fault, or a whole
 * reply. They then look at the answer, the error text and whether child_pid() still holds a child.
 * ask() gives the raw answer, parse() and draw() turn the same exchange into outcomes, and
 * checked_draw() and checked_parse() are also fed replies without any child. The child is state
 * shared by the jobs of one worker, so their order within a test matters.
 */
#include "parser/worker.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_hooks.hpp"

namespace corvane::parser {
namespace {

using core::json::Json;
using Clock = std::chrono::steady_clock;
using test::worker_test_memory_mb;

constexpr double ROOMY = 30.0;  // seconds: never reached by a child that answers

// The routine is named twice, for parse jobs and for draw jobs, so a test reaches the same
// behaviour through ask(), parse() or draw(). Tests that need the two to differ build the worker
// themselves.
ParserWorker worker(const std::string& behaviour, double page_timeout = ROOMY) {
    return ParserWorker(WorkerLimits(page_timeout, worker_test_memory_mb()), behaviour, behaviour);
}

// The path need not be a file: test routines take it as their instructions. Callers that change
// max_pages must pass the same number as the last argument of ask(), as every test here does.
Json parse_job(const std::string& path, int max_pages = 3) {
    return Json{
        {"path", path},           {"sha256", std::string(64, 'a')}, {"passwords", Json::array()},
        {"max_pages", max_pages}, {"tesseract_path", nullptr},      {"ocr_language", "eng"},
        {"ocr_timeout", 5.0}};
}

// Why a job got no answer, as the outcomes take it.
struct NoReply {
    bool timed_out = false;
    std::string error;
};

// An answered job gives a text that no test expects as an error, so a test waiting for a failure
// shows plainly that the job succeeded instead.
NoReply no_reply(const Answer& answer) {
    if (answer)
        return {false, "(the job was answered)"};
    return {answer.error().code == std::errc::timed_out, answer.error().context};
}

// Reads the state from /proc, so it works on Linux only. A process that has gone has no stat file,
// and the failed read counts as not alive.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The state follows the name in brackets; a zombie has ended.
    auto close = line.rfind(')');
    // The last bracket is searched for because the name may itself hold brackets. In "42
    // (corvane-parser) Z 1" it is at index 18, a space follows, and the state letter at index 20
    // is Z, so the process counts as ended. The size check keeps a shortened line from being read
    // past its end.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// ---- progress ----

TEST(WorkerProgress, NewPagesWithinTheAllowanceKeepTheJobAlive) {
    struct Case {
        const char* progress;
        bool accepted;
    };
    // An empty list is accepted, since a job may finish without reporting a page, and so is a list
    // that starts at 2: pages may be left out but not repeated.
    const Case cases[] = {
        {"[1,2,3]", true},    {"[]", true},
        {"[2,3]", true},      {"[1,2,2]", false},  // a page reported twice
        {"[0]", false},                            // pages count from 1
        {"[1,2,3,4]", false},                      // beyond max_pages 3
        {"[1.0]", false},                          // not an integer
        {"[true]", false},                         // true is not an integer
        {"[\"1\"]", false},                        // text
    };
    // One worker serves all the cases. A refused list costs it its child, so the next ask() also
    // shows that a new child is started without further help.
    ParserWorker w = worker("bad_progress");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        Answer answer = w.ask("parse", parse_job(c.progress), 3);
        if (c.accepted) {
            // Must stop the test here, because value() below may only be read from an answer that
            // exists.
            ASSERT_TRUE(answer.has_value()) << no_reply(answer).error;
            EXPECT_EQ(answer.value()["status"], "parsed");
            EXPECT_TRUE(w.child_pid());
        } else {
            // The limit is 30 seconds, so a refusal has to come from the check of the message
            // itself and not from waiting.
            EXPECT_FALSE(no_reply(answer).timed_out);
            EXPECT_EQ(no_reply(answer).error, BAD_REPLY);
            EXPECT_FALSE(w.child_pid());
        }
    }
}

TEST(WorkerProgress, ADrawJobMayReportNoProgressAtAll) {
    ParserWorker w = worker("bad_progress");
    // The list [1] would be fine for a parse job; for a draw job the first progress message is
    // already a bad reply and ends the child.
    DrawOutcome refused = w.draw(DrawRequest("[1]", 1));
    EXPECT_EQ(refused.status, DRAW_FAILED);
    EXPECT_EQ(refused.error, BAD_REPLY);
    EXPECT_FALSE(w.child_pid());

    DrawOutcome drawn = w.draw(DrawRequest("[]", 1));
    EXPECT_EQ(drawn.status, DRAW_DRAWN);
    ASSERT_TRUE(drawn.png);
    // A PNG file starts with the byte 0x89 and then the letters PNG, hence the comparison from
    // offset 1.
    EXPECT_EQ(drawn.png->substr(1, 3), "PNG");
}

TEST(WorkerProgress, EachPageGetsTheWholeTimeLimit) {
    // Four pages of 0.4 s each outlast a 1 s limit together, never alone.
    ParserWorker w = worker("sleep_per_page", 1.0);
    // The sleeps add up to 1.6 s, so one limit over the whole job would end it after 1 s. It
    // passes only because the count starts afresh with each finished page, and each gap is 0.4 s.
    Answer answer = w.ask("parse", parse_job(test::sleep_path(4, 400), 4), 4);
    ASSERT_TRUE(answer.has_value()) << no_reply(answer).error;
    EXPECT_EQ(answer.value()["page_count"], 4);
}

// ---- time-outs ----

TEST(WorkerTimeouts, SentencesGiveTheLimitInWholeSeconds) {
    // The parse sentence speaks of any page, as the limit restarts with each one, while the draw
    // sentence speaks of the single page asked for. The fraction is dropped: 90.4 reads as 90.
    EXPECT_EQ(timeout_sentence("parse", 60.0),
              "Reading stopped: no page was finished within 60 seconds.");
    EXPECT_EQ(timeout_sentence("draw", 60.0),
              "Drawing stopped: the page was not finished within 60 seconds.");
    EXPECT_EQ(timeout_sentence("parse", 90.4),
              "Reading stopped: no page was finished within 90 seconds.");
}

TEST(WorkerTimeouts, ASlowPageKillsTheChild) {
    ParserWorker w = worker("sleep_per_page", 1.0);
    // A single page of 3 s against a limit of 1 s: no progress arrives in time, and the child is
    // killed instead of being left to finish.
    Answer answer = w.ask("parse", parse_job(test::sleep_path(1, 3000), 1), 1);
    EXPECT_TRUE(no_reply(answer).timed_out);
    EXPECT_EQ(no_reply(answer).error, "Reading stopped: no page was finished within 1 seconds.");
    EXPECT_FALSE(w.child_pid());

    // The draw side needs a worker of its own with a routine that never answers. Its time-out is a
    // status of the outcome, separate from DRAW_FAILED.
    ParserWorker d = worker("hang", 1.0);
    DrawOutcome drawn = d.draw(DrawRequest("a.pdf", 1));
    EXPECT_EQ(drawn.status, DRAW_TIMED_OUT);
    EXPECT_EQ(drawn.error, "Drawing stopped: the page was not finished within 1 seconds.");
}

TEST(WorkerTimeouts, AFrameStartedAndNeverFinishedIsEndedByTheWatchdog) {
    ParserWorker w = worker("half_frame", 1.0);
    const auto start = Clock::now();
    Answer answer = w.ask("parse", parse_job("x"), 3);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(no_reply(answer).timed_out);
    EXPECT_EQ(no_reply(answer).error, "Reading stopped: no page was finished within 1 seconds.");
    // The lower bound sits 100 ms under the 1 s limit to allow for timer slack, and shows that the
    // child was given its time. The upper bound is wide for a busy machine, yet fails if the read
    // waits on the unfinished frame far beyond the limit.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(w.child_pid());
}

TEST(WorkerTimeouts, TheWatchdogCountsFromTheFrameItWatches) {
    // Two pages 0.7 s apart, then a frame that never ends: the watchdog,
    // armed for each page in turn, ends it a whole limit after it began.
    ParserWorker w = worker("half_frame", 1.0);
    const auto start = Clock::now();
    Answer answer = w.ask("parse", parse_job(test::sleep_path(2, 700), 3), 3);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(no_reply(answer).timed_out);
    // Two pages take 1.4 s and the unfinished frame then gets its whole 1 s, 2.4 s in all, less
    // 100 ms of slack. A watchdog counting from the start of the job would fire at 1 s, and one
    // counting from the first page at 1.7 s.
    EXPECT_GE(took, std::chrono::milliseconds(2300));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(w.child_pid());
}

// ---- messages the parent refuses ----

TEST(WorkerMessages, UnreadableOrIllFormedMessagesKillTheChild) {
    ParserWorker w = worker("malformed_frames");
    // These faults are in the message as a whole, before its content is looked at. After one of
    // them the stream cannot be relied on, so the child goes, unlike a well-formed result with a
    // bad field, which keeps its child.
    for (const char* fault :
         {"not_utf8", "not_json", "too_deep", "not_array", "one_element", "number_first"}) {
        SCOPED_TRACE(fault);
        Answer answer = w.ask("parse", parse_job(fault), 3);
        EXPECT_FALSE(no_reply(answer).timed_out);
        EXPECT_EQ(no_reply(answer).error, BAD_REPLY);
        EXPECT_FALSE(w.child_pid());
    }
}

TEST(WorkerMessages, AFrameOverTheCeilingIsAPipeFailure) {
    ParserWorker w = worker("oversized_header");
    Answer answer = w.ask("parse", parse_job("x"), 3);
    EXPECT_FALSE(no_reply(answer).timed_out);
    // A negative exit code is the number of the signal that ended the child, here 9 for SIGKILL.
    // The size in the header is refused before the body is read, so this reads as a broken pipe
    // and not as BAD_REPLY.
    EXPECT_EQ(no_reply(answer).error, "The parser stopped unexpectedly (exit code -9).");
    EXPECT_FALSE(w.child_pid());
}

TEST(WorkerMessages, AChildThatDiesGivesItsExitStatus) {
    ParserWorker w = worker("abort");
    DrawOutcome drawn = w.draw(DrawRequest("a.pdf", 1));
    EXPECT_EQ(drawn.status, DRAW_FAILED);
    // Signal 6 is SIGABRT, which the child raised itself; the parent reports the status it
    // collected.
    EXPECT_EQ(drawn.error, "The parser stopped unexpectedly (exit code -6).");
}

TEST(WorkerMessages, AnErrorKeepsItsFirst2000Characters) {
    ParserWorker w = worker("long_error");
    Answer answer = w.ask("parse", parse_job("5000"), 3);
    // Binding the reference to a member of the returned temporary keeps the whole NoReply alive
    // until the test ends.
    const std::string& error = no_reply(answer).error;
    std::string expected;
    // The cut counts characters, not bytes. The accented letter takes two bytes in UTF-8, so 1000
    // of them and 1000 letters x make 2000 characters in 3000 bytes; a cut at 2000 bytes would
    // give a shorter text.
    for (int i = 0; i < 2000; ++i)
        expected += i % 2 == 0 ? "\xc3\xa9" : "x";
    EXPECT_EQ(error, expected);
    EXPECT_FALSE(w.child_pid());
}

TEST(WorkerMessages, TheChildScrubsRequestPasswordsFromItsFailures) {
    ParserWorker w = worker("throw");
    Json job = parse_job("x");
    // Both passwords occur in the failure text, but only the long one is replaced. The one-letter
    // password stays as it is, as the expected sentence shows.
    job["passwords"] = Json::array({"correct-horse-7", "x"});
    Answer answer = w.ask("parse", job, 3);
    EXPECT_EQ(no_reply(answer).error,
              "The parser failed: runtime_error: could not use [redacted] x");
}

TEST(WorkerMessages, TheParentScrubsKnownSecretsBeforeKeepingAText) {
    core::logging::register_secret("known-to-the-parent");
    EXPECT_EQ(child_error_text("a known-to-the-parent b"), "a [redacted] b");
    // Scrubbed first, so a cut never leaves half a secret.
    std::string text = std::string(1980, 'x') + " known-to-the-parent";
    EXPECT_EQ(child_error_text(text), std::string(1980, 'x') + " [redacted]");
}

// ---- starting, reaching, closing ----

TEST(WorkerLifecycle, AfterAKillTheNextJobStartsANewChild) {
    ParserWorker w = worker("sleep_per_page", 1.0);
    // The path gives the number of pages and the milliseconds for each: "1 0" answers at once,
    // while "1 3000" below outlasts the limit of 1 s.
    ASSERT_TRUE(w.ask("parse", parse_job("1 0"), 3).has_value());
    const int first = *w.child_pid();
    ASSERT_TRUE(w.ask("parse", parse_job("1 0"), 3).has_value());
    EXPECT_EQ(*w.child_pid(), first);  // kept between jobs

    EXPECT_TRUE(no_reply(w.ask("parse", parse_job("1 3000"), 3)).timed_out);
    // Checks the process itself and not just the worker's record of it: a killed child must be
    // gone from the system, or at most a zombie, by the time ask() returns.
    EXPECT_FALSE(alive(first));
    ASSERT_TRUE(w.ask("parse", parse_job("2 0"), 3).has_value());
    EXPECT_NE(*w.child_pid(), first);
}

// Builds the request that parse() and send_parse() take, where parse_job() builds the raw job for
// ask(). The limit of 3 pages covers the page counts used with it.
ParseRequest sleeping(int pages, int milliseconds) {
    ParseRequest request;
    request.path = test::sleep_path(pages, milliseconds);
    request.sha256 = std::string(64, 'a');
    request.max_pages = 3;
    return request;
}

TEST(WorkerAhead, AJobSentAheadIsReadWhileTheCallerWorks) {
    ParserWorker w = worker("sleep_per_page");
    const ParseRequest request = sleeping(2, 300);
    w.send_parse(request);
    // The job takes 600 ms once it runs; waiting twice that leaves another 600 ms for the child to
    // start, so the reply should be ready before parse() is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto start = Clock::now();
    // Passing an equal request is what lets parse() take the reply already under way. A different
    // request would discard it together with the child.
    const ParseOutcome outcome = w.parse(request);
    EXPECT_LT(Clock::now() - start,
              std::chrono::milliseconds(500));  // not the 600 ms of a job sent now
    EXPECT_EQ(outcome.status, "parsed");
    EXPECT_EQ(outcome.page_count, 2);

    // Kept, and then asked as usual.
    const int child = *w.child_pid();
    EXPECT_EQ(w.parse(sleeping(1, 0)).page_count, 1);
    EXPECT_EQ(*w.child_pid(), child);
}

TEST(WorkerAhead, AJobNobodyAsksForGoesWithItsChild) {
    // Its reply must never be taken for another job's.
    ParserWorker w = worker("sleep_per_page");
    w.send_parse(sleeping(3, 0));
    const int child = *w.child_pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // answered meanwhile
    // The request differs from the one sent ahead, so the waiting three-page reply may not be
    // used. The worker drops the child that holds it and asks a new one, which gives the count of
    // 1.
    EXPECT_EQ(w.parse(sleeping(1, 0)).page_count, 1);
    EXPECT_NE(*w.child_pid(), child);
    EXPECT_FALSE(alive(child));

    w.send_parse(sleeping(3, 0));
    const int second = *w.child_pid();
    // A draw job has the same effect as a different parse request: the unread parse reply goes
    // with its child.
    EXPECT_EQ(w.draw(DrawRequest("a.pdf", 1)).status, DRAW_DRAWN);
    EXPECT_NE(*w.child_pid(), second);
}

TEST(WorkerAhead, ARequestWithPasswordsIsNeverSentAhead) {
    ParserWorker w = worker("sleep_per_page");
    ParseRequest request = sleeping(1, 0);
    request.passwords = {"secret"};
    // Returns without starting a child, which the empty child_pid() shows. The later parse() then
    // sends the whole job itself, passwords included.
    w.send_parse(request);
    EXPECT_FALSE(w.child_pid());
    EXPECT_EQ(w.parse(request).page_count, 1);
}

TEST(WorkerAhead, AJobThatCouldNotBeSentIsAnsweredWithWhy) {
    ParserWorker w(WorkerLimits(ROOMY, worker_test_memory_mb()), "no_such_routine", "hang");
    const ParseRequest request = sleeping(1, 0);
    // The failure is not reported at this point; the worker holds it until parse() asks for this
    // job, so callers need to look for errors in one place only.
    w.send_parse(request);
    const ParseOutcome outcome = w.parse(request);
    EXPECT_EQ(outcome.status, "parse_failed");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the reason after it open.
    EXPECT_EQ(outcome.error.value_or("").rfind("The parser could not be started", 0), 0u)
        << outcome.error.value_or("");
}

TEST(WorkerLifecycle, AChildWhoseRoutineIsUnknownNeverStarts) {
    ParserWorker w(WorkerLimits(ROOMY, worker_test_memory_mb()), "no_such_routine", "hang");
    // Only the first routine name is unknown, and the draw job fails all the same: the child ends
    // with code 3 before it takes any job.
    DrawOutcome drawn = w.draw(DrawRequest("a.pdf", 1));
    EXPECT_EQ(drawn.status, DRAW_FAILED);
    EXPECT_EQ(drawn.error, "The parser could not be started (exit code 3).");
    // No child ever came up to confirm a memory ceiling, so none may be claimed.
    EXPECT_FALSE(w.memory_limited());
}

TEST(WorkerLifecycle, ASystemThatRefusesTheChildIsReported) {
    ParserWorker w = worker("sleep_per_page");
    // The descriptor limit belongs to the whole test process, so the old value has to be put back
    // for the tests that follow. No ASSERT stands between lowering it and restoring it, because
    // the early return would skip the restoring.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor taken: the pipe cannot be made.
    std::vector<int> taken;
    rlimit low = saved;
    // A low ceiling means that a few dozen copies are enough to use up every descriptor.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Copies standard input until the system refuses. Each copy is kept, so that exactly these are
    // closed again and nothing else.
    for (int fd; (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);
    Answer answer = w.ask("parse", parse_job("1 0"), 3);
    // The descriptors are given back before the checks, as the test framework and alive() may need
    // to open files themselves.
    for (int fd : taken)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(no_reply(answer).timed_out);
    EXPECT_EQ(no_reply(answer).error, "The parser could not be started: Too many open files");
    EXPECT_FALSE(w.child_pid());
}

TEST(WorkerLifecycle, AJobThatCannotBeSentKillsTheChild) {
    ParserWorker w = worker("close_pipe");
    // The child answers the first job and then stops taking messages while it goes on running, so
    // the failure shows up only when the second job is sent.
    ASSERT_EQ(w.draw(DrawRequest("a.pdf", 1)).status, DRAW_DRAWN);
    const int pid = *w.child_pid();
    DrawOutcome drawn = w.draw(DrawRequest("a.pdf", 1));
    EXPECT_EQ(drawn.status, DRAW_FAILED);
    // The child had not ended by itself: the parent killed it after the failed write, hence -9 for
    // SIGKILL.
    EXPECT_EQ(drawn.error, "The parser could not be reached (exit code -9).");
    EXPECT_FALSE(alive(pid));
}

TEST(WorkerLifecycle, CloseStopsTheChildAndMayBeCalledAgain) {
    ParserWorker never = worker("sleep_per_page");
    // Closing a worker that never had a child does nothing, however often it is called.
    never.close();
    never.close();
    EXPECT_FALSE(never.child_pid());

    ParserWorker w = worker("sleep_per_page");
    ASSERT_TRUE(w.ask("parse", parse_job("1 0"), 3).has_value());
    const int pid = *w.child_pid();
    // Leaves the worker as it was before its first job: no child, and the next ask() starts one.
    w.close();
    EXPECT_FALSE(w.child_pid());
    EXPECT_FALSE(alive(pid));
    // Usable again afterwards.
    EXPECT_TRUE(w.ask("parse", parse_job("1 0"), 3).has_value());
}

TEST(WorkerLifecycle, AChildThatIgnoresTheStopMessageIsKilledAfterTheGrace) {
    EXPECT_EQ(WorkerLimits().shutdown_grace, 5.0);
    WorkerLimits limits(ROOMY, worker_test_memory_mb());
    // The default of 5 s is checked above and then shortened here, so that the test does not have
    // to wait for it.
    limits.shutdown_grace = 0.5;
    ParserWorker w(limits, "close_pipe", "close_pipe");
    ASSERT_EQ(w.draw(DrawRequest("a.pdf", 1)).status, DRAW_DRAWN);
    const int pid = *w.child_pid();
    const auto start = Clock::now();
    w.close();
    const auto took = Clock::now() - start;
    // With a grace of 500 ms, at least 490 ms shows that close() really waited before killing,
    // with 10 ms for timer slack. The upper bound leaves room for the kill and for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(490));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    // A killed child not gone within the grace is left to a thread that
    // reaps it, so on a busy machine it can outlive close() briefly.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (alive(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(pid));
}

// TMPDIR for this process, as it was once the scope ends.
class TemporaryFolderSet {
public:
    explicit TemporaryFolderSet(const std::filesystem::path& folder) {
        // The value is copied into a string because the pointer from getenv may no longer hold
        // once setenv has replaced the variable.
        if (const char* before = std::getenv("TMPDIR"))
            m_before = before;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderSet() {
        // A variable that was not set is removed again and not set to an empty text, which other
        // code could take as a setting.
        if (m_before)
            ::setenv("TMPDIR", m_before->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // A copy would restore the variable a second time, at a moment when another value may be in
    // force.
    TemporaryFolderSet(const TemporaryFolderSet&) = delete;
    TemporaryFolderSet& operator=(const TemporaryFolderSet&) = delete;

private:
    // Empty when TMPDIR was not set before.
    std::optional<std::string> m_before;
};

// What is left in `folder`, waiting up to ten seconds for it to empty.
std::string left_in(const std::filesystem::path& folder) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::is_empty(folder) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        left += entry.path().string() + "\n";
    return left;
}

// A child killed while Tesseract reads a page cannot remove the picture it
// handed over: the folder the parent gave it goes once it has ended.
TEST(WorkerLifecycle, AChildKilledInTheMiddleOfOcrLeavesNoPictureBehind) {
    test::TempDir dir;
    const std::filesystem::path slow = dir.path() / "tesseract";
    // Stands in for Tesseract and outlasts the page limit. With exec the shell becomes the sleep,
    // so no second process is left when this one is killed. The unnamed stream closes the file at
    // the end of the statement, which has to happen before the file can be run.
    std::ofstream(slow) << "#!/bin/sh\nexec sleep 30\n";
    std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
    test::PdfBuilder scan;
    // The page holds a box and no words, so there is no text to take from it and the parser turns
    // to OCR.
    scan.page().box(100, 300, 400, 500, {0.0});
    const std::filesystem::path pdf = dir.path() / "scan.pdf";
    scan.save(pdf);
    // The parent's temporary folder, which the child's goes in.
    const std::filesystem::path temporary = dir.path() / "tmp";
    std::filesystem::create_directory(temporary);
    // The inner scope ends the worker first and restores TMPDIR second, in reverse order of their
    // construction, so the folder is looked at only after the worker has been destroyed.
    Answer answer = [&] {
        TemporaryFolderSet set(temporary);
        // No routine is named here, so the child does its real work on a real file.
        ParserWorker w(WorkerLimits(1.0, worker_test_memory_mb()));
        Json job = parse_job(pdf.string(), 1);
        job["tesseract_path"] = slow.string();
        // Far longer than the page limit of 1 s, so the parent's kill comes first, while the slow
        // program is still running; a shorter value would let the child give up and tidy away the
        // picture itself.
        job["ocr_timeout"] = 30.0;
        return w.ask("parse", job, 1);
    }();
    EXPECT_TRUE(no_reply(answer).timed_out) << no_reply(answer).error;
    // A child not gone within the grace is reaped by a thread, which then
    // removes the folder.
    EXPECT_EQ(left_in(temporary), "");
}

TEST(WorkerLifecycle, TheChildIsSetUpAsTheWorker) {
    ParserWorker w(WorkerLimits(ROOMY, worker_test_memory_mb()), "inspect", "inspect");
    Answer answer = w.ask("parse", parse_job("x"), 3);
    ASSERT_TRUE(answer.has_value()) << no_reply(answer).error;
    const Json& seen = answer.value();
    EXPECT_EQ(seen["cloexec"], true);
    EXPECT_EQ(seen["group_leader"], true);
    EXPECT_EQ(seen["name"], "corvane-parser");
    // The ceiling is given in MiB and set in bytes. The widening comes before the multiplication:
    // 4096 MiB is 4294967296 bytes, one more than 32 bits can hold.
    EXPECT_EQ(seen["memory_limit"].get<std::uint64_t>(),
              static_cast<std::uint64_t>(worker_test_memory_mb()) * 1048576u);
    EXPECT_EQ(w.memory_limited(), true);
}

TEST(WorkerLifecycle, MemoryBeyondTheCeilingIsReportedAsSuch) {
    if (test::sanitized_build()) {
        // A sanitizer's shadow memory leaves no room for a small ceiling,
        // and its allocator ends the process instead of failing the
        // allocation; TheChildIsSetUpAsTheWorker checks the ceiling is set.
        GTEST_SKIP() << "needs a build without AddressSanitizer";
    }
    // A small ceiling is reached quickly. Running out must give its own message and not the
    // general text for a child that stopped.
    ParserWorker w(WorkerLimits(ROOMY, 256), "memory_hog", "memory_hog");
    Answer answer = w.ask("parse", parse_job("x"), 3);
    EXPECT_EQ(no_reply(answer).error, MEMORY_EXHAUSTED);
    EXPECT_EQ(w.memory_limited(), true);
}

// In a death test's process: starts a worker on a job that never ends (the
// child writes its pid to `pid_file`, then hangs), then exits in order with
// the job still running, through `end`; exit code 3 when the worker never
// starts, so the test fails rather than hangs.
using End = void (*)(int);
void exit_normally(int code) {
    std::exit(code);
}

[[noreturn]] void exit_while_a_worker_hangs(const std::filesystem::path& pid_file,
                                            End end = exit_normally) {
    // ask() blocks until the job ends, so it runs on a thread of its own, detached because nobody
    // will ever join it. The path is captured by copy, so the thread holds no reference into this
    // function's frame.
    std::thread([pid_file] {
        ParserWorker w = worker("pid_then_hang");
        (void)w.ask("parse", parse_job(pid_file.string()), 3);
    }).detach();
    const auto started = Clock::now() + std::chrono::seconds(60);
    // The file is written by the child, so its presence shows that the child is running and busy,
    // which is the state in which the exit is to be tested.
    while (!std::filesystem::exists(pid_file)) {
        if (Clock::now() > started)
            std::exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end(0);
    std::abort();  // neither returns
}

// By exit, or by quick_exit as the window ends with a job still running.
TEST(WorkerLifecycle, TheParentKillsItsWorkersWhenItExits) {
    // The lambda captures nothing and therefore converts to End. The two ways differ in what they
    // run: quick_exit calls neither static destructors nor atexit handlers, so the worker has to
    // be killed on both paths.
    const std::pair<const char*, End> ends[] = {
        {"exit", exit_normally}, {"quick_exit", [](int code) { std::quick_exit(code); }}};
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const std::filesystem::path pid_file = dir.path() / "pid";
        // The job never ends, so the child never sees its pipe close: only
        // the parent's exit can end it.
        EXPECT_EXIT(exit_while_a_worker_hangs(pid_file, end), ::testing::ExitedWithCode(0), "");
        int pid = 0;
        std::ifstream(pid_file) >> pid;
        // A missing or empty file leaves 0 here. That must not go further, since kill with 0
        // signals the caller's whole process group.
        ASSERT_GT(pid, 0);
        // The kill is sent as the parent exits, and the child may take a moment to disappear, so
        // the test polls before it judges.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (alive(pid) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(alive(pid));
        // Cleans up after a failure, because this child would otherwise hang on after the tests.
        if (alive(pid))
            ::kill(pid, SIGKILL);
    }
}

// However the parent ends, no worker's temporary folder stays behind.
TEST(WorkerLifecycle, NoWorkerFolderOutlivesItsParent) {
    test::TempDir dir;
    const std::filesystem::path temporary = dir.path() / "tmp";
    std::filesystem::create_directory(temporary);
    const std::filesystem::path pid_file = dir.path() / "pid";
    // Set before the death tests, whose processes inherit it together with their workers.
    TemporaryFolderSet set(temporary);

    // A parent that exits while its worker is busy kills it, then removes
    // its folder.
    EXPECT_EXIT(exit_while_a_worker_hangs(pid_file), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(left_in(temporary), "");

    // A parent killed outright cannot; its idle worker ends at the pipe's
    // end and removes its own.
    std::filesystem::remove(pid_file);
    // The answered job proves that the child is up and idle. The pid is written through an unnamed
    // stream, which is flushed and closed at the end of its statement, before SIGKILL ends the
    // process without running destructors or exit handlers. An exit with code 3 does not match the
    // expected signal, so a worker that failed to start fails the test.
    EXPECT_EXIT(
        {
            ParserWorker w = worker("sleep_per_page");
            if (!w.ask("parse", parse_job("1 0"), 3).has_value() || !w.child_pid())
                std::exit(3);
            std::ofstream(pid_file) << *w.child_pid();
            ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    // Does not stop the test, so that the folder is still checked and a surviving child is still
    // killed below.
    EXPECT_GT(pid, 0);
    EXPECT_EQ(left_in(temporary), "");
    if (pid > 0 && alive(pid))
        ::kill(pid, SIGKILL);
}

TEST(WorkerLifecycle, WorkerForTakesTheSettingsLimits) {
    core::AppConfig config;
    config.limits.parse_timeout_seconds = 45;
    config.limits.parse_memory_mb = 2048;
    // Only takes over the limits: the seconds become a double, and no child is started before the
    // first job.
    ParserWorker w = worker_for(config);
    EXPECT_EQ(w.limits(), WorkerLimits(45.0, 2048));
    EXPECT_FALSE(w.child_pid());
    EXPECT_FALSE(w.memory_limited());
}

// ---- the draw reply check ----

TEST(DrawReplyCheck, RefusesEveryFieldThatFailsItsCheck) {
    // Valid base64, so the cases that use it can be refused only for their other field. The escape
    // ends at P, which is not a hexadecimal digit.
    const std::string picture = core::base64::encode("\x89PNG....");
    struct Case {
        const char* why;
        Json reply;
    };
    // Each reply has a single fault. "iVBORw" has 6 characters and lacks the two padding signs
    // that bring it to a multiple of 4; "parsed" is a status of parse jobs, not of draw jobs; and
    // 1LL << 40 is 1099511627776, too large for a 32-bit int.
    const Case refused[] = {
        {"not base64", Json{{"status", "drawn"}, {"png", "iVBO*w=="}}},
        {"padding missing", Json{{"status", "drawn"}, {"png", "iVBORw"}}},
        {"png not text", Json{{"status", "drawn"}, {"png", 12}}},
        {"unknown key", Json{{"status", "drawn"}, {"png", picture}, {"pages", 1}}},
        {"no status", Json{{"png", picture}}},
        {"unknown status", Json{{"status", "parsed"}}},
        {"status not text", Json{{"status", 1}}},
        {"error not text", Json{{"status", "corrupt"}, {"error", 5}}},
        {"page_count true", Json{{"status", "corrupt"}, {"page_count", true}}},
        {"page_count fraction", Json{{"status", "corrupt"}, {"page_count", 2.5}}},
        {"page_count too large", Json{{"status", "corrupt"}, {"page_count", 1LL << 40}}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        DrawOutcome outcome = checked_draw(c.reply);
        EXPECT_EQ(outcome.status, DRAW_FAILED);
        EXPECT_EQ(outcome.error, BAD_REPLY);
        EXPECT_FALSE(outcome.png);
    }
}

TEST(DrawReplyCheck, APictureMayDecodeToAtMost16MiB) {
    // The bytes are not a PNG at all and are still accepted: this check looks at encoding and
    // size, not at the picture itself.
    const std::string largest(MAX_PICTURE_BYTES, 'p');
    DrawOutcome kept = checked_draw(
        Json{{"status", "drawn"}, {"png", core::base64::encode(largest)}, {"page_count", 2}});
    EXPECT_EQ(kept.status, DRAW_DRAWN);
    EXPECT_EQ(kept.png, largest);
    EXPECT_EQ(kept.page_count, 2);
    EXPECT_FALSE(kept.error);

    // One byte more than 16 MiB. Both texts are 22369624 characters long, since 16777216 and
    // 16777217 bytes fill the same 5592406 groups of three, so only the decoded size can tell them
    // apart.
    DrawOutcome refused =
        checked_draw(Json{{"status", "drawn"}, {"png", core::base64::encode(largest + "p")}});
    EXPECT_EQ(refused.status, DRAW_FAILED);
    EXPECT_EQ(refused.error, BAD_REPLY);
}

TEST(DrawReplyCheck, KeepsAbsentFieldsAsNoneAndCutsTheError) {
    DrawOutcome outcome =
        checked_draw(Json{{"status", "corrupt"}, {"error", std::string(2500, 'e')}});
    EXPECT_EQ(outcome.status, DRAW_CORRUPT);
    EXPECT_FALSE(outcome.png);
    EXPECT_FALSE(outcome.page_count);
    // Too long an error is shortened and kept, from 2500 to 2000 characters; it does not make the
    // reply a bad one.
    EXPECT_EQ(outcome.error, std::string(2000, 'e'));
}

TEST(DrawReplyCheck, ARefusedReplyKeepsTheChild) {
    ParserWorker w = worker("reply");
    // The routine sends the path back as its result. The message is well formed and only a field
    // is wrong, so the stream is still in step and the child can take the next job.
    DrawOutcome refused = w.draw(DrawRequest(R"({"status":"drawn","png":"a?=="})", 1));
    EXPECT_EQ(refused.error, BAD_REPLY);
    ASSERT_TRUE(w.child_pid());
    const int pid = *w.child_pid();
    DrawOutcome next =
        w.draw(DrawRequest(R"({"status":"no_such_page","page_count":1,)"
                           R"("error":"The file has 1 page, so there is no page 2."})",
                           2));
    EXPECT_EQ(next.status, DRAW_NO_SUCH_PAGE);
    EXPECT_EQ(next.error, "The file has 1 page, so there is no page 2.");
    EXPECT_EQ(w.child_pid(), pid);
}

}  // namespace
}  // namespace corvane::parser

namespace corvane::parser {
namespace {

// ---- the parse reply check ----

ParseRequest parse_request(std::vector<std::string> passwords = {}) {
    ParseRequest request;
    request.path = "x.pdf";
    request.sha256 = std::string(64, 'a');
    request.passwords = std::move(passwords);
    return request;
}

// Builds a document that the check accepts, which a test then spoils in one place. The covers and
// shown words are counts for each page, and their keys are left out entirely when the count is 0.
Json reading(int pages, int covers = 0, int shown = 0, std::string sha = std::string(64, 'a')) {
    Json document{{"version", 1},       {"sha256", sha},  {"page_count", pages},
                  {"encrypted", false}, {"producer", ""}, {"pages", Json::array()}};
    for (int n = 1; n <= pages; ++n) {
        Json page{{"number", n}, {"width", 595.0}, {"height", 842.0}, {"method", "text"}};
        if (covers > 0) {
            page["covered"] = Json::array();
            for (int i = 0; i < covers; ++i)
                page["covered"].push_back(Json::array({1, 2, 3, 4}));
        }
        if (shown > 0) {
            page["shown_words"] = Json::array();
            for (int i = 0; i < shown; ++i)
                page["shown_words"].push_back(Json::array({"w", 1, 2, 3, 4}));
        }
        document["pages"].push_back(page);
    }
    return document;
}

TEST(ParseReplyCheck, RefusesEveryFieldThatFailsItsCheck) {
    struct Case {
        const char* why;
        Json reply;
        std::vector<std::string> passwords;
    };
    // The index counts from 0, so with two passwords 2 is already past the end, and with none even
    // 0 is refused. Nine covers and 121 words are each one above what a page may have.
    const Case cases[] = {
        {"password index without passwords", Json{{"status", "parsed"}, {"password_index", 0}}, {}},
        {"password index past the list",
         Json{{"status", "parsed"}, {"password_index", 2}},
         {"a", "b"}},
        {"negative password index", Json{{"status", "parsed"}, {"password_index", -1}}, {"a"}},
        {"password index true", Json{{"status", "parsed"}, {"password_index", true}}, {"a"}},
        {"unknown status", Json{{"status", "read"}}, {}},
        {"no status", Json{{"page_count", 1}}, {}},
        {"unknown key", Json{{"status", "parsed"}, {"pages", 1}}, {}},
        {"error not text", Json{{"status", "corrupt"}, {"error", Json::array()}}, {}},
        {"page count fraction", Json{{"status", "corrupt"}, {"page_count", 1.5}}, {}},
        {"document not an object", Json{{"status", "parsed"}, {"document", "x"}}, {}},
        {"document of another file",
         Json{{"status", "parsed"}, {"document", reading(1, 0, 0, std::string(64, 'b'))}},
         {}},
        {"nine covers", Json{{"status", "parsed"}, {"document", reading(2, 9)}}, {}},
        {"121 shown words", Json{{"status", "parsed"}, {"document", reading(1, 0, 121)}}, {}},
        {"page without width",
         Json{{"status", "parsed"},
              {"document",
               [] {
                   // Starts from a sound document and takes away one required key, so nothing else
                   // can be the cause of the refusal.
                   Json d = reading(1);
                   d["pages"][0].erase("width");
                   return d;
               }()}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ParseOutcome outcome = checked_parse(parse_request(c.passwords), c.reply);
        EXPECT_EQ(outcome.status, STATUS_PARSE_FAILED);
        EXPECT_EQ(outcome.error, BAD_REPLY);
        EXPECT_FALSE(outcome.document);
    }
}

TEST(ParseReplyCheck, AcceptsAReplyWithinTheLimits) {
    // Meets each limit exactly. Both pages have 8 covers and 120 words, 16 and 240 in all, which
    // shows that the limits count for each page and not for the document. Index 1 is the last of
    // two passwords, and the error of 2100 characters is cut to 2000.
    ParseOutcome outcome =
        checked_parse(parse_request({"a", "b"}), Json{{"status", "needs_ocr"},
                                                      {"document", reading(2, 8, 120)},
                                                      {"page_count", 2},
                                                      {"error", std::string(2100, 'e')},
                                                      {"password_index", 1}});
    EXPECT_EQ(outcome.status, STATUS_NEEDS_OCR);
    ASSERT_TRUE(outcome.document);
    EXPECT_EQ(outcome.document->pages[1].covered.size(), 8u);
    EXPECT_EQ(outcome.page_count, 2);
    EXPECT_EQ(outcome.password_index, 1);
    EXPECT_EQ(outcome.error, std::string(2000, 'e'));

    // Absent fields are none.
    ParseOutcome bare = checked_parse(parse_request(), Json{{"status", "corrupt"}});
    EXPECT_EQ(bare.status, STATUS_CORRUPT);
    EXPECT_FALSE(bare.document || bare.page_count || bare.error || bare.password_index);
}

// Through the worker's own reader: a reply that reads two ways is refused
// and the child kept; a frame that is not JSON still ends the child.
TEST(ParseReplyCheck, TheWorkersReaderRefusesRepliesThatReadTwoWays) {
    // The raw routine sends the path as the whole message, so a test can write text that a JSON
    // library would never produce, such as a key given twice.
    ParserWorker w(WorkerLimits(ROOMY, worker_test_memory_mb()), "raw_reply", "reply");
    const std::string document = R"({"sha256":")" + std::string(64, 'a') +
                                 R"(","page_count":1,"pages":[{"number":1,"width":595,)"
                                 R"("height":842,"method":"blank"}]})";
    // Puts the given text in front of the page's "method" key and wraps the document as a result
    // message. Empty text leaves the document as it is.
    const auto with_document = [&](std::string_view page_key) {
        std::string d = document;
        d.insert(d.find("\"method\""), page_key);
        return R"(["result",{"status":"parsed","document":)" + d + "}]";
    };
    struct Case {
        const char* why;
        std::string body;
        bool kept;
    };
    const Case cases[] = {
        {"a key given twice", R"(["result",{"status":"parsed","status":"corrupt"}])", true},
        {"a page key the page does not have", with_document(R"("font":"Arial",)"), true},
        {"a byte order mark",
         "\xEF\xBB\xBF"
         R"(["result",{"status":"corrupt"}])",
         true},
        {"not JSON", R"(["result",{"status":"corrupt")", false},
    };
    ParseRequest request = parse_request();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case first gets a sound answer, so that there is a child whose pid can be compared
        // after the bad message.
        request.path = R"(["result",{"status":"corrupt"}])";
        const ParseOutcome sound = w.parse(request);
        ASSERT_EQ(sound.status, STATUS_CORRUPT) << sound.error.value_or("");
        const std::optional<int> pid = w.child_pid();
        request.path = c.body;
        ParseOutcome refused = w.parse(request);
        EXPECT_EQ(refused.status, STATUS_PARSE_FAILED);
        EXPECT_EQ(refused.error, BAD_REPLY);
        EXPECT_FALSE(refused.document);
        // Compares two optionals: the same pid when the child is to be kept, and no pid at all
        // when it is to be ended.
        EXPECT_EQ(w.child_pid(), c.kept ? pid : std::nullopt);
    }
    // The same document without the extra key is read, so the refusal above was due to that key
    // alone.
    request.path = with_document("");
    ParseOutcome read = w.parse(request);
    EXPECT_EQ(read.status, STATUS_PARSED);
    ASSERT_TRUE(read.document);
    EXPECT_EQ(read.document->pages.at(0).method, METHOD_BLANK);
}

TEST(ParseReplyCheck, ARefusedReplyKeepsTheChildAndTimeOutsAreOutcomes) {
    ParserWorker w(WorkerLimits(ROOMY, worker_test_memory_mb()), "reply", "reply");
    ParseRequest request = parse_request();
    // The request carries no passwords, so the index 0 points at nothing and the reply is refused
    // while its message is well formed.
    request.path = R"({"status":"parsed","password_index":0})";
    ParseOutcome refused = w.parse(request);
    EXPECT_EQ(refused.status, STATUS_PARSE_FAILED);
    EXPECT_EQ(refused.error, BAD_REPLY);
    ASSERT_TRUE(w.child_pid());
    const int pid = *w.child_pid();
    request.path = R"({"status":"corrupt","error":"The file has no pages.","page_count":0})";
    ParseOutcome next = w.parse(request);
    EXPECT_EQ(next.status, STATUS_CORRUPT);
    EXPECT_EQ(next.error, "The file has no pages.");
    EXPECT_EQ(w.child_pid(), pid);

    // parse() turns a time-out into a status of its own with the same sentence that ask() gives,
    // so callers can tell it from a failed parse.
    ParserWorker slow(WorkerLimits(1.0, worker_test_memory_mb()), "hang", "hang");
    ParseOutcome timed_out = slow.parse(parse_request());
    EXPECT_EQ(timed_out.status, STATUS_TIMED_OUT);
    EXPECT_EQ(timed_out.error, "Reading stopped: no page was finished within 1 seconds.");
}

}  // namespace
}  // namespace corvane::parser
