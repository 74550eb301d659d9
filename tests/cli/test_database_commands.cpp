// The `database` and `categories` groups: the built-in database or a real
// server of the test scripts, reached with the test authority, its
// password on the real Secret Service; and the category rules file.
#include "cli/database_commands.hpp"

#include <gtest/gtest.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "store/server_fixture.hpp"
#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Zero is treated like no port at all, so a settings value of 0 still leads to the kind's usual
// port. A kind without a usual port here, such as "oracle", gives 0 unless a port is named, and
// then the named port passes through unchanged.
TEST(ServerPort, TheUsualPortWhenNoneOrZeroIsGiven) {
    struct Case {
        const char* kind;
        std::optional<int> given;
        int port;
    };
    const Case cases[] = {
        {"mysql", std::nullopt, 3306},      {"mysql", 0, 3306},      {"mysql", 3307, 3307},
        {"postgresql", std::nullopt, 5432}, {"postgresql", 0, 5432}, {"postgresql", 6000, 6000},
        {"oracle", std::nullopt, 0},        {"oracle", 1521, 1521},
    };
    // A missing port is printed as -1 when a case fails, which keeps it apart from the case where
    // 0 was given.
    for (const Case& c : cases)
        EXPECT_EQ(cli::server_port(c.kind, c.given), c.port)
            << c.kind << " " << c.given.value_or(-1);
}

// Runs once for each server backend, in a home folder holding an office with one active client.
// The commands therefore work on that client's folder, not on the home folder itself.
class DatabaseCommands : public ::testing::TestWithParam<Backend> {
protected:
    // Skipping here returns before anything is written, and the test body is then not run. The
    // password saved by `database use` needs a real keychain to go to.
    void SetUp() override {
        if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        // The client's folder and the office file must both be there before the first command. The
        // same id has to appear as the folder name, as `active` and in the `[[clients]]` entry, or
        // the commands would not find this client.
        fs::create_directories(corvane.home() / "clients" / id);
        std::ofstream(corvane.home() / "office.toml")
            << "active = \"" << id << "\"\n\n[[clients]]\nid = \"" << id
            << "\"\nname = \"Database Test\"\nadded = 2026-10-01\n";
    }
    fs::path settings() const { return corvane.home() / "clients" / id / "config.toml"; }

    // The order of these members matters: `corvane` is built from `dir.path()`, so `dir` has to be
    // declared first, and it is also destroyed last.
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    // A fresh id for each test keeps its keychain entries apart from those of other tests and
    // earlier runs.
    const std::string id = random_client_id();
};

TEST_P(DatabaseCommands, AServerUsedThenTheBuiltInAgain) {
    std::optional<TestServer> server = test_server(GetParam());
    // Everything below dereferences `server`, so the test has to end here when there is none to
    // use.
    if (server_missing(GetParam(), server))
        return;
    ServerDatabase database(*server);
    const std::string client_line = "Client: Database Test\n";

    ConsoleResult built_in = corvane.run({"database"});
    EXPECT_EQ(built_in.code, 0) << built_in.err;
    EXPECT_EQ(built_in.out, "The built-in database: " +
                                (corvane.home() / "clients" / id / "corvane.db").string() + "\n");
    // The hand-written line makes a rewrite visible: `before` is compared with the whole file
    // after the refused attempt. The unnamed stream closes at the end of the statement, so the
    // text is on disk before it is read back.
    std::ofstream(settings()) << "# kept as it is\n";
    const std::string before = file_text(settings());

    // The blanks around the kind are deliberate: the later successful run shows that they are
    // accepted.
    const std::string kind = " " + server->kind() + " ";
    const std::vector<std::string> use{
        "database",      "use",          kind,     OTHER_COMPUTER,
        database.name(), server->user,   "--port", std::to_string(server->port),
        "--ca-file",     server->ca_file};
    std::vector<std::string> capitals = use;
    // The value is matched by case, so "FULL" is refused although "full" is a choice. The right
    // password is supplied, which leaves the option as the only reason to fail, and the missing
    // prompt shows that options are checked first.
    capitals.insert(capitals.end(), {"--encryption", "FULL"});
    ConsoleResult refused = corvane.run(capitals, server->password + "\n");
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, client_line + "Error: --encryption is one of full, certificate, off.\n");
    EXPECT_EQ(refused.out.find("Password"), std::string::npos) << "asked before refusing";

    ConsoleResult wrong = corvane.run(use, "not-the-password\n");
    EXPECT_EQ(wrong.code, 2) << wrong.out << wrong.err;
    // `rfind(text, 0) == 0` asks whether the output starts with the text. Only the start is
    // compared, because the rest of the sentence depends on the server.
    EXPECT_EQ(wrong.err.rfind(client_line + "Error: ", 0), 0u) << wrong.err;
    EXPECT_EQ(file_text(settings()), before) << "a refused server is not saved";
    EXPECT_EQ(corvane.run({"database"}).out, built_in.out);

    ConsoleResult used = corvane.run(use, server->password + "\n");
    // An assertion, not an expectation: all the checks up to the return to the built-in database
    // need the server to be in use.
    ASSERT_EQ(used.code, 0) << used.out << used.err;
    EXPECT_NE(used.out.find("Using "), std::string::npos);
    EXPECT_NE(used.out.find(" from now on.\nDocuments already read are not copied there. They "
                            "stay in the built-in database, which 'corvane database built-in' "
                            "goes back to.\n"),
              std::string::npos)
        << used.out;
    ConsoleResult now = corvane.run({"database"});
    EXPECT_EQ(now.code, 0) << now.err;
    EXPECT_EQ(now.out.rfind("A database server: ", 0), 0u) << now.out;
    EXPECT_NE(now.out.find(database.name()), std::string::npos);
    // The password may appear neither in what the commands print nor in the saved settings.
    for (const std::string& shown : {used.out, used.err, now.out, file_text(settings())})
        EXPECT_EQ(shown.find(server->password), std::string::npos) << "the password was shown";
    EXPECT_EQ(corvane.run({"suppliers", "list"}).code, 0) << "the server is the one in use";
    {
        // The server keeps nothing in a data folder that cannot be written.
        const ConsoleResult writable = corvane.run({"status"});
        // The output to compare with has to be taken before the folder becomes read-only. The
        // enclosing block ends this object before `database built-in`, which must be able to
        // change the settings.
        ReadOnlyFolder read_only(corvane.home() / "clients" / id);
        // Where the folder cannot be made read-only, just this part is left out. Skipping the
        // whole test would also lose the checks of the way back.
        if (!read_only.refused()) {
            const ConsoleResult shown = corvane.run({"status"});
            EXPECT_EQ(shown.code, 0) << shown.err;
            EXPECT_EQ(shown.out, writable.out);
            EXPECT_EQ(shown.err, client_line);
        }
    }

    ConsoleResult back = corvane.run({"database", "built-in"});
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.out,
              "Using the built-in database again. Any saved database password was "
              "deleted from the keychain.\n");
    // Going back has to restore exactly the first answer, path included, with no trace of the
    // server.
    EXPECT_EQ(corvane.run({"database"}).out, built_in.out);
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseCommands, server_backends(), backend_name);

// No office file is written here, so the errors begin with "Error: " and have no "Client:" line
// before it.
TEST(CategoriesCommands, TheSampleStartedOnceAndAppliedAfterwards) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    EXPECT_EQ(corvane.run({"categories", "show"}).out, "No transactions yet.\n");
    ConsoleResult none = corvane.run({"categories", "apply"});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err,
              "Error: There are no rules yet. Start from the sample with 'corvane categories "
              "init'.\n");

    const fs::path rules = corvane.home() / "categories.toml";
    ConsoleResult made = corvane.run({"categories", "init"});
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(made.out, "Wrote the sample rules to " + rules.string() +
                            "\nEdit them to suit you, then run 'corvane categories apply'.\n");
    EXPECT_FALSE(file_text(rules).empty());

    // This replaces the sample with a lone comment, which is valid TOML without rules. It serves
    // two checks: `init` must leave it alone, and `apply` must accept it and change nothing.
    std::ofstream(rules) << "# edited by hand\n";
    ConsoleResult again = corvane.run({"categories", "init"});
    EXPECT_EQ(again.code, 2);
    EXPECT_EQ(again.err, "Error: " + rules.string() +
                             " already exists. Edit it, then run 'corvane categories apply'.\n");
    EXPECT_EQ(file_text(rules), "# edited by hand\n") << "an edited file is never replaced";

    ConsoleResult applied = corvane.run({"categories", "apply"});
    EXPECT_EQ(applied.code, 0) << applied.err;
    EXPECT_EQ(applied.out, "0 transaction(s) changed category.\nNo transactions yet.\n");
    // The table header is never closed, so the file is not TOML. That must fail with 2, unlike the
    // valid file without rules just before.
    std::ofstream(rules) << "[[rule\n";
    EXPECT_EQ(corvane.run({"categories", "apply"}).code, 2) << "rules that cannot be read";
}

}  // namespace
}  // namespace corvane::test
