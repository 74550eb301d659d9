/*
 * Wraps OpenSSL's hashing, message authentication, key derivation, AES-256-GCM and random bytes as
 * functions that take views of binary text and return it in std::string. Output buffers get their
 * full size first and OpenSSL writes straight into them. An OpenSSL failure ends in CryptoError
 * through one helper, while a key, nonce or parameter refused here throws a standard exception. A
 * message whose tag does not verify is an expected outcome and comes back as an empty optional.
 * The keyed HMAC class is the only part with lasting state: one keyed context that calls copy
 * from, and a locked pool of used contexts.
 */
#include "core/crypto.hpp"

#include <limits>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "core/mutex.hpp"
#include "core/openssl.hpp"
#include "core/text.hpp"

namespace corvane::core::crypto {

namespace {

constexpr std::size_t AES256_KEY_BYTES = 32;
constexpr std::size_t SHA256_BYTES = 32;

// Never returns, so the code after a failed check can rely on the OpenSSL call having succeeded.
[[noreturn]] void fail(const char* what) {
    throw CryptoError(openssl::last_error(what));
}

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

// The cipher and random calls take int lengths. A size above 2147483647 is refused here, as a
// plain cast would hand OpenSSL a wrong or negative length.
int int_length(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("input too large");
    return static_cast<int>(n);
}

// OSSL_PARAM wants non-const pointers even for inputs it only reads.
void* param_bytes(std::string_view s) {
    return const_cast<char*>(s.data());
}

}  // namespace

std::string sha256(std::string_view data) {
    std::string out(SHA256_BYTES, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), bytes(out), &len, EVP_sha256(), nullptr) != 1)
        fail("SHA-256 failed");
    return out;
}

std::string sha256_hex(std::string_view data) {
    return text::to_hex(sha256(data));
}

// Sets the key up afresh on each call; HmacSha256 avoids that cost when many messages share one
// key.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(SHA256_BYTES, '\0');
    std::size_t len = 0;
    // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
    static const unsigned char EMPTY = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &EMPTY : bytes(key),
                  key.size(), bytes(data), data.size(), bytes(out), out.size(), &len) == nullptr)
        fail("HMAC-SHA256 failed");
    return out;
}

// Contexts left over from finished calls, each holding the same key as m_keyed. The object holds
// them through a pointer, so moving it leaves the mutex where it is.
struct HmacSha256::Spares {
    // As many as calls ran at once, up to a few.
    static constexpr std::size_t MAX = 8;
    Mutex mutex;
    std::vector<Context> idle GUARDED_BY(mutex);
};

HmacSha256::HmacSha256(std::string_view key) : m_spares(std::make_unique<Spares>()) {
    openssl::Mac hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!hmac)
        fail("HMAC is not available");
    m_keyed.reset(EVP_MAC_CTX_new(hmac.get()));
    if (!m_keyed)
        fail("HMAC context failed");
    // A writable array because the parameter constructor takes a non-const char pointer; the
    // length 0 passed with it makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    static const unsigned char EMPTY = 0;
    if (EVP_MAC_init(m_keyed.get(), key.empty() ? &EMPTY : bytes(key), key.size(), params) != 1)
        fail("HMAC-SHA256 key set-up failed");
}

// Defined here, where Spares is a complete type, as unique_ptr needs that to delete it.
HmacSha256::~HmacSha256() = default;
// Takes the keyed context and the pool along. The object moved from has neither, so it may only be
// destroyed or assigned to until it gets new ones.
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

// Copies the keyed state but starts with an empty pool, so two objects never share a mutex or a
// working context.
HmacSha256::HmacSha256(const HmacSha256& other)
    : m_keyed(EVP_MAC_CTX_dup(other.m_keyed.get())), m_spares(std::make_unique<Spares>()) {
    if (!m_keyed)
        fail("HMAC context copy failed");
}

HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
    // The copy is made in full before it is moved in, so a failed duplication leaves this object
    // as it was.
    if (this != &other)
        *this = HmacSha256(other);
    return *this;
}

void HmacSha256::Free::operator()(evp_mac_ctx_st* ctx) const {
    EVP_MAC_CTX_free(ctx);
}

std::string HmacSha256::mac(std::string_view data) const {
    // A working context of its own for each call, so callers on several
    // threads never share one: a spare one started again from the key it
    // holds (no key set-up, no copy), or else a copy of the keyed state.
    Context work;
    {
        // Held only while a context is taken out; the hashing itself runs unlocked, so long
        // messages do not hold up other threads.
        MutexLock lock(m_spares->mutex);
        if (!m_spares->idle.empty()) {
            work = std::move(m_spares->idle.back());
            m_spares->idle.pop_back();
        }
    }
    if (work) {
        // A null key tells OpenSSL to keep the key already set and only start a new message.
        // Without this a finished context could not take more data.
        if (EVP_MAC_init(work.get(), nullptr, 0, nullptr) != 1)
            fail("HMAC-SHA256 failed");
    } else {
        work.reset(EVP_MAC_CTX_dup(m_keyed.get()));
        if (!work)
            fail("HMAC context copy failed");
    }
    std::string out(SHA256_BYTES, '\0');
    std::size_t len = 0;
    if (EVP_MAC_update(work.get(), bytes(data), data.size()) != 1 ||
        EVP_MAC_final(work.get(), bytes(out), &len, out.size()) != 1 || len != out.size())
        fail("HMAC-SHA256 failed");  // the context is dropped: its state is unknown
    // Only a context that finished cleanly gets here. If ten calls start at once on an empty pool,
    // ten copies are made, eight are kept and two are freed on return.
    MutexLock lock(m_spares->mutex);
    if (m_spares->idle.size() < Spares::MAX)
        m_spares->idle.push_back(std::move(work));
    return out;
}

std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                        std::size_t length) {
    // HKDF numbers its output blocks with one byte, so it gives at most 255 blocks of 32 bytes,
    // which is 8160.
    if (length == 0 || length > 255 * SHA256_BYTES)
        throw std::invalid_argument("HKDF-SHA256 gives 1 to 8160 bytes");
    openssl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        fail("HKDF is not available");
    openssl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        fail("HKDF context failed");
    char digest[] = "SHA256";
    // Room for the most there can be: digest, key, salt, info and the end marker. The entries
    // point into the caller's data, which must stay in place until the derivation is done.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(key), key.size());
    // An absent salt is HashLen zero bytes, as the RFC says of an empty one.
    if (!salt.empty())
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size());
    if (!info.empty())
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    std::string out(length, '\0');
    if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1)
        fail("HKDF-SHA256 failed");
    return out;
}

// Returns the ciphertext with the 16-byte tag behind it, so 100 bytes of plaintext give 116 and an
// empty one gives the tag alone. The nonce is not part of the result: the caller must keep it for
// opening, and must never use one twice with the same key.
std::string aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                           std::string_view aad) {
    if (key.size() != AES256_KEY_BYTES)
        throw std::invalid_argument("AES-256 needs a 32-byte key");
    if (nonce.size() != GCM_NONCE_BYTES)
        throw std::invalid_argument("GCM needs a 12-byte nonce");
    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        fail("cipher context failed");
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1)
        fail("AES-256-GCM set-up failed");
    int len = 0;
    // A null output pointer marks the input as associated data, which is authenticated but not
    // encrypted. It has to go in before any plaintext.
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int_length(aad.size())) != 1)
        fail("AES-256-GCM associated data failed");
    std::string out(plaintext.size() + GCM_TAG_BYTES, '\0');
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(plaintext),
                              int_length(plaintext.size())) != 1)
            fail("AES-256-GCM encryption failed");
        written = len;
    }
    // GCM adds no bytes here, but this step completes the tag, so it must come before the tag is
    // read.
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + written, &len) != 1)
        fail("AES-256-GCM encryption failed");
    written += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_BYTES),
                            bytes(out) + written) != 1)
        fail("AES-256-GCM tag failed");
    return out;
}

// Takes what aes256gcm_seal returns, with the same key, nonce and associated data. Input too short
// to hold a tag gives nullopt, just as a failed tag does.
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                          std::string_view ciphertext_and_tag,
                                          std::string_view aad) {
    if (key.size() != AES256_KEY_BYTES)
        throw std::invalid_argument("AES-256 needs a 32-byte key");
    if (nonce.size() != GCM_NONCE_BYTES)
        throw std::invalid_argument("GCM needs a 12-byte nonce");
    if (ciphertext_and_tag.size() < GCM_TAG_BYTES)
        return std::nullopt;
    const std::string_view ciphertext =
        ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - GCM_TAG_BYTES);
    // A copy, because the control call takes a non-const pointer.
    std::string tag(ciphertext_and_tag.substr(ciphertext.size()));

    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        fail("cipher context failed");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1)
        fail("AES-256-GCM set-up failed");
    int len = 0;
    if (!aad.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int_length(aad.size())) != 1)
        fail("AES-256-GCM associated data failed");
    std::string out(ciphertext.size(), '\0');
    int written = 0;
    if (!ciphertext.empty()) {
        if (EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(ciphertext),
                              int_length(ciphertext.size())) != 1)
            fail("AES-256-GCM decryption failed");
        written = len;
    }
    // The expected tag must be set before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_BYTES),
                            tag.data()) != 1)
        fail("AES-256-GCM tag failed");
    unsigned char scratch[16];
    // Until this succeeds, the plaintext already in `out` is unverified. The scratch buffer only
    // gives the call somewhere to point, as GCM writes nothing here.
    if (EVP_DecryptFinal_ex(ctx.get(), scratch, &len) != 1) {
        // The tag does not verify: nothing decrypted may be used.
        openssl::last_error("");
        wipe(out);
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                   uint32_t p, std::size_t length, uint64_t max_memory_bytes) {
    // A power of 2 shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16. The
    // test lets 0 and 1 through, hence the separate lower bound.
    if (n < 2 || (n & (n - 1)) != 0)
        throw std::invalid_argument("scrypt N must be a power of 2");
    if (length == 0)
        throw std::invalid_argument("scrypt needs a key length");
    std::string out(length, '\0');
    static const char EMPTY = 0;
    // Memory use is a little over 128 * n * r bytes: n = 32768 with r = 8 needs just above 32 MiB,
    // so a limit of exactly that much is refused.
    if (EVP_PBE_scrypt(password.empty() ? &EMPTY : password.data(), password.size(),
                       salt.empty() ? reinterpret_cast<const unsigned char*>(&EMPTY) : bytes(salt),
                       salt.size(), n, r, p, max_memory_bytes, bytes(out), out.size()) != 1)
        fail("scrypt failed (its parameters may need more memory than allowed)");
    return out;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(bytes(out), int_length(count)) != 1)
        fail("the random number generator failed");
    return out;
}

// Different lengths return at once, so the time taken can reveal the length but not where the
// contents differ.
bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reaches only the buffer the string has now; copies, and buffers it left behind when it grew,
// must be wiped on their own.
void wipe(std::string& secret) {
    // Take in the whole buffer, short-string storage and spare capacity too.
    secret.resize(secret.capacity());
    // Unlike a plain memset, this is not optimised away when the string is not read again.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace corvane::core::crypto
