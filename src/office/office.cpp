/*
 * Keeps the list of clients in one TOML file and carries a new client from its name to a working
 * data folder. Questions parse the whole file into a Listing and turn its entries into Client
 * values without a lock. Changes take the office lock, parse the file, alter the Listing in memory
 * and write it back, so one change cannot overwrite another. Adding a client also uses the
 * database and key functions at the end: the folder, the database mark and the register key come
 * first, the listing last. Keychain work there runs under a scope guard, because the register key
 * has the same entry name for each client.
 */
#include "office/office.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "core/tomlread.hpp"
#include "core/tomlwrite.hpp"
#include "store/connection.hpp"

namespace fs = std::filesystem;

namespace corvane::office {

using core::AtomicFile;
using core::Busy;
using core::HeldLock;
using core::Home;
using core::read_file_limited;
using core::Result;
using core::waiting;
namespace config = core::config;
namespace crypto = core::crypto;
namespace keychain = core::keychain;
namespace text = core::text;
namespace tomlwrite = core::tomlwrite;

namespace {

// One client as the office file lists it. The date takes no part in any lookup here, but it is
// carried along so that rewriting the file for another change keeps it.
struct Entry {
    std::string id;
    std::string name;
    std::chrono::year_month_day added;
};

// The office file in memory, with clients in file order. The active id may be empty or name no
// listed client: parsing accepts both, and Office::active() falls back to the first client.
struct Listing {
    std::string active;
    std::vector<Entry> clients;
};

// The only place a client's folder is named: the id is checked first.
Home client_home(const fs::path& root, std::string_view id) {
    if (!is_client_id(id))
        throw std::invalid_argument("a client id is 8 lowercase hexadecimal digits");
    return Home(root / CLIENTS_FOLDER / std::string(id));
}

// Both limits apply to the cleaned name, which is also what gets stored. A name of 60 characters
// passes and one of 61 is refused.
std::string checked_name(std::string_view name) {
    std::string cleaned = text::clean_name(name);
    if (cleaned.empty())
        throw OfficeError(NO_NAME);
    if (text::length(cleaned) > NAME_LENGTH)
        throw OfficeError(fmt::format("A client's name can be up to {} characters.", NAME_LENGTH));
    return cleaned;
}

// The office file as read now. With `missing_ok`, no file reads as an
// office with no clients and no active id.
Listing parse_listing(const fs::path& path, bool missing_ok = false) {
    const std::string where = path.string();
    Result<std::string> read = read_file_limited(path, UINT64_MAX);
    // Only a missing file may count as an empty office. Any other read failure goes on to the
    // throw below; otherwise add() could take an unreadable list for an empty one and write over
    // it.
    if (!read && read.error().code == std::errc::no_such_file_or_directory) {
        if (missing_ok)
            return Listing{};
        throw OfficeError(NOT_AN_OFFICE);
    }
    const std::string bytes =
        core::value_or_throw<OfficeError>(std::move(read), where + " could not be read: ");
    if (!text::is_valid_utf8(bytes))
        throw OfficeError(where + " could not be read: it is not UTF-8 text");

    toml::table data;
    try {
        data = toml::parse(bytes, where);
    } catch (const toml::parse_error& e) {
        throw OfficeError(where + " could not be read: " + core::tomlread::error_text(e));
    }

    Listing listing;
    // A missing active id, or one that is not a string, leaves the field empty and is not an
    // error.
    if (const auto* active = data["active"].as_string())
        listing.active = active->get();

    const toml::node* clients = data.get("clients");
    if (clients == nullptr)
        return listing;
    const toml::array* list = clients->as_array();
    // An empty array is let through separately because is_array_of_tables() is false for it. Once
    // this check has passed, as_table() in the loop cannot give null.
    if (list == nullptr || (!list->empty() && !list->is_array_of_tables()))
        throw OfficeError(where + " holds a list of clients this program never writes.");

    for (const toml::node& item : *list) {
        const toml::table& table = *item.as_table();
        const auto* id = table["id"].as_string();
        if (id == nullptr || !is_client_id(id->get()))
            throw OfficeError(where + " names a client with an id this program never makes.");
        const auto* name = table["name"].as_string();
        const auto* added = table["added"].as_date();
        if (name == nullptr || added == nullptr)
            throw OfficeError(where + " has a client with no name or no date.");
        const toml::date& day = added->get();
        const std::chrono::year_month_day date =
            std::chrono::year{day.year} / std::chrono::month{day.month} / std::chrono::day{day.day};
        // A day the TOML writer cannot write back (year 0) would make every
        // later change fail with the writer's error, not a sentence.
        if (day.year < 1 || !date.ok())
            throw OfficeError(where + " has a client with no name or no date.");
        listing.clients.push_back({id->get(), name->get(), date});
    }
    // The file is read afresh for every question, so this stays linear.
    std::unordered_set<std::string_view> seen;
    // The set holds views of the ids inside listing.clients, so that vector must not grow or
    // change while the set is in use.
    seen.reserve(listing.clients.size());
    for (const Entry& entry : listing.clients) {
        if (!seen.insert(entry.id).second)
            throw OfficeError(where + " lists the same client twice.");
    }
    return listing;
}

// The active id is written even when empty, while an empty list of clients is left out altogether;
// parse_listing reads a missing list back as no clients.
std::string office_text(const Listing& listing) {
    tomlwrite::Table doc;
    doc.set("active", listing.active);
    tomlwrite::List clients;
    for (const Entry& entry : listing.clients)
        clients.push_back(
            tomlwrite::Table{{"id", entry.id}, {"name", entry.name}, {"added", entry.added}});
    if (!clients.empty())
        doc.set("clients", std::move(clients));
    return tomlwrite::dumps(doc, OFFICE_HEADER);
}

void write_listing(const fs::path& root, const Listing& listing) {
    // The whole text exists before any file is touched.
    const std::string text = office_text(listing);
    fs::create_directories(root);

    // Nothing throws once the new file is in place: a caller clearing up
    // after a failure would undo what the office file now lists.
    AtomicFile file(root / OFFICE_FILE, AtomicFile::Exclusive{".office-", 6, ".tmp"});
    file.write(text);
    file.commit();
}

// The office lock for one change, released when the result goes.
HeldLock lock_office(const fs::path& root) {
    try {
        // Only a lock that stays busy becomes an OfficeError sentence. Other failures pass through
        // as they are.
        return waiting(root / OFFICE_LOCK, std::chrono::seconds(CHANGE_WAIT_SECONDS));
    } catch (const Busy&) {
        throw OfficeError(LOCK_HELD);
    }
}

// Another client (any id but `except`) whose name compares equal.
void refuse_taken_name(const Listing& listing, const std::string& cleaned,
                       std::optional<std::string_view> except) {
    // Names are compared by key and not by spelling, so "ACME" is refused beside "Acme". rename()
    // passes its own id as the exception, which lets a client change just the letter case of its
    // name.
    const std::string key = name_key(cleaned);
    for (const Entry& entry : listing.clients) {
        if (except && entry.id == *except)
            continue;
        if (name_key(entry.name) == key)
            throw OfficeError("There is already a client called " + cleaned +
                              ". Give this one a different name.");
    }
}

// The pointer leads into listing.clients: adding a client or destroying the listing makes it
// invalid. Null means that the id is not listed.
const Entry* listed(const Listing& listing, std::string_view client_id) {
    for (const Entry& entry : listing.clients) {
        if (entry.id == client_id)
            return &entry;
    }
    return nullptr;
}

// Every file and folder under `root`, deepest first, then `root` itself;
// each failure to remove is passed over.
void remove_tree(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    // Paths are gathered before anything is removed, so the walk does not run over a tree that is
    // changing. Links to folders are not entered, so only the link goes and not what it points to.
    // An error ends the walk, and what was found by then is still removed.
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec))
        found.push_back(it->path());
    // A folder can be removed only when it is empty. Sorting by number of path parts puts a/b/c
    // before a/b, and a/b before a.
    std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const fs::path& path : found) {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    std::error_code ignored;
    fs::remove(root, ignored);
}

}  // namespace

// With only these characters allowed, an id holds no slash or dot and is always a single plain
// folder name. "0a1b2c3d" passes; "0A1B2C3D" does not.
bool is_client_id(std::string_view text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string name_key(std::string_view name) {
    return text::case_fold(text::clean_name(name));
}

// For /data/clients/0a1b2c3d this looks for /data/office.toml. Neither the folder's own name nor
// the list inside the file is checked, and a lookup that fails counts as not in an office.
bool in_office(const Home& home) {
    const fs::path parent = home.root().parent_path();
    if (parent.filename() != CLIENTS_FOLDER)
        return false;
    std::error_code ec;
    return fs::exists(parent.parent_path() / OFFICE_FILE, ec);
}

Client Client::single_folder(const Home& home) {
    if (in_office(home))
        throw OfficeError(home.root().string() +
                          " is a client's folder inside an office, so it is opened as that "
                          "client, not on its own.");
    return Client(std::nullopt, "", home);
}

Office::Office(const fs::path& root) : m_root(Home(root).root()) {}

bool Office::exists() const {
    std::error_code ec;
    return fs::exists(path(), ec);
}

// parse_listing has already refused malformed ids, so client_home does not throw its
// invalid_argument here.
std::vector<Client> Office::clients() const {
    const Listing listing = parse_listing(path());
    std::vector<Client> out;
    out.reserve(listing.clients.size());
    for (const Entry& entry : listing.clients)
        out.push_back(Client(entry.id, entry.name, client_home(m_root, entry.id)));
    return out;
}

// clients() gives a temporary vector that lives until the loop ends, so the match can be moved out
// of it instead of copied.
Client Office::client(std::string_view client_id) const {
    for (Client& c : clients()) {
        if (c.id() == client_id)
            return std::move(c);
    }
    throw OfficeError(NOT_LISTED);
}

Client Office::find(std::string_view name) const {
    // The cleaned name is kept apart from its key because the refusal shows it in the letter case
    // the caller gave.
    const std::string cleaned = text::clean_name(name);
    const std::string key = text::case_fold(cleaned);
    for (Client& c : clients()) {
        if (name_key(c.name()) == key)
            return std::move(c);
    }
    throw OfficeError("There is no client called " + (cleaned.empty() ? "that" : cleaned) +
                      ". 'corvane clients list' names them.");
}

Client Office::active() const {
    const Listing listing = parse_listing(path());
    if (listing.clients.empty())
        throw OfficeError(NO_CLIENTS);
    // The active id and the list come from the same read, so they belong together even if another
    // process changes the file meanwhile. The fallback to the first client is not written back.
    const Entry* chosen = listed(listing, listing.active);
    if (chosen == nullptr)
        chosen = &listing.clients.front();
    return Client(chosen->id, chosen->name, client_home(m_root, chosen->id));
}

Client Office::add(std::string_view name) const {
    const std::string cleaned = checked_name(name);
    // Held until the function returns, clean-up included, so the name and id found free below stay
    // free of other office changes. The name is checked before this, so a bad one is refused
    // without waiting.
    HeldLock lock = lock_office(m_root);
    // A missing file is accepted here, which is how the first client of a new office can be added.
    Listing listing = parse_listing(path(), true);
    refuse_taken_name(listing, cleaned, std::nullopt);

    // A fresh id names no listed client, no folder and no key entry, so
    // clearing up after a failure can only remove what this call made.
    std::string id;
    // Optional because a Client has no default constructor and the value is known only once an id
    // has passed all three checks.
    std::optional<Client> made;
    for (;;) {
        // Four random bytes give eight hex digits, the form is_client_id accepts. An id already in
        // use sends the loop round for another.
        id = text::to_hex(crypto::random_bytes(4));
        if (listed(listing, id) != nullptr)
            continue;
        Client candidate(id, cleaned, client_home(m_root, id));
        if (fs::exists(candidate.home().root()))
            continue;
        if (register_key_kept(candidate))
            continue;
        made.emplace(std::move(candidate));
        break;
    }
    const Client& client = *made;

    // Set just before the key is made, not after, because make_register_key can fail with the key
    // already stored. If an earlier step fails, the keychain is left alone.
    bool key_begun = false;
    try {
        client.home().ensure();
        mark_database(client.home(), id);
        key_begun = true;
        make_register_key(client);
        listing.clients.push_back({id, cleaned, core::local_today()});
        // An id that is recorded but names no listed client is not empty, so it stays as it is.
        if (listing.active.empty())
            listing.active = id;
        write_listing(m_root, listing);  // the last step that may fail
    } catch (...) {
        if (key_begun)
            forget_register_key(client);
        remove_tree(client.home().root());
        throw;
    }
    return client;
}

Client Office::begin_with(std::string_view client_id, std::string_view name) const {
    {
        // The inner block releases the lock before the closing client() call, which reads the file
        // without one.
        HeldLock lock = lock_office(m_root);
        if (exists())
            throw OfficeError(ALREADY_HOLDS);
        std::error_code ec;
        // The id is tested first because client_home throws invalid_argument for a malformed one;
        // the short circuit turns that case into the FOLDER_NOT_HERE sentence.
        if (!is_client_id(client_id) ||
            !fs::is_directory(client_home(m_root, client_id).root(), ec))
            throw OfficeError(FOLDER_NOT_HERE);
        const std::string cleaned = checked_name(name);
        Listing listing;
        listing.active = std::string(client_id);
        // The folder is taken as it stands: no database is marked and no key is made here. The
        // list starts empty, so there is no name to clash with.
        listing.clients.push_back({std::string(client_id), cleaned, core::local_today()});
        write_listing(m_root, listing);
    }
    return client(client_id);
}

Client Office::switch_to(std::string_view client_id) const {
    HeldLock lock = lock_office(m_root);
    Listing listing = parse_listing(path());
    const Entry* entry = listed(listing, client_id);
    if (entry == nullptr)
        throw OfficeError(NOT_LISTED);
    // Built before the write, so a failure here leaves the office file as it was.
    Client chosen(entry->id, entry->name, client_home(m_root, entry->id));
    listing.active = entry->id;
    write_listing(m_root, listing);
    return chosen;
}

Client Office::rename(std::string_view client_id, std::string_view name) const {
    const std::string cleaned = checked_name(name);
    {
        HeldLock lock = lock_office(m_root);
        Listing listing = parse_listing(path());
        // This runs before the id is looked up, so an unknown id together with a taken name is
        // refused for the name.
        refuse_taken_name(listing, cleaned, client_id);
        auto it = std::find_if(listing.clients.begin(), listing.clients.end(),
                               [&](const Entry& e) { return e.id == client_id; });
        if (it == listing.clients.end())
            throw OfficeError(NOT_LISTED);
        it->name = cleaned;
        write_listing(m_root, listing);
    }
    return client(client_id);
}

// ---- a client's database and register key ----

namespace {

// Both constants are compared while compiling, so changing only one of them stops the build.
static_assert(CLIENT_ID_META == quilden::OWNER_KEY,
              "the office marks a database under the key the seal reads");

// The folder's database as its own settings say, created and brought up to
// date, opened under `scope` so a server's password is that client's.
store::SessionFactory open_client_database(const Home& home, const keychain::Scope& scope) {
    // The guard has to be in place before the settings are loaded and the database is opened, and
    // it goes when this function returns.
    keychain::ScopeGuard guard(scope);
    return store::open_database(config::load(home.config_path()), home);
}

}  // namespace

store::SessionFactory Client::sessions() const {
    return open_client_database(m_home, scope());
}

quilden::Seal Client::seal(const store::SessionFactory& sessions) const {
    keychain::ScopeGuard guard(scope());
    return quilden::open_seal(sessions);
}

void mark_database(const Home& home, std::string_view client_id) {
    if (!is_client_id(client_id))
        throw std::invalid_argument("a client id is 8 lowercase hexadecimal digits");
    const std::string id(client_id);
    const store::SessionFactory sessions = open_client_database(home, keychain::Scope(id));
    try {
        // The session belongs to the try block, so it is closed before dispose() runs on either
        // way out. When a mark is already there, nothing is written or committed.
        store::Session session = sessions();
        if (!store::get_meta(session, CLIENT_ID_META)) {
            store::set_meta(session, CLIENT_ID_META, id);
            session.commit();
        }
    } catch (...) {
        sessions.dispose();
        throw;
    }
    sessions.dispose();
}

// The client's folder need not exist: add() asks this about an id it has only drawn. A
// KeychainError leaves add() at that point, before anything has been made.
bool register_key_kept(const Client& client) {
    keychain::ScopeGuard guard(client.scope());
    return keychain::get(quilden::KEY_NAME).has_value();
}

void make_register_key(const Client& client) {
    const store::SessionFactory sessions = client.sessions();
    try {
        // The returned seal is dropped at once; opening it is what makes the key. sessions() is
        // called outside the try because, if it throws, there is nothing to dispose of.
        client.seal(sessions);
    } catch (...) {
        sessions.dispose();
        throw;
    }
    sessions.dispose();
}

void forget_register_key(const Client& client) {
    // add() calls this while handling another exception, so a KeychainError let out of here would
    // replace the original failure and skip the removal of the folder.
    keychain::ScopeGuard guard(client.scope());
    try {
        keychain::delete_entry(quilden::KEY_NAME);
    } catch (const keychain::KeychainError&) {
        // The entry is left behind; the failure that led here matters more.
    }
}

}  // namespace corvane::office
