#include "core/base64.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane::core::base64 {
namespace {

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.bytes), c.text);
        EXPECT_EQ(decode(c.text), c.bytes);
        std::string unpadded = c.text;
        while (!unpadded.empty() && unpadded.back() == '=')
            unpadded.pop_back();
        EXPECT_EQ(encode(c.bytes, false), unpadded);
        EXPECT_EQ(decode(unpadded), c.bytes) << unpadded;
    }
}

TEST(Base64, UrlAlphabet) {
    const std::string bytes("\xfb\xff\xbf\x00\x3e", 5);
    EXPECT_EQ(encode(bytes), "+/+/AD4=");
    EXPECT_EQ(encode_url(bytes), "-_-_AD4");
    EXPECT_EQ(encode_url(bytes, true), "-_-_AD4=");
    EXPECT_EQ(decode_url("-_-_AD4"), bytes);
    EXPECT_EQ(decode_url("-_-_AD4="), bytes);
    // the alphabets do not mix
    EXPECT_FALSE(decode("-_-_AD4="));
    EXPECT_FALSE(decode_url("+/+/AD4="));

    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    EXPECT_EQ(decode(encode(all)), all);
    EXPECT_EQ(decode_url(encode_url(all)), all);
}

TEST(Base64, StrictDecoding) {
    const char* bad[] = {
        "Z",      // a length no encoder makes
        "Zm9vY",  //   likewise
        "Zg=",    // incomplete padding
        "Zg===",  // too much
        "Zm9v====", "====",    "Z===",
        "Zg==Zg==",  // padding in the middle
        "Zm 9v",     // white space
        "Zm9v\n",   "Zm9v!",
        "Zh==",  // bits after the last byte must be zero
        "Zm9=",     "Zm9vYmF",
    };
    for (const char* text : bad)
        EXPECT_FALSE(decode(text)) << text;
    EXPECT_EQ(decode("Zm9vYmE"), "fooba");
}

TEST(Base64, Lenient) {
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
        EXPECT_EQ(decode_lenient(c.text), c.bytes) << c.text;
}

TEST(Base64, AsMailIsRead) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QUI", "AB"},  // the last group's padding not sent
        {"QQ==", "A"},
        {"QQ", "A"},
        {"QUJDQ", "ABC"},          // a lone last character is no byte
        {"QU\r\nJ*D\r\n", "ABC"},  // line breaks and stray characters skipped
        {"QQ==QUI=", "AAB"},       // blocks one after another
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_mail(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace corvane::core::base64
