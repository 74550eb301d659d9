#include "office/office.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::office {
namespace {

namespace fs = std::filesystem;
namespace keychain = core::keychain;
using core::format_local;
using core::HeldLock;
using core::Home;
using core::read_file;
using core::utcnow;
using core::waiting;
using test::MemoryKeychain;

const std::string NOT_LISTED = "That client is not in this office. Choose one from the list.";

std::string taken(const std::string& name) {
    return "There is already a client called " + name + ". Give this one a different name.";
}

class OfficeTest : public test::TempHome {
protected:
    Office office() const { return Office(root()); }

    void write_office(const std::string& text) const {
        fs::create_directories(root());
        std::ofstream(root() / OFFICE_FILE, std::ios::binary) << text;
    }

    std::string office_bytes() const { return read_file(root() / OFFICE_FILE); }

    std::optional<std::string> meta(const Client& client, std::string_view key) const {
        store::SessionFactory sessions = client.sessions();
        std::optional<std::string> value;
        {
            store::Session session = sessions.reading();
            value = store::get_meta(session, key);
        }
        sessions.dispose();
        return value;
    }

    std::vector<std::string> client_folders() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root() / CLIENTS_FOLDER, ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

    test::MemoryKeychainInstalled keychain;
};

TEST_F(OfficeTest, first_client_makes_a_complete_folder_and_the_office_file) {
    const Client added = office().add("  Smith   &  Co ");
    ASSERT_TRUE(added.id());
    const std::string id = *added.id();
    EXPECT_TRUE(is_client_id(id));
    EXPECT_EQ(added.name(), "Smith & Co");
    EXPECT_EQ(added.home(), Home(root() / "clients" / id));

    const std::string today = format_local(utcnow(), "%Y-%m-%d");
    EXPECT_EQ(office_bytes(), "# " + std::string(OFFICE_HEADER) + "\nactive = \"" + id +
                                  "\"\n\n[[clients]]\nid = \"" + id +
                                  "\"\nname = \"Smith & Co\"\nadded = " + today + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((root() / OFFICE_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_directory(added.home().attachments_dir()));

    // The database is marked as this client's, its key is under the client's
    // prefix, and the key's check value is recorded.
    EXPECT_EQ(meta(added, CLIENT_ID_META), id);
    EXPECT_TRUE(meta(added, quilden::CHECK_KEY));
    EXPECT_TRUE(keychain->entry("client/" + id + "/register-key"));
    EXPECT_EQ(keychain->entries().size(), 1u);

    EXPECT_EQ(office().active(), added);
    EXPECT_EQ(office().client(id), added);
    EXPECT_TRUE(in_office(added.home()));
    // No temporary file is left beside the office file.
    for (const auto& entry : fs::directory_iterator(root()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".office-"));
}

TEST_F(OfficeTest, later_clients_keep_the_active_one_and_the_order_added) {
    const Client first = office().add("Alpha");
    const Client second = office().add("Beta");
    const Client third = office().add("Gamma");
    EXPECT_EQ(office().active(), first);
    EXPECT_EQ(office().clients(), (std::vector<Client>{first, second, third}));

    EXPECT_EQ(office().switch_to(*third.id()), third);
    EXPECT_EQ(office().active(), third);
    EXPECT_EQ(office().clients(), (std::vector<Client>{first, second, third}));
}

TEST_F(OfficeTest, names_are_cleaned_in_code_points) {
    struct Case {
        std::string given;
        std::string cleaned;
    };
    const Case cases[] = {
        {"  Smith   &  Co  ", "Smith & Co"},
        // Tabs and line breaks are dropped, not turned into spaces.
        {"Smith\tJones", "SmithJones"},
        {"Smith\r\nJones", "SmithJones"},
        // Format, private-use and unassigned characters go too.
        {"Smith\u200bJones\u00ad", "SmithJones"},
        {"\ue000Acme\U0010FFFD", "Acme"},
        {"Acme\u0378", "Acme"},
        // Other whitespace is whitespace.
        {"Acme\u00a0\u2003Ltd", "Acme Ltd"},
        {"Acme\u2028Ltd", "Acme Ltd"},
        {"\x01\x02  \x7f", ""},
        {"Müller & Söhne", "Müller & Söhne"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(core::text::clean_name(c.given), c.cleaned) << c.given;

    EXPECT_EQ(name_key("STRASSE"), name_key("straße"));
}

TEST_F(OfficeTest, names_are_checked_before_anything_is_made) {
    EXPECT_SENTENCE(OfficeError, office().add("\x01\t \x02  "), "A client needs a name.");
    std::string sixty;
    for (int i = 0; i < 60; ++i)
        sixty += "é";
    EXPECT_SENTENCE(OfficeError, office().add(sixty + "e"),
                    "A client's name can be up to 60 characters.");
    EXPECT_FALSE(fs::exists(root() / CLIENTS_FOLDER));
    EXPECT_FALSE(office().exists());

    EXPECT_EQ(office().add(" " + sixty + "\x01 ").name(), sixty);
}

TEST_F(OfficeTest, names_differing_only_by_case_whitespace_or_unprintables_are_one_name) {
    const Client smith = office().add("Smith & Co");
    const Client strasse = office().add("Große Straße");
    const std::string before = office_bytes();
    struct Case {
        std::string given;
        std::string said;
    };
    const Case cases[] = {
        {"SMITH & CO", "SMITH & CO"},       {"  smith   &\u00a0co ", "smith & co"},
        {"Smith\u200b & Co", "Smith & Co"}, {"smith &\x07 co\t", "smith & co"},
        {"\ue000SMITH & co", "SMITH & co"},
    };
    for (const Case& c : cases) {
        EXPECT_SENTENCE(OfficeError, office().add(c.given), taken(c.said));
        EXPECT_SENTENCE(OfficeError, office().rename(*strasse.id(), c.given), taken(c.said));
    }
    // Full case folding: ß and SS are one letter pair.
    EXPECT_SENTENCE(OfficeError, office().add("GROSSE STRASSE"), taken("GROSSE STRASSE"));
    EXPECT_EQ(office_bytes(), before);
    EXPECT_EQ(client_folders().size(), 2u);

    // find goes through the same comparison.
    EXPECT_EQ(office().find("  SMITH &  CO\x07").id(), smith.id());
    EXPECT_EQ(office().find("grosse strasse").id(), strasse.id());
    EXPECT_SENTENCE(OfficeError, office().find(" Jones\u200b  Ltd "),
                    "There is no client called Jones Ltd. 'corvane clients list' names them.");
    EXPECT_SENTENCE(OfficeError, office().find("\x01 \t"),
                    "There is no client called that. 'corvane clients list' names them.");
}

TEST_F(OfficeTest, rename_keeps_id_date_and_place) {
    const Client alpha = office().add("Alpha");
    const Client beta = office().add("Beta");
    const std::string before = office_bytes();

    // Its own name in other letter case is allowed.
    const Client renamed = office().rename(*beta.id(), "  BETA   Ltd ");
    EXPECT_EQ(renamed.name(), "BETA Ltd");
    EXPECT_EQ(renamed.id(), beta.id());
    EXPECT_EQ(renamed.home(), beta.home());
    EXPECT_EQ(office().rename(*beta.id(), "beta ltd").name(), "beta ltd");
    EXPECT_EQ(office().clients().at(1).name(), "beta ltd");
    EXPECT_EQ(office().active(), alpha);
    std::string expected = before;
    expected.replace(expected.find("\"Beta\""), 6, "\"beta ltd\"");
    EXPECT_EQ(office_bytes(), expected);

    // A taken name is refused before the id is looked for.
    EXPECT_SENTENCE(OfficeError, office().rename("00000000", "ALPHA"), taken("ALPHA"));
    EXPECT_SENTENCE(OfficeError, office().rename("00000000", "Gamma"), NOT_LISTED);
    EXPECT_SENTENCE(OfficeError, office().rename(*beta.id(), " \x03 "), "A client needs a name.");
}

TEST_F(OfficeTest, ids_from_outside_are_checked_before_any_path) {
    const Client alpha = office().add("Alpha");
    const std::string bad[] = {"../../etc", "",         "1A2B3C4D",         "1a2b3c4",
                               "1a2b3c4d0", "1a2b3c4g", *alpha.id() + "/.."};
    for (const std::string& id : bad) {
        EXPECT_FALSE(is_client_id(id)) << id;
        EXPECT_SENTENCE(OfficeError, office().client(id), NOT_LISTED);
        EXPECT_SENTENCE(OfficeError, office().switch_to(id), NOT_LISTED);
    }
    EXPECT_SENTENCE(OfficeError, office().switch_to("00000000"), NOT_LISTED);
    EXPECT_EQ(office().active(), alpha);
}

TEST_F(OfficeTest, the_office_file_read_back) {
    const std::string head = "# " + std::string(OFFICE_HEADER) + "\n";
    write_office(head +
                 "active = \"99999999\"\nother = 1\n\n[[clients]]\nid = \"1a2b3c4d\"\n"
                 "name = \"Smith & Co\"\nadded = 2026-10-26\nnote = \"x\"\n\n[[clients]]\n"
                 "id = \"00ff00ff\"\nname = \"Jones\"\nadded = 2026-10-27\n");
    // An active id naming no client gives the first client.
    const Client first = office().active();
    EXPECT_EQ(first.id(), "1a2b3c4d");
    EXPECT_EQ(first.name(), "Smith & Co");
    EXPECT_EQ(first.home().root(), root() / "clients" / "1a2b3c4d");
    EXPECT_EQ(office().clients().size(), 2u);

    // An active that is not text reads as empty.
    write_office(head +
                 "active = 5\n\n[[clients]]\nid = \"00ff00ff\"\nname = \"J\"\n"
                 "added = 2026-10-27\n");
    EXPECT_EQ(office().active().id(), "00ff00ff");

    write_office(head + "active = \"\"\n");
    EXPECT_SENTENCE(OfficeError, office().active(),
                    "This office has no clients yet. Add one first.");
    EXPECT_TRUE(office().clients().empty());
}

TEST_F(OfficeTest, an_office_file_that_cannot_be_used_is_refused_naming_it) {
    EXPECT_SENTENCE(OfficeError, office().clients(), "This folder is not an office yet.");
    EXPECT_SENTENCE(OfficeError, office().switch_to("1a2b3c4d"),
                    "This folder is not an office yet.");

    const std::string path = (root() / OFFICE_FILE).string();
    const std::string entry = "\n[[clients]]\n";
    const std::string good = "id = \"1a2b3c4d\"\nname = \"A\"\nadded = 2026-10-26\n";
    struct Case {
        std::string text;
        std::string said;
    };
    const std::string never_id = path + " names a client with an id this program never makes.";
    const std::string no_name = path + " has a client with no name or no date.";
    const std::string bad_list = path + " holds a list of clients this program never writes.";
    const Case cases[] = {
        {entry + "id = \"1A2B3C4D\"\nname = \"A\"\nadded = 2026-10-26\n", never_id},
        {entry + "id = \"1a2b3c4d5\"\nname = \"A\"\nadded = 2026-10-26\n", never_id},
        {entry + "id = 12345678\nname = \"A\"\nadded = 2026-10-26\n", never_id},
        {entry + "name = \"A\"\nadded = 2026-10-26\n", never_id},
        {entry + "id = \"1a2b3c4d\"\nname = 7\nadded = 2026-10-26\n", no_name},
        {entry + "id = \"1a2b3c4d\"\nadded = 2026-10-26\n", no_name},
        {entry + "id = \"1a2b3c4d\"\nname = \"A\"\nadded = 2026-10-26T10:00:00\n", no_name},
        {entry + "id = \"1a2b3c4d\"\nname = \"A\"\nadded = \"2026-10-26\"\n", no_name},
        // A day the writer cannot write back counts as no date, so no later
        // change fails on it.
        {entry + "id = \"1a2b3c4d\"\nname = \"A\"\nadded = 0000-01-01\n", no_name},
        {entry + good + entry + good, path + " lists the same client twice."},
        {"clients = \"Smith\"\n", bad_list},
        {"clients = [1, 2]\n", bad_list},
        {"clients = [{ id = \"1a2b3c4d\", name = \"A\", added = 2026-10-26 }, 3]\n", bad_list},
        {"active = \"1a2b3c4d\"\nactive = \"x\"\n",
         path + " could not be read: Error while parsing key-value pair: cannot redefine "
                "existing string 'active' (at line 2, column 10)"},
        {"name = \"caf\xe9\"\n", path + " could not be read: it is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        write_office("active = \"\"\n" + c.text);
        EXPECT_SENTENCE(OfficeError, office().clients(), c.said) << c.text;
        const std::string before = office_bytes();
        EXPECT_SENTENCE(OfficeError, office().add("Someone"), c.said);
        EXPECT_EQ(office_bytes(), before);
    }
    EXPECT_TRUE(client_folders().empty());

    // Not a file at all.
    fs::remove(root() / OFFICE_FILE);
    fs::create_directories(root() / OFFICE_FILE);
    EXPECT_SENTENCE(OfficeError, office().clients(),
                    path + " could not be read: it is not a regular file");
}

TEST_F(OfficeTest, a_credential_store_failing_on_put_leaves_nothing_behind) {
    const Client alpha = office().add("Alpha");
    const std::string before = office_bytes();
    const auto entries = keychain->entries();

    keychain->fail_once(MemoryKeychain::Op::put, 0, "the keyring is locked");
    try {
        office().add("Beta");
        ADD_FAILURE() << "add went on";
    } catch (const keychain::KeychainError& e) {
        EXPECT_EQ(e.reason(), "the keyring is locked");
    }
    EXPECT_EQ(office_bytes(), before);
    EXPECT_EQ(client_folders(), (std::vector<std::string>{*alpha.id()}));
    EXPECT_EQ(keychain->entries(), entries);

    // The same with no office yet: no office file is made.
    fs::remove_all(root());
    keychain->fail_once(MemoryKeychain::Op::put);
    EXPECT_THROW(office().add("Beta"), keychain::KeychainError);
    EXPECT_FALSE(office().exists());
    EXPECT_TRUE(client_folders().empty());

    // An unreachable store: the same, and the error passes on unchanged.
    keychain->set_unreachable("no Secret Service");
    EXPECT_THROW(office().add("Beta"), keychain::KeychainError);
    keychain->set_unreachable(std::nullopt);
    EXPECT_FALSE(office().exists());
    EXPECT_TRUE(client_folders().empty());
    EXPECT_EQ(office().add("Beta").name(), "Beta");
}

// Passes every call to the memory keychain, and runs `on_put` after a put
// succeeds: a way to make the step after the register key fail.
class StoreWithPutHook : public keychain::CredentialStore {
public:
    StoreWithPutHook(MemoryKeychain& inner, std::function<void(std::string_view)> on_put)
        : m_inner(inner), m_on_put(std::move(on_put)) {}
    std::optional<std::string> get(std::string_view service, std::string_view name) override {
        return m_inner.get(service, name);
    }
    void put(std::string_view service, std::string_view name, std::string_view value) override {
        m_inner.put(service, name, value);
        m_on_put(name);
    }
    bool remove(std::string_view service, std::string_view name) override {
        return m_inner.remove(service, name);
    }

private:
    MemoryKeychain& m_inner;
    std::function<void(std::string_view)> m_on_put;
};

TEST_F(OfficeTest, a_failure_after_the_key_was_made_takes_the_key_away_again) {
    // Once the key is put, a folder takes the office file's name, so only
    // writing the office file fails.
    const fs::path blocker = root() / OFFICE_FILE;
    auto store = std::make_shared<StoreWithPutHook>(*keychain, [&](std::string_view name) {
        if (name.ends_with("/register-key"))
            fs::create_directories(blocker / "in the way");
    });
    const auto previous = keychain::set_credential_store(store);
    struct Restore {
        std::shared_ptr<keychain::CredentialStore> store;
        ~Restore() { keychain::set_credential_store(store); }
    } restore{previous};

    EXPECT_THROW(office().add("Beta"), fs::filesystem_error);
    fs::remove_all(blocker);
    EXPECT_FALSE(office().exists());
    EXPECT_TRUE(client_folders().empty());
    EXPECT_TRUE(keychain->entries().empty());

    // The key was put and then deleted under the new client's prefix.
    std::optional<std::string> put_name;
    bool removed = false;
    for (const MemoryKeychain::Call& call : keychain->calls()) {
        if (call.op == MemoryKeychain::Op::put)
            put_name = call.name;
        if (call.op == MemoryKeychain::Op::remove && put_name && call.name == *put_name)
            removed = true;
    }
    ASSERT_TRUE(put_name);
    EXPECT_TRUE(put_name->starts_with("client/") && put_name->ends_with("/register-key"));
    EXPECT_TRUE(removed);

    // A store that fails while deleting does not hide the first failure.
    keychain->clear_calls();
    keychain->fail_once(MemoryKeychain::Op::remove);
    EXPECT_THROW(office().add("Beta"), fs::filesystem_error);
    fs::remove_all(blocker);
    EXPECT_TRUE(client_folders().empty());
    EXPECT_FALSE(office().exists());
}

TEST_F(OfficeTest, a_large_office_is_read_in_about_the_time_its_parsing_takes) {
    // Every question reads the file afresh, so checking for an id listed
    // twice must not grow with the square of the clients: with 40,000 of
    // them a pairwise check alone takes seconds.
    constexpr int CLIENTS = 40000;
    std::string text = "active = \"\"\n";
    for (int i = 0; i < CLIENTS; ++i) {
        char id[9];
        std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(i) * 2654435761u);
        text += "\n[[clients]]\nid = \"" + std::string(id) + "\"\nname = \"Client " +
                std::to_string(i) + "\"\nadded = 2026-10-26\n";
    }
    write_office(text);
    using Clock = std::chrono::steady_clock;
    const auto parse_started = Clock::now();
    const toml::table parsed = toml::parse(text);
    const auto parsing = Clock::now() - parse_started;
    ASSERT_EQ(parsed["clients"].as_array()->size(), static_cast<std::size_t>(CLIENTS));

    const auto read_started = Clock::now();
    EXPECT_EQ(office().clients().size(), static_cast<std::size_t>(CLIENTS));
    const auto reading = Clock::now() - read_started;
    // Read here in under a second beside a quarter second of parsing; the
    // pairwise check took half a minute.
    EXPECT_LT(reading, 10 * parsing + std::chrono::seconds(3));
}

TEST_F(OfficeTest, two_threads_adding_at_once_get_distinct_complete_clients) {
    constexpr int THREADS = 4;
    std::atomic<int> ready{0};
    std::vector<std::optional<Client>> made(THREADS);
    std::vector<std::string> failed(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < THREADS)
                std::this_thread::yield();
            // Two threads ask for each name, in different letter case.
            const std::string name = (i % 2 ? "CLIENT " : "client ") + std::to_string(i / 2);
            try {
                made[i] = office().add(name);
            } catch (const std::exception& e) {
                failed[i] = e.what();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();

    const std::vector<Client> listed = office().clients();
    ASSERT_EQ(listed.size(), 2u);
    std::set<std::string> ids;
    for (int pair = 0; pair < THREADS / 2; ++pair) {
        const int a = 2 * pair, b = 2 * pair + 1;
        // Exactly one of each pair was added; the other was told why.
        ASSERT_NE(made[a].has_value(), made[b].has_value()) << pair;
        const int lost = made[a] ? b : a;
        const std::string name = (lost % 2 ? "CLIENT " : "client ") + std::to_string(pair);
        EXPECT_EQ(failed[lost], taken(name));
    }
    for (const Client& client : listed) {
        ids.insert(*client.id());
        EXPECT_EQ(meta(client, CLIENT_ID_META), client.id());
        EXPECT_TRUE(keychain->entry("client/" + *client.id() + "/register-key"));
        // Each register opens with its own key under its own scope.
        store::SessionFactory sessions = client.sessions();
        EXPECT_NO_THROW(client.seal(sessions));
        sessions.dispose();
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(client_folders().size(), 2u);
    EXPECT_EQ(office().active(), listed.front());
}

TEST_F(OfficeTest, a_lock_held_elsewhere_refuses_the_change_after_the_wait) {
    office().add("Alpha");
    const std::string before = office_bytes();
    HeldLock held = waiting(root() / OFFICE_LOCK, std::chrono::milliseconds{0});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_SENTENCE(OfficeError, office().add("Beta"),
                    "The list of clients is being changed by another window or command. Try "
                    "again in a moment.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(CHANGE_WAIT_SECONDS));
    EXPECT_EQ(office_bytes(), before);
    // Reads take no lock.
    EXPECT_EQ(office().clients().size(), 1u);
}

TEST_F(OfficeTest, begin_with_starts_an_office_around_an_existing_folder) {
    const std::string id = "1a2b3c4d";
    Home(root() / "clients" / id).ensure();
    EXPECT_SENTENCE(OfficeError, office().begin_with(id, "\x01"), "A client needs a name.");
    for (const std::string& bad :
         {std::string("1A2B3C4D"), std::string("../clients"), std::string("00000000")})
        EXPECT_SENTENCE(OfficeError, office().begin_with(bad, "Smith"),
                        "That client's folder is not in this office.");
    EXPECT_FALSE(office().exists());

    const Client client = office().begin_with(id, " Smith  & Co ");
    EXPECT_EQ(client.id(), id);
    EXPECT_EQ(client.name(), "Smith & Co");
    EXPECT_EQ(office().active(), client);
    EXPECT_SENTENCE(OfficeError, office().begin_with(id, "Smith"),
                    "This install already holds clients.");
}

TEST_F(OfficeTest, a_clients_folder_is_not_opened_on_its_own) {
    const Home inside(root() / "clients" / "1a2b3c4d");
    inside.ensure();
    EXPECT_FALSE(in_office(inside));
    write_office("active = \"\"\n");
    EXPECT_TRUE(in_office(inside));
    EXPECT_FALSE(in_office(Home(root())));
    EXPECT_SENTENCE(OfficeError, Client::single_folder(inside),
                    inside.root().string() +
                        " is a client's folder inside an office, so it is opened as that client, "
                        "not on its own.");
    fs::remove(root() / OFFICE_FILE);
    EXPECT_FALSE(in_office(inside));
    const Client alone = Client::single_folder(inside);
    EXPECT_FALSE(alone.id());
    EXPECT_EQ(alone.name(), "");
    EXPECT_EQ(alone.scope(), keychain::Scope());
}

TEST_F(OfficeTest, a_database_keeps_the_first_client_it_was_marked_for) {
    const Home folder(root() / "clients" / "1a2b3c4d");
    folder.ensure();
    mark_database(folder, "1a2b3c4d");
    mark_database(folder, "00000000");
    EXPECT_EQ(office().begin_with("1a2b3c4d", "A").id(), "1a2b3c4d");
    const Client client = office().client("1a2b3c4d");
    EXPECT_EQ(meta(client, CLIENT_ID_META), "1a2b3c4d");
    EXPECT_THROW(mark_database(folder, "../x"), std::invalid_argument);

    // The register refuses the database under another client's scope.
    store::SessionFactory sessions = client.sessions();
    {
        keychain::ScopeGuard other(keychain::Scope(std::string("00000000")));
        EXPECT_THROW(quilden::open_seal(sessions), quilden::ClientMismatch);
    }
    EXPECT_NO_THROW(client.seal(sessions));
    sessions.dispose();
}

TEST_F(OfficeTest, use_sets_the_clients_scope_for_the_work_inside) {
    const Client alpha = office().add("Alpha");
    EXPECT_FALSE(keychain::current_scope());
    {
        auto guard = alpha.use();
        EXPECT_EQ(keychain::current_scope(), alpha.scope());
        EXPECT_EQ(alpha.scope().prefix(), "client/" + *alpha.id() + "/");
    }
    EXPECT_FALSE(keychain::current_scope());
}

}  // namespace
}  // namespace corvane::office
