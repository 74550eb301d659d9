#pragma once
// The office of clients: a folder holding the office file `office.toml`,
// which lists the clients and names the active one, and one complete data
// folder per client under `clients/{id}`, each with its own credential
// store entries under "client/{id}/". Nothing is shared between clients:
// separation comes from which folder and which keychain scope the work is
// given.
//
// This layer sits above the store and the register's seal, which a
// client's database and register key need, and below the front ends and
// the office upgrade.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"

namespace corvane::office {

inline constexpr const char* OFFICE_FILE = "office.toml";
inline constexpr const char* CLIENTS_FOLDER = "clients";
inline constexpr const char* OFFICE_LOCK = "office.lock";
// How long a change of the list of clients waits for the office lock.
inline constexpr int CHANGE_WAIT_SECONDS = 10;
// The most characters (code points) of a client's name.
inline constexpr std::size_t NAME_LENGTH = 60;
// The office file's comment line.
inline constexpr std::string_view OFFICE_HEADER =
    "The clients this install keeps apart. Written by Veltrane; holds no credential.";
// The `meta` key that records which client a database belongs to.
inline constexpr std::string_view CLIENT_ID_META = "client_id";

// What front ends say when a client command is used on a data folder that
// is not an office.
inline constexpr std::string_view ONE_REGISTER =
    "This install keeps one register, for one business, so it has no clients to list or "
    "choose. Keeping a register for each client needs the install upgraded first: 'corvane "
    "clients upgrade' does it, after backing everything up.";

// The office's refusals that carry nothing of the request.
inline constexpr const char* NOT_AN_OFFICE = "This folder is not an office yet.";
inline constexpr const char* NOT_LISTED =
    "That client is not in this office. Choose one from the list.";
inline constexpr const char* NO_CLIENTS = "This office has no clients yet. Add one first.";
inline constexpr const char* NO_NAME = "A client needs a name.";
inline constexpr const char* LOCK_HELD =
    "The list of clients is being changed by another window or command. Try again in a moment.";
inline constexpr const char* ALREADY_HOLDS = "This install already holds clients.";
inline constexpr const char* FOLDER_NOT_HERE = "That client's folder is not in this office.";

// A client cannot be added, found, chosen or renamed, or the office file
// cannot be used. One sentence.
class OfficeError : public core::UserError {
public:
    explicit OfficeError(const std::string& sentence) : core::UserError(sentence) {}
};

// True when `text` is a client id: exactly 8 characters of 0-9 and a-f.
// Nothing else is ever accepted as an id, and no path is built from an id
// before this says yes.
bool is_client_id(std::string_view text);

// What two names are compared by: cleaned (core::text::clean_name), then
// fully case-folded (so STRASSE and straße are one name).
std::string name_key(std::string_view name);

// Whether a data folder is one of an office's clients: its parent folder is
// named "clients" and the folder above that holds "office.toml".
bool in_office(const core::Home& home);

// Records in a data folder's database which client it belongs to: the
// database is opened as the folder's own settings say (created and brought
// up to date), and the `meta` row `client_id` is added unless one is
// recorded already (never overwritten); its connections are disposed of
// afterwards, always. Runs under the client's keychain scope. An id that is
// not a client id is a program fault (std::invalid_argument).
void mark_database(const core::Home& home, std::string_view client_id);

// A client of an office, or a data folder on its own (no id, empty name).
// An immutable value; made only by Office and single_folder().
class Client {
public:
    // The data folder on its own. Refused with OfficeError "{root} is a
    // client's folder inside an office, so it is opened as that client, not
    // on its own." when in_office(home).
    static Client single_folder(const core::Home& home);

    const std::optional<std::string>& id() const { return m_id; }
    const std::string& name() const { return m_name; }
    const core::Home& home() const { return m_home; }

    // The keychain scope of its id (none for a folder on its own).
    core::keychain::Scope scope() const { return core::keychain::Scope(m_id); }
    // Sets that scope on the calling thread until the guard goes, and then
    // restores the one before. (`using` is taken in C++.)
    [[nodiscard]] core::keychain::ScopeGuard use() const {
        return core::keychain::ScopeGuard(scope());
    }

    // The client's database, opened as its own settings file says, created
    // and brought up to date; the database password, if any, is read under
    // the client's scope. The caller owns it and disposes of it. Throws
    // ConfigError, KeychainError and database errors.
    store::SessionFactory sessions() const;
    // The client's register seal, opened with open_seal on `sessions` under
    // the client's scope. Throws what open_seal throws.
    quilden::Seal seal(const store::SessionFactory& sessions) const;

    bool operator==(const Client&) const = default;

private:
    friend class Office;
    Client(std::optional<std::string> id, std::string name, core::Home home)
        : m_id(std::move(id)), m_name(std::move(name)), m_home(std::move(home)) {}

    std::optional<std::string> m_id;
    std::string m_name;
    core::Home m_home;
};

// An office folder. Keeps nothing in memory: the office file is read afresh
// for every question, and changed only under the office lock (which
// excludes other processes and other threads alike), always replaced whole,
// so readers take no lock. Safe to use from any thread.
//
// Every refusal is OfficeError with its sentence; the office file is
// unchanged after any refusal or failure. Reading refuses with:
// NOT_AN_OFFICE (no file); "{path} could not be read: {reason}"; "{path}
// names a client with an id this program never makes."; "{path} has a
// client with no name or no date."; "{path} lists the same client twice.";
// "{path} holds a list of clients this program never writes." A change
// whose lock stays held for CHANGE_WAIT_SECONDS: LOCK_HELD.
class Office {
public:
    // `root` is made absolute and normalised as Home does.
    explicit Office(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return m_root; }
    // {root}/office.toml.
    std::filesystem::path path() const { return m_root / OFFICE_FILE; }
    bool exists() const;

    // Every client, in the order of the file.
    std::vector<Client> clients() const;
    // The client with that id, else NOT_LISTED.
    Client client(std::string_view client_id) const;
    // The first client whose name compares equal to `name`, else "There is
    // no client called {cleaned name}. 'corvane clients list' names them."
    // ("called that" when cleaning leaves nothing).
    Client find(std::string_view name) const;
    // The client recorded as active; the first client when that id names
    // none; NO_CLIENTS when there are none.
    Client active() const;

    // A new client: its folder, its marked database and its register key
    // are made before it is listed, so a listed client is always complete.
    // The first client of an office with no active id becomes active. The
    // name is refused with NO_NAME, "A client's name can be up to
    // {NAME_LENGTH} characters." or "There is already a client called
    // {name}. Give this one a different name."; open_seal's refusals,
    // KeychainError, database and system errors pass on unchanged after the
    // new folder and any register key made for it are removed again.
    Client add(std::string_view name) const;
    // Starts an office around a client folder that already exists (the
    // office upgrade): refused with ALREADY_HOLDS when the office file
    // exists and FOLDER_NOT_HERE unless `client_id` is an id and
    // clients/{id} is a folder; the name is checked as add() checks it. The
    // client becomes the only and active one, added today.
    Client begin_with(std::string_view client_id, std::string_view name) const;
    // Records that client as active for the next start and gives it; refused
    // as client() refuses. (`switch` is taken in C++.)
    Client switch_to(std::string_view client_id) const;
    // Gives the client its new name, keeping its id, date and place. The
    // name is checked as add() checks it, against every other client first;
    // a client may take its own name in other letter case.
    Client rename(std::string_view client_id, std::string_view name) const;

    bool operator==(const Office&) const = default;

private:
    std::filesystem::path m_root;
};

// ---- the register key of a new client ----

// Whether the credential store holds a register key under the client's
// scope. Throws KeychainError.
bool register_key_kept(const Client& client);
// Opens the client's database and its seal under its scope, which makes the
// register's key on a database with nothing sealed and records its check
// value; the database's connections are disposed of afterwards, always.
void make_register_key(const Client& client);
// Deletes the client's register key entry; a KeychainError is ignored.
void forget_register_key(const Client& client);

}  // namespace corvane::office
