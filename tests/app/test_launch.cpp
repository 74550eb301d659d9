// The window program's start-up without a display: its steps and the
// failure table through a desktop that records what it was asked, the
// upgrade offer on real data folders, and the names the window shows.

#include "app/launch.hpp"

#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "office/office.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "upgrade/plan.hpp"
#include "upgrade/upgrade_fixture.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using test::file_text;
using test::write_text;

// Records every box and window asked for; answers questions as told.
class FakeDesktop : public Desktop {
public:
    bool warn(std::string_view message) override {
        warnings.emplace_back(message);
        return true;
    }
    // The hook runs after the question is recorded and before the answer is given. A test can
    // therefore change the folder or the process between the making of the plan and the acting on
    // it.
    bool ask(std::string_view question) override {
        questions.emplace_back(question);
        if (on_ask)
            on_ask();
        return answer;
    }
    // The call is recorded before the failure hook runs, so an opening that throws still appears
    // in the list. The arguments are copied because the launcher's own objects may be gone when
    // the test looks.
    void open_window(const core::Home& home, const std::optional<office::Client>& client,
                     const std::optional<office::Office>& office) override {
        opened.push_back({home, client, office});
        if (fails)
            fails();
    }

    struct Opened {
        core::Home home;
        std::optional<office::Client> client;
        std::optional<office::Office> office;
    };
    std::vector<std::string> warnings;
    std::vector<std::string> questions;
    std::vector<Opened> opened;
    // No is the default, so an offered upgrade is declined unless a test sets this.
    bool answer = false;
    std::function<void()> on_ask;
    std::function<void()> fails;
};

// Runs the real entry point with a writable program name, as argv holds plain char pointers, and
// the closing null that follows the last argument.
int launch(Desktop& desktop) {
    char program[] = "Veltrane";
    char* argv[] = {program, nullptr};
    return app::main(1, argv, desktop);
}

class LaunchTest : public test::TempHome {
protected:
    // The start-up sets logging up in the test's folder, which goes.
    void TearDown() override {
        // Logging is shut down before the base class clears up, because the log files live inside
        // the folder it removes.
        core::logging::shutdown();
        TempHome::TearDown();
    }
    // A data folder on its own the upgrade could turn into an office.
    void make_upgradable() {
        test::make_data_folder(home());
        test::make_register(home());
    }
    test::MemoryKeychainInstalled m_keychain;
    FakeDesktop m_desktop;
};

// Worked out when it is compared, as the marker's text depends on the local date.
std::string today_marker() {
    return declined_marker(upgrade::local_today());
}

TEST(LaunchNames, KeyFileNameAndTitleFollowTheClient) {
    test::TempDir dir;
    test::MemoryKeychainInstalled keychain;
    const office::Office office(dir.path() / "office");
    struct Case {
        const char* name;
        const char* key_file;
    };
    // Each run of characters other than ASCII letters and digits becomes one dash, and dashes at
    // either end are dropped. "Smith & Sons Ltd." turns " & " into a single dash and loses its
    // full stop, while the accented letters of the third name count as separators. A name with
    // nothing left, such as the pound signs, falls back to "client".
    const std::vector<Case> cases{
        {"Smith & Sons Ltd.", "corvane-register-Smith-Sons-Ltd.key"},
        {"££ – ££", "corvane-register-client.key"},
        {"Ôtel Dürer 2", "corvane-register-tel-D-rer-2.key"},
        {"-A--b-", "corvane-register-A-b.key"},
    };
    for (const Case& c : cases) {
        const office::Client client = office.add(c.name);
        EXPECT_EQ(key_file_name(client), c.key_file) << c.name;
        EXPECT_EQ(window_title(client), client.name() + " | Veltrane") << c.name;
    }
    // A folder on its own has no client name to show, so both the file name and the title go
    // without one.
    const office::Client alone = office::Client::single_folder(core::Home(dir.path() / "alone"));
    EXPECT_EQ(key_file_name(alone), "corvane-register.key");
    EXPECT_EQ(window_title(alone), "Veltrane");
}

TEST_F(LaunchTest, StartingThemeReadsTheSettingsAndFallsBackToTheSystem) {
    struct Case {
        const char* rule;
        std::optional<std::string> settings;
        const char* theme;
    };
    // Off Windows the system never prefers dark, so "system" draws light.
    const std::vector<Case> cases{
        {"light as set", "[appearance]\ntheme = \"light\"\n", "light"},
        {"dark as set", "[appearance]\ntheme = \"dark\"\n", "dark"},
        {"system", "[appearance]\ntheme = \"system\"\n", "light"},
        {"no settings file", std::nullopt, "light"},
        {"settings that cannot be read", "[appearance\ntheme = \"dark\"\n", "light"},
        {"a theme the settings refuse", "[appearance]\ntheme = \"purple\"\n", "light"},
    };
    for (const Case& c : cases) {
        // Removing the file first keeps one row's settings from reaching the next, and makes the
        // row without settings really have none.
        fs::remove(home().config_path());
        if (c.settings)
            write_text(home().config_path(), *c.settings);
        // The loader is handed over as a callable, so a load that fails does so inside
        // starting_theme, where it can be turned into the fallback.
        EXPECT_EQ(starting_theme([&] { return core::config::load(home().config_path()); }), c.theme)
            << c.rule;
    }
    EXPECT_FALSE(system_prefers_dark());
    EXPECT_EQ(background("light"), "#f5f6f8");
    EXPECT_EQ(background("dark"), "#101218");
}

TEST(LaunchNames, DroppedUrisGiveOnlyTheRealFilesFullPaths) {
    test::TempDir dir;
    // The name holds a space and a real percent sign, sent as %20 and %25. Decoding has to happen
    // once only: the percent sign that comes out of %25 must not be taken for the start of another
    // escape.
    const fs::path pdf = dir.path() / "a b%.pdf";
    const fs::path other = dir.path() / "ünï.pdf";
    const fs::path folder = dir.path() / "folder";
    write_text(pdf, "x");
    write_text(other, "y");
    fs::create_directory(folder);
    const std::string base = "file://" + dir.path().string();
    // Ten URIs come down to three paths, in the order each was first seen. The repeats are written
    // differently, with "/./" in one and a closing slash in the other, so they are matched as
    // paths and not as text.
    const std::vector<std::string> uris{
        base + "/a%20b%25.pdf",                                           // escapes decoded
        "file://localhost" + dir.path().string() + "/%C3%BCn%C3%AF.pdf",  // this computer by name
        base + "/folder",                                                 // a folder is kept
        base + "/missing.pdf",                                            // no such file
        "file://elsewhere" + dir.path().string() + "/a%20b%25.pdf",       // another computer
        "https://example.com/a.pdf",                                      // not a file
        base + "/a%2",                                                    // a broken escape
        base + "/a%00b",                                                  // a NUL
        base + "/./a%20b%25.pdf",                                         // the first again
        "FILE://" + dir.path().string() + "/folder/",                     // the folder again
    };
    EXPECT_EQ(dropped_paths(uris), (std::vector<fs::path>{pdf, other, folder}));
    EXPECT_TRUE(dropped_paths({}).empty());
}

TEST(LaunchNames, OnlyTheServersOwnOriginIsInside) {
    const std::string origin = "http://127.0.0.1:4711";
    struct Case {
        std::string uri;
        bool inside;
    };
    // After the origin only the end, a slash or a question mark may follow in the accepted rows. A
    // plain prefix test would also pass the row with "1/" added, which is port 47111, and the row
    // with "@", where the origin's text becomes the user part and the host is what comes after it.
    const std::vector<Case> cases{
        {origin, true},
        {origin + "/", true},
        {origin + "/#/documents/12", true},
        {origin + "?a=1", true},
        {origin + "1/", false},
        {origin + "@evil.example/", false},
        {"http://127.0.0.1:4712/", false},
        {"https://127.0.0.1:4711/", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_origin(c.uri, origin), c.inside) << c.uri;
    // Every text starts with the empty text, so an empty origin needs its own refusal or it would
    // let everything in.
    EXPECT_FALSE(same_origin(origin, ""));
}

TEST(LaunchNames, DisplayIsNamedByEitherVariable) {
    // Gives the Wayland value for any name but DISPLAY. The values are captured by copy because
    // the returned lambda outlives the parameters.
    auto env = [](std::optional<std::string> display, std::optional<std::string> wayland) {
        return [=](const std::string& name) { return name == "DISPLAY" ? display : wayland; };
    };
    EXPECT_TRUE(display_named(env(":1", std::nullopt)));
    EXPECT_TRUE(display_named(env(std::nullopt, "wayland-0")));
    // A variable that is set but empty counts the same as one that is not set.
    EXPECT_FALSE(display_named(env("", "")));
    EXPECT_FALSE(display_named(env(std::nullopt, std::nullopt)));
}

TEST(LaunchNames, EngineSentenceByPlatform) {
    EXPECT_EQ(no_engine(core::Platform::windows), NO_ENGINE);
    EXPECT_EQ(no_engine(core::Platform::other), NO_ENGINE_HERE);
    // This is the free function, not the desktop's method, and here it answers No.
    EXPECT_FALSE(ask("Upgrade now?"));
}

TEST_F(LaunchTest, UpgradableFolderIsMarkedDeclinedAndOpensAsItWas) {
    make_upgradable();
    EXPECT_EQ(launch(m_desktop), 0);
    // This desktop's Yes/No box stands in for Windows': it was asked, and
    // No was kept.
    ASSERT_EQ(m_desktop.questions.size(), 1U);
    // Declining left the folder as it was, so the plan can be worked out again afterwards to give
    // the backup path and client name the question should have shown.
    const upgrade::Plan plan = upgrade::plan(root());
    EXPECT_EQ(m_desktop.questions[0],
              "Veltrane can now keep a separate register for each client you look after.\n\n"
              "To start, it will back up everything to:\n" +
                  plan.backup.string() + "\n\nand make your register the first client, called " +
                  plan.name +
                  ". You can rename it, and add your other clients, once the window opens.\n\n"
                  "Nothing is deleted, and the upgrade can be undone. Upgrade now?");
    EXPECT_EQ(file_text(home().clients_declined_path()), today_marker());
    EXPECT_TRUE(m_desktop.warnings.empty());
    ASSERT_EQ(m_desktop.opened.size(), 1U);
    EXPECT_EQ(m_desktop.opened[0].home, home());
    // With neither a client nor an office, the window was opened on a data folder on its own.
    EXPECT_FALSE(m_desktop.opened[0].client);
    EXPECT_FALSE(m_desktop.opened[0].office);
    EXPECT_FALSE(office::Office(root()).exists());
    // Logging went to the folder's own logs.
    EXPECT_TRUE(fs::is_directory(home().logs_dir()));

    // Once declined, never asked again.
    FakeDesktop again;
    // The second desktop starts with empty records, so only the marker on the disk can be what
    // keeps the question from coming back.
    EXPECT_EQ(launch(again), 0);
    EXPECT_TRUE(again.questions.empty());
    EXPECT_EQ(again.opened.size(), 1U);
}

TEST_F(LaunchTest, PlanNamingAProblemAsksNothingAndLeavesNoMarker) {
    // No data folder yet: the plan names it, and the folder is made and opened.
    EXPECT_EQ(launch(m_desktop), 0);
    EXPECT_TRUE(m_desktop.questions.empty());
    EXPECT_FALSE(fs::exists(home().clients_declined_path()));
    EXPECT_EQ(m_desktop.opened.size(), 1U);
    EXPECT_TRUE(fs::is_directory(home().logs_dir()));
}

TEST_F(LaunchTest, UnreadableSettingsSkipTheOfferAndStillOpen) {
    make_upgradable();
    // The folder is upgradable in every other way, so the broken table header alone is what stops
    // the offer. No marker is written either, which leaves the offer open for a later start.
    write_text(home().config_path(), "[database\n");
    EXPECT_EQ(launch(m_desktop), 0);
    EXPECT_TRUE(m_desktop.questions.empty());
    EXPECT_FALSE(fs::exists(home().clients_declined_path()));
    EXPECT_EQ(m_desktop.opened.size(), 1U);
}

TEST_F(LaunchTest, MarkerThatCannotBeWrittenOnlyLogsAWarning) {
    make_upgradable();
    // Capturing from warning level up leaves out quieter lines, so the test can ask for exactly
    // one.
    test::LogCapture log(core::logging::Level::warning);
    // Writes fail with EFBIG (a file-size limit of zero) while the offer
    // runs; the plan only reads.
    m_desktop.on_ask = [] {
        // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is
        // ignored, the write fails with an error the code can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit drops to zero. The hard limit stays unlimited, so the process may
        // raise the soft one again without special rights.
        rlimit none{0, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &none);
    };
    // The offer is called on its own and not through launch, so the rest of the start-up does not
    // run under the write limit.
    offer_clients(home(), m_desktop);
    // The limit is lifted before the first check, since an ASSERT that fails leaves the test at
    // once and would carry the limit into the tests after it.
    rlimit all{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &all);
    EXPECT_FALSE(fs::exists(home().clients_declined_path()));
    EXPECT_TRUE(m_desktop.warnings.empty());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    // rfind from position 0 is a prefix test. The reason after the colon comes from the system, so
    // it is not compared.
    EXPECT_EQ(lines[0].rfind(std::string("WARNING: ") + DECLINE_NOT_KEPT + ": ", 0), 0U)
        << lines[0];
}

TEST_F(LaunchTest, YesUpgradesAndTheWindowOpensOnTheFirstClient) {
    make_upgradable();
    m_desktop.answer = true;
    EXPECT_EQ(launch(m_desktop), 0);
    // A new Office on the same root has to find what the upgrade left on the disk, independently
    // of the object the launcher handed to the window.
    const office::Office office(root());
    ASSERT_TRUE(office.exists());
    ASSERT_EQ(m_desktop.opened.size(), 1U);
    const office::Client first = office.active();
    EXPECT_EQ(m_desktop.opened[0].client, first);
    EXPECT_EQ(m_desktop.opened[0].office, office);
    EXPECT_EQ(m_desktop.opened[0].home, first.home());
    EXPECT_EQ(window_title(first), first.name() + " | Veltrane");
    EXPECT_TRUE(m_desktop.warnings.empty());
    EXPECT_TRUE(fs::is_directory(first.home().logs_dir()));
}

TEST_F(LaunchTest, FailedUpgradeIsToldAndTheFolderOpensAsItWas) {
    make_upgradable();
    m_desktop.answer = true;
    std::optional<core::HeldLock> run_lock;
    // The lock is taken while the question is being asked, so the plan has been made without it
    // and the upgrade then runs into it. The optional lets the lock be made inside the callback
    // and let go later by reset.
    m_desktop.on_ask = [&] { run_lock.emplace(core::hold(home(), "a test's run")); };
    const auto before = test::tree_of(root());
    offer_clients(home(), m_desktop);
    run_lock.reset();
    ASSERT_EQ(m_desktop.warnings.size(), 1U);
    EXPECT_EQ(m_desktop.warnings[0].rfind(UPGRADE_FAILED, 0), 0U) << m_desktop.warnings[0];
    // The message is longer than the fixed sentence, so some reason follows it. The reason's
    // wording is left open.
    EXPECT_GT(m_desktop.warnings[0].size(), std::string(UPGRADE_FAILED).size());
    EXPECT_FALSE(office::Office(root()).exists());
    EXPECT_FALSE(fs::exists(home().clients_declined_path()));
    // Only the lock files the upgrade tried are new, and they are empty.
    auto after = test::tree_of(root());
    auto expected = before;
    // Each lock file is dropped from both trees, so it does not matter whether it was there before
    // the attempt. Everything else must be the same.
    for (const char* lock : {"run.lock", "app.lock"}) {
        after.erase(lock);
        expected.erase(lock);
    }
    EXPECT_EQ(after, expected);
}

TEST_F(LaunchTest, OfficeOpensOnItsActiveClient) {
    const office::Office office(root());
    office.add("Alpha");
    const office::Client beta = office.add("Beta");
    // Beta is made active explicitly, so opening on the active client can be told from opening on
    // the first one, Alpha. An office client has an id, which is why it is dereferenced without a
    // check.
    office.switch_to(*beta.id());
    EXPECT_EQ(launch(m_desktop), 0);
    EXPECT_TRUE(m_desktop.questions.empty());
    ASSERT_EQ(m_desktop.opened.size(), 1U);
    EXPECT_EQ(m_desktop.opened[0].client, beta);
    EXPECT_EQ(m_desktop.opened[0].home, beta.home());
    EXPECT_FALSE(fs::exists(home().clients_declined_path()));
}

// Every row of the launcher's failure table that ends with 1: what makes
// it, and what the person is told.
TEST_F(LaunchTest, FailuresAreToldAndEndWithOne) {
    // The expected sentence is a function called after the launch, because some sentences name
    // folders that exist only once arrange has run.
    struct Case {
        const char* row;
        std::function<void(const fs::path& root, const fs::path& temp, FakeDesktop&)> arrange;
        std::function<std::string(const fs::path& root)> told;
    };
    const std::vector<Case> cases{
        {"a client's folder opened on its own",
         [](const fs::path& r, const fs::path&, FakeDesktop&) {
             // The home variable is pointed straight at the client's own folder, past the office
             // that holds it.
             const office::Client client = office::Office(r).add("Alpha");
             ::setenv(core::HOME_ENV, client.home().root().c_str(), 1);
         },
         [](const fs::path& r) {
             const office::Client client = office::Office(r).active();
             return std::string(DATA_FOLDER_FAILED) + client.home().root().string() +
                    " is a client's folder inside an office, so it is opened as that client, "
                    "not on its own.";
         }},
        {"a data folder that cannot be made",
         [](const fs::path&, const fs::path& temp, FakeDesktop&) {
             // A plain file is put where a parent folder is needed, so making the folder below it
             // must fail.
             write_text(temp / "a file", "x");
             ::setenv(core::HOME_ENV, (temp / "a file" / "home").c_str(), 1);
         },
         [](const fs::path&) { return std::string(DATA_FOLDER_FAILED); }},
        {"the window lock held, or any window refusal",
         [](const fs::path&, const fs::path&, FakeDesktop& d) {
             // An AppError carries a sentence meant for the person, and it reaches the warning
             // unchanged.
             d.fails = [] { throw AppError(ALREADY_OPEN); };
         },
         [](const fs::path&) { return std::string(ALREADY_OPEN); }},
        {"the engine cannot start",
         [](const fs::path&, const fs::path&, FakeDesktop& d) {
             d.fails = [] { throw AppError(NO_ENGINE_HERE); };
         },
         [](const fs::path&) { return std::string(NO_ENGINE_HERE); }},
        {"anything else while opening",
         [](const fs::path&, const fs::path&, FakeDesktop& d) {
             // The text of any other exception is not shown. The person gets the general sentence
             // with the logs folder instead.
             d.fails = [] { throw std::runtime_error("a port that cannot be bound"); };
         },
         [](const fs::path& r) { return could_not_open(core::Home(r).logs_dir()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // The first two rows point the home variable elsewhere and leave files behind, so every
        // row starts from a removed root and the variable set back.
        fs::remove_all(root());
        ::setenv(core::HOME_ENV, root().c_str(), 1);
        FakeDesktop desktop;
        test::LogCapture log(core::logging::Level::error);
        c.arrange(root(), temp(), desktop);
        EXPECT_EQ(launch(desktop), 1);
        ASSERT_EQ(desktop.warnings.size(), 1U);
        const std::string told = c.told(root());
        // Only the row whose folder cannot be made expects the bare sentence, and it is compared
        // as a prefix because a reason follows. The client's folder row adds its own text to the
        // same sentence, so it is compared in full.
        if (told == DATA_FOLDER_FAILED)
            EXPECT_EQ(desktop.warnings[0].rfind(told, 0), 0U) << desktop.warnings[0];
        else
            EXPECT_EQ(desktop.warnings[0], told);
        // Only the row with an unexpected exception has this sentence, and it must also leave an
        // error in the log as its first line.
        if (told.rfind("Veltrane could not open. ", 0) == 0) {
            const std::vector<std::string> lines = log.lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0].rfind(std::string("ERROR: ") + OPEN_FAILED, 0), 0U) << lines[0];
        }
    }
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// Files dropped on the window, through the native handler's own steps: the
// URI list reduced to real paths, then import_dropped on a real context of
// an office client, whose import is recorded.
TEST_F(LaunchTest, DroppedFilesStartOneImportInTheClientsScope) {
    const office::Office office(root());
    const office::Client client = office.add("Alpha");
    AppContext context(client.home(), {}, {}, client, office);
    struct Seen {
        std::vector<fs::path> paths;
        std::optional<core::keychain::Scope> scope;
    };
    std::vector<Seen> imports;
    // The recorded import asks check_free first, so it throws while a job runs and the drop is not
    // recorded. That exception is what leads to the refusal tested further down.
    context.replace([&](Operations& operations) {
        operations.start_import = [&](AppContext& c, const std::vector<fs::path>& paths) {
            c.jobs().check_free();
            // The test's thread has set no scope of its own here, so the client's scope can only
            // have been entered by import_dropped.
            imports.push_back({paths, core::keychain::current_scope()});
            return core::json::Json::object();
        };
    });
    const fs::path a = temp() / "a.pdf";
    const fs::path folder = temp() / "statements";
    write_text(a, "%PDF-1.4");
    fs::create_directory(folder);
    const std::string base = "file://" + temp().string();
    // Of the four URIs, the web address and the missing file fall out and the file and the folder
    // stay.
    import_dropped(context, dropped_paths({base + "/a.pdf", "https://example.com/b.pdf",
                                           base + "/statements", base + "/gone.pdf"}));
    ASSERT_EQ(imports.size(), 1U);
    EXPECT_EQ(imports[0].paths, (std::vector<fs::path>{a, folder}));
    EXPECT_EQ(imports[0].scope, client.scope());
    // A drop with no real path does nothing.
    import_dropped(context, dropped_paths({"https://example.com/b.pdf", base + "/gone.pdf"}));
    EXPECT_EQ(imports.size(), 1U);
    // The recorded import starts no job, and neither drop may leave a failed one behind.
    EXPECT_FALSE(context.jobs().latest());

    // While a job runs the drop is refused as a failed import job, and the
    // running job stays the one on show.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    // The body uses the mutex, the condition and the flag by reference. It has to be released and
    // waited for before the test returns.
    const auto running = context.jobs().start("extract", [&](const Report&) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return release; });
        return core::json::Json::object();
    });
    import_dropped(context, {a});
    EXPECT_EQ(imports.size(), 1U);
    // The refusal is still a job of its own, but it must not push the running one out of latest.
    EXPECT_EQ(context.jobs().latest(), running);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    context.jobs().wait(std::chrono::seconds(30));

    // No import to start (a program fault) is logged, never thrown.
    context.replace([](Operations& operations) { operations.start_import = nullptr; });
    test::LogCapture log(core::logging::Level::error);
    // The start_import function is empty now, and nothing may be thrown out of import_dropped
    // because of it. Exactly one error line has to tell of it.
    EXPECT_NO_THROW(import_dropped(context, {a}));
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(log.lines()[0].rfind("ERROR: The dropped files could not be imported", 0), 0U);
    context.close();
}

}  // namespace
}  // namespace corvane::app
