// The `password` group with the real credential store, as a client of a
// temporary office so its entries are this test's own.
#include <gtest/gtest.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

TEST(PasswordCommands, SavedListedAndRemovedWithTheRealKeychain) {
    if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    const std::string id = random_client_id();
    fs::create_directories(corvane.home() / "clients" / id);
    std::ofstream(corvane.home() / "office.toml")
        << "active = \"" << id << "\"\n\n[[clients]]\nid = \"" << id
        << "\"\nname = \"Password Test\"\nadded = 2026-10-01\n";

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string exactly_one =
        "Error: Give exactly one of --sender, --domain, --inbox or --folder.\n";
    const Refusal refusals[] = {
        {{"password", "add"}, exactly_one},
        {{"password", "add", "--sender", "a@b.co.uk", "--domain", "b.co.uk"}, exactly_one},
        {{"password", "add", "--sender", ""}, exactly_one},
        {{"password", "remove"}, exactly_one},
        {{"password", "add", "--inbox", "office"}, "Error: There is no inbox called 'office'.\n"},
        {{"password", "add", "--folder", "scans"},
         "Error: There is no watched folder called 'scans'.\n"},
    };
    for (const Refusal& r : refusals) {
        ConsoleResult result = corvane.run(r.args, "never-asked-for\nnever-asked-for\n");
        EXPECT_EQ(result.code, 2) << r.args.size();
        EXPECT_EQ(result.err, "Client: Password Test\n" + r.err);
        EXPECT_EQ(result.out.find("Password for"), std::string::npos) << "asked before refusing";
    }

    EXPECT_EQ(corvane.run({"password", "list"}).out, "No PDF passwords are saved.\n");
    const std::string secret = "Pdf-Secret-4471";
    ConsoleResult added = corvane.run({"password", "add", "--folder", "import"},
                                      secret + "\nnot the same\n" + secret + "\n" + secret + "\n");
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_NE(added.out.find("Saved in the system keychain for folder import. Run 'corvane parse "
                             "--retry' to open any files that were skipped.\n"),
              std::string::npos)
        << added.out;
    EXPECT_NE(added.err.find("Error: The two entered values do not match."), std::string::npos);
    ConsoleResult domain =
        corvane.run({"password", "add", "--domain", "@Acme.CO.UK"}, secret + "\n" + secret + "\n");
    EXPECT_EQ(domain.code, 0) << domain.err;
    EXPECT_EQ(corvane.run({"password", "list"}).out, "domain acme.co.uk\nfolder import\n");

    ConsoleResult gone = corvane.run({"password", "remove", "--inbox", "old"});
    EXPECT_EQ(gone.code, 0);
    EXPECT_EQ(gone.out, "No password was saved for inbox old.\n");
    for (const char* kind : {"--folder", "--domain"}) {
        ConsoleResult removed =
            corvane.run({"password", "remove", kind,
                         std::string(kind) == "--folder" ? "import" : "acme.co.uk"});
        EXPECT_EQ(removed.code, 0);
        EXPECT_EQ(removed.out.rfind("Removed the password saved for ", 0), 0u) << removed.out;
    }
    EXPECT_EQ(corvane.run({"password", "list"}).out, "No PDF passwords are saved.\n");

    // The typed password is never shown, written to the log or the settings.
    EXPECT_EQ(added.out.find(secret), std::string::npos);
    std::ifstream log(corvane.home() / "clients" / id / "logs" / "corvane.log");
    std::string logged((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(logged.find(secret), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
