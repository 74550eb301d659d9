// The `password` group with the real credential store, as a client of a
// temporary office so its entries are this test's own.
#include <gtest/gtest.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// An office whose active client is "Password Test"; gives its id.
std::string password_office(const ConsoleProcess& corvane) {
    // The client is fresh for each call: the random id names both its folder under clients and its
    // entry in office.toml, where it is also the active one, so commands run without naming a
    // client.
    const std::string id = random_client_id();
    fs::create_directories(corvane.home() / "clients" / id);
    // The stream is a temporary, so office.toml is flushed and closed when this statement ends,
    // before a command can read it.
    std::ofstream(corvane.home() / "office.toml")
        << "active = \"" << id << "\"\n\n[[clients]]\nid = \"" << id
        << "\"\nname = \"Password Test\"\nadded = 2026-10-01\n";
    return id;
}

// The steps share one store and build on each other: refusals, an empty list, two saves, a list,
// the removals, then an empty list again. Moving one changes what the later lists should print.
TEST(PasswordCommands, SavedListedAndRemovedWithTheRealKeychain) {
    if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    const std::string id = password_office(corvane);

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    // The same sentence answers no owner, two owners and an empty value, so --sender "" counts as
    // not given.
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
        // Two lines of input stand ready, so a command that wrongly asked would get an answer and
        // not just meet the end of its input. The missing prompt is then what shows it refused
        // first.
        ConsoleResult result = corvane.run(r.args, "never-asked-for\nnever-asked-for\n");
        EXPECT_EQ(result.code, 2) << r.args.size();
        // The client line goes to the error stream ahead of the refusal, so the two are compared
        // as one text.
        EXPECT_EQ(result.err, "Client: Password Test\n" + r.err);
        EXPECT_EQ(result.out.find("Password for"), std::string::npos) << "asked before refusing";
    }

    // This also shows that none of the refused commands saved anything.
    EXPECT_EQ(corvane.run({"password", "list"}).out, "No PDF passwords are saved.\n");
    const std::string secret = "Pdf-Secret-4471";
    // Four lines answer two rounds of asking. The first pair differs, which gives the error
    // checked below, and the second pair matches and is saved, so the command still ends with 0.
    ConsoleResult added = corvane.run({"password", "add", "--folder", "import"},
                                      secret + "\nnot the same\n" + secret + "\n" + secret + "\n");
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_NE(added.out.find("Saved in the system keychain for folder import. Run 'corvane parse "
                             "--retry' to open any files that were skipped.\n"),
              std::string::npos)
        << added.out;
    EXPECT_NE(added.err.find("Error: The two entered values do not match."), std::string::npos);
    // The domain is stored without its leading @ and in lower case: @Acme.CO.UK is listed, and
    // later removed, as acme.co.uk. It also lists before the folder, though the folder was saved
    // first.
    ConsoleResult domain =
        corvane.run({"password", "add", "--domain", "@Acme.CO.UK"}, secret + "\n" + secret + "\n");
    EXPECT_EQ(domain.code, 0) << domain.err;
    EXPECT_EQ(corvane.run({"password", "list"}).out, "domain acme.co.uk\nfolder import\n");

    // Removing an entry that was never saved is no error. The inbox need not be in the settings
    // either, whereas add refuses an unknown one with exit code 2.
    ConsoleResult gone = corvane.run({"password", "remove", "--inbox", "old"});
    EXPECT_EQ(gone.code, 0);
    EXPECT_EQ(gone.out, "No password was saved for inbox old.\n");
    for (const char* kind : {"--folder", "--domain"}) {
        ConsoleResult removed =
            corvane.run({"password", "remove", kind,
                         std::string(kind) == "--folder" ? "import" : "acme.co.uk"});
        EXPECT_EQ(removed.code, 0);
        // Searching backwards from position 0 can match only at the start, so this means "begins
        // with".
        EXPECT_EQ(removed.out.rfind("Removed the password saved for ", 0), 0u) << removed.out;
    }
    EXPECT_EQ(corvane.run({"password", "list"}).out, "No PDF passwords are saved.\n");

    // The typed password is never shown, written to the log or the settings.
    EXPECT_EQ(added.out.find(secret), std::string::npos);
    std::ifstream log(corvane.home() / "clients" / id / "logs" / "corvane.log");
    std::string logged((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(logged.find(secret), std::string::npos);
}

// inspect offers a protected file the passwords saved for it (a file on
// this computer is one imported by hand) after the one typed, and says
// which were tried when none opens it.
TEST(PasswordCommands, InspectTriesTheSavedPasswords) {
    if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    password_office(corvane);
    const fs::path file = dir.path() / "locked.pdf";
    PdfBuilder()
        .page()
        .text(72, 100, "Statement of account")
        .save(file, Encryption{"Open-4471", "o"});
    const std::string client = "Client: Password Test\n";
    const std::string opened = "locked.pdf: 1 page(s)\n";

    // An empty `saved` means the store is left as it is, not cleared. An empty `typed` means
    // --ask-password is not given at all.
    struct Step {
        std::optional<std::string> saved;  // the folder's password saved first
        std::optional<std::string> typed;  // given to --ask-password
        std::string err;                   // after the client line; "" when it opens
    };
    // The order matters, as a saved password stays for the steps after it. Open-4471 saved in the
    // third step still opens the file in the fourth, where Wrong-1 is typed; Wrong-2 then replaces
    // it, so the sixth step fails and the last opens by the typed password alone.
    const Step steps[] = {
        {{}, {}, "locked.pdf: The file is password protected and no password is saved for it.\n"},
        {{},
         "Wrong-1",
         "locked.pdf: The file is password protected and the password you typed did not open "
         "it. No password is saved for it.\n"},
        {"Open-4471", {}, ""},
        {{}, "Wrong-1", ""},
        {"Wrong-2",
         {},
         "locked.pdf: The file is password protected and none of the saved passwords opened "
         "it.\n"},
        {{},
         "Wrong-1",
         "locked.pdf: The file is password protected, and neither the password you typed nor "
         "the saved passwords for it opened it.\n"},
        {{}, "Open-4471", ""},
    };
    for (const Step& step : steps) {
        if (step.saved) {
            // A failed save ends the test here, since the later steps would be judged against the
            // wrong store. The password goes in twice because add asks for it twice.
            ASSERT_EQ(corvane
                          .run({"password", "add", "--folder", "import"},
                               *step.saved + "\n" + *step.saved + "\n")
                          .code,
                      0);
        }
        std::vector<std::string> args{"inspect", file.string()};
        if (step.typed)
            args.emplace_back("--ask-password");
        ConsoleResult r = corvane.run(args, step.typed.value_or("") + "\n");
        const std::string label = step.typed.value_or("nothing typed");
        // A file that no password opens gives 1, unlike the 2 of a refused command.
        EXPECT_EQ(r.code, step.err.empty() ? 0 : 1) << label << ": " << r.err;
        EXPECT_EQ(r.err, client + step.err) << label;
        if (step.err.empty()) {
            EXPECT_NE(r.out.find(opened), std::string::npos) << label << ": " << r.out;
        }
    }
}

}  // namespace
}  // namespace corvane::test
