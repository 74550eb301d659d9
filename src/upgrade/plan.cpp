/*
 * Answers whether a lone data folder can become an office, gathers the keychain entries to carry,
 * and makes a checked backup beside the folder. A plan picks the backup path first, then runs the
 * refusal tests, and asks the credential store only when none of them objects. The backup then
 * copies plain files, the database and a manifest in that order, syncs them, and compares the
 * copied database with the live one before its path is returned. Database handles are opened for
 * one question each and disposed on success and failure alike. Apart from the deletion of the
 * owner mark, the register is opened read-only here.
 */
#include "upgrade/plan.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"
#include "office/office.hpp"
#include "parser/passwords.hpp"
#include "quilden/audit.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "store/errors.hpp"
#include "store/sheets.hpp"

namespace corvane::upgrade {

namespace fs = std::filesystem;
namespace keychain = core::keychain;

namespace {

constexpr std::uintmax_t MIB = 1'048'576;

// Looks at the bare name, so the rule is the same at any depth. The length test keeps the
// subtraction from wrapping below zero: "run.lock" has 8 characters and is compared from position
// 3, while "a.db" with 4 is never compared.
bool left_out_of_backup(const fs::path& name) {
    const std::string n = name.string();
    if (std::find(STUB_FILES.begin(), STUB_FILES.end(), n) != STUB_FILES.end())
        return true;
    return n.size() >= 5 && n.compare(n.size() - 5, 5, ".lock") == 0;
}

// The owner mark of the folder's database file, read without changing it.
std::optional<std::string> owner_mark(const core::Home& home) {
    std::error_code ec;
    if (!fs::exists(home.database_path(), ec))
        return std::nullopt;
    const store::SessionFactory file = store::open_sqlite_file(home.database_path(), true);
    std::optional<std::string> mark;
    try {
        // The table list is asked first, so a database without a "meta" table gives no mark
        // instead of a failed query.
        const std::vector<std::string> tables = store::existing_tables(file);
        if (std::find(tables.begin(), tables.end(), "meta") != tables.end()) {
            store::Session session = file.reading();
            mark = store::get_meta(session, office::CLIENT_ID_META);
        }
    } catch (...) {
        file.dispose();
        throw;
    }
    file.dispose();
    return mark;
}

// The scopes of the saved PDF passwords, in row order, from the database
// the settings name; none when it has no such table.
std::vector<std::string> saved_scopes(const core::AppConfig& config, const core::Home& home) {
    std::optional<store::SessionFactory> sessions;
    std::error_code ec;
    // An empty URL means the built-in file, which may not exist yet and then has no scopes. Any
    // other URL is opened through the engine, so this function also works for a register on a
    // server.
    if (config.database.url.empty()) {
        if (!fs::exists(home.database_path(), ec))
            return {};
        sessions = store::open_sqlite_file(home.database_path(), true);
    } else {
        sessions = store::SessionFactory(
            store::make_engine(store::database_url(config, home), &config.database, &home));
    }
    std::vector<std::string> scopes;
    try {
        const std::vector<std::string> tables = store::existing_tables(*sessions);
        if (std::find(tables.begin(), tables.end(), "saved_passwords") != tables.end()) {
            store::Session session = sessions->reading();
            for (const store::Row& row :
                 session.query("SELECT {scope} FROM {saved_passwords} ORDER BY {id}"))
                scopes.push_back(row.get<std::string>(0));
        }
    } catch (...) {
        sessions->dispose();
        throw;
    }
    sessions->dispose();
    return scopes;
}

// With O_NOFOLLOW a link at the end of the path makes the open fail instead of syncing whatever it
// points to, and O_DIRECTORY does the same for a non-folder where a folder is expected.
void sync_path(const fs::path& path, bool folder) {
    core::FileDescriptor fd =
        core::open_file(path, (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW);
    if (::fsync(fd.get()) != 0)
        throw std::system_error(errno, std::generic_category(), "fsync " + path.string());
}

// Copies the tree of `from` into the existing folder `to`, leaving out the
// database and lock files at every level; links are copied as links.
void copy_tree(const fs::path& from, const fs::path& to, const StepHook& hook) {
    // Directory iteration has no fixed order. Sorting the names first makes the hook see the steps
    // in the same order on every run over the same tree.
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(from))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    for (const fs::path& name : names) {
        const fs::path source = from / name;
        // The status is that of the entry itself, so a link to a folder is not entered and falls
        // through to the link copy below.
        const fs::file_status status = fs::symlink_status(source);
        if (fs::is_directory(status)) {
            // Passing the source as second argument gives the new folder the source folder's
            // attributes. Folders are handled before the name test, so a folder called "old.lock"
            // is still copied.
            fs::create_directory(to / name, source);
            copy_tree(source, to / name, hook);
            continue;
        }
        if (left_out_of_backup(name))
            continue;
        detail::step(hook, "copy " + source.string());
        if (fs::is_symlink(status))
            fs::copy_symlink(source, to / name);
        else if (fs::is_regular_file(status))
            fs::copy_file(source, to / name);
        // Sockets and pipes hold nothing to keep.
    }
}

// Works from the leaves up: a folder is synced after everything in it. Links are not opened, since
// their own entry is part of the folder that holds them.
void sync_tree(const fs::path& folder) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::file_status status = entry.symlink_status();
        if (fs::is_directory(status))
            sync_tree(entry.path());
        else if (fs::is_regular_file(status))
            sync_path(entry.path(), false);
    }
    sync_path(folder, true);
}

// SQLite answers a single row "ok" when it finds nothing wrong. Otherwise the first row describes
// a problem, and that text goes into the refusal.
std::string quick_check(const fs::path& database) {
    const store::SessionFactory file = store::open_sqlite_file(database, true);
    std::string answer;
    try {
        store::Session session = file.reading();
        const store::Rows rows = session.query("PRAGMA quick_check");
        answer = rows.empty() ? std::string("no answer") : rows.front().get<std::string>(0);
    } catch (...) {
        file.dispose();
        throw;
    }
    file.dispose();
    return answer;
}

// Takes the message of the code alone, for example "No space left on device", because what() would
// put the operation and paths in front of it.
std::string reason_of(const std::system_error& error) {
    return error.code().message();
}

}  // namespace

namespace detail {

void step(const StepHook& hook, std::string_view name) {
    // Calling an empty std::function throws, so the hook is tested first. The interrupt check runs
    // with or without a hook.
    if (hook)
        hook(name);
    core::interrupt::check();
}

std::string backup_failed(std::string_view reason) {
    return "The backup could not be made (" + std::string(reason) + "). " +
           std::string(BACKUP_ADVICE);
}

std::uintmax_t folder_size(const fs::path& folder) {
    std::uintmax_t total = 0;
    // The iterator never follows links by default, so a link to a large
    // folder, or a loop, counts only as the link.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied),
         end;
         it != end; ++it) {
        std::error_code ec;
        if (it->symlink_status(ec).type() == fs::file_type::regular) {
            // On failure file_size returns the largest value of its type, which would wrap the
            // total, so the size is added only when no error was set. An entry that cannot be
            // examined counts as nothing.
            const std::uintmax_t size = it->file_size(ec);
            if (!ec)
                total += size;
        }
    }
    return total;
}

}  // namespace detail

std::optional<std::string> refusal(const core::Home& home) {
    const fs::path& root = home.root();
    std::error_code ec;
    if (fs::exists(root / office::OFFICE_FILE, ec))
        return std::string(HOLDS_CLIENTS);
    if (office::in_office(home))
        return std::string(IS_A_CLIENT);
    if (!fs::is_directory(root, ec))
        return "There is no data folder at " + root.string() + ".";
    const core::AppConfig config = core::config::load(home.config_path());
    if (!config.database.url.empty())
        return std::string(ON_A_SERVER);
    // The test is whether a mark is present, not what it says, so an empty mark also counts as
    // owned. It comes after the settings test because it looks only at the built-in database file.
    if (owner_mark(home))
        return std::string(ALREADY_OWNED);
    // Database files are included although the tree copy skips them, since the database is copied
    // separately. A folder of 104,857,600 bytes needs 157,286,400, which the message shows as 150
    // MB.
    const std::uintmax_t needed = detail::folder_size(root) + SPARE_BYTES;
    // Free space is asked of the parent folder because that is where the backup is created.
    const std::uintmax_t free_bytes = fs::space(root.parent_path()).available;
    if (free_bytes < needed)
        return "The upgrade backs everything up first, which needs " +
               std::to_string(needed / MIB) + " MB free beside " + root.string() +
               ", and there is " + std::to_string(free_bytes / MIB) +
               " MB. Free some space, then try again.";
    return std::nullopt;
}

std::vector<Carried> values_now(const core::Home& home) {
    const core::AppConfig config = core::config::load(home.config_path());
    // The register key must stay first in this list: the audit head lookup further down finds it
    // by looking at the front of what was kept.
    std::vector<std::string> names{std::string(quilden::KEY_NAME),
                                   keychain::database_password_key(),
                                   std::string(store::sheets::TOKEN_KEY)};
    for (const core::InboxConfig& inbox : config.inboxes) {
        names.push_back(keychain::imap_password_key(inbox.name));
        names.push_back(keychain::microsoft_token_key(inbox.name));
    }
    for (const std::string& scope : saved_scopes(config, home))
        names.push_back(std::string(parser::passwords::KEYCHAIN_PREFIX) + scope);

    std::vector<Carried> kept;
    std::set<std::string> seen;
    for (const std::string& name : names) {
        // A name gathered twice, such as a scope saved in two rows, is looked up and carried once,
        // at its first position.
        if (!seen.insert(name).second)
            continue;
        // The prefix decides how the value is read, and the flag records that choice, so whoever
        // writes the entry back can use the matching form.
        const bool in_parts = name.starts_with("microsoft:");
        const std::optional<std::string> value =
            in_parts ? keychain::get_long(name) : keychain::get(name);
        if (value)
            kept.push_back({name, *value, in_parts});
    }
    // The audit head's name is derived from the register key, so it can only be looked up once
    // that key is in hand. A key that does not decode or has the wrong length gives no head entry
    // and no error.
    if (!kept.empty() && kept.front().name == quilden::KEY_NAME) {
        const std::optional<std::string> key = core::base64::decode(kept.front().value);
        if (key && key->size() == quilden::KEY_BYTES) {
            const std::string head = quilden::head_name(quilden::Seal(*key));
            if (seen.insert(head).second) {
                if (const std::optional<std::string> value = keychain::get(head))
                    kept.push_back({head, *value, false});
            }
        }
    }
    return kept;
}

std::vector<Carried> legacy_values(const core::Home& home) {
    return keychain::scoped(keychain::Scope(), [&] { return values_now(home); });
}

std::string checked(std::string_view name) {
    // Runs are collapsed before the cut so that extra spaces do not use up the length, and
    // trimming comes last because the cut can end on a space. With a limit of 5, "Shop  one"
    // becomes "Shop one", then "Shop ", then "Shop".
    const std::string cut = core::text::trim(
        core::text::cut(core::text::collapse_whitespace(name), office::NAME_LENGTH));
    return cut.empty() ? std::string(DEFAULT_NAME) : cut;
}

fs::path backup_path(const core::Home& home, std::chrono::year_month_day today) {
    const fs::path& root = home.root();
    const std::string base =
        root.filename().string() + " backup before clients " + core::iso_date(today);
    fs::path candidate = root.parent_path() / base;
    std::error_code ec;
    // The link itself is examined, so even a link pointing nowhere makes the name taken. This only
    // picks a name and reserves nothing.
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = root.parent_path() / (base + " " + std::to_string(n));
    return candidate;
}

Plan plan(const fs::path& root, std::chrono::year_month_day today) {
    const core::Home home(root);
    Plan result;
    result.root = home.root();
    result.name = DEFAULT_NAME;
    result.backup = backup_path(home, today);
    result.problem = refusal(home);
    // Only names are kept in the plan; the values read along the way are dropped.
    if (!result.problem) {
        for (const Carried& entry : legacy_values(home))
            result.entries.push_back(entry.name);
        std::sort(result.entries.begin(), result.entries.end());
    }
    return result;
}

fs::path backup(const core::Home& home, std::chrono::year_month_day today,
                const std::vector<std::string>& entry_names, const StepHook& hook) {
    // The path is picked afresh, so it can differ from the one in an earlier plan if the day has
    // changed or that name has been taken since.
    fs::path target = backup_path(home, today);
    std::error_code ec;
    // For a folder that already exists, create_directory returns false without an error, so both
    // are tested. This stands outside the try block on purpose: the handlers there remove the
    // target, which must be a folder this call created.
    if (!fs::create_directory(target, ec) || ec)
        throw office::OfficeError(
            detail::backup_failed(ec ? ec.message() : std::string("the folder already exists")));
    try {
        // The backup holds what the data folder holds: no one may read it
        // whom the data folder keeps out.
        const fs::perms kept = fs::status(home.root()).permissions();
        // The permissions are set while the folder is still empty, so no copied file is ever
        // inside it under wider ones.
        fs::permissions(target, kept);
        copy_tree(home.root(), target, hook);
        const bool has_database = fs::exists(home.database_path());
        if (has_database) {
            detail::step(hook, "copy the database");
            const store::SessionFactory live = store::open_sqlite_file(home.database_path(), true);
            try {
                store::backup(live, target / DATABASE);
            } catch (...) {
                live.dispose();
                throw;
            }
            live.dispose();
            // The copy gets the live file's permissions, limited for group and others to what the
            // data folder itself allows. A 0644 database in a 0700 folder becomes 0600; in a 0750
            // folder it becomes 0640.
            fs::permissions(target / DATABASE, fs::status(home.database_path()).permissions() &
                                                   (fs::perms::owner_all | kept));
        }
        std::vector<std::string> names = entry_names;
        std::sort(names.begin(), names.end());
        std::string manifest = std::string(MANIFEST_HEADER) + "\n";
        for (const std::string& name : names)
            manifest += name + "\n";
        detail::step(hook, "write the manifest");
        core::write_file_new(target / MANIFEST, manifest, 0600);

        // Nothing moves until the copy is on the disk and reads back whole.
        detail::step(hook, "sync the backup");
        sync_tree(target);
        // The parent is synced as well, since the backup folder's own name is an entry there and
        // could otherwise be lost in a crash.
        sync_path(target.parent_path(), true);
        if (has_database) {
            detail::step(hook, "check the backup");
            const std::string answer = quick_check(target / DATABASE);
            if (answer != "ok")
                throw office::OfficeError(
                    detail::backup_failed("its copy of the database did not check: " + answer));
            // Table names, their order and row counts must all match. The live database is counted
            // now, not when it was copied, so rows added or removed in between also refuse the
            // backup; callers need the register to be quiet.
            if (counts(target / DATABASE) != counts(home.database_path()))
                throw office::OfficeError(detail::backup_failed(
                    "its copy of the database does not hold the same rows as the register"));
        }
    } catch (const office::OfficeError&) {
        fs::remove_all(target, ec);
        throw;
    } catch (const core::interrupt::Interrupted&) {
        fs::remove_all(target, ec);
        throw;
    } catch (const std::system_error& error) {
        fs::remove_all(target, ec);
        throw office::OfficeError(detail::backup_failed(reason_of(error)));
    } catch (const std::exception& error) {
        fs::remove_all(target, ec);
        throw office::OfficeError(detail::backup_failed(error.what()));
    }
    return target;
}

Counts counts(const fs::path& database) {
    std::error_code ec;
    if (!fs::exists(database, ec))
        return {};
    const store::SessionFactory file = store::open_sqlite_file(database, true);
    Counts result;
    try {
        const std::vector<std::string> existing = store::existing_tables(file);
        store::Session session = file.reading();
        // Only the program's own names go into the queries.
        for (const std::string& table : store::table_names()) {
            // Tables the file lacks are left out rather than counted as zero, so a table missing
            // from one of two files makes their results unequal.
            if (std::find(existing.begin(), existing.end(), table) != existing.end())
                result.emplace_back(table, store::count_rows(session, table));
        }
    } catch (...) {
        file.dispose();
        throw;
    }
    file.dispose();
    return result;
}

void delete_owner_mark(const fs::path& database) {
    // Opened without the read-only flag, and the session comes from file() rather than reading(),
    // because this one writes. The deletion takes effect with the commit.
    const store::SessionFactory file = store::open_sqlite_file(database);
    try {
        store::Session session = file();
        store::delete_meta(session, office::CLIENT_ID_META);
        session.commit();
    } catch (...) {
        file.dispose();
        throw;
    }
    file.dispose();
}

namespace {

// The holder's text of a lock file held right now for the upgrade or its
// undo. The holder writes its line while it holds the lock; a crashed
// holder's line stays, so the lock itself is asked too: a shared lock that
// cannot be had means an exclusive one is held.
std::optional<std::string> held_for_upgrade(const fs::path& lock_file) {
    const core::Result<std::string> read =
        core::read_file_limited(lock_file, core::HOLDER_READ_LIMIT);
    if (!read)
        return std::nullopt;
    std::string text = core::text::trim(*read);
    // A lock held for any other purpose gives no answer here, even if it is held right now.
    if (!text.starts_with(UPGRADE_HOLDER) && !text.starts_with(UNDO_HOLDER))
        return std::nullopt;
    core::FileDescriptor fd;
    try {
        fd = core::open_file(lock_file, O_RDONLY);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // LOCK_NB makes this return at once. Success means no exclusive holder exists, so the text is
    // a leftover and the shared lock is given back immediately. Any failure of the call counts as
    // held.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> under_way(const core::Home& home) {
    if (std::optional<std::string> text = held_for_upgrade(home.root() / RUN_LOCK))
        return text;
    // A client's folder lies two levels below its office: for /data/clients/one the lock looked at
    // is the one in /data. The folder's own lock is tried first, and its text wins if both are
    // held.
    if (office::in_office(home))
        return held_for_upgrade(home.root().parent_path().parent_path() / RUN_LOCK);
    return std::nullopt;
}

}  // namespace corvane::upgrade
