#include "work/context.hpp"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "office/office.hpp"
#include "store/runs.hpp"
#include "support/engine_access.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "upgrade/plan.hpp"
#include "work/window.hpp"

namespace corvane::work {
namespace {

namespace fs = std::filesystem;

class ContextTest : public test::TempHome {
protected:
    office::Office office() const { return office::Office(root()); }

    test::MemoryKeychainInstalled keychain;
};

TEST_F(ContextTest, in_an_office_the_named_client_else_the_active_one) {
    const office::Client alpha = office().add("Alpha");
    const office::Client beta = office().add("Beta");

    Chosen active = choose(home(), std::nullopt);
    EXPECT_EQ(active.client, alpha);
    EXPECT_EQ(active.home.root(), alpha.home().root());
    ASSERT_TRUE(active.office);

    Chosen named = choose(home(), std::string("Beta"));
    EXPECT_EQ(named.client, beta);
    EXPECT_EQ(named.home.root(), beta.home().root());
    // An empty name is no name.
    EXPECT_EQ(choose(home(), std::string()).client, alpha);

    EXPECT_THROW(choose(home(), std::string("Nobody")), office::OfficeError);
}

TEST_F(ContextTest, outside_an_office_the_folder_on_its_own_whatever_is_named) {
    Chosen chosen = choose(home(), std::string("Alpha"));
    EXPECT_FALSE(chosen.office);
    EXPECT_EQ(chosen.home.root(), root());
    EXPECT_EQ(chosen.client.scope(), core::keychain::Scope());
}

TEST_F(ContextTest, settings_and_database_are_opened_on_first_use_and_kept) {
    const office::Client alpha = office().add("Alpha");
    Context context(choose(home(), std::nullopt));
    std::ofstream(alpha.home().config_path()) << "[limits\n";
    // Nothing is read until asked for.
    EXPECT_THROW(context.config(), core::ConfigError);
    EXPECT_THROW(context.sessions(), core::ConfigError);

    fs::remove(alpha.home().config_path());
    context.config().google.append_after_run = true;
    core::keychain::ScopeGuard scope(context.client().scope());
    const store::SessionFactory& sessions = context.sessions();
    EXPECT_EQ(&sessions, &context.sessions());
    store::runs::start(sessions, store::RunKind::fetch);
    // The settings changed in the context stay; the file's are read afresh.
    EXPECT_TRUE(context.config().google.append_after_run);
    EXPECT_FALSE(context.read_config().google.append_after_run);

    context.close();
    EXPECT_EQ(store::runs::latest(context.sessions()).value().kind, store::RunKind::fetch);
}

TEST_F(ContextTest, the_database_is_refused_while_the_upgrade_moves_the_folder) {
    home().ensure();
    core::HeldLock held = core::hold(home(), std::string(upgrade::UPGRADE_HOLDER));
    Context context(choose(home(), std::nullopt));
    try {
        context.sessions();
        FAIL() << "opened during the upgrade";
    } catch (const core::Busy& busy) {
        EXPECT_NE(std::string(busy.what()).find(upgrade::UPGRADE_HOLDER), std::string::npos)
            << busy.what();
    }
}

// A job's context works on the window's database while keeping settings of
// its own; its factory stays usable whatever the base does after.
TEST_F(ContextTest, a_context_on_another_shares_its_database_but_not_its_settings) {
    home().ensure();
    core::keychain::ScopeGuard scope(core::keychain::Scope{});
    auto base = std::make_shared<Context>(choose(home(), std::nullopt));
    Context job(base, Factories{});
    EXPECT_EQ(job.home().root(), base->home().root());
    EXPECT_EQ(job.client(), base->client());

    job.config().google.append_after_run = true;
    EXPECT_FALSE(base->config().google.append_after_run);

    const store::SessionFactory& held = job.sessions();
    EXPECT_EQ(held.engine_ptr(), base->sessions().engine_ptr());
    store::runs::start(held, store::RunKind::fetch);
    const std::size_t idle = store::EngineTestAccess::idle_count(base->sessions().engine());
    ASSERT_GT(idle, 0U);
    // Closing the job's context leaves the base's connections alone.
    job.close();
    EXPECT_EQ(store::EngineTestAccess::idle_count(base->sessions().engine()), idle);
    EXPECT_EQ(job.sessions().engine_ptr(), base->sessions().engine_ptr());

    const store::SessionFactory& again = job.sessions();
    base->close();
    base.reset();
    EXPECT_EQ(store::runs::latest(again).value().kind, store::RunKind::fetch);
}

TEST(Refusals, a_fault_of_the_program_is_no_refusal) {
    EXPECT_TRUE(is_refusal(AppError("x")));
    EXPECT_TRUE(is_refusal(core::ConfigError("x")));
    EXPECT_FALSE(is_refusal(core::keychain::ClientNotChosen()));
    EXPECT_FALSE(is_refusal(std::runtime_error("x")));
    EXPECT_EQ(refusal_names().front(), "ConfigError");
    EXPECT_EQ(refusal_names().back(), "AppError");
}

}  // namespace
}  // namespace corvane::work
