/*
 * Tests credential storage from the naming of entries down to the real Secret Service. A key
 * passed to put, get or delete_entry is turned into an entry name by the scope of the calling
 * thread, then handed to the installed credential store. Most tests install an in-memory store
 * that records its calls; the later ones install the platform store and talk to the daemon over
 * D-Bus. The installed store is shared by the process, so the platform fixture puts the former one
 * back. Tests on the real service use a random client id and delete their entries at the end.
 */
#include "core/keychain.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/branding.hpp"
#include "core/logging.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"
#include "support/sentences.hpp"

namespace corvane::core::keychain {
namespace {

using corvane::test::MemoryKeychain;
using corvane::test::MemoryKeychainInstalled;
using Op = MemoryKeychain::Op;

// SINGLE adds no prefix, so names stay bare. That differs from having no scope, in which case a
// client's entries are refused.
const Scope CLIENT{"1a2b3c4d"};
const Scope SINGLE{};

const char* const NOT_CHOSEN =
    "No client is chosen, so no client's credentials can be read. This is a fault in the program: "
    "the log has the details.";

// The reason in brackets is the part that varies; the tests compare the whole sentence, so a
// change of wording must be made here too.
std::string unavailable(const std::string& reason) {
    return "The system keychain is not available, so credentials cannot be stored safely (" +
           reason +
           "). On Linux this usually means no Secret Service, such as GNOME Keyring, is "
           "running.";
}

// A text of `n` characters whose every position differs from its
// neighbours', so a part cut in the wrong place shows.
std::string long_text(std::size_t n, const char* tag = "") {
    // The tag counts towards n: 1500 with "T0kEn-" gives 6 tag characters and 1494 letters. Parts
    // of 1000 start at different letters, as 1000 is no multiple of 26.
    std::string out = tag;
    for (std::size_t i = 0; out.size() < n; ++i)
        out += static_cast<char>('a' + i % 26);
    // Matters when the tag is longer than n: length 1 with tag "L1-" gives "L".
    return out.substr(0, n);
}

// ---- scopes ----

TEST(KeychainScope, ClientIdsAreEightLowercaseHexDigits) {
    EXPECT_EQ(CLIENT.prefix(), "client/1a2b3c4d/");
    EXPECT_EQ(SINGLE.prefix(), "");
    // "1a2b/c4d" and "../x/yz1" have the right length, so the characters must be checked as well.
    // An empty id is refused although Scope{} without an id is valid.
    for (const char* bad : {"1A2B3C4D", "1a2b3c4", "1a2b3c4d5", "1a2b/c4d", "", "../x/yz1"}) {
        EXPECT_THROW(Scope{std::string(bad)}, std::invalid_argument) << bad;
    }
}

TEST(KeychainScope, ScopesNestAndComeBackWhenTheWorkFails) {
    EXPECT_EQ(current_scope(), std::nullopt);
    scoped(SINGLE, [] {
        EXPECT_EQ(current_scope(), SINGLE);
        // The inner scope ends by an exception, and the outer one must be current again
        // afterwards.
        EXPECT_THROW(scoped(CLIENT,
                            [] {
                                EXPECT_EQ(current_scope(), CLIENT);
                                throw std::runtime_error("work failed");
                            }),
                     std::runtime_error);
        EXPECT_EQ(current_scope(), SINGLE);
    });
    EXPECT_EQ(current_scope(), std::nullopt);
    // scoped hands back the result of the work, here a name built while the client was still
    // current.
    EXPECT_EQ(scoped(CLIENT, [] { return entry_name("imap:main"); }), "client/1a2b3c4d/imap:main");
}

TEST(KeychainScope, ANewThreadHasNoScopeUnlessHandedACopy) {
    // Starts with a value so that finding nullopt later proves the thread wrote it.
    std::optional<Scope> plain_thread{SINGLE};
    std::optional<Scope> handed;
    std::optional<Scope> carried_later;
    std::function<void()> carried;
    scoped(CLIENT, [&] {
        // The current scope belongs to a thread, so a plain std::thread starts with none even
        // inside the starter's scoped call.
        std::thread([&] { plain_thread = current_scope(); }).join();
        std::thread t = thread_with_scope("keychain-test", [&] { handed = current_scope(); });
        // The join must come before the result is read, and before the locals the thread refers to
        // go away.
        t.join();
        // Wrapped inside the scope but run after it has ended, so the client it sees can come only
        // from the copy.
        carried = carry_scope([&] { carried_later = current_scope(); });
    });
    EXPECT_EQ(plain_thread, std::nullopt);
    EXPECT_EQ(handed, CLIENT);
    // The copy is the starter's, taken when the work was handed on.
    carried();
    EXPECT_EQ(carried_later, CLIENT);
    // Running the carried work leaves no scope behind on this thread.
    EXPECT_EQ(current_scope(), std::nullopt);

    // A thread that was not given its client is refused, not given another's.
    MemoryKeychainInstalled store;
    std::string refused;
    scoped(CLIENT, [&] {
        // The exception is caught inside the thread, since one that escapes a thread function ends
        // the process; its text is carried out through refused.
        std::thread([&] {
            try {
                (void)get(database_password_key());
            } catch (const ClientNotChosen& e) {
                refused = e.what();
            }
        }).join();
    });
    EXPECT_EQ(refused, NOT_CHOSEN);
    // The refusal happens before the store is asked for anything.
    EXPECT_TRUE(store->calls().empty());
}

// ---- entries, over the in-memory store ----

class KeychainTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this member is made afresh each
    // time.
    MemoryKeychainInstalled m_store;
};

TEST_F(KeychainTest, EntryNamesCarryTheClientsPrefix) {
    EXPECT_EQ(imap_password_key("main"), "imap:main");
    EXPECT_EQ(microsoft_token_key("main"), "microsoft:main");
    EXPECT_EQ(database_password_key(), "database");

    struct Case {
        std::optional<Scope> scope;
        std::string key;
        std::string entry;  // empty: refused with ClientNotChosen
    };
    // anthropic:api-key is shared between clients: it gets no prefix and works without a scope.
    // The other keys here are tied to the scope.
    const std::vector<Case> cases = {
        {CLIENT, "imap:main", "client/1a2b3c4d/imap:main"},
        {SINGLE, "imap:main", "imap:main"},
        {CLIENT, "register-key", "client/1a2b3c4d/register-key"},
        {CLIENT, "anthropic:api-key", "anthropic:api-key"},
        {std::nullopt, "anthropic:api-key", "anthropic:api-key"},
        {std::nullopt, "database", ""},
        {std::nullopt, "imap:main", ""},
    };
    for (const auto& c : cases) {
        // Lives for one row, so the next row starts from the scope outside the loop.
        ScopeGuard guard(c.scope);
        // Makes the put of this row the first recorded call, which at(0) below relies on.
        m_store->clear_calls();
        if (c.entry.empty()) {
            EXPECT_SENTENCE(ClientNotChosen, put(c.key, "pw-value-1"), NOT_CHOSEN);
            EXPECT_SENTENCE(ClientNotChosen, (void)get(c.key), NOT_CHOSEN);
            EXPECT_SENTENCE(ClientNotChosen, (void)delete_entry(c.key), NOT_CHOSEN);
            EXPECT_TRUE(m_store->calls().empty()) << c.key;
        } else {
            put(c.key, "pw-value-1");
            EXPECT_EQ(m_store->calls().at(0),
                      (MemoryKeychain::Call{Op::put, KEYCHAIN_SERVICE, c.entry, "pw-value-1"}));
            EXPECT_EQ(get(c.key), "pw-value-1");
            EXPECT_TRUE(delete_entry(c.key));
            EXPECT_FALSE(delete_entry(c.key)) << "a missing entry gives false";
            EXPECT_EQ(get(c.key), std::nullopt);
        }
    }
}

TEST_F(KeychainTest, RefusingAClientsEntryWithNoScopeIsLogged) {
    std::vector<std::string> lines;
    {
        corvane::test::LogCapture capture;
        EXPECT_THROW((void)get("imap:office"), ClientNotChosen);
        // Copied while the capture is still alive, since the check runs after it has ended.
        lines = capture.lines();
    }
    EXPECT_THAT(lines,
                ::testing::Contains(::testing::HasSubstr(
                    "ERROR: the credential \"imap:office\" was asked for on a thread with no "
                    "client chosen")));
}

TEST_F(KeychainTest, EmptyValuesAreRefusedBeforeTheStoreIsTouched) {
    ScopeGuard guard(CLIENT);
    // The unary plus turns each lambda into a plain function pointer; without it the two would
    // have different types and could not share one list.
    for (auto* call : {+[] { put("imap:main", ""); }, +[] { put_long("microsoft:main", ""); }}) {
        EXPECT_SENTENCE(std::invalid_argument, call(), "an empty credential cannot be stored");
    }
    EXPECT_TRUE(m_store->calls().empty());
}

TEST_F(KeychainTest, EveryValueReadOrWrittenIsScrubbedFromTheLog) {
    ScopeGuard guard(CLIENT);
    // Placed in the store directly, so it is the read, not an earlier put, that registers the
    // value with the log.
    m_store->set_entry("client/1a2b3c4d/five", "q7Zk2");
    m_store->set_entry("client/1a2b3c4d/six", "q7Zk2x");
    EXPECT_EQ(get("five"), "q7Zk2");
    EXPECT_EQ(get("six"), "q7Zk2x");
    // Values of five characters stay readable and those of six are replaced, which fixes where the
    // lower limit lies.
    EXPECT_EQ(logging::redact("a q7Zk2 b"), "a q7Zk2 b");
    EXPECT_EQ(logging::redact("a q7Zk2x b"), "a [redacted] b");

    put("written", "wR1tten-value");
    EXPECT_EQ(logging::redact("wR1tten-value"), "[redacted]");

    // The joined long value is registered whole, not only part by part.
    const std::string token = long_text(1500, "T0kEn-");
    // 1500 characters make two parts: "2:" with the first 1000, then 500 under the name ending in
    // #2.
    m_store->set_entry("client/1a2b3c4d/microsoft:x", "2:" + token.substr(0, 1000));
    m_store->set_entry("client/1a2b3c4d/microsoft:x#2", token.substr(1000));
    EXPECT_EQ(get_long("microsoft:x"), token);
    EXPECT_EQ(logging::redact(token), "[redacted]");
}

TEST_F(KeychainTest, LongValuesRoundTripInPartsOfAThousandCharacters) {
    ScopeGuard guard(CLIENT);
    const std::string key = microsoft_token_key("main");
    const std::string first = "client/1a2b3c4d/microsoft:main";
    struct Case {
        std::size_t length;
        std::size_t parts;
    };
    // The lengths sit on both sides of the limit: 1000 fits one part and 1001 needs two. The count
    // and colon in front are not part of the thousand.
    for (const auto& c : {Case{1, 1}, Case{1000, 1}, Case{1001, 2}, Case{2000, 2}, Case{2500, 3}}) {
        const std::string value = long_text(c.length, fmt::format("L{}-", c.length).c_str());
        put_long(key, value);
        EXPECT_EQ(get_long(key), value) << c.length;
        const auto entries = m_store->entries();
        // Counts the whole store, so a part left behind by the value before would show.
        EXPECT_EQ(entries.size(), c.parts) << c.length;
        // The text before the first colon is the number of parts.
        EXPECT_EQ(entries.at(first).substr(0, entries.at(first).find(':')),
                  std::to_string(c.parts));
    }

    // 2,500 characters: "3:" and the first thousand, then parts 2 and 3.
    const std::string value = long_text(2500, "x");
    put_long(key, value);
    EXPECT_EQ(m_store->entry(first), "3:" + value.substr(0, 1000));
    // The first part has the plain name and numbering starts at #2.
    EXPECT_EQ(m_store->entry(first + "#2"), value.substr(1000, 1000));
    EXPECT_EQ(m_store->entry(first + "#3"), value.substr(2000));

    // A later, shorter value removes the parts it no longer needs.
    const std::string shorter = long_text(900, "y");
    put_long(key, shorter);
    // Comparing the full map proves that #2 and #3 from the longer value are gone.
    EXPECT_EQ(m_store->entries(), (std::map<std::string, std::string>{{first, "1:" + shorter}}));
    EXPECT_EQ(get_long(key), shorter);

    // Parts are cut by characters, never inside one.
    std::string accented;
    // 1500 characters take 3000 bytes here: the first part holds 1000 characters in 2000 bytes,
    // leaving the rest for #2.
    for (int i = 0; i < 1500; ++i)
        accented += "é";
    put_long(key, accented);
    EXPECT_EQ(m_store->entry(first + "#2")->size(), 1000u);  // 500 two-byte characters
    EXPECT_EQ(get_long(key), accented);

    EXPECT_TRUE(delete_long(key));
    EXPECT_TRUE(m_store->entries().empty());
    // With nothing left to remove the result is false, as for delete_entry.
    EXPECT_FALSE(delete_long(key));
    EXPECT_EQ(get_long(key), std::nullopt);
}

TEST_F(KeychainTest, DamagedLongValuesReadAsNoneAndNeverLoop) {
    ScopeGuard guard(SINGLE);
    struct Case {
        const char* first;
        std::vector<std::pair<std::string, std::string>> parts;
        std::optional<std::string> read;
        // Deleting follows the stated count, not what exists: "3:abcdef" without part 2 still
        // makes 3 calls and so clears the stray #3, and a count of 1000 makes 1000 calls. An
        // unreadable or too large count removes the first entry alone.
        std::size_t deletes;  // calls delete_long makes
    };
    // The value starts after the first colon, so "1:ab:cd" reads as "ab:cd". A count of 0 is read
    // as a single part.
    const std::vector<Case> cases = {
        {"2:abcdef", {{"k#2", "ghijkl"}}, "abcdefghijkl", 2},
        {"3:abcdef", {{"k#3", "mnopqr"}}, std::nullopt, 3},  // part 2 missing
        {"x:abcdef", {}, std::nullopt, 1},
        {":abcdef", {}, std::nullopt, 1},
        {"-1:abcdef", {}, std::nullopt, 1},
        {"1001:abcdef", {}, std::nullopt, 1},  // over the cap: damaged
        {"99999999999999999999999:abcdef", {}, std::nullopt, 1},
        {"1000:abcdef", {}, std::nullopt, 1000},  // at the cap: tried, part 2 missing
        {"0:abcdef", {}, "abcdef", 1},
        {"1:ab:cd", {}, "ab:cd", 1},
    };
    for (const auto& c : cases) {
        m_store->set_entry("k", c.first);
        for (const auto& [name, value] : c.parts)
            m_store->set_entry(name, value);
        EXPECT_EQ(get_long("k"), c.read) << c.first;
        // Drops the calls made by the read above, leaving those of delete_long to be counted.
        m_store->clear_calls();
        EXPECT_TRUE(delete_long("k")) << c.first;
        std::size_t deletes = 0;
        for (const auto& call : m_store->calls())
            deletes += call.op == Op::remove;
        EXPECT_EQ(deletes, c.deletes) << c.first;
        for (const auto& [name, value] : c.parts)
            m_store->remove_entry(name);
        EXPECT_TRUE(m_store->entries().empty()) << c.first;
    }
}

TEST_F(KeychainTest, StoreFailuresAreKeychainErrors) {
    ScopeGuard guard(CLIENT);
    // From here each store call fails with this reason until it is cleared below.
    m_store->set_unreachable("the bus is gone");
    const std::string sentence = unavailable("the bus is gone");
    EXPECT_SENTENCE(KeychainError, (void)get("imap:main"), sentence);
    EXPECT_SENTENCE(KeychainError, put("imap:main", "abcdefgh"), sentence);
    EXPECT_SENTENCE(KeychainError, (void)delete_entry("imap:main"), sentence);
    EXPECT_SENTENCE(KeychainError, (void)get_long("microsoft:main"), sentence);
    m_store->set_unreachable(std::nullopt);

    // put_long failing part-way keeps what it wrote and passes the failure on.
    m_store->fail_once(Op::put, 1, "refused");
    const std::string value = long_text(2500);
    EXPECT_SENTENCE(KeychainError, put_long("microsoft:main", value), unavailable("refused"));
    EXPECT_EQ(m_store->entries(),
              (std::map<std::string, std::string>{
                  {"client/1a2b3c4d/microsoft:main", "3:" + value.substr(0, 1000)}}));
    // The failure was for a single call, so writing the same value again fills in the parts that
    // were absent.
    put_long("microsoft:main", value);
    EXPECT_EQ(get_long("microsoft:main"), value);
}

// ---- the real Secret Service ----

std::string random_client_id() {
    // Padding to eight digits keeps the id valid for Scope: 255 becomes 000000ff. The default
    // distribution covers the full 32-bit range.
    std::random_device device;
    std::mt19937 gen(device());
    return fmt::format("{:08x}", std::uniform_int_distribution<std::uint32_t>()(gen));
}

// What a GLib call left behind: throws with its message.
void check_gerror(GError* error, const char* doing) {
    if (!error)
        return;
    // The text is copied first because error->message is freed along with the error.
    std::string message = fmt::format("{}: {}", doing, error->message);
    g_error_free(error);
    throw std::runtime_error(message);
}

// gnome-keyring's own unlock interface: makes and unlocks a keyring with a
// known password without a prompt, so a test can lock one of its own.
class TestKeyring {
public:
    explicit TestKeyring(const std::string& password) : m_password(password) {
        GError* error = nullptr;
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        check_gerror(error, "session bus");
        // A "plain" session passes secrets over the bus unencrypted. The reply holds a variant and
        // the object path of the session.
        GVariant* opened = call(SERVICE_PATH, SERVICE, "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        GVariant* ignored = nullptr;
        const char* session = nullptr;
        // "&o" lends a pointer into the reply, so the path is copied before the unref; "v" hands
        // out a new reference that must be released separately.
        g_variant_get(opened, "(v&o)", &ignored, &session);
        m_session = session;
        g_variant_unref(ignored);
        g_variant_unref(opened);

        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("corvane lock test"));
        // g_variant_new consumes the builder and the value from master(), so neither is freed
        // here.
        GVariant* made = call(SERVICE_PATH, INTERNAL, "CreateWithMasterPassword",
                              g_variant_new("(a{sv}@(oayays))", &props, master()));
        const char* path = nullptr;
        g_variant_get(made, "(&o)", &path);
        m_path = path;
        g_variant_unref(made);
    }
    ~TestKeyring() {
        // A test may stop while the keyring is locked, so it is unlocked before deletion. Failures
        // are swallowed because an exception leaving a destructor would end the process.
        try {
            unlock();
            g_variant_unref(call(m_path, "org.freedesktop.Secret.Collection", "Delete", nullptr));
        } catch (const std::exception&) {
        }
        // Gives up this object's reference; GLib shares one session bus connection among its
        // users.
        g_object_unref(m_bus);
    }
    const std::string& path() const { return m_path; }

    void lock() {
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&paths, "o", m_path.c_str());
        g_variant_unref(call(SERVICE_PATH, SERVICE, "Lock", g_variant_new("(ao)", &paths)));
    }
    void unlock() {
        g_variant_unref(call(SERVICE_PATH, INTERNAL, "UnlockWithMasterPassword",
                             g_variant_new("(o@(oayays))", m_path.c_str(), master())));
    }

private:
    static constexpr const char* SERVICE_PATH = "/org/freedesktop/secrets";
    static constexpr const char* SERVICE = "org.freedesktop.Secret.Service";
    static constexpr const char* INTERNAL =
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

    // Builds the secret structure: session path, parameters, value and content type. The
    // parameters have length zero, as a plain session has no encryption to describe. The result is
    // a floating reference taken over by the enclosing g_variant_new, so each call needs a new
    // one.
    GVariant* master() const {
        return g_variant_new(
            "(o@ay@ays)", m_session.c_str(),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, m_password.data(), m_password.size(), 1),
            "text/plain");
    }
    // Takes over floating args, which may be null for a method without arguments. The caller owns
    // the reply and must unref it. An error, or no answer within ten seconds, throws with the
    // method name in front.
    GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.secrets", path.c_str(), iface, method, args, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        check_gerror(error, method);
        return reply;
    }

    std::string m_password;
    GDBusConnection* m_bus = nullptr;
    std::string m_session;
    std::string m_path;
};

// The same attribute mapping the product writes, seen by another program.
const SecretSchema* other_programs_schema() {
    // Built once and kept until the program ends, so the returned pointer stays valid for as long
    // as libsecret may use it.
    static const SecretSchema instance = [] {
        // Zeroing matters: libsecret reads the attribute list up to the first entry without a
        // name.
        SecretSchema s{};
        s.name = "org.example.AnotherProgram";
        // Lets a lookup match on the two attributes although the schema name differs from that of
        // the stored item.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "username";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &instance;
}

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEED_SECRET_SERVICE();
        m_previous = set_credential_store(make_platform_store());
        m_installed = true;
    }
    void TearDown() override {
        if (m_installed)
            set_credential_store(std::move(m_previous));
    }

    std::shared_ptr<CredentialStore> m_previous;
    // GoogleTest runs TearDown even after a skipped or failed SetUp. Without this flag it would
    // then install the empty m_previous.
    bool m_installed = false;
    // New for each test object, which keeps its entries apart from those of other runs and of real
    // clients.
    Scope m_scope{random_client_id()};
};

TEST_F(SecretServiceTest, EntriesRoundTripUnderTheFixedAttributes) {
    ScopeGuard guard(m_scope);
    const std::string entry = m_scope.prefix() + "imap:main";
    // Shows that nothing is stored yet under the random prefix, so later results come from this
    // test.
    EXPECT_EQ(get("imap:main"), std::nullopt);
    EXPECT_FALSE(delete_entry("imap:main"));

    put("imap:main", "app-password-1");
    // A second put on the same name must replace the first value.
    put("imap:main", "app-password-2 with ünïcode");
    EXPECT_EQ(get("imap:main"), "app-password-2 with ünïcode");

    // Another program finds it by (service, username) alone...
    GError* error = nullptr;
    // The attribute list ends with a null. The text returned is owned by the caller and must go
    // back through secret_password_free.
    gchar* seen = secret_password_lookup_sync(other_programs_schema(), nullptr, &error, "service",
                                              KEYCHAIN_SERVICE, "username", entry.c_str(), nullptr);
    check_gerror(error, "lookup");
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen, "app-password-2 with ünïcode");
    secret_password_free(seen);

    // ...and what it stores that way is ours to read.
    const std::string database = m_scope.prefix() + "database";
    secret_password_store_sync(other_programs_schema(), SECRET_COLLECTION_DEFAULT, "by hand",
                               "db-password-3", nullptr, &error, "service", KEYCHAIN_SERVICE,
                               "username", database.c_str(), nullptr);
    check_gerror(error, "store");
    EXPECT_EQ(get(database_password_key()), "db-password-3");

    EXPECT_TRUE(delete_entry("imap:main"));
    EXPECT_TRUE(delete_entry(database_password_key()));
    EXPECT_EQ(get("imap:main"), std::nullopt);
}

TEST_F(SecretServiceTest, LongValuesOfOneTwoAndThreeParts) {
    ScopeGuard guard(m_scope);
    const std::string key = microsoft_token_key("main");
    // The same key grows from one part to three, each value overwriting the one before.
    for (std::size_t length : {700u, 1800u, 2500u}) {
        const std::string value = long_text(length, fmt::format("R{}-", length).c_str());
        put_long(key, value);
        EXPECT_EQ(get_long(key), value) << length;
    }
    // Parts are ordinary entries, so get finds one by its suffixed key with the same client prefix
    // added.
    EXPECT_TRUE(get(key + "#3").has_value());
    const std::string shorter = long_text(900, "S-");
    put_long(key, shorter);
    EXPECT_EQ(get_long(key), shorter);
    EXPECT_EQ(get(key + "#2"), std::nullopt);
    EXPECT_EQ(get(key + "#3"), std::nullopt);
    EXPECT_TRUE(delete_long(key));
    EXPECT_EQ(get(key), std::nullopt);
}

TEST_F(SecretServiceTest, ALockedKeyringIsReportedNotTakenAsMissing) {
    TestKeyring keyring("lock-test-password-" + random_client_id());
    const std::string entry = m_scope.prefix() + "imap:locked";
    GError* error = nullptr;
    // Stored in the test's own keyring instead of the default one, so locking it does not touch
    // other credentials of the session.
    secret_password_store_sync(other_programs_schema(), keyring.path().c_str(), "locked test",
                               "locked-value-1", nullptr, &error, "service", KEYCHAIN_SERVICE,
                               "username", entry.c_str(), nullptr);
    check_gerror(error, "store");

    ScopeGuard guard(m_scope);
    // The lookup is not limited to the default keyring: it finds the entry in this one while it is
    // unlocked.
    EXPECT_EQ(get("imap:locked"), "locked-value-1");
    keyring.lock();
    const std::string sentence = unavailable("the keyring that holds the credential is locked");
    EXPECT_SENTENCE(KeychainError, (void)get("imap:locked"), sentence);
    // A write is refused too, instead of creating a second item with the same attributes in
    // another keyring.
    EXPECT_SENTENCE(KeychainError, put("imap:locked", "another-value"), sentence);
    EXPECT_SENTENCE(KeychainError, (void)delete_entry("imap:locked"), sentence);
    keyring.unlock();
    // The original value is still there, so the refused put and delete changed nothing.
    EXPECT_EQ(get("imap:locked"), "locked-value-1");
    EXPECT_TRUE(delete_entry("imap:locked"));
}

// The number gnome-keyring gave the newest session: it numbers them in
// order, so two readings tell how many sessions were opened in between.
long newest_session_number() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    check_gerror(error, "session bus");
    GVariant* opened =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    check_gerror(error, "OpenSession");
    GVariant* ignored = nullptr;
    const char* path = nullptr;
    g_variant_get(opened, "(v&o)", &ignored, &path);
    const std::string session = path;
    g_variant_unref(ignored);
    g_variant_unref(opened);
    g_variant_unref(g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", session.c_str(), "org.freedesktop.Secret.Session", "Close",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error));
    check_gerror(error, "Close");
    g_object_unref(bus);
    // Finds where the trailing digits begin: a path ending in s41 gives 41.
    std::size_t digits = session.find_last_not_of("0123456789") + 1;
    return std::stol(session.substr(digits));
}

// Only the connection is kept: the store opens one session for all its
// calls, and every value is asked for afresh, so a change or deletion made
// by another store (another program) is seen at the very next lookup.
TEST_F(SecretServiceTest, OneSessionForEveryLookupAndNoValueKept) {
    ScopeGuard guard(m_scope);
    const std::string entry = m_scope.prefix() + "register-key";
    std::shared_ptr<CredentialStore> other = make_platform_store();
    put("register-key", "key-one");
    // Other test programs share the daemon and may open sessions meanwhile,
    // so the lookups are counted up to five times: a store that opened
    // sessions of its own would show it in every round.
    std::vector<long> opened;
    for (int round = 0; round < 5; ++round) {
        // If this reads 41 and nothing else opens a session, the next reading is 42, and 42 - 41 -
        // 1 is 0.
        const long before = newest_session_number();
        for (int i = 0; i < 10; ++i) {
            // The value changes on each pass, so one remembered from an earlier lookup would not
            // match.
            const std::string value = fmt::format("key-{}", i);
            other->put(KEYCHAIN_SERVICE, entry, value);
            EXPECT_EQ(get("register-key"), value);
        }
        EXPECT_TRUE(other->remove(KEYCHAIN_SERVICE, entry));
        EXPECT_EQ(get("register-key"), std::nullopt);
        other->put(KEYCHAIN_SERVICE, entry, "key-two");
        EXPECT_EQ(get("register-key"), "key-two");
        // The reading after the lookups is the very next number: none opened.
        opened.push_back(newest_session_number() - before - 1);
        // One round without new sessions settles it; otherwise the last round is the one judged
        // below.
        if (opened.back() == 0)
            break;
    }
    EXPECT_EQ(opened.back(), 0) << "sessions opened in each round: "
                                << fmt::format("{}", fmt::join(opened, ", "));
    EXPECT_TRUE(delete_entry("register-key"));
    // The deletion must also be visible to the second store.
    EXPECT_EQ(other->get(KEYCHAIN_SERVICE, entry), std::nullopt);
}

// With no bus at all every call fails with the sentence. A child process,
// because GLib keeps the session bus it found for the process's life.
TEST(KeychainNoBus, EveryCallFailsWithTheSentence) {
    // This style runs the test program anew for the child, so the child does not inherit a bus
    // connection made by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string missing = fmt::format("unix:path=/nonexistent/corvane-no-bus-{}", ::getpid());
    auto child = [&] {
        // Must come before the first use of the bus in the child, as the address is read when GLib
        // connects.
        setenv("DBUS_SESSION_BUS_ADDRESS", missing.c_str(), 1);
        set_credential_store(make_platform_store());
        ScopeGuard guard(Scope{"1a2b3c4d"});
        int refused = 0;
        std::string sentence;
        // One call per pass, each with its own try, so a failure of the first does not keep the
        // others from being tried.
        for (int i = 0; i < 3; ++i) {
            try {
                if (i == 0)
                    (void)get("imap:main");
                if (i == 1)
                    put("imap:main", "abcdefgh");
                if (i == 2)
                    (void)delete_entry("imap:main");
            } catch (const KeychainError& e) {
                ++refused;
                sentence = e.what();
            }
        }
        // Death tests match what the child writes to stderr, so the count and the last sentence
        // are passed back that way.
        std::fprintf(stderr, "refused %d: %s\n", refused, sentence.c_str());
        // _exit skips the usual flushing of streams, so the text is pushed out first.
        std::fflush(stderr);
        ::_exit(0);
    };
    // Checks the fixed text on both sides of the bus library's own message, which is left open
    // because its wording is not ours.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(
                    ::testing::HasSubstr("refused 3: The system keychain is not available, so "
                                         "credentials cannot be stored safely (connecting to the "
                                         "Secret Service: "),
                    ::testing::HasSubstr("). On Linux this usually means no Secret Service, such "
                                         "as GNOME Keyring, is running.\n")));
}

}  // namespace
}  // namespace corvane::core::keychain
