#include "quilden/sealing.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

namespace crypto = core::crypto;
using core::json::Json;

namespace {

// The shortest decoded value that could hold a nonce at all; anything
// shorter is not a sealed value but damage.
constexpr std::size_t LEAST_SEALED_BYTES = 8;

// The plaintext's keys, in the order they are written.
constexpr std::array<std::string_view, 5> FIELD_NAMES = {"sort_code", "account_number", "iban",
                                                         "bic", "payee_name"};

std::string derive(std::string_view key, std::string_view info) {
    return crypto::hkdf_sha256(key, {}, info, 32);
}

// The audit key's keyed context; checks the key's length first, for every
// constructor of the seal.
crypto::HmacSha256 audit_mac_for(std::string_view key) {
    if (key.size() != KEY_BYTES)
        throw std::invalid_argument("the register's key is " + std::to_string(KEY_BYTES) +
                                    " bytes");
    std::string audit_key = derive(key, AUDIT_KEY_INFO);
    crypto::HmacSha256 mac(audit_key);
    crypto::wipe(audit_key);
    return mac;
}

std::string hmac_hex(std::string_view key, std::string_view text) {
    std::string mac = crypto::hmac_sha256(key, text);
    return core::text::to_hex(mac);
}

// Each field of the set as a reference, in FIELD_NAMES order.
template <typename Details>
auto fields_of(Details& d) {
    return std::array{&d.sort_code, &d.account_number, &d.iban, &d.bic, &d.payee_name};
}

// Plaintext read back into a set, or none when it is of another form.
std::optional<BankDetails> read_plaintext(std::string_view plaintext) {
    std::optional<Json> parsed = core::json::parse(plaintext);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    BankDetails details;
    auto fields = fields_of(details);
    for (const auto& [name, value] : parsed->items()) {
        std::size_t i = 0;
        while (i < FIELD_NAMES.size() && FIELD_NAMES[i] != name)
            ++i;
        if (i == FIELD_NAMES.size() || !value.is_string())
            return std::nullopt;
        *fields[i] = value.get<std::string>();
    }
    return details;
}

std::string sentence_with_move_key(std::string_view sentence) {
    return std::string(sentence) + " " + std::string(MOVE_KEY);
}

// Whether anything in the database was sealed, by this register's key or
// another's.
bool holds_sealed_data(store::Session& session) {
    static constexpr std::string_view QUERIES[] = {
        "SELECT 1 FROM {bank_details} LIMIT 1",
        "SELECT 1 FROM {found_bank_details} LIMIT 1",
        "SELECT 1 FROM {email_bank_details} LIMIT 1",
        "SELECT 1 FROM {bank_readings} WHERE {shown_sealed} IS NOT NULL LIMIT 1",
    };
    for (std::string_view sql : QUERIES) {
        if (session.query_one(sql))
            return true;
    }
    return false;
}

// A key just made, and whether its check value was recorded with it.
struct FirstKey {
    std::string key;
    bool recorded = false;
};

// Makes the register's first key, or finds the one another process made
// meanwhile. The writing unit of work serialises makers: on SQLite it holds
// the write lock from its first statement, and on a server the check
// value's row, inserted before the key is stored, makes a second maker
// wait and then fail on it. The key is stored before the commit so a
// recorded check value always has its key; a failed commit takes back the
// entry it stored.
FirstKey make_first_key(const store::SessionFactory& sessions) {
    store::Session session = sessions();
    bool checked = store::get_meta(session, CHECK_KEY).has_value();
    if (std::optional<std::string> key = stored_register_key())
        return {std::move(*key), false};
    if (checked || holds_sealed_data(session))
        throw RegisterLocked(sentence_with_move_key(NO_KEY_SAID));

    FirstKey made{crypto::random_bytes(KEY_BYTES), true};
    store::Meta check{std::string(CHECK_KEY), Seal(made.key).check_value()};
    session.insert(check);
    std::string entry = core::base64::encode(made.key);
    core::keychain::put(KEY_NAME, entry);
    try {
        session.commit();
    } catch (...) {
        try {
            std::optional<std::string> now = core::keychain::get(KEY_NAME);
            if (now && crypto::equal_constant_time(*now, entry))
                core::keychain::delete_entry(KEY_NAME);
        } catch (const core::UserError&) {
            // The commit's own failure is the one to report.
        }
        crypto::wipe(entry);
        throw;
    }
    crypto::wipe(entry);
    return made;
}

// The check value recorded for the database, recording `seal`'s when none
// is. Reads first without the write lock, since nearly every call finds one.
std::string recorded_check_value(const store::SessionFactory& sessions, const Seal& seal) {
    {
        store::Session reading = sessions.reading();
        if (std::optional<std::string> check = store::get_meta(reading, CHECK_KEY))
            return std::move(*check);
    }
    store::Session session = sessions();
    if (std::optional<std::string> check = store::get_meta(session, CHECK_KEY))
        return std::move(*check);
    store::Meta check{std::string(CHECK_KEY), seal.check_value()};
    session.insert(check);
    session.commit();
    return seal.check_value();
}

Seal open_seal_once(const store::SessionFactory& sessions) {
    std::optional<core::keychain::Scope> scope = core::keychain::current_scope();
    std::optional<std::string> check;
    {
        store::Session reading = sessions.reading();
        std::optional<std::string> owner = store::get_meta(reading, OWNER_KEY);
        if (scope && owner != scope->client_id())
            throw ClientMismatch();
    }
    std::optional<std::string> key = stored_register_key();
    {
        store::Session reading = sessions.reading();
        check = store::get_meta(reading, CHECK_KEY);
    }
    if (!key && check) {
        // Another process may have made the key after it was read above.
        key = stored_register_key();
        if (!key)
            throw RegisterLocked(sentence_with_move_key(NO_KEY_SAID));
    }
    if (!key) {
        FirstKey first = make_first_key(sessions);
        key = std::move(first.key);
        if (first.recorded)
            check = Seal(*key).check_value();
    }
    Seal seal(*key);
    crypto::wipe(*key);
    if (!check)
        check = recorded_check_value(sessions, seal);
    if (!crypto::equal_constant_time(*check, seal.check_value()))
        throw RegisterLocked(sentence_with_move_key(WRONG_KEY_SAID));
    return seal;
}

}  // namespace

Seal::Seal(std::string_view key) : m_audit_mac(audit_mac_for(key)) {
    m_seal_key = derive(key, SEAL_KEY_INFO);
    m_fingerprint_key = derive(key, FINGERPRINT_KEY_INFO);
    std::string check_key = derive(key, CHECK_KEY_INFO);
    m_check_value = hmac_hex(check_key, CHECK_TEXT);
    crypto::wipe(check_key);
}

Seal::~Seal() {
    crypto::wipe(m_seal_key);
    crypto::wipe(m_fingerprint_key);
}

std::string Seal::seal(const BankDetails& details) const {
    Json object = Json::object();
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i)
        object[std::string(FIELD_NAMES[i])] = *fields_of(details)[i];
    std::string plaintext =
        core::json::write(object, {.spaced = false, .ascii = true, .sort_keys = false});
    std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_BYTES);
    std::string sealed = nonce + crypto::aes256gcm_seal(m_seal_key, nonce, plaintext, SEALED_AAD);
    crypto::wipe(plaintext);
    // The object's strings hold the details too.
    for (auto& [name, value] : object.items())
        crypto::wipe(value.get_ref<std::string&>());
    return core::base64::encode(sealed);
}

BankDetails Seal::open(std::optional<std::string_view> sealed) const {
    if (!sealed)
        throw DamagedRecord(DAMAGED);
    std::optional<std::string> bytes = core::base64::decode_lenient(*sealed);
    if (!bytes || bytes->size() < LEAST_SEALED_BYTES)
        throw DamagedRecord(DAMAGED);
    // Too short for a nonce and a tag: never handed to the cipher.
    if (bytes->size() < crypto::GCM_NONCE_BYTES + crypto::GCM_TAG_BYTES)
        throw DamagedRecord(UNOPENABLE);
    std::string_view all(*bytes);
    std::optional<std::string> plaintext =
        crypto::aes256gcm_open(m_seal_key, all.substr(0, crypto::GCM_NONCE_BYTES),
                               all.substr(crypto::GCM_NONCE_BYTES), SEALED_AAD);
    if (!plaintext)
        throw DamagedRecord(UNOPENABLE);
    std::optional<BankDetails> details = read_plaintext(*plaintext);
    crypto::wipe(*plaintext);
    if (!details)
        throw DamagedRecord(UNKNOWN_FORM);
    return std::move(*details);
}

std::optional<BankDetails> Seal::open_or_none(std::optional<std::string_view> sealed) const {
    try {
        return open(sealed);
    } catch (const DamagedRecord&) {
        return std::nullopt;
    }
}

Fingerprints Seal::fingerprints(const BankDetails& details) const {
    Fingerprints out;
    if (std::optional<UkPair> pair = details.uk_pair())
        out.uk = hmac_hex(m_fingerprint_key, "uk:" + pair->sort_code + ":" + pair->account_number);
    if (!details.iban.empty())
        out.iban = hmac_hex(m_fingerprint_key, "iban:" + details.iban);
    return out;
}

std::string Seal::audit_hash(std::string_view text) const {
    return core::text::to_hex(m_audit_mac.mac(text));
}

std::optional<std::string> stored_register_key() {
    std::optional<std::string> entry = core::keychain::get(KEY_NAME);
    if (!entry)
        return std::nullopt;
    // Our own entry is always strict base64 of KEY_BYTES bytes; anything
    // else is not this register's key, and is never replaced by a new one.
    std::optional<std::string> key = core::base64::decode(*entry);
    crypto::wipe(*entry);
    if (!key || key->size() != KEY_BYTES) {
        if (key)
            crypto::wipe(*key);
        throw RegisterLocked(sentence_with_move_key(WRONG_KEY_SAID));
    }
    return key;
}

Seal open_seal(const store::SessionFactory& sessions) {
    try {
        return open_seal_once(sessions);
    } catch (const store::IntegrityError&) {
        // Another process recorded the check value first (a server
        // database): what it recorded is read on the second try.
        return open_seal_once(sessions);
    }
}

std::optional<Seal> seal_at_hand(store::Session& session) {
    std::optional<std::string> check = store::get_meta(session, CHECK_KEY);
    if (!check)
        return std::nullopt;
    std::optional<std::string> key;
    try {
        key = stored_register_key();
    } catch (const RegisterLocked&) {
        return std::nullopt;
    } catch (const core::keychain::KeychainError&) {
        return std::nullopt;
    } catch (const core::keychain::ClientNotChosen&) {
        return std::nullopt;
    }
    if (!key)
        return std::nullopt;
    Seal seal(*key);
    crypto::wipe(*key);
    if (!crypto::equal_constant_time(*check, seal.check_value()))
        return std::nullopt;
    return seal;
}

}  // namespace corvane::quilden
