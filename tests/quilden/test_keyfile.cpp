#include "quilden/keyfile.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "quilden/seal_fixture.hpp"
#include "quilden/sealing.hpp"
#include "support/sentences.hpp"

namespace corvane::quilden {
namespace {

namespace crypto = core::crypto;
using core::json::Json;

std::string test_key() {
    std::string key;
    for (int i = 0; i < 32; ++i)
        key += static_cast<char>(i);
    return key;
}

constexpr const char* PASSPHRASE = "corr\u00e8ct horse battery";

// Made outside this code (Python's hashlib.scrypt and the cryptography
// package's AES-GCM): the key 00 01 ... 1f under PASSPHRASE, salt c8 c9 ...
// d7, nonce 32 33 ... 3d.
constexpr const char* GOLDEN_FILE = R"({
  "kind": "corvane supplier register key v1",
  "version": 1,
  "register": "5eee4a067c1e4547e31a8bacc63b9ca45bd0901f35675401d79d61f94581795c",
  "scrypt": {
    "n": 131072,
    "r": 8,
    "p": 1,
    "salt": "yMnKy8zNzs/Q0dLT1NXW1w=="
  },
  "nonce": "MjM0NTY3ODk6Ozw9",
  "sealed": "fQB56sPVFBiFNiOP7U8Ssa40epJQVXIWbf0ZLE3eREOudkjFSe7mmerbx+nDdigo"
})";

// The golden file with one change made to its parsed form.
std::string edited(const std::function<void(Json&)>& change) {
    Json file = Json::parse(GOLDEN_FILE);
    change(file);
    return file.dump(2);
}

TEST(KeyFile, ReadsAFileMadeElsewhere) {
    EXPECT_EQ(read_key_file(GOLDEN_FILE, PASSPHRASE), test_key());
}

TEST(KeyFile, WrittenInItsFixedFormAndReadBack) {
    Seal seal(test_key());
    std::string file = write_key_file(test_key(), seal.check_value(), "exactly 10");
    Json parsed = Json::parse(file);
    std::vector<std::string> members;
    for (const auto& [name, value] : parsed.items())
        members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"kind", "version", "register", "scrypt", "nonce",
                                                 "sealed"}));
    EXPECT_EQ(parsed["kind"], std::string(KIND));
    EXPECT_EQ(parsed["version"], 1);
    EXPECT_EQ(parsed["register"], seal.check_value());
    EXPECT_EQ(parsed["scrypt"].dump(),
              "{\"n\":131072,\"r\":8,\"p\":1,\"salt\":" + parsed["scrypt"]["salt"].dump() + "}");
    EXPECT_EQ(core::base64::decode(parsed["scrypt"]["salt"].get<std::string>())->size(), 16u);
    EXPECT_EQ(core::base64::decode(parsed["nonce"].get<std::string>())->size(), 12u);
    EXPECT_EQ(core::base64::decode(parsed["sealed"].get<std::string>())->size(), 48u);
    EXPECT_EQ(file.substr(0, 14), "{\n  \"kind\": \"c");
    EXPECT_EQ(file.back(), '}');
    EXPECT_EQ(read_key_file(file, "exactly 10"), test_key());
}

TEST(KeyFile, PassphraseLengthIsCountedInCharacters) {
    EXPECT_SENTENCE(KeyFileError, write_key_file(test_key(), "", "nine char"),
                    std::string(SHORT_PASSPHRASE_SAID));
    // Nine characters in eighteen bytes.
    EXPECT_SENTENCE(
        KeyFileError,
        write_key_file(test_key(), "", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
        std::string(SHORT_PASSPHRASE_SAID));
    EXPECT_SENTENCE(KeyFileError, write_key_file(test_key(), "", ""),
                    std::string(SHORT_PASSPHRASE_SAID));
}

TEST(KeyFile, MembersNotReadBackMayBeEdited) {
    std::string file = edited([](Json& f) {
        f["version"] = 7;
        f["register"] = "edited by hand";
    });
    EXPECT_EQ(read_key_file(file, PASSPHRASE), test_key());
    // Exactly the size limit still reads.
    std::string padded = GOLDEN_FILE;
    padded.append(FILE_LIMIT - padded.size(), ' ');
    EXPECT_EQ(read_key_file(padded, PASSPHRASE), test_key());
}

TEST(KeyFile, WhatTheWrongPassphraseOrAChangedFileGives) {
    std::string golden = GOLDEN_FILE;
    std::string changed = golden;
    std::size_t at = changed.find("fQB56") + 3;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string file;
        const char* passphrase;
    };
    const Case cases[] = {
        {"another passphrase", golden, "corr\u00e8ct horse batterz"},
        {"none given", golden, ""},
        {"one character of sealed changed", changed, PASSPHRASE},
        {"a nonce of 11 bytes",
         edited([](Json& f) { f["nonce"] = core::base64::encode("0123456789a"); }), PASSPHRASE},
        // Refused by the derivation itself, before any work.
        {"N not a power of two", edited([](Json& f) { f["scrypt"]["n"] = 100000; }), PASSPHRASE},
        // Whole numbers within the limits that no derivation accepts.
        {"n of 0", edited([](Json& f) { f["scrypt"]["n"] = 0; }), PASSPHRASE},
        {"r of 0", edited([](Json& f) { f["scrypt"]["r"] = 0; }), PASSPHRASE},
        {"p of 0", edited([](Json& f) { f["scrypt"]["p"] = 0; }), PASSPHRASE},
        {"more memory than the cap", edited([](Json& f) {
             f["scrypt"]["n"] = SCRYPT_MAX_N;
             f["scrypt"]["r"] = SCRYPT_MAX_R;
         }),
         PASSPHRASE},
    };
    for (const Case& c : cases)
        EXPECT_SENTENCE(KeyFileError, read_key_file(c.file, c.passphrase),
                        std::string(WRONG_PASSPHRASE_SAID))
            << c.what;
}

TEST(KeyFile, WhatIsNotAKeyFile) {
    std::string oversized = GOLDEN_FILE;
    oversized.append(FILE_LIMIT + 1 - oversized.size(), ' ');
    const std::pair<const char*, std::string> cases[] = {
        {"65537 bytes", oversized},
        {"not JSON", "kind: key"},
        {"not UTF-8", std::string(GOLDEN_FILE).replace(20, 1, "\xff")},
        {"not an object", "[1, 2]"},
        {"another kind", edited([](Json& f) { f["kind"] = "corvane supplier register key v2"; })},
        {"kind missing", edited([](Json& f) { f.erase("kind"); })},
        {"scrypt not an object", edited([](Json& f) { f["scrypt"] = "n=131072"; })},
        {"salt missing", edited([](Json& f) { f["scrypt"].erase("salt"); })},
        {"salt with bad padding",
         edited([](Json& f) { f["scrypt"]["salt"] = "yMnKy8zNzs/Q0dLT1NXW1w"; })},
        {"nonce missing", edited([](Json& f) { f.erase("nonce"); })},
        {"sealed a number", edited([](Json& f) { f["sealed"] = 12; })},
        {"n as text", edited([](Json& f) { f["scrypt"]["n"] = "131072"; })},
        {"n with a fraction", edited([](Json& f) { f["scrypt"]["n"] = 131072.5; })},
        {"n of 2097152", edited([](Json& f) { f["scrypt"]["n"] = 2097152; })},
        {"n negative", edited([](Json& f) { f["scrypt"]["n"] = -131072; })},
        {"r of 17", edited([](Json& f) { f["scrypt"]["r"] = 17; })},
        {"p of 5", edited([](Json& f) { f["scrypt"]["p"] = 5; })},
        {"r huge", edited([](Json& f) { f["scrypt"]["r"] = 1ull << 40; })},
    };
    for (const auto& [what, file] : cases)
        EXPECT_SENTENCE(KeyFileError, read_key_file(file, PASSPHRASE),
                        std::string(NOT_KEY_FILE_SAID))
            << what;
}

TEST(KeyFile, AnOpenedKeyOfAnotherLengthIsNotAKeyFile) {
    std::string salt = crypto::random_bytes(16);
    std::string nonce = crypto::random_bytes(12);
    std::string derived = crypto::scrypt(PASSPHRASE, salt, SCRYPT_N, SCRYPT_R, SCRYPT_P, 32);
    std::string file = edited([&](Json& f) {
        f["scrypt"]["salt"] = core::base64::encode(salt);
        f["nonce"] = core::base64::encode(nonce);
        f["sealed"] = core::base64::encode(
            crypto::aes256gcm_seal(derived, nonce, std::string(31, 'k'), KIND));
    });
    EXPECT_SENTENCE(KeyFileError, read_key_file(file, PASSPHRASE), std::string(NOT_KEY_FILE_SAID));
}

// ---- moving the key of a register ----

using KeyMove = test::SealTest;

TEST_F(KeyMove, SavedAndReadBackOnTheSameRegister) {
    std::string file = export_key(sessions(), PASSPHRASE);
    std::optional<std::string> entry = keychain->entry("register-key");
    ASSERT_TRUE(entry);  // made by the export's opening of the seal
    keychain->set_entry("register-key", core::base64::encode(std::string(32, 'x')));
    import_key(sessions(), file, PASSPHRASE);
    EXPECT_EQ(keychain->entry("register-key"), entry);
    EXPECT_EQ(Json::parse(file)["register"], meta(CHECK_KEY));
}

TEST_F(KeyMove, ARegisterWithoutACheckValueTakesTheKeyAndItsCheckValue) {
    // A new database on a second computer.
    import_key(sessions(), GOLDEN_FILE, PASSPHRASE);
    EXPECT_EQ(keychain->entry("register-key"), core::base64::encode(test_key()));
    EXPECT_EQ(meta(CHECK_KEY), Seal(test_key()).check_value());
    EXPECT_EQ(open_seal(sessions()).check_value(), Seal(test_key()).check_value());
}

TEST_F(KeyMove, AnotherRegistersKeyChangesNothing) {
    Seal own = open_seal(sessions());
    std::optional<std::string> entry = keychain->entry("register-key");
    keychain->clear_calls();
    EXPECT_SENTENCE(KeyFileError, import_key(sessions(), GOLDEN_FILE, PASSPHRASE),
                    std::string(OTHER_REGISTER_SAID));
    EXPECT_EQ(puts(), 0);
    EXPECT_EQ(keychain->entry("register-key"), entry);
    EXPECT_EQ(meta(CHECK_KEY), own.check_value());
}

TEST_F(KeyMove, RefusalsComeBeforeAnyChange) {
    EXPECT_SENTENCE(KeyFileError, export_key(sessions(), "too short"),
                    std::string(SHORT_PASSPHRASE_SAID));
    EXPECT_SENTENCE(KeyFileError, import_key(sessions(), GOLDEN_FILE, "not the passphrase"),
                    std::string(WRONG_PASSPHRASE_SAID));
    EXPECT_SENTENCE(KeyFileError, import_key(sessions(), "{}", PASSPHRASE),
                    std::string(NOT_KEY_FILE_SAID));
    EXPECT_TRUE(keychain->entries().empty());
    EXPECT_EQ(meta(CHECK_KEY), std::nullopt);
    // The seal's own refusals pass through the export.
    set_meta(CHECK_KEY, Seal(test_key()).check_value());
    EXPECT_THROW(export_key(sessions(), PASSPHRASE), RegisterLocked);
}

}  // namespace
}  // namespace corvane::quilden
