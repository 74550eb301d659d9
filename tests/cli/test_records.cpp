// The run records and the log, as `runs` and `logs` show them.
#include <gtest/gtest.h>
#include <fstream>
#include <regex>

#include "cli/console_process.hpp"
#include "core/config.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "store/tables.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

// Each test gets a new fixture and so an empty home of its own, which is why run numbers start at
// 1 in each. `dir` comes first because `corvane` is built from its path.
class RecordsTest : public ::testing::Test {
protected:
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
};

TEST_F(RecordsTest, RunsListedAndShownWithTheirDetails) {
    EXPECT_EQ(corvane.run({"runs"}).out, "No runs yet.\n");
    core::Home home(corvane.home());
    // The home's folders must be there before the database is opened in it.
    home.ensure();
    {
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        int64_t first = store::runs::start(sessions, store::RunKind::run);
        // These details cover the ways an entry can be shown. An inbox that failed needs no
        // counts, the zero values of "imported" and "needs_review" print no line, and a key the
        // program does not know is passed over.
        core::json::Json details = {
            {"inboxes", core::json::Json::array({{{"inbox", "office"},
                                                  {"emails_checked", 4},
                                                  {"pdfs_saved", 2},
                                                  {"failed", false}},
                                                 {{"inbox", "old"}, {"failed", true}}})},
            {"imported", 0},
            {"documents", 3},
            {"needs_review", 0},
            {"unknown_key", 5}};
        // The values come out below as 4 emails, 3 PDFs, 11 values and 1 error. The `true` marks a
        // source that failed, which is why the status reads "a source could not be used".
        store::runs::finish(sessions, first,
                            {4, 3, 11, {"office: one message could not be read"}, true, details});
        store::runs::start(sessions, store::RunKind::parse);  // still running
        // The connections are closed before the program opens the same database from its own
        // process.
        sessions.dispose();
    }
    ConsoleResult list = corvane.run({"runs", "list", "--limit", "5"});
    EXPECT_EQ(list.code, 0) << list.err;
    // The newest run comes first. The unfinished one has a dash for its duration, while the
    // finished one's seconds are left open because they depend on the clock.
    std::regex shape(
        "#2    parse    \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d            -  running: 0 email\\(s\\), "
        "0 "
        "PDF\\(s\\), 0 value\\(s\\), no errors\n"
        "#1    run      \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d  +\\d+ s  a source could not be used: 4 "
        "email\\(s\\), 3 PDF\\(s\\), 11 value\\(s\\), 1 error\\(s\\)\n"
        "\nSee one in full with 'corvane runs show NUMBER'.\n");
    EXPECT_TRUE(std::regex_match(list.out, shape)) << list.out;
    EXPECT_EQ(corvane.run({"runs"}).out, list.out) << "the group alone lists as runs list does";

    ConsoleResult show = corvane.run({"runs", "show", "1"});
    EXPECT_EQ(show.code, 0);
    // The two PDF counts have different origins: 3 processed is the run's own total, while 2 saved
    // belongs to the inbox entry in the details.
    std::regex full(
        "Run #1: run\n"
        "Started:           \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
        "Finished:          \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+ s\\)\n"
        "Status:            a source could not be used\n"
        "Emails checked:    4\n"
        "PDFs processed:    3\n"
        "Values extracted:  11\n"
        "Inbox office: 4 message\\(s\\) checked, 2 PDF\\(s\\) saved\n"
        "Inbox old: could not be read\n"
        "Documents read: 3\n"
        "Errors:            1\n"
        "  - office: one message could not be read\n");
    EXPECT_TRUE(std::regex_match(show.out, full)) << show.out;

    ConsoleResult running = corvane.run({"runs", "show", "2"});
    EXPECT_EQ(running.out.find("Finished:"), std::string::npos);

    ConsoleResult missing = corvane.run({"runs", "show", "99"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "Error: There is no run number 99.\n");
    // A limit of 0, a missing number and an unknown subcommand are all refused as wrong usage,
    // with the same code as a run that does not exist.
    EXPECT_EQ(corvane.run({"runs", "list", "--limit", "0"}).code, 2);
    EXPECT_EQ(corvane.run({"runs", "show"}).code, 2);
    EXPECT_EQ(corvane.run({"runs", "bogus"}).code, 2);
}

TEST_F(RecordsTest, LogsShowsTheEndOfTheCurrentLogOnly) {
    ConsoleResult empty = corvane.run({"logs"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "Log file: " + (corvane.home() / "logs" / "corvane.log").string() +
                             "\nNothing has been logged yet.\n");
    std::filesystem::path log = corvane.home() / "logs" / "corvane.log";
    {
        // An ofstream creates no folders, so the logs folder has to exist by now. The inner block
        // closes the file before the program reads it.
        std::ofstream file(log);
        for (int i = 1; i <= 10; ++i)
            file << "line " << i << "\n";
        // The byte 0xff can never occur in UTF-8, and it is shown as a question mark. The space
        // after it matters: a "b" straight after would be read as part of the hex escape.
        file << "bad \xff byte\n";
    }
    std::ofstream(corvane.home() / "logs" / "corvane.log.1") << "older\n";
    // 5000 is far more than the 11 lines written, so the whole current log is shown, and even then
    // the older file is not drawn on.
    ConsoleResult all = corvane.run({"logs", "-n", "5000"});
    EXPECT_EQ(all.out.find("older"), std::string::npos);
    EXPECT_NE(all.out.find("\nline 1\n"), std::string::npos);
    ConsoleResult two = corvane.run({"logs", "--lines", "2"});
    EXPECT_EQ(two.out, "Log file: " + log.string() + "\n\nline 10\nbad ? byte\n");
    EXPECT_EQ(corvane.run({"logs", "-n", "0"}).code, 2);
}

// Stored times are UTC; the views show them in the computer's time zone,
// worked out for each time on its own side of a clock change, except the
// last run in `status`, which stays UTC.
TEST_F(RecordsTest, TimesEitherSideOfTheClockChanges) {
    using namespace std::chrono;
    core::Home home(corvane.home());
    home.ensure();
    // Start and finish are offsets from midnight UTC. 30 and 90 minutes give 00:30 and 01:30, one
    // on each side of the change at 01:00.
    struct Times {
        sys_days day;
        minutes start, finish;
    };
    // 29 March 2026: clocks go forward at 01:00 UTC; 25 October 2026: back at 01:00 UTC.
    const Times times[] = {{year{2026} / March / 29d, 30min, 90min},
                           {year{2026} / October / 25d, 30min, 90min}};
    {
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        for (const Times& t : times) {
            int64_t id = store::runs::start(sessions, store::RunKind::run);
            // The run is started and finished in the ordinary way first, and its times are then
            // overwritten with the fixed ones.
            store::runs::finish(sessions, id, {0, 0, 0, {}, false, core::json::Json::object()});
            store::Session session = sessions();
            // This is a copy of the stored record, so the new times reach the database only
            // through the update and the commit.
            store::Run run = *session.get<store::Run>(id);
            run.started_at = core::TimePoint(t.day + t.start);
            run.finished_at = core::TimePoint(t.day + t.finish);
            session.update(run);
            session.commit();
        }
        sessions.dispose();
    }
    // Set for the program only, after the records are stored, so the result does not depend on the
    // zone of the computer running the test.
    corvane.env()["TZ"] = "Europe/London";
    ConsoleResult list = corvane.run({"runs", "list"});
    EXPECT_EQ(list.code, 0) << list.err;
    // 00:30 UTC is still summer time on this day and shows as 01:30. The hour's length comes from
    // the stored times, as the clock faces alone would give none.
    EXPECT_NE(list.out.find("#2    run      25 Oct 2026 01:30    1 h 0 min  finished"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("#1    run      29 Mar 2026 00:30    1 h 0 min  finished"),
              std::string::npos)
        << list.out;
    struct Shown {
        const char* number;
        const char* started;
        const char* finished;
    } shown[] = {
        // 00:30 GMT, then 02:30 BST an hour later.
        {"1", "Started:           2026-03-29 00:30:00\n",
         "Finished:          2026-03-29 02:30:00 (1 h 0 min)\n"},
        // 01:30 BST, then 01:30 GMT an hour later.
        {"2", "Started:           2026-10-25 01:30:00\n",
         "Finished:          2026-10-25 01:30:00 (1 h 0 min)\n"},
    };
    // By the clock faces the March run would last two hours and the October one no time at all.
    // Both must show one hour.
    for (const Shown& s : shown) {
        ConsoleResult r = corvane.run({"runs", "show", s.number});
        EXPECT_NE(r.out.find(s.started), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(s.finished), std::string::npos) << r.out;
    }
    ConsoleResult status = corvane.run({"status"});
    // This is the finish, 01:30 UTC, and not the start, which was 00:30 UTC. The status also
    // appears as the stored word "ok", where the list says "finished".
    EXPECT_NE(status.out.find("Last run:     run, 2026-10-25 01:30 UTC, ok, 0 error(s)\n"),
              std::string::npos)
        << status.out;
}

}  // namespace
}  // namespace corvane::test
