/*
 * Runs the review actions against a real store on each database backend: listing extractions,
 * correcting a value, approving and dismissing. A test first commits its rows through the fixture,
 * then calls the review functions, which open their own sessions, and compares the returned view
 * or the refusal sentence with what was stored. Where a view is not enough, the extraction row is
 * read back directly. The last two tests run two actions on one extraction from separate threads,
 * using a hook between load and write to force the overlap.
 */
#include "extractor/review.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "store/store_fixture.hpp"
#include "support/sentences.hpp"

namespace corvane::extractor::review {
namespace {

using namespace std::chrono_literals;
using std::chrono::year;

// One field to store for an extraction. The flag is set apart from the value, so a row can hold a
// value and still need review, as "total" does in INVOICE, and a row without a value is not
// flagged by itself.
struct FieldSpecRow {
    std::string name;
    std::string type;
    std::optional<std::string> value;
    bool required;
    bool needs_review;
};

class ReviewTest : public corvane::test::StoreOnEachDatabase {
protected:
    void TearDown() override {
        // The hook outlives the test body, while the Race it points into is a local there.
        // Clearing it here keeps a later call from running a lambda whose object is gone.
        test::set_after_load({});
        StoreOnEachDatabase::TearDown();
    }

    // An extraction of an emailed invoice with the given values, read by a
    // template called "Acme" (none: no template).
    int64_t add(store::ExtractionStatus status, const std::vector<FieldSpecRow>& fields,
                std::optional<std::string> template_name = "Acme",
                store::Method method = store::Method::template_) {
        // One session writes the whole chain and commits once at the end. The order matters: each
        // insert fills in the id that the next row refers to, from email to attachment to
        // extraction to fields.
        store::Session s = sessions()();
        store::Email email;
        email.inbox = "main";
        email.folder = "INBOX";
        // The counter goes up here, and the lines below reuse the new value, so the first call
        // gives hash "1" and template "Acme1". Several calls in one test therefore never share a
        // message id, hash or template name.
        email.message_id = "<" + std::to_string(++m_count) + "@acme.example>";
        email.message_id_hash = std::to_string(m_count);
        email.sender = "billing@acme.example";
        email.subject = "Invoice 42";
        email.received_at = core::TimePoint(std::chrono::sys_days(year(2026) / 3 / 2));
        email.status = store::EmailStatus::fetched;
        s.insert(email);
        store::Attachment a = attachment(std::to_string(m_count));
        a.email_id = email.id;
        a.source = store::Source::email;
        a.page_count = 2;
        a.status = store::AttachmentStatus::parsed;
        s.insert(a);
        store::Extraction e;
        e.attachment_id = a.id;
        if (template_name) {
            store::TemplateRecord t;
            t.name = *template_name + std::to_string(m_count);
            t.source = "user";
            t.path = "/t.toml";
            t.fingerprint = "fp";
            s.insert(t);
            e.template_id = t.id;
            // Keyed by attachment, because the numbered name is made here and a test has no other
            // way to learn it.
            m_template_names[a.id] = t.name;
        }
        e.template_fingerprint = "fp";
        e.method = method;
        e.status = status;
        s.insert(e);
        // Positions follow the order of the rows given, which is the order the tests rely on when
        // they index into a view's fields.
        int position = 0;
        for (const FieldSpecRow& spec : fields) {
            store::ExtractedField f;
            f.extraction_id = e.id;
            f.position = position++;
            f.name = spec.name;
            f.value_type = spec.type;
            f.value = spec.value;
            f.required = spec.required;
            // A missing value gets confidence 0, no page and no found text, while a present one is
            // stored as found on page 1 with its own text as the source.
            f.confidence = spec.value ? 0.9 : 0.0;
            f.needs_review = spec.needs_review;
            f.rule = "right of 'Total' on page 1";
            f.page = spec.value ? std::optional<int>(1) : std::nullopt;
            f.found_text = spec.value;
            s.insert(f);
        }
        s.commit();
        return e.id;
    }

    store::Extraction stored(int64_t id) {
        // Reads the row itself and not the view, so a test can see columns such as the review
        // time. The id must exist, since the result is dereferenced unchecked. The row is returned
        // by value and so outlives the session.
        store::Session s = sessions().reading();
        return *s.get<store::Extraction>(id);
    }

    int m_count = 0;
    std::map<int64_t, std::string> m_template_names;
};
INSTANTIATE_TEST_SUITE_P(Databases, ReviewTest, corvane::test::every_backend(),
                         corvane::test::backend_name);

// Covers the four combinations the status rules turn on: required with a value, required and
// missing, optional but flagged, and optional and clean. Tests refer to these by index 0 to 3.
const std::vector<FieldSpecRow> INVOICE = {
    {"supplier", "text", "Acme Ltd", true, false},
    {"date", "date", std::nullopt, true, true},
    {"total", "money", "120.00", false, true},
    {"note", "text", "thanks", false, false},
};

TEST_P(ReviewTest, ViewsShowTheExtractionAsStored) {
    // Each test starts on an empty database, which the fixed extraction number 4 further down also
    // depends on.
    EXPECT_TRUE(needing_review(sessions()).empty());
    EXPECT_EQ(count_needing_review(sessions()), 0);

    const int64_t first = add(store::ExtractionStatus::needs_review, INVOICE);
    add(store::ExtractionStatus::extracted, {{"supplier", "text", "Acme Ltd", true, false}});
    const int64_t third =
        add(store::ExtractionStatus::needs_review, {}, std::nullopt, store::Method::ai);

    // Three extractions are stored, but the one with status extracted is left out of both the
    // count and the list.
    EXPECT_EQ(count_needing_review(sessions()), 2);
    const auto list = needing_review(sessions());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, first);
    EXPECT_EQ(list[1].id, third);

    const ExtractionView view = list[0];
    EXPECT_EQ(view.filename, "invoice.pdf");
    EXPECT_EQ(view.sender, "billing@acme.example");
    EXPECT_EQ(view.subject, "Invoice 42");
    EXPECT_EQ(view.received_at, core::TimePoint(std::chrono::sys_days(year(2026) / 3 / 2)));
    // The map is ordered by attachment id, so its first entry belongs to the first extraction
    // added.
    EXPECT_EQ(view.template_name, m_template_names.begin()->second);
    EXPECT_EQ(view.read_by(), m_template_names.begin()->second);
    EXPECT_EQ(core::word(view.status), "needs_review");
    EXPECT_EQ(core::word(view.method), "template");
    EXPECT_EQ(view.page_count, 2);
    EXPECT_FALSE(view.statement);
    ASSERT_EQ(view.fields.size(), 4u);
    EXPECT_EQ(view.fields[2],
              (FieldView{"total", "money", "120.00", false, 0.9, true, store::Method::template_,
                         "right of 'Total' on page 1", "120.00"}));
    // Flagged fields keep their stored order: "date" has no value and "total" has one, so it is
    // the flag that counts and not the missing value.
    ASSERT_EQ(view.flagged().size(), 2u);
    EXPECT_EQ(view.flagged()[0].name, "date");
    EXPECT_EQ(view.flagged()[1].name, "total");

    EXPECT_EQ(list[1].read_by(), "no template, read by the AI");
    // The fourth extraction added in this test, hence number 4. With neither a template nor an AI
    // reading, the description falls to its third wording.
    EXPECT_EQ(add(store::ExtractionStatus::no_template, {}, std::nullopt), 4);
    EXPECT_EQ(get(sessions(), 4).read_by(), "no template fits");
    EXPECT_SENTENCE(ReviewError, get(sessions(), 99), "There is no extraction number 99.");
}

TEST_P(ReviewTest, AStatementShowsItsAccountTotalsProblemsAndTransactions) {
    const int64_t id =
        add(store::ExtractionStatus::needs_review, {}, "Bank", store::Method::statement);
    const int64_t bare =
        add(store::ExtractionStatus::needs_review, {}, "Bank", store::Method::statement);
    {
        store::Session s = sessions()();
        store::Account account;
        account.key = "Big Bank|12-34-56|7890";
        account.bank = "Big Bank";
        account.account_name = "";
        account.sort_code = "12-34-56";
        account.last_four_digits = "7890";
        s.insert(account);
        // Both extractions get the same statement, except that only the first is linked to the
        // account. The second shows what the view says when no account is known.
        for (int64_t e : {id, bare}) {
            store::Statement st;
            st.extraction_id = e;
            st.attachment_id = s.get<store::Extraction>(e)->attachment_id;
            st.account_id = e == id ? std::optional<int64_t>(account.id) : std::nullopt;
            st.bank = "Big Bank";
            st.period_start = year(2026) / 1 / 1;
            st.period_end = year(2026) / 1 / 31;
            st.opening_balance = 1000;
            st.closing_balance = 1500;
            st.total_in = 700;
            st.total_out = 200;
            // The stored verdict must be shown, not worked out again: 1000 + 700 - 200 is 1500, so
            // these totals do agree, yet the view is expected to report a failed check.
            st.balance_check_passed = false;
            // Problems are kept as a JSON list in one text column. The escape reaches the store as
            // typed and must come out as a pound sign in the view.
            st.problems = "[\"The closing balance is \\u00a31 out.\", \"Second.\"]";
            s.insert(st);
            store::Transaction t;
            t.statement_id = st.id;
            t.position = 0;
            t.date = year(2026) / 1 / 5;
            t.description = "CARD PAYMENT";
            t.money_out = 200;
            t.balance = 800;
            t.balance_ok = true;
            t.hash = "h" + std::to_string(e);
            s.insert(t);
        }
        s.commit();
    }
    const auto view = get(sessions(), id);
    ASSERT_TRUE(view.statement);
    const StatementView& st = *view.statement;
    EXPECT_EQ(st.bank, "Big Bank");
    EXPECT_EQ(st.account, "12-34-56, account ending 7890");
    EXPECT_EQ(st.period_start, year(2026) / 1 / 1);
    EXPECT_EQ(st.closing_balance, 1500);
    EXPECT_EQ(st.total_in, 700);
    EXPECT_EQ(st.passed, false);
    EXPECT_EQ(st.problems, (std::vector<std::string>{"The closing balance is £1 out.", "Second."}));
    ASSERT_EQ(st.transactions.size(), 1u);
    EXPECT_EQ(st.transactions[0],
              (TransactionView{year(2026) / 1 / 5, "CARD PAYMENT", 0, 200, 800, true}));
    EXPECT_EQ(get(sessions(), bare).statement->account, "account number not found");
    // A statement's figures are not changed by hand, but it can be approved.
    EXPECT_SENTENCE(ReviewError, set_value(sessions(), id, "total", "1.00"),
                    "Extraction " + std::to_string(id) +
                        " is a bank statement, whose figures are not changed by hand. Approve it "
                        "once you have checked the problems it lists, or dismiss it.");
    EXPECT_EQ(core::word(approve(sessions(), id).status), "approved");
}

TEST_P(ReviewTest, CorrectingAValueStoresItByHandAndSettlesTheStatus) {
    const int64_t id = add(store::ExtractionStatus::needs_review, INVOICE);
    const auto before = stored(id);
    EXPECT_FALSE(before.reviewed_at);

    // A date typed day first; one flag is left (total), so still to review.
    auto view = set_value(sessions(), id, "date", " 01/02/2026 ");
    // A value set by hand gets full confidence and loses its flag, and the found text of the
    // reading is dropped. The spaces around the typed date are ignored.
    EXPECT_EQ(view.fields[1], (FieldView{"date", "date", "2026-02-01", true, 1.0, false,
                                         store::Method::manual, "set by hand", std::nullopt}));
    EXPECT_EQ(core::word(view.status), "needs_review");
    // The review time is written on the first correction, even though the status has not moved
    // yet.
    EXPECT_TRUE(stored(id).reviewed_at);

    // Clearing a value that is not required, with no other flag: approved.
    view = set_value(sessions(), id, "total", "   ");
    EXPECT_EQ(view.fields[2], (FieldView{"total", "money", std::nullopt, false, 0.0, false,
                                         store::Method::manual, "cleared by hand", std::nullopt}));
    EXPECT_EQ(core::word(view.status), "approved");

    // Clearing a required value leaves it flagged, and the extraction back in review.
    view = set_value(sessions(), id, "supplier", "");
    EXPECT_TRUE(view.fields[0].needs_review);
    EXPECT_EQ(core::word(view.status), "needs_review");
    // Only the corrected fields become manual. The extraction keeps the method that first read it.
    EXPECT_EQ(core::word(stored(id).method), "template");
    // The view handed back by a correction equals a fresh read, so callers need not load it again.
    EXPECT_EQ(get(sessions(), id), view);
}

TEST_P(ReviewTest, RefusedCorrectionsWriteNothing) {
    const int64_t id = add(store::ExtractionStatus::needs_review, INVOICE);
    const int64_t unread = add(store::ExtractionStatus::no_template, {}, std::nullopt);
    const int64_t dismissed = add(store::ExtractionStatus::dismissed, INVOICE);
    const std::string n = std::to_string(id);
    const std::string fields = "Its fields are: supplier, date, total, note.";
    struct Case {
        int64_t id;
        std::string field;
        std::string raw;
        std::string sentence;
    };
    // The large number still fits a signed 64-bit integer, so it is looked up like any other. The
    // dismissed extraction has fields but is refused all the same. "Date" fails because names
    // match by exact case, and 31/02/2026 has the right shape but is no real day. Each of the two
    // invalid bytes is echoed as one replacement character.
    const Case cases[] = {
        {-1, "date", "1/1/2026", "There is no extraction number -1."},
        {9'000'000'000'000'000'000, "date", "x",
         "There is no extraction number 9000000000000000000."},
        {unread, "date", "1/1/2026",
         "Extraction " + std::to_string(unread) + " has no values to change."},
        {dismissed, "date", "1/1/2026",
         "Extraction " + std::to_string(dismissed) + " has no values to change."},
        {id, "Date", "1/1/2026", "Extraction " + n + " has no field called 'Date'. " + fields},
        {id, "  ", "1/1/2026", "Extraction " + n + " has no field called '  '. " + fields},
        {id, "date", "soon", "'soon' is not a date, such as 31/12/2026."},
        {id, "total", "lots", "'lots' is not a sum of money, such as 1234.56."},
        {id, "date", "31/02/2026", "'31/02/2026' is not a date, such as 31/12/2026."},
        // what a person typed is echoed as valid text
        {id, "total", "\xFF\xFE",
         "'\xEF\xBF\xBD\xEF\xBF\xBD' is not a sum of money, such as 1234.56."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_SENTENCE(ReviewError, set_value(sessions(), c.id, c.field, c.raw), c.sentence);
    }
    // The extraction that took the field and value refusals must be as it was: still missing its
    // date, still in review and with no review time.
    const auto after = get(sessions(), id);
    EXPECT_EQ(after.fields[1].value, std::nullopt);
    EXPECT_EQ(core::word(after.status), "needs_review");
    EXPECT_FALSE(stored(id).reviewed_at);
    // Wordings for types that the refused values above do not reach.
    EXPECT_EQ(words_for("number"), "a number");
    EXPECT_EQ(words_for("integer"), "a whole number");
    EXPECT_EQ(words_for("text"), "a usable value");
}

TEST_P(ReviewTest, ApprovingAndDismissing) {
    const int64_t id = add(store::ExtractionStatus::needs_review, INVOICE);
    // Approving clears every flag and leaves a missing value missing.
    auto view = approve(sessions(), id);
    EXPECT_EQ(core::word(view.status), "approved");
    EXPECT_TRUE(view.flagged().empty());
    EXPECT_EQ(view.fields[1].value, std::nullopt);
    EXPECT_TRUE(stored(id).reviewed_at);

    view = dismiss(sessions(), id);
    EXPECT_EQ(core::word(view.status), "dismissed");
    // A dismissed extraction may be approved again.
    EXPECT_EQ(core::word(approve(sessions(), id).status), "approved");

    const int64_t unread = add(store::ExtractionStatus::no_template, {}, std::nullopt);
    EXPECT_SENTENCE(ReviewError, approve(sessions(), unread),
                    "Extraction " + std::to_string(unread) +
                        " matched no template, so there is nothing to approve.");
    // A refused approval leaves no review time behind, yet the same extraction can still be
    // dismissed.
    EXPECT_FALSE(stored(unread).reviewed_at);
    EXPECT_EQ(core::word(dismiss(sessions(), unread).status), "dismissed");
    EXPECT_SENTENCE(ReviewError, dismiss(sessions(), 77), "There is no extraction number 77.");
    EXPECT_SENTENCE(ReviewError, approve(sessions(), 77), "There is no extraction number 77.");

    // Read by the AI without a template: corrected and approved like any other.
    const int64_t ai =
        add(store::ExtractionStatus::needs_review, {{"total", "money", std::nullopt, false, true}},
            std::nullopt, store::Method::ai);
    // The pound sign is accepted but not stored. This was the only flag, so the correction also
    // approves the extraction.
    view = set_value(sessions(), ai, "total", "£12.50");
    EXPECT_EQ(view.fields[0].value, "12.50");
    EXPECT_EQ(core::word(view.status), "approved");
    EXPECT_EQ(view.read_by(), "no template, read by the AI");
    EXPECT_EQ(core::word(view.method), "ai");
}

// Two actions on one extraction at once: the first pauses between loading
// and writing; the second starts meanwhile and must wait for it.
class Race {
public:
    Race() {
        test::set_after_load([this] {
            // Only the first call sees 0 and pauses; the second passes straight through. Setting
            // the promise twice would throw, so this test also guards it.
            if (m_calls++ == 0) {
                m_loaded.set_value();
                std::this_thread::sleep_for(300ms);
            }
        });
    }
    template <typename First, typename Second>
    void run(First first, Second second) {
        // An action must not throw, because an exception leaving a thread's function ends the
        // program.
        std::thread a([&] { first(); });
        // The second action starts only once the first has loaded its data, so the first must get
        // as far as the hook or this wait never ends. A future can be taken from a promise once,
        // so each Race is good for one run.
        m_loaded.get_future().wait();
        std::thread b([&] { second(); });
        // Both threads use references to this call's arguments, and the test reads the outcome
        // next, so neither may still be running on return.
        a.join();
        b.join();
    }

private:
    // Atomic because the hook can be called from both threads.
    std::atomic<int> m_calls{0};
    std::promise<void> m_loaded;
};

TEST_P(ReviewTest, TwoCorrectionsAtOnceSeeEachOthersWork) {
    const int64_t id = add(
        store::ExtractionStatus::needs_review,
        {{"date", "date", std::nullopt, true, true}, {"total", "money", std::nullopt, true, true}});
    Race race;
    // Each correction clears one of two flags. The second must see the first one's write: working
    // from older data it would still find "date" flagged and leave the extraction in review, with
    // nothing left to correct.
    race.run([&] { set_value(sessions(), id, "date", "2/3/2026"); },
             [&] { set_value(sessions(), id, "total", "£5.00"); });
    const auto view = get(sessions(), id);
    EXPECT_TRUE(view.flagged().empty());
    EXPECT_EQ(core::word(view.status), "approved");
}

TEST_P(ReviewTest, ADismissalIsNeverWrittenOverByACorrectionUnderWay) {
    const int64_t id =
        add(store::ExtractionStatus::needs_review, {{"total", "money", std::nullopt, false, true}});
    Race race;
    // Alone, the correction would clear the only flag and approve the extraction. If the dismissal
    // did not wait, it could land during the pause and then be overwritten with that approval.
    race.run([&] { set_value(sessions(), id, "total", "£5.00"); },
             [&] { dismiss(sessions(), id); });
    EXPECT_EQ(core::word(get(sessions(), id).status), "dismissed");
}

}  // namespace
}  // namespace corvane::extractor::review
