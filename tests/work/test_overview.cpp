#include "work/overview.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "office/office.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::work {
namespace {

namespace fs = std::filesystem;

class OverviewTest : public test::TempHome {
protected:
    office::Office office() const { return office::Office(root()); }

    // Stored checks of documents and of emails without a PDF, each with its
    // verdict and decision (none: waiting for a person).
    static void add_checks(
        const store::SessionFactory& sessions,
        const std::vector<std::pair<std::string, std::optional<std::string>>>& documents,
        const std::vector<std::pair<std::string, std::optional<std::string>>>& emails) {
        store::Session s = sessions();
        int n = 0;
        for (const auto& [verdict, decision] : documents) {
            store::Attachment a;
            a.source = store::Source::folder;
            a.filename = "invoice.pdf";
            a.sha256 = "doc" + std::to_string(++n);
            a.status = store::AttachmentStatus::parsed;
            s.insert(a);
            store::PaymentCheck c;
            c.attachment_id = a.id;
            c.verdict = store::stored_word<store::Verdict>(verdict);
            c.decision = decision;
            s.insert(c);
        }
        for (const auto& [verdict, decision] : emails) {
            store::Email e;
            e.inbox = "main";
            e.folder = "INBOX";
            e.message_id = "<" + std::to_string(++n) + "@example.com>";
            e.message_id_hash = "m" + std::to_string(n);
            e.status = store::EmailStatus::fetched;
            s.insert(e);
            store::EmailCheck c;
            c.email_id = e.id;
            c.verdict = store::stored_word<store::Verdict>(verdict);
            c.decision = decision;
            s.insert(c);
        }
        s.commit();
    }

    test::MemoryKeychainInstalled keychain;
};

TEST_F(OverviewTest, alert_counts_take_undecided_stops_and_checks_of_documents_and_emails) {
    const office::Client client = office().add("Alpha");
    store::SessionFactory sessions = client.sessions();
    EXPECT_EQ(alert_counts(sessions), (AlertCounts{0, 0})) << "an empty database";
    add_checks(sessions,
               {{"stop", std::nullopt},
                {"stop", "not_paying"},
                {"check", std::nullopt},
                {"clear", std::nullopt},
                {"none", std::nullopt}},
               {{"stop", std::nullopt}, {"check", "paid"}, {"check", std::nullopt}});
    EXPECT_EQ(alert_counts(sessions), (AlertCounts{2, 2}));
    sessions.dispose();
}

TEST_F(OverviewTest, one_row_per_client_in_order_and_an_unreadable_one_says_so) {
    const office::Client alpha = office().add("Alpha");
    const office::Client beta = office().add("Beta");
    const office::Client gamma = office().add("Gamma");
    const office::Client delta = office().add("Delta");
    {
        store::SessionFactory sessions = alpha.sessions();
        add_checks(sessions, {{"stop", std::nullopt}, {"check", std::nullopt}},
                   {{"stop", std::nullopt}});
        store::runs::start(sessions, store::RunKind::fetch);
        store::runs::start(sessions, store::RunKind::run);
        sessions.dispose();
    }
    // Gamma's database went missing; Delta's settings cannot be used.
    fs::remove(gamma.home().database_path());
    std::ofstream(delta.home().config_path()) << "[database]\nurl = 42\n";

    const core::keychain::Scope caller(std::string("0badc0de"));
    const core::keychain::ScopeGuard guard(caller);
    const core::TimePoint before = core::utcnow();
    const std::vector<ClientOverview> rows = office_overview(office());
    EXPECT_EQ(core::keychain::current_scope(), caller) << "the caller's scope is restored";

    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, *alpha.id());
    EXPECT_EQ(rows[0].name, "Alpha");
    EXPECT_EQ(rows[0].stop, 2);
    EXPECT_EQ(rows[0].check, 1);
    ASSERT_TRUE(rows[0].read);
    EXPECT_LE(*rows[0].read - before, std::chrono::seconds(5));
    EXPECT_FALSE(rows[0].problem);

    EXPECT_EQ(rows[1].name, "Beta") << "a client with no run yet";
    EXPECT_EQ(rows[1].stop, 0);
    EXPECT_EQ(rows[1].check, 0);
    EXPECT_FALSE(rows[1].read);
    EXPECT_FALSE(rows[1].problem);

    for (const ClientOverview* row : {&rows[2], &rows[3]}) {
        EXPECT_FALSE(row->stop) << row->name;
        EXPECT_FALSE(row->check) << row->name;
        EXPECT_FALSE(row->read) << row->name;
        EXPECT_EQ(row->problem, std::string(NOT_READ)) << row->name;
    }
    EXPECT_EQ(rows[2].name, "Gamma");
    EXPECT_FALSE(fs::exists(gamma.home().database_path())) << "no empty database is made";
    EXPECT_EQ(rows[3].name, "Delta");
}

TEST_F(OverviewTest, a_database_is_read_as_it_is_without_its_schema_brought_up_to_date) {
    const office::Client alpha = office().add("Alpha");
    {
        store::SessionFactory sessions = store::open_sqlite_file(alpha.home().database_path());
        store::Session s = sessions();
        s.execute("DROP TABLE {email_checks}");
        s.commit();
        sessions.dispose();
    }
    const std::vector<ClientOverview> rows = office_overview(office());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].problem, std::string(NOT_READ));
    store::SessionFactory sessions = store::open_sqlite_file(alpha.home().database_path());
    EXPECT_EQ(store::existing_tables(sessions).size() + 1, store::table_names().size())
        << "the overview made no table";
    sessions.dispose();
}

TEST_F(OverviewTest, an_office_file_that_cannot_be_read_is_the_offices_refusal) {
    fs::create_directories(root());
    std::ofstream(root() / office::OFFICE_FILE) << "[[clients]]\nid = \"nothex!!\"\n";
    EXPECT_THROW(office_overview(office()), office::OfficeError);
}

}  // namespace
}  // namespace corvane::work
