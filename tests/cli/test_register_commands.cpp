// The `suppliers`, `checks` and `payments` groups as a person meets them:
// the built program, each test a client of a temporary office with its
// register key on the real Secret Service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "cli/console_process.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "quilden/checks_builder.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What a command printed after its last question.
std::string after_questions(const std::string& out) {
    // A piped answer is not echoed, so each question leaves ": " followed directly by the next
    // line break. The search runs from the end, so with two password questions the text after the
    // second is returned. Output with no question comes back whole.
    std::size_t end = out.rfind(": \n");
    return end == std::string::npos ? out : out.substr(end + 3);
}

// One office with one client of a fresh id, so its keychain entries are
// this test's own; every result's standard error starts with its line.
class RegisterCommands : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running, but googletest still calls TearDown.
    void SetUp() override {
        if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        // The office comes first because it creates the client's folder, in which the database is
        // then made.
        make_office(corvane, id, "Register Test");
        own_database(client_folder());
    }

    // This repeats SetUp's condition because it also runs after a skipped test, when there is no
    // Secret Service to ask.
    void TearDown() override {
        if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
            return;
        // The entry is looked up within this client's scope, so the deletion has to happen while
        // the guard is alive. The result is not looked at, since a test may have made no key.
        core::keychain::ScopeGuard scope{core::keychain::Scope(id)};
        core::keychain::delete_entry(quilden::KEY_NAME);
    }

    // The client's database made and marked as the client's, as adding a
    // client to an office leaves it.
    void own_database(const fs::path& folder) const {
        // The owner written here has to be the id that make_office gave the client. The change is
        // committed before the factory is disposed of, so the programs run later find it in the
        // file.
        core::Home home(folder);
        home.ensure();
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        store::Session session = sessions();
        store::set_meta(session, quilden::OWNER_KEY, id);
        session.commit();
        sessions.dispose();
    }

    // Static, and given the program and name, so that a test can set up a second home for the same
    // client id. The office file names that client as the active one, which is why the commands
    // need no option to choose it.
    static void make_office(const ConsoleProcess& program, const std::string& client,
                            const std::string& name) {
        fs::create_directories(program.home() / "clients" / client);
        std::ofstream(program.home() / "office.toml")
            << "active = \"" << client << "\"\n\n[[clients]]\nid = \"" << client << "\"\nname = \""
            << name << "\"\nadded = 2026-10-01\n";
    }

    fs::path client_folder() const { return corvane.home() / "clients" / id; }

    // Runs and checks the exit code, showing both streams on failure.
    ConsoleResult expect(int code, const std::vector<std::string>& args,
                         const std::string& input = {}) {
        // The check is an EXPECT, so a wrong code is reported and the result is still returned for
        // the caller's own checks. The arguments must not be empty, because the message reads
        // args[0].
        ConsoleResult r = corvane.run(args, input);
        EXPECT_EQ(r.code, code) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n"
                                << r.out << r.err;
        return r;
    }

    // The order of these members matters: corvane is built from dir.path(), so dir must be
    // declared before it. They are destroyed in reverse, so the folder outlives the program
    // object.
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    const std::string id = random_client_id();
    // The line put on standard error before a command's own messages. It has to match the name
    // SetUp gives the office.
    const std::string client_line = "Client: Register Test\n";
};

// One register is carried through the whole test, so later steps rely on the set numbers and names
// made by earlier ones.
TEST_F(RegisterCommands, SuppliersKeptAndTheAuditLogReadBack) {
    EXPECT_EQ(expect(0, {"suppliers", "list"}).out,
              "The register is empty. Add a supplier with 'corvane suppliers add NAME'.\n");
    EXPECT_EQ(expect(0, {"suppliers", "add", "Acme Supplies Ltd", "--domain", "acme.co.uk"}).out,
              "Added Acme Supplies Ltd. Add the bank details you pay them with 'corvane suppliers "
              "bank'.\n");
    // The supplier is found although its name is typed in small letters. Of the two domains given,
    // acme.co.uk came with the supplier, so the answer names just the new one.
    EXPECT_EQ(
        expect(0, {"suppliers", "domain", "acme supplies ltd", "acme-billing.co.uk", "acme.co.uk"})
            .out,
        "Added acme-billing.co.uk.\n");
    // Adding nothing new is still a success, with exit code 0.
    EXPECT_EQ(expect(0, {"suppliers", "domain", "Acme Supplies Ltd", "acme.co.uk"}).out,
              "Those domains were already there.\n");
    expect(0, {"suppliers", "add", "Gamma"});

    // Details failing the banks' own check are still added, with a warning.
    ConsoleResult failing = expect(0, {"suppliers", "bank", "Gamma", "--sort-code", "089999",
                                       "--account", "66374959", "--on", "2026-01-01"});
    // The warning goes to standard error and the result to standard output, so each stream is
    // compared in full on its own.
    EXPECT_EQ(failing.err,
              client_line +
                  "Warning: The sort code and account number do not pass the UK banks' own check "
                  "that they could belong together, so a digit may be wrong. Check them with the "
                  "supplier before paying.\n");
    // Set numbers run through the whole register and do not restart for each supplier: Gamma's set
    // is 1 here and Acme's is 2 below. The message gives just the last four digits of the account,
    // so 66374959 appears as 4959.
    EXPECT_EQ(failing.out,
              "Added [1] sort code 08-99-99, account ending 4959 for Gamma, as seen but not "
              "verified. Once you have confirmed them with the supplier on a number you already "
              "hold, run 'corvane suppliers verify 1 --method phone --by NAME'.\n");
    // Giving a method and a name while adding trusts the set at once. No --on is given, so the
    // date is not fixed, and the listing checks below leave it out.
    EXPECT_EQ(expect(0, {"suppliers", "bank", "Acme Supplies Ltd", "--sort-code", "60-16-13",
                         "--account", "31926819", "--method", "phone", "--by", "Sam Lee"})
                  .out,
              "Added and trusted [2] sort code 60-16-13, account ending 6819 for Acme Supplies "
              "Ltd.\n");
    // The date is given here, so the whole sentence can be compared: 2026-02-03 is the third of
    // February, not the second of March.
    EXPECT_EQ(expect(0, {"suppliers", "verify", "1", "--method", "letter", "--by", "Sam Lee",
                         "--on", "2026-02-03"})
                  .out,
              "Trusted [1], confirmed by letter on 3 February 2026, by Sam Lee.\n");

    ConsoleResult listed = expect(0, {"suppliers", "list"});
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // listing begins with this text. The expected text stops just before the date of the phone
    // call. The domains are not in the order they were added.
    EXPECT_EQ(listed.out.rfind("Acme Supplies Ltd (acme-billing.co.uk, acme.co.uk)\n"
                               "  [2] sort code 60-16-13, account ending 6819: trusted, confirmed "
                               "by a phone call to a number already held on ",
                               0),
              0u)
        << listed.out;
    // This picks up straight after the date left out above. Acme comes before Gamma although
    // Gamma's set has the lower number, so the listing does not follow the set numbers.
    EXPECT_TRUE(contains(listed.out,
                         ", by Sam Lee\nGamma\n  [1] sort code 08-99-99, account "
                         "ending 4959: trusted, confirmed by letter on 3 February "
                         "2026, by Sam Lee\n"))
        << listed.out;
    ConsoleResult shown = expect(0, {"suppliers", "show", "Gamma"});
    // Unlike the listing, show gives the whole account number. The text is cut at the trust line
    // so that this compares just the heading and the details.
    EXPECT_EQ(shown.out.substr(0, shown.out.find("      trusted")),
              "Gamma\n  [1] sort code 08-99-99, account 66374959\n")
        << shown.out;
    // Confirming a set does not silence the warning: set 1 is trusted by now and still carries it.
    EXPECT_TRUE(contains(shown.out, "\n      The sort code and account number do not pass"));

    // Set 1 is Gamma's, so it is retired under the old name before the supplier is renamed.
    expect(0, {"suppliers", "retire", "1", "--reason", "closed"});
    expect(0, {"suppliers", "rename", "Gamma", "Gamma Trading"});

    // One command that must be turned down. Where the message is left empty, a failed check still
    // prints what the program said.
    struct Refusal {
        std::vector<std::string> args;
        int code;
        std::string err;  // after the client line; empty: only the code is checked
    };
    // The last three each lack something usable: a set number that is not a number, a verification
    // with no method, and bank details with neither an account nor the name of who confirmed them.
    const Refusal refusals[] = {
        {{"suppliers", "approval", "yes"}, 2, "Error: Say on or off.\n"},
        {{"suppliers", "show", "Nobody"},
         2,
         "Error: 'Nobody' is not in the register. 'corvane suppliers list' shows who is.\n"},
        {{"suppliers", "verify", "x", "--method", "phone", "--by", "A"}, 2, ""},
        {{"suppliers", "verify", "2", "--by", "A"}, 2, ""},
        {{"suppliers", "bank", "Acme Supplies Ltd", "--sort-code", "60-16-13", "--method", "phone"},
         2,
         ""},
    };
    for (const Refusal& r : refusals) {
        // Run directly and not through expect, so that the failure message can show the subcommand
        // together with its error text.
        ConsoleResult result = corvane.run(r.args);
        EXPECT_EQ(result.code, r.code) << r.args[1] << " " << result.err;
        if (!r.err.empty()) {
            EXPECT_EQ(result.err, client_line + r.err);
        }
    }

    ConsoleResult audit = expect(0, {"suppliers", "audit"});
    // The time before the action and the number of entries change from run to run or with the
    // steps above, so the checks match just the fixed text around them.
    EXPECT_TRUE(contains(audit.out, "  supplier added  ")) << audit.out;
    EXPECT_TRUE(contains(audit.out, "The audit log is whole: ")) << audit.out;
    EXPECT_TRUE(contains(audit.out, " entries, none changed.\n"));

    // A row changed behind the register's back is found.
    {
        // The register's own commands are bypassed: the row is edited through the store, leaving
        // its recorded hash as it was. The name no longer agrees with that hash, which is what the
        // audit has to notice.
        core::Home home(client_folder());
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        store::Session session = sessions();
        session.execute("UPDATE {audit_log} SET {who} = 'someone else' WHERE {id} = 2");
        session.commit();
        sessions.dispose();
    }
    // A changed log gives exit code 1, apart from the 2 used for refused commands. The verdict
    // goes to standard error.
    ConsoleResult changed = expect(1, {"suppliers", "audit"});
    EXPECT_TRUE(contains(changed.err,
                         "The audit log has been changed since it was written. Do not rely on the "
                         "register until you know why.\n"))
        << changed.err;
    EXPECT_FALSE(contains(changed.out, "The audit log is whole"));
}

// The listing as rows stored by earlier builds (and by hand) show it: each
// line's note comes from the detail as a JSON reader sees it, whatever
// shape the detail text has; a row whose time no longer reads stops the
// listing.
TEST_F(RegisterCommands, TheAuditListingShowsEachDetailAsItsJsonSays) {
    // This writes one genuine audit entry, with id 1. Deleting it below is what later makes the
    // log look cut short, and it is why the made-up rows start at id 2.
    expect(0, {"suppliers", "add", "Acme"});
    struct Stored {
        const char* detail;  // as stored, byte for byte
        const char* note;    // what the line shows after the subject
    };
    // The JSON text is 14 bytes and the zero byte after it is the 15th. The length is given
    // because a string built from the literal alone would stop before that byte.
    const std::string nul_inside("{\"name\":\"Nul\"}\0", 15);
    // The rows fix which field supplies the note. A non-empty name is used ahead of the domains,
    // and an empty string or a value of another type is passed over: {"name":"Gamma","shown":5}
    // shows Gamma. Within domains, entries that are not strings are dropped. Only keys of the
    // outermost object count, and text that is not one valid JSON object gives no note, even if a
    // name can be seen in it.
    const Stored stored[] = {
        {R"({"domains":["a.example","b.example"],"name":"Acme Ltd"})", ": Acme Ltd"},
        {R"({"origin":"invoice","shown":"60-16-13 ****5678"})", ": 60-16-13 ****5678"},
        {R"({"domains":["a.example","b.example"],"name":"","shown":""})", ": a.example, b.example"},
        {R"({"name":"Beta","shown":""})", ": Beta"},
        {R"({"name":"Gamma","shown":5})", ": Gamma"},
        // Duplicate keys: the last one counts.
        {R"({"name":"First","name":"Second"})", ": Second"},
        {R"({"domains":["d.example"],"name":"x","name":7})", ": d.example"},
        // Escapes, in values and in keys.
        {R"({"name":"Caf\u00e9 \"Q\" \\ \ud834\udd1e \/"})", ": Caf\u00e9 \"Q\" \\ \U0001D11E /"},
        {R"({"n\u0061me":"Escaped key"})", ": Escaped key"},
        {"{ \"name\" : \"Spaced\" ,\n\t\"x\" : [ 1 , 2 ] }", ": Spaced"},
        {"{\"name\":\"Zo\u00eb\"}", ": Zo\u00eb"},
        {R"({"a":true,"b":false,"c":null,"d":-0.5e3,"e":{"f":[]},"name":"Mixed"})", ": Mixed"},
        {R"({"name":"Int","n":123456789012345678901234567890})", ": Int"},
        {R"({"domains":["a.example",3,null,["b.example"],"c.example"]})", ": a.example, c.example"},
        // Nothing to show.
        {R"({"domains":"a.example"})", ""},
        {R"({"x":{"name":"Inner"}})", ""},
        {R"({"name":"Broken")", ""},
        {R"(["name","Array"])", ""},
        {R"("just text")", ""},
        {"", ""},
        {R"({"name":"Trail"}x)", ""},
        {R"({"name":"Big","n":1e400})", ""},
        {R"({"name":"\udc00"})", ""},
        {"{\"name\":\"tab\there\"}", ""},
        {"{\"name\":\"\xff\"}", ""},
        {nul_inside.c_str(), ""},
        // A leading byte order mark is passed over.
        {"\xEF\xBB\xBF{\"name\":\"Bom\"}", ": Bom"},
    };
    // These two sit on either side of the nesting limit. The outer object is one level, so 63
    // arrays inside it make 64 and are read, while 64 arrays make 65 and give no note.
    std::string deep = R"({"name":"Deep","x":)";
    std::string deeper = deep;
    for (int i = 0; i < 63; ++i)
        deep += "[";
    for (int i = 0; i < 63; ++i)
        deep += "]";
    deep += "}";
    for (int i = 0; i < 64; ++i)
        deeper += "[";
    for (int i = 0; i < 64; ++i)
        deeper += "]";
    deeper += "}";

    // Pairs of the detail to store and the note expected, held as strings so that a zero byte and
    // the built-up nested texts can be included.
    std::vector<std::pair<std::string, std::string>> rows;
    // The table holds plain pointers, which would lose the zero byte. The entry is recognised by
    // its address, not its text, and swapped for the full 15-byte string.
    for (const Stored& s : stored)
        rows.emplace_back(s.detail == nul_inside.c_str() ? nul_inside : std::string(s.detail),
                          s.note);
    rows.emplace_back(deep, ": Deep");  // 64 deep, the most a detail may nest
    rows.emplace_back(deeper, "");

    core::Home home(client_folder());
    // The factory is kept for both edits of the log and disposed of before the last audit. Each
    // session has its own block, so it has ended before the program reads the database.
    store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
    {
        store::Session session = sessions();
        // The genuine entry goes, but ids carry on from it, so the first row inserted below is
        // entry 2 and rows[i] is entry i + 2.
        session.execute("DELETE FROM {audit_log}");
        // In the summer and the winter, shown in London's time.
        int64_t at = 1782896400;  // 2026-07-01 09:00:00 UTC
        std::string previous;
        // Each row is 13 days and 61 seconds after the one before. The tenth, at index 9, is 117
        // days and 549 seconds after the first: 26 October 2026 at 09:09:09 UTC.
        for (std::size_t i = 0; i < rows.size(); ++i, at += 86400 * 13 + 61) {
            // The row's number padded with zeros to 64 digits, so no two rows share a hash.
            std::string hash = fmt::format("{:064}", i + 1);  // not the entry's own
            session.execute(
                "INSERT INTO {audit_log} ({at}, {who}, {action}, {subject}, {detail}, "
                "{previous_hash}, {hash}) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {store::Value{core::TimePoint(std::chrono::seconds(at))},
                 store::Value{std::string("alice")}, store::Value{std::string("supplier added")},
                 store::Value{"row " + std::to_string(i + 1)}, store::Value{rows[i].first},
                 store::Value{previous}, store::Value{hash}});
            // Each row names the hash stored with the row before it, and the first names an empty
            // one.
            previous = hash;
        }
        session.commit();
    }
    // The zone is set for the program alone, not for the test itself, so the times expected below
    // do not depend on the computer.
    corvane.env()["TZ"] = "Europe/London";
    corvane.env()["LC_ALL"] = "C.UTF-8";
    ConsoleResult listed = expect(1, {"suppliers", "audit"});
    std::vector<std::string> lines;
    // Splits the output at its line breaks and drops them. Text after the last break would not be
    // kept.
    for (std::size_t start = 0, end; (end = listed.out.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(listed.out.substr(start, end - start));
    // An ASSERT, because the checks below index lines by row. It also shows that standard output
    // holds the entries alone, with the problems going to the other stream.
    ASSERT_EQ(lines.size(), rows.size()) << listed.out;
    // The time takes 20 characters and two spaces follow, hence 22. On 1 July London is an hour
    // ahead, so 09:00 UTC is shown as 10:00.
    EXPECT_EQ(lines[0].substr(0, 22), "01 Jul 2026 10:00:00  ");
    // Summer time ended the day before, on 25 October, so this time is the same in London as in
    // UTC.
    EXPECT_EQ(lines[9].substr(0, 22), "26 Oct 2026 09:09:09  ");
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(lines[i].substr(22),
                  "alice  supplier added  row " + std::to_string(i + 1) + rows[i].second)
            << rows[i].first;
    // Every hash is made up; the first entry's predecessor alone is right.
    std::string problems = client_line;
    // The ids run from 2 to rows.size() + 1 because entry 1 was the genuine one, deleted above.
    for (std::size_t id = 2; id <= rows.size() + 1; ++id)
        problems += "Entry " + std::to_string(id) + " has been changed since it was written.\n";
    // The entry for adding Acme was the newest this computer had written. It is gone, so this
    // message is expected after the ones for single entries.
    problems +=
        "The log no longer holds the newest entry this computer saw written, so entries were "
        "removed from the end, or the register was put back from an older copy.\nThe audit log "
        "has been changed since it was written. Do not rely on the register until you know "
        "why.\n";
    EXPECT_EQ(listed.err, problems);

    {
        store::Session session = sessions();
        // Entry 3 is the second row. Entry 2 before it still has a good time, yet the output must
        // be empty, so nothing may be printed before the times have been read.
        session.execute("UPDATE {audit_log} SET {at} = 'yesterday' WHERE {id} = 3");
        session.commit();
    }
    sessions.dispose();
    ConsoleResult unreadable = expect(1, {"suppliers", "audit"});
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, client_line +
                                  "Error: Something unexpected went wrong: the database gave a "
                                  "value that is not a time.\ncorvane::store::DataError: the "
                                  "database gave a value that is not a time\n");
}

// The steps build on each other: approval needs two approvers before it can be turned on, and the
// set added afterwards is held back because it is on.
TEST_F(RegisterCommands, TwoPeopleApproveOnATerminal) {
    expect(0, {"suppliers", "add", "Acme"});
    EXPECT_EQ(expect(0, {"suppliers", "approvers"}).out,
              "Second-person approval is off.\nNo approvers yet: 'corvane suppliers approver-add "
              "NAME'.\n");
    // The first approver has nobody to vouch for them, so the input is just the new password,
    // typed twice.
    expect(0, {"suppliers", "approver-add", "Ann"}, "ann-secret-1\nann-secret-1\n");
    // Once Ann is listed, she has to agree to the next approver. Her password is read first, then
    // Bob's new one twice.
    expect(0, {"suppliers", "approver-add", "Bob", "--by", "Ann"},
           "ann-secret-1\nbob-secret-2\nbob-secret-2\n");

    // Each pair is a question to wait for and the answer to type. The word is accepted with spaces
    // round it and in capitals.
    ConsoleProcess::TerminalRun on = corvane.run_on_terminal(
        {"suppliers", "approval", " ON ", "--by", "Ann", "--also-by", "Bob"},
        {{"Ann's approver password", "ann-secret-1"}, {"Bob's approver password", "bob-secret-2"}});
    EXPECT_EQ(on.result.code, 0) << on.result.out;
    // Echo is turned off while a password is typed, and the terminal must be left with it on
    // again.
    EXPECT_TRUE(on.echo_after);
    EXPECT_FALSE(contains(on.result.out, "ann-secret-1")) << "a password was echoed";
    // A terminal turns each line break into a carriage return and a line feed, so \r\n is expected
    // here where the piped runs have \n.
    EXPECT_TRUE(contains(on.result.out,
                         "Second-person approval is on.\r\nWith only two people listed, one "
                         "leaving or forgetting their password leaves nobody able to change the "
                         "list or turn approval off, so list at least three people."))
        << on.result.out;

    // A set confirmed while approval is on waits for the other person.
    ConsoleResult confirmed = expect(0,
                                     {"suppliers", "bank", "Acme", "--sort-code", "601613",
                                      "--account", "31926819", "--method", "phone", "--by", "ann"},
                                     "ann-secret-1\n");
    // Ann confirmed this set by phone, giving her name in small letters. With approval off that
    // would have made it trusted at once, as in the suppliers test.
    EXPECT_TRUE(contains(confirmed.out,
                         "Added [1] sort code 60-16-13, account ending 6819 for Acme. They wait "
                         "for a second person to approve them: 'corvane suppliers approve NUMBER "
                         "--by NAME'.\n"))
        << confirmed.out;
    EXPECT_TRUE(contains(expect(0, {"suppliers", "list"}).out,
                         "[1] sort code 60-16-13, account ending 6819: waiting for a second "
                         "person to approve them, confirmed by a phone call"));
    // Ann's password is right this time, so the refusal comes from her having confirmed the set
    // herself.
    ConsoleResult same =
        corvane.run({"suppliers", "approve", "1", "--by", "Ann"}, "ann-secret-1\n");
    EXPECT_EQ(same.code, 2) << "the confirmer cannot approve";
    // The message does not say whether the name or the password was wrong.
    ConsoleResult wrong = corvane.run({"suppliers", "approve", "1", "--by", "Bob"}, "guess\n");
    EXPECT_EQ(wrong.err, client_line + "Error: That name and password do not match an approver.\n");
    // The password question comes first on standard output and is cut off before the comparison.
    EXPECT_EQ(after_questions(
                  expect(0, {"suppliers", "approve", "1", "--by", "Bob"}, "bob-secret-2\n").out),
              "Approved [1]. It is now trusted.\n");
    EXPECT_TRUE(contains(expect(0, {"suppliers", "list"}).out, ", approved by Bob"));

    // An interrupted prompt changes nothing.
    ConsoleProcess::TerminalRun stopped = corvane.run_on_terminal(
        {"suppliers", "approval", "off", "--by", "Ann", "--also-by", "Bob"},
        {{"Ann's approver password", "ann-secret-1"}}, "Bob's approver password");
    // Ann's password was given and the run was interrupted at Bob's question. One person's
    // agreement is not enough, so approval must still be on afterwards.
    EXPECT_EQ(stopped.result.code, 1);
    EXPECT_TRUE(
        contains(expect(0, {"suppliers", "approvers"}).out, "Second-person approval is on."));

    // No password reaches the log.
    std::ifstream log(client_folder() / "logs" / "corvane.log");
    std::string logged((std::istreambuf_iterator<char>(log)), {});
    EXPECT_FALSE(contains(logged, "ann-secret-1"));
    EXPECT_FALSE(contains(logged, "bob-secret-2"));
}

// The key is saved to a file, taken out of this computer's keychain, and read back by a second
// program that has a copy of the database. That the second one can show the account number in full
// proves that the right key arrived.
TEST_F(RegisterCommands, TheKeyMovesBetweenComputersByAFileOnlyItsOwnerReads) {
    expect(0, {"suppliers", "add", "Acme"});
    // No method is given, so the set is only seen, not trusted. That is enough here, because its
    // account number needs the key to be read.
    expect(0, {"suppliers", "bank", "Acme", "--sort-code", "601613", "--account", "31926819"});
    const fs::path file = dir.path() / "register.key";
    const std::string passphrase = "a long enough passphrase";
    ConsoleResult saved = expect(0, {"suppliers", "key-export", file.string()},
                                 passphrase + "\n" + passphrase + "\n");
    EXPECT_EQ(after_questions(saved.out),
              "Saved the register's key to " + file.string() +
                  ". Anyone with the file and its passphrase can read the register's "
                  "bank details, so keep both safe, and apart.\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask leaves the nine permission bits: the owner may read and write, and nobody else may
    // do either.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file is refused before the passphrase is asked.
    ConsoleResult again = corvane.run({"suppliers", "key-export", file.string()});
    // No input was supplied, so a passphrase question asked first would have run out of input and
    // given a different error.
    EXPECT_EQ(again.code, 2);
    EXPECT_EQ(again.err,
              client_line + "Error: " + file.string() +
                  " already exists. Choose a new name, so no key file is overwritten.\n");
    // A short passphrase is refused at its first entry, before the repeat,
    // and asked again; no file is written until a long one is repeated.
    struct Entry {
        // What is typed, the exit code it must lead to, and how often the repeat question must
        // appear.
        std::string typed;
        int code;
        int repeats_asked;
    };
    const Entry entries[] = {
        {"short\n", 1, 0},  // the input ends at the asking again
        {"short\n" + passphrase + "\n" + passphrase + "\n", 0, 1},
    };
    for (const Entry& e : entries) {
        const fs::path other = dir.path() / "short.key";
        // Each case starts with no file, since an existing one would be refused before the
        // passphrase is asked.
        fs::remove(other);
        ConsoleResult r = corvane.run({"suppliers", "key-export", other.string()}, e.typed);
        EXPECT_EQ(r.code, e.code) << r.err;
        EXPECT_TRUE(contains(r.out, "Choose a passphrase of at least 10 characters.\n")) << r.out;
        std::size_t repeats = 0;
        // Counts the repeat questions, looking on from one character after each match. In the
        // second case the short entry must not bring one, so the count is 1 and not 2.
        for (std::size_t at = r.out.find("Repeat for confirmation"); at != std::string::npos;
             at = r.out.find("Repeat for confirmation", at + 1))
            ++repeats;
        EXPECT_EQ(repeats, static_cast<std::size_t>(e.repeats_asked)) << r.out;
        // A file is there exactly when the command succeeded, so an abandoned export leaves none
        // behind.
        EXPECT_EQ(fs::exists(other), e.code == 0);
    }
    // A folder is refused as a target in the same way as an existing file.
    EXPECT_EQ(corvane.run({"suppliers", "key-export", dir.path().string()}).code, 2);

    // The second computer: a home of its own reading the same database,
    // with no key yet on this computer.
    TempDir second_dir;
    ConsoleProcess second(second_dir.path());
    // The same client id is used on purpose. The database is marked with that id as its owner, and
    // the keychain scope is made from it, so both homes look for the same entry.
    make_office(second, id, "Second");
    fs::create_directories(second.home() / "clients" / id);
    fs::copy_file(client_folder() / "corvane.db", second.home() / "clients" / id / "corvane.db");
    {
        core::keychain::ScopeGuard scope{core::keychain::Scope(id)};
        // The two programs share one keychain, so the entry has to go for the second to stand for
        // a computer without the key. The ASSERT makes sure there was an entry to delete,
        // otherwise the refusal below would prove nothing.
        ASSERT_TRUE(core::keychain::delete_entry(quilden::KEY_NAME));
    }
    EXPECT_EQ(second.run({"suppliers", "show", "Acme"}).code, 2) << "the key is not here yet";
    ConsoleResult wrong = second.run({"suppliers", "key-import", file.string()}, "not it at all\n");
    // The name is the second office's own, so client_line does not fit here.
    EXPECT_EQ(wrong.err, "Client: Second\nError: That passphrase does not open this key file.\n");

    // A FIFO or a device is never read whole.
    const fs::path fifo = dir.path() / "pipe.key";
    // Opening a FIFO to read normally blocks until something writes to it, and none does here.
    // /dev/zero never ends. An import that treated either as a plain file would hang or read
    // without limit.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& bad : {fifo, fs::path("/dev/zero")}) {
        ConsoleResult refused =
            second.run({"suppliers", "key-import", bad.string()}, passphrase + "\n");
        EXPECT_EQ(refused.code, 2) << bad;
        EXPECT_EQ(refused.err, "Client: Second\nError: That is not a register key file.\n") << bad;
    }
    EXPECT_EQ(after_questions(
                  second.run({"suppliers", "key-import", file.string()}, passphrase + "\n").out),
              "This computer now holds the register's key.\n");
    // The details were encrypted under the first home, so showing 31926819 needs the imported key
    // and not merely an entry in the keychain.
    ConsoleResult shown = second.run({"suppliers", "show", "Acme"});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_TRUE(contains(shown.out, "[1] sort code 60-16-13, account 31926819")) << shown.out;
}

TEST_F(RegisterCommands, ScanWaitsForNoOneAndFoundListsNothingYet) {
    // With no documents read yet, the command succeeds and points to the scan.
    EXPECT_EQ(expect(0, {"suppliers", "found"}).out,
              "No document read so far gives bank details. 'corvane suppliers scan' reads any not "
              "yet read.\n");
    {
        core::Home home(client_folder());
        // The lock is held by the test itself, on the same client folder, while the scan runs as a
        // separate program. The scan must give up with code 2 and not wait, since this test lets
        // go only after the scan returns.
        core::HeldLock held = core::hold(home, "run");
        ConsoleResult busy = expect(2, {"suppliers", "scan"});
        EXPECT_TRUE(contains(busy.err, "Error: ")) << busy.err;
        EXPECT_FALSE(contains(busy.out, "Read "));
    }
    // The block above has ended and the lock with it, so the same command now goes through, with
    // nothing to read.
    EXPECT_EQ(expect(0, {"suppliers", "scan"}).out,
              "Read 0 document(s) for bank details; 0 ask to be paid somewhere.\n"
              "Added 0 set(s) of bank details, as seen but not verified; 0 already known.\n");
}

TEST_F(RegisterCommands, ChecksListedShownAndDecided) {
    // The plain listing covers what needs attention and --all covers every check, so the two have
    // different messages when empty.
    EXPECT_EQ(expect(0, {"checks"}).out, "Nothing needs looking at before paying.\n");
    EXPECT_EQ(expect(0, {"checks", "--all"}).out, "No invoice has been checked yet.\n");
    // Stored checks: the register and its documents as a run leaves them.
    int64_t stop = 0, clear = 0, email = 0;
    {
        core::Home home(client_folder());
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        // The guard comes before the seal is opened, because the register's key is kept under this
        // client's scope. It stays in place while the builder uses the seal.
        core::keychain::ScopeGuard scope{core::keychain::Scope(id)};
        quilden::Seal seal = quilden::open_seal(sessions);
        ChecksBuilder builder(sessions, seal);
        int64_t acme = builder.supplier("Acme", {"acme.co.uk"});
        // The details the register knows for Acme. The documents below are judged against them.
        builder.details(acme, uk("089999", "66374958"));
        EmailSpec mail;
        mail.sender = "accounts@acme.co.uk";
        DocumentSpec good;
        good.email_id = builder.email(mail);
        // The same details as the register holds, so this document comes out clear.
        good.sets = {uk("089999", "66374958")};
        clear = builder.document(good);
        // A copy of the clear document with an email of its own and a different set of details.
        // The details are the difference that makes it a stop.
        DocumentSpec changed = good;
        changed.email_id = builder.email(mail);
        changed.sets = {uk("107999", "88837491")};
        stop = builder.document(changed);
        EmailSpec flagged;
        flagged.subject = "New bank details";
        // The sender's domain differs from Acme's by one character, a hyphen in place of the first
        // dot.
        flagged.sender = "accounts@acme-co.uk";
        flagged.sets = {uk("107999", "88837491")};
        email = builder.email(flagged);
        sessions.dispose();
    }
    (void)email;
    ConsoleResult listed = expect(0, {"checks"});
    // The space after the number keeps a search for #1 from matching #12.
    const std::string stop_key = "#" + std::to_string(stop) + " ";
    // The document to stop must head the listing, although the clear one was stored before it.
    EXPECT_EQ(listed.out.rfind(stop_key, 0), 0u) << listed.out;
    EXPECT_TRUE(contains(listed.out, ": STOP: ")) << listed.out;
    EXPECT_FALSE(contains(listed.out, "#" + std::to_string(clear) + " "))
        << "clear ones wait for --all";
    EXPECT_TRUE(
        contains(listed.out, "\n\n'corvane checks show NUMBER' explains one, and what to do.\n"));
    EXPECT_TRUE(contains(expect(0, {"checks", "--all"}).out, "#" + std::to_string(clear) + " "));

    ConsoleResult shown = expect(0, {"checks", "show", std::to_string(stop)});
    EXPECT_TRUE(contains(shown.out, ", from Acme\n")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "\n  STOP: ")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "Do not pay yet.")) << shown.out;

    // The decision is understood whatever its capitals, and with a hyphen, a space or an
    // underscore between the words. The same answer can be recorded again, this time with a note.
    EXPECT_EQ(
        expect(0, {"checks", "decide", std::to_string(stop), "Not-Paying"}).out,
        "Recorded: " + std::to_string(stop) + " is not being paid, as it looks like fraud.\n");
    EXPECT_EQ(
        expect(0,
               {"checks", "decide", std::to_string(stop), "not paying", "--note", "spoke  to   Jo"})
            .out,
        "Recorded: " + std::to_string(stop) + " is not being paid, as it looks like fraud.\n");
    // Confirming records the decision and points to the command for adding the details. It does
    // not say that they were added.
    ConsoleResult confirmed = expect(0, {"checks", "decide", std::to_string(clear), " Confirmed "});
    EXPECT_TRUE(contains(confirmed.out, "add them with 'corvane suppliers bank'"));
    // The note given with the second decision is shown, with its runs of spaces reduced to single
    // ones.
    EXPECT_TRUE(contains(expect(0, {"checks", "show", std::to_string(stop)}).out,
                         ": not being paid, as it looks like fraud. spoke to Jo\n"));
    // --all belongs to the listing but is accepted in front of show as well.
    EXPECT_TRUE(
        contains(expect(0, {"checks", "--all", "show", std::to_string(stop)}).out, "Decided by "));

    // Text that is not a number is a wrong command, with code 2. A number with nothing behind it
    // gives code 1 from show, without "Error:", but code 2 from decide.
    EXPECT_EQ(expect(2, {"checks", "show", "x7"}).err,
              client_line + "Error: 'x7' is not a number from the list of checks.\n");
    EXPECT_EQ(expect(1, {"checks", "show", "99"}).err,
              client_line + "99 has not been checked against the register.\n");
    EXPECT_EQ(expect(2, {"checks", "decide", "12", "maybe"}).err,
              client_line + "Error: Say what was decided: confirmed, not_paying, not_a_payment.\n");
    EXPECT_EQ(expect(2, {"checks", "decide", "99", "confirmed"}).err,
              client_line + "Error: That has not been checked against the register.\n");
}

// A bank's own bulk-payment layout, whose headings name two fields each,
// and a supplier file whose heading ends in a full stop.
TEST_F(RegisterCommands, ABanksLayoutKeepsItsStopsAndHeadingsAreSaidOnce) {
    expect(0, {"suppliers", "add", "Acme Supplies Ltd"});
    expect(0, {"suppliers", "bank", "Acme Supplies Ltd", "--sort-code", "601613", "--account",
               "31926819", "--method", "phone", "--by", "Sam"});
    // Registered with its accent, while the bank's file below has the name in plain capitals.
    expect(0, {"suppliers", "add", "Café Noir Ltd"});
    expect(0, {"suppliers", "bank", "Café Noir Ltd", "--sort-code", "401613", "--account",
               "11111116", "--method", "phone", "--by", "Sam"});
    // Writes a file into the test's folder and returns its path for the command line. The stream
    // is a temporary, closed at the end of its statement, so the file is complete before the
    // program reads it.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name) << text;
        return (dir.path() / name).string();
    };
    ConsoleResult run = expect(
        1, {"payments", "check",
            write("autopay.csv",
                  "Beneficiary Reference,Beneficiary Account Name,Beneficiary Account Number,"
                  "Beneficiary Sort Code,Payment Date,Transaction Code,Amount\n"
                  "INV 1001,ACME SUPPLIES LTD,63748472,202959,01/05/2026,99,10.00\n"
                  "INV 1002,CAFE NOIR LTD,31926819,601613,01/05/2026,99,20.00\n")});
    // Acme is registered with 60-16-13 and 31926819, but the file pays it at 20-29-59 and an
    // account ending 8472.
    EXPECT_TRUE(contains(run.out,
                         "Line 2: ACME SUPPLIES LTD, £10.00, sort code 20-29-59, "
                         "account ending 8472: STOP: Bank details changed\n"))
        << run.out;
    // These are the details registered for Acme, here in a payment to Café Noir.
    EXPECT_TRUE(contains(run.out,
                         "Line 3: CAFE NOIR LTD, £20.00, sort code 60-16-13, account "
                         "ending 6819: STOP: Details belong to another supplier"))
        << run.out;

    ConsoleResult imported = expect(0, {"suppliers", "import",
                                        write("suppliers.csv",
                                              "Supplier,Business ID No.,Sort code,Account number\n"
                                              "Delta Ltd,123,089999,66374958\n")});
    // The heading brings its own full stop, and the line must not add a second one.
    EXPECT_TRUE(contains(imported.out, "\nLeft alone: Business ID No.\n")) << imported.out;
}

TEST_F(RegisterCommands, PaymentRunsCheckedListedAndShown) {
    expect(0, {"suppliers", "add", "Acme Supplies Ltd"});
    expect(0, {"suppliers", "bank", "Acme Supplies Ltd", "--sort-code", "601613", "--account",
               "31926819", "--method", "phone", "--by", "Sam"});
    expect(0, {"suppliers", "add", "Gamma"});
    expect(0, {"suppliers", "bank", "Gamma", "--sort-code", "089999", "--account", "66374958"});
    // Set 2 is Gamma's, since Acme's was added first. The June file pays these retired details.
    expect(0, {"suppliers", "retire", "2", "--reason", "closed"});

    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name) << text;
        return (dir.path() / name).string();
    };
    // The amount is quoted in the file because it contains a comma. It must be read as one value,
    // 1,250.00, and not split into two columns.
    ConsoleResult clear = expect(0, {"payments", "check",
                                     write("may.csv",
                                           "Payee,Sort code,Account number,Amount\n"
                                           "Acme Supplies Ltd,60-16-13,31926819,\"1,250.00\"\n")});
    // The whole output is compared, so a change of wording, order or spacing in a clear run shows
    // up here.
    EXPECT_EQ(clear.out,
              "Read payee from \"Payee\", sort code from \"Sort code\", account number from "
              "\"Account number\", amount from \"Amount\".\n"
              "Line 2: Acme Supplies Ltd, £1,250.00, sort code 60-16-13, account ending 6819: "
              "nothing unusual\n\n"
              "Run 1: 1 payment(s) checked: 0 to stop, 0 to check, 1 with nothing unusual "
              "found.\n"
              "Automated checks can be wrong, so follow your normal payment checks.\n");

    ConsoleResult stopped = expect(1, {"payments", "check",
                                       write("june.csv",
                                             "Payee,Sort code,Account number,Amount\n"
                                             "Acme Supplies Ltd,601613,31926819,10\n"
                                             ",089999,66374958,\n")});
    EXPECT_TRUE(contains(stopped.out,
                         "Line 3: No payee named, sort code 08-99-99, account ending "
                         "4958: STOP: "))
        << stopped.out;
    EXPECT_TRUE(contains(stopped.out, "\n    ")) << "a Stop line's explanations follow it";
    // Of the two payments, Acme's has nothing unusual and the one to the retired details is the
    // stop, so the counts are 1, 0 and 1.
    EXPECT_TRUE(contains(stopped.out,
                         "Run 2: 2 payment(s) checked: 1 to stop, 0 to check, 1 with "
                         "nothing unusual found.\nDo not send this run yet."));

    // Times in UTC, whatever the computer's zone.
    corvane.env()["TZ"] = "Pacific/Auckland";
    ConsoleResult listed = expect(0, {"payments", "list"});
    // The newest run comes first. The times are matched by shape because they are the moments of
    // the checks above, and the whole output has to fit, so a third run would fail the match.
    std::regex shape(
        "#2 june.csv, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d UTC: 1 to stop, 0 to check\n"
        "#1 may.csv, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d UTC: 0 to stop, 0 to check\n");
    EXPECT_TRUE(std::regex_match(listed.out, shape)) << listed.out;
    ConsoleResult shown = expect(0, {"payments", "show", "2"});
    EXPECT_EQ(shown.out.rfind("#2 june.csv, checked by ", 0), 0u) << shown.out;
    // The explanations printed by the check itself, each indented by four spaces, are not repeated
    // by show.
    EXPECT_FALSE(contains(shown.out, "\n    ")) << "show prints no explanations";

    // Refused files store nothing.
    fs::create_directory(dir.path() / "folder.csv");
    // The name ends in .csv but it is a folder, so it is refused with code 2 and not with the 1
    // that means a payment to stop.
    EXPECT_EQ(expect(2, {"payments", "check", (dir.path() / "folder.csv").string()}).code, 2);
    EXPECT_TRUE(
        contains(expect(2, {"payments", "check", write("names.csv", "Payee,Amount\nAcme,1\n")}).err,
                 "Error: No column headed with a sort code and account number"));
    EXPECT_EQ(expect(1, {"payments", "show", "99"}).err,
              client_line + "There is no payment run 99.\n");
    // The list is the same text as before the refused files, so neither of them was stored as a
    // run.
    EXPECT_EQ(expect(0, {"payments", "list"}).out, listed.out);
    // With no subcommand this group is refused, unlike checks, which shows its listing.
    EXPECT_EQ(expect(2, {"payments"}).code, 2);
}

}  // namespace
}  // namespace corvane::test
