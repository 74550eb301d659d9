#include "core/base64.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane::core::base64 {

namespace {

std::string encode_standard(std::string_view bytes) {
    if (bytes.size() > (static_cast<std::size_t>(INT32_MAX) / 4) * 3)
        throw std::length_error("too much data to encode in base64");
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void strip_padding(std::string& s) {
    while (!s.empty() && s.back() == '=')
        s.pop_back();
}

std::array<int8_t, 256> make_table(char c62, char c63) {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 62; ++i)
        table[static_cast<unsigned char>(letters[i])] = static_cast<int8_t>(i);
    table[static_cast<unsigned char>(c62)] = 62;
    table[static_cast<unsigned char>(c63)] = 63;
    return table;
}

enum class Reading { strict, lenient };

// OpenSSL's decoder skips white space, accepts padding in odd places and
// reports padded lengths, so strict decoding is done here. Non-zero bits
// after the last whole byte are refused too, so every byte string has one
// accepted text (RFC 4648 section 3.5). Lenient reading is the strict one
// over the text with every byte outside the alphabet and "=" taken out,
// with the padding required and the leftover bits let through.
std::optional<std::string> decode_with(std::string_view text, const std::array<int8_t, 256>& table,
                                       Reading reading = Reading::strict) {
    const bool lenient = reading == Reading::lenient;
    std::string kept;
    if (lenient) {
        kept.reserve(text.size());
        for (char ch : text) {
            if (ch == '=' || table[static_cast<unsigned char>(ch)] >= 0)
                kept.push_back(ch);
        }
        text = kept;
    }
    // The kept text may be a key's: gone once read.
    struct Wipe {
        std::string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{kept};
    if (lenient && text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    if (text.size() % 4 == 0) {
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
            ++pad;
    }
    const std::string_view body = text.substr(0, text.size() - pad);
    if (body.size() % 4 == 1)
        return std::nullopt;
    // Padding is optional, but when present it must complete the last group.
    if (pad > 0 && (body.size() + pad) % 4 != 0)
        return std::nullopt;

    std::string out;
    out.reserve(body.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : body) {
        const int8_t v = table[static_cast<unsigned char>(ch)];
        if (v < 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    if (!lenient && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

const std::array<int8_t, 256>& standard_table() {
    static const auto table = make_table('+', '/');
    return table;
}

const std::array<int8_t, 256>& url_table() {
    static const auto table = make_table('-', '_');
    return table;
}

}  // namespace

std::string encode(std::string_view bytes, bool padded) {
    std::string out = encode_standard(bytes);
    if (!padded)
        strip_padding(out);
    return out;
}

std::string encode_url(std::string_view bytes, bool padded) {
    std::string out = encode_standard(bytes);
    for (char& ch : out) {
        if (ch == '+')
            ch = '-';
        else if (ch == '/')
            ch = '_';
    }
    if (!padded)
        strip_padding(out);
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    return decode_with(text, standard_table());
}

std::optional<std::string> decode_url(std::string_view text) {
    return decode_with(text, url_table());
}

std::optional<std::string> decode_lenient(std::string_view text) {
    return decode_with(text, standard_table(), Reading::lenient);
}

std::string decode_mail(std::string_view text) {
    const std::array<int8_t, 256>& table = standard_table();
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        // Padding closes its group; bits left in it are no byte. Data that
        // follows (blocks written one after another) starts afresh.
        if (ch == '=') {
            acc = 0;
            bits = 0;
            continue;
        }
        const int8_t v = table[static_cast<unsigned char>(ch)];
        if (v < 0)
            continue;
        acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace corvane::core::base64
