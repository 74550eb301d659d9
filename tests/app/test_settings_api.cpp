// The Templates and Settings screens' interface, and the context's default
// openers and key check.
#include "app/settings_api.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/api_server.hpp"
#include "connectors/claude.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "store/connection.hpp"
#include "store/server_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace claude = connectors::claude;
namespace keychain = core::keychain;
using core::json::Json;

TEST(Openers, EachDesktopsProgramTakesThePathWholeAsItsLastArgument) {
    const fs::path path = "/home/pat/My Data/templates/acme; rm -rf ~.toml";
    struct Case {
        app::Desktop desktop;
        bool edit;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {app::Desktop::other, false, {"xdg-open", path.string()}},
        {app::Desktop::other, true, {"xdg-open", path.string()}},
        {app::Desktop::macos, false, {"open", path.string()}},
        {app::Desktop::macos, true, {"open", "-t", path.string()}},
        {app::Desktop::windows, true, {"notepad.exe", path.string()}},
        // Windows reveals through the shell's open call, not a program.
        {app::Desktop::windows, false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::opener_argv(c.desktop, c.edit, path), c.argv)
            << static_cast<int>(c.desktop) << " edit " << c.edit;
    EXPECT_EQ(app::this_desktop(), app::Desktop::other);
}

// A stand-in xdg-open first on PATH that writes how many arguments it was
// given and each of them, one a line.
class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        const fs::path script = dir.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > '"
                              << (dir.path() / "args.tmp").string() << "'\nmv '"
                              << (dir.path() / "args.tmp").string() << "' '"
                              << (dir.path() / "args").string() << "'\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir.path().string() + ":" + m_saved).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_saved.c_str(), 1); }

    // What the opener was given, once it has run.
    std::string received() const {
        const fs::path args = dir.path() / "args";
        for (int i = 0; i < 200 && !fs::exists(args); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return file_text(args);
    }

    TempDir dir;

private:
    std::string m_saved;
};

TEST_F(FakeOpener, RevealAndEditHandOverExactlyOneArgumentAndNeverWait) {
    const fs::path odd = dir.path() / "a folder; touch pwned $(id) 'x'";
    fs::create_directories(odd);
    const auto started = std::chrono::steady_clock::now();
    app::default_reveal(odd);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(received(), "1\n" + odd.string() + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

    fs::remove(dir.path() / "args");
    const fs::path file = odd / "acme.toml";
    std::ofstream(file) << "name = \"Acme\"\n";
    app::default_edit(file);
    EXPECT_EQ(received(), "1\n" + file.string() + "\n");
}

TEST_F(FakeOpener, NoOpenerInstalledIsAFailureNotASilentSuccess) {
    ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
    EXPECT_THROW(app::default_reveal(dir.path()), std::system_error);
    EXPECT_THROW(app::default_edit(dir.path() / "x.toml"), std::system_error);
}

TEST(CheckAi, AGivenKeyIsCheckedForTheSettingsModelAndElseTheKeptOne) {
    MemoryKeychainInstalled keychain;
    FakeClaude api;
    api.know_models({"claude-opus-5"});
    core::AppConfig config;

    app::default_check_ai(config, std::string("sk-given"));
    config.ai.model = "claude-nothing-9";
    EXPECT_THROW(app::default_check_ai(config, std::string("sk-given")), claude::NoSuchModel);
    config.ai.model = "claude-opus-5";
    EXPECT_THROW(app::default_check_ai(config, std::nullopt), claude::ClaudeError) << "no key kept";
    core::keychain::put(claude::KEY, "sk-kept");
    app::default_check_ai(config, std::nullopt);

    const std::vector<RecordedRequest> asked = api.requests();
    ASSERT_EQ(asked.size(), 3u);
    for (const RecordedRequest& r : asked)
        EXPECT_EQ(r.method, "GET") << "only the model is asked about";
    EXPECT_EQ(asked[0].header("x-api-key"), std::optional<std::string>("sk-given"));
    EXPECT_EQ(asked[2].header("x-api-key"), std::optional<std::string>("sk-kept"));
}

// The real interface on a client of a temporary office, the stand-in
// opener on PATH.
class SettingsApi : public FakeOpener {
protected:
    void SetUp() override {
        CORVANE_NEED_SECRET_SERVICE();
        FakeOpener::SetUp();
        api.emplace(dir.path() / "office");
        m_scope.emplace(api->scope());
        core::config::save(core::AppConfig{}, settings_path());
    }
    void TearDown() override {
        m_scope.reset();
        api.reset();
        FakeOpener::TearDown();
    }

    std::filesystem::path settings_path() const { return api->home().config_path(); }
    std::string settings_bytes() const { return file_text(settings_path()); }
    core::AppConfig settings() const { return core::config::load(settings_path()); }

    // Every refusal in `cases` answers its status and sentence and leaves
    // the settings file byte for byte as it was.
    struct Refusal {
        std::string body;
        int status;
        std::string sentence;
    };
    void expect_refusals(const std::string& method, const std::string& target,
                         const std::vector<Refusal>& cases) {
        const std::string before = settings_bytes();
        for (const Refusal& c : cases) {
            ApiAnswer r = api->send(method, target, c.body);
            EXPECT_EQ(r.status, c.status) << target << " " << c.body << " " << r.body;
            EXPECT_EQ(r.error(), c.sentence) << target << " " << c.body;
            EXPECT_EQ(settings_bytes(), before) << target << " " << c.body;
        }
    }

    std::optional<ApiServer> api;
    std::optional<keychain::ScopeGuard> m_scope;
};

TEST_F(SettingsApi, TemplatesExplainedCopiedAndOpened) {
    const fs::path folder = api->home().templates_dir();
    fs::create_directories(folder);
    std::ofstream(folder / "broken.toml") << "name = \n";
    ApiAnswer page = api->call("GET", "/api/templates");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json["folder"], folder.string());
    ASSERT_EQ(page.json["problems"].size(), 1u);
    EXPECT_NE(page.json["problems"][0].get<std::string>().find("broken.toml"), std::string::npos);
    const Json* invoice = nullptr;
    for (const Json& t : page.json["templates"])
        if (t["name"] == "Invoice (sample)")
            invoice = &t;
    ASSERT_NE(invoice, nullptr) << page.body;
    std::vector<std::string> keys;
    for (const auto& item : invoice->items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "source", "kind", "description", "file",
                                              "match", "fields"}));
    EXPECT_EQ((*invoice)["source"], "sample");
    EXPECT_EQ((*invoice)["file"], nullptr);
    EXPECT_EQ(
        (*invoice)["match"],
        (Json{{"senders", Json::array()}, {"subjects", Json::array()}, {"text", Json::array()}}));
    const Json& number = (*invoice)["fields"][0];
    EXPECT_EQ(number["name"], "invoice_number");
    EXPECT_EQ(number["required"], true);
    keys.clear();
    for (const auto& item : number["rules"][0].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "keywords", "exclude", "occurrence",
                                              "pattern", "page"}));

    const std::string shape = "Give the template a name, and choose one to start from.";
    const std::string name =
        "Give the template a name of up to 80 letters, such as the supplier's.";
    const std::string long_name(81, 'a');
    expect_refusals(
        "POST", "/api/templates",
        {{"", 400, shape},
         {"[]", 400, shape},
         {R"({"name":7})", 400, shape},
         {R"({"name":"Acme","from":null})", 400, shape},
         {R"({"name":"Acme","sender":["a@b.example"]})", 400, shape},
         {R"({"name":"   "})", 400, name},
         {R"({"name":")" + long_name + R"("})", 400, name},
         {R"({"name":"Acme","from":"Nothing"})", 409,
          "There is no template called 'Nothing' to start from."},
         {R"({"name":"Acme","sender":"not an address"})", 409,
          "Only for mail from: 'not an address' is not a sender filter. Use an address such "
          "as accounts@example.com or a domain such as example.com."}});
    ApiAnswer made = api->call("POST", "/api/templates",
                               Json{{"name", " Acme Ltd "}, {"sender", " Billing@Acme.example "}});
    EXPECT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.body, R"({"made":"acme-ltd.toml"})");
    ApiAnswer again = api->call("POST", "/api/templates", Json{{"name", "Acme Ltd"}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.error(), "There is already a template of yours called 'Acme Ltd'.");
    EXPECT_EQ(api->call("POST", "/api/templates", Json{{"name", std::string(80, 'b')}}).status,
              200);

    page = api->call("GET", "/api/templates");
    const Json* acme = nullptr;
    for (const Json& t : page.json["templates"])
        if (t["name"] == "Acme Ltd")
            acme = &t;
    ASSERT_NE(acme, nullptr);
    EXPECT_EQ((*acme)["source"], "user");
    EXPECT_EQ((*acme)["file"], "acme-ltd.toml");
    EXPECT_EQ((*acme)["match"]["senders"], Json::array({"billing@acme.example"}));

    // Only a bare .toml name in the templates folder is opened, and only
    // by the server's own path.
    const std::string only = "Only a template in the templates folder can be opened.";
    for (const Json& file :
         {Json("../acme-ltd.toml"), Json("sub/acme-ltd.toml"), Json(".."), Json("acme-ltd.txt"),
          Json(7), Json(folder.string() + "/acme-ltd.toml")}) {
        ApiAnswer r = api->call("POST", "/api/templates/open", Json{{"file", file}});
        EXPECT_EQ(r.status, 400) << file.dump();
        EXPECT_EQ(r.error(), only) << file.dump();
    }
    ApiAnswer gone = api->call("POST", "/api/templates/open", Json{{"file", "gone.toml"}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.error(), "That template is no longer in the templates folder.");
    EXPECT_FALSE(fs::exists(dir.path() / "args")) << "nothing was opened";

    std::ofstream(folder / "Upper.TOML") << "name = \"Upper\"\n";
    EXPECT_EQ(api->call("POST", "/api/templates/open", Json{{"file", "Upper.TOML"}}).body,
              R"({"opened":"Upper.TOML"})");
    EXPECT_EQ(received(), "1\n" + (folder / "Upper.TOML").string() + "\n");
    fs::remove(dir.path() / "args");

    fs::remove_all(folder);
    for (const std::string& body :
         {std::string(), std::string(R"({"file":null})"), std::string("[]")}) {
        EXPECT_EQ(api->send("POST", "/api/templates/open", body).body, R"({"opened":"folder"})")
            << body;
        EXPECT_EQ(received(), "1\n" + folder.string() + "\n");
        EXPECT_TRUE(fs::is_directory(folder)) << "made when missing";
        fs::remove(dir.path() / "args");
    }

    EXPECT_EQ(api->call("POST", "/api/data/open").body, R"({"opened":true})");
    EXPECT_EQ(received(), "1\n" + api->home().root().string() + "\n");
}

TEST_F(SettingsApi, TheSettingsPageAndTheSchedule) {
    core::AppConfig config;
    config.schedule.every_minutes = 45;
    core::config::save(config, settings_path());
    ApiAnswer page = api->call("GET", "/api/settings");
    ASSERT_EQ(page.status, 200) << page.body;
    std::vector<std::string> keys;
    for (const auto& item : page.json.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"schedule", "theme", "ai", "data", "about", "links"}));
    EXPECT_EQ(page.json["schedule"].dump(),
              R"({"while_open":false,"every_minutes":45,"choices":[15,30,45,60,120,240]})");
    EXPECT_EQ(page.json["theme"], "system");
    EXPECT_EQ(page.json["ai"]["default_model"], "claude-opus-5");
    EXPECT_EQ(page.json["ai"]["waiting"], 0);
    EXPECT_EQ(page.json["ai"]["sent"], 0);
    EXPECT_EQ(page.json["data"].dump(),
              Json({{"folder", api->home().root().string()},
                    {"server", nullptr},
                    {"kinds",
                     {{"mysql", {{"name", "MySQL"}, {"port", 3306}}},
                      {"postgresql", {{"name", "PostgreSQL"}, {"port", 5432}}}}},
                    {"problem", nullptr}})
                  .dump());
    EXPECT_EQ(page.json["about"].dump(),
              R"({"product":"Veltrane","version":"0.4.0","released":"2026-10-26"})");
    EXPECT_TRUE(page.json["links"]["brimtol"].get<std::string>().starts_with("https://"));

    const std::string shape =
        "Say whether to run while the app is open, and how many minutes apart.";
    const std::string range = "Runs can be from 5 minutes to a day apart.";
    expect_refusals("PUT", "/api/settings/schedule",
                    {{"", 400, shape},
                     {"[]", 400, shape},
                     {R"({"while_open":true})", 400, shape},
                     {R"({"while_open":1,"every_minutes":30})", 400, shape},
                     {R"({"while_open":true,"every_minutes":true})", 400, shape},
                     {R"({"while_open":true,"every_minutes":"30"})", 400, shape},
                     {R"({"while_open":true,"every_minutes":30.5})", 400, shape},
                     {R"({"while_open":true,"every_minutes":4})", 400, range},
                     {R"({"while_open":true,"every_minutes":1441})", 400, range}});
    for (int minutes : {5, 1440}) {
        ApiAnswer saved = api->call("PUT", "/api/settings/schedule",
                                    Json{{"while_open", true}, {"every_minutes", minutes}});
        EXPECT_EQ(saved.body,
                  R"({"while_open":true,"every_minutes":)" + std::to_string(minutes) + "}");
        EXPECT_EQ(settings().schedule, (core::ScheduleConfig{minutes, true}));
    }

    // A settings file that cannot be read is the settings' own refusal.
    std::ofstream(settings_path()) << "[schedule\n";
    EXPECT_EQ(api->call("GET", "/api/settings").status, 409);
}

// Every case that saves or deletes the office-wide Claude key, in order.
TEST_F(SettingsApi, AiTurnedOnWithEveryRefusalAndOff) {
    const std::optional<std::string> kept = keychain::get(keychain::ANTHROPIC_API_KEY);
    keychain::delete_entry(keychain::ANTHROPIC_API_KEY);
    FakeClaude fake(std::chrono::milliseconds(2000));
    fake.know_models({"claude-opus-5", "claude-haiku-5"});
    fake.https().route("GET", "/v1/models/claude-rejects-5",
                       FakeClaude::error(401, "invalid x-api-key", "authentication_error"));
    fake.https().route("GET", "/v1/models/claude-down-5",
                       FakeClaude::error(503, "overloaded", "overloaded_error"));
    fake.https().route("GET", "/v1/models/claude-odd-5",
                       FakeClaude::error(400, "something odd", "invalid_request_error"));
    const std::string unread = "That request could not be read.";
    const std::string tick = "Tick the box to say you understand what is sent, then turn it on.";
    expect_refusals(
        "POST", "/api/ai/on",
        {{"", 400, tick},
         {"[]", 400, unread},
         {"7", 400, unread},
         {R"({"understood":"yes","key":"sk-1"})", 400, tick},
         {R"({"understood":true,"key":7})", 400, unread},
         {R"({"understood":true,"key":"sk-1","model":false})", 400, unread},
         {R"({"understood":true,"key":"sk-1","model":"Claude Opus"})", 400,
          "'Claude Opus' is not a Claude model name such as claude-opus-5."},
         {R"({"understood":true})", 400,
          "Paste your Anthropic API key. It is made in the Anthropic Console."},
         {R"({"understood":true,"key":"   "})", 400,
          "Paste your Anthropic API key. It is made in the Anthropic Console."},
         {R"({"understood":true,"key":"sk-refused-1","model":"claude-rejects-5"})", 409,
          "Anthropic did not accept that API key. Check it in the Anthropic Console, then try "
          "again."},
         {R"({"understood":true,"key":"sk-refused-2","model":"claude-nothing-5"})", 409,
          "The Claude API has no model called 'claude-nothing-5'. Check the name, or use "
          "claude-opus-5."},
         {R"({"understood":true,"key":"sk-refused-3","model":"claude-down-5"})", 409,
          "The Claude API could not be reached, so the key was not checked. Try again in a "
          "moment."}});
    ApiAnswer odd =
        api->call("POST", "/api/ai/on",
                  Json{{"understood", true}, {"key", "sk-refused-4"}, {"model", "claude-odd-5"}});
    EXPECT_EQ(odd.status, 409);
    EXPECT_TRUE(odd.error().starts_with("AI extraction was not turned on: ")) << odd.body;
    EXPECT_FALSE(keychain::get(keychain::ANTHROPIC_API_KEY)) << "a refused key is never kept";

    const std::string key = "sk-ant-window-good-9f2c";
    ApiAnswer on = api->call(
        "POST", "/api/ai/on",
        Json{{"understood", true}, {"key", " " + key + " "}, {"model", " claude-haiku-5 "}});
    EXPECT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(on.body, R"({"enabled":true,"model":"claude-haiku-5"})");
    EXPECT_EQ(keychain::get(keychain::ANTHROPIC_API_KEY), key);
    EXPECT_TRUE(settings().ai.enabled);
    EXPECT_EQ(settings().ai.model, "claude-haiku-5");
    ApiAnswer page = api->call("GET", "/api/settings");
    EXPECT_EQ(page.json["ai"]["key_saved"], true);
    for (const std::string& shown : {settings_bytes(), page.body, on.body})
        EXPECT_EQ(shown.find(key), std::string::npos) << "the key is only in the keychain";

    // Ticked with no key given: the kept one is checked, for the settings'
    // model.
    fake.https().clear_requests();
    EXPECT_EQ(api->call("POST", "/api/ai/on", Json{{"understood", true}}).status, 200);
    const std::vector<RecordedRequest> asked = fake.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "/v1/models/claude-haiku-5");
    EXPECT_EQ(asked[0].header("x-api-key"), key);

    EXPECT_EQ(api->call("POST", "/api/ai/off").body, R"({"enabled":false,"key_deleted":false})");
    EXPECT_FALSE(settings().ai.enabled);
    EXPECT_EQ(keychain::get(keychain::ANTHROPIC_API_KEY), key);
    EXPECT_EQ(api->call("POST", "/api/ai/off", Json{{"forget_key", "yes"}}).json["key_deleted"],
              false);
    EXPECT_EQ(api->call("POST", "/api/ai/off", Json{{"forget_key", true}}).body,
              R"({"enabled":false,"key_deleted":true})");
    EXPECT_FALSE(keychain::get(keychain::ANTHROPIC_API_KEY));
    EXPECT_EQ(api->call("POST", "/api/ai/off", Json{{"forget_key", true}}).json["key_deleted"],
              false)
        << "no key kept";

    if (kept)
        keychain::put(keychain::ANTHROPIC_API_KEY, *kept);
}

TEST_F(SettingsApi, DatabaseRequestsOfTheWrongShape) {
    const std::string shape =
        "Give the server's address, the database's name and the user to connect as.";
    const std::string port = "The port is a number from 1 to 65535.";
    for (const char* route : {"/api/database/test", "/api/database/use"}) {
        expect_refusals(
            "POST", route,
            {{"", 400, shape},
             {"[]", 400, shape},
             {R"({"kind":1,"port":5432})", 400, shape},
             {R"({"kind":"postgresql","host":"db","password":5,"port":5432})", 400, shape},
             {R"({"kind":"postgresql","encryption":"on","port":5432})", 400,
              "Choose how the connection is protected."},
             {R"({"kind":"postgresql","encryption":true,"port":5432})", 400,
              "Choose how the connection is protected."},
             {R"({"kind":"postgresql","host":"db"})", 400, port},
             {R"({"kind":"postgresql","host":"db","port":true})", 400, port},
             {R"({"kind":"postgresql","host":"db","port":"5432"})", 400, port},
             {R"({"kind":"oracle","host":"db","name":"n","user":"u","port":1521})", 409,
              "Choose MySQL or PostgreSQL."},
             {R"({"kind":"postgresql","host":"db","name":"n","user":"u","port":70000})", 409,
              "The port is a number from 1 to 65535."},
             {R"({"kind":"postgresql","host":"db/x","name":"n","user":"u","port":5432})", 409,
              "Give the server's address, such as db.example.com or 192.168.1.20."}});
    }
}

// A test server, its database and the run lock: a wrong password, then a
// test, then its use and back to the built-in database.
class DatabaseApi : public SettingsApi, public ::testing::WithParamInterface<Backend> {};

TEST_P(DatabaseApi, AServerTestedUsedAndTheBuiltInAgain) {
    std::optional<TestServer> server = test_server(GetParam());
    if (server_missing(GetParam(), server))
        return;
    ServerDatabase database(*server);
    Json form = {{"kind", server->kind()}, {"host", OTHER_COMPUTER},
                 {"port", server->port},   {"name", database.name()},
                 {"user", server->user},   {"password", "not-the-password"},
                 {"encryption", "full"},   {"ca_file", server->ca_file}};
    EXPECT_EQ(api->call("GET", "/api/settings").json["ai"]["waiting"], 0) << "built-in opened";
    const std::string before = settings_bytes();
    for (const char* route : {"/api/database/test", "/api/database/use"}) {
        ApiAnswer wrong = api->call("POST", route, form);
        EXPECT_EQ(wrong.status, 409) << route;
        EXPECT_TRUE(wrong.error().starts_with("Could not use the database: ")) << wrong.body;
        EXPECT_EQ(wrong.body.find("not-the-password"), std::string::npos);
        EXPECT_EQ(settings_bytes(), before) << route;
    }
    EXPECT_FALSE(keychain::get(keychain::database_password_key()));

    form["password"] = server->password;
    EXPECT_EQ(api->call("POST", "/api/database/test", form).body, R"({"connected":true})");
    EXPECT_EQ(settings_bytes(), before) << "a test changes nothing";

    // While the run lock is held, and while a job runs, nothing is used.
    {
        core::HeldLock held = core::hold(api->home(), "run");
        ApiAnswer locked = api->call("POST", "/api/database/use", form);
        EXPECT_EQ(locked.status, 409);
        EXPECT_TRUE(locked.error().starts_with("Another command (")) << locked.body;
        EXPECT_EQ(api->call("POST", "/api/database/built-in").status, 409);
    }
    EXPECT_EQ(settings_bytes(), before);

    ApiAnswer used = api->call("POST", "/api/database/use", form);
    ASSERT_EQ(used.status, 200) << used.body;
    EXPECT_EQ(used.json["using"], store::describe(database.url(OTHER_COMPUTER)));
    core::AppConfig now = settings();
    EXPECT_EQ(now.database.url, database.url(OTHER_COMPUTER));
    EXPECT_EQ(now.database.ca_file, server->ca_file);
    EXPECT_EQ(keychain::get(keychain::database_password_key()), server->password);
    EXPECT_EQ(settings_bytes().find(server->password), std::string::npos);

    ApiAnswer page = api->call("GET", "/api/settings");
    EXPECT_EQ(page.json["data"]["problem"], nullptr) << page.body;
    EXPECT_EQ(page.json["ai"]["waiting"], 0) << "the server is the one in use";
    const Json& described = page.json["data"]["server"];
    EXPECT_EQ(described["kind"], server->kind());
    EXPECT_EQ(described["host"], OTHER_COMPUTER);
    EXPECT_EQ(described["port"], server->port);
    EXPECT_EQ(described["database"], database.name());
    EXPECT_EQ(described["encryption"], "full");
    EXPECT_EQ(described["local"], false);
    EXPECT_EQ(page.body.find(server->password), std::string::npos);

    // The same server again without a password uses the kept one.
    form.erase("password");
    EXPECT_EQ(api->call("POST", "/api/database/test", form).status, 200);

    EXPECT_EQ(api->call("POST", "/api/database/built-in").body, R"({"using":"built-in"})");
    EXPECT_EQ(settings().database, core::DatabaseConfig{});
    EXPECT_FALSE(keychain::get(keychain::database_password_key()));
    EXPECT_EQ(api->call("GET", "/api/settings").json["data"]["server"], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseApi, server_backends(), backend_name);

TEST_F(SettingsApi, AJobRunningRefusesAChangeOfDatabaseBeforeAnythingIsTried) {
    std::atomic<bool> tried{false};
    api->context().replace(
        [&](app::Operations& ops) { ops.try_database = [&](auto&&...) { tried = true; }; });
    std::atomic<bool> release{false};
    api->context().jobs().start("run", [&](const app::Report&) {
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Json::object();
    });
    const Json form = {{"kind", "postgresql"},
                       {"host", "db.example"},
                       {"port", 5432},
                       {"name", "books"},
                       {"user", "pat"}};
    const std::string busy =
        "Veltrane is already working on something. Wait for it to finish, then try again.";
    expect_refusals("POST", "/api/database/use", {{core::json::write(form), 409, busy}});
    expect_refusals("POST", "/api/database/built-in", {{"", 409, busy}});
    EXPECT_FALSE(tried);
    release = true;
    api->finished_job();
}

TEST_F(SettingsApi, APageEvenWhenTheDatabaseCannotBeOpened) {
    core::AppConfig config;
    // Nothing listens there.
    config.database.url = "postgresql+psycopg://pat@127.0.0.1:9/books";
    core::config::save(config, settings_path());
    ApiAnswer page = api->call("GET", "/api/settings");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.json["ai"]["waiting"], nullptr);
    EXPECT_EQ(page.json["ai"]["sent"], nullptr);
    EXPECT_EQ(page.json["data"]["problem"], "The database could not be opened.");
    EXPECT_EQ(page.json["data"]["server"]["shown"], "postgresql+psycopg://pat@127.0.0.1:9/books");
    EXPECT_EQ(page.json["data"]["server"]["name"], "PostgreSQL");
    EXPECT_EQ(page.json["data"]["server"]["local"], true);
}

}  // namespace
}  // namespace corvane::test
