#pragma once
// The framing of the PDF worker's pipe: every message is a four-byte
// big-endian length and then that many bytes of one JSON value in UTF-8.
// Both directions use the same form and the same ceiling. Only plain JSON
// ever crosses: nothing on the pipe rebuilds objects or runs code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace corvane::parser::frames {

inline constexpr std::size_t HEADER_BYTES = 4;
// The largest frame body either side accepts.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 67'108'864;
// Room read_body leaves after a body of up to a mebibyte, so a reader that
// reads a little past a text's end (simdjson) can read it where it is.
inline constexpr std::size_t BODY_SLACK = 64;
// A reading nests five deep (document, pages, page, words, word); the
// margin costs nothing and keeps the parser's stack shallow.
inline constexpr std::size_t MAX_DEPTH = 32;

// Where a frame's bytes come from. read_some() reads at most `size` bytes
// into `buffer` and gives how many, 0 only at the end of the stream; it
// throws std::system_error when the stream broke.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t read_some(char* buffer, std::size_t size) = 0;
};

// What one read gave.
enum class Received {
    message,      // one JSON value
    pipe_failed,  // end of the stream (also inside a frame), a broken stream,
                  // or a frame announced over MAX_MESSAGE_BYTES (its body is
                  // never read)
    unreadable,   // a whole frame that is not UTF-8, not one JSON value
                  // (an escaped lone surrogate half included), or nested
                  // deeper than MAX_DEPTH
};

struct Frame {
    Frame() = default;
    Frame(Received kind, core::json::Json message) : kind(kind), message(std::move(message)) {}

    Received kind = Received::pipe_failed;
    core::json::Json message;  // set for Received::message only
};

// Reads one frame. The body is gathered as it arrives, so a frame that is
// announced but never sent costs no more memory than what came.
Frame read_frame(ByteSource& source);

// One frame's body as it came, unread; none where read_frame gives
// Received::pipe_failed.
std::optional<std::string> read_body(ByteSource& source);

// A frame's body read as a message: Received::message or unreadable.
Frame decode_body(std::string_view body);

// A message that would be over MAX_MESSAGE_BYTES once written.
class FrameTooLarge : public std::length_error {
public:
    FrameTooLarge() : std::length_error("The message is larger than a frame may be.") {}
};

// The four header bytes announcing a body of `length` bytes (any length up
// to 2^32 - 1, so tests can announce more than the ceiling).
std::string header(std::uint32_t length);

// The whole frame of a message, compact JSON whose invalid UTF-8 (there
// should be none) is replaced by U+FFFD. Throws FrameTooLarge.
std::string encode(const core::json::Json& message);

// The value of a JSON integer (never of true, false or a number with a
// fraction); none for anything else or for an integer outside int64_t.
std::optional<std::int64_t> whole_number(const core::json::Json& value);

}  // namespace corvane::parser::frames
