// The window's register interface through real requests: a real server on
// 127.0.0.1, a real context on an office client whose register is sealed
// under the real Secret Service, the window's choosers replaced by a double
// that answers the paths a test gives. On SQLite, and the main paths on
// PostgreSQL and MariaDB.
#include "app/register_api.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/documents_api.hpp"
#include "app/raw_client.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "core/keychain.hpp"
#include "core/mutex.hpp"
#include "core/runlock.hpp"
#include "office/office.hpp"
#include "quilden/approval.hpp"
#include "quilden/audit.hpp"
#include "quilden/checks_builder.hpp"
#include "quilden/keyfile.hpp"
#include "quilden/modulus.hpp"
#include "quilden/sealing.hpp"
#include "store/server_fixture.hpp"
#include "store/tables.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace q = quilden;
using core::json::Json;
using test::Backend;

// The same text goes to the application as its session token and into the cookie of each request,
// so the two have to agree.
constexpr const char* TOKEN = "register-api-session-token-0123456789abcdef";

// Sets used across the tests; each passes the UK modulus check.
const q::BankDetails V = test::uk("601613", "31926819");
// The failing pair below has the same sort code and an account number one higher, 66374959 against
// 66374958. Only the last digit decides whether the modulus check passes.
const q::BankDetails W = test::uk("089999", "66374958");
// Fails the UK modulus check.
const q::BankDetails FAILING = test::uk("089999", "66374959");

// The body stays null when the answer is not JSON. The raw text is always kept, both for failure
// messages and for searching.
struct Answer {
    int status = 0;
    Json body;
    std::string text;
};

// Whatever a chooser is asked, the answer a test set; what it was asked is
// recorded.
struct Chooser {
    // The choosers run while the server answers a request, and the test's thread waits for that
    // answer or sets the next path, so both sides take this lock.
    core::Mutex mutex;
    std::optional<fs::path> csv GUARDED_BY(mutex);
    std::optional<fs::path> key GUARDED_BY(mutex);
    std::vector<std::string> asked GUARDED_BY(mutex);
};

// Builds a client's register, its context and a running server for each test, and takes them down
// in an order that matters. SetUp can return early, so TearDown checks each part before touching
// it and the tests ask ready() first.
class RegisterInterface : public ::testing::Test {
protected:
    // Virtual so that the parameterised fixture below can choose the database before SetUp reads
    // it.
    virtual Backend backend() const { return Backend::sqlite; }

    void SetUp() override {
        CORVANE_NEED_SECRET_SERVICE();
        m_previous = core::keychain::set_credential_store(core::keychain::make_platform_store());
        // Noted only once the store has been swapped, so that TearDown puts a store back just when
        // one was taken out.
        m_installed = true;
        office::Office office(m_dir.path());
        m_client.emplace(office.add("Acme Books"));
        // A server database has to be configured before the context is built, because the context
        // is made from the same home folder.
        if (backend() != Backend::sqlite) {
            std::optional<test::TestServer> server = test::test_server(backend());
            // Returning here leaves m_ready false, with no context and no server made. TearDown
            // and NEED_READY both allow for that.
            if (test::server_missing(backend(), server))
                return;
            m_database.emplace(*server);
            core::DatabaseConfig settings = m_database->settings();
            std::ofstream(m_client->home().root() / "config.toml")
                << "[database]\nurl = \"" << settings.url << "\"\nca_file = \"" << settings.ca_file
                << "\"\n";
            // The password goes into the keychain under the client's scope, and the settings file
            // holds only the address and the certificate path. The guard lasts to the end of this
            // block.
            core::keychain::ScopeGuard scope = m_client->use();
            core::keychain::put(core::keychain::database_password_key(), server->password);
            office::mark_database(m_client->home(), *m_client->id());
        }
        m_context = std::make_unique<AppContext>(m_client->home(), MakeDrawer{}, MakeReader{},
                                                 *m_client, office);
        // The choosers are in place before the server starts, so no request can arrive and find
        // none.
        install_choosers();
        // The routes, the wrapper and the client check are all made from the one context, which
        // therefore has to outlive the application that uses them.
        Application::Parts parts;
        parts.routes = routes(*m_context);
        parts.around = around(*m_context);
        parts.client_check = client_guard(*m_context);
        parts.session_token = TOKEN;
        m_app = std::make_shared<Application>(std::move(parts));
        m_server = std::make_unique<AppServer>(m_app);
        m_server->start();
        // From here the test's own thread is in the client's scope. Tests that open the seal or
        // delete the register's key directly reach this client's entries because of it.
        m_scope.emplace(m_client->scope());
        // Set last, so it is true only when every step before it has gone through.
        m_ready = true;
    }
    void TearDown() override {
        // The server stops before the context closes, so no request is still using the context.
        // Keychain entries go next, while the test's store is still installed, and the earlier
        // store is put back at the very end.
        if (m_server)
            m_server->stop();
        if (m_context)
            m_context->close();
        m_scope.reset();
        if (m_client) {
            // The scope held for the test has just been dropped, so it is entered again to delete
            // this client's entries and not someone else's.
            core::keychain::ScopeGuard scope = m_client->use();
            office::forget_register_key(*m_client);
            try {
                // On SQLite no database password was stored, so a KeychainError from this deletion
                // is ignored.
                core::keychain::delete_entry(core::keychain::database_password_key());
            } catch (const core::keychain::KeychainError&) {
            }
        }
        if (m_installed)
            core::keychain::set_credential_store(std::move(m_previous));
    }

    void install_choosers() {
        m_context->replace([this](Operations& o) {
            o.choose_csv = [this] {
                core::MutexLock lock(m_chooser.mutex);
                m_chooser.asked.emplace_back("csv");
                return m_chooser.csv;
            };
            o.choose_key = [this](bool saving) {
                core::MutexLock lock(m_chooser.mutex);
                // The two uses of the key chooser are recorded under different names, so a test
                // can tell a save dialog from an open one.
                m_chooser.asked.emplace_back(saving ? "save key" : "open key");
                return m_chooser.key;
            };
        });
    }
    // An empty path plays the part of a person who cancels the dialog.
    void choose_csv(std::optional<fs::path> path) {
        core::MutexLock lock(m_chooser.mutex);
        m_chooser.csv = std::move(path);
    }
    void choose_key(std::optional<fs::path> path) {
        core::MutexLock lock(m_chooser.mutex);
        m_chooser.key = std::move(path);
    }
    std::vector<std::string> asked() {
        core::MutexLock lock(m_chooser.mutex);
        return m_chooser.asked;
    }

    // One request as the window's page makes it, the body's bytes as given.
    Answer raw(const std::string& method, const std::string& path, const std::string& body = {}) {
        const std::string port = std::to_string(m_server->port());
        // Every request carries the session cookie and the client's id, as the server's checks
        // expect. What is tested is then the route's own answer and not a refusal at the door.
        std::vector<std::string> lines{"Host: 127.0.0.1:" + port,
                                       std::string("Cookie: ") + COOKIE + "=" + TOKEN,
                                       std::string(CLIENT_HEADER) + ": " + *m_client->id()};
        // A request that can change something also names its origin and the length of its body. A
        // GET goes without either.
        if (method != "GET") {
            lines.push_back("Origin: http://127.0.0.1:" + port);
            lines.push_back("Content-Length: " + std::to_string(body.size()));
        }
        test::RawClient client(m_server->port());
        test::RawAnswer got = client.exchange(test::raw_request(method, path, lines, body));
        Answer out{got.status, Json(), got.body};
        // A body that cannot be parsed leaves the JSON null, so a test comparing fields fails on
        // the comparison and still has the text to show.
        if (std::optional<Json> parsed = core::json::parse(got.body))
            out.body = *parsed;
        return out;
    }
    Answer get(const std::string& path) { return raw("GET", path); }
    Answer post(const std::string& path, const Json& body = Json::object()) {
        return raw("POST", path, body.dump());
    }
    // Falls back to the whole text when there is no error field, so a failed comparison shows what
    // really came back.
    static std::string error_of(const Answer& a) {
        return a.body.is_object() && a.body.contains("error") ? a.body["error"].get<std::string>()
                                                              : a.text;
    }

    store::SessionFactory sessions() { return m_context->sessions(); }
    q::Seal seal() { return q::open_seal(sessions()); }
    // Made on first use and then kept, because it needs an open seal. A test that later deletes
    // the register's key can only use what was built before that.
    test::ChecksBuilder& builder() {
        if (!m_seal)
            m_seal.emplace(seal());
        if (!m_builder)
            m_builder.emplace(sessions_kept(), *m_seal);
        return *m_builder;
    }
    // The builder is given this kept factory and the kept seal. Both members are declared before
    // the builder, so they are destroyed after it.
    const store::SessionFactory& sessions_kept() {
        if (!m_kept)
            m_kept.emplace(sessions());
        return *m_kept;
    }
    // A document sent by `sender` asking to be paid to `sets`; its check key.
    std::string document(const std::string& sender, const std::vector<q::BankDetails>& sets) {
        test::EmailSpec email;
        email.sender = sender;
        test::DocumentSpec d;
        d.email_id = builder().email(email);
        d.sets = sets;
        // The document's id as text is the key its check is listed under, so it can go straight
        // into an alert's path.
        return std::to_string(builder().document(d));
    }
    // Compared before and after a refused request, this count shows that no change was recorded.
    int64_t audit_entries() {
        store::Session session = sessions().reading();
        return store::count_rows(session, "audit_log");
    }
    fs::path file(const std::string& name, const std::string& text) {
        fs::path path = m_dir.path() / name;
        // Binary mode writes the bytes as given. The stream is a temporary, so the file is closed
        // and complete by the end of the statement.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Two approvers (Pat, Sam) and approval on.
    void approval_on() {
        // The first approver is added with no sign-in, as there is nobody yet who could give one.
        // A failed ASSERT in this helper ends the helper only, not the test that called it.
        ASSERT_EQ(post("/api/approvers", {{"name", "Pat"}, {"password", "pat-password"}}).status,
                  200);
        ASSERT_EQ(post("/api/approvers", {{"name", "Sam"},
                                          {"password", "sam-password"},
                                          {"by_name", "Pat"},
                                          {"by_password", "pat-password"}})
                      .status,
                  200);
        // Asked for last, because approval cannot be turned on while there are too few approvers.
        Answer on = post("/api/approval/on");
        ASSERT_EQ(on.status, 200) << on.text;
        ASSERT_EQ(on.body, (Json{{"required", true}}));
    }

    bool ready() const { return m_ready; }

    // Declared before the context and the server, so the folder is removed only after they have
    // been destroyed.
    test::TempDir m_dir;
    Chooser m_chooser;
    std::optional<office::Client> m_client;
    std::unique_ptr<AppContext> m_context;

private:
    std::shared_ptr<core::keychain::CredentialStore> m_previous;
    bool m_installed = false;
    bool m_ready = false;
    std::optional<test::ServerDatabase> m_database;
    std::shared_ptr<Application> m_app;
    std::unique_ptr<AppServer> m_server;
    std::optional<core::keychain::ScopeGuard> m_scope;
    std::optional<q::Seal> m_seal;
    std::optional<store::SessionFactory> m_kept;
    std::optional<test::ChecksBuilder> m_builder;
};

// Joins the shared fixture to a backend parameter. The tests written on the base fixture run on
// SQLite alone.
class RegisterApi : public RegisterInterface, public ::testing::WithParamInterface<Backend> {
protected:
    Backend backend() const override { return GetParam(); }
};

// A server that was not started has already skipped or failed the test.
#define NEED_READY()  \
    do {              \
        if (!ready()) \
            return;   \
    } while (false)

// The main paths on each database: a Stop check in full, decided; a trust;
// a supplier and its sets changed; an import; a payment run; the audit log
// saying each change.
TEST_P(RegisterApi, TheRegistersMainPathsOnEachDatabase) {
    NEED_READY();
    // Acme is known by its domain and trusted with V. A document from that domain asking for W
    // therefore has to be a Stop.
    int64_t acme = builder().supplier("Acme", {"acme.co.uk"});
    builder().details(acme, V);
    const std::string stop = document("accounts@acme.co.uk", {W});

    Answer list = get("/api/alerts");
    ASSERT_EQ(list.status, 200) << list.text;
    EXPECT_TRUE(list.body["problem"].is_null()) << list.text;
    ASSERT_EQ(list.body["items"].size(), 1u);
    const Json line = list.body["items"][0];
    EXPECT_EQ(line["key"], stop);
    EXPECT_EQ(line["kind"], "document");
    EXPECT_EQ(line["verdict"], "stop");
    EXPECT_EQ(line["stop"], true);
    EXPECT_EQ(line["supplier"], "Acme");
    EXPECT_EQ(line["from"], "accounts@acme.co.uk");
    EXPECT_TRUE(line["decision"].is_null());
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items())
        keys.push_back(key);
    // The fields are compared as a list, so both the set of names and their order are held to.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "kind", "extraction_id", "file",
                                              "supplier", "from", "received", "pages", "verdict",
                                              "titles", "stop", "decision", "decision_said",
                                              "decided_by", "decided_at", "note"}));

    Answer full = get("/api/alerts/" + stop);
    ASSERT_EQ(full.status, 200) << full.text;
    // The check itself shows details masked on both sides. The form written out comes only from
    // the separate details route asked for below.
    EXPECT_EQ(full.body["asked"], Json::array({W.masked()}));
    EXPECT_EQ(full.body["trusted"], Json::array({V.masked()}));
    // The sender's domain already belongs to Acme, so trusting the set would add it to that
    // supplier and make no new one.
    EXPECT_EQ(full.body["offer"],
              (Json{{"shown", W.masked()}, {"supplier", "Acme"}, {"new", false}}));
    EXPECT_EQ(full.body["action"], std::string(q::STOP_ACTION));
    EXPECT_EQ(full.body["approval"], (Json{{"required", false}, {"approvers", Json::array()}}));
    EXPECT_EQ(full.body["decisions"].size(), 3u);
    EXPECT_EQ(full.body["methods"]["in_person"], "in person");
    EXPECT_TRUE(full.body["problem"].is_null());

    Answer written = get("/api/alerts/" + stop + "/details");
    ASSERT_EQ(written.status, 200) << written.text;
    EXPECT_EQ(written.body, (Json{{"asked", Json::array({W.written()})},
                                  {"trusted", Json::array({V.written()})}}));

    // The decision is given with a space and stored as not_paying, and the note loses the spaces
    // around it.
    Answer decided = post("/api/alerts/" + stop + "/decide",
                          {{"decision", "not paying"}, {"note", "  rang them  "}});
    ASSERT_EQ(decided.status, 200) << decided.text;
    EXPECT_EQ(decided.body, (Json{{"decided", true}}));
    const Json after = get("/api/alerts").body["items"][0];
    EXPECT_EQ(after["decision"], "not_paying");
    EXPECT_EQ(after["decision_said"], "not being paid, as it looks like fraud");
    EXPECT_EQ(after["decided_by"], q::signed_in_user());
    EXPECT_EQ(after["note"], "rang them");

    // A trust from a new sender: the supplier is added, the decision recorded.
    const std::string fresh = document("billing@bolt.example", {FAILING});
    // No supplier holds this domain, so the offer uses the domain itself as the name and says the
    // supplier would be new.
    EXPECT_EQ(get("/api/alerts/" + fresh).body["offer"],
              (Json{{"shown", FAILING.masked()}, {"supplier", "bolt.example"}, {"new", true}}));
    // The set fails the modulus check and is trusted all the same: the failure is a warning and
    // not a refusal. Approval is off, so nothing is left awaiting a second person.
    Answer trusted = post("/api/alerts/" + fresh + "/trust",
                          {{"method", "phone"}, {"on", "2026-03-05"}, {"by", "Jo Bloggs"}});
    ASSERT_EQ(trusted.status, 200) << trusted.text;
    EXPECT_EQ(trusted.body, (Json{{"trusted", FAILING.masked()},
                                  {"supplier", "bolt.example"},
                                  {"added", true},
                                  {"awaiting", false}}));
    EXPECT_EQ(get("/api/alerts/" + fresh).body["decision"], "confirmed");

    // The supplier list: sorted by name, the failing pair warned of.
    Answer suppliers = get("/api/suppliers");
    ASSERT_EQ(suppliers.status, 200) << suppliers.text;
    const Json& listed = suppliers.body["suppliers"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "Acme");
    EXPECT_EQ(listed[0]["invoices"], 1);
    EXPECT_EQ(listed[0]["details"][0]["status_said"], "Trusted");
    EXPECT_TRUE(listed[0]["details"][0]["warning"].is_null());
    EXPECT_EQ(listed[1]["name"], "bolt.example");
    EXPECT_EQ(listed[1]["domains"], Json::array({"bolt.example"}));
    const Json& bolt_set = listed[1]["details"][0];
    EXPECT_EQ(bolt_set["origin_said"], "found on an invoice");
    // The method and the ISO date sent with the trust come back as a sentence, with 2026-03-05
    // written as 5 March 2026.
    EXPECT_EQ(bolt_set["verified"],
              "confirmed by a phone call to a number already held on 5 March 2026, by Jo Bloggs");
    EXPECT_EQ(bolt_set["warning"], *q::warning(q::FAIL));
    EXPECT_EQ(suppliers.body["methods"].size(), 3u);

    // Adding, renaming, domains, a set, confirming and retiring it.
    Answer added = post("/api/suppliers", {{"name", "  Crane   Hire "},
                                           {"domains", "crane.co.uk, ,crane.com"},
                                           {"vat_number", "GB 123 4567 89"}});
    ASSERT_EQ(added.status, 200) << added.text;
    const int64_t crane = added.body["id"];
    const std::string at = "/api/suppliers/" + std::to_string(crane);
    // The name was sent as "  Crane   Hire " with extra spaces. The audit entry looked for at the
    // end says "Renamed from Crane Hire", so the spaces were reduced when the supplier was added.
    EXPECT_EQ(post(at + "/rename", {{"name", "Crane Hire Ltd"}}).body, (Json{{"renamed", true}}));
    // Domains may be parted by spaces as well as commas, and are put in lower case. crane.com was
    // given when the supplier was added, so only crane.org is reported as new.
    EXPECT_EQ(post(at + "/domains", {{"domains", "crane.com CRANE.org"}}).body,
              (Json{{"added", {"crane.org"}}}));
    // Held by bolt.example already: refused unless the two really share it.
    const Json failing{{"sort_code", "08-99-99"}, {"account_number", "66374959"}};
    Answer held = post(at + "/bank", failing);
    EXPECT_EQ(held.status, 400);
    EXPECT_TRUE(
        error_of(held).starts_with("These bank details are already in the register for "
                                   "bolt.example."))
        << held.text;
    // The same details with the flag set: two suppliers may hold one account, but only when the
    // request says so outright.
    Json shared = failing;
    shared["shared"] = true;
    Answer set = post(at + "/bank", shared);
    ASSERT_EQ(set.status, 200) << set.text;
    EXPECT_EQ(set.body["shown"], FAILING.masked());
    EXPECT_EQ(set.body["warning"], *q::warning(q::FAIL));
    // dump() on the numeric id gives bare digits, which fit straight into the path.
    const std::string details = "/api/bank-details/" + set.body["id"].dump();
    EXPECT_EQ(get(details).body, (Json{{"written", FAILING.written()}}));
    EXPECT_EQ(
        post(details + "/verify", {{"method", "letter"}, {"on", "2026-03-05"}, {"by", "Al"}}).body,
        (Json{{"changed", true}}));
    EXPECT_EQ(post(details + "/retire", {{"reason", "account closed"}}).body,
              (Json{{"changed", true}}));

    // A payment run checked from a chosen file.
    choose_csv(file("run.csv",
                    "Payee,Sort code,Account number,Amount\nAcme,08-99-99,66374958,"
                    "120.50\nAcme,60-16-13,31926819,10.00\n"));
    // The header is row 1, so the first payment is row 2. Its 120.50 is given as 12050, in pence.
    // It pays W, which Acme is not trusted with, and is a stop; the second row pays V and is
    // clear, which makes one stop in all.
    Answer run = post("/api/payment-runs");
    ASSERT_EQ(run.status, 200) << run.text;
    const std::string shown_run = "/api/payment-runs/" + run.body["run"].dump();
    Answer one = get(shown_run);
    ASSERT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body["file"], "run.csv");
    EXPECT_EQ(one.body["by"], q::signed_in_user());
    ASSERT_EQ(one.body["rows"].size(), 2u);
    EXPECT_EQ(one.body["rows"][0]["row"], 2);
    EXPECT_EQ(one.body["rows"][0]["amount"], 12050);
    EXPECT_EQ(one.body["rows"][0]["verdict"], "stop");
    EXPECT_EQ(one.body["rows"][1]["verdict"], "clear");
    EXPECT_EQ(one.body["stops"], 1);
    Answer runs = get("/api/payment-runs");
    ASSERT_EQ(runs.body["runs"].size(), 1u);
    EXPECT_EQ(runs.body["runs"][0]["id"], run.body["run"]);

    // The audit log says each change, newest first.
    Answer audit = get("/api/audit");
    ASSERT_EQ(audit.status, 200) << audit.text;
    EXPECT_EQ(audit.body["problems"], Json::array());
    const Json& entries = audit.body["entries"];
    ASSERT_GE(entries.size(), 8u);
    EXPECT_EQ(entries[0]["action"], "payment run checked");
    EXPECT_EQ(entries[0]["about"], "A payment run");
    EXPECT_EQ(entries[0]["said"], "Checked run.csv: 2 payment(s), 1 to stop, 0 to check.");
    // The retirement was the last change before the payment run, so newest first puts it second.
    EXPECT_EQ(entries[1]["said"], "Stopped using " + FAILING.masked() + ": account closed");
    EXPECT_EQ(entries[1]["about"], "Crane Hire Ltd");
    EXPECT_EQ(entries[1]["who"], q::signed_in_user());
    // The rename is looked for anywhere in the log, so the test does not depend on how many
    // entries the steps after it wrote.
    bool renamed = false;
    for (const Json& e : entries)
        renamed = renamed || e["said"] == "Renamed from Crane Hire to Crane Hire Ltd.";
    EXPECT_TRUE(renamed) << entries.dump();
}

// Runs the whole path once for each backend and names each run after its database.
INSTANTIATE_TEST_SUITE_P(Databases, RegisterApi, test::every_backend(), test::backend_name);

// The sentence open_seal refuses with now.
std::string locked_sentence(const store::SessionFactory& sessions) {
    // Taking the sentence from open_seal itself lets the tests compare each route's words with the
    // real refusal. If the register opens after all, the last return gives a text the caller
    // checks against.
    try {
        q::open_seal(sessions);
    } catch (const q::RegisterLocked& e) {
        return e.what();
    }
    return "the register opened";
}

TEST_F(RegisterInterface, WithoutTheRegistersKeyTheListsSayWhyAndChangesAreRefused) {
    NEED_READY();
    int64_t acme = builder().supplier("Acme", {"acme.co.uk"});
    builder().details(acme, V);
    // This set fails the modulus check and would carry a warning if the seal could be opened. That
    // gives the later check for no warnings something to prove.
    builder().details(acme, FAILING, store::BankDetailsStatus::seen);
    const std::string key = document("accounts@acme.co.uk", {W});
    // The verdict is read while the key is still there, so the check is known to be stored before
    // the key goes.
    ASSERT_EQ(get("/api/alerts").body["items"][0]["verdict"], "stop");
    const int64_t entries = audit_entries();
    // This works on the test's thread because the fixture keeps it in the client's scope. The
    // sealed rows stay in the database, only the key to them is gone.
    core::keychain::delete_entry(q::KEY_NAME);
    const std::string sentence = locked_sentence(sessions());
    ASSERT_NE(sentence, "the register opened");

    Answer list = get("/api/alerts");
    // The lists still answer 200 with the reason in a problem field, while a single check, the
    // audit log and the changes answer 409 with the same sentence.
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body["problem"], sentence);
    EXPECT_EQ(list.body["items"].size(), 1u) << "every stored check is still listed";
    Answer one = get("/api/alerts/" + key);
    EXPECT_EQ(one.status, 409);
    EXPECT_EQ(error_of(one), sentence);
    Answer suppliers = get("/api/suppliers");
    EXPECT_EQ(suppliers.status, 200);
    EXPECT_EQ(suppliers.body["problem"], sentence);
    for (const Json& set : suppliers.body["suppliers"][0]["details"])
        EXPECT_TRUE(set["warning"].is_null()) << "no warning is worked out without the seal";
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/audit"},
             {"GET", "/api/alerts/" + key + "/details"},
             {"POST", "/api/suppliers"},
             {"POST", "/api/alerts/" + key + "/decide"}}) {
        // One body serves every route in the loop. It holds a usable name and decision, so a bad
        // field is not what gets the request refused.
        Answer refused = raw(method, path, R"({"name": "Bolt", "decision": "confirmed"})");
        EXPECT_EQ(refused.status, 409) << path;
        EXPECT_EQ(error_of(refused), sentence) << path;
    }
    EXPECT_EQ(audit_entries(), entries) << "nothing was changed";
}

TEST_F(RegisterInterface, TrustingWithApprovalOffAndOn) {
    NEED_READY();
    int64_t acme = builder().supplier("Acme", {"acme.co.uk"});
    builder().details(acme, V);
    const std::string first = document("accounts@acme.co.uk", {W});
    const Json offer = get("/api/alerts/" + first).body["offer"];
    EXPECT_EQ(offer, (Json{{"shown", W.masked()}, {"supplier", "Acme"}, {"new", false}}));

    // A day in the future is the register's refusal, and changes nothing.
    const int64_t entries = audit_entries();
    // The UTC day plus two. The local date can be a day ahead of UTC, so one day more might still
    // be today somewhere, while two is in the future in every time zone.
    const auto tomorrow = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) +
                          std::chrono::days(2);
    const std::string later = store::format_date(store::Date{tomorrow});
    Answer future =
        post("/api/alerts/" + first + "/trust", {{"method", "phone"}, {"on", later}, {"by", "Jo"}});
    EXPECT_EQ(future.status, 400);
    EXPECT_EQ(error_of(future), std::string(q::FUTURE_SAID));
    EXPECT_EQ(audit_entries(), entries);
    // The offer is still there, so the refused trust did not use it up.
    EXPECT_FALSE(get("/api/alerts/" + first).body["offer"].is_null());

    // With approval off, the person who confirmed is accepted under by_name as well as under by.
    // No password is asked for.
    Answer off = post("/api/alerts/" + first + "/trust",
                      {{"method", "phone"}, {"on", "2026-03-05"}, {"by_name", "Jo"}});
    ASSERT_EQ(off.status, 200) << off.text;
    EXPECT_EQ(off.body["awaiting"], false);
    const Json now = get("/api/alerts/" + first).body;
    EXPECT_EQ(now["decision"], "confirmed");
    EXPECT_TRUE(now["offer"].is_null());
    EXPECT_EQ(now["verdict"], "clear") << "the checks followed the trust";
    // The set is trusted already, so a second trust of the same document finds nothing left to do
    // and is refused.
    Answer again = post("/api/alerts/" + first + "/trust",
                        {{"method", "phone"}, {"on", "2026-03-05"}, {"by", "Jo"}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(error_of(again), std::string(q::NOTHING_TO_TRUST));

    approval_on();
    // A third pair is needed because W is trusted by now and would make no offer.
    const q::BankDetails X = test::uk("202959", "63748472");
    const std::string second = document("accounts@acme.co.uk", {X});
    EXPECT_EQ(get("/api/alerts/" + second).body["approval"],
              (Json{{"required", true}, {"approvers", {"Pat", "Sam"}}}));
    Answer wrong = post(
        "/api/alerts/" + second + "/trust",
        {{"method", "phone"}, {"on", "2026-03-05"}, {"by_name", "Pat"}, {"by_password", "not-it"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(error_of(wrong), std::string(q::NO_MATCH_SAID));
    // Both a typed name and a sign-in are sent. The sign-in must win, since it is the one that was
    // proved by a password.
    Answer on = post("/api/alerts/" + second + "/trust", {{"method", "in_person"},
                                                          {"on", "2026-03-05"},
                                                          {"by", "Someone Else"},
                                                          {"by_name", "Pat"},
                                                          {"by_password", "pat-password"}});
    ASSERT_EQ(on.status, 200) << on.text;
    // Under approval a confirmed set waits for a second person and is not yet trusted.
    EXPECT_EQ(on.body["awaiting"], true);
    Json waiting;
    // The answer is held in a variable because the loop walks a part of it. Looping over a field
    // of a temporary would leave the loop with a reference to something already destroyed.
    const Answer listed = get("/api/suppliers");
    for (const Json& set : listed.body["suppliers"][0]["details"])
        if (set["shown"] == X.masked())
            waiting = set;
    ASSERT_TRUE(waiting.is_object()) << listed.text;
    EXPECT_EQ(waiting["status"], "awaiting");
    EXPECT_EQ(waiting["status_said"], "Waiting for approval");
    EXPECT_EQ(waiting["verified"], "confirmed in person on 5 March 2026, by Pat")
        << "the person signed in is recorded, not the name typed";

    const std::string approve = "/api/bank-details/" + waiting["id"].dump() + "/approve";
    // Pat's password is right, so this refusal is about who confirmed the set and not about the
    // sign-in.
    Answer self = post(approve, {{"name", "Pat"}, {"password", "pat-password"}});
    EXPECT_EQ(self.status, 400);
    EXPECT_EQ(error_of(self), "Pat confirmed these details, so someone else must approve them.");
    Answer second_person = post(approve, {{"name", "Sam"}, {"password", "sam-password"}});
    ASSERT_EQ(second_person.status, 200) << second_person.text;
    EXPECT_EQ(second_person.body, (Json{{"approved", true}}));
    const Json audit = get("/api/audit").body["entries"];
    EXPECT_EQ(audit[0]["said"], "Approved " + X.masked() +
                                    " as a second person, after Pat confirmed them. Now "
                                    "trusted.");
    // The log's who is the signed-in user, not the approver Sam whose password allowed the step.
    EXPECT_EQ(audit[0]["who"], q::signed_in_user());
}

TEST_F(RegisterInterface, DamagedSetsAndModulusWarnings) {
    NEED_READY();
    int64_t acme = builder().supplier("Acme", {"acme.co.uk"});
    const int64_t good = builder().details(acme, V);
    const int64_t damaged = builder().details(acme, W);
    {
        // The sealed value is overwritten directly in the table, past the code that seals it. The
        // block closes the session after the commit, before a request reads the same row.
        store::Session session = sessions()();
        session.execute(
            "UPDATE {bank_details} SET {sealed} = ? WHERE {id} = ?",
            {std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), damaged});
        session.commit();
    }
    Answer list = get("/api/suppliers");
    ASSERT_EQ(list.status, 200) << list.text;
    const Json& sets = list.body["suppliers"][0]["details"];
    EXPECT_TRUE(sets[0]["warning"].is_null());
    // The masked form can still be shown, so it does not depend on opening the sealed value. Only
    // the warning has to say that the set could not be opened.
    EXPECT_EQ(sets[1]["shown"], W.masked());
    EXPECT_EQ(sets[1]["warning"], std::string(q::UNOPENED_SAID));

    Answer written = get("/api/bank-details/" + std::to_string(damaged));
    EXPECT_EQ(written.status, 409);
    EXPECT_EQ(error_of(written), std::string(q::UNOPENABLE));
    // One damaged set must not keep the intact one beside it from being read.
    EXPECT_EQ(get("/api/bank-details/" + std::to_string(good)).status, 200);

    const std::string key = document("accounts@acme.co.uk", {FAILING});
    const Json full = get("/api/alerts/" + key).body;
    // Acme has V and the damaged W. The check shows the one that opens and counts the other in its
    // problem sentence, so a shorter list is never passed off as complete.
    EXPECT_EQ(full["trusted"], Json::array({V.masked()}));
    EXPECT_EQ(full["problem"],
              "One set of details trusted for Acme could not be opened, so it is "
              "not shown here.");
    // A third set is added and everything but V is then damaged. That makes two unopened sets and
    // brings out the plural sentence.
    builder().details(acme, test::uk("202959", "63748472"));
    {
        store::Session session = sessions()();
        session.execute(
            "UPDATE {bank_details} SET {sealed} = ? WHERE {id} <> ?",
            {std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), good});
        session.commit();
    }
    EXPECT_EQ(get("/api/alerts/" + key).body["problem"],
              "2 sets of details trusted for Acme could not be opened, so they are not shown "
              "here.");

    // A sort code without dashes is accepted, and a pair that fails the modulus check is still
    // added, with the warning in the answer.
    Answer failing = post("/api/suppliers/" + std::to_string(acme) + "/bank",
                          {{"sort_code", "089999"}, {"account_number", "66374959"}});
    ASSERT_EQ(failing.status, 200) << failing.text;
    EXPECT_EQ(failing.body["warning"], *q::warning(q::FAIL));
    // The confirmed field is the text "true" here and not the JSON value, so the set must be
    // stored as merely seen.
    Answer passing = post("/api/suppliers/" + std::to_string(acme) + "/bank",
                          {{"iban", "DE89370400440532013000"}, {"confirmed", "true"}});
    ASSERT_EQ(passing.status, 200) << passing.text;
    EXPECT_TRUE(passing.body["warning"].is_null());
    const Json now = get("/api/suppliers").body["suppliers"][0]["details"];
    // The list keeps the order of adding, so the last two places hold the two sets just posted.
    EXPECT_EQ(now[now.size() - 2]["warning"], *q::warning(q::FAIL));
    EXPECT_EQ(now[now.size() - 1]["status"], "seen") << "only the JSON value true confirms";
}

TEST_F(RegisterInterface, ASupplierFileChosenPreviewedThenImportedAsItIsNow) {
    NEED_READY();
    builder().supplier("Acme", {"acme.co.uk"});
    const fs::path csv = file("suppliers.csv",
                              "Supplier,Email,Sort code,Account number,Notes\n"
                              "Acme,accounts@acme.co.uk,60-16-13,31926819,old\n"
                              "Bolt Ltd,bolt.example,,,new\n");
    choose_csv(csv);
    Answer chosen = post("/api/suppliers/import/choose");
    ASSERT_EQ(chosen.status, 200) << chosen.text;
    const Json& preview = chosen.body["preview"];
    EXPECT_EQ(preview["file"], "suppliers.csv");
    EXPECT_EQ(preview["new_suppliers"], Json::array({"Bolt Ltd"}));
    EXPECT_EQ(preview["known_suppliers"], Json::array({"Acme"}));
    // Only Acme's row has a sort code and an account number. Bolt's cells are empty, so it counts
    // as a new supplier without details.
    EXPECT_EQ(preview["details"], 1);
    EXPECT_EQ(preview["confirmed"], 0);
    EXPECT_EQ(preview["held"], 0);
    EXPECT_EQ(preview["ignored"], Json::array({"Notes"}));
    // value() with a default gives an empty text for a column that was not found. Indexing a const
    // object by a key it lacks would not be defined.
    EXPECT_EQ(preview["columns"].value("supplier", ""), "Supplier");
    EXPECT_EQ(preview["columns"].value("sort_code", ""), "Sort code");

    // The file changed on the disk after the preview: the import reads it now.
    file("suppliers.csv",
         "Supplier,Email,Sort code,Account number\n"
         "Acme,accounts@acme.co.uk,60-16-13,31926819\n"
         "Bolt Ltd,bolt.example,08-99-99,66374958\n"
         "Crane,crane.example,,\n");
    // The request names no file: the server remembers the path chosen earlier and reads it again.
    // Bolt Ltd and Crane are new, and the details are Acme's and Bolt's, so the counts are 2 and 2
    // where the preview had promised one set.
    Answer imported = post("/api/suppliers/import");
    ASSERT_EQ(imported.status, 200) << imported.text;
    EXPECT_EQ(imported.body, (Json{{"suppliers", 2}, {"details", 2}, {"held", 0}}));
    // A successful import uses up the choice, so the same file cannot be brought in twice by a
    // repeated request.
    Answer twice = post("/api/suppliers/import");
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(error_of(twice), std::string(IMPORT_AGAIN_SAID));
    EXPECT_EQ(get("/api/suppliers").body["suppliers"].size(), 3u);

    // A refused preview leaves nothing to import; a cancelled choice neither.
    choose_csv(file("bad.csv", "Nothing,Here\n1,2\n"));
    Answer refused = post("/api/suppliers/import/choose");
    EXPECT_EQ(refused.status, 400) << refused.text;
    // The refused file must not stay behind as the remembered choice.
    EXPECT_EQ(post("/api/suppliers/import").status, 409);
    choose_csv(csv);
    // A good file is chosen again first, so there is something for the cancelled choice after it
    // to forget.
    ASSERT_EQ(post("/api/suppliers/import/choose").status, 200);
    choose_csv(std::nullopt);
    EXPECT_EQ(post("/api/suppliers/import/choose").body, (Json{{"preview", nullptr}}));
    EXPECT_EQ(post("/api/suppliers/import").status, 409) << "a new choice forgets the old file";
}

TEST_F(RegisterInterface, WithoutTheWindowsChoosersFilesCannotBeChosen) {
    NEED_READY();
    // Empty choosers are how the context looks when no window has supplied any.
    m_context->replace([](Operations& o) {
        o.choose_csv = nullptr;
        o.choose_key = nullptr;
    });
    // The passphrase for saving is long enough to be accepted, so the rule on its length cannot be
    // what refuses that request.
    for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
             {"/api/suppliers/import/choose", Json::object()},
             {"/api/payment-runs", Json::object()},
             {"/api/register-key/save", {{"passphrase", "a long passphrase"}}},
             {"/api/register-key/use", {{"passphrase", "x"}}}}) {
        Answer refused = post(path, body);
        EXPECT_EQ(refused.status, 409) << path;
        EXPECT_EQ(error_of(refused), std::string(ONLY_IN_WINDOW)) << path;
    }
    choose_csv(std::nullopt);
    install_choosers();
    // With the choosers back, a cancelled dialog is an ordinary answer with a null run and not an
    // error.
    EXPECT_EQ(post("/api/payment-runs").body, (Json{{"run", nullptr}}));
}

TEST_F(RegisterInterface, RefusalsWordForWord) {
    NEED_READY();
    int64_t acme = builder().supplier("Acme", {"acme.co.uk"});
    const std::string at = "/api/suppliers/" + std::to_string(acme);
    // An empty sentence means that only the status is compared.
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string sentence;
    };
    // No document or bank details are made in this test, so the decision "maybe" and the blank
    // reason are refused before anything is looked up under id 5. Reading something unknown gives
    // 404, while changing an unknown supplier gives 400.
    const Case cases[] = {
        {"GET", "/api/alerts/424242", "", 404, std::string(NOT_CHECKED_SAID)},
        {"GET", "/api/alerts/e77/details", "", 404, std::string(NOT_CHECKED_SAID)},
        {"GET", "/api/bank-details/999", "", 404, "Those bank details are not in the register."},
        {"GET", "/api/payment-runs/5", "", 404, std::string(NO_RUN_SAID)},
        {"POST", at + "/domains", R"({"domains": " , ,, "})", 400, std::string(NO_DOMAIN_SAID)},
        {"POST", at + "/domains", R"({})", 400, std::string(NO_DOMAIN_SAID)},
        {"POST", at + "/domains", R"({"domains": "bad_domain!"})", 400,
         "'bad_domain!' is not an email domain, such as acme-supplies.co.uk."},
        {"POST", "/api/suppliers/77/rename", R"({"name": "X"})", 400,
         "That supplier is not in the register."},
        {"POST", at + "/bank", R"({"sort_code": "12"})", 400, ""},
        {"POST", "/api/alerts/5/decide", R"({"decision": "maybe"})", 400, q::UNKNOWN_DECISION},
        {"POST", "/api/approval/on", "{}", 400, std::string(q::TOO_FEW_TO_TURN_ON_SAID)},
        {"POST", "/api/bank-details/5/retire", R"({"reason": "  "})", 400,
         std::string(q::NO_REASON_SAID)},
        {"POST", "/api/approvers", R"({"name": "Pat", "password": "short"})", 400,
         q::SHORT_PASSWORD_SAID},
        {"POST", "/api/approvers/remove", R"({"name": "Nobody"})", 400,
         "Nobody is not an approver."},
    };
    for (const Case& c : cases) {
        Answer a = raw(c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.text;
        if (!c.sentence.empty()) {
            EXPECT_EQ(error_of(a), c.sentence) << c.path << " " << c.body;
        }
    }
}

// The rules every body and field is read by, through one route that reads
// text, passwords and sign-ins.
TEST_F(RegisterInterface, RequestFieldRules) {
    NEED_READY();
    const std::string unusable(UNUSABLE_FIELD);
    const std::string not_understood(NOT_UNDERSTOOD);
    // The same overlong text is tried as a name and as a password, and both have to be refused in
    // the same words.
    const std::string long_text(301, 'a');
    struct Case {
        const char* label;
        std::string body;
        int status;
        std::string sentence;
    };
    // Only the last row is accepted, so Pat is the only approver after the loop. A null counts as
    // empty for a plain text field but is refused for a password, and a password that is missing
    // altogether counts as empty.
    const Case cases[] = {
        {"an empty body", "", 400, not_understood},
        {"a list", "[1]", 400, not_understood},
        {"a text", R"("Pat")", 400, not_understood},
        {"not JSON", "{name", 400, "That request could not be read."},
        {"301 characters", R"({"name": ")" + long_text + R"(", "password": "pat-password"})", 400,
         unusable},
        {"a number", R"({"name": 5, "password": "pat-password"})", 400, unusable},
        {"true as text", R"({"name": true, "password": "pat-password"})", 400, unusable},
        {"null text is empty", R"({"name": null, "password": "pat-password"})", 400,
         std::string(q::NO_APPROVER_NAME_SAID)},
        {"a null password", R"({"name": "Pat", "password": null})", 400, unusable},
        {"a long password", R"({"name": "Pat", "password": ")" + long_text + R"("})", 400,
         unusable},
        {"a numeric password", R"({"name": "Pat", "password": 12345678})", 400, unusable},
        {"a missing password is empty", R"({"name": "Pat"})", 400, q::SHORT_PASSWORD_SAID},
        {"spaces kept", R"({"name": "  Pat  ", "password": "  pat pass  "})", 200, ""},
    };
    for (const Case& c : cases) {
        // Sent as raw bytes, because several rows are not valid JSON objects and could not be
        // built through post.
        Answer a = raw("POST", "/api/approvers", c.body);
        EXPECT_EQ(a.status, c.status) << c.label << ": " << a.text;
        if (!c.sentence.empty()) {
            EXPECT_EQ(error_of(a), c.sentence) << c.label;
        }
    }
    // The password was kept with its spaces: only exactly that signs in.
    Answer trimmed = post("/api/approvers", {{"name", "Sam"},
                                             {"password", "sam-password"},
                                             {"by_name", "Pat"},
                                             {"by_password", "pat pass"}});
    // The password sent for Pat lacks its spaces and would not match. The request passes only
    // because approval is still off and no sign-in is checked.
    EXPECT_EQ(trimmed.status, 200) << "approval is off: a sign-in is not asked for";
    // From here on the sign-ins sent with each request are really checked.
    post("/api/approval/on");
    // Pat's password is wrong here too, yet the refusal is about the number left. That rule is
    // therefore applied before the passwords are tried.
    Answer removed = post("/api/approvers/remove", {{"name", "Sam"},
                                                    {"by_name", "Pat"},
                                                    {"by_password", "pat pass"},
                                                    {"also_name", "Sam"},
                                                    {"also_password", "sam-password"}});
    EXPECT_EQ(removed.status, 400) << "two listed people cannot become one";
    EXPECT_EQ(error_of(removed), std::string(q::TOO_FEW_LEFT_SAID));
    // The same trimmed password is now refused, and the request after it differs only in having
    // the spaces. The two together show that the password was stored exactly as typed.
    Answer third = post("/api/approvers", {{"name", "Cy"},
                                           {"password", "cy-password"},
                                           {"by_name", "Pat"},
                                           {"by_password", "pat pass"},
                                           {"also_name", "Sam"},
                                           {"also_password", "sam-password"}});
    EXPECT_EQ(third.status, 400) << third.text;
    EXPECT_EQ(error_of(third), std::string(q::NO_MATCH_SAID));
    Answer exact = post("/api/approvers", {{"name", "Cy"},
                                           {"password", "cy-password"},
                                           {"by_name", "Pat"},
                                           {"by_password", "  pat pass  "},
                                           {"also_name", "Sam"},
                                           {"also_password", "sam-password"}});
    EXPECT_EQ(exact.status, 200) << exact.text;
    // A pair without a name is left out, its password not read.
    Answer unread =
        post("/api/approval/off",
             {{"by_name", "Pat"}, {"by_password", "  pat pass  "}, {"also_password", 5}});
    // The number 5 as a password would be an unusable field if it were read. The request is
    // refused for another reason, which shows that it was not.
    EXPECT_EQ(unread.status, 400);
    EXPECT_NE(error_of(unread), unusable);
}

TEST_F(RegisterInterface, ApprovalAskedForAsItIsChangesNothing) {
    NEED_READY();
    approval_on();
    const int64_t entries = audit_entries();
    // Asking for what is already so succeeds and writes nothing to the log, so repeating the
    // request does no harm.
    Answer again = post("/api/approval/on");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, (Json{{"required", true}}));
    EXPECT_EQ(audit_entries(), entries);
    // Turning approval off is allowed by two approvers, each with their own password.
    Answer off = post("/api/approval/off", {{"by_name", "Pat"},
                                            {"by_password", "pat-password"},
                                            {"also_name", "Sam"},
                                            {"also_password", "sam-password"}});
    EXPECT_EQ(off.body, (Json{{"required", false}}));
    // Approval is off already, so this one needs no sign-in. Of the three requests since the count
    // was taken only the second changed anything, hence a single new entry.
    EXPECT_EQ(post("/api/approval/off").body, (Json{{"required", false}}));
    EXPECT_EQ(audit_entries(), entries + 1);
    EXPECT_EQ(get("/api/audit").body["entries"][0]["said"], "Turned off, allowed by Pat and Sam.");
}

TEST_F(RegisterInterface, TheRegisterKeySavedThroughATemporaryFileAndUsed) {
    NEED_READY();
    const fs::path key = m_dir.path() / "register.key";
    // The chooser has an answer ready before the short passphrase is sent, so an empty list of
    // questions shows that the length was checked first. The nine digits are one short of the ten
    // required.
    choose_key(key);

    Answer short_one = post("/api/register-key/save", {{"passphrase", "123456789"}});
    EXPECT_EQ(short_one.status, 400);
    EXPECT_EQ(error_of(short_one), "Choose a passphrase of at least 10 characters.");
    EXPECT_TRUE(asked().empty()) << "refused before any dialog";

    // Saved over a file that is there, owner-only whatever it was before.
    file("register.key", "an old file");
    // The old file is left readable by everyone, so the mode found after saving cannot simply have
    // been carried over from it.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    // Without its spaces this passphrase has 9 characters and would be too short. It is accepted
    // at 13, so the spaces are counted and kept.
    Answer saved = post("/api/register-key/save", {{"passphrase", "  ten chars  "}});
    ASSERT_EQ(saved.status, 200) << saved.text;
    EXPECT_EQ(saved.body, (Json{{"done", true}, {"file", "register.key"}}));
    EXPECT_EQ(asked(), std::vector<std::string>{"save key"});
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions to compare: read and write for
    // the owner and nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string bytes = test::file_text(key);
    EXPECT_NE(bytes.find(q::KIND), std::string::npos);
    // The whole folder is searched, because the name of a leftover temporary file is not known
    // beyond its ending.
    for (const fs::directory_entry& e : fs::directory_iterator(m_dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
            << "a temporary file was left: " << e.path();

    // A folder that is not there: the file cannot be saved, and says why.
    choose_key(m_dir.path() / "missing" / "register.key");
    Answer unsaved = post("/api/register-key/save", {{"passphrase", "  ten chars  "}});
    EXPECT_EQ(unsaved.status, 400);
    EXPECT_EQ(error_of(unsaved), "register.key could not be saved: No such file or directory");

    // Using: any passphrase is tried; a wrong one is the key file's refusal.
    choose_key(key);
    // The passphrase without its outer spaces has to fail, as it is not the one the file was saved
    // with.
    Answer wrong = post("/api/register-key/use", {{"passphrase", "ten chars"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(error_of(wrong), std::string(q::WRONG_PASSPHRASE_SAID));
    // The minimum length applies only to saving. When a file is used, a single character is tried
    // and refused as wrong, not as short.
    Answer short_use = post("/api/register-key/use", {{"passphrase", "x"}});
    EXPECT_EQ(error_of(short_use), std::string(q::WRONG_PASSPHRASE_SAID));
    // The key is removed first, so the register opening again afterwards can only be due to the
    // key read from the file.
    core::keychain::delete_entry(q::KEY_NAME);
    ASSERT_EQ(get("/api/audit").status, 409) << "the key is gone";
    Answer used = post("/api/register-key/use", {{"passphrase", "  ten chars  "}});
    ASSERT_EQ(used.status, 200) << used.text;
    EXPECT_EQ(used.body, (Json{{"done", true}, {"file", "register.key"}}));
    EXPECT_EQ(get("/api/audit").status, 200) << "this computer holds the key again";

    // One byte over the limit is enough to have the file refused. It gets the same sentence as any
    // file that is not a key file.
    file("large.key", std::string(q::FILE_LIMIT + 1, '{'));
    choose_key(m_dir.path() / "large.key");
    EXPECT_EQ(error_of(post("/api/register-key/use", {{"passphrase", "  ten chars  "}})),
              std::string(q::NOT_KEY_FILE_SAID));
    choose_key(m_dir.path() / "gone.key");
    EXPECT_EQ(error_of(post("/api/register-key/use", {{"passphrase", "  ten chars  "}})),
              "gone.key could not be read: No such file or directory");
    choose_key(std::nullopt);
    // A cancelled dialog ends the request quietly, and the passphrase is never tried.
    EXPECT_EQ(post("/api/register-key/use", {{"passphrase", "x"}}).body, (Json{{"done", false}}));
}

TEST_F(RegisterInterface, TheScanIsAJobUnderTheRunLock) {
    NEED_READY();
    Answer started = post("/api/suppliers/scan");
    ASSERT_EQ(started.status, 200) << started.text;
    EXPECT_EQ(started.body["job"]["kind"], "scan");
    // The request returns as soon as the job has begun, so the outcome has to be waited for here.
    std::shared_ptr<const Job> job = m_context->jobs().wait(std::chrono::seconds(60));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state(), JobState::done) << job->error().value_or("");
    // The register has no documents yet, so every count is zero and both lists are empty. They
    // must still all be present.
    EXPECT_EQ(job->result(), (Json{{"read", 0},
                                   {"with_details", 0},
                                   {"suppliers_added", Json::array()},
                                   {"details_added", 0},
                                   {"already_known", 0},
                                   {"for_a_person", Json::array()}}));

    // The lock is held by the test, yet the request is still answered with 200. The job starts and
    // then fails, so the refusal is found in the job and not in the answer.
    core::HeldLock held = core::hold(m_client->home(), "a test");
    ASSERT_EQ(post("/api/suppliers/scan").status, 200);
    job = m_context->jobs().wait(std::chrono::seconds(60));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state(), JobState::failed);
    // Only the start of the sentence is compared, since the time the lock was taken follows it.
    EXPECT_TRUE(job->error().value_or("").starts_with("Another command (a test, started "))
        << job->error().value_or("");
}

TEST_F(RegisterInterface, TwoChangesAtOnceLeaveNothingHalfDone) {
    NEED_READY();
    // Several rounds give the two requests more chances to overlap, each with a new name so that
    // the rounds do not disturb one another.
    for (int round = 0; round < 3; ++round) {
        const std::string name = "Twin " + std::to_string(round);
        // Both threads wait on this one promise, so that they send their requests as nearly
        // together as can be managed.
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        auto add = [&] {
            started.wait();
            return post("/api/suppliers", {{"name", name}, {"domains", "twin.example"}});
        };
        // The async policy has to be asked for. By default the call may be put off until get(),
        // and the two requests would then run one after the other.
        std::future<Answer> a = std::async(std::launch::async, add);
        std::future<Answer> b = std::async(std::launch::async, add);
        // The gate opens before either result is collected, as a get() placed ahead of it would
        // wait for ever.
        go.set_value();
        const Answer first = a.get();
        const Answer second = b.get();
        // Each comparison counts as 0 or 1, so a sum of 1 means exactly one request succeeded,
        // whichever it was.
        EXPECT_EQ((first.status == 200) + (second.status == 200), 1)
            << first.text << " / " << second.text;
        const Answer& refused = first.status == 200 ? second : first;
        EXPECT_EQ(error_of(refused), "'" + name + "' is already in the register.");
    }
    EXPECT_EQ(get("/api/suppliers").body["suppliers"].size(), 3u);
    // One entry for each round: the request that lost must leave no trace in the log, and the
    // log's own check must still find no problems.
    EXPECT_EQ(audit_entries(), 3);
    EXPECT_EQ(get("/api/audit").body["problems"], Json::array());
}

// Bank details leave the server written out only on the two routes that
// read them back; every other answer holds them masked at most.
TEST_F(RegisterInterface, OnlyTheTwoReadBackRoutesWriteDetailsOut) {
    NEED_READY();
    // This IBAN holds the same sort code and account number as V, 601613 and 31926819, so a search
    // for the bare account number also catches it inside the longer form.
    const q::BankDetails Y = q::bank_details(
        {.iban = "GB29NWBK60161331926819", .bic = "NWBKGB2L", .payee_name = "Acme Payee"});
    const q::BankDetails Z = test::uk("202959", "63748472");
    int64_t acme = builder().supplier("Acme", {"acme.co.uk"});
    builder().details(acme, Y);
    builder().details(acme, Z, store::BankDetailsStatus::seen);
    const std::string stop = document("accounts@acme.co.uk", {W});
    const std::string fresh = document("billing@bolt.example", {FAILING});
    choose_csv(file("run.csv",
                    "Payee,Sort code,Account number,Amount\nAcme,08-99-99,66374958,"
                    "120.50\n"));
    const int64_t run = post("/api/payment-runs").body["run"];
    // The account numbers are searched for alone, so a leak is found however the rest is laid out.
    // The start of the IBAN is tried with and without its space, and the full written forms are
    // added as well.
    const std::vector<std::string> secrets = {
        "31926819", "66374958",  "66374959",  "63748472",        "GB29 NWBK",
        "GB29NWBK", Y.written(), W.written(), FAILING.written(), Z.written()};
    std::vector<Answer> answers;
    answers.push_back(get("/api/alerts"));
    answers.push_back(get("/api/alerts/" + stop));
    answers.push_back(get("/api/alerts/" + fresh));
    answers.push_back(get("/api/suppliers"));
    answers.push_back(get("/api/payment-runs"));
    answers.push_back(get("/api/payment-runs/" + std::to_string(run)));
    // The reads come first and the changes after them, so both the answers to changes and the
    // lists read again afterwards are searched.
    answers.push_back(post("/api/alerts/" + fresh + "/trust",
                           {{"method", "phone"}, {"on", "2026-03-05"}, {"by", "Jo"}}));
    answers.push_back(post("/api/suppliers/" + std::to_string(acme) + "/bank",
                           {{"sort_code", "60 16 13"}, {"account_number", "31926819"}}));
    answers.push_back(post("/api/alerts/" + stop + "/decide", {{"decision", "not_paying"}}));
    // A new file is chosen before the import, so the preview and the import both handle a full
    // account number that must not come back.
    choose_csv(file("s.csv", "Supplier,Sort code,Account number\nDee,08-99-99,66374958\n"));
    answers.push_back(post("/api/suppliers/import/choose"));
    answers.push_back(post("/api/suppliers/import"));
    answers.push_back(get("/api/suppliers"));
    answers.push_back(get("/api/audit"));
    // Keeps the list honest: a route taken out of it by mistake would otherwise go unnoticed.
    ASSERT_EQ(answers.size(), 13u);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // A refusal would hold no bank details and pass the search without proving anything, so
        // each answer must first be a success.
        EXPECT_EQ(answers[i].status, 200) << i << ": " << answers[i].text;
        for (const std::string& secret : secrets)
            EXPECT_EQ(answers[i].text.find(secret), std::string::npos)
                << "answer " << i << " holds " << secret << ": " << answers[i].text;
    }
    // The opposite check: the same search does find the number on a route that writes it out, so
    // the searches above were able to find something.
    EXPECT_NE(get("/api/alerts/" + stop + "/details").text.find("66374958"), std::string::npos);
}

}  // namespace
}  // namespace corvane::app
