// The window's context through the real loopback server: the client gate
// and the switch driven by requests from several threads, the client check,
// the theme filter, the error answers, the clients routes and jobs started
// from requests. Real SQLite in a temporary office; the real Secret Service
// where scripts/test started one (an in-memory store otherwise, except for
// the test of each client's keychain entries, which needs the real one).

#include "app/context.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/clients_api.hpp"
#include "app/frame.hpp"
#include "app/raw_client.hpp"
#include "app/routes.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "quilden/approval.hpp"
#include "store/migrations.hpp"
#include "store/runs.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using namespace std::chrono_literals;

// Puts a context over an office or a lone data folder behind a running server and talks to it in
// raw HTTP. A test calls open_office() or open_folder() first; both end in serve(), which adds
// test routes beside the real ones. Requests sent from other threads can be parked inside a
// handler through Holds, which makes the timing of a switch something a test decides. Answers are
// then compared with the context's own state and with what a new Office reports. The handlers
// refer to the context, so the server has to stop before the context goes.
constexpr const char* TOKEN = "the-session-token-of-this-launch-0123456789";
// The tag stands here twice, the second time inside the text of the page, so that the theme test
// can tell a change to the first tag from a change to both.
const std::string START_PAGE =
    "<!doctype html><html lang=\"en-GB\"><body><pre><html lang=\"en-GB\"></pre></body></html>";

// Handlers that wait here until the test lets them go, one at a time.
class Holds {
public:
    // The arrival is counted before the wait, so arrived() can see a handler that is still parked.
    // Releases are counted too: one given early is kept for the next handler. With two handlers
    // waiting and m_released at 1, both wake, the first takes it to 0 and goes on, and the other
    // finds 0 and sleeps again. The 60 seconds keep a failed test from hanging for good.
    void hold() {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait_for(lock, 60s, [&] { return m_released > 0; });
        --m_released;
    }
    void release_one() {
        {
            std::lock_guard lock(m_mutex);
            ++m_released;
        }
        // Handlers in hold() and a test in arrived() wait on the same condition variable. Waking a
        // single thread could pick one whose condition is still false, and the release would go
        // unnoticed.
        m_changed.notify_all();
    }
    // Counts arrivals since the start of the test, not the handlers parked now. After two have
    // come, arrived(3) means one more, whether or not the first two have left. False means that 20
    // seconds passed.
    bool arrived(int n) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_arrived >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_arrived = 0;   // guarded by m_mutex
    int m_released = 0;  // guarded by m_mutex
};

// True once `condition` holds, looking for up to 20 seconds.
template <typename F>
bool eventually(F&& condition) {
    // Used for states that give no signal, such as the number of working threads. The condition is
    // looked at before the deadline, so it is tried at least once, and a steady clock keeps a
    // change of system time from cutting the wait short.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The client id of the scope the calling thread works under, or null.
Json scope_id() {
    // Two cases give null: the thread has no scope, or it has one without a client id, as with a
    // data folder on its own.
    const auto scope = core::keychain::current_scope();
    if (!scope || !scope->client_id())
        return nullptr;
    return *scope->client_id();
}

class AppContextTest : public test::TempHome {
protected:
    // The credential store is set for the whole process. The one replaced by the real store is
    // kept so that TearDown() can put it back; the in-memory store lasts as long as m_memory holds
    // it.
    void SetUp() override {
        TempHome::SetUp();
        if (test::secret_service_started())
            m_previous_store =
                core::keychain::set_credential_store(core::keychain::make_platform_store());
        else
            m_memory.emplace();
    }

    // The order matters. Stopping the server first ends the handlers that refer to the context;
    // the context is closed next, then the log, and the credential store is changed back once
    // nothing here uses it. The temporary home comes last because the database and log files lie
    // in it. The null checks serve a test that stopped before serve() had run.
    void TearDown() override {
        if (m_server)
            m_server->stop();
        m_server.reset();
        if (m_context)
            m_context->close();
        m_context.reset();
        core::logging::shutdown();
        // An empty m_memory means SetUp() took the branch with the real store, the one case in
        // which a previous store was saved.
        if (!m_memory)
            core::keychain::set_credential_store(m_previous_store);
        m_memory.reset();
        TempHome::TearDown();
    }

    // A new object on each call, so a test that asks it for the active client after a switch sees
    // what the switch recorded, not something remembered in the fixture.
    office::Office office() const { return office::Office(root()); }

    // An office of these clients, the window on the first.
    void open_office(const std::vector<std::string>& names) {
        // The clients are kept in the order of the names, which is the order id(n) counts in. A
        // test that needs its own drawing worker must set m_make_drawer before this call, since
        // the context is constructed with it below.
        for (const std::string& name : names)
            m_clients.push_back(office().add(name));
        const office::Client active = office().active();
        m_context = std::make_unique<AppContext>(active.home(), m_make_drawer, MakeReader(), active,
                                                 office());
        serve();
    }

    // A data folder on its own.
    void open_folder() {
        home().ensure();
        // No office and no client are passed. That is what sets these tests apart: there is no
        // client to name in a request and none to switch to.
        m_context = std::make_unique<AppContext>(home());
        serve();
    }

    // Needs m_context to be set. The routes, the page filter, the gate and the client check are
    // all made from that one context, so they agree on the client in use.
    void serve() {
        AppContext& context = *m_context;
        Application::Parts parts;
        parts.routes = routes(context);
        // Gives two views of the client: the scope the handler's thread works under and the client
        // the context says is in use. They come from different places, and a request let through
        // at the wrong moment would show them apart.
        const auto whoami = [&context](const Request&, const core::RegexMatch&) {
            return json_response(
                Json{{"scope", scope_id()}, {"client", context.client().id().value_or("")}});
        };
        // Both methods are served because the client check treats them differently: a GET may
        // leave the client out, a POST in an office may not.
        parts.routes.push_back(route("GET", "/api/test/whoami", whoami));
        parts.routes.push_back(route("POST", "/api/test/whoami", whoami));
        parts.routes.push_back(
            route("GET", "/api/test/hold", [this](const Request&, const core::RegexMatch&) {
                // The scope is read on both sides of the wait, so a switch that changed it under a
                // parked handler would show as two different ids.
                const Json before = scope_id();
                m_holds.hold();
                return json_response(Json{{"scope", before}, {"after", scope_id()}});
            }));
        // Raises a credential store that cannot be reached, as a route
        // outside the register (first) or on the register (second) would.
        for (const bool register_route : {false, true}) {
            // The flag picks the path here and the mapping below. The same exception must come out
            // as 409 with its own text when the flag is true, and as a plain 500 when it is false.
            parts.routes.push_back(
                route("GET", register_route ? "/api/test/register-keychain" : "/api/test/keychain",
                      [register_route](const Request&, const core::RegexMatch&) {
                          return answer_mapped(register_route, []() -> Response {
                              throw core::keychain::KeychainError("the test has no store");
                          });
                      }));
        }
        // A job that reads this client's own keychain entry.
        parts.routes.push_back(
            route("POST", "/api/test/job", [&context](const Request&, const core::RegexMatch&) {
                // The job is started inside answer_mapped() so that a start refused because
                // another job is running becomes a 409 answer.
                return answer_mapped(false, [&context] {
                    // The work runs as a job after the request has asked for it. Its scope and
                    // keychain entry therefore tell whether the client of the request was carried
                    // over to the job.
                    const auto job = context.jobs().start("run", [](const Report&) {
                        return Json{{"scope", scope_id()},
                                    {"entry", core::keychain::get("test-entry").value_or("none")}};
                    });
                    return json_response(job->describe());
                });
            }));
        parts.files = {{"/index.html", Asset{START_PAGE, "text/html; charset=utf-8"}}};
        parts.page_filter = themed_page(context);
        parts.around = around(context);
        parts.client_check = client_guard(context);
        // A token known beforehand lets ask() send the session cookie straight away, without going
        // through the start address.
        parts.session_token = TOKEN;
        m_app = std::make_shared<Application>(std::move(parts));
        m_server = std::make_unique<AppServer>(m_app);
        m_server->start();
    }

    // A request as the window's page makes it, naming `client` in the
    // client header when given (extra header lines after).
    test::RawAnswer ask(const std::string& method, const std::string& target,
                        std::optional<std::string> client = std::nullopt,
                        const std::string& body = {}, std::vector<std::string> extra = {}) {
        // The port is known only once the server runs, and both Host and Origin are built from it
        // so that the request looks as if it came from the server's own page.
        const std::string host = "127.0.0.1:" + std::to_string(m_server->port());
        std::vector<std::string> lines{"Host: " + host,
                                       std::string("Cookie: corvane_session=") + TOKEN};
        if (method != "GET" && method != "HEAD") {
            lines.push_back("Origin: http://" + host);
            lines.push_back("Content-Length: " + std::to_string(body.size()));
        }
        // An empty string still sends the header, with nothing in it, while nullopt leaves the
        // line out. The client check has a row for each.
        if (client)
            lines.push_back(std::string(CLIENT_HEADER) + ": " + *client);
        lines.insert(lines.end(), extra.begin(), extra.end());
        // A connection of its own for each request, so several threads can call ask() at the same
        // time without sharing one.
        test::RawClient connection(m_server->port());
        // The answer to a HEAD has no body even when its headers give a length, so the reader has
        // to be told not to wait for one.
        return connection.exchange(test::raw_request(method, target, lines, body),
                                   method == "HEAD");
    }
    std::future<test::RawAnswer> ask_later(std::string method, std::string target,
                                           std::optional<std::string> client = std::nullopt,
                                           std::string body = {}) {
        // The async policy is needed: a deferred call would not run until get(), and a test
        // waiting for the request to arrive would wait in vain. The arguments are copied because
        // the caller's may be gone by then. The future's destructor waits for the request, so a
        // parked handler has to be released before the test can end.
        return std::async(std::launch::async,
                          [=, this] { return ask(method, target, client, body); });
    }
    test::RawAnswer switch_to(const std::string& id) {
        // The request names the client in use now, as it must to get past the client check in an
        // office; the body names the one to go to.
        return ask("POST", "/api/clients/switch", m_context->client().id(),
                   Json{{"id", id}}.dump());
    }

    // Clients from open_office() have an id, so it is read without a check. An n past the end
    // throws.
    const std::string& id(std::size_t n) const { return *m_clients.at(n).id(); }

    std::optional<test::MemoryKeychainInstalled> m_memory;
    // Set only when the real Secret Service is in use.
    std::shared_ptr<core::keychain::CredentialStore> m_previous_store;
    std::vector<office::Client> m_clients;
    // Empty unless a test fills it before opening the office.
    MakeDrawer m_make_drawer;
    std::unique_ptr<AppContext> m_context;
    std::shared_ptr<Application> m_app;
    std::unique_ptr<AppServer> m_server;
    Holds m_holds;
};

bool answered(std::future<test::RawAnswer>& f, std::chrono::milliseconds wait = 0ms) {
    // With the default wait of zero this asks about the present moment. A longer wait gives a
    // request that ought to be held the time to show that it is not.
    return f.wait_for(wait) == std::future_status::ready;
}

// ---- the gate and the switch ---------------------------------------------

TEST_F(AppContextTest, ASwitchWaitsForTheRequestsRunningAndForOnesThatArriveWhileItWaits) {
    open_office({"Alpha", "Beta"});
    auto first = ask_later("GET", "/api/test/hold");
    auto second = ask_later("GET", "/api/test/hold");
    ASSERT_TRUE(m_holds.arrived(2));
    // Read after both handlers have reported in, so the count cannot be caught halfway.
    EXPECT_EQ(m_context->working_threads(), 2u) << "two requests at once for the same client";

    auto switched = ask_later("POST", "/api/clients/switch", id(0), Json{{"id", id(1)}}.dump());
    // The two parked requests and the switch, which counts as a request itself while it waits.
    ASSERT_TRUE(eventually([&] { return m_context->working_threads() == 3; }));
    EXPECT_FALSE(m_context->switching()) << "the switch waits before it marks itself";

    // A request that arrives while the switch still waits is let in.
    auto third = ask_later("GET", "/api/test/hold");
    ASSERT_TRUE(m_holds.arrived(3));
    // Two of the three parked handlers go on. Which two is not fixed and does not matter: one
    // handler and the switch remain, which is the count of 2 awaited below.
    m_holds.release_one();
    m_holds.release_one();
    ASSERT_TRUE(eventually([&] { return m_context->working_threads() == 2; }));
    EXPECT_FALSE(answered(switched, 50ms)) << "the late request makes the switch wait longer";
    m_holds.release_one();

    const test::RawAnswer done = switched.get();
    EXPECT_EQ(done.status, 200) << done.body;
    // Compared as text, so the order of the keys is checked as well.
    EXPECT_EQ(done.body, "{\"client\":{\"id\":\"" + id(1) + "\",\"name\":\"Beta\"}}");
    for (auto* held : {&first, &second, &third}) {
        const Json body = Json::parse(held->get().body);
        EXPECT_EQ(body["scope"], id(0)) << "each held request ran for its client";
        EXPECT_EQ(body["after"], id(0)) << "and its scope did not change under it";
    }
    EXPECT_EQ(m_context->client().id(), id(1));
    EXPECT_EQ(m_context->home().root(), m_clients[1].home().root());
    EXPECT_EQ(office().active().id(), id(1)) << "the next start opens the new client";
}

TEST_F(AppContextTest, ARequestArrivingAfterTheSwitchBeganWaitsAndIsAnsweredForTheNewClient) {
    open_office({"Alpha", "Beta"});
    // The first promise tells the test that the switch has reached its marked part, the second
    // lets the switch go on. Between them the test can look at a switch that is half done.
    std::promise<void> retitling;
    std::promise<void> go_on;
    // Shared because the function that waits on it is stored in the operations and may be copied,
    // which a plain future does not allow.
    std::shared_future<void> let_go = go_on.get_future().share();
    std::string title;
    m_context->replace([&](Operations& ops) {
        // Runs on the thread of the switch. A promise can be fulfilled once, so this test may
        // switch a single time.
        ops.retitle = [&, let_go](const std::string& name) {
            // The switching thread is already working for the window, so
            // it passes its own marked switch.
            m_context->in_use([&](const office::Client&) { title = name; });
            retitling.set_value();
            let_go.wait_for(60s);
        };
    });
    auto switched = ask_later("POST", "/api/clients/switch", id(0), Json{{"id", id(1)}}.dump());
    ASSERT_EQ(retitling.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(m_context->switching());

    // Sent without a client id. With the old id it would be refused after the switch instead of
    // being answered for the new client.
    auto late = ask_later("GET", "/api/test/whoami");
    EXPECT_FALSE(answered(late, 200ms)) << "held at the gate while the switch changes things";
    // A request held at the gate is not counted until it is let in.
    EXPECT_EQ(m_context->working_threads(), 1u) << "only the switch is inside";
    go_on.set_value();

    EXPECT_EQ(switched.get().status, 200);
    EXPECT_EQ(Json::parse(late.get().body), Json({{"scope", id(1)}, {"client", id(1)}}));
    // Read after the switch has answered, when the other thread no longer writes to it.
    EXPECT_EQ(title, "Beta");
}

TEST_F(AppContextTest, ASwitchThatWaitsTooLongIsRefusedNamingTheClientAndTheRequestFinishes) {
    open_office({"Alpha", "Beta"});
    // Shortened so that the switch gives up while the handler is still parked; the handler itself
    // would wait for up to 60 seconds.
    m_context->set_switch_wait(300ms);
    auto held = ask_later("GET", "/api/test/hold");
    ASSERT_TRUE(m_holds.arrived(1));
    const test::RawAnswer refused = switch_to(id(1));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(Json::parse(refused.body),
              Json({{"error",
                     "Alpha is still being worked on, so the client was not switched. "
                     "Wait a moment, then switch again."}}));
    m_holds.release_one();
    EXPECT_EQ(Json::parse(held.get().body)["scope"], id(0));
    EXPECT_EQ(m_context->client().id(), id(0));
    // A mark left behind by the refused switch would keep later requests waiting at the gate.
    EXPECT_FALSE(m_context->switching());
    EXPECT_EQ(switch_to(id(1)).status, 200) << "once the work is done the switch goes through";
}

// Each refusal leaves the window on its client; a body that is JSON but
// neither an object nor a false value is the page's fault (400), not the
// server's.
TEST_F(AppContextTest, SwitchRefusalsLeaveTheWindowOnItsClient) {
    open_office({"Alpha", "Beta"});
    const std::string not_listed =
        R"({"error":"That client is not in this office. Choose one from the list."})";
    struct Case {
        const char* label;
        std::string body;
        int status;
        std::string answer;
    };
    // An absent body, false and null are read like an empty object, so they fail for want of an
    // id, with 409. So does an id that is a number. A list, true and broken JSON are refused with
    // 400 before an id is looked for.
    const Case cases[] = {
        {"no body", "", 409, not_listed},
        {"false", "false", 409, not_listed},
        {"null", "null", 409, not_listed},
        {"no id", "{}", 409, not_listed},
        {"a number as id", R"({"id":5})", 409, not_listed},
        {"an id of no client", R"({"id":"0badc0de"})", 409, not_listed},
        {"a list", "[1]", 400, R"({"error":"That request could not be read."})"},
        {"true", "true", 400, R"({"error":"That request could not be read."})"},
        {"not JSON", "{id", 400, R"({"error":"That request could not be read."})"},
    };
    for (const Case& c : cases) {
        // Names the client in use so that the client check passes and the refusal comes from the
        // switch itself.
        const test::RawAnswer a = ask("POST", "/api/clients/switch", id(0), c.body);
        EXPECT_EQ(a.status, c.status) << c.label;
        EXPECT_EQ(a.body, c.answer) << c.label;
        EXPECT_EQ(m_context->client().id(), id(0)) << c.label;
    }

    // While a job runs.
    std::promise<void> finish;
    // The job stays running until the promise is fulfilled, so the switch is certain to meet it.
    // The job holds a copy of the shared future.
    std::shared_future<void> finished = finish.get_future().share();
    m_context->jobs().start("scan", [finished](const Report&) {
        finished.wait_for(60s);
        return Json::object();
    });
    // A running job refuses the switch with a message of its own, not the one for requests that
    // are still being worked on.
    const test::RawAnswer busy = switch_to(id(1));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(
        busy.body,
        R"({"error":"Veltrane is already working on something. Wait for it to finish, then try again."})");
    finish.set_value();
    m_context->jobs().wait(std::nullopt);
    EXPECT_EQ(m_context->client().id(), id(0));
    EXPECT_EQ(office().active().id(), id(0));
    EXPECT_FALSE(m_context->switching());
}

TEST_F(AppContextTest, SwitchingWithoutAnOfficeIsTheOneRegisterRefusal) {
    open_folder();
    const test::RawAnswer a =
        ask("POST", "/api/clients/switch", std::nullopt, R"({"id":"0badc0de"})");
    // The request names no client and still gets as far as the route, as the client check lets a
    // lone data folder through.
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(Json::parse(a.body)["error"], std::string(office::ONE_REGISTER));
}

// What a switch changes together: the database, the drawing worker, the
// supplier file, the log's folder.
TEST_F(AppContextTest, ASwitchMovesTheDatabaseTheDrawingWorkerTheSupplierFileAndTheLog) {
    // Counts its living instances, so a test can see from outside that the context has destroyed
    // its worker.
    struct Drawer : parser::Drawer {
        explicit Drawer(std::atomic<int>& alive) : alive(alive) { ++alive; }
        ~Drawer() override { --alive; }
        parser::DrawOutcome draw(const parser::DrawRequest&) override {
            return parser::DrawOutcome("drawn", std::nullopt);
        }
        std::atomic<int>& alive;
    };
    // The first count goes up with each worker made, the second also goes down when one is
    // destroyed. After the switch they stand at 1 and 0.
    std::atomic<int> made{0};
    std::atomic<int> alive{0};
    m_make_drawer = [&](const core::AppConfig&) {
        ++made;
        return std::make_unique<Drawer>(alive);
    };
    open_office({"Alpha", "Beta"});
    // Drawing is done inside in_use(), as work for the client in use. The second call must find
    // the worker made by the first.
    m_context->in_use([&](const office::Client&) {
        m_context->draw({});
        m_context->draw({});
    });
    EXPECT_EQ(made, 1) << "the drawing worker is made once";
    // Kept for comparison: the engine after the switch has to be a different one.
    const store::SessionFactory before = m_context->sessions();
    m_context->set_supplier_file(m_clients[0].home().root() / "other.csv");
    EXPECT_EQ(m_context->take_supplier_file(), m_clients[0].home().root() / "other.csv");
    EXPECT_FALSE(m_context->take_supplier_file()) << "taken once";
    // Set again because the file was just taken. Without this the check after the switch would
    // pass even if the switch cleared nothing.
    m_context->set_supplier_file(m_clients[0].home().root() / "suppliers.csv");

    ASSERT_EQ(switch_to(id(1)).status, 200);
    EXPECT_EQ(alive, 0) << "the drawing worker was closed";
    EXPECT_FALSE(m_context->supplier_file());
    const store::SessionFactory after = m_context->sessions();
    EXPECT_NE(before.engine_ptr(), after.engine_ptr());
    // Written through the context but read back through each client's own sessions, which shows
    // which database it really went to.
    store::runs::start(after, store::RunKind::run);
    EXPECT_TRUE(store::runs::latest(m_clients[1].sessions()));
    EXPECT_FALSE(store::runs::latest(m_clients[0].sessions())) << "written to the new client only";
    core::logging::logger("app.test").warning("after the switch");
    EXPECT_NE(
        test::file_text(m_clients[1].home().logs_dir() / "corvane.log").find("after the switch"),
        std::string::npos);
    // The switch made no new worker by itself; this drawing does.
    m_context->in_use([&](const office::Client&) { m_context->draw({}); });
    EXPECT_EQ(made, 2) << "the next drawing makes the new client's worker";
}

// ---- the client check ----------------------------------------------------

TEST_F(AppContextTest, InAnOfficeARequestMustNameTheClientInUse) {
    open_office({"Alpha", "Beta"});
    const std::string nobody =
        R"({"error":"This page does not say which client it is for. Reload it, then try again.","client_changed":true})";
    struct Case {
        const char* label;
        std::string method;
        std::string target;
        std::optional<std::string> header;
        int status;
        std::string refusal;  // the body when refused
    };
    // A GET or HEAD may leave the client out, but a GET that names another client is refused. An
    // empty header counts as none, and the query is then searched for its first value that is not
    // empty. A header with something in it wins: "0badc0de" there is refused although the query
    // names the right client. A listed client is named in the refusal, an unknown one is not. An
    // empty refusal means the body is not compared.
    const std::vector<Case> cases = {
        {"GET without an id", "GET", "/api/test/whoami", std::nullopt, 200, ""},
        {"HEAD without an id", "HEAD", "/api/test/whoami", std::nullopt, 200, ""},
        {"POST without an id", "POST", "/api/test/whoami", std::nullopt, 409, nobody},
        {"POST with an empty header", "POST", "/api/test/whoami", "", 409, nobody},
        {"POST naming the client", "POST", "/api/test/whoami", id(0), 200, ""},
        {"POST naming it in the query", "POST", "/api/test/whoami?client=" + id(0), std::nullopt,
         200, ""},
        {"the first non-empty query value", "POST",
         "/api/test/whoami?client=&client=" + id(0) + "&client=x", "", 200, ""},
        {"the header before the query", "POST", "/api/test/whoami?client=" + id(0), "0badc0de", 409,
         nobody},
        {"an id of no client", "POST", "/api/test/whoami", "0badc0de", 409, nobody},
        {"GET naming another client", "GET", "/api/test/whoami", id(1), 409,
         R"({"error":"This page was for Beta. Switch back to it, or reload.","client_changed":true})"},
        {"a page outside the interface", "POST", "/index.html", std::nullopt, 404, ""},
    };
    for (const Case& c : cases) {
        const test::RawAnswer a = ask(c.method, c.target, c.header);
        EXPECT_EQ(a.status, c.status) << c.label << ": " << a.body;
        if (!c.refusal.empty()) {
            EXPECT_EQ(a.body, c.refusal) << c.label;
        }
    }
    ASSERT_EQ(switch_to(id(1)).status, 200);
    // The same id passed in the table above; after the switch it belongs to a page left open on
    // the old client.
    const test::RawAnswer old = ask("POST", "/api/test/whoami", id(0));
    EXPECT_EQ(old.status, 409);
    EXPECT_EQ(
        old.body,
        R"({"error":"This page was for Alpha. Switch back to it, or reload.","client_changed":true})");
}

TEST_F(AppContextTest, ForADataFolderOnItsOwnEveryRequestPasses) {
    open_folder();
    // There is no client to compare with, so a header with an unknown id, or with text that is no
    // id, changes nothing.
    for (const std::optional<std::string>& header :
         {std::optional<std::string>(), std::optional<std::string>("0badc0de"),
          std::optional<std::string>("anything")}) {
        const test::RawAnswer a = ask("POST", "/api/test/whoami", header);
        EXPECT_EQ(a.status, 200) << header.value_or("none");
        EXPECT_EQ(Json::parse(a.body), Json({{"scope", nullptr}, {"client", ""}}))
            << "the folder's own scope";
    }
}

// ---- the start page's theme ------------------------------------------------

TEST_F(AppContextTest, TheStartPageIsMarkedWithTheSettingsThemeOnlyAtItsFirstTag) {
    open_folder();
    // The settings are rewritten while the server runs, and the next request must already show the
    // new theme: nothing here restarts or reloads the context.
    const auto write_settings = [&](const std::string& text) {
        std::ofstream(home().config_path(), std::ios::trunc) << text;
    };
    write_settings("[appearance]\ntheme = \"dark\"\n");
    const std::string dark =
        "<!doctype html><html lang=\"en-GB\" data-theme=\"dark\"><body><pre><html "
        "lang=\"en-GB\"></pre></body></html>";
    EXPECT_EQ(ask("GET", "/").body, dark);
    EXPECT_EQ(ask("GET", "/index.html").body, dark);

    write_settings("[appearance]\ntheme = \"light\"\n");
    EXPECT_NE(ask("GET", "/").body.find("<html lang=\"en-GB\" data-theme=\"light\">"),
              std::string::npos);

    // Called directly because the server has just the one start page, and these cases need a page
    // with another tag.
    const Application::PageFilter filter = themed_page(*m_context);
    EXPECT_EQ(filter("<html lang=\"en\"><p>x</p></html>"), "<html lang=\"en\"><p>x</p></html>")
        << "without the exact tag the page is unchanged";
    write_settings("[appearance]\ntheme = \"system\"\n");
    // With "system" there is nothing to mark, so the page goes out byte for byte.
    EXPECT_EQ(filter(START_PAGE), START_PAGE);
    // The table header and the value are both left unfinished, so this cannot be parsed. The page
    // must still be served.
    write_settings("[appearance\ntheme = ");
    EXPECT_EQ(ask("GET", "/").body, START_PAGE) << "unreadable settings draw the system's theme";
}

// ---- error answers through the pipeline -----------------------------------

TEST_F(AppContextTest, AnUnreachableCredentialStoreIs409OnTheRegisterAnd500Elsewhere) {
    open_folder();
    const test::RawAnswer on_register = ask("GET", "/api/test/register-keychain");
    EXPECT_EQ(on_register.status, 409);
    // Compared with the text of a newly made exception, so the check does not depend on how the
    // class words its message.
    EXPECT_EQ(Json::parse(on_register.body)["error"],
              core::keychain::KeychainError("the test has no store").what());
    const test::RawAnswer elsewhere = ask("GET", "/api/test/keychain");
    EXPECT_EQ(elsewhere.status, 500);
    // Off the register the page gets a general sentence, and the text of the exception is kept out
    // of the answer.
    EXPECT_EQ(elsewhere.body, R"({"error":"Something went wrong. The log has the details."})");
}

// ---- the clients routes --------------------------------------------------

TEST_F(AppContextTest, TheClientsOfADataFolderOnItsOwnAreNone) {
    open_folder();
    const test::RawAnswer a = ask("GET", "/api/clients");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.body, R"({"office":false,"clients":[]})");
}

TEST_F(AppContextTest, TheClientsOfAnOfficeAreItsOverviewRowsWithTheClientInUse) {
    // Built by hand instead of with open_office(), because the run, the missing database and the
    // choice of the second client must be in place before the context is made.
    m_clients.push_back(office().add("Alpha"));
    m_clients.push_back(office().add("Café Ñandú"));
    m_clients.push_back(office().add("Gone"));
    {
        store::SessionFactory sessions = m_clients[0].sessions();
        store::runs::start(sessions, store::RunKind::run);
        // Closes the connections opened for setting up before the context and the overview read
        // the same file.
        sessions.dispose();
    }
    // A client that is still in the office but has no database. Its counts must be null and not 0,
    // along with a problem text, so that it cannot pass for a client with nothing to do.
    fs::remove(m_clients[2].home().database_path());
    const office::Client active = office().switch_to(id(1));
    m_context =
        std::make_unique<AppContext>(active.home(), MakeDrawer(), MakeReader(), active, office());
    serve();
    // The time of the run comes from the clock, so the expected text takes it from the overview.
    const std::vector<work::ClientOverview> rows = work::office_overview(office());
    // Stops the test here, as the value is dereferenced below.
    ASSERT_TRUE(rows.at(0).read);

    const test::RawAnswer a = ask("GET", "/api/clients");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"office\":true,\"active\":\"" + id(1) + "\",\"clients\":[" + "{\"id\":\"" +
                          id(0) + "\",\"name\":\"Alpha\",\"stop\":0,\"check\":0," + "\"read\":\"" +
                          json_time(*rows[0].read) + "\"}," + "{\"id\":\"" + id(1) +
                          "\",\"name\":\"Café Ñandú\",\"stop\":0,\"check\":0,\"read\":null}," +
                          "{\"id\":\"" + id(2) +
                          "\",\"name\":\"Gone\",\"stop\":null,\"check\":null,\"read\":null," +
                          "\"problem\":\"Could not be read just now.\"}]}");
    // Opening a SQLite database can create it, so asking for the list might have left an empty one
    // behind.
    EXPECT_FALSE(fs::exists(m_clients[2].home().database_path())) << "no file is made for it";
}

// ---- jobs started from requests --------------------------------------------

TEST_F(AppContextTest, AJobStartedFromARequestWorksUnderThatRequestsClient) {
    CORVANE_NEED_SECRET_SERVICE();
    open_office({"Alpha", "Beta"});
    // Both clients keep an entry under the same name with different contents. The guard puts the
    // scope back at the end of each round, so what the job reads shows whose scope it ran under.
    for (const office::Client& client : m_clients) {
        const core::keychain::ScopeGuard guard = client.use();
        core::keychain::put("test-entry", "kept for " + client.name());
    }
    // The second round starts its job after a switch, to show that a job follows the client of its
    // own request and not the first one opened.
    for (std::size_t n : {0u, 1u}) {
        if (n == 1) {
            ASSERT_EQ(switch_to(id(1)).status, 200);
        }
        const test::RawAnswer started = ask("POST", "/api/test/job", id(n));
        ASSERT_EQ(started.status, 200) << started.body;
        EXPECT_EQ(Json::parse(started.body)["kind"], "run");
        const std::shared_ptr<const Job> job = m_context->jobs().wait(std::nullopt);
        EXPECT_EQ(job->result(),
                  Json({{"scope", id(n)}, {"entry", "kept for " + m_clients[n].name()}}));
    }
    // The real keychain lies outside the temporary home and would keep these entries after the
    // test.
    for (const office::Client& client : m_clients) {
        const core::keychain::ScopeGuard guard = client.use();
        core::keychain::delete_entry("test-entry");
    }
}

TEST_F(AppContextTest, TwoQuickStartsAnswerTheSecondWithTheWindowsBusy) {
    open_folder();
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    // Started directly and kept running, so the request below is sure to come second.
    const auto first = m_context->jobs().start("run", [finished](const Report&) {
        finished.wait_for(60s);
        return Json::object();
    });
    const test::RawAnswer second = ask("POST", "/api/test/job");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(
        second.body,
        R"({"error":"Veltrane is already working on something. Wait for it to finish, then try again."})");
    // The refused start must not take the place of the job that is running.
    EXPECT_EQ(m_context->jobs().latest(), first);
    finish.set_value();
    m_context->jobs().wait(std::nullopt);
}

// ---- a job outliving close() ------------------------------------------------

// The window's context brings the database up to date with every step of
// the store's migration, the one that needs the layers above the store
// too, without the program handing it in first.
TEST(AppContextDatabase, ADatabaseNeedingTheStepThatSendsWaitingDetailsBackIsBroughtUpToDate) {
    const test::TempDir folder;
    const core::Home home(folder.path() / "data");
    home.ensure();
    {
        const store::SessionFactory old = test::bare_sqlite(home.database_path());
        test::build_old_database(old, 7);
        // Lets go of the old file before the context opens it to bring it up to date.
        old.dispose();
    }
    // The migration step is set for the whole process. A destructor puts it back even when the
    // test leaves early, so later tests find it in place.
    struct Restore {
        ~Restore() { store::set_send_back_waiting(quilden::send_back_waiting); }
    } restore;
    // Taken away so that the test passes only if the context sets it again by itself.
    store::set_send_back_waiting(nullptr);
    const test::MemoryKeychainInstalled keychain;
    const core::keychain::ScopeGuard scope(core::keychain::Scope{});

    AppContext context(home);
    store::Session s = context.sessions().reading();
    EXPECT_EQ(store::get_meta(s, store::SCHEMA_KEY), std::to_string(store::SCHEMA_VERSION));
    // Ends the reading transaction before the context closes the database.
    s.rollback();
    context.close();
}

// A window's context in `folder` whose close() waits 100 ms for a job.
std::unique_ptr<AppContext> closing_context(const std::filesystem::path& folder) {
    const core::Home home(folder / "data");
    home.ensure();
    auto context = std::make_unique<AppContext>(home);
    // Short, so that a job which never ends costs the test little time, yet long enough to
    // measure.
    context->set_close_wait(100ms);
    return context;
}

// close() waits its time for a running job and then leaves it running; the
// process still ends normally with the job's thread in it.
TEST(AppContextClose, AJobStillRunningAfterCloseIsLeftAndTheProcessExitsCleanly) {
    // In this style the test program is started anew for the child, which is the dependable way
    // once threads are in use. The child runs this test from its beginning and makes a folder of
    // its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::TempDir folder;
    // Code 0 needs both facts: close() took at least its 100 ms, and the job was still running
    // after the context was gone. Anything else ends with 3 or with a crash, and both fail the
    // test.
    EXPECT_EXIT(
        {
            auto context = closing_context(folder.path());
            const auto job = context->jobs().start("run", [](const Report& report) {
                report("working");
                while (true)
                    std::this_thread::sleep_for(10ms);
                // Never reached; it gives the lambda the type of result a job must have.
                return Json::object();
            });
            const auto began = std::chrono::steady_clock::now();
            context->close();
            const bool waited = std::chrono::steady_clock::now() - began >= 100ms;
            context.reset();
            std::exit(waited && job->running() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// The window then ends the process at once, with 0, while the job still
// runs and uses the context: nothing it uses is taken down under it. With
// no job running, the window goes on to its own end.
TEST(AppContextClose, TheWindowCutsOffAJobStillRunningAfterClose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::TempDir folder;
    // The second call to cut_off_running_job() has to end the process with 0. If it returns, the
    // context is destroyed, the job gets 50 ms to run into that, and code 3 or a crash fails the
    // test.
    EXPECT_EXIT(
        {
            auto context = closing_context(folder.path());
            context->jobs().start("run", [](const Report&) { return Json::object(); });
            context->jobs().wait(std::nullopt);
            cut_off_running_job(*context);  // a finished job: nothing to cut off

            AppContext& used = *context;
            context->jobs().start("run", [&used](const Report&) {
                // Uses the context about once a millisecond, so taking it down while the job runs
                // has a good chance of being noticed.
                while (true) {
                    (void)used.jobs().latest();
                    std::this_thread::sleep_for(1ms);
                }
                return Json::object();
            });
            context->close();
            cut_off_running_job(*context);
            context.reset();
            std::this_thread::sleep_for(50ms);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::app
