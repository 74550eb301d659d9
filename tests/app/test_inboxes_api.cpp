// The Inboxes and folders screen's interface through real requests: the
// test Dovecot (a user per test), the real Secret Service under a client of
// a temporary office, and Microsoft's sign-in played by its double through
// the loopback listener, a stand-in browser following the sign-in address.
#include "app/inboxes_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/api_server.hpp"
#include "app/jobs.hpp"
#include "app/server.hpp"
#include "connectors/endpoints.hpp"
#include "connectors/login.hpp"
#include "connectors/microsoft.hpp"
#include "core/base64.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "support/fake_https.hpp"
#include "support/fake_imap.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"
#include "support/sign_in_browser.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace keychain = core::keychain;
namespace microsoft = connectors::microsoft;
using core::json::Json;

// An inbox of the settings with only the fields that have no default.
core::InboxConfig some_inbox(const std::string& name) {
    // Port, folder, security and the kind of sign-in stay at the struct's defaults. Such an inbox
    // only serves as an entry in the settings; no test connects to its host.
    core::InboxConfig inbox;
    inbox.name = name;
    inbox.host = "imap.example";
    inbox.username = "a@example.com";
    return inbox;
}

// The chrono types take plain numbers only through explicit constructors, so the wrapping is done
// once here.
core::Date date(int y, unsigned m, unsigned d) {
    return core::Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// The refusal a form gives, or empty when it is read.
std::string refusal_of(const std::optional<Json>& body) {
    // Only BadRequest is caught. Any other exception escapes and fails the test, so each row of a
    // refusal table checks the type of the error as well as its sentence.
    try {
        app::read_inbox_form(body);
        return {};
    } catch (const app::BadRequest& e) {
        return e.what();
    }
}

TEST(InboxForm, FieldsAreReadByTheirRules) {
    // The values are untidy on purpose: stray spaces, capitals, blank entries, and one list given
    // as a comma-separated string while the other is an array.
    const Json body = {{"name", "  main "},
                       {"host", " imap.harbour.example "},
                       {"port", 993},
                       {"security", "starttls"},
                       {"username", " pat@harbour.example"},
                       {"senders", "Accounts@Harbour.Example, , billing.example "},
                       {"subjects", Json::array({" Invoice ", "", "Statement"})},
                       {"since", "2026-01-31"},
                       {"password", " secret with spaces "},
                       {"save_anyway", true}};
    const app::InboxForm form = app::read_inbox_form(body);
    // The whole struct is compared below, so a field not set here, such as the folder or the mark,
    // must come out of the form at its default.
    core::InboxConfig expected;
    expected.name = "main";
    expected.host = "imap.harbour.example";
    expected.username = "pat@harbour.example";
    expected.security = core::Security::tls;  // port 993 forces it
    expected.filters.senders = {"accounts@harbour.example", "billing.example"};
    expected.filters.subject_contains = {"Invoice", "Statement"};
    expected.filters.since = date(2026, 1, 31);
    EXPECT_EQ(form.inbox, expected);
    // The password is the one text field that is not trimmed, because a space at either end may
    // belong to it.
    EXPECT_EQ(form.password, " secret with spaces ");
    EXPECT_TRUE(form.save_anyway);

    // What is missing takes its default; only the JSON true saves anyway.
    const app::InboxForm plain =
        app::read_inbox_form(Json{{"port", 143}, {"folder", ""}, {"save_anyway", "yes"}});
    // With no security in the form the port decides, and 143 gives STARTTLS.
    EXPECT_EQ(plain.inbox.security, core::Security::starttls);
    EXPECT_EQ(plain.inbox.folder, "INBOX");
    EXPECT_EQ(plain.inbox.auth, core::Auth::password);
    EXPECT_EQ(plain.inbox.mark_as, core::MarkAs::none);
    EXPECT_FALSE(plain.save_anyway);
    // An empty object is a readable form: the reader does not insist on a name, a host or a
    // password, so those checks belong to the routes that use the form.
    EXPECT_EQ(app::read_inbox_form(Json::object()).inbox.port, 993);
    // Away from port 993 the choice in the form stands, unlike the first form above, where
    // "starttls" gave way to the port.
    EXPECT_EQ(app::read_inbox_form(Json{{"port", 143}, {"security", "tls"}}).inbox.security,
              core::Security::tls);
}

TEST(InboxForm, RefusalsNameWhatIsWrong) {
    const std::string fill = "Fill in the inbox's details.";
    const std::string port = "The port is a number, usually 993.";
    const std::string since = "Give the date mail is read from as a day, month and year.";
    const std::string password = "Type the app password.";
    // A body of nullopt stands for a request without readable JSON. Each row breaks one thing, so
    // its refusal can be traced to that field; the unknown security word comes with port 143
    // because 993 would settle the security by itself.
    const struct {
        std::optional<Json> body;
        std::string refusal;
    } cases[] = {
        // not an object
        {std::nullopt, fill},
        {Json::array({"main"}), fill},
        {Json("main"), fill},
        // fields of the wrong kind
        {Json{{"name", 7}}, fill},
        {Json{{"host", Json::array()}}, fill},
        {Json{{"senders", Json::array({"a@b.example", 3})}}, fill},
        {Json{{"subjects", Json::object()}}, fill},
        {Json{{"folder", false}}, fill},
        {Json{{"security", "ssl"}, {"port", 143}}, fill},
        {Json{{"auth", "oauth"}}, fill},
        // the port: a whole number from 1 to 65535, never true or false
        {Json{{"port", "993"}}, port},
        {Json{{"port", true}}, port},
        {Json{{"port", 0}}, port},
        {Json{{"port", 65536}}, port},
        {Json{{"port", 993.5}}, port},
        {Json{{"port", nullptr}}, port},
        // the day mail is read from
        {Json{{"since", "31/01/2026"}}, since},
        {Json{{"since", 20260131}}, since},
        // the password
        {Json{{"password", 12345}}, password},
        {Json{{"password", nullptr}}, password},
    };
    // The body is printed on a mismatch because every row fails on the same line; a missing body
    // has nothing to dump and prints as "none".
    for (const auto& c : cases)
        EXPECT_EQ(refusal_of(c.body), c.refusal) << (c.body ? c.body->dump() : "none");
    // The accepted side of two limits: 65535 is the highest port, and a blank day means no
    // starting date, where a day in the wrong shape is refused.
    EXPECT_EQ(refusal_of(Json{{"since", ""}, {"port", 65535}}), "");
}

TEST(WatchedFolderName, MadeFromTheFoldersOwnName) {
    core::AppConfig config;
    // The space turns into a dash, and so does the exclamation mark, but a dash left at the end is
    // cut off: "Invoices 2026!" gives "Invoices-2026".
    EXPECT_EQ(app::watched_folder_name(config, "Invoices 2026!"), "Invoices-2026");
    config.watch_folders = {{"Invoices-2026", "/a", false}, {"Invoices-2026-2", "/b", false}};
    // The plain name and the one ending in -2 are both taken, so the count goes on to the first
    // free number, 3.
    EXPECT_EQ(app::watched_folder_name(config, "Invoices 2026!"), "Invoices-2026-3");
    // The letter ç gives one dash although it is two bytes in UTF-8, while a dash already in the
    // name is kept, so " - " becomes three. Long names are cut to 30 characters, and a name with
    // nothing usable left falls back to "folder".
    const struct {
        const char* folder;
        const char* name;
    } cases[] = {
        {"...", "folder"},
        {"", "folder"},
        {"_Scans_", "Scans"},
        {"Factures reçues", "Factures-re-ues"},
        {"import", "import-2"},  // kept for files imported by hand
        {"A very long folder name for all the bills", "A-very-long-folder-name-for-al"},
        {"Bills - 2026 -", "Bills---2026"},
    };
    for (const auto& c : cases) {
        const std::string name = app::watched_folder_name(config, c.folder);
        EXPECT_EQ(name, c.name) << c.folder;
        // Each made name must also pass the settings' own check. Nothing is returned to compare,
        // so the test counts on a refusal being thrown.
        core::validate_watch_folder({name, "/somewhere", false});
    }
}

// A data folder of its own on a real server, the test Dovecot's authority
// trusted as the system's.
class InboxesApi : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEED_SECRET_SERVICE();
        // This call also fills m_dovecot, which everything after it dereferences, so the skip has
        // to come first.
        if (dovecot_missing(m_dovecot))
            GTEST_SKIP();
        // The value is copied into a string before setenv runs, because the pointer getenv returns
        // may no longer be valid once the variable changes.
        const char* certs = std::getenv("SSL_CERT_FILE");
        m_saved_certs = certs ? std::optional<std::string>(certs) : std::nullopt;
        ::setenv("SSL_CERT_FILE", m_dovecot->ca.c_str(), 1);
        // The server starts only after the certificate variable is set, so no connection it makes
        // can come before the test authority is trusted.
        api.emplace(dir.path() / "office");
        // Holding the server's scope for the whole test lets the tests' own keychain calls reach
        // the same entries the requests write.
        m_scope.emplace(api->scope());
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp skipped. Without a server the environment was
        // not touched either, so there is nothing to undo.
        if (!api)
            return;
        // These are the inbox names the tests keep sign-ins under; a test that uses another name
        // must add it here to have its secrets forgotten. An error for one name is swallowed so
        // that the others, and the environment below, are still dealt with.
        for (const char* name : {"main", "kept", "ms", "other"}) {
            try {
                connectors::login::forget(name);
            } catch (const std::exception&) {
            }
        }
        // The scope goes after the secrets are forgotten, since forgetting needs it, and before
        // the server it was taken from.
        m_scope.reset();
        api.reset();
        // A variable that was not set before is removed again rather than left blank, because a
        // blank value is not the same as none.
        if (m_saved_certs)
            ::setenv("SSL_CERT_FILE", m_saved_certs->c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

    fs::path settings_path() const { return api->home().config_path(); }
    // Both helpers go straight to the file on every call, past the server. A test can therefore
    // change the settings between two requests, and what it reads back is what was really written.
    core::AppConfig settings() const { return core::config::load(settings_path()); }
    void save(const core::AppConfig& config) const { core::config::save(config, settings_path()); }

    // The form for the Dovecot user's inbox.
    Json form(const DovecotUser& user, const std::string& name = "main") const {
        // There is no password here, so a test that needs one adds it. The sender has a capital so
        // that a saved inbox shows whether the address was made lower case.
        return {
            {"name", name},      {"host", "127.0.0.1"},     {"port", m_dovecot->tls_port},
            {"security", "tls"}, {"username", user.name()}, {"senders", "Billing@Harbour.example"}};
    }

    // The settings file before a request, to compare byte for byte after
    // one that is refused.
    std::string settings_bytes() const { return file_text(settings_path()); }

    // Members are destroyed in reverse order, so the folder, declared first, outlasts the server
    // whose office lies inside it.
    TempDir dir;
    std::optional<DovecotServer> m_dovecot;
    std::optional<ApiServer> api;
    std::optional<keychain::ScopeGuard> m_scope;
    std::optional<std::string> m_saved_certs;
};

TEST_F(InboxesApi, TheSuggestionForAnAddress) {
    core::AppConfig config;
    save(config);
    ApiAnswer unknown =
        api->call("GET", "/api/inboxes/suggest?address=%20pat%40Harbour.example%20");
    EXPECT_EQ(unknown.status, 200);
    // Comparing the raw text fixes the order of the keys as well as their values. The name offered
    // is "main" because the settings hold no inbox yet.
    EXPECT_EQ(unknown.body,
              R"({"provider":null,"note":null,"host":"imap.harbour.example","port":993,)"
              R"("name":"main","microsoft":false})");

    config.inboxes = {some_inbox("main")};
    save(config);
    ApiAnswer gmail = api->call("GET", "/api/inboxes/suggest?address=jo.bloggs%40gmail.com");
    EXPECT_EQ(gmail.json["provider"], "Gmail");
    EXPECT_EQ(gmail.json["host"], "imap.gmail.com");
    EXPECT_TRUE(gmail.json["note"].is_string());
    // With "main" taken, the suggested name comes from the part of the address before the @.
    EXPECT_EQ(gmail.json["name"], "jo.bloggs");

    // A Microsoft address gives its note only while this build cannot sign
    // in with Microsoft.
    ApiAnswer outlook = api->call("GET", "/api/inboxes/suggest?address=pat%40outlook.com");
    EXPECT_EQ(outlook.json["microsoft"], true);
    EXPECT_TRUE(outlook.json["note"].is_string());
    microsoft::set_application_id_for_test("test-application-id");
    EXPECT_TRUE(
        api->call("GET", "/api/inboxes/suggest?address=pat%40outlook.com").json["note"].is_null());
    // Put back by hand, because this fixture's TearDown does not reset the identifier and it would
    // carry over into later tests of the same process.
    microsoft::set_application_id_for_test("");

    // An address still being typed, such as "pat" or "pat@", is answered with a blank host and the
    // usual port, not with an error.
    for (const char* address : {"", "pat", "pat%40"}) {
        ApiAnswer none = api->call("GET", std::string("/api/inboxes/suggest?address=") + address);
        EXPECT_EQ(none.json["host"], "") << address;
        EXPECT_EQ(none.json["port"], 993) << address;
    }
}

TEST_F(InboxesApi, TestedSavedListedAndRemoved) {
    DovecotUser user(*m_dovecot, "app-inbox");
    core::AppConfig config;
    // Saving even an empty configuration makes sure the file exists, so there are bytes to compare
    // after each refusal.
    save(config);
    const std::string before = settings_bytes();

    // Nothing typed and nothing kept.
    ApiAnswer none = api->call("POST", "/api/inboxes/test", form(user));
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.error(), "Type the app password.");

    Json wrong = form(user);
    wrong["password"] = "not-the-password";
    ApiAnswer failed = api->call("POST", "/api/inboxes/test", wrong);
    // The statuses follow one rule here: 400 when the form itself is incomplete or unreadable, 409
    // when it was understood but cannot be carried out.
    EXPECT_EQ(failed.status, 409);
    // Only the start is compared, because the reason after it comes from the failed connection.
    EXPECT_TRUE(failed.error().starts_with("Could not connect: ")) << failed.body;
    ApiAnswer refused = api->call("POST", "/api/inboxes", wrong);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(settings_bytes(), before) << "an inbox whose test failed is not saved";
    // Neither half may be left behind: a password without its inbox would linger in the credential
    // store where no screen lists it.
    EXPECT_FALSE(keychain::get(keychain::imap_password_key("main")));

    Json good = form(user);
    good["password"] = m_dovecot->password;
    ApiAnswer tested = api->call("POST", "/api/inboxes/test", good);
    EXPECT_EQ(tested.status, 200) << tested.body;
    EXPECT_EQ(tested.body, R"({"connected":true,"folder":"INBOX"})");
    EXPECT_EQ(settings_bytes(), before) << "a test changes nothing";

    // A Microsoft sign-in kept under the name is forgotten by saving an app
    // password; a mark and a `before` filter in the file are reset.
    config.inboxes = {user.inbox()};
    config.inboxes[0].name = "main";
    config.inboxes[0].mark_as = core::MarkAs::flagged;
    config.inboxes[0].filters.before = date(2027, 3, 1);
    save(config);
    // This gives the name a Microsoft sign-in to lose, so the is_saved check after the save proves
    // that it was removed and was not simply absent.
    microsoft::save("main", {"pat@harbour.example", "refresh-token-kept", "access"});
    ApiAnswer saved = api->call("POST", "/api/inboxes", good);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"saved":"main"})");
    core::InboxConfig expected = user.inbox();
    expected.name = "main";
    expected.filters.senders = {"billing@harbour.example"};
    // The whole list is compared, so the flagged mark and the `before` day put in the file above
    // must be gone and no second "main" may have been added.
    EXPECT_EQ(settings().inboxes, std::vector<core::InboxConfig>{expected});
    EXPECT_EQ(keychain::get(keychain::imap_password_key("main")), m_dovecot->password);
    EXPECT_FALSE(microsoft::is_saved("main"));
    // The password belongs only in the credential store; the settings file is plain text and must
    // not hold it anywhere.
    EXPECT_EQ(file_text(settings_path()).find(m_dovecot->password), std::string::npos);

    // Saved again without a password: the kept one is tested and used.
    Json again = form(user);
    again["folder"] = "Archive";
    user.create_folder("Archive");
    EXPECT_EQ(api->call("POST", "/api/inboxes", again).status, 200);
    EXPECT_EQ(settings().inboxes.at(0).folder, "Archive");
    EXPECT_EQ(api->call("POST", "/api/inboxes/test", again).status, 200);

    // A new inbox without a password is refused; with save_anyway a wrong
    // one is kept without connecting.
    const std::string one = settings_bytes();
    // A kept password counts only for its own inbox name, so the one stored for "main" does not
    // help a new inbox, even for the same user and server.
    ApiAnswer fresh = api->call("POST", "/api/inboxes", form(user, "other"));
    EXPECT_EQ(fresh.status, 400);
    EXPECT_EQ(fresh.error(), "Type the app password.");
    EXPECT_EQ(settings_bytes(), one);
    Json anyway = form(user, "other");
    anyway["port"] = m_dovecot->starttls_port;
    anyway["security"] = "";
    anyway["password"] = "typed-before-the-server-was-up";
    anyway["save_anyway"] = true;
    EXPECT_EQ(api->call("POST", "/api/inboxes", anyway).status, 200);
    // The new inbox is added after "main". Its security was left open in the form, so it follows
    // from the port, as with 143 in the form tests.
    EXPECT_EQ(settings().inboxes.at(1).security, core::Security::starttls);
    EXPECT_EQ(keychain::get(keychain::imap_password_key("other")),
              "typed-before-the-server-was-up");

    // Settings the settings file would refuse.
    Json bad = form(user, "-bad");
    // Any password will do here; it only gets the request past the check for a missing one, so
    // that the name is what gets refused.
    bad["password"] = "x";
    ApiAnswer rule = api->call("POST", "/api/inboxes", bad);
    EXPECT_EQ(rule.status, 409);
    EXPECT_EQ(rule.error(),
              "'-bad' is not a usable inbox name. Use up to 40 letters, digits, dots, dashes or "
              "underscores, starting with a letter or digit.");

    ApiAnswer listed = api->call("GET", "/api/inboxes");
    EXPECT_EQ(listed.status, 200);
    const Json& main = listed.json["inboxes"][0];
    // The exact list of keys, in order, also shows that the answer has no field for a password.
    // The page learns only through sign_in_saved that one is kept.
    std::vector<std::string> keys;
    for (const auto& item : main.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "host", "port", "security", "username", "folder",
                                        "senders", "subjects", "since", "auth", "sign_in_saved"}));
    EXPECT_EQ(main["sign_in_saved"], true);
    EXPECT_EQ(main["since"], nullptr);
    EXPECT_EQ(listed.body.find(m_dovecot->password), std::string::npos);

    const std::string two = settings_bytes();
    // A name that is not in the settings is refused before anything is written, so the file stays
    // the same to the byte.
    ApiAnswer missing = api->call("POST", "/api/inboxes/nobody/remove");
    EXPECT_EQ(missing.status, 409);
    EXPECT_EQ(missing.error(), "There is no inbox called 'nobody'.");
    EXPECT_EQ(settings_bytes(), two);
    ApiAnswer removed = api->call("POST", "/api/inboxes/other/remove");
    EXPECT_EQ(removed.body, R"({"removed":"other"})");
    EXPECT_EQ(settings().inboxes.size(), 1u);
    // Removing the inbox takes its secret along; otherwise a new inbox given the same name would
    // pick up the old password.
    EXPECT_FALSE(keychain::get(keychain::imap_password_key("other")));
}

TEST_F(InboxesApi, MicrosoftInboxesAreSavedOnlyWithASignIn) {
    DovecotUser user(*m_dovecot, "app-ms-save");
    core::AppConfig config;
    save(config);
    const std::string before = settings_bytes();
    Json ms = form(user, "ms");
    ms["auth"] = "microsoft";
    // The name is not in the settings yet, and this route cannot create a Microsoft inbox: the
    // sign-in job has to do that.
    ApiAnswer unknown = api->call("POST", "/api/inboxes", ms);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.error(), "Choose Sign in with Microsoft to connect this inbox.");

    config.inboxes = {user.inbox()};
    config.inboxes[0].name = "ms";
    save(config);
    EXPECT_EQ(api->call("POST", "/api/inboxes", ms).error(),
              "Choose Sign in with Microsoft to connect this inbox.")
        << "an app-password inbox of that name";
    // Now the settings do hold a Microsoft inbox of that name, but no sign-in is kept for it, so
    // the sentence changes from choosing the sign-in to signing in first.
    config.inboxes[0].auth = core::Auth::microsoft;
    config.inboxes[0].username = "pat@harbour.example";
    save(config);
    const std::string kept = settings_bytes();
    for (const char* route : {"/api/inboxes", "/api/inboxes/test"}) {
        ApiAnswer first = api->call("POST", route, ms);
        EXPECT_EQ(first.status, 400) << route;
        EXPECT_EQ(first.error(), "Sign in with Microsoft first.") << route;
    }
    EXPECT_EQ(settings_bytes(), kept);

    // Saving anyway changes only the folder and filters.
    ms["save_anyway"] = true;
    ms["folder"] = "Bills";
    // The form now disagrees with the settings on the host, and its user name is the Dovecot
    // user's. Neither may reach the file, since the sign-in belongs to the account already there.
    ms["host"] = "elsewhere.example";
    EXPECT_EQ(api->call("POST", "/api/inboxes", ms).status, 200);
    // The expected inbox starts from the one in the file, not from the form, so its host, port and
    // user name must all have survived the save.
    core::InboxConfig expected = config.inboxes[0];
    expected.folder = "Bills";
    expected.filters.senders = {"billing@harbour.example"};
    EXPECT_EQ(settings().inboxes, std::vector<core::InboxConfig>{expected});
    (void)before;
}

// The Microsoft double and a stand-in browser on PATH that opens the
// sign-in's return address with a code and the state it was given.
class WindowMicrosoftSignIn : public InboxesApi {
protected:
    void SetUp() override {
        InboxesApi::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked about
        // here before the server and the folder are used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The account name has capitals, and differs from the address the test types in.
        core::json::Json claims = {{"preferred_username", "Pat.Jones@Harbour.example"}};
        // The token answer has what a completed sign-in needs. The id_token has the shape of a
        // JWT, three parts joined by dots, with the claims as base64url JSON in the middle.
        m_double.route(
            "POST", "/token",
            Scripted{
                200,
                {},
                core::json::write(Json{
                    {"access_token", "access-token-from-double"},
                    {"refresh_token", "refresh-token-from-double"},
                    {"scope", "https://outlook.office.com/IMAP.AccessAsUser.All"},
                    {"id_token", "eyJhbGciOiJub25lIn0." + core::base64::encode_url(claims.dump()) +
                                     ".signature"}})});
        // Only Microsoft's two addresses are replaced and the rest stay public. The double has its
        // own authority, so its certificate file is added as an extra one to trust.
        connectors::Endpoints e = connectors::public_endpoints();
        e.microsoft_authorize = m_double.base_url() + "/authorize";
        e.microsoft_token = m_double.base_url() + "/token";
        e.extra_ca = m_double.ca_file();
        connectors::set_endpoints_for_test(e);
        microsoft::set_application_id_for_test("test-application-id");

        const fs::path bin = dir.path() / "bin";
        write_sign_in_browser(bin, dir.path() / "opened.txt");
        m_path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + m_path).c_str(), 1);
    }
    void TearDown() override {
        // m_path is still empty when SetUp stopped early, and PATH was not changed then.
        if (!m_path.empty())
            ::setenv("PATH", m_path.c_str(), 1);
        microsoft::set_application_id_for_test("");
        connectors::reset_endpoints_for_test();
        // The base goes last, undoing the steps in the reverse order of SetUp.
        InboxesApi::TearDown();
    }

    FakeHttps m_double;
    std::string m_path;
};

TEST_F(WindowMicrosoftSignIn, TheSignInRunsAsAJobAndKeepsNothingWhenTheMailboxCannotBeOpened) {
    core::AppConfig config;
    config.inboxes = {some_inbox("kept")};
    save(config);
    // An app password already kept under the name the sign-in will use, to show that a failed
    // attempt does not cost the user the old one.
    keychain::put(keychain::imap_password_key("ms"), "an-app-password");
    const std::string before = settings_bytes();

    // The address may come as "address" or as "username". Missing, without a domain and of the
    // wrong kind all get the same sentence.
    for (const Json& body : {Json::object(), Json{{"username", "pat"}}, Json{{"address", 4}}}) {
        ApiAnswer r = api->call("POST", "/api/inboxes/microsoft", body);
        EXPECT_EQ(r.status, 400) << body.dump();
        EXPECT_EQ(r.error(), "Type the email address to sign in with.") << body.dump();
    }
    EXPECT_EQ(api->call("POST", "/api/inboxes/microsoft", Json::array()).error(),
              "Fill in the inbox's details.");
    // The other fields are checked in the request itself, so a bad day is answered at once and not
    // after the user has signed in.
    EXPECT_EQ(api->call("POST", "/api/inboxes/microsoft",
                        Json{{"address", "pat@harbour.example"}, {"name", "ms"}, {"since", "soon"}})
                  .error(),
              "Give the date mail is read from as a day, month and year.");

    ApiAnswer started = api->call(
        "POST", "/api/inboxes/microsoft",
        Json{{"address", " Pat@Harbour.example "}, {"name", "ms"}, {"folder", "Invoices"}});
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json["job"]["kind"], "microsoft");
    EXPECT_EQ(started.json["job"]["state"], "running");
    // A mail run and a sign-in share the same single place for a job, so either one keeps the
    // other out.
    EXPECT_EQ(api->call("POST", "/api/run").status, 409) << "one job at a time";

    // Microsoft's own mailbox cannot be reached from a test, so the job
    // ends at opening it, having kept nothing.
    const Json job = api->finished_job();
    EXPECT_EQ(job["state"], "failed") << job.dump();
    // The second line shows that the browser came back and the code was exchanged for tokens, so
    // the failure that follows lies in opening the mailbox alone.
    EXPECT_EQ(job["lines"], Json::array({"Sign in to Microsoft in your browser.",
                                         "Signed in. Opening the mailbox."}));
    EXPECT_TRUE(
        job["error"].get<std::string>().starts_with("Could not connect to "
                                                    "outlook.office365.com:993"))
        << job.dump();
    EXPECT_EQ(settings_bytes(), before);
    EXPECT_FALSE(microsoft::is_saved("ms"));
    EXPECT_EQ(keychain::get(keychain::imap_password_key("ms")), "an-app-password");
    const std::string opened = file_text(dir.path() / "opened.txt");
    EXPECT_TRUE(
        opened.starts_with(m_double.base_url() + "/authorize?client_id=test-application-id&"))
        << opened;
    EXPECT_NE(opened.find("login_hint=Pat%40Harbour.example"), std::string::npos) << opened;

    // A sign-in Microsoft refuses fails the job with its sentence.
    m_double.route("POST", "/token",
                   Scripted{400, {}, R"({"error":"invalid_grant","error_description":"no"})"});
    ASSERT_EQ(api->call("POST", "/api/inboxes/microsoft",
                        Json{{"username", "pat@harbour.example"}, {"name", "ms"}})
                  .status,
              200);
    const Json refused = api->finished_job();
    EXPECT_EQ(refused["state"], "failed");
    // One line means the job stopped at the token exchange: "Signed in." was never reported.
    EXPECT_EQ(refused["lines"].size(), 1u);
    EXPECT_EQ(settings_bytes(), before);
    EXPECT_FALSE(microsoft::is_saved("ms"));
}

TEST_F(InboxesApi, WithoutAMicrosoftRegistrationNoSignInStarts) {
    ApiAnswer r = api->call("POST", "/api/inboxes/microsoft", Json{{"address", "pat@outlook.com"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "This copy of Veltrane cannot sign in with Microsoft.");
    // The refusal comes before any job is made, so the screen has no failed job to show.
    EXPECT_EQ(api->context().jobs().latest(), nullptr);
}

TEST_F(InboxesApi, WatchedFoldersChosenToggledAndRemoved) {
    core::AppConfig config;
    save(config);
    const std::string before = settings_bytes();
    // The server starts without a folder chooser here, and the route refuses until one is put in
    // place below.
    ApiAnswer no_window = api->call("POST", "/api/folders");
    EXPECT_EQ(no_window.status, 409);
    EXPECT_EQ(no_window.error(), "Folders can be chosen only in the app's own window.");

    // The chooser double answers the folders the test gives, one a call.
    std::vector<std::optional<fs::path>> answers;
    // Both folders have the same last part, so the second needs a number added to its name.
    const fs::path first = dir.path() / "scans" / "Invoices 2026!";
    const fs::path second = dir.path() / "more" / "Invoices 2026!";
    fs::create_directories(first);
    fs::create_directories(second);
    // The link's own name is "link", yet the folder added for it is "Invoices-2026-2": the path is
    // resolved before the name is made.
    fs::create_symlink(second, dir.path() / "link");
    // The last answer, nullopt, stands for a chooser closed without a choice.
    answers = {first, dir.path() / "link", std::nullopt};
    std::size_t asked = 0;
    // The chooser refers to answers and asked, which live only as long as this test body, so no
    // folder may be asked for after it. A fourth call would make at() throw.
    api->context().replace(
        [&](app::Operations& ops) { ops.choose_folder = [&]() { return answers.at(asked++); }; });
    EXPECT_EQ(api->call("POST", "/api/folders").body, R"({"added":"Invoices-2026"})");
    EXPECT_EQ(api->call("POST", "/api/folders").body, R"({"added":"Invoices-2026-2"})");
    // Closing the chooser is not an error: the answer is null and, as the count below shows,
    // nothing is added.
    EXPECT_EQ(api->call("POST", "/api/folders").body, R"({"added":null})");
    core::AppConfig now = settings();
    ASSERT_EQ(now.watch_folders.size(), 2u);
    EXPECT_EQ(now.watch_folders[0], (core::WatchFolder{"Invoices-2026", first.string(), false}));
    EXPECT_EQ(now.watch_folders[1].path, fs::canonical(second).string()) << "links resolved";

    const std::string two = settings_bytes();
    // These go out as raw text, since some are not the JSON object the route expects. Only a JSON
    // true or false counts, so "yes" and 1 are refused, not read as true.
    for (const std::string& body :
         {std::string(), std::string("[]"), std::string("{}"),
          std::string(R"({"recursive":"yes"})"), std::string(R"({"recursive":1})")}) {
        ApiAnswer r = api->send("PUT", "/api/folders/Invoices-2026", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.error(), "Say whether to look in the folders inside it.") << body;
    }
    ApiAnswer unknown = api->call("PUT", "/api/folders/Elsewhere", Json{{"recursive", true}});
    EXPECT_EQ(unknown.status, 409);
    EXPECT_EQ(unknown.error(), "There is no watched folder called 'Elsewhere'.");
    EXPECT_EQ(settings_bytes(), two);
    EXPECT_EQ(api->call("PUT", "/api/folders/Invoices-2026", Json{{"recursive", true}}).body,
              R"({"name":"Invoices-2026","recursive":true})");
    EXPECT_TRUE(settings().watch_folders[0].recursive);

    // A watched folder that has gone from the disk stays in the settings and is still listed with
    // its path, marked as not found, so the user can see it and remove it.
    fs::remove_all(first);
    ApiAnswer listed = api->call("GET", "/api/inboxes");
    EXPECT_EQ(listed.json["folders"][0], (Json{{"name", "Invoices-2026"},
                                               {"path", first.string()},
                                               {"recursive", true},
                                               {"found", false}}));
    EXPECT_EQ(listed.json["folders"][1]["found"], true);

    EXPECT_EQ(api->call("POST", "/api/folders/Invoices-2026/remove").body,
              R"({"removed":"Invoices-2026"})");
    // The first removal took the name out of the settings, so the second is refused like any
    // unknown name.
    EXPECT_EQ(api->call("POST", "/api/folders/Invoices-2026/remove").status, 409);
    EXPECT_EQ(settings().watch_folders.size(), 1u);
    EXPECT_TRUE(fs::exists(second)) << "nothing in the folder is touched";
    (void)before;
}

TEST_F(InboxesApi, PdfPasswordsSavedListedAndRemovedNeverShown) {
    const std::string say = "Say whose PDFs the password is for, and type it.";
    for (const std::string& body :
         {std::string(), std::string("[]"), std::string(R"({"kind":"domain","value":"a.example"})"),
          std::string(R"({"kind":"domain","value":"a.example","password":7})"),
          std::string(R"({"kind":1,"value":"a.example","password":"x"})")}) {
        ApiAnswer r = api->send("POST", "/api/passwords", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.error(), say) << body;
    }
    // An empty password is a readable request with nothing typed, so it gets its own sentence,
    // apart from a missing or non-text one.
    EXPECT_EQ(api->call("POST", "/api/passwords",
                        Json{{"kind", "domain"}, {"value", "a.example"}, {"password", ""}})
                  .error(),
              "Type the password.");
    // The kind is text, so the form can be read, but "planet" is not a kind that is accepted: 409
    // and not 400. The wording is left open.
    ApiAnswer bad = api->call("POST", "/api/passwords",
                              Json{{"kind", "planet"}, {"value", "mars"}, {"password", "p"}});
    EXPECT_EQ(bad.status, 409);
    EXPECT_FALSE(bad.error().empty());

    // "  @Harbour-Bank.Example " loses its spaces, its leading @ and its capitals to become
    // "harbour-bank.example", and the kind is trimmed too.
    ApiAnswer saved = api->call("POST", "/api/passwords",
                                Json{{"kind", " domain "},
                                     {"value", "  @Harbour-Bank.Example "},
                                     {"password", "open sesame 77"}});
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"saved":{"kind":"domain","value":"harbour-bank.example"}})");
    EXPECT_EQ(api->call("POST", "/api/passwords",
                        Json{{"kind", "sender"}, {"value", "Ann@Acme.example"}, {"password", "p2"}})
                  .status,
              200);
    ApiAnswer listed = api->call("GET", "/api/inboxes");
    // The listing gives only whose PDFs each password is for; the password itself stays in the
    // credential store.
    EXPECT_EQ(listed.json["passwords"],
              Json::array({{{"kind", "domain"}, {"value", "harbour-bank.example"}},
                           {{"kind", "sender"}, {"value", "ann@acme.example"}}}));
    EXPECT_EQ(listed.body.find("open sesame"), std::string::npos);
    // The key is built from the tidied kind and value, so the same domain typed another way finds
    // the same entry. The password is kept exactly as typed.
    EXPECT_EQ(keychain::get("pdf-password:domain:harbour-bank.example"), "open sesame 77");

    for (const std::string& body : {std::string("{}"), std::string(R"({"kind":"domain"})"),
                                    std::string(R"({"kind":"domain","value":null})")}) {
        ApiAnswer r = api->send("POST", "/api/passwords/remove", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.error(), "Say which password to remove.") << body;
    }
    // The value has its leading @ again, so this works only if removal tidies it the same way as
    // saving did.
    const Json which = {{"kind", "domain"}, {"value", "@harbour-bank.example"}};
    EXPECT_EQ(api->call("POST", "/api/passwords/remove", which).body, R"({"removed":true})");
    // Removing a password that is already gone succeeds and answers false, unlike an inbox or a
    // folder, where an unknown name is refused.
    EXPECT_EQ(api->call("POST", "/api/passwords/remove", which).body, R"({"removed":false})");
    EXPECT_FALSE(keychain::get("pdf-password:domain:harbour-bank.example"));
}

TEST_F(InboxesApi, RunNowStartsOneRunAtATime) {
    // The command line holds the run lock, so the run waits for it.
    std::optional<core::HeldLock> held(core::hold(api->home(), "run"));
    ApiAnswer started = api->call("POST", "/api/run");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.json["job"]["kind"], "run");
    ApiAnswer second = api->call("POST", "/api/run");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.error(),
              "Veltrane is already working on something. Wait for it to finish, then try again.");
    // Letting go of the lock is what allows the waiting run to go on; finished_job must come after
    // it or the wait would not end.
    held.reset();
    const Json job = api->finished_job();
    EXPECT_EQ(job["state"], "done") << job.dump();
    // No inbox or folder was saved in this test, so the run ends well and reports that it had
    // nothing to work on.
    EXPECT_EQ(job["result"]["nothing_set_up"], true);
}

TEST_F(InboxesApi, AnUnreachableCredentialStoreIsTheServersFault) {
    core::AppConfig config;
    config.inboxes = {some_inbox("kept")};
    save(config);
    // The in-memory store stands in for the real one while this object lives. It is a local, so it
    // is gone before TearDown forgets the names in the real store.
    MemoryKeychainInstalled keychain;
    keychain->set_unreachable("the keyring is locked");
    for (const char* target : {"/api/inboxes", "/api/settings"}) {
        ApiAnswer r = api->call("GET", target);
        EXPECT_EQ(r.status, 500) << target;
        // The store's own reason, "the keyring is locked", does not reach the page; the user gets
        // the general sentence.
        EXPECT_EQ(r.error(), "Something went wrong. The log has the details.") << target;
    }
    ApiAnswer removed = api->call("POST", "/api/inboxes/kept/remove");
    // The inbox is in the settings, so this is not the 409 for an unknown name: the failure lies
    // in reaching its secret.
    EXPECT_EQ(removed.status, 500);
}

}  // namespace
}  // namespace corvane::test
