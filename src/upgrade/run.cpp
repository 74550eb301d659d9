/*
 * Moves a register that lives at the data folder's root into a new client's folder, and can take
 * that move back. run checks the folder, takes the window and run locks, reads the keychain values
 * and makes the backup before it changes the layout. From then on each change is noted in a Done,
 * and on an exception roll_back reads that Done to remove what was made and rename the moved
 * entries back. prove comes last, with everything in place, and compares the register with the
 * backup, so a mismatch is rolled back like any other failure.
 */
#include "upgrade/run.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "core/tomlwrite.hpp"
#include "office/office.hpp"
#include "quilden/audit.hpp"
#include "store/connection.hpp"
#include "store/sqlite.hpp"

namespace corvane::upgrade {

namespace fs = std::filesystem;
namespace keychain = core::keychain;

namespace {

// Matches a whole file name, not a path. What STAYS names is left at the root by the move.
bool stays(const std::string& name) {
    return std::find(STAYS.begin(), STAYS.end(), name) != STAYS.end();
}

// What has been done so far, for the roll-back.
struct Done {
    fs::path root;
    fs::path client_folder;
    std::string client_id;
    // create_directory gives false for a folder that was already there, so both folder flags stay
    // false then and the roll-back leaves that folder alone.
    bool made_clients = false;
    bool made_client_folder = false;
    std::vector<std::string> moved;
    bool database_made = false;
    bool marked = false;
    // An entry is added before its keychain write, so one that failed half way is deleted too.
    std::vector<Carried> copied;
    // Set just before the file is written, and true only if nothing stood at that path, so a
    // partly written stub is removed but an earlier file is not. record_written works the same
    // way.
    bool stub_written = false;
    bool office_written = false;
    bool made_office_lock = false;
    bool record_written = false;
};

std::string record_text(const std::string& client_id, const fs::path& backup,
                        std::chrono::year_month_day today, std::vector<std::string> entries) {
    // Sorted, so the record's order doesn't depend on the order in which the keychain values were
    // gathered. Only names come in here, never values.
    std::sort(entries.begin(), entries.end());
    core::tomlwrite::List list;
    for (std::string& entry : entries)
        list.emplace_back(std::move(entry));
    core::tomlwrite::Table table;
    // read_record in undo.cpp needs "client" and "backup" as strings under these same keys, and
    // refuses the record without them.
    table.set("client", client_id);
    table.set("backup", backup.string());
    table.set("upgraded", today);
    table.set("entries", std::move(list));
    return core::tomlwrite::dumps(table, RECORD_HEADER);
}

// Puts back what `done` says was changed, each step's own failure ignored.
// Gives the names moved that could not be moved back.
std::vector<std::string> roll_back(const Done& done) {
    // Shared by the calls below, which makes them report failure here instead of throwing, so one
    // failed step doesn't stop the rest.
    std::error_code ec;
    if (done.office_written)
        fs::remove(done.root / office::OFFICE_FILE, ec);
    if (done.made_office_lock)
        fs::remove(done.root / office::OFFICE_LOCK, ec);
    if (done.record_written)
        fs::remove(done.root / RECORD, ec);
    // The stub has to go before the renames below, because the real database returns to the same
    // path.
    if (done.stub_written) {
        fs::remove(done.root / DATABASE, ec);
        fs::remove(done.root / (std::string(DATABASE) + "-journal"), ec);
    }
    if (!done.copied.empty()) {
        // The guard points the deletes at the client's copies. The entries the register had before
        // the upgrade keep their names outside this scope and must survive.
        keychain::ScopeGuard guard(keychain::Scope(done.client_id));
        for (const Carried& entry : done.copied) {
            try {
                if (entry.in_parts)
                    keychain::delete_long(entry.name);
                else
                    keychain::delete_entry(entry.name);
            } catch (const std::exception&) {
                // Left under the client's prefix, where nothing reads it.
            }
        }
    }
    // The mark is taken off while the database is still in the client's folder. A database that
    // only the marking made needs no unmarking, as it is deleted further down.
    if (done.marked && !done.database_made) {
        try {
            delete_owner_mark(done.client_folder / DATABASE);
        } catch (const std::exception&) {
            // The proof of a later upgrade refuses a marked register.
        }
    }
    std::vector<std::string> stuck;
    for (auto it = done.moved.rbegin(); it != done.moved.rend(); ++it) {
        fs::rename(done.client_folder / *it, done.root / *it, ec);
        // SQLite removes a database's journal files once it has folded them
        // in, so those may be gone with nothing lost.
        const bool journal = *it != DATABASE && std::find(STUB_FILES.begin(), STUB_FILES.end(),
                                                          *it) != STUB_FILES.end();
        // ec is tested first, while it still holds the rename's result; the symlink_status call
        // then overwrites it. A failed rename is forgiven only for a journal file that is no
        // longer in the client's folder.
        if (ec && !(journal && !fs::exists(fs::symlink_status(done.client_folder / *it, ec))))
            stuck.push_back(*it);
    }
    // Only what this upgrade made goes: a database the marking made, and
    // the folders, when nothing else is left in them.
    if (done.database_made)
        for (std::string_view file : STUB_FILES)
            if (std::find(done.moved.begin(), done.moved.end(), file) == done.moved.end())
                fs::remove(done.client_folder / file, ec);
    // remove fails on a folder that isn't empty, so a client's folder that still holds a stuck
    // entry is kept, and so is its parent below.
    if (done.made_client_folder)
        fs::remove(done.client_folder, ec);
    if (done.made_clients)
        fs::remove(done.root / office::CLIENTS_FOLDER, ec);
    // The loop ran backwards, so this restores the order of the move: with a, b, c moved and a and
    // c stuck, the list was c, a and becomes a, c.
    std::reverse(stuck.begin(), stuck.end());
    return stuck;
}

// Throws OfficeError when the register in its new place doesn't match. The audit log is checked
// with the client's own key, then the row counts are compared with the backup's in both
// directions.
void prove(const office::Client& client, const fs::path& backup, const Done& done) {
    const store::SessionFactory sessions = client.sessions();
    try {
        // The audit check needs the seal's key, so it is skipped when no entry of that name was
        // copied.
        const bool keyed =
            std::any_of(done.copied.begin(), done.copied.end(),
                        [](const Carried& c) { return c.name == quilden::KEY_NAME; });
        if (keyed) {
            keychain::ScopeGuard guard(client.scope());
            const quilden::Seal seal = client.seal(sessions);
            store::Session session = sessions();
            const std::vector<std::string> problems = quilden::check(session, seal);
            session.commit();
            if (!problems.empty())
                throw office::OfficeError(std::string(AUDIT_FAILED));
        }
    } catch (...) {
        // Disposed of on both paths, so the sessions are finished with before the counts below, or
        // before roll_back renames the database file.
        sessions.dispose();
        throw;
    }
    sessions.dispose();

    Counts expected = counts(backup / DATABASE);
    if (expected.empty())
        return;
    // The moved register has been marked, and must hold one meta row more than the backup: 5 rows
    // there means exactly 6 here.
    for (auto& [table, count] : expected)
        if (table == "meta")
            ++count;
    const Counts after = counts(client.home().database_path());
    for (const auto& [table, count] : after) {
        const auto it = std::find_if(expected.begin(), expected.end(),
                                     [&name = table](const auto& e) { return e.first == name; });
        // A table the backup lacks is accepted while it is empty. Any other table must have the
        // same count, so rows gained fail as well as rows lost.
        if (it == expected.end() ? count != 0 : it->second != count)
            throw office::OfficeError(std::string(ROWS_FAILED));
    }
    // The loop above sees only tables that exist now. This one catches a table that has vanished,
    // even one that had no rows.
    for (const auto& [table, count] : expected) {
        const bool there = std::any_of(after.begin(), after.end(),
                                       [&name = table](const auto& a) { return a.first == name; });
        if (!there)
            throw office::OfficeError(std::string(ROWS_FAILED));
    }
}

// The failure's own text without its full stop, for adding to.
std::string without_stop(std::string text) {
    // Takes off one stop at most, and leaves empty text as it is.
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

}  // namespace

// symlink_status doesn't follow links, so even a link that points nowhere counts as existing and
// is refused.
void write_stub(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)))
        throw std::system_error(std::make_error_code(std::errc::file_exists), path.string());
    const store::sqlite::DbHandle db = store::sqlite::open(path, store::sqlite::OpenMode::create);
    // is_stub in undo.cpp recognises the stub by these two meta values and by the absence of rows
    // in other tables, so a change here has to be matched there.
    store::sqlite::exec(db.get(),
                        "CREATE TABLE meta (key VARCHAR(64) NOT NULL PRIMARY KEY, value TEXT);"
                        "INSERT INTO meta (key, value) VALUES ('schema_version', '1000');"
                        "INSERT INTO meta (key, value) VALUES ('moved_to', 'clients');");
}

Upgraded run(const fs::path& root, std::optional<std::string> name,
             std::chrono::year_month_day today) {
    return run(root, std::move(name), today, {});
}

Upgraded run(const fs::path& root, std::optional<std::string> name,
             std::chrono::year_month_day today, const StepHook& hook) {
    // An interrupt comes up as an exception at a detail::step call, not between a change and the
    // line that notes it in done.
    core::interrupt::DeferInterrupts deferred;
    const core::Home home(root);
    // Taking the locks makes their files: a folder refused anyway is left
    // as it was.
    std::error_code ec;
    if (!fs::is_directory(home.root(), ec) || office::in_office(home))
        if (std::optional<std::string> problem = refusal(home))
            throw office::OfficeError(*problem);

    // Declared outside the try so that the locks are held until run returns or throws, the
    // roll-back included.
    std::optional<core::HeldLock> app_lock, run_lock;
    try {
        app_lock.emplace(core::hold(home, UPGRADE_HOLDER, APP_LOCK));
        run_lock.emplace(core::hold(home, UPGRADE_HOLDER, RUN_LOCK));
    } catch (const core::Busy&) {
        throw office::OfficeError(std::string(UPGRADE_LOCKED));
    }
    const std::string client_name = name ? checked(*name) : std::string(DEFAULT_NAME);
    // Asked with the locks held, since the folder could have changed before they were taken.
    if (std::optional<std::string> problem = refusal(home))
        throw office::OfficeError(*problem);
    // The values are read while the register is still at the root, and kept in memory for the
    // copy. Only the names go on to the backup and the record.
    const std::vector<Carried> gathered = legacy_values(home);
    std::vector<std::string> names;
    for (const Carried& entry : gathered)
        names.push_back(entry.name);
    // Outside the try: nothing has been moved yet, so a failure here needs no roll-back.
    const fs::path backup_folder = backup(home, today, names, hook);

    Done done;
    done.root = home.root();
    // Four random bytes give an id of eight hex digits, which names both the folder and the
    // keychain scope.
    done.client_id = core::text::to_hex(core::crypto::random_bytes(4));
    done.client_folder = done.root / office::CLIENTS_FOLDER / done.client_id;
    core::logging::shutdown();
    try {
        detail::step(hook, "make the client's folder");
        done.made_clients = fs::create_directory(done.root / office::CLIENTS_FOLDER);
        done.made_client_folder = fs::create_directory(done.client_folder);
        core::make_owner_only(done.client_folder);

        // The names are collected before anything is renamed, because a directory iterator may or
        // may not show changes made while it runs. The clients folder already stands at the root,
        // so STAYS must name it or it would be moved into itself.
        std::vector<std::string> moving;
        for (const fs::directory_entry& entry : fs::directory_iterator(done.root)) {
            const std::string entry_name = entry.path().filename().string();
            if (!stays(entry_name))
                moving.push_back(entry_name);
        }
        std::sort(moving.begin(), moving.end());
        for (const std::string& entry_name : moving) {
            detail::step(hook, "move " + entry_name);
            fs::rename(done.root / entry_name, done.client_folder / entry_name);
            // Added only after the rename succeeded, so roll_back doesn't try to fetch back an
            // entry that never left.
            done.moved.push_back(entry_name);
        }

        detail::step(hook, "mark the database");
        const core::Home client_home(done.client_folder);
        // Has to be read before mark_database, which can create the file and so hide that there
        // was none.
        done.database_made = !fs::exists(client_home.database_path());
        office::mark_database(client_home, done.client_id);
        done.marked = true;

        {
            keychain::ScopeGuard guard(keychain::Scope(done.client_id));
            for (const Carried& entry : gathered) {
                detail::step(hook, "copy " + entry.name);
                done.copied.push_back(entry);
                if (entry.in_parts)
                    keychain::put_long(entry.name, entry.value);
                else
                    keychain::put(entry.name, entry.value);
                // Read back in the form it was written, whole or in parts, so a value the keychain
                // dropped or altered stops the upgrade while the original entry still exists.
                const std::optional<std::string> back =
                    entry.in_parts ? keychain::get_long(entry.name) : keychain::get(entry.name);
                if (!back || !core::crypto::equal_constant_time(*back, entry.value))
                    throw office::OfficeError("The keychain did not keep " + entry.name +
                                              " as it was given, so the upgrade was undone.");
            }
        }

        detail::step(hook, "write the stub");
        done.stub_written = !fs::exists(fs::symlink_status(done.root / DATABASE, ec));
        write_stub(done.root / DATABASE);

        detail::step(hook, "start the office");
        const office::Office office(done.root);
        // Looked up before begin_with runs, so that a lock file which was already there isn't
        // taken for one this upgrade made.
        done.made_office_lock =
            !fs::exists(fs::symlink_status(done.root / office::OFFICE_LOCK, ec));
        const office::Client client = office.begin_with(done.client_id, client_name);
        done.office_written = true;

        detail::step(hook, "write the record");
        const std::string record = record_text(done.client_id, backup_folder, today, names);
        done.record_written = !fs::exists(fs::symlink_status(done.root / RECORD, ec));
        core::write_file_new(done.root / RECORD, record, 0600);

        detail::step(hook, "prove");
        prove(client, backup_folder, done);
        // The last check point: an interrupt met here still undoes the whole upgrade.
        detail::step(hook, "done");
        return {client, backup_folder};
    } catch (const std::exception& error) {
        const std::vector<std::string> stuck = roll_back(done);
        // The bare throw keeps the exception's own type for the caller. Only stuck entries turn it
        // into an OfficeError, so "Disk full." with a and b stuck reads "Disk full; a, b could not
        // be moved back and are in ...".
        if (stuck.empty())
            throw;
        std::string names_stuck;
        for (const std::string& n : stuck)
            names_stuck += (names_stuck.empty() ? "" : ", ") + n;
        throw office::OfficeError(without_stop(error.what()) + "; " + names_stuck +
                                  " could not be moved back and are in " +
                                  done.client_folder.string() + ".");
    }
}

}  // namespace corvane::upgrade
