#pragma once
// Reading IMAP server responses, apart from any connection: a whole response
// (its line and every literal it carries) is read first, within limits, and
// only then parsed, so an answer that cannot be understood never leaves the
// stream in the middle of a response.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::connectors {

// A line outside literals (a SEARCH answer of a million UIDs fits).
inline constexpr std::size_t MAX_LINE_BYTES = 8 * 1024 * 1024;
// A literal held in memory when no other cap is given (summary answers).
inline constexpr std::uint64_t MAX_SUMMARY_LITERAL = 1024 * 1024;
// Everything held of one response.
inline constexpr std::uint64_t MAX_RESPONSE_BYTES = 16 * 1024 * 1024;
// Lists inside lists.
inline constexpr std::size_t MAX_LIST_DEPTH = 64;

// An answer that breaks the protocol or a limit. what() is a short reason.
class ResponseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One parsed value of a response.
struct ImapValue {
    enum class Kind {
        nil,
        atom,    // also flags (\Seen) and item names (BODY[HEADER.FIELDS (FROM)])
        number,  // digits only, fitting 64 bits
        string,  // quoted or literal; `literal` tells which
        list,
        dropped,  // a literal over its cap, read and thrown away; `number` is its size
    };
    Kind kind = Kind::nil;
    std::string text;
    std::uint64_t number = 0;
    bool literal = false;
    std::vector<ImapValue> items;

    bool is_atom(std::string_view upper) const;  // atom equal to `upper`, ignoring case
};

struct ReadLimits {
    std::size_t max_line = MAX_LINE_BYTES;
    std::uint64_t max_literal = MAX_SUMMARY_LITERAL;
    // Over max_literal: read and dropped (ImapValue::Kind::dropped) instead
    // of refused.
    bool drop_large_literals = false;
    std::uint64_t max_response = MAX_RESPONSE_BYTES;
};

// A response as read: the line's parts split where literals stand, and the
// literals. literals[i] follows parts[i]; parts has one more entry.
struct RawResponse {
    struct Literal {
        std::uint64_t size = 0;
        bool dropped = false;
        std::string bytes;
    };
    std::vector<std::string> parts;
    std::vector<Literal> literals;
    std::uint64_t held = 0;  // bytes kept in memory
};

// Reads whole responses from a byte source. The source gives 1 or more
// bytes, 0 when the stream has ended, or throws.
class ResponseReader {
public:
    using Source = std::function<std::size_t(char*, std::size_t)>;
    explicit ResponseReader(Source source) : m_source(std::move(source)) {}

    // The next response. ResponseError on a limit, a literal size that does
    // not fit 64 bits, or a stream that ends inside it; the source's own
    // exceptions pass on. After a ResponseError the stream is unusable.
    RawResponse read(const ReadLimits& limits = {});
    // True when bytes from the source are held but not yet read.
    bool holds_unread() const { return m_pos < m_buffer.size(); }

private:
    bool fill();
    std::string read_line(std::size_t max_line);
    void read_literal(RawResponse::Literal& literal, const ReadLimits& limits);

    Source m_source;
    std::string m_buffer;
    std::size_t m_pos = 0;
};

// A response interpreted. Status texts are kept raw (they are free text);
// data after the name is parsed into values.
struct Response {
    enum class Kind { untagged, tagged, continuation };
    Kind kind = Kind::untagged;
    std::string tag;                      // tagged only
    std::optional<std::uint64_t> number;  // "* 12 FETCH ..." and "* 3 EXISTS"
    std::string name;  // upper-cased: OK, NO, BAD, BYE, PREAUTH, FETCH, SEARCH ...
    // Status responses (OK, NO, BAD, BYE, PREAUTH): the response code in
    // brackets upper-cased, its arguments parsed, and the human text.
    std::string code;
    std::vector<ImapValue> code_args;
    std::string text;  // also a continuation's text
    // Other untagged responses: the values after the name.
    std::vector<ImapValue> data;
    // Set when the data could not be parsed; `data` is then empty.
    std::optional<std::string> error;

    bool is_status() const;
};

// Parses one response read whole. The head (tag, number, name) must be
// readable, else ResponseError; a data part that cannot be parsed is kept
// in `error` so the caller can go on to the next response.
Response parse_response(const RawResponse& raw);

// Values parsed from one line with its literals (used for data parts and
// response codes). ResponseError when it cannot be parsed.
std::vector<ImapValue> parse_values(const RawResponse& raw, std::size_t part, std::size_t offset);

}  // namespace corvane::connectors
