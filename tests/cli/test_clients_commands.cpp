// The `clients` group through the built program, on an office in a
// temporary folder with the real Secret Service.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/console_process.hpp"
#include "office/office.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// An office whose one client has a folder and nothing else yet; its id is
// this process's own, so parallel tests never share keychain entries.
std::string make_office(const fs::path& root, const std::string& name) {
    const std::string id = "c1" + std::to_string(::getpid() % 1000000 + 100000);
    fs::create_directories(root / "clients" / id);
    std::ofstream(root / "office.toml") << "active = \"" << id << "\"\n\n[[clients]]\nid = \"" << id
                                        << "\"\nname = \"" << name << "\"\nadded = 2026-10-01\n";
    return id;
}

// Undecided checks of documents in a client's own database.
void add_undecided(const fs::path& database, const std::vector<std::string>& verdicts) {
    store::SessionFactory sessions = store::open_sqlite_file(database);
    store::Session s = sessions();
    int n = 0;
    for (const std::string& verdict : verdicts) {
        store::Attachment a;
        a.source = store::Source::folder;
        a.filename = "invoice.pdf";
        a.sha256 = "sha" + std::to_string(++n);
        a.status = store::AttachmentStatus::parsed;
        s.insert(a);
        store::PaymentCheck c;
        c.attachment_id = a.id;
        c.verdict = store::stored_word<store::Verdict>(verdict);
        s.insert(c);
    }
    s.commit();
    sessions.dispose();
}

const std::string CLOSING =
    "\n3 client(s). * is the active one; 'corvane clients switch NAME' changes it.\n";

TEST(ClientsCommands, OutsideAnOfficeEveryCommandButTheUpgradeIsRefused) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    const std::vector<std::vector<std::string>> refused = {
        {"clients", "list"},
        {"clients", "add", "Smith"},
        {"clients", "switch", "Smith"},
        {"clients", "rename", "Smith", "Jones"},
    };
    for (const auto& args : refused) {
        ConsoleResult r = corvane.run(args);
        EXPECT_EQ(r.code, 2) << args[1];
        EXPECT_EQ(r.err, "Error: " + std::string(office::ONE_REGISTER) + "\n") << args[1];
        EXPECT_EQ(r.out, "") << args[1];
    }
    EXPECT_FALSE(fs::exists(corvane.home() / "office.toml"));
}

TEST(ClientsCommands, ListedWithWhatWaitsAddedSwitchedAndRenamed) {
    if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    make_office(corvane.home(), "First Client");
    const office::Office office(corvane.home());

    ConsoleResult added = corvane.run({"clients", "add", "  Smith   &  Co "});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out,
              "Added Smith & Co. 'corvane clients switch \"Smith & Co\"' works with it from now "
              "on.\n");
    EXPECT_EQ(added.err, "Client: First Client\n");
    ConsoleResult taken = corvane.run({"clients", "add", "SMITH & CO"});
    EXPECT_EQ(taken.code, 2);
    EXPECT_EQ(taken.err,
              "Client: First Client\nError: There is already a client called SMITH & CO. Give "
              "this one a different name.\n");
    ASSERT_EQ(corvane.run({"clients", "add", "Broken"}).code, 0);

    // The first client's database is made on its first command.
    ASSERT_EQ(corvane.run({"status"}).code, 0);
    add_undecided(office.find("First Client").home().database_path(),
                  {"stop", "check", "stop", "clear"});
    std::ofstream(office.find("Broken").home().database_path(), std::ios::trunc)
        << "this is not a database, and never was one";

    ConsoleResult listed = corvane.run({"clients", "list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "* First Client  2 to stop, 1 to check\n"
              "  Smith & Co    nothing waiting\n"
              "  Broken        Could not be read just now.\n" +
                  CLOSING);

    ConsoleResult switched = corvane.run({"clients", "switch", "smith & co"});
    EXPECT_EQ(switched.code, 0) << switched.err;
    EXPECT_EQ(switched.out, "Now working with Smith & Co.\n");
    ConsoleResult renamed = corvane.run({"clients", "rename", "SMITH & co", "  Smith and   Sons"});
    EXPECT_EQ(renamed.code, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "Renamed Smith & Co to Smith and Sons.\n");
    EXPECT_EQ(renamed.err, "Client: Smith & Co\n");
    EXPECT_EQ(corvane.run({"clients", "list"}).out,
              "  First Client    2 to stop, 1 to check\n"
              "* Smith and Sons  nothing waiting\n"
              "  Broken          Could not be read just now.\n" +
                  CLOSING);

    const struct {
        std::vector<std::string> args;
        std::string said;
    } refused[] = {
        {{"clients", "switch", "Nobody"},
         "There is no client called Nobody. 'corvane clients list' names them."},
        {{"clients", "rename", "Nobody", "Somebody"},
         "There is no client called Nobody. 'corvane clients list' names them."},
        {{"clients", "rename", "Broken", "first CLIENT"},
         "There is already a client called first CLIENT. Give this one a different name."},
        {{"clients", "add", " \t "}, "A client needs a name."},
    };
    const std::string before = [&] {
        std::ifstream in(office.path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    for (const auto& c : refused) {
        ConsoleResult r = corvane.run(c.args);
        EXPECT_EQ(r.code, 2) << c.said;
        EXPECT_EQ(r.err, "Client: Smith and Sons\nError: " + c.said + "\n");
    }
    std::ifstream in(office.path(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), before)
        << "a refusal left the office file as it was";
}

}  // namespace
}  // namespace corvane::test
