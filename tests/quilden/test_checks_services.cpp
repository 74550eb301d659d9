// The stored checks where a user meets them: the real Secret Service
// without the register's key, and the run lock held by another process.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "quilden/checks.hpp"
#include "quilden/checks_builder.hpp"
#include "quilden/mail.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"

namespace corvane::quilden {
namespace {

using namespace std::chrono_literals;

// Gives eight hex digits, padded with zeros. A random id keeps the entries of one test apart from
// others in a credential store that outlives the process.
std::string random_client_id() {
    std::random_device device;
    std::mt19937 gen(device());
    return fmt::format("{:08x}", std::uniform_int_distribution<std::uint32_t>()(gen));
}

// Swaps the process-wide credential store for the platform's own and puts the previous one back
// afterwards, so other tests in the same program are not affected.
class ChecksOnTheSecretService : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        CORVANE_NEED_SECRET_SERVICE();
        m_previous = core::keychain::set_credential_store(core::keychain::make_platform_store());
        m_installed = true;
        m_guard.emplace(m_scope);
    }
    // Undoes SetUp in reverse: the scope is left while the store it was entered with is still
    // installed, and only then is the old store put back.
    void TearDown() override {
        m_guard.reset();
        if (m_installed)
            core::keychain::set_credential_store(std::move(m_previous));
        StoreTest::TearDown();
    }

    std::shared_ptr<core::keychain::CredentialStore> m_previous;
    // Tells whether the swap took place. If SetUp ends before it, m_previous is still empty and
    // must not be installed in TearDown.
    bool m_installed = false;
    core::keychain::Scope m_scope{random_client_id()};
    std::optional<core::keychain::ScopeGuard> m_guard;
};

TEST_F(ChecksOnTheSecretService, WithoutTheKeyVerdictsStandAndALookalikeIsStillKept) {
    // A register sealed on another computer: its key is not in this store.
    const Seal elsewhere(std::string(32, 'e'));
    {
        store::Session session = sessions()();
        // Marks the register as owned by this scope's client, though no key for it has been put in
        // the credential store. It must be committed before the refresh below, which opens its own
        // sessions.
        store::set_meta(session, OWNER_KEY, *m_scope.client_id());
        session.commit();
    }
    test::ChecksBuilder builder(sessions(), elsewhere);
    const int64_t acme = builder.supplier("Acme", {"acme.co.uk"});
    builder.details(acme, test::uk("089999", "66374958"));

    // The missing key comes back as a sentence to show, not as an exception; open_seal, called
    // directly, throws instead.
    EXPECT_EQ(guarded_refresh(sessions(), home(), std::nullopt),
              std::string(NO_KEY_SAID) + " " + std::string(MOVE_KEY));

    // The fetch of an email with no PDF: the seal will not open, so it
    // goes on without one.
    EXPECT_THROW(open_seal(sessions()), RegisterLocked);
    store::Session session = sessions()();
    store::Email email;
    email.inbox = "in";
    email.folder = "INBOX";
    email.message_id = "<m@lookalike>";
    email.message_id_hash = std::string(64, 'f');
    email.sender = "accounts@acme-uk.co.uk";
    email.subject = "Our bank details have changed";
    email.status = store::EmailStatus::checked;
    // The insert has to come first, because the calls below use email.id to tie the evidence and
    // the check to this row.
    session.insert(email);
    EmailEvidence evidence;
    evidence.change_said = "Please note our bank details have changed.";
    evidence.found = {test::uk("107999", "88837491")};
    store(session, nullptr, email, evidence);
    // The sender's domain can be compared with the registered one without opening anything sealed,
    // so the lookalike is still found and stopped with a null seal.
    EXPECT_EQ(keep_if_flagged(session, nullptr, email.id), store::Verdict::stop);
    session.commit();
    const auto kept = check_for(sessions(), "e" + std::to_string(email.id));
    ASSERT_TRUE(kept);
    // Two alerts are kept, and their order is part of the expectation: the lookalike comes before
    // the request to change details.
    EXPECT_EQ(kept->alerts.at(0).kind, "lookalike");
    EXPECT_EQ(kept->alerts.at(1).kind, "change_requested");
}

// guarded_refresh against another process holding the run lock.
class GuardedRefresh : public test::StoreTest {
protected:
    // The run lock is a file under root(), so the directory must exist before a child process
    // tries to take it.
    void SetUp() override {
        StoreTest::SetUp();
        m_guard.emplace(core::keychain::Scope());
        std::filesystem::create_directories(root());
    }
    void TearDown() override {
        m_guard.reset();
        StoreTest::TearDown();
    }

    // A child process that holds the run lock described as `what` for
    // `hold`; returns once it holds it.
    pid_t hold_elsewhere(const std::string& what, std::chrono::milliseconds hold) {
        // The pipe is the signal from child to parent: the child writes one byte once it has the
        // lock, and the parent's read blocks until then. Without it the parent could start its
        // refresh before the lock was held.
        int ready[2];
        if (pipe(ready) != 0)
            ADD_FAILURE() << "no pipe";
        const pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            {
                auto lock = core::waiting(root() / core::LOCK_FILE_NAME, 0ms, what);
                (void)!write(ready[1], "x", 1);
                std::this_thread::sleep_for(hold);
            }
            // The lock's block has closed by now, which matters because _exit runs no destructors.
            // It also keeps the child from going on into the test framework's own shutdown.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies before writing ends
        // the read instead of leaving it blocked for good.
        close(ready[1]);
        char c = 0;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        return child;
    }
    // Waits for the child to exit, so its lock is released before the next case starts and no
    // zombie is left behind.
    static void reap(pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
    }

    test::MemoryKeychainInstalled keychain;
    std::optional<core::keychain::ScopeGuard> m_guard;
};

TEST_F(GuardedRefresh, WaitsOnlyBehindAnotherRefreshAndAtMostTwoSeconds) {
    using clock = std::chrono::steady_clock;
    // An empty said means that the refresh ran; otherwise it is the sentence returned in its
    // place. The two times bound how long the call may take.
    struct Case {
        const char* rule;
        std::string holder;
        std::chrono::milliseconds hold;
        std::optional<std::string> said;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds at_most;
    };
    // The 700 ms hold ends within the two-second wait. Its lower bound is 400 ms because part of
    // the hold has passed by the time the clock starts. The 1500 ms ceiling behind a run is below
    // two seconds, which rules out a full wait. The 4000 ms hold outlasts the wait, so that call
    // gives up after about 2000 ms.
    const Case cases[] = {
        {"behind a short refresh: waits, then works", std::string(REFRESHING), 700ms, std::nullopt,
         400ms, 5000ms},
        {"behind a run: at once", "run", 3000ms, std::string(OTHER_WORK), 0ms, 1500ms},
        {"behind a long refresh: two seconds", std::string(REFRESHING), 4000ms,
         std::string(REFRESH_ELSEWHERE), 1900ms, 6000ms},
    };
    for (const auto& c : cases) {
        const pid_t child = hold_elsewhere(c.holder, c.hold);
        const auto started = clock::now();
        const auto said = guarded_refresh(sessions(), home(), std::nullopt);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started);
        EXPECT_EQ(said, c.said) << c.rule;
        EXPECT_GE(took, c.at_least) << c.rule;
        EXPECT_LE(took, c.at_most) << c.rule;
        reap(child);
    }
}

// recheck is given an extraction id and has to find the document it belongs to before refreshing
// that document's check.
TEST_F(GuardedRefresh, RecheckBringsOneExtractionsDocumentUpToDate) {
    const Seal seal = open_seal(sessions());
    test::ChecksBuilder builder(sessions(), seal);
    test::DocumentSpec spec;
    spec.sets = {test::uk("089999", "66374958")};
    const int64_t document = builder.document(spec);
    int64_t extraction = 0;
    {
        store::Session session = sessions().reading();
        extraction = session.first<store::Extraction>("WHERE {attachment_id} = ?", {document})->id;
    }
    // An unknown extraction also returns nothing, just like success. Looking for the check after
    // each call is what tells the two apart.
    EXPECT_EQ(recheck(sessions(), home(), extraction + 1000), std::nullopt);
    EXPECT_FALSE(check_for(sessions(), document));
    EXPECT_EQ(recheck(sessions(), home(), extraction), std::nullopt);
    const auto view = check_for(sessions(), document);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->verdict, store::Verdict::check);  // a new supplier
    EXPECT_EQ(view->extraction_id, extraction);
}

}  // namespace
}  // namespace corvane::quilden
