/*
 * Checks how a run is recorded from start to finish and read back, on each database backend.
 * start() opens a record and returns its id, finish() takes that id with the counts and error
 * lines and settles the status, and get(), latest(), latest_of() and recent() read the stored
 * rows. details() turns a run's stored text into a JSON object.
 */
#include "store/runs.hpp"

#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "store/store_fixture.hpp"
#include "support/log_capture.hpp"

namespace corvane::store::runs {
namespace {

using RunsTest = test::StoreOnEachDatabase;
INSTANTIATE_TEST_SUITE_P(Databases, RunsTest, test::every_backend(), test::backend_name);

// Starting a run closes off one still marked as running, even of another kind. The interrupted run
// gets no finish time, because the moment it stopped is not known, and its counts stay at zero.
TEST_P(RunsTest, StartInterruptsARunStillGoingAndBeginsANewOne) {
    int64_t cut_off = start(sessions(), RunKind::fetch);
    core::TimePoint before = core::utcnow();
    int64_t next = start(sessions(), RunKind::run);
    EXPECT_GT(next, cut_off);

    auto old = get(sessions(), cut_off);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, RunStatus::interrupted);
    EXPECT_FALSE(old->finished_at);
    EXPECT_EQ(old->emails_checked, 0);
    EXPECT_EQ(old->errors, 0);

    auto now = get(sessions(), next);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->kind, RunKind::run);
    EXPECT_EQ(now->status, RunStatus::running);
    EXPECT_GE(now->started_at, before);
    EXPECT_EQ(details(*now), core::json::Json::object());
}

TEST_P(RunsTest, FinishSetsTheStatusFromFailureAndErrorLines) {
    struct Case {
        bool failed;
        std::vector<std::string> lines;
        RunStatus status;
        int errors;
    };
    // A failure outranks error lines: failed with two lines gives the status failed and an error
    // count of 2. Without a failure, a single line is enough to turn ok into errors.
    const Case cases[] = {
        {false, {}, RunStatus::ok, 0},
        {false, {"Inbox main: no answer."}, RunStatus::errors, 1},
        {true, {}, RunStatus::failed, 0},
        {true, {"a", "b"}, RunStatus::failed, 2},
    };
    for (const Case& c : cases) {
        int64_t id = start(sessions(), RunKind::fetch);
        store::Run done = finish(sessions(), id,
                                 {.emails_checked = 3,
                                  .pdfs_processed = 2,
                                  .fields_extracted = 1,
                                  .errors = c.lines,
                                  .failed = c.failed});
        auto stored = get(sessions(), id);
        ASSERT_TRUE(stored);
        // The returned run and the stored one are both checked, so finish() cannot report values
        // that it did not save.
        for (const store::Run& r : {done, *stored}) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.errors, c.errors);
            EXPECT_EQ(r.emails_checked, 3);
            EXPECT_EQ(r.pdfs_processed, 2);
            EXPECT_EQ(r.fields_extracted, 1);
            EXPECT_TRUE(r.finished_at);
        }
        EXPECT_EQ(details(*stored)["errors"].size(), c.lines.size());
    }
}

TEST_P(RunsTest, DetailsKeepTheCallersKeysWithScrubbedErrorsLast) {
    core::logging::register_secret("hunter2-secret");
    core::json::Json given = core::json::Json::object();
    // This key clashes with the one finish() writes. The caller's text is dropped and the list of
    // error lines takes its place, at the end and not where the caller had put the key.
    given["errors"] = "the caller's own";
    given["documents"] = 2;
    given["inboxes"] = core::json::Json::array({{{"inbox", "Boîte"}, {"failed", false}}});
    int64_t id = start(sessions(), RunKind::run);
    // Capturing begins after start(), so the single line expected below is the one from finish().
    test::LogCapture capture;
    finish(sessions(), id,
           {.emails_checked = 4,
            .errors = {"login refused for hunter2-secret", "plain"},
            .details = given});

    auto stored = get(sessions(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->details,
              "{\"documents\": 2, \"inboxes\": [{\"inbox\": \"Bo\\u00eete\", \"failed\": false}], "
              "\"errors\": [\"login refused for [redacted]\", \"plain\"]}");
    std::vector<std::string> expected{"INFO: Run " + std::to_string(id) +
                                      " (run) finished, errors: 4 email(s) checked, 0 PDF(s) "
                                      "processed, 0 value(s) extracted, 2 error(s)"};
    EXPECT_EQ(capture.lines(), expected);
}

TEST_P(RunsTest, DetailsNeverFailOnWhatIsStored) {
    store::Run r;
    // Empty text, valid JSON that is not an object, and broken or cut-off JSON all give an empty
    // object, so callers can look up keys without checking first.
    for (const char* text : {"", "[]", "not json", "3", "{\"a\": 1"}) {
        r.details = text;
        EXPECT_EQ(details(r), core::json::Json::object()) << text;
    }
    r.details = "{\"documents\": 5}";
    EXPECT_EQ(details(r)["documents"], 5);
}

TEST_P(RunsTest, LatestRecentAndGet) {
    EXPECT_FALSE(latest(sessions()));
    EXPECT_FALSE(get(sessions(), 1));
    EXPECT_TRUE(recent(sessions()).empty());

    int64_t a = start(sessions(), RunKind::run);
    int64_t b = start(sessions(), RunKind::fetch);
    int64_t c = start(sessions(), RunKind::parse);

    EXPECT_EQ(latest(sessions())->id, c);
    // Picks the newest run among the given kinds: with run, fetch and parse started in that order,
    // asking for run and fetch gives the fetch. An empty list of kinds matches nothing; it does
    // not mean every kind.
    EXPECT_EQ(latest_of(sessions(), {RunKind::run})->id, a);
    EXPECT_EQ(latest_of(sessions(), {RunKind::run, RunKind::fetch})->id, b);
    EXPECT_FALSE(latest_of(sessions(), {RunKind::watch}));
    EXPECT_FALSE(latest_of(sessions(), {}));

    // Newest first, so a limit of 1 keeps the latest run and the oldest comes last in the full
    // list.
    auto one = recent(sessions(), 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, c);
    auto all = recent(sessions());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].id, a);
}

// An unknown id throws logic_error, a mistake in the calling code, whereas get() answers the same
// case with an empty result.
TEST_P(RunsTest, FinishingARunThatDoesNotExistIsAFault) {
    EXPECT_THROW(finish(sessions(), 42, {}), std::logic_error);
}

}  // namespace
}  // namespace corvane::store::runs
