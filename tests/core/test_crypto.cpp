/*
 * Holds the hash, MAC, key-derivation, cipher and scrypt functions to known answers, then to
 * properties no fixed vector can show. The functions return raw bytes, so most expected values are
 * written in hex and the result goes through text::to_hex, while unhex turns hex inputs into
 * bytes. Where a vector exists it is checked first; refusal, size-limit and thread tests then vary
 * one thing at a time from a call that works. Wrong arguments are expected as
 * std::invalid_argument, a memory cap that is too small as CryptoError, and a sealed text that
 * does not authenticate as an empty result.
 */
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace corvane::core::crypto {
namespace {

// Bad hex is recorded with ADD_FAILURE, which does not stop the test, so the caller goes on with
// whatever from_hex left in the string and later comparisons may fail as well.
std::string unhex(std::string_view hex) {
    std::string out;
    if (!text::from_hex(hex, out))
        ADD_FAILURE() << "bad hex in test: " << hex;
    return out;
}

// The bounds are int so that the exclusive end can be 256: range(0xb0, 0x100) gives 80 bytes
// ending in 0xff, an end that no byte-sized type could hold.
std::string range(int from, int to) {  // bytes from..to-1
    std::string out;
    for (int b = from; b < to; ++b)
        out.push_back(static_cast<char>(b));
    return out;
}

TEST(Crypto, Sha256) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This text is 56 bytes. With the padding byte and the 8-byte length it needs 65, one more
    // than a 64-byte block, so the padding runs into a second block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Ties the two forms together: sha256 gives the 32 raw bytes whose hex sha256_hex returns, so
    // the vectors above cover both.
    EXPECT_EQ(sha256("abc"), unhex(sha256_hex("abc")));
}

// RFC 4231 test cases 1-7.
TEST(Crypto, HmacSha256Rfc4231) {
    struct Case {
        std::string key, data, mac;
    };
    // SHA-256 works in 64-byte blocks, and HMAC first hashes a key longer than one block. At 131
    // bytes this key takes that path, while the shorter keys are padded with zeros instead.
    const std::string big_key(131, '\xaa');
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {range(1, 26), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {big_key,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::to_hex(hmac_sha256(c.key, c.data)), c.mac);
        // Keyed once, the same for every text, and the same again after
        // one text (each starts from the keyed state) and in a copy.
        const HmacSha256 keyed(c.key);
        EXPECT_EQ(text::to_hex(keyed.mac(c.data)), c.mac);
        EXPECT_EQ(text::to_hex(keyed.mac(c.data)), c.mac);
        const HmacSha256 copy = keyed;
        EXPECT_EQ(text::to_hex(copy.mac(c.data)), c.mac);
    }
    // case 5 is truncated to 128 bits
    EXPECT_EQ(
        text::to_hex(hmac_sha256(std::string(20, '\x0c'), "Test With Truncation")).substr(0, 32),
        "a3b6167473100ee06e0c796c2955552b");
    // an empty key is allowed
    EXPECT_EQ(text::to_hex(hmac_sha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // The keyed object must accept an empty key too and agree with the one-off call above.
    EXPECT_EQ(text::to_hex(HmacSha256("").mac("")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// One keyed object shared by threads, each call on a context reused after
// texts of other lengths: every answer is the one-off HMAC's.
TEST(Crypto, HmacSha256SharedByThreads) {
    const std::string key = range(1, 32);
    // The object is const and the threads get it without a lock, so mac() has to keep its working
    // state apart for concurrent calls.
    const HmacSha256 keyed(key);
    std::vector<std::string> texts, expected;
    // The lengths sit around the block edges: 55 bytes is the most that still fits in one 64-byte
    // block with its padding (55 + 1 + 8), 64 fills a block exactly and 65 starts another. A
    // context left dirty by a longer text would show up in a shorter one.
    for (std::size_t n : {0, 1, 55, 64, 65, 300, 1000}) {
        // The fill letter depends on the length, for example 55 % 26 = 3 gives 'd' and 300 % 26 =
        // 14 gives 'o'.
        texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
        expected.push_back(hmac_sha256(key, texts.back()));
    }
    // Workers only count mismatches; the one assertion runs on the main thread after the joins, so
    // a broken build reports one number and not thousands of failures.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The index t is captured by value because the loop changes it while earlier threads run. The
    // rest is captured by reference: texts and expected are complete by now and only read.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 500; ++i) {
                // Stepping by 3 through 7 texts visits them all, since 3 and 7 share no factor.
                // Thread 0 takes indexes 0, 3, 6, 2, 5, 1, 4, so lengths 0, 64, 1000, 55, 300, 1,
                // 65, and each other thread starts at its own offset.
                std::size_t k = (i * 3 + static_cast<std::size_t>(t)) % texts.size();
                if (keyed.mac(texts[k]) != expected[k])
                    ++wrong;
            }
        });
    // The joins must come before the count is read and before the locals the threads refer to go
    // out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// RFC 5869 test cases 1-3 (SHA-256).
TEST(Crypto, HkdfSha256Rfc5869) {
    // The arguments are key material, salt, info and output length. HKDF gives its output in
    // 32-byte blocks, so 42 bytes is one block and 10 bytes of the next.
    EXPECT_EQ(
        text::to_hex(hkdf_sha256(std::string(22, '\x0b'), range(0, 13), range(0xf0, 0xfa), 42)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // All three inputs are 80 bytes, and the salt, being the HMAC key of the extract step, is
    // longer than a block. The 82 bytes asked for take two whole blocks and 18 bytes of a third.
    EXPECT_EQ(text::to_hex(hkdf_sha256(range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82)),
              "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb"
              "41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
    EXPECT_EQ(
        text::to_hex(hkdf_sha256(std::string(22, '\x0b'), "", "", 42)),
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // an empty salt is the same as HashLen zero bytes
    EXPECT_EQ(hkdf_sha256("ikm", "", "info", 32),
              hkdf_sha256("ikm", std::string(32, '\0'), "info", 32));
    // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in
    // all, is the most it can give.
    EXPECT_EQ(hkdf_sha256("ikm", "s", "info", 8160).size(), 8160u);
    EXPECT_THROW(hkdf_sha256("ikm", "s", "info", 8161), std::invalid_argument);
    // A length of zero is refused as a wrong argument rather than answered with an empty key.
    EXPECT_THROW(hkdf_sha256("ikm", "s", "info", 0), std::invalid_argument);
}

// The AES-256 cases (13-16) of the published GCM test vectors, as NIST's
// validation uses them.
TEST(Crypto, Aes256GcmKnownAnswers) {
    struct Case {
        // The sealed text is the ciphertext followed by the 16-byte tag. With an empty plaintext
        // only the tag remains, as in the first case.
        std::string key, nonce, plaintext, aad, sealed;
    };
    const std::string k = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::string iv = unhex("cafebabefacedbaddecaf888");
    const std::string p = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
        "49a6b525b16aedf5aa0de657ba637b391aafd255");
    // The ciphertext of all 64 bytes of p. GCM encrypts by XOR with a key stream, so the last case
    // can use the first 60 bytes of both; the tag still differs because the length and the
    // associated data enter it.
    const std::string c = unhex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f662898015ad");
    const Case cases[] = {
        {std::string(32, '\0'), std::string(12, '\0'), "", "",
         unhex("530f8afbc74536b9a963b4f1c4cb738b")},
        {std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0'), "",
         unhex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
        {k, iv, p, "", c + unhex("b094dac5d93471bdec1a502270e3cc6c")},
        {k, iv, p.substr(0, 60), unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
         c.substr(0, 60) + unhex("76fc6ece0f4e1768cddf8853bb2d551b")},
    };
    for (const Case& tc : cases) {
        EXPECT_EQ(text::to_hex(aes256gcm_seal(tc.key, tc.nonce, tc.plaintext, tc.aad)),
                  text::to_hex(tc.sealed));
        // For the empty plaintext this asks for a result that holds an empty string, which is not
        // the same as the empty result of a refusal.
        EXPECT_EQ(aes256gcm_open(tc.key, tc.nonce, tc.sealed, tc.aad), tc.plaintext);
    }
}

// Starts from one sealed text that opens, then changes one input per call. Without that first
// success the refusals would prove nothing, as a function that refuses everything would pass them.
TEST(Crypto, Aes256GcmRefusesAnyChange) {
    const std::string key = random_bytes(32);
    const std::string nonce = random_bytes(GCM_NONCE_BYTES);
    const std::string sealed = aes256gcm_seal(key, nonce, "sort code 12-34-56", "supplier:7");
    // The plaintext is 18 bytes and sealing adds only the tag. The nonce is not stored in the
    // result, so whoever opens it must supply the same one.
    ASSERT_EQ(sealed.size(), 18 + GCM_TAG_BYTES);
    EXPECT_EQ(aes256gcm_open(key, nonce, sealed, "supplier:7"), "sort code 12-34-56");

    EXPECT_FALSE(aes256gcm_open(key, nonce, sealed, "supplier:8"));  // other associated data
    EXPECT_FALSE(aes256gcm_open(key, nonce, sealed, ""));
    std::string other_key = key;
    // XOR with 1 always changes the byte, whatever random value it had; assigning a fixed value
    // could leave the key the same.
    other_key[0] ^= 1;
    EXPECT_FALSE(aes256gcm_open(other_key, nonce, sealed, "supplier:7"));
    std::string other_nonce = nonce;
    other_nonce[11] ^= 1;
    EXPECT_FALSE(aes256gcm_open(key, other_nonce, sealed, "supplier:7"));
    for (std::size_t i = 0; i < sealed.size(); ++i) {  // every byte, tag included
        std::string changed = sealed;
        changed[i] ^= 0x80;
        EXPECT_FALSE(aes256gcm_open(key, nonce, changed, "supplier:7")) << i;
    }
    EXPECT_FALSE(aes256gcm_open(key, nonce, sealed.substr(0, sealed.size() - 1), "supplier:7"));
    // Input shorter than a tag, down to nothing at all, counts as a sealed text that does not
    // open, not as a wrong argument, so it must not throw.
    EXPECT_FALSE(aes256gcm_open(key, nonce, sealed.substr(0, GCM_TAG_BYTES - 1), "supplier:7"));
    EXPECT_FALSE(aes256gcm_open(key, nonce, "", ""));

    // Sizes are the caller's duty, so a 31-byte key and nonces one byte too long or too short
    // throw instead of giving an empty result.
    EXPECT_THROW(aes256gcm_seal(key.substr(1), nonce, "x", ""), std::invalid_argument);
    EXPECT_THROW(aes256gcm_seal(key, nonce + "x", "x", ""), std::invalid_argument);
    EXPECT_THROW(aes256gcm_open(key, nonce.substr(1), sealed, ""), std::invalid_argument);

    // a large message round-trips
    const std::string big = random_bytes(1 << 20);
    // The same 1 MiB serves as plaintext and as associated data, so both inputs are tried at that
    // size.
    EXPECT_EQ(aes256gcm_open(key, nonce, aes256gcm_seal(key, nonce, big, big), big), big);
}

// RFC 7914 section 12, the first three vectors (the fourth needs 1 GiB).
TEST(Crypto, ScryptRfc7914) {
    // The numbers after password and salt are N, r, p and the output length. The working memory is
    // about 128 * N * r bytes, so this vector needs only 2 KiB.
    EXPECT_EQ(
        text::to_hex(scrypt("", "", 16, 1, 1, 64)),
        "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a75"
        "3a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
    EXPECT_EQ(
        text::to_hex(scrypt("password", "NaCl", 1024, 8, 16, 64)),
        "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109"
        "279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
    // 128 * 16384 * 8 comes to 16 MiB, the largest of the three vectors here.
    EXPECT_EQ(
        text::to_hex(scrypt("pleaseletmein", "SodiumChloride", 16384, 8, 1, 64)),
        "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d497"
        "05242a9af9e61e85dc0d651e40dfcf017b45575887");
}

TEST(Crypto, ScryptMemoryCap) {
    // N = 2^17, r = 8 needs about 128 MiB: above OpenSSL's own default cap,
    // within ours, and refused under a cap that is too small.
    EXPECT_EQ(scrypt("pw", "salt", 1 << 17, 8, 1, 32).size(), 32u);
    // The last argument is the memory cap, here 64 MiB. The parameters themselves are valid, which
    // is why this is a CryptoError and the next line, where N = 1000 is not a power of two, is a
    // wrong argument.
    EXPECT_THROW(scrypt("pw", "salt", 1 << 17, 8, 1, 32, 64ull << 20), CryptoError);
    EXPECT_THROW(scrypt("pw", "salt", 1000, 8, 1, 32), std::invalid_argument);
}

TEST(Crypto, RandomBytes) {
    EXPECT_EQ(random_bytes(0), "");
    std::set<std::string> seen;
    // The set drops duplicates, so 50 entries means no two draws were equal. With 128 random bits
    // each, a chance repeat is not a practical concern.
    for (int i = 0; i < 50; ++i)
        seen.insert(random_bytes(16));
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(random_bytes(1000).size(), 1000u);
}

TEST(Crypto, ConstantTimeEqualAndWipe) {
    EXPECT_TRUE(equal_constant_time("", ""));
    // The length is given so that the NUL and the byte after it belong to the string. Built from
    // the bare literal, both sides would be just "a", and the unequal pair on the next line would
    // compare equal.
    EXPECT_TRUE(equal_constant_time(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(equal_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(equal_constant_time("abc", "ab"));
    EXPECT_FALSE(equal_constant_time("", "a"));

    std::string secret(100, 's');
    // The string must also end up empty, not merely overwritten, so its old length is gone as
    // well.
    wipe(secret);
    EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace corvane::core::crypto
