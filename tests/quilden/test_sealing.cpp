/*
 * Checks how bank details are sealed, opened and fingerprinted under a 32-byte register key, and
 * how that key is made, found and proved against a database. The first tests build a Seal straight
 * from a key and compare it with fixed answers and with values built or taken apart by hand. The
 * later ones run open_seal and seal_at_hand on a fixture where the key lives in a keychain and its
 * check value in the database. They arrange those two, try an opening and look at what is stored
 * afterwards, because a refusal must neither replace a key nor record a check value.
 */
#include "quilden/sealing.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "quilden/seal_fixture.hpp"
#include "store/tables.hpp"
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
// The same account as in iban_set, given as a pair and under another payee, so comparing the two
// shows which fields a fingerprint depends on.
BankDetails uk_set() {
    return BankDetails{"123456", "98765432", "", "", "Acme Supplies Ltd"};
}

// The set gives only an IBAN, so the uk answer also pins the extraction of 123456 and 98765432
// from it. If the check value's derivation changed, one already recorded in a database would no
// longer match its key and open_seal would refuse it.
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

// The texts differ because each sealing has its own nonce, which is stored in the value. Equal
// details therefore can't be found by comparing sealed texts; the fingerprints serve for that.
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
    // The encryption key is derived from the register's key, with an empty salt and SEAL_KEY_INFO
    // as the label. The decoded bytes are a 12-byte nonce, then the ciphertext with its 16-byte
    // tag, and SEALED_AAD must be the same as at sealing or the tag does not verify.
    std::string seal_key = crypto::hkdf_sha256(test_key(), {}, SEAL_KEY_INFO, 32);
    std::optional<std::string> plaintext =
        crypto::aes256gcm_open(seal_key, bytes.substr(0, 12), bytes.substr(12), SEALED_AAD);
    ASSERT_TRUE(plaintext);
    EXPECT_EQ(*plaintext,
              "{\"sort_code\":\"\",\"account_number\":\"\",\"iban\":\"GB82WEST12345698765432\","
              "\"bic\":\"\",\"payee_name\":\"Caf\\u00e9 Ltd\"}");
    EXPECT_EQ(seal.open(sealed).payee_name, "Caf\u00e9 Ltd");
}

// The two payees differ, so the name takes no part in the uk fingerprint. A pair alone has no IBAN
// fingerprint, which leaves uk as the only way to match the two forms.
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
    // With no account given both fingerprints stay unset, so two empty sets do not look like a
    // shared account.
    EXPECT_EQ(seal.fingerprints(BankDetails{}), Fingerprints{});
}

// Replaces the character at `at` by another of the base64 alphabet.
std::string with_replaced(std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

// UNOPENABLE is for text that decodes but is not a value this key can open. DAMAGED is for text
// that is absent, is malformed base64 or decodes to fewer than 8 bytes, so 27 bytes give the first
// and 5 bytes the second.
TEST(Seal, ValuesThatWillNotOpen) {
    Seal seal(test_key());
    std::string good = seal.seal(uk_set());
    // The plaintext of uk_set is 102 bytes; nonce and tag make it 130, one more than a multiple of
    // three, so the base64 is 176 characters with two of padding. A payee of another length could
    // remove the padding, and the case that cuts at the first '=' would have nothing to cut.
    ASSERT_EQ(good.substr(good.size() - 2), "==");  // so the padding can be cut off
    std::string other_key = test_key();
    other_key[5] ^= 1;
    std::string tag_only = core::base64::encode(std::string(27, 'x'));  // under nonce + tag
    struct Case {
        const char* what;
        std::optional<std::string> sealed;
        std::string_view sentence;
    };
    // Character 20 begins the sixth group of four, which decodes to bytes 15 to 17. That lies past
    // the 12-byte nonce, so the first case alters the ciphertext and the tag refuses it.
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
        // A missing value has to reach open as an empty optional, distinct from an empty string.
        // The view points into the case's own string, which outlives both calls.
        std::optional<std::string_view> given;
        if (c.sealed)
            given = *c.sealed;
        EXPECT_SENTENCE(DamagedRecord, seal.open(given), std::string(c.sentence)) << c.what;
        EXPECT_FALSE(seal.open_or_none(given)) << c.what;
    }
    // Characters outside the alphabet are skipped, as in a wrapped value.
    std::string wrapped = good.substr(0, 30) + "\r\n " + good.substr(30);
    // The break comes after character 30, inside a group of four, so the groups have to be formed
    // after the skipping.
    EXPECT_EQ(seal.open(wrapped), uk_set());
}

// A plaintext sealed under the register's seal key, as a later version
// might have written it.
std::string sealed_plaintext(std::string_view plaintext) {
    // Doing the steps by hand allows plaintexts that Seal::seal would not write. A constant nonce
    // works because open reads the nonce from the value itself.
    std::string seal_key = crypto::hkdf_sha256(test_key(), {}, SEAL_KEY_INFO, 32);
    std::string nonce(12, 'n');
    return core::base64::encode(nonce +
                                crypto::aes256gcm_seal(seal_key, nonce, plaintext, SEALED_AAD));
}

// These values all decrypt, so the refusal comes from reading the plaintext: no JSON, no object,
// an unknown key, or a number where a string belongs. An unknown key is refused and not dropped,
// so no field is lost silently.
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

// No entry gives no value, which leaves open_seal free to make a key. An entry that is present but
// unusable throws, so it can't be mistaken for a missing one and replaced. The entry's name
// includes the client of the current scope.
TEST(StoredRegisterKey, ReadsOnlyA32ByteKey) {
    test::MemoryKeychainInstalled keychain;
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

// ---- opening the seal on a database ----

using OpenSeal = test::SealTest;

const std::string NO_KEY = std::string(NO_KEY_SAID) + " " + std::string(MOVE_KEY);
const std::string WRONG_KEY = std::string(WRONG_KEY_SAID) + " " + std::string(MOVE_KEY);

TEST_F(OpenSeal, FirstOpeningMakesTheKeyAndRecordsItsCheckValue) {
    Seal first = open_seal(sessions());
    std::optional<std::string> entry = keychain->entry("register-key");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size(), 44u);
    EXPECT_EQ(Seal(*core::base64::decode(*entry)).check_value(), first.check_value());
    EXPECT_EQ(meta(CHECK_KEY), first.check_value());
    // The second opening finds them and makes nothing.
    keychain->clear_calls();
    EXPECT_EQ(open_seal(sessions()).check_value(), first.check_value());
    EXPECT_EQ(puts(), 0);
    EXPECT_EQ(keychain->entry("register-key"), entry);
}

// This state arises when an opening stops after storing the key and before recording its check
// value. With nothing sealed yet, the key is adopted as it is.
TEST_F(OpenSeal, AKeyWithoutACheckValueRecordsIt) {
    keychain->set_entry("register-key", core::base64::encode(test_key()));
    EXPECT_EQ(open_seal(sessions()).check_value(), Seal(test_key()).check_value());
    EXPECT_EQ(meta(CHECK_KEY), Seal(test_key()).check_value());
}

// Adds one row that holds sealed data, of the kind `table` names.
void add_sealed_row(store::Session& session, std::string_view table) {
    if (table == "bank_details") {
        store::Supplier supplier;
        supplier.name = "Acme";
        supplier.name_hash = std::string(64, 'a');
        session.insert(supplier);
        store::BankDetailsRecord details;
        details.supplier_id = supplier.id;
        details.sealed = "c2VhbGVk";
        details.status = store::BankDetailsStatus::seen;
        details.origin = "manual";
        session.insert(details);
        return;
    }
    if (table == "email_bank_details") {
        store::Email email;
        email.inbox = "main";
        email.folder = "INBOX";
        email.message_id = "<1@example.com>";
        email.message_id_hash = std::string(64, 'b');
        email.status = store::EmailStatus::fetched;
        session.insert(email);
        store::EmailReading reading;
        reading.email_id = email.id;
        session.insert(reading);
        store::EmailBankDetails found;
        found.reading_id = reading.id;
        found.sealed = "c2VhbGVk";
        session.insert(found);
        return;
    }
    // Both remaining tables need an attachment and a bank reading above them. The reading's
    // shown_sealed is filled only when bank_readings is asked for, so with found_bank_details the
    // found row alone has to cause the refusal.
    store::Attachment attachment;
    attachment.source = store::Source::folder;
    attachment.filename = "invoice.pdf";
    attachment.sha256 = std::string(64, 'c');
    attachment.status = store::AttachmentStatus::parsed;
    session.insert(attachment);
    store::BankReading reading;
    reading.attachment_id = attachment.id;
    if (table == "bank_readings")
        reading.shown_sealed = "[\"c2VhbGVk\"]";
    session.insert(reading);
    if (table == "found_bank_details") {
        store::FoundBankDetails found;
        found.reading_id = reading.id;
        found.sealed = "c2VhbGVk";
        found.how = "label";
        found.source = "finder";
        session.insert(found);
    }
}

// A check value shows that a key once existed. A new key could not open what the old one sealed,
// so the opening stops and makes none.
TEST_F(OpenSeal, NoKeyWhileTheRegisterHoldsSealedDataOrACheckValue) {
    set_meta(CHECK_KEY, Seal(test_key()).check_value());
    EXPECT_SENTENCE(RegisterLocked, open_seal(sessions()), NO_KEY);
    EXPECT_EQ(puts(), 0);
    EXPECT_EQ(meta(CHECK_KEY), Seal(test_key()).check_value());
}

TEST_F(OpenSeal, NoKeyWhileAnyTableHoldsSealedData) {
    for (const char* table :
         {"bank_details", "found_bank_details", "email_bank_details", "bank_readings"}) {
        {
            // Emptying the tables on each pass leaves one table to cause the refusal. Rows that
            // refer to others are deleted first, such as found details before readings and
            // readings before attachments.
            store::Session session = sessions()();
            session.execute("DELETE FROM {found_bank_details}");
            session.execute("DELETE FROM {bank_readings}");
            session.execute("DELETE FROM {attachments}");
            session.execute("DELETE FROM {email_bank_details}");
            session.execute("DELETE FROM {email_readings}");
            session.execute("DELETE FROM {emails}");
            session.execute("DELETE FROM {bank_details}");
            session.execute("DELETE FROM {suppliers}");
            add_sealed_row(session, table);
            session.commit();
        }
        EXPECT_SENTENCE(RegisterLocked, open_seal(sessions()), NO_KEY) << table;
        EXPECT_EQ(meta(CHECK_KEY), std::nullopt) << table;
    }
    EXPECT_EQ(puts(), 0);
    // A bank reading that sealed nothing does not count.
    {
        store::Session session = sessions()();
        session.execute("UPDATE {bank_readings} SET {shown_sealed} = NULL");
        session.commit();
    }
    EXPECT_NO_THROW(open_seal(sessions()));
}

// The first entry is a proper 32-byte key with another check value; the other two can't be keys at
// all. They are all refused alike and left in place, since overwriting an entry could destroy the
// only copy of some register's key.
TEST_F(OpenSeal, AKeyThatIsNotTheRegistersIsRefusedAndKept) {
    set_meta(CHECK_KEY, Seal(test_key()).check_value());
    std::string other = test_key();
    other[31] = 'z';
    for (const std::string& entry : {core::base64::encode(other), std::string("not a key"),
                                     core::base64::encode(std::string(16, 'k'))}) {
        keychain->set_entry("register-key", entry);
        EXPECT_SENTENCE(RegisterLocked, open_seal(sessions()), WRONG_KEY) << entry;
        EXPECT_EQ(keychain->entry("register-key"), entry);
    }
    // Damaged even where the register has no check value yet: nothing
    // regenerates it.
    set_meta(CHECK_KEY, "");
    {
        store::Session session = sessions()();
        store::delete_meta(session, CHECK_KEY);
        session.commit();
    }
    // The keychain still holds the 16-byte entry from the last pass, so its length alone causes
    // the refusal, with no check value to compare.
    EXPECT_SENTENCE(RegisterLocked, open_seal(sessions()), WRONG_KEY);
    EXPECT_EQ(puts(), 0);
    EXPECT_EQ(meta(CHECK_KEY), std::nullopt);
}

// OWNER_KEY in the database names the client it belongs to, and its absence means that it belongs
// to none. The chosen keychain scope must agree with it in both directions before a key is made or
// used.
TEST_F(OpenSeal, TheDatabaseMustBeTheChosenClients) {
    const std::string mismatch(CLIENT_MISMATCH_SAID);
    // A data folder on its own opening a client's database.
    set_meta(OWNER_KEY, "0a1b2c3d");
    EXPECT_SENTENCE(ClientMismatch, open_seal(sessions()), mismatch);
    {
        core::keychain::ScopeGuard other(core::keychain::Scope("99999999"));
        EXPECT_SENTENCE(ClientMismatch, open_seal(sessions()), mismatch);
    }
    {
        core::keychain::ScopeGuard own(core::keychain::Scope("0a1b2c3d"));
        open_seal(sessions());
        EXPECT_TRUE(keychain->entry("client/0a1b2c3d/register-key"));
    }
    // A client opening a database of a data folder on its own.
    {
        store::Session session = sessions()();
        store::delete_meta(session, OWNER_KEY);
        session.commit();
    }
    core::keychain::ScopeGuard own(core::keychain::Scope("0a1b2c3d"));
    // The client's key and the check value recorded by the opening above still match each other,
    // so the owner comparison alone refuses here.
    EXPECT_SENTENCE(ClientMismatch, open_seal(sessions()), mismatch);
    EXPECT_FALSE(keychain->entry("register-key"));
}

TEST_F(OpenSeal, KeychainRefusalsPassThrough) {
    {
        core::keychain::ScopeGuard none(std::nullopt);
        EXPECT_THROW(open_seal(sessions()), core::keychain::ClientNotChosen);
    }
    keychain->set_unreachable("no Secret Service");
    EXPECT_THROW(open_seal(sessions()), core::keychain::KeychainError);
    keychain->set_unreachable(std::nullopt);
    // The key cannot be stored: nothing is recorded, and the next opening
    // makes one afresh.
    keychain->fail_once(test::MemoryKeychain::Op::put);
    EXPECT_THROW(open_seal(sessions()), core::keychain::KeychainError);
    // The key is stored before its check value is recorded. In the other order this failure would
    // leave a check value without a key, and later openings would be refused with NO_KEY.
    EXPECT_EQ(meta(CHECK_KEY), std::nullopt);
    Seal seal = open_seal(sessions());
    EXPECT_EQ(meta(CHECK_KEY), seal.check_value());
}

// Where open_seal throws or makes a key, seal_at_hand gives no value and writes nothing, so a
// reading session is enough. It needs both the key and a check value that proves it.
TEST_F(OpenSeal, SealAtHandOnlyForTheRegistersOwnKey) {
    auto at_hand = [&] {
        store::Session session = sessions().reading();
        return seal_at_hand(session);
    };
    EXPECT_FALSE(at_hand());  // neither key nor check value
    keychain->set_entry("register-key", core::base64::encode(test_key()));
    EXPECT_FALSE(at_hand());  // no check value: nothing to prove the key
    set_meta(CHECK_KEY, Seal(test_key()).check_value());
    std::optional<Seal> seal = at_hand();
    ASSERT_TRUE(seal);
    EXPECT_EQ(seal->check_value(), Seal(test_key()).check_value());
    keychain->set_unreachable("no Secret Service");
    EXPECT_FALSE(at_hand());
    keychain->set_unreachable(std::nullopt);
    for (const std::string& entry :
         {core::base64::encode(std::string(32, 'o')), std::string("damaged")}) {
        keychain->set_entry("register-key", entry);
        EXPECT_FALSE(at_hand()) << entry;
    }
    core::keychain::ScopeGuard none(std::nullopt);
    EXPECT_FALSE(at_hand());
    EXPECT_EQ(puts(), 0);
}

TEST_F(OpenSeal, OpeningsAtOnceMakeOneKey) {
    // Each thread has its own connections, as another process would.
    constexpr int OPENERS = 6;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    std::vector<std::string> checks(OPENERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < OPENERS; ++i) {
        threads.push_back(core::keychain::thread_with_scope("opener", [&, i] {
            store::SessionFactory own = store::open_database(core::AppConfig{}, home());
            // An exception leaving a thread's function would end the whole test program. Its text
            // is kept instead, and fails the comparison at the end where it can be read.
            try {
                checks[i] = open_seal(own).check_value();
            } catch (const std::exception& e) {
                checks[i] = e.what();
            }
            own.dispose();
        }));
    }
    for (std::thread& t : threads)
        t.join();
    // Six openings may store one key between them. The ones that lose the race have to take up the
    // winner's key, or what they sealed could not be opened later.
    EXPECT_EQ(puts(), 1);
    for (const std::string& check : checks)
        EXPECT_EQ(check, meta(CHECK_KEY));
}

}  // namespace
}  // namespace corvane::quilden
