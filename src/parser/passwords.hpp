#pragma once
// Passwords for protected PDFs, saved once for a scope: one sender's
// address, every sender at a domain, everything from one inbox, or
// everything imported from one folder. A file is offered only the
// passwords of its own sender, sender's domains, inbox and folder, so a
// password saved for one bank never reaches a file from anyone else.
//
// The passwords live only in the credential store (core/keychain.hpp,
// under the current client's scope); the `saved_passwords` table lists
// which scopes have one, so they can be listed without reading any.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.hpp"

namespace corvane::parser::passwords {

inline constexpr std::string_view KIND_SENDER = "sender";
inline constexpr std::string_view KIND_DOMAIN = "domain";
inline constexpr std::string_view KIND_INBOX = "inbox";
inline constexpr std::string_view KIND_FOLDER = "folder";
// In this order.
inline constexpr std::array<std::string_view, 4> SCOPE_KINDS{KIND_SENDER, KIND_DOMAIN, KIND_INBOX,
                                                             KIND_FOLDER};
// The credential-store entries of saved passwords start with this.
inline constexpr std::string_view KEYCHAIN_PREFIX = "pdf-password:";

// Second-level labels that many organisations share under a country's
// two-letter domain (co.uk, org.nz ...): no password is saved for such a
// pair.
inline constexpr std::array<std::string_view, 15> SHARED_SECOND_LEVEL{
    "ac",  "co",  "me",  "com", "edu", "gov", "ltd",   "mod",
    "net", "nhs", "nic", "org", "plc", "sch", "police"};

// What a saved password is for. Immutable. Made unchecked from parts the
// program found itself (scopes_for, saved_scopes); make_scope is the way
// in for anything a person typed.
class Scope {
public:
    Scope(std::string kind, std::string value)
        : m_kind(std::move(kind)), m_value(std::move(value)) {}

    const std::string& kind() const { return m_kind; }
    const std::string& value() const { return m_value; }
    // "pdf-password:{kind}:{value}"; the keychain puts the client's prefix
    // before it.
    std::string keychain_key() const;
    // "{kind}:{value}", what the database keeps.
    std::string label() const;
    // "{kind} {value}", for messages and the log.
    std::string text() const;

    bool operator==(const Scope&) const = default;

private:
    std::string m_kind;
    std::string m_value;
};

// True when the whole text is a domain: 3 to 253 characters, one or more
// labels of a-z, 0-9 and "-" (1 to 63, starting and ending with a letter
// or digit) each followed by a dot, then a last label of 2 to 63 letters
// a-z. Upper case does not match.
bool is_domain(std::string_view text);

// The scope a person asked for, cleaned (trimmed; a sender or domain in
// lower case, a domain without leading "@") and checked. Throws
// core::ConfigError with one sentence naming the cleaned value when it
// cannot be one. Whether a named inbox or folder exists is the caller's to
// check.
Scope make_scope(std::string_view kind, std::string_view value);

// The scopes whose passwords may be tried on a file, most specific first:
// the sender's address, its domain and each shorter tail of two or more
// labels, the inbox, the folder. `sender` and `inbox` are those of the
// email that brought the file (none for a file from a folder), `folder`
// the attachment's origin (none for a file from an email). Reads nothing.
std::vector<Scope> scopes_for(const std::optional<std::string>& sender,
                              const std::optional<std::string>& inbox,
                              const std::optional<std::string>& folder);

// Each given scope that has a non-empty password in the credential store,
// with it, in the order given. Throws core::keychain::KeychainError when
// the store cannot be reached, ClientNotChosen with no client chosen.
std::vector<std::pair<Scope, std::string>> passwords_for(const std::vector<Scope>& scopes);

// Keeps the password for the scope, replacing any earlier one, and lists
// the scope once in the database. The keychain is written first: when it
// fails (KeychainError) nothing is written to the database. A row another
// writer added meanwhile is taken as this one. `password` must not be
// empty (std::invalid_argument); the front ends refuse an empty one first.
void save(const store::SessionFactory& sessions, const Scope& scope, std::string_view password);

// Deletes the scope's password and its row; true when either existed.
// Throws KeychainError, before the database is touched, when the store
// cannot be reached.
bool remove(const store::SessionFactory& sessions, const Scope& scope);

// Every listed scope, by label in the database's order, each label split
// at its first colon. Reads no password.
std::vector<Scope> saved_scopes(const store::SessionFactory& sessions);

}  // namespace corvane::parser::passwords
