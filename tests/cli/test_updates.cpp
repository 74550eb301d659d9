// The update check against a loopback HTTPS double of the maker's site:
// what counts as an answer, redirects never followed, limits of size and
// time; and the `updates` commands as a process.
#include "cli/updates.hpp"

#include <gtest/gtest.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "cli/status.hpp"
#include "connectors/endpoints.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace u = cli::updates;
using namespace std::chrono_literals;

// `about`, the updates group's help, the address asked and the pages the
// sentences send people to are all on the one site of the maker.
TEST(UpdateSite, AboutAndTheUpdatesNameOneSite) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    const std::string about = corvane.run({"about"}).out;
    const std::string lead = std::string(cli::MADE_BY) + ": ";
    const std::size_t at = about.find(lead);
    ASSERT_NE(at, std::string::npos) << about;
    const std::string site =
        about.substr(at + lead.size(), about.find('\n', at) - at - lead.size());
    ASSERT_TRUE(site.starts_with("https://")) << site;
    const std::string host = site.substr(8, site.find('/', 8) - 8);

    for (const std::string& address :
         {connectors::public_endpoints().update_feed, u::product_page(), u::download_page()})
        EXPECT_TRUE(address.starts_with(site + "/")) << address << " is not on " << site;
    const std::string help = corvane.run({"updates", "--help"}).out;
    EXPECT_NE(help.find("Whether to ask " + host + " about new versions."), std::string::npos)
        << help;
}

TEST(UpdateVersions, PartsAndNewer) {
    struct Case {
        const char* latest;
        const char* installed;
        bool newer;
    };
    const Case cases[] = {
        {"0.4", "0.4.0", false},      {"0.10", "0.9.9", true},   {"1", "0.99.99", true},
        {"0.4.1", "0.4.0", true},     {"0.4.0", "0.4.1", false}, {" 0.5 ", "0.4.0", true},
        {"v1", "0.4.0", false},       {"1.", "0.4.0", false},    {"1..2", "0.4.0", false},
        {"1-beta", "0.4.0", false},   {"", "0.4.0", false},      {"\u00b9.0", "0.4.0", false},
        {"\u0661.0", "0.4.0", false}, {"2", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(u::is_newer(c.latest, c.installed), c.newer)
            << c.latest << " over " << c.installed;
    EXPECT_TRUE(u::parts(std::string(32, '1')));
    EXPECT_FALSE(u::parts(std::string(33, '1')));
}

TEST(UpdateSentence, ThePublisherClauseOnlyWhereTheSystemNamesOne) {
    u::Answer newer{"0.5.0", true, true};
    const std::string plain = u::sentence(newer, "0.4.0", false);
    EXPECT_EQ(plain.rfind("Version 0.5.0 is out, and you have 0.4.0. Download it only from ", 0),
              0u);
    EXPECT_EQ(plain.find("publisher"), std::string::npos);
    EXPECT_NE(u::sentence(newer, "0.4.0", true).find("publisher"), std::string::npos);
    EXPECT_EQ(u::sentence({"0.4.0", false, true}, "0.4.0", true), "");
}

class UpdateFeed : public ::testing::Test {
protected:
    void SetUp() override {
        connectors::Endpoints e = connectors::public_endpoints();
        e.update_feed = feed();
        e.extra_ca = fake.ca_file();
        connectors::set_endpoints_for_test(e);
    }
    void TearDown() override { connectors::reset_endpoints_for_test(); }
    std::string feed() const { return fake.base_url() + "/latest.json"; }

    FakeHttps fake;
};

TEST_F(UpdateFeed, OnlyAnObjectNamingAVersionIsAnAnswer) {
    struct Case {
        std::string body;
        std::string version;
    };
    const Case cases[] = {
        {"{\"version\": \"0.5.0\"}", "0.5.0"},
        {"[\"0.5.0\"]", ""},
        {"5", ""},
        {"\"0.5.0\"", ""},
        {"{\"version\": 5}", ""},
        {"{\"version\": \"v1\"}", ""},
        {"{\"version\": \"" + std::string(33, '1') + "\"}", ""},
        {"{\"version\": \"\u00b9.0\"}", ""},
        {"{\"version\": \"0.5.0\"}" + std::string(10000, ' '), ""},  // more than the limit
        {"not json", ""},
    };
    for (const Case& c : cases) {
        fake.route("GET", "/latest.json", Scripted{200, {}, c.body});
        EXPECT_EQ(u::fetch(feed()), c.version) << c.body.substr(0, 40);
    }
    const RecordedRequest asked = fake.requests().front();
    EXPECT_EQ(asked.target, "/latest.json") << "no query";
    EXPECT_EQ(asked.header("accept"), "application/json");
    EXPECT_EQ(asked.body, "");
    fake.route("GET", "/latest.json", Scripted{500, {}, "{\"version\": \"0.5.0\"}"});
    EXPECT_EQ(u::fetch(feed()), "");
}

TEST_F(UpdateFeed, RedirectsStallsAndPlainAddressesGiveNoAnswer) {
    fake.route("GET", "/elsewhere.json", Scripted{200, {}, "{\"version\": \"9.0\"}"});
    for (int status : {301, 302, 303, 307, 308}) {
        fake.route("GET", "/latest.json",
                   Scripted{status, {{"Location", fake.base_url() + "/elsewhere.json"}}, ""});
        EXPECT_EQ(u::fetch(feed()), "") << status;
    }
    for (const RecordedRequest& r : fake.requests())
        EXPECT_EQ(r.path, "/latest.json") << "a redirect's target was asked";

    Scripted stalled{200, {}, "{\"version\": \"0.5.0\"}"};
    stalled.shape = Scripted::Shape::stall;
    fake.route("GET", "/latest.json", stalled);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(u::fetch(feed(), 1s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

    RecordingListener plain;
    EXPECT_EQ(u::fetch(plain.url() + "/latest.json"), "");
    EXPECT_EQ(plain.connections(), 0) << "an http:// address was asked";
}

TEST_F(UpdateFeed, ACheckRecordsWhatItLearnsAndKeepsItWhenUnanswered) {
    core::AppConfig config;
    EXPECT_FALSE(u::check(config, "0.4.0").reached);
    EXPECT_TRUE(fake.requests().empty()) << "asked while off";

    config.updates.enabled = true;
    fake.route("GET", "/latest.json", Scripted{200, {}, "{\"version\": \"0.5.0\"}"});
    u::Answer learned = u::check(config, "0.4.0");
    EXPECT_TRUE(learned.reached);
    EXPECT_TRUE(learned.newer);
    EXPECT_EQ(config.updates.latest_seen, "0.5.0");
    EXPECT_EQ(config.updates.last_checked.size(), 10u);

    fake.route("GET", "/latest.json", Scripted{404, {}, ""});
    config.updates.last_checked = "2026-01-01";
    u::Answer kept = u::check(config, "0.4.0");
    EXPECT_FALSE(kept.reached);
    EXPECT_TRUE(kept.newer);
    EXPECT_EQ(kept.latest, "0.5.0");
    EXPECT_EQ(config.updates.last_checked, "2026-01-01");
}

TEST_F(UpdateFeed, TheCommandsTurnItOnAskAndTurnItOff) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    connectors::Endpoints e = connectors::public_endpoints();
    e.update_feed = feed();
    e.extra_ca = fake.ca_file();
    corvane.env()[connectors::TEST_ENDPOINTS_VARIABLE] = endpoints_environment(e);
    fake.route("GET", "/latest.json", Scripted{200, {}, "{\"version\": \"0.9.1\"}"});

    ConsoleResult off = corvane.run({"updates", "check"});
    EXPECT_EQ(off.code, 1);
    EXPECT_EQ(off.out, "Update checks are off. Turn them on with 'corvane updates enable'.\n");
    ConsoleResult no = corvane.run({"updates", "enable"}, "\n");
    EXPECT_EQ(no.code, 1);
    EXPECT_NE(no.out.find("Update checks stay off. Nothing was sent.\n"), std::string::npos);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(corvane.home() / "config.toml"));

    ConsoleResult on = corvane.run({"updates", "enable"}, "YES \n");
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_NE(on.out.find("Update checks are on.\n\nVersion 0.9.1 is out, and you have 0.4.0."),
              std::string::npos)
        << on.out;
    EXPECT_NE(on.out.find("\nDownload it from "), std::string::npos);
    for (const std::string& line : std::vector<std::string>{on.out})
        EXPECT_EQ(line.find("publisher"), std::string::npos);

    fake.route("GET", "/latest.json", Scripted{200, {}, "{\"version\": \"0.4.0\"}"});
    EXPECT_NE(corvane.run({"updates", "check"}).out.find("You have the current version, 0.4.0.\n"),
              std::string::npos);
    fake.route("GET", "/latest.json", Scripted{503, {}, ""});
    EXPECT_NE(corvane.run({"updates", "check"})
                  .out.find("Brimtol could not be reached, so this changed nothing.\n"),
              std::string::npos);
    EXPECT_EQ(corvane.run({"updates", "disable"}).out, "Update checks are off.\n");
    const std::size_t asked = fake.requests().size();
    EXPECT_EQ(corvane.run({"updates", "check"}).code, 1);
    EXPECT_EQ(fake.requests().size(), asked);
}

}  // namespace
}  // namespace corvane::test
