#include "quilden/sealing.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"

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

std::string hmac_hex(std::string_view key, std::string_view text) {
    std::string mac = crypto::hmac_sha256(key, text);
    return core::text::to_hex(mac);
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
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

}  // namespace

std::optional<std::string> decode_base64_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t quad = 0;
    int in_quad = 0;
    int pads = 0;
    for (char c : text) {
        if (c == '=') {
            // Padding only completes a quad holding two or three characters.
            if (in_quad + pads < 2)
                return std::nullopt;
            ++pads;
            continue;
        }
        int v = base64_value(c);
        if (v < 0)
            continue;
        if (pads > 0)
            return std::nullopt;
        quad = (quad << 6) | static_cast<uint32_t>(v);
        if (++in_quad == 4) {
            out += static_cast<char>((quad >> 16) & 0xFF);
            out += static_cast<char>((quad >> 8) & 0xFF);
            out += static_cast<char>(quad & 0xFF);
            quad = 0;
            in_quad = 0;
        }
    }
    if (in_quad == 0)
        return pads == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
    if (in_quad == 1 || in_quad + pads != 4)
        return std::nullopt;
    // Bits left over after the last byte are ignored, as lenient readers do.
    if (in_quad == 2) {
        out += static_cast<char>((quad >> 4) & 0xFF);
    } else {
        out += static_cast<char>((quad >> 10) & 0xFF);
        out += static_cast<char>((quad >> 2) & 0xFF);
    }
    return out;
}

Seal::Seal(std::string_view key) {
    if (key.size() != KEY_BYTES)
        throw std::invalid_argument("the register's key is 32 bytes");
    m_seal_key = derive(key, SEAL_KEY_INFO);
    m_fingerprint_key = derive(key, FINGERPRINT_KEY_INFO);
    m_audit_key = derive(key, AUDIT_KEY_INFO);
    std::string check_key = derive(key, CHECK_KEY_INFO);
    m_check_value = hmac_hex(check_key, CHECK_TEXT);
    crypto::wipe(check_key);
}

Seal::~Seal() {
    crypto::wipe(m_seal_key);
    crypto::wipe(m_fingerprint_key);
    crypto::wipe(m_audit_key);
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
    std::optional<std::string> bytes = decode_base64_lenient(*sealed);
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
    return hmac_hex(m_audit_key, text);
}

std::optional<std::string> stored_register_key() {
    std::optional<std::string> entry = core::keychain::get(KEY_NAME);
    if (!entry)
        return std::nullopt;
    // Our own entry is always strict base64 of 32 bytes; anything else is
    // not this register's key, and is never replaced by a new one.
    std::optional<std::string> key = core::base64::decode(*entry);
    crypto::wipe(*entry);
    if (!key || key->size() != KEY_BYTES) {
        if (key)
            crypto::wipe(*key);
        throw RegisterLocked(std::string(WRONG_KEY_SAID) + " " + std::string(MOVE_KEY));
    }
    return key;
}

}  // namespace corvane::quilden
