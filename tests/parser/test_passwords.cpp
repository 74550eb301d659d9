#include "parser/passwords.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::parser::passwords {
namespace {

using core::keychain::KeychainError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Accepted {
    std::string kind;
    std::string typed;
    std::string value;
};

TEST(MakeScope, CleansWhatItAccepts) {
    const std::vector<Accepted> cases = {
        // Trimmed and lower-cased; the domain still checked.
        {"sender", "  Ann.Smith@Example.CO.UK \t", "ann.smith@example.co.uk"},
        {"sender", "billing+x@bank-1.example.com", "billing+x@bank-1.example.com"},
        // Leading @ signs dropped.
        {"domain", "@@Bank.Example.com", "bank.example.com"},
        // Not shared: three labels under co.uk; a second label of three letters.
        {"domain", "acme.co.uk", "acme.co.uk"},
        {"domain", "co.com", "co.com"},
        {"domain", "a.io", "a.io"},
        // Inboxes and folders keep their case.
        {"inbox", " Main ", "Main"},
        {"inbox", "import", "import"},
        {"folder", "import", "import"},
        {"folder", "Statements_2024", "Statements_2024"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.typed);
        const Scope scope = make_scope(c.kind, c.typed);
        EXPECT_EQ(scope.kind(), c.kind);
        EXPECT_EQ(scope.value(), c.value);
    }
}

struct Refused {
    std::string kind;
    std::string typed;
    std::string sentence;
};

TEST(MakeScope, RefusesWhatCannotBeAScope) {
    const std::string label64(64, 'a');
    const std::string long_local(390, 'a');
    const std::vector<Refused> cases = {
        // Senders: the domain after the first @ must be a domain.
        {"sender", "a@b@example.com", "'a@b@example.com' is not an email address."},
        {"sender", "Nobody", "'nobody' is not an email address."},
        {"sender", "@example.com", "'@example.com' is not an email address."},
        {"sender", "ann smith@example.com", "'ann smith@example.com' is not an email address."},
        {"sender", "ann@Example", "'ann@example' is not an email address."},
        // Too long for the table to list.
        {"sender", long_local + "@example.com",
         "'" + long_local + "@example.com' is not an email address."},
        // Domains: the pattern.
        {"domain", label64 + ".com", "'" + label64 + ".com' is not a domain."},
        {"domain", "-bank.com", "'-bank.com' is not a domain."},
        {"domain", "bank-.com", "'bank-.com' is not a domain."},
        {"domain", "bank.c0m", "'bank.c0m' is not a domain."},
        {"domain", "bank.c", "'bank.c' is not a domain."},
        {"domain", "bank..com", "'bank..com' is not a domain."},
        {"domain", ".bank.com", "'.bank.com' is not a domain."},
        {"domain", "com", "'com' is not a domain."},
        {"domain", "bänk.com", "'bänk.com' is not a domain."},
        {"domain", "a@bank.com", "'a@bank.com' is not a domain."},
        // Domains shared by many organisations.
        {"domain", "CO.UK",
         "'co.uk' is shared by many organisations. Save the password for a full domain instead."},
        {"domain", "org.uk",
         "'org.uk' is shared by many organisations. Save the password for a full domain instead."},
        {"domain", "ac.nz",
         "'ac.nz' is shared by many organisations. Save the password for a full domain instead."},
        {"domain", "@police.uk",
         "'police.uk' is shared by many organisations. Save the password for a full domain "
         "instead."},
        // Inboxes and folders.
        {"inbox", "my inbox", "'my inbox' is not an inbox name."},
        {"inbox", "", "'' is not an inbox name."},
        {"inbox", "_main", "'_main' is not an inbox name."},
        {"folder", "../up",
         "'../up' is not a watched folder's name, nor 'import' for files imported by hand."},
        {"client", "x",
         "A password is saved for a sender, a domain, an inbox or a folder, not "
         "'client'."},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.typed);
        EXPECT_SENTENCE(core::ConfigError, make_scope(c.kind, c.typed), c.sentence);
    }
}

TEST(MakeScope, NamesItsEntryLabelAndText) {
    const Scope scope = make_scope("inbox", "Main");
    EXPECT_EQ(scope.keychain_key(), "pdf-password:inbox:Main");
    EXPECT_EQ(scope.label(), "inbox:Main");
    EXPECT_EQ(scope.text(), "inbox Main");
}

TEST(ScopesFor, GoesFromTheMostSpecific) {
    EXPECT_THAT(
        scopes_for("x@a.b.c.d", "main", std::nullopt),
        ElementsAre(Scope("sender", "x@a.b.c.d"), Scope("domain", "a.b.c.d"),
                    Scope("domain", "b.c.d"), Scope("domain", "c.d"), Scope("inbox", "main")));
    EXPECT_THAT(scopes_for("", std::nullopt, "statements"),
                ElementsAre(Scope("folder", "statements")));
    // Trimmed and lower-cased; the domain after the last @.
    EXPECT_THAT(scopes_for("  Ann@Bank.CO.UK ", std::nullopt, std::nullopt),
                ElementsAre(Scope("sender", "ann@bank.co.uk"), Scope("domain", "bank.co.uk"),
                            Scope("domain", "co.uk")));
    EXPECT_THAT(scopes_for("odd@x@bank.com", std::nullopt, std::nullopt),
                ElementsAre(Scope("sender", "odd@x@bank.com"), Scope("domain", "bank.com")));
    // No @: no sender scopes at all; a one-label domain gives no domain scope.
    EXPECT_THAT(scopes_for("not an address", "", ""), IsEmpty());
    EXPECT_THAT(scopes_for("root@localhost", std::nullopt, std::nullopt),
                ElementsAre(Scope("sender", "root@localhost")));
}

class SavedPasswords : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        home().ensure();
        m_sessions.emplace(store::open_database(core::AppConfig{}, home()));
    }
    const store::SessionFactory& sessions() const { return *m_sessions; }
    std::vector<std::string> labels() const {
        store::Session s = sessions().reading();
        std::vector<std::string> out;
        for (const auto& row : s.all<store::SavedPassword>("ORDER BY {id}"))
            out.push_back(row.scope);
        return out;
    }

    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard client{core::keychain::Scope("0a1b2c3d")};

private:
    std::optional<store::SessionFactory> m_sessions;
};

TEST_F(SavedPasswords, SaveKeepsThePasswordInTheStoreAndTheScopeOnceInTheTable) {
    const Scope inbox = make_scope("inbox", "Main");
    save(sessions(), inbox, "first-secret");
    save(sessions(), inbox, "second-secret");
    EXPECT_EQ(keychain->entry("client/0a1b2c3d/pdf-password:inbox:Main"), "second-secret");
    EXPECT_THAT(labels(), ElementsAre("inbox:Main"));

    // A row listed by someone else first is left as it is.
    {
        store::Session s = sessions()();
        store::SavedPassword row;
        row.scope = "domain:bank.com";
        s.insert(row);
        s.commit();
    }
    save(sessions(), make_scope("domain", "bank.com"), "bank-secret");
    EXPECT_THAT(labels(), ElementsAre("inbox:Main", "domain:bank.com"));
}

TEST_F(SavedPasswords, AStoreThatCannotBeReachedWritesNothing) {
    keychain->set_unreachable("the keyring is locked");
    const Scope scope = make_scope("sender", "a@bank.com");
    EXPECT_THROW(save(sessions(), scope, "secret-one"), KeychainError);
    EXPECT_THAT(labels(), IsEmpty());

    keychain->set_unreachable(std::nullopt);
    save(sessions(), scope, "secret-one");
    keychain->set_unreachable("the keyring is locked");
    EXPECT_THROW(remove(sessions(), scope), KeychainError);
    EXPECT_THAT(labels(), ElementsAre("sender:a@bank.com"));
    EXPECT_THROW(passwords_for({scope}), KeychainError);
}

TEST_F(SavedPasswords, NoClientChosenIsRaised) {
    core::keychain::ScopeGuard none(std::nullopt);
    EXPECT_THROW(save(sessions(), make_scope("inbox", "main"), "secret-one"),
                 core::keychain::ClientNotChosen);
    EXPECT_THROW(passwords_for({make_scope("inbox", "main")}), core::keychain::ClientNotChosen);
    EXPECT_THAT(labels(), IsEmpty());
}

TEST_F(SavedPasswords, PasswordsForGoesByTheStoreInTheOrderGiven) {
    keychain->set_entry("client/0a1b2c3d/pdf-password:inbox:main", "inbox-secret");
    keychain->set_entry("client/0a1b2c3d/pdf-password:domain:bank.com", "domain-secret");
    keychain->set_entry("client/0a1b2c3d/pdf-password:domain:mail.bank.com", "");
    // Another client's password is never found.
    keychain->set_entry("client/99999999/pdf-password:sender:a@mail.bank.com", "other-client");

    const auto found = passwords_for(scopes_for("a@mail.bank.com", "main", std::nullopt));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, Scope("domain", "bank.com"));
    EXPECT_EQ(found[0].second, "domain-secret");
    EXPECT_EQ(found[1].first, Scope("inbox", "main"));
    EXPECT_EQ(found[1].second, "inbox-secret");
}

TEST_F(SavedPasswords, RemoveClearsEitherHalf) {
    const Scope both = make_scope("domain", "bank.com");
    const Scope entry_only = make_scope("inbox", "main");
    const Scope row_only = make_scope("folder", "import");
    save(sessions(), both, "both-secret");
    keychain->set_entry("client/0a1b2c3d/pdf-password:inbox:main", "entry-secret");
    save(sessions(), row_only, "row-secret");
    keychain->remove_entry("client/0a1b2c3d/pdf-password:folder:import");

    EXPECT_TRUE(remove(sessions(), both));
    EXPECT_TRUE(remove(sessions(), entry_only));
    EXPECT_TRUE(remove(sessions(), row_only));
    EXPECT_THAT(labels(), IsEmpty());
    EXPECT_THAT(keychain->entries(), IsEmpty());

    EXPECT_FALSE(remove(sessions(), make_scope("sender", "nobody@bank.com")));
}

TEST_F(SavedPasswords, SavedScopesAreTheTableInLabelOrder) {
    save(sessions(), make_scope("sender", "b@bank.com"), "secret-b");
    save(sessions(), make_scope("domain", "bank.com"), "secret-d");
    save(sessions(), make_scope("inbox", "main"), "secret-i");
    {
        // A value holding a colon keeps it: the label splits at its first.
        store::Session s = sessions()();
        store::SavedPassword row;
        row.scope = "folder:odd:name";
        s.insert(row);
        s.commit();
    }
    keychain->clear_calls();
    EXPECT_THAT(saved_scopes(sessions()),
                ElementsAre(Scope("domain", "bank.com"), Scope("folder", "odd:name"),
                            Scope("inbox", "main"), Scope("sender", "b@bank.com")));
    EXPECT_THAT(keychain->calls(), IsEmpty());
}

}  // namespace
}  // namespace corvane::parser::passwords
