#include "quilden/sealing.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"

namespace corvane::quilden {
namespace {

namespace crypto = core::crypto;

// The key 00 01 02 ... 1f. The expected values below were worked out
// independently of this code (Python's hmac and hashlib, and the
// cryptography package's HKDF and AES-GCM), so they pin the derivations,
// the labels and the sealed layout.
std::string test_key() {
    std::string key;
    for (int i = 0; i < 32; ++i)
        key += static_cast<char>(i);
    return key;
}

constexpr const char* GB_IBAN = "GB82WEST12345698765432";  // holds 12-34-56 98765432

BankDetails iban_set(std::string payee = "Caf\u00e9 Ltd") {
    return BankDetails{"", "", GB_IBAN, "", std::move(payee)};
}
BankDetails uk_set() {
    return BankDetails{"123456", "98765432", "", "", "Acme Supplies Ltd"};
}

TEST(Seal, KnownAnswersOfTheDerivedKeys) {
    Seal seal(test_key());
    EXPECT_EQ(seal.check_value(),
              "5eee4a067c1e4547e31a8bacc63b9ca45bd0901f35675401d79d61f94581795c");
    EXPECT_EQ(seal.audit_hash("hello"),
              "66e602a43df4f420d0ce2bbb1835396850384d40f48353d73585820f4fd3b242");
    Fingerprints fp = seal.fingerprints(iban_set());
    EXPECT_EQ(fp.uk, "580fa7c8032f7f83835c556448cd27030aef08dacebbfbb09963bf96a49ccb04");
    EXPECT_EQ(fp.iban, "200d7a0827004e483c5d4dd6316b5265739812f003b32dc1e3402a453a47c50f");
}

TEST(Seal, OpensAValueSealedElsewhereToTheSpecifiedLayout) {
    // nonce 64 65 ... 6f, then AES-256-GCM of the ASCII plaintext.
    const char* sealed =
        "ZGVmZ2hpamtsbW5vouH7AFzsd5EfoxF8w98BSDSYN9JUOkBotXP5JhWiwdITBEi2YjmprEBba4I4jBG2X/"
        "J7Kwi27Qsc"
        "VTWhJtaP3qEqpgLUmAJb5R6RxQUXgy36E+lUshNp0m8f12nBy1iR7TvcjfYb3JDMI9GWIITMogbdCW/TmuEqEWo=";
    EXPECT_EQ(Seal(test_key()).open(sealed), iban_set());
}

TEST(Seal, KeysOfAnyOtherLengthAreRefused) {
    for (std::size_t length : {0u, 31u, 33u}) {
        EXPECT_SENTENCE(std::invalid_argument, Seal(std::string(length, 'k')),
                        "the register's key is 32 bytes");
    }
}

TEST(Seal, SealingTwiceGivesTwoTextsThatOpenAlike) {
    Seal seal(test_key());
    std::string first = seal.seal(uk_set());
    std::string second = seal.seal(uk_set());
    EXPECT_NE(first, second);
    EXPECT_EQ(seal.open(first), uk_set());
    EXPECT_EQ(seal.open(second), uk_set());
    EXPECT_EQ(seal.fingerprints(seal.open(first)), seal.fingerprints(uk_set()));
}

TEST(Seal, AccentedPayeeIsSealedEscapedAndOpensAsItWas) {
    Seal seal(test_key());
    std::string sealed = seal.seal(iban_set());
    // Open it by hand to see the plaintext.
    std::string bytes = *core::base64::decode(sealed);
    std::string seal_key = crypto::hkdf_sha256(test_key(), {}, SEAL_KEY_INFO, 32);
    std::optional<std::string> plaintext =
        crypto::aes256gcm_open(seal_key, bytes.substr(0, 12), bytes.substr(12), SEALED_AAD);
    ASSERT_TRUE(plaintext);
    EXPECT_EQ(*plaintext,
              "{\"sort_code\":\"\",\"account_number\":\"\",\"iban\":\"GB82WEST12345698765432\","
              "\"bic\":\"\",\"payee_name\":\"Caf\\u00e9 Ltd\"}");
    EXPECT_EQ(seal.open(sealed).payee_name, "Caf\u00e9 Ltd");
}

TEST(Seal, UkIbanAndItsPairShareTheUkFingerprint) {
    Seal seal(test_key());
    Fingerprints from_iban = seal.fingerprints(iban_set());
    Fingerprints from_pair = seal.fingerprints(uk_set());
    EXPECT_EQ(from_iban.uk, from_pair.uk);
    EXPECT_TRUE(from_iban.iban);
    EXPECT_FALSE(from_pair.iban);
    // Another register's key gives other fingerprints.
    std::string other = test_key();
    other[0] = 'x';
    EXPECT_NE(Seal(other).fingerprints(uk_set()).uk, from_pair.uk);
    EXPECT_EQ(seal.fingerprints(BankDetails{}), Fingerprints{});
}

// Replaces the character at `at` by another of the base64 alphabet.
std::string with_replaced(std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

TEST(Seal, ValuesThatWillNotOpen) {
    Seal seal(test_key());
    std::string good = seal.seal(uk_set());
    ASSERT_EQ(good.substr(good.size() - 2), "==");  // so the padding can be cut off
    std::string other_key = test_key();
    other_key[5] ^= 1;
    std::string tag_only = core::base64::encode(std::string(27, 'x'));  // under nonce + tag
    struct Case {
        const char* what;
        std::optional<std::string> sealed;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"a character replaced", with_replaced(good, 20), UNOPENABLE},
        {"another register's key", Seal(other_key).seal(uk_set()), UNOPENABLE},
        {"too short to hold a nonce and a tag", tag_only, UNOPENABLE},
        {"missing", std::nullopt, DAMAGED},
        {"empty", std::string(), DAMAGED},
        {"no base64 characters at all", std::string("!!!! ???? ...."), DAMAGED},
        {"padding cut off", good.substr(0, good.find('=')), DAMAGED},
        {"fewer than 8 bytes", core::base64::encode("short"), DAMAGED},
        {"data after the padding", good + "QUJD", DAMAGED},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> given;
        if (c.sealed)
            given = *c.sealed;
        EXPECT_SENTENCE(DamagedRecord, seal.open(given), std::string(c.sentence)) << c.what;
        EXPECT_FALSE(seal.open_or_none(given)) << c.what;
    }
    // Characters outside the alphabet are skipped, as in a wrapped value.
    std::string wrapped = good.substr(0, 30) + "\r\n " + good.substr(30);
    EXPECT_EQ(seal.open(wrapped), uk_set());
}

// A plaintext sealed under the register's seal key, as a later version
// might have written it.
std::string sealed_plaintext(std::string_view plaintext) {
    std::string seal_key = crypto::hkdf_sha256(test_key(), {}, SEAL_KEY_INFO, 32);
    std::string nonce(12, 'n');
    return core::base64::encode(nonce +
                                crypto::aes256gcm_seal(seal_key, nonce, plaintext, SEALED_AAD));
}

TEST(Seal, PlaintextOfAnotherFormIsUnknown) {
    Seal seal(test_key());
    for (const char* plaintext :
         {"not json", "[\"123456\"]", "{\"sort_code\":\"123456\",\"colour\":\"red\"}",
          "{\"sort_code\":123456}", "\"text\""}) {
        EXPECT_SENTENCE(DamagedRecord, seal.open(sealed_plaintext(plaintext)),
                        std::string(UNKNOWN_FORM))
            << plaintext;
    }
    // Missing keys are empty fields, and the fields are taken as stored.
    EXPECT_EQ(seal.open(sealed_plaintext("{\"account_number\":\"1\",\"payee_name\":\" x \"}")),
              (BankDetails{"", "1", "", "", " x "}));
}

TEST(Seal, LenientBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", std::string()},        {"QUJD", std::string("ABC")},     {"QUI=", std::string("AB")},
        {"QQ==", std::string("A")}, {"Q U\nJ*D", std::string("ABC")},  // foreign characters skipped
        {"QR==", std::string("A")},                                    // leftover bits ignored
        {"QQ", std::nullopt},                                          // padding missing
        {"QQ=", std::nullopt},      {"Q===", std::nullopt},           {"=QUJD", std::nullopt},
        {"QQ==QQ==", std::nullopt}, {"QUJDQ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_base64_lenient(c.text), c.bytes) << c.text;
}

TEST(StoredRegisterKey, ReadsOnlyA32ByteKey) {
    testing::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope(core::keychain::Scope("0a1b2c3d"));
    EXPECT_EQ(stored_register_key(), std::nullopt);
    keychain->set_entry("client/0a1b2c3d/register-key", core::base64::encode(test_key()));
    EXPECT_EQ(stored_register_key(), test_key());
    const std::string wrong = std::string(WRONG_KEY_SAID) + " " + std::string(MOVE_KEY);
    for (std::string entry :
         {std::string("not base64!"), core::base64::encode(std::string(31, 'k')),
          core::base64::encode(std::string(33, 'k'))}) {
        keychain->set_entry("client/0a1b2c3d/register-key", entry);
        EXPECT_SENTENCE(RegisterLocked, stored_register_key(), wrong) << entry;
    }
}

}  // namespace
}  // namespace corvane::quilden
