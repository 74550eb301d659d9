/*
 * Takes an upgraded data folder back to a single register at its root, and clears up the keychain
 * entries an upgrade leaves behind. Both jobs start from the record the upgrade wrote, which names
 * the client, the backup and the entries. undo makes its refusals first, then writes the keychain
 * values back, moves the files and puts the real database over the stub last; a failure in that
 * stretch is reversed from the lists of what was written and moved. Once the database is in place,
 * what remains is tidying, which is not reversed. left_behind and forget_old_entries serve a
 * folder that stays upgraded, where the old entries outside the client's scope can be listed and
 * deleted.
 */
#include "upgrade/undo.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <toml++/toml.h>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "office/office.hpp"
#include "store/connection.hpp"
#include "store/errors.hpp"

namespace corvane::upgrade {

namespace fs = std::filesystem;
namespace keychain = core::keychain;

namespace {

// These names are left out of the ordinary move and of the check for things in the way, because
// the stub at the root is meant to be replaced.
bool is_stub_file(const std::string& name) {
    return std::find(STUB_FILES.begin(), STUB_FILES.end(), name) != STUB_FILES.end();
}

// A file with content, or a folder with such a file at any depth.
bool holds_something(const fs::path& path) {
    std::error_code ec;
    // Links are not followed. A link, or anything else that is neither a folder nor a regular
    // file, counts as content, so undo won't delete it as empty. A folder holding only a file of 0
    // bytes gives false.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (fs::is_directory(status)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(path))
            if (holds_something(entry.path()))
                return true;
        return false;
    }
    if (fs::is_regular_file(status))
        return fs::file_size(path) > 0;
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// The name alone decides whether a value is stored in parts, as the record keeps nothing but
// names. The three helpers here must use the same test, or a value would be looked for in the
// wrong form. They act in whichever keychain scope the caller has set.
std::optional<std::string> read_value(const std::string& name) {
    return name.starts_with("microsoft:") ? keychain::get_long(name) : keychain::get(name);
}

void write_value(const std::string& name, const std::string& value) {
    if (name.starts_with("microsoft:"))
        keychain::put_long(name, value);
    else
        keychain::put(name, value);
}

void delete_value(const std::string& name) {
    if (name.starts_with("microsoft:"))
        keychain::delete_long(name);
    else
        keychain::delete_entry(name);
}

std::string without_stop(std::string text) {
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// Removes the empty folders under `folder` (and it, when empty), and the
// client's run lock; gives what else is there.
void sweep(const fs::path& folder, const fs::path& top, std::vector<fs::path>& left) {
    // `top` stays the same through the recursion, so a file named like the run lock is deleted
    // only directly in the client's folder; deeper down it is reported. A link to a folder is
    // reported too, not entered.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const fs::file_status status = entry.symlink_status(ec);
        if (fs::is_directory(status))
            sweep(entry.path(), top, left);
        else if (folder == top && entry.path().filename() == RUN_LOCK)
            fs::remove(entry.path(), ec);
        else
            left.push_back(entry.path());
    }
    fs::remove(folder, ec);  // only when empty
}

}  // namespace

// `missing` is the caller's sentence for a folder without a record. A record that is there but too
// large, not UTF-8, not TOML or without its two strings gives the "could not be read" sentence
// instead.
Record read_record(const fs::path& root, std::string_view missing) {
    const fs::path path = root / RECORD;
    const std::string unreadable = path.string() + " could not be read, so nothing was changed.";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)))
        throw office::OfficeError(std::string(missing));
    const core::Result<std::string> read = core::read_file_limited(path, 1'000'000);
    if (!read || !core::text::is_valid_utf8(*read))
        throw office::OfficeError(unreadable);
    toml::table data;
    try {
        data = toml::parse(*read, path.string());
    } catch (const toml::parse_error&) {
        throw office::OfficeError(unreadable);
    }
    // as_string gives null both for an absent key and for a value of another type, so one test
    // covers the two.
    const auto* client = data["client"].as_string();
    const auto* backup = data["backup"].as_string();
    if (client == nullptr || backup == nullptr)
        throw office::OfficeError(unreadable);
    Record record{client->get(), fs::path(backup->get()), {}};
    // The entries are optional, and items that aren't strings are skipped: ["a", 3] yields only a.
    if (const toml::array* entries = data["entries"].as_array())
        for (const toml::node& item : *entries)
            if (const auto* name = item.as_string())
                record.entries.push_back(name->get());
    return record;
}

// True only for a regular file with a meta table, no rows in any other table and the two values
// write_stub puts in. One row elsewhere is enough to treat the file as a real register.
bool is_stub(const fs::path& database) {
    std::error_code ec;
    if (!fs::is_regular_file(database, ec))
        return false;
    try {
        const Counts rows = counts(database);
        const bool has_meta =
            std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.first == "meta"; });
        if (!has_meta)
            return false;
        for (const auto& [table, count] : rows)
            if (table != "meta" && count != 0)
                return false;
        const store::SessionFactory file = store::open_sqlite_file(database, true);
        std::optional<std::string> version, moved;
        try {
            store::Session session = file.reading();
            version = store::get_meta(session, "schema_version");
            moved = store::get_meta(session, "moved_to");
        } catch (...) {
            file.dispose();
            throw;
        }
        file.dispose();
        // An absent value is an empty optional, which equals no string, so a database without
        // these keys is not a stub.
        return version == std::to_string(STUB_VERSION) && moved == "clients";
    } catch (const store::DatabaseError&) {
        // A file that can't be read as a database is not a stub either, which makes undo refuse to
        // replace it.
        return false;
    }
}

Undone undo(const fs::path& root) {
    return undo(root, {});
}

Undone undo(const fs::path& root_path, const StepHook& hook) {
    core::interrupt::DeferInterrupts deferred;
    const core::Home root_home(root_path);
    const fs::path& root = root_home.root();
    // The refusals from here to the one for names in the way come before any file or keychain
    // entry of the register is touched.
    const Record record = read_record(root, NOT_UPGRADED);
    const office::Office office(root);
    const office::Client client = office.client(record.client);
    // The root has room for one register only, so undo goes ahead only when the recorded client is
    // the sole one.
    std::vector<std::string> others;
    for (const office::Client& c : office.clients())
        if (c.id() != client.id())
            others.push_back(c.name());
    if (!others.empty())
        throw office::OfficeError("This office also holds " + joined(others) +
                                  ", added since the upgrade. Undoing it would leave their "
                                  "registers where no version can open them, so nothing was "
                                  "changed.");
    const fs::path root_database = root / DATABASE;
    std::error_code ec;
    // The last rename puts the register over this path, so anything but the stub would be lost. No
    // file here at all is accepted.
    if (fs::exists(fs::symlink_status(root_database, ec)) && !is_stub(root_database))
        throw office::OfficeError(root_database.string() +
                                  " is not the stub the upgrade left, so nothing was moved.");

    const core::Home& client_home = client.home();
    const fs::path folder = client_home.root();
    // The client's folder has a run lock of its own, so work in that client is kept out as well as
    // work at the root. When a later lock is busy, those already taken are given up as the
    // function is left.
    std::optional<core::HeldLock> app_lock, run_lock, client_lock;
    try {
        app_lock.emplace(core::hold(root_home, UNDO_HOLDER, APP_LOCK));
        run_lock.emplace(core::hold(root_home, UNDO_HOLDER, RUN_LOCK));
        client_lock.emplace(core::hold(client_home, UNDO_HOLDER, RUN_LOCK));
    } catch (const core::Busy&) {
        throw office::OfficeError(std::string(UNDO_LOCKED));
    }

    // Listed with the locks held, and before any rename, so the checks and the move below work
    // from the same names.
    std::vector<std::string> moving;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The locks stay where they are: the window's sits at the root.
        if (name != RUN_LOCK && name != APP_LOCK)
            moving.push_back(name);
    }
    std::sort(moving.begin(), moving.end());

    std::vector<std::string> in_the_way;
    for (const std::string& name : moving)
        if (!is_stub_file(name) && fs::exists(fs::symlink_status(root / name, ec)) &&
            holds_something(root / name))
            in_the_way.push_back(name);
    if (!in_the_way.empty()) {
        const bool one = in_the_way.size() == 1;
        throw office::OfficeError(joined(in_the_way) + " " + (one ? "is" : "are") +
                                  " beside the office and not empty, where undo has to put the "
                                  "register's own. Move " +
                                  (one ? "it" : "them") +
                                  " somewhere else, then undo again. "
                                  "Nothing was changed.");
    }
    // Reached only when what stands at these names holds nothing, such as a folder of empty
    // folders. It is cleared so that the renames find the place free.
    for (const std::string& name : moving)
        if (!is_stub_file(name))
            fs::remove_all(root / name, ec);

    core::logging::shutdown();
    // Read from the client's scope as they are now, so a value changed since the upgrade goes back
    // in its present form.
    const std::vector<Carried> values =
        keychain::scoped(client.scope(), [&] { return values_now(client_home); });

    // Moving back.
    std::vector<std::pair<std::string, std::optional<std::string>>> found;
    std::vector<std::string> written;
    std::vector<std::string> moved;
    try {
        keychain::ScopeGuard none(keychain::Scope{});
        for (const Carried& entry : values)
            found.emplace_back(entry.name, read_value(entry.name));
        for (const Carried& entry : values) {
            detail::step(hook, "write back " + entry.name);
            // Noted before the write, so that one which fails half way is put right as well.
            written.push_back(entry.name);
            write_value(entry.name, entry.value);
        }
        // Only the database file itself is carried to the root, so anything still in its
        // write-ahead log has to be in that file first. Leaving that mode makes SQLite fold the
        // log in and remove it.
        detail::step(hook, "fold the journal");
        if (fs::exists(client_home.database_path())) {
            const store::SessionFactory file = store::open_sqlite_file(client_home.database_path());
            std::string mode;
            try {
                mode = store::set_journal_mode(file, "delete");
            } catch (...) {
                file.dispose();
                throw;
            }
            file.dispose();
            // SQLite answers with the mode in force, so a change that didn't take shows up as
            // another name here.
            if (mode != "delete")
                throw office::OfficeError(std::string(JOURNAL_NOT_FOLDED));
        }
        for (const std::string& name : moving) {
            if (is_stub_file(name))
                continue;
            detail::step(hook, "move " + name);
            fs::rename(folder / name, root / name);
            moved.push_back(name);
        }
        detail::step(hook, "drop the stub's journal");
        // A log left from the stub would sit beside the real database under the name SQLite looks
        // for. remove accepts a file that isn't there, and throws on a real error.
        fs::remove(root / "corvane.db-wal");
        fs::remove(root / "corvane.db-shm");
        detail::step(hook, "replace the stub");
        // The last change in the try: if this rename fails, the database is still in the client's
        // folder, so the handler below has no database to move back.
        if (fs::exists(client_home.database_path()))
            fs::rename(client_home.database_path(), root_database);
    } catch (const std::exception& error) {
        // Kept so that an interrupt can pass on as itself once everything is back; other failures
        // are reworded.
        const bool interrupted =
            dynamic_cast<const core::interrupt::Interrupted*>(&error) != nullptr;
        std::vector<std::string> noted;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            fs::rename(root / *it, folder / *it, ec);
            if (ec)
                noted.push_back(*it);
        }
        {
            // The guard in the try ended when the exception left it, so the scope has to be set
            // again before the entries are restored.
            keychain::ScopeGuard none(keychain::Scope{});
            for (auto it = written.rbegin(); it != written.rend(); ++it) {
                const auto was = std::find_if(found.begin(), found.end(),
                                              [&](const auto& f) { return f.first == *it; });
                try {
                    // An entry that had the value "old" gets it again; one that had none is
                    // deleted, so undo leaves no new entry behind.
                    if (was != found.end() && was->second)
                        write_value(*it, *was->second);
                    else
                        delete_value(*it);
                } catch (const std::exception&) {
                    noted.push_back("the keychain entry " + *it);
                }
            }
        }
        // `noted` holds the files and entries that could not be restored. If there are any, even
        // an interrupt becomes an OfficeError, so that the caller learns what is out of place and
        // where the backup is.
        if (noted.empty()) {
            if (interrupted)
                throw;
            throw office::OfficeError("The undo could not finish (" + without_stop(error.what()) +
                                      "), so the office was put back as it was.");
        }
        throw office::OfficeError("The undo stopped part way (" + without_stop(error.what()) +
                                  "), and " + joined(noted) +
                                  " could not be put back. Restore the folder from the upgrade's "
                                  "backup at " +
                                  record.backup.string() + ".");
    }

    // The register is back at the root and usable there.
    fs::remove(office.path());
    // The mark belongs to a register inside an office, so it comes off now that the database
    // stands alone at the root.
    if (fs::exists(root_database))
        delete_owner_mark(root_database);
    {
        // The values were written outside this scope before the move, so the client's copies can
        // go.
        keychain::ScopeGuard scope(client.scope());
        for (const std::string& name : written) {
            try {
                delete_value(name);
            } catch (const keychain::KeychainError&) {
                // A copy under the client's prefix harms nothing.
            }
        }
    }
    // Released before sweep removes the client's lock file, since some platforms refuse to delete
    // a file that is still open. They go in the reverse of the order they were taken.
    client_lock.reset();
    run_lock.reset();
    app_lock.reset();

    Undone done{root, record.backup, written, {}};
    std::sort(done.entries.begin(), done.entries.end());
    fs::remove(root / office::OFFICE_LOCK, ec);
    // Removed only after the client's id, the backup path and the entries have been taken from it.
    // Without it, a second undo stops with the NOT_UPGRADED sentence.
    fs::remove(root / RECORD);
    // Only the client's lock and empty folders go: anything else there was
    // written during the undo, and is kept and named.
    sweep(folder, folder, done.left);
    // Fails without harm when the client's folder was kept because of something left in it.
    fs::remove(root / office::CLIENTS_FOLDER, ec);
    return done;
}

// The upgrade copies keychain entries and leaves the originals, so this gives the recorded names
// that still have a value outside any client's scope. It reads only, and keeps the record's order.
std::vector<std::string> left_behind(const fs::path& root) {
    const Record record = read_record(core::Home(root).root(), NOT_MADE_BY_UPGRADE);
    keychain::ScopeGuard none(keychain::Scope{});
    std::vector<std::string> left;
    for (const std::string& name : record.entries)
        if (read_value(name))
            left.push_back(name);
    return left;
}

Forgotten forget_old_entries(const fs::path& root) {
    const std::vector<std::string> left = left_behind(root);
    const Record record = read_record(core::Home(root).root(), NOT_MADE_BY_UPGRADE);
    const office::Client client = office::Office(root).client(record.client);
    Forgotten forgotten;
    for (const std::string& name : left) {
        // An old entry is deleted only if the client has a value of its own under that name;
        // otherwise the old one may be the last and is kept. With a and b left and only a found
        // for the client, a is deleted and b is reported as kept.
        const bool copy =
            keychain::scoped(client.scope(), [&] { return read_value(name).has_value(); });
        if (copy) {
            keychain::scoped(keychain::Scope{}, [&] { delete_value(name); });
            forgotten.deleted.push_back(name);
        } else {
            forgotten.kept.push_back(name);
        }
    }
    return forgotten;
}

}  // namespace corvane::upgrade
