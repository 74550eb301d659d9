#pragma once
// The register's seal: its key in the credential store, the four keys
// derived from it, sealing and opening sets of bank details, the
// fingerprints sets are matched by, audit hashes, and the check value that
// ties a key to its database.
//
// A Seal never changes once built and holds nothing but its derived keys;
// it may be used from any thread. open_seal() is called afresh for each
// piece of work; nothing is kept between calls.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "quilden/banking.hpp"
#include "store/database.hpp"

namespace corvane::quilden {

// The credential store entry of the register's key (standard base64 of
// KEY_BYTES random bytes), and the `meta` keys the seal reads and writes.
inline constexpr std::string_view KEY_NAME = "register-key";
inline constexpr std::string_view CHECK_KEY = "register_key_check";
inline constexpr std::string_view OWNER_KEY = "client_id";
inline constexpr std::size_t KEY_BYTES = 32;

// Fixed for ever: every sealed value, fingerprint, audit hash and check
// value already stored was made with these texts, so changing any one of
// them makes every register unreadable.
inline constexpr std::string_view SEAL_KEY_INFO = "corvane register seal key 1";
inline constexpr std::string_view FINGERPRINT_KEY_INFO = "corvane register fingerprint key 1";
inline constexpr std::string_view AUDIT_KEY_INFO = "corvane register audit key 1";
inline constexpr std::string_view CHECK_KEY_INFO = "corvane register check key 1";
inline constexpr std::string_view SEALED_AAD = "corvane sealed bank details 1";
inline constexpr std::string_view CHECK_TEXT = "corvane register 1";
static_assert(SEALED_AAD.size() == 29);
static_assert(CHECK_TEXT.size() == 18);

// The sentences.
inline constexpr std::string_view MOVE_KEY =
    "Save the key on a computer that can open the register (Suppliers, The register's key), then "
    "use it here, or run 'corvane suppliers key-import FILE'.";
inline constexpr std::string_view CLIENT_MISMATCH_SAID =
    "This register belongs to a different client from the one chosen, so it was not opened. "
    "Choose its client, then try again.";
inline constexpr std::string_view NO_KEY_SAID =
    "The register's bank details were sealed with a key this computer does not have, so they "
    "cannot be read or added to here.";
inline constexpr std::string_view WRONG_KEY_SAID =
    "This computer's register key is not the one the register's bank details were sealed with, "
    "so they cannot be read or added to here.";
inline constexpr std::string_view UNOPENABLE =
    "A set of bank details the checker keeps cannot be opened with this computer's key. It is "
    "damaged, or was sealed with another register's key.";
inline constexpr std::string_view DAMAGED =
    "A set of bank details the checker keeps is damaged and cannot be read.";
inline constexpr std::string_view UNKNOWN_FORM =
    "A set of bank details the checker keeps is in a form this version cannot read. If the tool "
    "was updated on another computer that shares this register, update it here too.";
inline constexpr std::string_view UNOPENED_SAID =
    "These bank details could not be opened, so only this masked form can be shown. Restore the "
    "register from a backup, or tell Brimtol.";

// The register's key is not on this computer, or is not the one its
// details were sealed with. One sentence.
class RegisterLocked : public core::UserError {
public:
    explicit RegisterLocked(const std::string& sentence) : core::UserError(sentence) {}
};

// The database belongs to a client other than the one chosen.
class ClientMismatch : public RegisterLocked {
public:
    ClientMismatch() : RegisterLocked(std::string(CLIENT_MISMATCH_SAID)) {}
};

// One sealed value cannot be opened: UNOPENABLE, DAMAGED or UNKNOWN_FORM.
class DamagedRecord : public RegisterLocked {
public:
    explicit DamagedRecord(std::string_view sentence) : RegisterLocked(std::string(sentence)) {}
};

// A set's fingerprints, each 64 lower-case hex digits, or none when the
// set lacks that part.
struct Fingerprints {
    std::optional<std::string> uk;
    std::optional<std::string> iban;

    friend bool operator==(const Fingerprints&, const Fingerprints&) = default;
};

class Seal {
public:
    // `key` must be exactly KEY_BYTES bytes; otherwise std::invalid_argument
    // "the register's key is {KEY_BYTES} bytes".
    explicit Seal(std::string_view key);
    ~Seal();
    Seal(const Seal&) = default;
    Seal(Seal&&) noexcept = default;
    Seal& operator=(const Seal&) = default;
    Seal& operator=(Seal&&) noexcept = default;

    // Standard base64 of a fresh 12-byte nonce, the AES-256-GCM ciphertext
    // and its tag. Sealing the same set twice gives different texts.
    std::string seal(const BankDetails& details) const;
    // The set, taken as stored. Throws DamagedRecord: DAMAGED for a missing
    // value, one that is not base64 or is too short to hold a nonce;
    // UNOPENABLE when it does not authenticate (or cannot hold a nonce and
    // a tag); UNKNOWN_FORM for a plaintext of another form.
    BankDetails open(std::optional<std::string_view> sealed) const;
    // The same, with none in place of DamagedRecord.
    std::optional<BankDetails> open_or_none(std::optional<std::string_view> sealed) const;
    // The UK fingerprint is of uk_pair(), so a UK IBAN and the sort code and
    // account number it holds match.
    Fingerprints fingerprints(const BankDetails& details) const;
    // HMAC-SHA256 under the audit key, as 64 lower-case hex digits.
    std::string audit_hash(std::string_view text) const;
    // 64 lower-case hex digits proving the key belongs to a register.
    const std::string& check_value() const { return m_check_value; }

private:
    std::string m_seal_key;
    std::string m_fingerprint_key;
    core::crypto::HmacSha256 m_audit_mac;  // keyed with the audit key
    std::string m_check_value;
};

// The seal for the database `sessions` reaches, under the current keychain
// scope: makes the register's key the first time a register with nothing
// sealed is opened (serialised with other processes through the database,
// so the key kept is the one whose check value it records, and an existing
// key entry is never overwritten), and records the check value when none
// is recorded. Throws ClientMismatch, RegisterLocked (no key while the
// database holds sealed data or a check value; a key entry that does not
// match, or is not base64 of KEY_BYTES bytes); KeychainError, ClientNotChosen and
// database errors pass through.
Seal open_seal(const store::SessionFactory& sessions);

// The seal of the key this computer keeps, only when it matches the check
// value `session` sees in `meta`; never makes a key or writes anything.
// None when there is no key entry, no check value, a key that does not
// match or is damaged, or the credential store cannot be reached or no
// scope is set. For work that must not make a key (the migration that
// sends sets awaiting approval back, writing its audit entry when it can).
std::optional<Seal> seal_at_hand(store::Session& session);

// The register key kept in the current scope's entry: none when there is
// no entry; RegisterLocked WRONG_KEY_SAID (with MOVE_KEY) when the entry is
// not base64 of KEY_BYTES bytes. KeychainError and ClientNotChosen pass
// through.
std::optional<std::string> stored_register_key();

}  // namespace corvane::quilden
