#include "parser/frames.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>

namespace corvane::parser::frames {
namespace {

// Fills `out` with exactly `size` bytes; false when the stream ended first.
bool read_exactly(ByteSource& source, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        std::size_t n = source.read_some(out + done, size - done);
        if (n == 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace

std::string header(std::uint32_t length) {
    std::string bytes(HEADER_BYTES, '\0');
    bytes[0] = static_cast<char>((length >> 24) & 0xFF);
    bytes[1] = static_cast<char>((length >> 16) & 0xFF);
    bytes[2] = static_cast<char>((length >> 8) & 0xFF);
    bytes[3] = static_cast<char>(length & 0xFF);
    return bytes;
}

std::string encode(const core::json::Json& message) {
    std::string body = message.dump(-1, ' ', false, core::json::Json::error_handler_t::replace);
    if (body.size() > MAX_MESSAGE_BYTES)
        throw FrameTooLarge();
    std::string frame = header(static_cast<std::uint32_t>(body.size()));
    frame += body;
    return frame;
}

Frame decode_body(std::string_view body) {
    std::optional<core::json::Json> value = core::json::parse(body, MAX_DEPTH);
    if (!value)
        return Frame(Received::unreadable, nullptr);
    return Frame(Received::message, std::move(*value));
}

std::optional<std::string> read_body(ByteSource& source) {
    unsigned char head[HEADER_BYTES];
    try {
        if (!read_exactly(source, reinterpret_cast<char*>(head), HEADER_BYTES))
            return std::nullopt;
        const std::uint32_t length = (std::uint32_t{head[0]} << 24) |
                                     (std::uint32_t{head[1]} << 16) |
                                     (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
        if (length > MAX_MESSAGE_BYTES)
            return std::nullopt;
        std::string body;
        constexpr std::size_t CHUNK = 1 << 20;
        body.reserve(std::min<std::size_t>(CHUNK, length) + BODY_SLACK);
        while (body.size() < length) {
            const std::size_t old = body.size();
            const std::size_t want = std::min<std::size_t>(CHUNK, length - old);
            body.resize(old + want);
            std::size_t n = source.read_some(body.data() + old, want);
            body.resize(old + n);
            if (n == 0)
                return std::nullopt;
        }
        return body;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

Frame read_frame(ByteSource& source) {
    std::optional<std::string> body = read_body(source);
    if (!body)
        return Frame();
    return decode_body(*body);
}

std::optional<std::int64_t> whole_number(const core::json::Json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace corvane::parser::frames
