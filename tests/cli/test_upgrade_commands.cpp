// The office upgrade through the built program: `clients upgrade`,
// `undo-upgrade` and `forget-old-keys` as a person meets them, a second
// `corvane` at work in the folder while it moves, and Ctrl+C part way.
//
// A folder on its own keeps its keychain entries under no client prefix,
// names every test would share; so each test gives its programs a Secret
// Service of its own (scripts/services/keyring.sh on a private bus).
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cli/console_process.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "office/office.hpp"
#include "support/temp_dir.hpp"
#include "upgrade/plan.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// gnome-keyring on a bus of its own in `folder`, for child processes only
// (this process keeps the Secret Service scripts/test started).
class OwnSecretService {
public:
    explicit OwnSecretService(fs::path folder) : m_folder(std::move(folder)) {
        fs::create_directories(m_folder);
        m_started = shell("keyring_start && [ -n \"${CORVANE_TEST_SECRET_SERVICE:-}\" ]");
    }
    ~OwnSecretService() { shell("keyring_stop"); }
    OwnSecretService(const OwnSecretService&) = delete;
    OwnSecretService& operator=(const OwnSecretService&) = delete;

    bool started() const { return m_started; }
    std::string address() const { return "unix:path=" + (m_folder / "bus").string(); }

private:
    bool shell(const std::string& step) const {
        core::SpawnOptions options;
        options.argv = {"/bin/bash", "-c", "source \"$0\" && SERVICE_DIR=\"$1\" && " + step,
                        std::string(CORVANE_SOURCE_DIR) + "/scripts/services/keyring.sh",
                        m_folder.string()};
        options.discard_stdin = true;
        options.discard_stdout = true;
        options.discard_stderr = true;  // the bus daemon keeps it open
        return core::run_process(options, 60s).status.success();
    }
    fs::path m_folder;
    bool m_started = false;
};

// Every path under `root` with its size and a hash of its bytes, leaving
// out what taking a lock, logging or reading the database makes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const std::string path = e.path().lexically_relative(root).string();
        if (path.ends_with(".lock") || path.starts_with("logs/"))
            continue;
        // What SQLite leaves beside a database that was only read.
        if (path.ends_with("corvane.db-shm") ||
            (path.ends_with("corvane.db-wal") && e.file_size() == 0))
            continue;
        tree[path] = e.is_regular_file() ? std::to_string(e.file_size()) + " " +
                                               core::crypto::sha256_hex(core::read_file(e.path()))
                                         : "folder";
    }
    return tree;
}

class UpgradeCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        m_keyring.emplace(dir.path() / "keyring");
        ASSERT_TRUE(m_keyring->started()) << "the test's own Secret Service did not start";
        corvane.env()["DBUS_SESSION_BUS_ADDRESS"] = m_keyring->address();
    }

    ConsoleResult expect(int code, const std::vector<std::string>& args,
                         const std::string& input = {}) const {
        ConsoleResult r = corvane.run(args, input);
        std::string line;
        for (const std::string& a : args)
            line += " " + a;
        EXPECT_EQ(r.code, code) << "corvane" << line << "\nout: " << r.out << "\nerr: " << r.err;
        return r;
    }

    // A register with a supplier, and `files` saved PDFs to back up.
    void make_folder(int files = 3) const {
        expect(0, {"suppliers", "add", "Acme Ltd"});
        for (int i = 0; i < files; ++i) {
            const fs::path file = corvane.home() / "attachments" / "2026" / "12" /
                                  ("invoice " + std::to_string(i) + ".pdf");
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "%PDF-1.4 invoice " << i << "\n";
        }
    }

    std::vector<std::string> backups() const {
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("home backup before clients"))
                found.push_back(e.path().filename().string());
        return found;
    }

    std::string backup_name() const {
        return (dir.path() / ("home backup before clients " + today())).string();
    }
    static std::string today() {
        const std::chrono::year_month_day d = upgrade::local_today();
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()),
                      static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
        return text;
    }

    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    std::optional<OwnSecretService> m_keyring;
};

TEST_F(UpgradeCommands, UpgradeUndoAndForgetAsAPersonMeetsThem) {
    make_folder();
    const std::string home = corvane.home().string();

    // Outside an office only the upgrade applies.
    for (const char* command : {"list", "undo-upgrade", "forget-old-keys"}) {
        ConsoleResult r = expect(2, {"clients", command});
        EXPECT_EQ(r.err, "Error: " + std::string(office::ONE_REGISTER) + "\n") << command;
    }

    const std::string told =
        "This keeps a separate register for each client. To start, the upgrade will:\n"
        "  back up everything in " +
        home + " to " + backup_name() +
        "\n"
        "  make this register the first client, called Smith & Co\n"
        "  copy 2 saved password(s) and key(s) to that client's name in the keychain, leaving "
        "the originals\n"
        "Nothing is deleted, and 'corvane clients undo-upgrade' puts it back.\n";
    // Answered No: nothing changes and it is not an error.
    const auto before = tree_of(corvane.home());
    ConsoleResult no = expect(0, {"clients", "upgrade", "--name", " Smith  & Co "}, "n\n");
    EXPECT_EQ(no.out, told + "Upgrade now? [y/N]: Nothing was changed.\n");
    EXPECT_EQ(tree_of(corvane.home()), before);
    EXPECT_TRUE(backups().empty());

    ConsoleResult yes = expect(0, {"clients", "upgrade", "--name", " Smith  & Co "}, "y\n");
    EXPECT_EQ(yes.out, told +
                           "Upgrade now? [y/N]: Done. This register is now the client Smith & "
                           "Co. 'corvane clients rename' changes it.\n"
                           "The backup is in " +
                           backup_name() +
                           ". Delete it once you are happy everything is as it was.\n");
    EXPECT_TRUE(fs::exists(corvane.home() / "office.toml"));
    EXPECT_EQ(expect(0, {"suppliers", "list"}).err, "Client: Smith & Co\n");
    EXPECT_TRUE(contains(expect(0, {"suppliers", "list"}).out, "Acme Ltd"));
    EXPECT_EQ(expect(0, {"run"}).code, 0);
    EXPECT_EQ(expect(2, {"clients", "upgrade", "--yes"}).err,
              "Client: Smith & Co\nError: This install already holds clients.\n");

    // The originals are left until the person asks; No deletes nothing.
    const std::string listed =
        "The upgrade copied 2 saved password(s) and key(s) to a client and left the originals, "
        "so the backup it made could still be opened on this computer. This deletes the "
        "originals:\n";
    ConsoleResult keep = expect(0, {"clients", "forget-old-keys"}, "\n");
    EXPECT_TRUE(keep.out.starts_with(listed)) << keep.out;
    EXPECT_TRUE(contains(keep.out, "  register-key\n"));
    EXPECT_TRUE(contains(keep.out,
                         "Every client keeps its own copies. After this, opening that backup "
                         "needs a saved copy of its register's key: 'corvane suppliers "
                         "key-export' saves one.\nDelete them? [y/N]: Nothing was deleted.\n"))
        << keep.out;

    // Undo, and the register is at the root again with the work done since.
    expect(0, {"suppliers", "add", "Added Since Ltd"});
    ConsoleResult undone = expect(0, {"clients", "undo-upgrade", "--yes"});
    EXPECT_EQ(undone.out,
              "This puts the register back where it was before the upgrade, with everything done "
              "in it since, and its saved passwords and keys back under their earlier names.\n"
              "Done. The register is back in " +
                  home +
                  ", where an earlier version reads it.\n"
                  "The backup made before the upgrade is still in " +
                  backup_name() + ". Delete it once you are happy.\n");
    EXPECT_FALSE(fs::exists(corvane.home() / "office.toml"));
    EXPECT_FALSE(fs::exists(corvane.home() / "clients"));
    ConsoleResult suppliers = expect(0, {"suppliers", "list"});
    EXPECT_EQ(suppliers.err, "");
    EXPECT_TRUE(contains(suppliers.out, "Acme Ltd") && contains(suppliers.out, "Added Since Ltd"))
        << suppliers.out;
    EXPECT_EQ(expect(0, {"run"}).code, 0);
    EXPECT_EQ(backups().size(), 1u);

    // Upgraded again, the old copies go once the person says yes.
    expect(0, {"clients", "upgrade", "--yes"});
    ConsoleResult forgot = expect(0, {"clients", "forget-old-keys", "--yes"});
    EXPECT_TRUE(forgot.out.ends_with("Deleted 2 of them.\n")) << forgot.out;
    EXPECT_EQ(expect(0, {"clients", "forget-old-keys"}).out,
              "Nothing the upgrade copied is left under its earlier name.\n");
    EXPECT_TRUE(contains(expect(0, {"suppliers", "list"}).out, "Added Since Ltd"));
}

TEST_F(UpgradeCommands, CommandsThatTakeNoLockWaitOutTheMove) {
    make_folder();
    // The upgrade's run lock, held here as the upgrade holds it.
    const core::Home home(corvane.home());
    {
        core::HeldLock held = core::hold(home, upgrade::UPGRADE_HOLDER);
        const std::string holder = core::text::trim(core::read_file(home.root() / "run.lock"));
        ConsoleResult refused = expect(2, {"suppliers", "add", "Never Ltd"});
        EXPECT_EQ(refused.err, "Error: Another command (" + holder +
                                   ") is working in this home folder. Wait for it to finish, "
                                   "then try again.\n");
    }
    // Another kind of work holding the lock does not stop them.
    {
        core::HeldLock held = core::hold(home, "run");
        expect(0, {"suppliers", "add", "Beta Ltd"});
    }
    ConsoleResult listed = expect(0, {"suppliers", "list"});
    EXPECT_FALSE(contains(listed.out, "Never Ltd"));
    EXPECT_TRUE(contains(listed.out, "Beta Ltd"));
}

// Whether the process has ended (a zombie not yet waited for counts).
bool ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// Adds suppliers one after another while `args` runs; every add either
// commits or is refused with the run lock's sentence. Gives the names
// committed.
std::vector<std::string> add_while(const ConsoleProcess& corvane,
                                   const std::vector<std::string>& args, ConsoleResult& moved,
                                   const std::string& prefix) {
    ConsoleProcess::Running running = corvane.start(args);
    std::vector<std::string> committed;
    for (int i = 0; i < 200; ++i) {
        const std::string name = prefix + " " + std::to_string(i);
        ConsoleResult r = corvane.run({"suppliers", "add", name});
        if (r.code == 0) {
            committed.push_back(name);
        } else {
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_TRUE(contains(r.err, "Error: Another command (") &&
                        contains(r.err,
                                 ") is working in this home folder. Wait for it to "
                                 "finish, then try again."))
                << r.err;
        }
        if (ended(running.pid()))
            break;
    }
    moved = running.finish();
    return committed;
}

TEST_F(UpgradeCommands, ASecondCorvaneAddingSuppliersLosesNothingWhileTheRegisterMoves) {
    // Enough files that the backup takes a while.
    make_folder(1500);
    ConsoleResult upgraded;
    const std::vector<std::string> during_upgrade =
        add_while(corvane, {"clients", "upgrade", "--yes"}, upgraded, "During Upgrade");
    // The proof may refuse a register that changed under it; then everything was put back.
    EXPECT_TRUE(upgraded.code == 0 ||
                contains(upgraded.err, "Error: The register did not hold every row"))
        << upgraded.out << upgraded.err;
    ConsoleResult listed = expect(0, {"suppliers", "list"});
    for (const std::string& name : during_upgrade)
        EXPECT_TRUE(contains(listed.out, name)) << name << " was lost:\n" << listed.out;
    if (upgraded.code != 0)
        return;

    ConsoleResult undone;
    const std::vector<std::string> during_undo =
        add_while(corvane, {"clients", "undo-upgrade", "--yes"}, undone, "During Undo");
    EXPECT_TRUE(undone.code == 0 || contains(undone.err, "Error: The undo could not finish ("))
        << undone.out << undone.err;
    listed = expect(0, {"suppliers", "list"});
    for (const std::vector<std::string>* names : {&during_upgrade, &during_undo})
        for (const std::string& name : *names)
            EXPECT_TRUE(contains(listed.out, name)) << name << " was lost:\n" << listed.out;
}

TEST_F(UpgradeCommands, CtrlCWhileBackingUpPutsEverythingBack) {
    make_folder(3000);
    const auto before = tree_of(corvane.home());
    ConsoleProcess::Running running = corvane.start({"clients", "upgrade", "--yes"});
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (backups().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(backups().empty()) << "the backup never began";
    running.send_signal(SIGINT);
    const ConsoleResult r = running.finish();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Aborted!")) << r.err;
    EXPECT_EQ(tree_of(corvane.home()), before);
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(fs::exists(corvane.home() / "office.toml"));
    EXPECT_TRUE(contains(expect(0, {"suppliers", "list"}).out, "Acme Ltd"));
}

}  // namespace
}  // namespace corvane::test
