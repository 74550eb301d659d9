/*
 * Moves the register's key between computers in a file protected by a passphrase. Writing derives
 * a key from the passphrase with scrypt, seals the register's key under it with AES-256-GCM, and
 * puts the salt, costs and nonce beside the result as JSON. Reading checks the shape and limits of
 * those members, repeats the derivation and opens the seal. Export and import wrap these two steps
 * and compare the key's check value with the register's, so a key that doesn't belong is neither
 * saved nor installed.
 */
#include "quilden/keyfile.hpp"

#include <optional>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

namespace crypto = core::crypto;
using core::json::Json;

namespace {

constexpr std::size_t SALT_BYTES = 16;

[[noreturn]] void not_key_file() {
    throw KeyFileError(NOT_KEY_FILE_SAID);
}

const Json& member(const Json& object, const char* name) {
    // Asking first turns a missing member into the same refusal as any other malformed file,
    // rather than a JSON library exception.
    if (!object.contains(name))
        not_key_file();
    return object.at(name);
}

std::string bytes_member(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (!value.is_string())
        not_key_file();
    std::optional<std::string> bytes =
        core::base64::decode_lenient(value.get_ref<const std::string&>());
    if (!bytes)
        not_key_file();
    return std::move(*bytes);
}

// A cost member: a whole number no greater than `most`, so nothing above
// the limits ever reaches the derivation. One the derivation itself refuses
// (a zero) is left to it, and so reads as a passphrase that does not open.
uint64_t cost_member(const Json& object, const char* name, uint64_t most) {
    const Json& member_value = member(object, name);
    // The parser holds whole numbers from zero up as unsigned, so -1, 1.5 and "8" are all refused
    // here, before any conversion could change them.
    if (member_value.is_number_unsigned()) {
        auto value = member_value.get<uint64_t>();
        if (value <= most)
            return value;
    }
    not_key_file();
}

std::string passphrase_key(std::string_view passphrase, std::string_view salt, uint64_t n,
                           uint32_t r, uint32_t p) {
    // The 32 bytes asked for are the key length AES-256 needs. Writing and reading both derive
    // through here, so they can't drift apart.
    return crypto::scrypt(passphrase, salt, n, r, p, 32, SCRYPT_MEMORY_CAP);
}

}  // namespace

std::string write_key_file(std::string_view key, std::string_view check_value,
                           std::string_view passphrase) {
    if (core::text::length(passphrase) < PASSPHRASE_MIN)
        throw KeyFileError(SHORT_PASSPHRASE_SAID);
    if (key.size() != KEY_BYTES)
        throw std::invalid_argument("the register's key is " + std::to_string(KEY_BYTES) +
                                    " bytes");
    std::string salt = crypto::random_bytes(SALT_BYTES);
    std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_BYTES);
    std::string derived = passphrase_key(passphrase, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P);
    // KIND goes into the sealing as well as the file, and read_key_file passes the same value when
    // opening. Changing it would leave files already written unreadable.
    std::string sealed = crypto::aes256gcm_seal(derived, nonce, key, KIND);
    crypto::wipe(derived);

    Json file = Json::object();
    file["kind"] = KIND;
    file["version"] = 1;
    // Stored in the clear, but read_key_file does not use it: import_key works the check value out
    // again from the opened key.
    file["register"] = check_value;
    Json cost = Json::object();
    // The costs travel with the file and reading uses those, not the constants. The constants can
    // therefore change without locking out older files, as long as they stay within the SCRYPT_MAX
    // limits.
    cost["n"] = SCRYPT_N;
    cost["r"] = SCRYPT_R;
    cost["p"] = SCRYPT_P;
    cost["salt"] = core::base64::encode(salt);
    file["scrypt"] = std::move(cost);
    file["nonce"] = core::base64::encode(nonce);
    file["sealed"] = core::base64::encode(sealed);
    // Every member is ASCII, so nlohmann's indented form is the file's form.
    return file.dump(2);
}

std::string read_key_file(std::string_view data, std::string_view passphrase) {
    // Checked before parsing, so an oversized file costs no parsing work.
    if (data.size() > FILE_LIMIT)
        not_key_file();
    std::optional<Json> parsed = core::json::parse(data);
    if (!parsed || !parsed->is_object())
        not_key_file();
    const Json& file = *parsed;
    const Json& kind = member(file, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != KIND)
        not_key_file();
    const Json& cost = member(file, "scrypt");
    if (!cost.is_object())
        not_key_file();
    std::string salt = bytes_member(cost, "salt");
    uint64_t n = cost_member(cost, "n", SCRYPT_MAX_N);
    auto r = static_cast<uint32_t>(cost_member(cost, "r", SCRYPT_MAX_R));
    auto p = static_cast<uint32_t>(cost_member(cost, "p", SCRYPT_MAX_P));
    std::string nonce = bytes_member(file, "nonce");
    std::string sealed = bytes_member(file, "sealed");

    // Stays empty whether opening fails or the derivation throws, so both end in the one wrong
    // passphrase message below. The derived key is declared outside the try block so that it is
    // wiped on those paths too.
    std::optional<std::string> key;
    std::string derived;
    try {
        derived = passphrase_key(passphrase, salt, n, r, p);
        key = crypto::aes256gcm_open(derived, nonce, sealed, KIND);
    } catch (const crypto::CryptoError&) {
        // More memory than the cap allows.
    } catch (const std::invalid_argument&) {
        // An N that is not a power of two, or a nonce of another length.
    }
    crypto::wipe(derived);
    if (!key)
        throw KeyFileError(WRONG_PASSPHRASE_SAID);
    // The passphrase was right here, but what it opened can't be a register key, so the file is
    // refused rather than the passphrase.
    if (key->size() != KEY_BYTES) {
        crypto::wipe(*key);
        not_key_file();
    }
    return std::move(*key);
}

std::string export_key(const store::SessionFactory& sessions, std::string_view passphrase) {
    // write_key_file tests this too; testing first refuses a short passphrase before the register
    // or the credential store is touched.
    if (core::text::length(passphrase) < PASSPHRASE_MIN)
        throw KeyFileError(SHORT_PASSPHRASE_SAID);
    Seal seal = open_seal(sessions);
    std::optional<std::string> key = stored_register_key();
    // The entry could only differ from the seal just opened if it was
    // replaced in between; never save a key the register does not know.
    if (!key || Seal(*key).check_value() != seal.check_value()) {
        if (key)
            crypto::wipe(*key);
        throw RegisterLocked(std::string(WRONG_KEY_SAID) + " " + std::string(MOVE_KEY));
    }
    std::string file = write_key_file(*key, seal.check_value(), passphrase);
    crypto::wipe(*key);
    return file;
}

void import_key(const store::SessionFactory& sessions, std::string_view data,
                std::string_view passphrase) {
    std::string key = read_key_file(data, passphrase);
    Seal seal(key);
    // A register that already has a check value accepts only the key that matches it. One without
    // takes on this key's value, which ties it to this key from then on.
    auto tie_to_register = [&] {
        store::Session session = sessions();
        std::optional<std::string> check = store::get_meta(session, CHECK_KEY);
        if (check) {
            if (!crypto::equal_constant_time(*check, seal.check_value()))
                throw KeyFileError(OTHER_REGISTER_SAID);
            return;
        }
        store::Meta row{std::string(CHECK_KEY), seal.check_value()};
        session.insert(row);
        session.commit();
    };
    try {
        // This runs before the credential store is written, so a key of another register is
        // refused while the stored entry is still untouched. If the later put fails, the recorded
        // check value stays, and importing the same key again passes the comparison.
        try {
            tie_to_register();
        } catch (const store::IntegrityError&) {
            // Another process recorded a check value meanwhile: compare with it.
            tie_to_register();
        }
        std::string entry = core::base64::encode(key);
        core::keychain::put(KEY_NAME, entry);
        crypto::wipe(entry);
    } catch (...) {
        crypto::wipe(key);
        throw;
    }
    crypto::wipe(key);
}

}  // namespace corvane::quilden
