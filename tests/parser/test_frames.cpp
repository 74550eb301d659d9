#include "parser/frames.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace corvane::parser::frames {
namespace {

using core::json::Json;

// Bytes handed out a few at a time, as a pipe does.
class Trickle : public ByteSource {
public:
    explicit Trickle(std::string bytes, std::size_t step = 3, bool broken = false)
        : m_bytes(std::move(bytes)), m_step(step), m_broken(broken) {}
    std::size_t read_some(char* buffer, std::size_t size) override {
        if (m_at == m_bytes.size() && m_broken)
            throw std::system_error(ECONNRESET, std::generic_category(), "read");
        const std::size_t n = std::min({size, m_step, m_bytes.size() - m_at});
        std::copy_n(m_bytes.data() + m_at, n, buffer);
        m_at += n;
        return n;
    }
    std::size_t consumed() const { return m_at; }

private:
    std::string m_bytes;
    std::size_t m_step;
    bool m_broken;
    std::size_t m_at = 0;
};

TEST(Frames, MessagesRoundTripThroughAStreamInPieces) {
    const Json first = Json::array({"progress", 2});
    const Json second = Json::array({"result", Json{{"status", "parsed"}, {"text", "£ 12"}}});
    Trickle source(encode(first) + encode(second));
    Frame a = read_frame(source);
    Frame b = read_frame(source);
    ASSERT_EQ(a.kind, Received::message);
    ASSERT_EQ(b.kind, Received::message);
    EXPECT_EQ(a.message, first);
    EXPECT_EQ(b.message, second);
    EXPECT_EQ(read_frame(source).kind, Received::pipe_failed);  // the end
}

TEST(Frames, TheHeaderIsFourBigEndianBytes) {
    EXPECT_EQ(header(0x01020304), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(encode(Json(nullptr)), std::string("\0\0\0\4null", 8));
}

TEST(Frames, AFrameOverTheCeilingIsRefusedBeforeItsBodyIsRead) {
    Trickle source(header(MAX_MESSAGE_BYTES + 1) + std::string(100, '['));
    EXPECT_EQ(read_frame(source).kind, Received::pipe_failed);
    EXPECT_EQ(source.consumed(), HEADER_BYTES);
}

TEST(Frames, PipeFailuresAndUnreadableBodiesAreTold) {
    struct Case {
        const char* why;
        std::string bytes;
        bool broken;
        Received expected;
    };
    const Case cases[] = {
        {"header cut short", std::string("\0\0", 2), false, Received::pipe_failed},
        {"body cut short", header(10) + "[1,", false, Received::pipe_failed},
        {"stream broke", header(10) + "[1,", true, Received::pipe_failed},
        {"not UTF-8", header(6) + "\"\xff\xfe\"[]", false, Received::unreadable},
        {"not JSON", header(3) + "[1,", false, Received::unreadable},
        {"two values", header(5) + "[1] 2", false, Received::unreadable},
        {"too deep", header(66) + std::string(33, '[') + std::string(33, ']'), false,
         Received::unreadable},
        {"deep enough", header(64) + std::string(32, '[') + std::string(32, ']'), false,
         Received::message},
        {"empty body", header(0), false, Received::unreadable},
        {"lone surrogate", header(10) + "[\"\\ud800\"]", false, Received::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Trickle source(c.bytes, 3, c.broken);
        EXPECT_EQ(read_frame(source).kind, c.expected);
    }
}

TEST(Frames, WholeNumbersAreIntegersOnly) {
    EXPECT_EQ(whole_number(Json(3)), 3);
    EXPECT_EQ(whole_number(Json(-3)), -3);
    EXPECT_EQ(whole_number(Json::parse("18446744073709551615")), std::nullopt);
    EXPECT_EQ(whole_number(Json(true)), std::nullopt);
    EXPECT_EQ(whole_number(Json(1.0)), std::nullopt);
    EXPECT_EQ(whole_number(Json("1")), std::nullopt);
}

}  // namespace
}  // namespace corvane::parser::frames
