#pragma once
// OpenSSL 3 EVP wrappers. Byte strings are std::string holding raw bytes.
// Failures of OpenSSL itself throw CryptoError (so does scrypt when its
// parameters need more than `max_memory_bytes`); a key, nonce or length of
// the wrong size is a caller's fault and throws std::invalid_argument; a
// GCM open whose tag does not verify returns none. All are safe to call
// from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;  // OpenSSL's EVP_MAC_CTX

namespace corvane::core::crypto {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t GCM_NONCE_BYTES = 12;
inline constexpr std::size_t GCM_TAG_BYTES = 16;

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex digits

std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 bytes

// HMAC-SHA256 under one key set up once: each mac() starts from the keyed
// state, so many short texts cost no fetch and no key set-up each. The key
// lives only in OpenSSL's contexts (the keyed one and the working copies it
// keeps for reuse), which clear it when freed, with this object. mac() may
// be called from several threads at once; a copy is keyed alike. A
// moved-from one may only be assigned to or destroyed.
class HmacSha256 {
public:
    explicit HmacSha256(std::string_view key);
    ~HmacSha256();
    HmacSha256(const HmacSha256& other);
    HmacSha256& operator=(const HmacSha256& other);
    HmacSha256(HmacSha256&&) noexcept;
    HmacSha256& operator=(HmacSha256&&) noexcept;

    std::string mac(std::string_view data) const;  // 32 bytes, as hmac_sha256()

private:
    struct Free {
        void operator()(evp_mac_ctx_st* ctx) const;
    };
    using Context = std::unique_ptr<evp_mac_ctx_st, Free>;
    struct Spares;

    Context m_keyed;
    // Working contexts that finished a mac(), each taken by one call at a
    // time and started again from the key it keeps.
    std::unique_ptr<Spares> m_spares;
};

// RFC 5869 HKDF with SHA-256. `salt` may be empty (treated as zeros);
// `length` is 1 to 8160 bytes.
std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                        std::size_t length);

// AES-256-GCM with a 12-byte nonce and 16-byte tag. `seal` returns
// ciphertext || tag; `open` takes the same and returns none when the tag
// (or the associated data) does not match or the input is shorter than a tag.
std::string aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                           std::string_view aad);
std::optional<std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                          std::string_view ciphertext_and_tag,
                                          std::string_view aad);

// RFC 7914 scrypt; `n` a power of two. `max_memory_bytes` is passed to OpenSSL explicitly
// (its default refuses N = 2^17, r = 8).
std::string scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                   uint32_t p, std::size_t length, uint64_t max_memory_bytes = 256ull << 20);

// Cryptographically secure random bytes (RAND_bytes).
std::string random_bytes(std::size_t count);

// Constant-time comparison; false when the lengths differ.
bool equal_constant_time(std::string_view a, std::string_view b);

// Overwrites the string's bytes before it is released.
void wipe(std::string& secret);

}  // namespace corvane::core::crypto
