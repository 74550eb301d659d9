#pragma once
// The register key file: the register's key sealed under a passphrase the
// person picks (scrypt, then AES-256-GCM), to move the key to another
// computer or keep it against the loss of this one. The only file the
// system writes that holds a credential, and only when a person asks.
//
// Called from one request, job or command at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/database.hpp"

namespace corvane::quilden {

// Fixed for ever: the `kind` member of every key file, and the associated
// data its key is sealed with; changing it makes every saved key file
// unreadable.
inline constexpr std::string_view KIND = "corvane supplier register key v1";
static_assert(KIND.size() == 32);

inline constexpr std::size_t PASSPHRASE_MIN = 10;  // characters
inline constexpr std::size_t FILE_LIMIT = 65536;   // bytes
// The cost a key file is saved with, and the most a file may ask for.
inline constexpr uint64_t SCRYPT_N = 131072;
inline constexpr uint32_t SCRYPT_R = 8;
inline constexpr uint32_t SCRYPT_P = 1;
inline constexpr uint64_t SCRYPT_MAX_N = 1048576;
inline constexpr uint32_t SCRYPT_MAX_R = 16;
inline constexpr uint32_t SCRYPT_MAX_P = 4;
// What one derivation may use; a file asking for more does not open.
inline constexpr uint64_t SCRYPT_MEMORY_CAP = 268435456;

inline const std::string SHORT_PASSPHRASE_SAID =
    "Choose a passphrase of at least " + std::to_string(PASSPHRASE_MIN) + " characters.";
inline constexpr std::string_view NOT_KEY_FILE_SAID = "That is not a register key file.";
inline constexpr std::string_view WRONG_PASSPHRASE_SAID =
    "That passphrase does not open this key file.";
inline constexpr std::string_view OTHER_REGISTER_SAID =
    "That key belongs to a different register from the one this computer uses. Check the "
    "database in Settings is the shared one, then try again.";

// A key file refused, or a passphrase too short to save one with.
class KeyFileError : public core::UserError {
public:
    explicit KeyFileError(std::string_view sentence) : core::UserError(std::string(sentence)) {}
};

// The bytes of a key file for the register of the database `sessions`
// reaches, under the current keychain scope; writes nothing (the caller
// writes the file). Refuses a short passphrase with KeyFileError before
// anything else; opens the seal with open_seal(), so it may make the
// register's key, and passes on its refusals (ClientMismatch,
// RegisterLocked, KeychainError).
std::string export_key(const store::SessionFactory& sessions, std::string_view passphrase);

// Puts the key held in a key file's bytes into the current scope's
// `register-key` entry, replacing any there, once its check value is shown
// to be the register's: recorded for a register that has none yet, else
// compared. Throws KeyFileError (read_key_file's sentences, or
// OTHER_REGISTER_SAID, changing nothing); KeychainError, ClientNotChosen and
// database errors pass through.
void import_key(const store::SessionFactory& sessions, std::string_view data,
                std::string_view passphrase);

// The file's bytes (UTF-8 JSON indented by two spaces, no final newline)
// for the 32-byte `key` whose check value is `check_value`, sealed under
// `passphrase` with a fresh salt and nonce. Throws KeyFileError
// SHORT_PASSPHRASE_SAID for a passphrase under PASSPHRASE_MIN characters.
std::string write_key_file(std::string_view key, std::string_view check_value,
                           std::string_view passphrase);

// The 32-byte key held in a key file's bytes. Throws KeyFileError:
// NOT_KEY_FILE_SAID for a file too large, of another form or kind, asking
// for a cost over the limits, or holding a key of another length;
// WRONG_PASSPHRASE_SAID when the passphrase key cannot be derived or does
// not open the sealed key.
std::string read_key_file(std::string_view data, std::string_view passphrase);

}  // namespace corvane::quilden
