/*
 * Exercises the Google sign-in, the saved credentials and the Sheets client against a fake Google
 * and an in-memory keychain. A sign-in runs connect on the test's thread while a second thread
 * plays the browser, and the entry it saves under TOKEN_KEY is what later calls read. Tests that
 * need no browser write that entry themselves and register the same refresh token with the fake.
 * Failures are checked by the sentence they carry, through sentence_of. One test swaps in the
 * platform's real credential store.
 */
#include "store/sheets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "connectors/endpoints.hpp"
#include "connectors/https.hpp"
#include "core/keychain.hpp"
#include "support/fake_google.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::store::sheets {
namespace {

using namespace std::chrono_literals;
using core::json::Json;
using test::FakeGoogle;
namespace keychain = core::keychain;

// Gives the message of a SheetsError, or a fixed text when the work ends without one, so a table
// can expect success as well as failure. Other exceptions pass through and fail the test.
template <typename F>
std::string sentence_of(F&& work) {
    try {
        work();
    } catch (const SheetsError& e) {
        return e.what();
    }
    return "(no SheetsError)";
}

class SheetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        google.install();
        config.google.client_file = google.write_client_file(dir.path()).string();
    }
    void TearDown() override { connectors::reset_endpoints_for_test(); }

    // Signs in, playing the browser from the printed address.
    std::string sign_in(bool ipv6, bool open_browser) {
        // Declared before player because connect may throw: a future from std::async waits for its
        // thread when destroyed, and that thread still uses printed, which must outlive it.
        std::promise<std::string> printed;
        std::string status;
        SignInOptions options;
        options.open_browser = open_browser;
        options.timeout = 20s;
        std::string opened;
        options.browser = [&](const std::string& url) {
            opened = url;
            return true;
        };
        options.print = [&](const std::string& message) { printed.set_value(message); };
        // connect waits for the browser to come back, so the browser needs a thread of its own. It
        // starts from the printed message: the OPENING_BROWSER text, a newline, then the address.
        auto player = std::async(std::launch::async, [&] {
            std::string message = printed.get_future().get();
            std::string prefix = std::string(OPENING_BROWSER) + "\n";
            EXPECT_TRUE(message.starts_with(prefix)) << message;
            return google.play_browser(message.substr(prefix.size()), ipv6);
        });
        connect(config, installed_app_flow, options);
        status = player.get();
        EXPECT_EQ(!opened.empty(), open_browser);
        return status;
    }

    // The fake honours the refresh tokens in its set, so the one put in a saved entry has to be
    // registered here as well.
    std::string signed_in_token() {
        std::lock_guard lock(google.mutex());
        google.refresh_tokens.insert("1//saved-refresh-token");
        return "1//saved-refresh-token";
    }
    void save(const std::string& entry) { keychain::put(TOKEN_KEY, entry); }

    // Writes a saved sign-in and opens the client from it, without playing the browser. The short
    // retry wait keeps repeated requests quick, and the 1500 ms limit is what ends a request the
    // fake lets stall.
    SheetsClient client() {
        save(R"({"refresh_token":")" + signed_in_token() + R"(","scopes":[")" + DRIVE_FILE_SCOPE +
             R"("]})");
        SheetsClient c = open_client(config);
        c.set_retry_wait(1ms);
        c.set_timeout(1500ms);
        return c;
    }

    // Members are destroyed in reverse order, so the scope guard ends before the in-memory
    // keychain declared above it.
    test::TempDir dir;
    test::MemoryKeychainInstalled store;
    keychain::ScopeGuard scope{keychain::Scope()};
    FakeGoogle google;
    core::AppConfig config;
};

TEST_F(SheetsTest, TheSignInComesBackOnEitherLoopbackAddressAndIsSaved) {
    struct Case {
        bool ipv6, open_browser;
    } cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(sign_in(c.ipv6, c.open_browser), "HTTP/1.1 200 OK") << c.ipv6;
        auto entry = core::json::parse(keychain::get(TOKEN_KEY).value_or(""));
        ASSERT_TRUE(entry && entry->is_object());
        EXPECT_TRUE((*entry)["refresh_token"].get<std::string>().starts_with("1//fake-refresh-"));
        EXPECT_EQ((*entry)["scopes"], Json::array({DRIVE_FILE_SCOPE}));
        // Just the refresh token and the scopes are kept; the short-lived access token is not
        // stored.
        EXPECT_EQ(entry->size(), 2u);
    }
    // The code exchange carried the verifier the fake checked against the
    // challenge, and the client's secret.
    auto requests = google.https().requests();
    int exchanges = 0;
    // Requests are picked by grant type because refreshes go to the same path. A missing verifier
    // reads as length 0 and fails, and 86 lies within the 43 to 128 characters PKCE allows.
    for (const auto& r : requests)
        if (r.path == "/token" && r.form("grant_type") == "authorization_code") {
            ++exchanges;
            EXPECT_EQ(r.form("code_verifier").value_or("").size(), 86u);
        }
    EXPECT_EQ(exchanges, 2);
    EXPECT_TRUE(is_connected());
}

TEST_F(SheetsTest, ASignInThatDoesNotGiveWhatIsNeededSavesNothing) {
    struct Case {
        const char* rule;
        std::function<void(FakeGoogle&)> set;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"declined", [](FakeGoogle& g) { g.consent_error = "access_denied"; }, SIGN_IN_DECLINED},
        {"permission unticked", [](FakeGoogle& g) { g.granted_scope = "openid"; }, NO_PERMISSION},
        {"no refresh token", [](FakeGoogle& g) { g.give_refresh_token = false; },
         NO_LASTING_SIGN_IN},
    };
    for (const Case& c : cases) {
        {
            // All three switches go back to the good answer before the case spoils one, so no case
            // can pass on what the one before it left behind.
            std::lock_guard lock(google.mutex());
            google.consent_error.reset();
            google.granted_scope = DRIVE_FILE_SCOPE;
            google.give_refresh_token = true;
            c.set(google);
        }
        EXPECT_EQ(sentence_of([&] { sign_in(false, false); }), c.sentence) << c.rule;
        EXPECT_FALSE(is_connected()) << c.rule;
    }
    SignInOptions nobody;
    nobody.open_browser = false;
    nobody.print = [](const std::string&) {};
    nobody.timeout = 300ms;
    EXPECT_EQ(sentence_of([&] { connect(config, installed_app_flow, nobody); }), SIGN_IN_TIMED_OUT);
    EXPECT_FALSE(is_connected());
}

TEST_F(SheetsTest, ClientFilesThatCannotBeUsedAreRefused) {
    struct Case {
        const char* rule;
        std::string text;
        std::string sentence;
    };
    const std::string path = (dir.path() / "bad.json").string();
    // Text that does not parse gets a sentence naming the file. JSON that parses but lacks an
    // 'installed' object with both id and secret is the wrong kind of client. A plain http
    // token_uri is refused even when the rest is complete, since the secret and tokens travel to
    // that address.
    const std::vector<Case> cases = {
        {"not JSON", "{installed",
         "The Google client file " + path + " could not be read: it is not JSON text"},
        {"a web client", R"({"web":{"client_id":"a","client_secret":"b"}})", NOT_DESKTOP_CLIENT},
        {"no secret", R"({"installed":{"client_id":"a"}})", NOT_DESKTOP_CLIENT},
        {"not an object", R"(["installed"])", NOT_DESKTOP_CLIENT},
        {"a token_uri in clear",
         R"({"installed":{"client_id":"a","client_secret":"b","token_uri":"http://x/token"}})",
         TOKEN_URI_NOT_HTTPS},
    };
    core::AppConfig bad;
    bad.google.client_file = path;
    for (const Case& c : cases) {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before client_config reads it. Each case overwrites the last.
        std::ofstream(path) << c.text;
        EXPECT_EQ(sentence_of([&] { client_config(bad); }), c.sentence) << c.rule;
    }
    bad.google.client_file = (dir.path() / "missing.json").string();
    EXPECT_EQ(sentence_of([&] { client_config(bad); }),
              "The Google client file " + bad.google.client_file +
                  " could not be read: No such file or directory");

    core::AppConfig none;  // and no client file ships beside the tests
    EXPECT_FALSE(carries_client());
    EXPECT_FALSE(available(none));
    EXPECT_TRUE(available(config));
    EXPECT_EQ(sentence_of([&] { connect(none); }), NO_SHIPPED_CLIENT);
}

TEST_F(SheetsTest, CredentialsComeFreshFromTheSavedSignIn) {
    // No entry at all means not signed in. An entry that cannot be parsed and a token the fake
    // does not know both call for a new sign-in, so they share one sentence.
    EXPECT_EQ(sentence_of([&] { credentials(config); }), NOT_SIGNED_IN);
    save("not the JSON object");
    EXPECT_EQ(sentence_of([&] { credentials(config); }), NO_LONGER_ACCEPTED);
    save(R"({"refresh_token":"1//withdrawn-elsewhere"})");
    EXPECT_EQ(sentence_of([&] { credentials(config); }), NO_LONGER_ACCEPTED);

    save(R"({"refresh_token":")" + signed_in_token() + R"("})");
    test::LogCapture logs;
    Credentials c = credentials(config);
    EXPECT_TRUE(c.access_token.starts_with("ya29.fake-access-"));
    auto last = google.https().requests().back();
    EXPECT_EQ(last.form("grant_type"), "refresh_token");
    EXPECT_EQ(last.form("scope"), DRIVE_FILE_SCOPE);  // no saved scopes: drive.file alone
    // Every token read or received is scrubbed from what is logged.
    EXPECT_EQ(core::logging::redact("a 1//saved-refresh-token b " + c.access_token),
              "a [redacted] b [redacted]");
    // Encoding turns the slashes into %2F, so a search for the raw token would miss this form; it
    // has to be scrubbed too.
    EXPECT_EQ(core::logging::redact(connectors::url_encode("1//saved-refresh-token")),
              "[redacted]");

    google.https().route("POST", "/token", [](const test::RecordedRequest&) {
        test::Scripted s;
        s.body = R"({"token_type":"Bearer"})";
        return s;
    });
    EXPECT_EQ(sentence_of([&] { credentials(config); }), UNREADABLE_ANSWER);

    // Token replies are capped at 1 MiB.
    google.https().route("POST", "/token", [](const test::RecordedRequest&) {
        test::Scripted s;
        // The filler alone fills the 1,048,576 bytes, and the 19 characters of JSON around it take
        // the body past the limit.
        s.body = R"({"access_token":")" + std::string(MAX_TOKEN_REPLY, 'x') + R"("})";
        return s;
    });
    EXPECT_EQ(sentence_of([&] { credentials(config); }),
              "Google could not be reached: the answer was too large: more than 1048576 bytes");

    // Only invalid_grant means the sign-in is gone.
    struct Case {
        int status;
        std::string body;
        const char* said;
    };
    // The status alone does not decide: 400 with invalid_grant ends the sign-in, while 400 with
    // invalid_request does not. 429 and 503 count as busy, even with an empty body, so a passing
    // fault does not send a person to sign in again.
    const Case cases[] = {
        {400, R"({"error":"invalid_grant"})", NO_LONGER_ACCEPTED},
        {429, R"({"error":"rate_limit_exceeded"})", GOOGLE_BUSY},
        {503, "", GOOGLE_BUSY},
        {418, "{}", SIGN_IN_UNUSABLE},
        {400, R"({"error":"invalid_request"})", SIGN_IN_UNUSABLE},
        {401, "not json", SIGN_IN_UNUSABLE},
    };
    for (const Case& answer : cases) {
        google.https().route("POST", "/token", [answer](const test::RecordedRequest&) {
            test::Scripted s;
            s.status = answer.status;
            s.body = answer.body;
            return s;
        });
        EXPECT_EQ(sentence_of([&] { credentials(config); }), answer.said)
            << answer.status << " " << answer.body;
    }
}

TEST_F(SheetsTest, DisconnectWithdrawsAtGoogleAndDeletesTheEntryEvenWhenGoogleIsAway) {
    EXPECT_FALSE(disconnect());
    EXPECT_TRUE(google.https().requests().empty());

    save(R"({"refresh_token":")" + signed_in_token() + R"(","scopes":[]})");
    EXPECT_TRUE(disconnect());
    EXPECT_FALSE(is_connected());
    EXPECT_EQ(google.revoked, std::vector<std::string>{"1//saved-refresh-token"});

    save(R"({"refresh_token":")" + signed_in_token() + R"("})");
    test::LogCapture logs;
    // The callback takes the place of the withdrawal request and fails. The entry is still deleted
    // and the result is still true, with one warning logged; otherwise a person without a network
    // could not sign out.
    EXPECT_TRUE(
        disconnect([](const std::string&) { throw std::runtime_error("no route to Google"); }));
    EXPECT_FALSE(is_connected());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "WARNING: Google could not be told to withdraw the sign-in: no route to Google");
}

TEST_F(SheetsTest, TheClientSpeaksSheetsV4) {
    SheetsClient c = client();
    Created made = c.create("Veltrane values, 9 March 2026", "Values");
    EXPECT_EQ(made.spreadsheet.url,
              "https://docs.google.com/spreadsheets/d/" + made.spreadsheet.id + "/edit");
    EXPECT_EQ(c.tabs(made.spreadsheet.id),
              (std::map<int64_t, std::string>{{made.tab_id, "Values"}}));
    // A title a person may give a tab travels as one path segment.
    const std::string odd = "Bob's #1 50% a/b?";
    int64_t added = c.add_tab(made.spreadsheet.id, odd);
    // Two layers apply: the quote is doubled for the range, and '#', '%', '/' and '?' are
    // percent-encoded for the address, where they would otherwise cut or split the path.
    const std::string range = "'Bob''s #1 50% a/b?'!A1";
    c.write(made.spreadsheet.id, range, {{Json("=1+1"), Json(45292), Json(123.45)}});
    // The null leaves a gap in the middle, which reads back as an empty string so that the 1 stays
    // in the third column.
    c.append(made.spreadsheet.id, "'Bob''s #1 50% a/b?'!A1:C",
             {{Json("next"), Json(nullptr), Json(1)}});
    EXPECT_EQ(
        c.read(made.spreadsheet.id, "'Bob''s #1 50% a/b?'!A1:C"),
        (SheetRows{{Json("=1+1"), Json(45292), Json(123.45)}, {Json("next"), Json(""), Json(1)}}));
    EXPECT_EQ(c.read(made.spreadsheet.id, "'Values'!A1"), SheetRows{});
    c.format_tab(made.spreadsheet.id, added, {"text", "date", "money", "money"});
    {
        std::lock_guard lock(google.mutex());
        const auto& batch = google.books[made.spreadsheet.id].batch_requests;
        // Four columns give six requests: freeze, bold, one each for the date and the two money
        // columns, and the resize. After the addSheet at 0, the freeze is at 1 and the resize at
        // 6, whose end index of 4 is exclusive.
        ASSERT_EQ(batch.size(), 7u);  // the addSheet, then six for the format
        EXPECT_TRUE(batch[1].contains("updateSheetProperties"));
        EXPECT_EQ(batch[6]["autoResizeDimensions"]["dimensions"]["endIndex"], 4);
    }
    auto write_request = google.https().requests();
    // RAW makes Sheets store values as sent; with USER_ENTERED, '=1+1' would be worked out as a
    // formula.
    bool raw_seen = false;
    for (const auto& r : write_request)
        if (r.method == "PUT")
            raw_seen = r.query("valueInputOption") == "RAW";
    EXPECT_TRUE(raw_seen);
    EXPECT_EQ(spreadsheet_url("abc"), "https://docs.google.com/spreadsheets/d/abc");
}

TEST_F(SheetsTest, TheSignInIsKeptOnTheRealSecretService) {
    CORVANE_NEED_SECRET_SERVICE();
    auto previous = keychain::set_credential_store(keychain::make_platform_store());
    // A random scope of eight hex digits keeps this run's entry apart from a person's real sign-in
    // and from other runs.
    std::mt19937 gen{std::random_device{}()};
    char client[16];
    std::snprintf(client, sizeof client, "%08x", std::uniform_int_distribution<uint32_t>()(gen));
    {
        // The block ends this scope while the platform store is still in place; only then is the
        // earlier store put back.
        keychain::ScopeGuard own(keychain::Scope{std::string(client)});
        EXPECT_EQ(sign_in(false, false), "HTTP/1.1 200 OK");
        EXPECT_TRUE(is_connected());
        EXPECT_TRUE(credentials(config).access_token.starts_with("ya29.fake-access-"));
        EXPECT_TRUE(disconnect());
        EXPECT_FALSE(is_connected());
    }
    keychain::set_credential_store(previous);
}

TEST(SheetsFormat, OneBoldFrozenRowThenANumberFormatPerTypedColumn) {
    Json requests = format_requests(7, {"text", "date", "money", "money"});
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(
        core::json::write(requests[0]),
        R"({"updateSheetProperties":{"properties":{"sheetId":7,"gridProperties":{"frozenRowCount":1}},)"
        R"("fields":"gridProperties.frozenRowCount"}})");
    EXPECT_EQ(requests[1]["repeatCell"]["cell"]["userEnteredFormat"]["textFormat"]["bold"], true);
    EXPECT_EQ(requests[1]["repeatCell"]["range"]["endRowIndex"], 1);
    // The first two requests are the freeze and the bold, so entry i here is request i + 2; column
    // 0 is text and has none. Ranges exclude their end, hence first + 1 below.
    const std::vector<std::pair<int, const char*>> columns = {
        {1, "dd/mm/yyyy"}, {2, "#,##0.00"}, {3, "#,##0.00"}};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Json& cell = requests[i + 2]["repeatCell"];
        EXPECT_EQ(cell["range"]["startRowIndex"], 1);
        // No end row means the format runs to the bottom of the sheet, so rows appended later get
        // it too.
        EXPECT_FALSE(cell["range"].contains("endRowIndex"));
        EXPECT_EQ(cell["range"]["startColumnIndex"], columns[i].first);
        EXPECT_EQ(cell["range"]["endColumnIndex"], columns[i].first + 1);
        EXPECT_EQ(cell["cell"]["userEnteredFormat"]["numberFormat"]["pattern"], columns[i].second);
        EXPECT_EQ(cell["fields"], "userEnteredFormat.numberFormat");
    }
    EXPECT_EQ(requests[5]["autoResizeDimensions"]["dimensions"]["dimension"], "COLUMNS");
    Json other = format_requests(1, {"datetime", "score", "number"});
    EXPECT_EQ(other[2]["repeatCell"]["cell"]["userEnteredFormat"]["numberFormat"]["type"],
              "DATE_TIME");
    EXPECT_EQ(other[3]["repeatCell"]["cell"]["userEnteredFormat"]["numberFormat"]["pattern"],
              "0.00");
    // Freeze, bold, datetime, score and resize: a plain number gets no format.
    EXPECT_EQ(other.size(), 5u);
}

TEST_F(SheetsTest, RefusalsBecomeSentencesAndOnlyWhatCannotDoubleIsRetried) {
    SheetsClient c = client();
    const std::string id = c.create("t", "Tab").spreadsheet.id;
    struct Case {
        const char* rule;
        int status, times, stalls;
        bool append;  // else a read
        std::string sentence;
        int requests;
    };
    // Ten failures are more than the client uses up, so a lasting error shows its limit: one
    // request and three retries. A 404, 401 or 403 is not asked again. An append answered with 429
    // or 503 is repeated, but one that stalls may already have reached the sheet, and a second try
    // could add its rows twice. A read changes nothing, so it can be asked again.
    const std::vector<Case> cases = {
        {"404", 404, 1, 0, false, NOT_FOUND, 1},
        {"401", 401, 1, 0, false, REFUSED, 1},
        {"403", 403, 1, 0, true, REFUSED, 1},
        {"a lasting 429", 429, 10, 0, true, RATE_LIMITED, 4},
        {"a lasting 500", 500, 10, 0, false,
         "Google Sheets could not complete the request (error 500).", 4},
        {"one 503, then done", 503, 1, 0, true, "", 2},
        {"an append that stalls is never sent twice", 0, 0, 1, true, "stall", 1},
        {"a read that stalls is asked again", 0, 0, 1, false, "", 2},
    };
    for (const Case& c_ : cases) {
        {
            std::lock_guard lock(google.mutex());
            google.fail_status = c_.status;
            google.fail_times = c_.times;
            google.stall_times = c_.stalls;
            google.sheets_requests = 0;
        }
        std::string got = sentence_of([&] {
            if (c_.append)
                c.append(id, "'Tab'!A1", {{Json("x")}});
            else
                c.read(id, "'Tab'!A1");
        });
        // An empty sentence expects success, and 'stall' marks a message checked only by its
        // start.
        if (c_.sentence.empty())
            EXPECT_EQ(got, "(no SheetsError)") << c_.rule;
        else if (c_.sentence == "stall")
            EXPECT_TRUE(got.starts_with("Google Sheets could not be reached: timed out"))
                << c_.rule << ": " << got;
        else
            EXPECT_EQ(got, c_.sentence) << c_.rule;
        std::lock_guard lock(google.mutex());
        EXPECT_EQ(google.sheets_requests, c_.requests) << c_.rule;
        // A lasting error leaves some of its ten failures unused, and they must not reach later
        // requests.
        google.fail_times = 0;
        google.stall_times = 0;
    }
    // An answer without what it must hold is a sentence, never a crash.
    google.https().route("POST", "/v4/spreadsheets", [](const test::RecordedRequest&) {
        test::Scripted s;
        // The answer has no spreadsheetId and gives sheetId as text where a number is needed.
        s.body = R"({"spreadsheetUrl":"https://x","sheets":[{"properties":{"sheetId":"7"}}]})";
        return s;
    });
    EXPECT_EQ(sentence_of([&] { c.create("t", "Tab"); }), SHEETS_UNREADABLE);
    // An id the settings would refuse on every later start is never handed on to be saved.
    for (const char* odd : {"short", "has/slash-0123456789", "sp ace-0123456789"}) {
        google.https().route("POST", "/v4/spreadsheets", [odd](const test::RecordedRequest&) {
            test::Scripted s;
            s.body = std::string(R"({"spreadsheetId":")") + odd +
                     R"(","sheets":[{"properties":{"sheetId":7}}]})";
            return s;
        });
        EXPECT_EQ(sentence_of([&] { c.create("t", "Tab"); }), SHEETS_UNREADABLE) << odd;
    }
}

}  // namespace
}  // namespace corvane::store::sheets
