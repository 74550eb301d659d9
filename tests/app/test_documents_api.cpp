// The documents interface through real requests to a real server, on a
// data folder filled by the real import and reading steps: invoices read
// in full and in part, a statement, a file that is not a PDF and a
// protected one. Answers are compared key by key and word for word; the
// Documents list and the Home summary are also held to a fixed number of
// queries on every database.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/context.hpp"
#include "app/documents_api.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "app/summaries.hpp"
#include "connectors/microsoft.hpp"
#include "core/branding.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "extractor/review.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "store/sheets.hpp"
#include "store/store_fixture.hpp"
#include "store/tables.hpp"
#include "support/counting_engine.hpp"
#include "support/memory_keychain.hpp"
#include "support/seeded_documents.hpp"
#include "support/temp_dir.hpp"

namespace corvane::app {
namespace {

using core::json::Json;
namespace review = extractor::review;

// Times must carry an explicit zero offset, and a fraction, when there is one, must have exactly
// six digits. So 2026-03-03T09:15:00+00:00 and 2026-03-03T09:15:00.120000+00:00 match, while a
// time ending in Z or with three fraction digits does not.
const std::regex TIME_FORM(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00$)");

// The keys come back in the order the object gives them, so comparing the result with a written
// list checks the order of the keys as well as their presence. A key added, dropped or moved in an
// answer fails the tests that use this.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// The parts of a reply that the tests compare. A request that got no reply leaves the defaults, so
// a status of 0 means the connection failed and the body is empty. json() parses the body anew at
// each call.
struct Answer {
    int status = 0;
    std::string body;
    std::string type;
    std::string cache;
    Json json() const { return Json::parse(body); }
};

// The interface served as the window serves it, reached over HTTP with the
// session the start address gives.
class DocumentsApi : public test::TempHome {
protected:
    // The base class goes first because home() is used straight after it. The settings go into the
    // home folder as well as into config: start() builds its context from the folder alone, while
    // seed() passes config on.
    void SetUp() override {
        TempHome::SetUp();
        home().ensure();
        config = test::seed_settings(home());
    }
    // The server stops before the context closes, because the routes it serves hold a reference to
    // that context. Both pointers are still null if start() was never reached, hence the checks.
    // The base class goes last, once nothing here uses the folder.
    void TearDown() override {
        if (m_server)
            m_server->stop();
        if (m_context)
            m_context->close();
        TempHome::TearDown();
    }

    // Fills the database through a session factory of its own and disposes of it before returning,
    // so the server started afterwards opens the database for itself. The tests call this before
    // start(). The default plan includes a statement, two waiting invoices, a file that is not a
    // PDF and a protected one.
    test::Seeded seed(const test::SeedPlan& plan = {}) {
        store::SessionFactory sessions = store::open_database(config, home());
        test::Seeded seeded = test::seed_documents(sessions, home(), config, plan);
        sessions.dispose();
        return seeded;
    }

    // Builds the server from the same routes, surrounding steps and client check as the
    // application, then opens the start address once to get the session cookie that call() sends.
    // The assertion makes this a void method, and when it fails it leaves this method only, not
    // the test that called it.
    void start() {
        m_context = std::make_unique<AppContext>(home());
        Application::Parts parts;
        parts.routes = routes(*m_context);
        parts.around = around(*m_context);
        parts.client_check = client_guard(*m_context);
        m_application = std::make_shared<Application>(std::move(parts));
        m_server = std::make_unique<AppServer>(m_application);
        m_server->start();
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_server->port());
        const std::string start = m_server->start_url().substr(m_application->origin().size());
        const auto answer = m_client->Get(start);
        ASSERT_TRUE(answer);
        const std::string cookie = answer->get_header_value("Set-Cookie");
        // Only the name and value go back to the server, not the attributes: "name=value; Path=/"
        // becomes "name=value". Without a semicolon, find gives npos and substr keeps the whole
        // text.
        m_cookie = cookie.substr(0, cookie.find(';'));
    }

    // Sends one request with the session cookie and waits for its reply. GET and POST are
    // recognised by name and anything else goes out as PUT, so a new method needs a branch of its
    // own. A missing body is sent as empty content, which makes nullopt and an empty string the
    // same request.
    Answer call(const std::string& method, const std::string& path,
                const std::optional<std::string>& body = std::nullopt) {
        httplib::Headers headers{{"Cookie", m_cookie}};
        // A browser names its origin when it sends a request that changes something, so the
        // requests other than GET do the same here.
        if (method != "GET")
            headers.emplace("Origin", m_application->origin());
        const std::string content = body.value_or("");
        httplib::Result result = method == "GET" ? m_client->Get(path, headers)
                                 : method == "POST"
                                     ? m_client->Post(path, headers, content, "application/json")
                                     : m_client->Put(path, headers, content, "application/json");
        Answer answer;
        // No reply at all is reported as status 0 instead of a failure here, so the caller's own
        // comparison of the status fails and names the case.
        if (!result)
            return answer;
        answer.status = result->status;
        answer.body = result->body;
        answer.type = result->get_header_value("Content-Type");
        answer.cache = result->get_header_value("Cache-Control");
        return answer;
    }
    // For answers that must succeed. It returns a value, so it cannot use a fatal assertion: it
    // records the failure with the body and returns null, and the comparisons that follow in the
    // test then fail as well.
    Json get(const std::string& path) {
        const Answer answer = call("GET", path);
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        return answer.status == 200 ? answer.json() : Json();
    }
    // The whole body of a refused request. Tests compare it with the full answer, so an extra key
    // beside "error" fails just as a different sentence does.
    static Json refusal(std::string_view sentence) { return Json{{"error", sentence}}; }
    // The seeded statement's row of the Documents list.
    Json seeded_statement() {
        // The first row of that kind is enough, since the seeded plan makes one statement. With
        // none in the list the result is null, and the caller's next check on the row fails.
        for (const Json& row : get("/api/documents")) {
            if (row["kind"] == "statement")
                return row;
        }
        return Json();
    }

    // Both accessors reach into the context made by start() and must not be used before it.
    store::SessionFactory sessions() { return m_context->sessions(); }
    AppContext& context() { return *m_context; }
    // The finished job, waited for.
    Json finished_job() {
        // The wait ends after two minutes even if the job hangs. No job at all fails the check as
        // well as one still running. The job is then read back over HTTP, so the tests judge what
        // the interface says of it and not the object in memory.
        const auto job = m_context->jobs().wait(std::chrono::seconds(120));
        EXPECT_TRUE(job && !job->running());
        return get("/api/jobs/latest")["job"];
    }

    core::AppConfig config;
    // Members are destroyed in reverse order, so the scope guard goes before the in-memory
    // keychain it was made after. Both exist before SetUp runs and last until the fixture itself
    // is destroyed.
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope()};

private:
    // The order of these members matters when they are destroyed: the client goes first, then the
    // server, then the application, and last the context to which the routes refer.
    std::unique_ptr<AppContext> m_context;
    std::shared_ptr<Application> m_application;
    std::unique_ptr<AppServer> m_server;
    std::unique_ptr<httplib::Client> m_client;
    std::string m_cookie;
};

// The Home answer is compared as a whole, so a new key there must be added here too. The inbox and
// folder come from the seeded settings and not from any data. The folder's path is put into the
// JSON text without escaping, which holds as long as it contains no quote or backslash.
TEST_F(DocumentsApi, AnEmptyFolderGivesZerosEmptyListsAndNoRun) {
    start();
    EXPECT_EQ(get("/api/home"), Json::parse(R"({"documents":0,"pages":0,
        "ready":{"documents":0,"statements":0},"review":{"documents":0,"statements":0},
        "transactions":0,"statements":0,"to_confirm":0,"recent":[],
        "inboxes":[{"name":"accounts","username":"accounts@example.co.uk"}],
        "folders":[{"name":"scans","path":")" +
                                            (root() / "scans").string() + R"("}]})"));
    EXPECT_EQ(get("/api/review"), Json::array());
    EXPECT_EQ(get("/api/documents"), Json::array());
    EXPECT_EQ(get("/api/jobs/latest"), Json::parse(R"({"job":null})"));

    const Json shell = get("/api/shell");
    EXPECT_EQ(keys_of(shell), (std::vector<std::string>{"product", "version", "client", "review",
                                                        "alerts", "last_run", "theme", "google",
                                                        "microsoft", "links", "system"}));
    EXPECT_EQ(shell["product"], core::PRODUCT_NAME);
    EXPECT_EQ(shell["version"], core::VERSION);
    EXPECT_EQ(shell["client"], nullptr);
    EXPECT_EQ(shell["review"], 0);
    EXPECT_EQ(shell["alerts"], Json::parse(R"({"stop":0,"check":0})"));
    EXPECT_EQ(shell["last_run"], nullptr);
    EXPECT_EQ(shell["theme"], "system");
    // Whether these two connections are offered is asked of the same functions here, not fixed as
    // true or false, so the test holds whichever way they answer.
    EXPECT_EQ(shell["google"], store::sheets::available(config));
    EXPECT_EQ(shell["microsoft"], connectors::microsoft::available());
    EXPECT_EQ(keys_of(shell["links"]), std::vector<std::string>{"brimtol"});
    EXPECT_EQ(shell["system"], "other");
}

// The two runs differ in kind and the older one is finished, so an answer that looked at one kind
// only, or only at finished runs, would give the wrong row. The same run is then read twice, once
// running with no finish time and once finished.
TEST_F(DocumentsApi, TheShellGivesTheNewestRunOfAnyKind) {
    start();
    const int64_t older = store::runs::start(sessions(), store::RunKind::import);
    store::runs::finish(sessions(), older, {});
    const int64_t newest = store::runs::start(sessions(), store::RunKind::parse);
    const Json running = get("/api/shell")["last_run"];
    EXPECT_EQ(keys_of(running), (std::vector<std::string>{"kind", "status", "started", "finished",
                                                          "emails", "pdfs", "values", "errors"}));
    EXPECT_EQ(running["kind"], "parse");
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["finished"], nullptr);
    EXPECT_TRUE(std::regex_match(running["started"].get<std::string>(), TIME_FORM));
    // Three PDFs, 12 values and two messages: the answer gives the number of messages, 2, not
    // their text, and having any turns the status into "errors" although the run did finish.
    store::runs::finish(sessions(), newest, {0, 3, 12, {"one", "two"}, false, std::nullopt});
    const Json done = get("/api/shell")["last_run"];
    EXPECT_EQ(done["status"], "errors");
    EXPECT_EQ(done["pdfs"], 3);
    EXPECT_EQ(done["values"], 12);
    EXPECT_EQ(done["errors"], 2);
    EXPECT_TRUE(std::regex_match(done["finished"].get<std::string>(), TIME_FORM));
}

TEST_F(DocumentsApi, TheListsShowEveryFileAsItWasReadAndTheHomeTotalsAgree) {
    const test::Seeded seeded = seed();
    start();
    const Json rows = get("/api/documents");
    ASSERT_EQ(rows.size(), seeded.files.size());
    const std::vector<std::string> file_keys{"file_id", "id",       "file",   "from",    "origin",
                                             "pages",   "imported", "kind",   "read_by", "status",
                                             "passed",  "found",    "values", "problem", "check"};
    // A start value of 1073741824, far above any number in a freshly made database, lets the first
    // row pass. Each later number must be strictly smaller, so a file listed twice fails too.
    int64_t previous = 1 << 30;
    for (const Json& row : rows) {
        EXPECT_EQ(keys_of(row), file_keys) << row.dump();
        // Newest first: imported one after another, so by number too.
        EXPECT_LT(row["file_id"].get<int64_t>(), previous);
        previous = row["file_id"].get<int64_t>();
        EXPECT_TRUE(std::regex_match(row["imported"].get<std::string>(), TIME_FORM)) << row;
        EXPECT_EQ(row["origin"], "import");
        EXPECT_EQ(row["from"], nullptr);
    }
    // Gives a copy of the row. A missing name is recorded as a failure at once, since the null
    // returned would otherwise show up only as puzzling mismatches further down.
    const auto by_name = [&rows](const std::string& name) {
        for (const Json& row : rows) {
            if (row["file"] == name)
                return row;
        }
        ADD_FAILURE() << "no row for " << name;
        return Json();
    };

    // Refused before it was read: the file's own status, nothing found.
    const Json refused = by_name(test::REFUSED_FILE);
    EXPECT_EQ(refused["id"], nullptr);
    EXPECT_EQ(refused["kind"], "file");
    EXPECT_EQ(refused["status"], "not_pdf");
    EXPECT_EQ(refused["read_by"], nullptr);
    EXPECT_EQ(refused["found"], nullptr);
    EXPECT_EQ(refused["values"], Json::array());
    EXPECT_EQ(refused["check"], nullptr);
    // A protected file keeps its row in the list with a status of its own, and the row says in
    // words what the problem was.
    const Json locked = by_name(test::PROTECTED_FILE);
    EXPECT_EQ(locked["status"], "encrypted");
    EXPECT_TRUE(locked["problem"].is_string());

    // A statement: only its transactions are counted, and no values listed.
    const Json statement_row = by_name(test::STATEMENT_FILE);
    const Json statement = get("/api/documents/" + statement_row["id"].dump());
    EXPECT_EQ(statement_row["kind"], "statement");
    // The text is put together from the bank named in the full document, so the list and the
    // document must agree on the bank.
    EXPECT_EQ(statement_row["read_by"],
              statement["statement"]["bank"].get<std::string>() + " statement");
    EXPECT_EQ(statement_row["found"],
              (Json{{"transactions", statement["statement"]["transactions"].size()}}));
    EXPECT_EQ(statement_row["values"], Json::array());
    EXPECT_EQ(statement_row["passed"], statement["statement"]["passed"]);

    // A document: the values found, in field order, and how many of all.
    for (const Json& row : rows) {
        if (row["kind"] != "document")
            continue;
        // Each row is checked against the document in full, not against fixed values. A document
        // with eight fields, two of them null, must show {"values":6,"of":8} in its row and list
        // those six values in the order of its fields.
        const Json doc = get("/api/documents/" + row["id"].dump());
        Json values = Json::array();
        for (const Json& field : doc["fields"]) {
            if (!field["value"].is_null())
                values.push_back(field["value"]);
        }
        EXPECT_EQ(row["values"], values);
        EXPECT_EQ(row["found"], (Json{{"values", values.size()}, {"of", doc["fields"].size()}}));
        EXPECT_EQ(row["status"], doc["status"]);
        EXPECT_EQ(row["passed"], nullptr);
        EXPECT_EQ(row["read_by"], "Invoice (sample)");
        ASSERT_TRUE(row["check"].is_object()) << row;
        EXPECT_EQ(keys_of(row["check"]),
                  (std::vector<std::string>{"id", "verdict", "titles", "decided"}));
        // The check goes by the number of the file, not by that of the reading. The two are
        // separate numbers in a row, and mixing them up would show one document's check beside
        // another.
        EXPECT_EQ(row["check"]["id"], row["file_id"]);
        EXPECT_EQ(doc["check"], row["check"]);
    }

    // The review list: waiting extractions, oldest first.
    const Json waiting = get("/api/review");
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_LT(waiting[0]["id"].get<int64_t>(), waiting[1]["id"].get<int64_t>());
    for (const Json& item : waiting) {
        EXPECT_EQ(keys_of(item),
                  (std::vector<std::string>{"id", "file", "kind", "reason", "passed"}));
        // Both waiting invoices lack the same two values. The reason joins one phrase for each
        // field with a comma, and the order is that of the fields.
        EXPECT_EQ(item["reason"], "Invoice date not found, Total not found");
        EXPECT_EQ(item["passed"], nullptr);
    }
    EXPECT_EQ(get("/api/shell")["review"], waiting.size());

    // Home counts what the lists show.
    const Json summary = get("/api/home");
    // The totals are worked out again from the rows, so Home and the list cannot drift apart. A
    // row of kind "file" was never read: it adds nothing to the documents or the pages.
    int64_t read = 0;
    int64_t pages = 0;
    Json ready{{"documents", 0}, {"statements", 0}};
    for (const Json& row : rows) {
        const bool statement_kind = row["kind"] == "statement";
        if (row["kind"] != "file") {
            ++read;
            pages += row["pages"].get<int64_t>();
        }
        // Ready means read without doubts or approved by hand. Documents that wait or were
        // dismissed count as read above but not as ready here.
        if (row["status"] == "extracted" || row["status"] == "approved")
            ready[statement_kind ? "statements" : "documents"] =
                ready[statement_kind ? "statements" : "documents"].get<int64_t>() + 1;
    }
    EXPECT_EQ(summary["documents"], read);
    EXPECT_EQ(summary["pages"], pages);
    EXPECT_EQ(summary["ready"], ready);
    EXPECT_EQ(summary["review"], (Json{{"documents", 2}, {"statements", 0}}));
    EXPECT_EQ(summary["statements"], 1);
    EXPECT_EQ(summary["transactions"], statement_row["found"]["transactions"]);
    EXPECT_EQ(summary["to_confirm"], 0);
    ASSERT_EQ(summary["recent"].size(), 5u);
    for (const Json& line : summary["recent"]) {
        EXPECT_EQ(keys_of(line), (std::vector<std::string>{"id", "file", "kind", "read_by", "pages",
                                                           "status", "passed", "imported"}));
        // A recent line is a selection from the Documents row of the same file. Whatever keys it
        // has must hold the same values there.
        const Json row = by_name(line["file"].get<std::string>());
        for (const auto& [key, value] : line.items())
            EXPECT_EQ(value, row[key]) << key;
    }
    // The statement is the last of the readable files to be imported, so it leads. The two files
    // that could not be read do not appear among the recent ones.
    EXPECT_EQ(summary["recent"][0]["file"], test::STATEMENT_FILE);
}

// Five ready invoices, two waiting ones and the statement that the plan includes by default make
// eight documents, more than the limit, so the list has to be cut. Turning off the two unreadable
// files leaves nothing else to account for.
TEST_F(DocumentsApi, TheRecentDocumentsAreTheSixNewest) {
    test::SeedPlan plan;
    plan.ready = 5;
    plan.waiting = 2;
    plan.refused = plan.protected_file = false;
    seed(plan);
    start();
    const Json recent = get("/api/home")["recent"];
    ASSERT_EQ(recent.size(), static_cast<std::size_t>(summaries::RECENT));
    // Starts at 1 because each entry is compared with the one before it. The numbers must fall
    // strictly, so the entries kept are in order and none is repeated.
    for (std::size_t i = 1; i < recent.size(); ++i)
        EXPECT_GT(recent[i - 1]["id"].get<int64_t>(), recent[i]["id"].get<int64_t>());
}

// One sequence on a single set of data, and the order counts: the refusals come first and must
// leave the document as it was, then the corrections clear its reasons, and only then is it
// approved and the other one dismissed.
TEST_F(DocumentsApi, ADocumentInFullHasEveryKeyAndIsCorrectedApprovedAndDismissed) {
    seed();
    start();
    const Json waiting = get("/api/review");
    ASSERT_EQ(waiting.size(), 2u);
    const std::string first = "/api/documents/" + waiting[0]["id"].dump();
    const std::string second = "/api/documents/" + waiting[1]["id"].dump();
    const Json doc = get(first);
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"id", "file", "pages", "imported", "from", "subject",
                                        "received", "read_by", "kind", "status", "reason", "ai",
                                        "fields", "statement", "check"}));
    EXPECT_EQ(doc["read_by"], "Invoice (sample)");
    EXPECT_EQ(doc["received"], nullptr);
    EXPECT_EQ(doc["ai"], nullptr);
    EXPECT_EQ(doc["statement"], nullptr);
    EXPECT_EQ(doc["reason"], "Invoice date not found, Total not found");
    EXPECT_EQ(keys_of(doc["fields"][0]),
              (std::vector<std::string>{"name", "type", "value", "required", "confidence",
                                        "needs_review", "method", "rule", "found_text"}));

    // Refusals before anything is looked up, then the lookup, then the
    // review list's own sentences.
    const std::string long_text(501, 'x');
    const std::string fits(500, 'x');
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> body;
        int status;
        Json answer;
    };
    const std::string none = "/api/documents/999999";
    // A missing body and a body of the wrong shape get the same sentence, while text that is not
    // JSON gets a different one. The last case has the right shape and is refused for its content,
    // so its sentence quotes the value.
    const Case cases[] = {
        {"501 characters, no such document", none + "/values/total",
         Json{{"value", long_text}}.dump(), 400, refusal(TYPE_AS_PRINTED)},
        {"500 characters reach the lookup", none + "/values/total", Json{{"value", fits}}.dump(),
         404, refusal(NO_SUCH_DOCUMENT)},
        {"a number", first + "/values/total", R"({"value":250})", 400, refusal(TYPE_AS_PRINTED)},
        {"no value", first + "/values/total", R"({})", 400, refusal(TYPE_AS_PRINTED)},
        {"null", first + "/values/total", R"({"value":null})", 400, refusal(TYPE_AS_PRINTED)},
        {"a list", first + "/values/total", R"(["250"])", 400, refusal(TYPE_AS_PRINTED)},
        {"no body", first + "/values/total", std::nullopt, 400, refusal(TYPE_AS_PRINTED)},
        {"not JSON", first + "/values/total", "value=250", 400,
         refusal("That request could not be read.")},
        {"not a day", first + "/values/invoice_date", R"({"value":"someday"})", 400,
         refusal("'someday' is not a date, such as 31/12/2026.")},
    };
    for (const Case& c : cases) {
        const Answer answer = call("PUT", c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.json(), c.answer) << c.what;
    }
    // A field the document does not have: the review list's sentence.
    std::string no_field;
    // The sentence is taken from the review code itself, so the test does not repeat its wording
    // and only proves that the interface passes it on. The assertion below makes sure that
    // something was thrown, since an empty sentence would prove nothing.
    try {
        review::set_value(sessions(), waiting[0]["id"].get<int64_t>(), "colour", "red");
    } catch (const review::ReviewError& e) {
        no_field = e.what();
    }
    ASSERT_FALSE(no_field.empty());
    const Answer unknown = call("PUT", first + "/values/colour", R"({"value":"red"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json(), refusal(no_field));
    // After all the refusals the document is the same in every key, so no refused request saved
    // part of its value.
    EXPECT_EQ(get(first), doc);

    // Corrections stand and are answered without the check.
    Json corrected = call("PUT", first + "/values/total", R"({"value":"250.00"})").json();
    corrected = call("PUT", first + "/values/invoice_date", R"({"value":"03/03/2026"})").json();
    EXPECT_FALSE(corrected.contains("check"));
    const auto field = [](const Json& d, const std::string& name) {
        for (const Json& f : d["fields"]) {
            if (f["name"] == name)
                return f;
        }
        return Json();
    };
    EXPECT_EQ(field(corrected, "total")["value"], "250.00");
    EXPECT_EQ(field(corrected, "total")["method"], "manual");
    EXPECT_EQ(field(corrected, "invoice_date")["value"], "2026-03-03");
    EXPECT_EQ(corrected["reason"], "");

    const Answer approved = call("POST", first + "/approve");
    EXPECT_EQ(approved.status, 200);
    EXPECT_EQ(approved.json()["status"], "approved");
    EXPECT_FALSE(approved.json().contains("check"));
    const Answer dismissed = call("POST", second + "/dismiss");
    EXPECT_EQ(dismissed.json()["status"], "dismissed");
    // One approved and one dismissed: either decision takes a document off the list.
    EXPECT_EQ(get("/api/review"), Json::array());

    // A blank value clears a required field, and the document waits again.
    const Json row = get("/api/home")["recent"].back();
    ASSERT_EQ(row["status"], "extracted");
    const std::string ready = "/api/documents/" + row["id"].dump();
    const Json cleared = call("PUT", ready + "/values/invoice_number", R"({"value":""})").json();
    EXPECT_EQ(field(cleared, "invoice_number")["value"], nullptr);
    EXPECT_EQ(cleared["status"], "needs_review");
    EXPECT_EQ(cleared["reason"], "Invoice number not found");

    // Both actions look the document up first, so a number that does not exist gives 404 with the
    // same sentence as reading it does.
    for (const char* action : {"/approve", "/dismiss"}) {
        const Answer missing = call("POST", none + action);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.json(), refusal(NO_SUCH_DOCUMENT));
    }
    EXPECT_EQ(call("GET", none).json(), refusal(NO_SUCH_DOCUMENT));
    EXPECT_EQ(call("GET", none).status, 404);
}

TEST_F(DocumentsApi, PagePicturesComeAsPngsTheBrowserMayKeep) {
    seed();
    start();
    const Json statement = seeded_statement();
    // Page numbers start at 1, and the requests below rest on this count: page 1 exists, and page
    // 3 is the second number past it, beyond the end.
    ASSERT_EQ(statement["pages"], 2);
    const std::string pages = "/api/documents/" + statement["id"].dump() + "/pages/";
    const Answer picture = call("GET", pages + "1");
    ASSERT_EQ(picture.status, 200) << picture.body;
    EXPECT_EQ(picture.type, "image/png");
    EXPECT_EQ(picture.cache, "private, max-age=3600");
    // The eight bytes that open any PNG file. The body must start with them, so an error text sent
    // under the image type would fail here.
    EXPECT_EQ(picture.body.substr(0, 8), "\x89PNG\r\n\x1a\n");

    const Answer beyond = call("GET", pages + "3");
    EXPECT_EQ(beyond.status, 404);
    const std::string said = beyond.json()["error"].get<std::string>();
    // Only the count is looked for, so the rest of the sentence may change. It tells the reader
    // how far the document goes.
    EXPECT_NE(said.find("2 pages"), std::string::npos) << said;

    const Answer none = call("GET", "/api/documents/999999/pages/1");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.json(), refusal(NO_SUCH_DOCUMENT));
}

// Removes every picture from `folder` the moment one is saved there, as
// another trimming of the pictures folder would.
class PictureTrimmer {
public:
    // Watches for files moved into the folder, which is what a save under another name followed by
    // a rename causes. Files created in place raise no such event. The folder must exist already.
    // If either call fails no thread is started, and watching() then says so.
    explicit PictureTrimmer(std::filesystem::path folder) : m_folder(std::move(folder)) {
        m_watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_watch >= 0 && ::inotify_add_watch(m_watch, m_folder.c_str(), IN_MOVED_TO) >= 0)
            m_thread = std::thread([this] { trim(); });
    }
    // The order is fixed: the flag first, so the loop ends, then the join, and the descriptor is
    // closed only when the thread can no longer read from it. The thread may take up to the poll's
    // 50 milliseconds to notice.
    ~PictureTrimmer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_watch >= 0)
            ::close(m_watch);
    }
    // A copy would share the descriptor and close it twice, and the thread holds the address of
    // this object, so it must stay where it is.
    PictureTrimmer(const PictureTrimmer&) = delete;
    PictureTrimmer& operator=(const PictureTrimmer&) = delete;

    bool watching() const { return m_thread.joinable(); }
    int trimmed() const { return m_trimmed; }

private:
    void trim() {
        // The kernel fills the buffer with records that are read in place as inotify_event, so it
        // must have that type's alignment. One read can bring several records.
        alignas(inotify_event) char buffer[4096];
        while (!m_stop) {
            pollfd ready{m_watch, POLLIN, 0};
            // The short timeout is what lets the thread see the stop flag when nothing arrives in
            // the folder. A timeout and an interrupted call are treated alike: look at the flag
            // and wait again.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = ::read(m_watch, buffer, sizeof buffer);
            // Records vary in length: a fixed part of 16 bytes and then a name padded to len
            // bytes. With a len of 16 the next record starts 32 bytes on. A failed read gives -1,
            // so the loop is not entered.
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                // Only pictures that were really removed are counted. One that another trimming
                // took first makes unlink fail and leaves the count alone.
                if (name.ends_with(".png") && ::unlink((m_folder / name).c_str()) == 0)
                    ++m_trimmed;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::filesystem::path m_folder;
    int m_watch = -1;
    // The two atomics are the members that both threads use while the thread runs. The folder and
    // the descriptor are set before it starts and stay as they are until it has been joined.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_trimmed{0};
    std::thread m_thread;
};

// A picture trimmed from the folder between its drawing and its reading is
// not shown: the page is told to try again, and then it is drawn anew. The
// folder holds many old pictures (empty, so none is over the limit), as a
// folder in use does, so the server's own trimming after each saving takes
// a while; another trimming removes each new picture the moment it lands.
TEST_F(DocumentsApi, APictureTrimmedBeforeItIsReadIsToldToTryAgain) {
    seed();
    start();
    const Json statement = seeded_statement();
    const std::string first_page = "/api/documents/" + statement["id"].dump() + "/pages/1";
    const std::filesystem::path pictures = home().pictures_dir();
    std::filesystem::create_directories(pictures);
    // These are written before the trimmer starts watching, and created in place, not moved in, so
    // they raise none of its events and it leaves them alone.
    for (int n = 0; n < 5000; ++n)
        std::ofstream(pictures / ("old-" + std::to_string(n) + ".png")).flush();

    {
        PictureTrimmer trimmer(pictures);
        ASSERT_TRUE(trimmer.watching());
        // The trimming is another thread's: the server may have read the
        // picture first, in which case it was drawn and shown in full.
        Answer answer;
        // Who gets to the picture first varies from run to run, so up to ten requests are made and
        // the first 503 ends the loop. A status of 0 at the start lets the first request through.
        for (int attempt = 0; attempt < 10 && answer.status != 503; ++attempt) {
            answer = call("GET", first_page);
            if (answer.status == 200) {
                EXPECT_EQ(answer.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
            }
        }
        EXPECT_GE(trimmer.trimmed(), 1);
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_EQ(answer.json(), refusal(NOT_SHOWN));
    }
    // The trimmer was destroyed at the brace above and its thread joined, so nothing takes the new
    // picture away and a single request has to succeed.
    const Answer again = call("GET", first_page);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.type, "image/png");
}

TEST_F(DocumentsApi, TheAppearanceIsSavedAndOnlyTheThreeThemesAreTaken) {
    start();
    const Answer dark = call("PUT", "/api/appearance", R"({"theme":"dark"})");
    EXPECT_EQ(dark.status, 200);
    EXPECT_EQ(dark.json(), Json::parse(R"({"theme":"dark"})"));
    // The settings file is loaded again from disk, so the choice would outlast a restart. The
    // request after it shows that the running server uses the new theme as well.
    EXPECT_EQ(core::config::load(home().config_path()).appearance.theme, core::Theme::dark);
    EXPECT_EQ(get("/api/shell")["theme"], "dark");
    // The rest of the settings are kept.
    EXPECT_EQ(core::config::load(home().config_path()).inboxes.size(), 1u);
    // A name outside the set, one with a capital letter, a value that is not text, a missing key,
    // JSON that is not an object and an empty body are all refused with the same sentence. The
    // last line of the test shows that none of them changed the theme.
    for (const char* body : {R"({"theme":"blue"})", R"({"theme":"Dark"})", R"({"theme":true})",
                             R"({})", R"("dark")", ""}) {
        const Answer refused = call("PUT", "/api/appearance", std::string(body));
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(refused.json(), refusal(CHOOSE_THEME)) << body;
    }
    EXPECT_EQ(get("/api/shell")["theme"], "dark");
}

TEST_F(DocumentsApi, ACheckListsEachAlertTitleOnceAndSaysWhetherItWasDecided) {
    seed();
    start();
    const Json rows = get("/api/documents");
    const Json row = rows.back();  // the first invoice imported
    {
        // The check is rewritten directly in the database, in a block of its own so that the
        // session is finished before the next request reads the row.
        store::Session s = sessions()();
        auto check = s.first<store::PaymentCheck>("WHERE {attachment_id} = ?",
                                                  {store::Value{row["file_id"].get<int64_t>()}});
        ASSERT_TRUE(check);
        check->verdict = store::Verdict::stop;
        // Alerts are stored as text, hence the dump(). Three alerts with two different titles must
        // give two titles, in the order they first appear. The second "Bank details changed" has
        // another kind and explanation, so only the title decides what counts as a repeat.
        check->alerts = Json::parse(R"([
            {"kind":"a","level":"stop","title":"Bank details changed","explanation":"x"},
            {"kind":"b","level":"check","title":"New supplier","explanation":"y"},
            {"kind":"c","level":"stop","title":"Bank details changed","explanation":"z"}])")
                            .dump();
        check->decision = "paid";
        s.update(*check);
        s.commit();
    }
    const Json expected = Json::parse(R"({"verdict":"stop",
        "titles":["Bank details changed","New supplier"],"decided":true})");
    Json summary = get("/api/documents").back()["check"];
    EXPECT_EQ(summary["id"], row["file_id"]);
    // The number is checked on its own and then taken out, because the expected object holds only
    // the keys that do not depend on the data.
    summary.erase("id");
    EXPECT_EQ(summary, expected);
    // This function takes the number of the reading, while the check is stored by the number of
    // the file, so it has to find the file on the way. A reading that does not exist gives null.
    Json of_reading = summaries::check_of_reading(sessions(), row["id"].get<int64_t>());
    of_reading.erase("id");
    EXPECT_EQ(of_reading, expected);
    EXPECT_EQ(summaries::check_of_reading(sessions(), 999999), nullptr);
}

TEST_F(DocumentsApi, ChosenFilesAreImportedAndFilesAndDocumentsReadAgainAsJobs) {
    const test::Seeded seeded = seed();
    start();
    // Served without the window, there is no dialog to choose files in.
    const Answer no_window = call("POST", "/api/import");
    EXPECT_EQ(no_window.status, 409);
    EXPECT_EQ(no_window.json(), refusal(ONLY_IN_WINDOW));

    std::vector<std::filesystem::path> chosen;
    int dialogs = 0;
    context().replace([&](Operations& ops) {
        // The replacement dialog answers with whatever chosen holds at that moment, so the test
        // changes the files between requests. It is empty for the first one, as when a dialog is
        // cancelled, and then no job is started.
        ops.choose = [&](bool several) {
            EXPECT_TRUE(several);
            ++dialogs;
            return chosen;
        };
    });
    EXPECT_EQ(call("POST", "/api/import").json(), Json::parse(R"({"job":null})"));
    // A plan for exactly one file, an invoice with nothing missing, so the job below must report 1
    // imported and 1 read, and the list must grow by 1.
    test::SeedPlan plan;
    plan.ready = 1;
    plan.waiting = 0;
    plan.statement = plan.refused = plan.protected_file = false;
    chosen = test::write_seed_files(root() / "chosen", plan, 500);
    const Json started = call("POST", "/api/import").json()["job"];
    EXPECT_EQ(started["kind"], "import");
    const Json done = finished_job();
    // The same number in both answers shows that the job waited for is the one this request
    // started.
    EXPECT_EQ(done["number"], started["number"]);
    EXPECT_EQ(done["state"], "done") << done;
    EXPECT_EQ(done["result"]["imported"], 1);
    EXPECT_EQ(done["result"]["read"], 1);
    EXPECT_EQ(get("/api/documents").size(), seeded.files.size() + 1);

    // Which files may be read again.
    const Json rows = get("/api/documents");
    // Looks in the list as it was fetched just above, not in a fresh one. It still serves after
    // the later jobs for what does not change, such as a file's number.
    const auto row_of = [&rows](const std::string& name) {
        for (const Json& row : rows) {
            if (row["file"] == name)
                return row;
        }
        return Json();
    };
    const std::string locked = row_of(test::PROTECTED_FILE)["file_id"].dump();
    const std::string read = row_of(test::STATEMENT_FILE)["file_id"].dump();
    const std::string refused = row_of(test::REFUSED_FILE)["file_id"].dump();
    // A file that was read with success has nothing to repeat, which is a conflict and not a
    // missing file. Its values can still be taken again through its document, as below.
    const Answer already = call("POST", "/api/files/" + read + "/again");
    EXPECT_EQ(already.status, 409);
    EXPECT_EQ(already.json(), refusal(READ_ALREADY));
    {
        // The refused file has a row but no saved copy, so there is nothing to read again. This
        // explains why the request after it says there is no such file although its number exists.
        store::Session s = sessions().reading();
        const auto file = s.get<store::Attachment>(std::stoll(refused));
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->stored_path) << "a file refused before it was read is not kept";
    }
    const Answer not_saved = call("POST", "/api/files/" + refused + "/again");
    EXPECT_EQ(not_saved.status, 404);
    EXPECT_EQ(not_saved.json(), refusal(NO_SUCH_FILE));
    for (const char* path : {"/api/files/999999/again", "/api/documents/999999/again"}) {
        const Answer none = call("POST", path);
        EXPECT_EQ(none.status, 404) << path;
    }
    EXPECT_EQ(call("POST", "/api/files/999999/again").json(), refusal(NO_SUCH_FILE));
    EXPECT_EQ(call("POST", "/api/documents/999999/again").json(), refusal(NO_SUCH_DOCUMENT));

    const Json again = call("POST", "/api/files/" + locked + "/again").json()["job"];
    EXPECT_EQ(again["kind"], "import");
    EXPECT_EQ(finished_job()["state"], "done");
    const std::string document = row_of(test::STATEMENT_FILE)["id"].dump();
    const Json extract = call("POST", "/api/documents/" + document + "/again").json()["job"];
    EXPECT_EQ(extract["kind"], "extract");
    EXPECT_EQ(finished_job()["result"]["read"], 0);
    // Taken again, the statement's values are a new extraction of the same file.
    const std::string same_file = row_of(test::STATEMENT_FILE)["file_id"].dump();
    std::string renewed;
    // The list is fetched again and searched by the number of the file, since the number of the
    // reading in the old list may no longer be the current one. A row without a reading would give
    // the text "null", which the assertion rules out.
    for (const Json& row : get("/api/documents")) {
        if (row["file_id"].dump() == same_file)
            renewed = row["id"].dump();
    }
    ASSERT_NE(renewed, "null");

    // While a job runs nothing else starts, and no dialog opens.
    std::promise<void> release;
    // The job waits on a shared future, which can be copied into it, so it stays running until the
    // test releases it. The checks in between do not leave the test when they fail, so the release
    // is reached and the job cannot hang.
    std::shared_future<void> released = release.get_future().share();
    context().jobs().start("run", [released](const Report&) {
        released.wait();
        return Json::object();
    });
    // Set back to zero because the imports above opened the dialog. It must still be zero after
    // the refusals: a busy server says so before it asks for files.
    dialogs = 0;
    for (const std::string& path : {std::string("/api/import"), "/api/files/" + locked + "/again",
                                    "/api/documents/" + renewed + "/again"}) {
        const Answer busy = call("POST", path);
        EXPECT_EQ(busy.status, 409) << path;
        EXPECT_EQ(busy.json(), refusal(BUSY_SENTENCE)) << path;
    }
    EXPECT_EQ(dialogs, 0);
    release.set_value();
    // Waits for the released job to end, so that TearDown does not meet one still running.
    finished_job();
}

// ---- the reason a document waits, from a view ---------------------------

review::FieldView flagged(std::string name, std::optional<std::string> value) {
    // A field marked for review. With no value the reason calls it not found, and with a value it
    // calls it uncertain.
    review::FieldView f;
    f.name = std::move(name);
    f.value = std::move(value);
    f.needs_review = true;
    return f;
}

// These cases build the view by hand, so they need no database or server and can hold combinations
// that the seeded files do not have.
TEST(WhyItWaits, EachFieldNeedingReviewInOrderOrTheStatementsBalanceCheck) {
    review::FieldView sure;
    sure.name = "invoice_number";
    sure.value = "INV-1";
    struct Case {
        const char* what;
        std::vector<review::FieldView> fields;
        // Two layers with separate meanings: the outer one is empty when the document is not a
        // statement, the inner one when the statement has no balances to compare.
        // std::optional<bool>() in the cases below fills the outer layer and leaves the inner one
        // empty.
        std::optional<std::optional<bool>> statement;  // its balance check, when a statement
        std::string reason;
    };
    // Labels are made from field names: underscores become spaces, the first letter is a capital
    // and the rest are small, so Due_DATE gives "Due date". In the first case the field between
    // the two flagged ones needs no review and adds nothing. For statements without flagged fields
    // the balance check decides the sentence.
    const Case cases[] = {
        {"a missing total and an uncertain VAT number",
         {flagged("total", std::nullopt), sure, flagged("vat_number", "GB123")},
         std::nullopt,
         "Total not found, Vat number uncertain"},
        {"the label's case",
         {flagged("Due_DATE", std::nullopt)},
         std::nullopt,
         "Due date not found"},
        {"nothing to review", {sure}, std::nullopt, ""},
        {"balances that disagree", {}, std::optional<bool>(false), "Balances do not agree"},
        {"no balances", {}, std::optional<bool>(), "No balances to check"},
        {"balances that agree",
         {},
         std::optional<bool>(true),
         "The bank has no template of its own"},
    };
    for (const Case& c : cases) {
        review::ExtractionView view;
        view.fields = c.fields;
        // The statement part must be created before its result can be set. The star takes off the
        // outer layer only, so an empty inner value reaches passed as it is.
        if (c.statement) {
            view.statement.emplace();
            view.statement->passed = *c.statement;
        }
        EXPECT_EQ(summaries::reason(view), c.reason) << c.what;
    }
}

TEST(AiNotes, EveryStateHasItsSentenceAndNoStateHasNone) {
    EXPECT_EQ(summaries::ai_note(store::AiState::declined),
              "The AI was asked, but it declined to read this document.");
    EXPECT_EQ(summaries::ai_note(store::AiState::failed),
              "The AI could not be reached. It is asked again on the next run.");
    EXPECT_EQ(summaries::ai_note(std::nullopt), std::nullopt);
    // Goes through the table of states and not a fixed list, so a state added there without a
    // sentence of its own fails here.
    for (const auto& [state, word] : store::AI_STATE_WORDS)
        EXPECT_TRUE(summaries::ai_note(state).has_value()) << word;
}

// ---- the list and summary queries on every database -----------------------

class SummaryQueries : public test::StoreOnEachDatabase {
protected:
    // The statements documents() and home() send, counted.
    std::pair<std::size_t, std::size_t> counted(const core::AppConfig& settings) {
        // The wrapped engine writes each statement it sends into this log, so its length is the
        // count. The log is declared before the factory that writes to it and therefore outlives
        // it. It is cleared between the two calls to keep their counts apart.
        std::vector<std::string> log;
        const store::SessionFactory counting(
            std::make_shared<test::CountingEngine>(sessions().engine_ptr(), log));
        summaries::documents(counting);
        const std::size_t list = log.size();
        log.clear();
        summaries::home(counting, settings);
        return {list, log.size()};
    }
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope()};
};

// Counts the queries with a few files, adds more and counts again. Equal counts show that neither
// function sends a query for each row. The exact number is left open, so it may change as long as
// it does not grow with the data.
TEST_P(SummaryQueries, GiveTheFilesAsReadWithAFixedNumberOfQueries) {
    // The base class may have skipped or failed this database in its SetUp. The body would still
    // run after that and would have no working sessions to use.
    if (HasFatalFailure() || IsSkipped())
        return;
    core::AppConfig settings;
    settings.ocr.enabled = false;
    core::Home home(root());
    // One ready and one waiting invoice, with the statement and the refused file that the plan
    // includes by default: four files.
    test::SeedPlan small;
    small.ready = small.waiting = 1;
    small.protected_file = false;
    test::import_and_read(sessions(), home, settings,
                          test::write_seed_files(root() / "first", small, 1));
    const auto few = counted(settings);

    // Seven more invoices and nothing else, so after this import the list holds 11 files instead
    // of 4.
    test::SeedPlan more;
    more.ready = 4;
    more.waiting = 3;
    more.statement = more.refused = more.protected_file = false;
    test::import_and_read(sessions(), home, settings,
                          test::write_seed_files(root() / "second", more, 100));
    // The pair is compared as a whole: the count for the list and the count for Home must each
    // stay the same.
    EXPECT_EQ(counted(settings), few);

    const Json rows = summaries::documents(sessions());
    ASSERT_EQ(rows.size(), 4u + 7u);
    int documents = 0;
    for (const Json& row : rows) {
        if (row["kind"] == "document") {
            ++documents;
            EXPECT_EQ(row["found"]["of"], 8) << row;
            EXPECT_EQ(row["values"].size(), row["found"]["values"].get<std::size_t>());
        }
    }
    // Invoices from both imports: 1 + 1 + 4 + 3 = 9. Home counts the statement too, which makes 10
    // below, and leaves out the refused file. Waiting are 1 + 3 = 4, and ready are 1 + 4 = 5.
    EXPECT_EQ(documents, 9);
    const Json summary = summaries::home(sessions(), settings);
    EXPECT_EQ(summary["documents"], 10);
    EXPECT_EQ(summary["review"], (Json{{"documents", 4}, {"statements", 0}}));
    EXPECT_EQ(summary["ready"]["documents"], 5);
    EXPECT_EQ(summary["statements"], 1);
    EXPECT_EQ(summary["recent"].size(), static_cast<std::size_t>(summaries::RECENT));
    // The newest file is an invoice from the second import, which was read, so Home and the list
    // must begin with the same one.
    EXPECT_EQ(summary["recent"][0]["file"], rows[0]["file"]);
}

// Runs the query test once for each database the fixture knows, with the database's name in the
// name of the test.
INSTANTIATE_TEST_SUITE_P(EveryDatabase, SummaryQueries, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::app
