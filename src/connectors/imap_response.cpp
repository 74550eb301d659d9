/*
 * Turns the bytes of an IMAP stream into structured server answers, in two stages. ResponseReader
 * buffers what its source delivers and cuts out one whole answer as a RawResponse: line parts with
 * the literals that stood between them, all held to the caller's limits. parse_response then reads
 * the tag, number and name from the first part and hands the rest to Parser, which walks parts and
 * literals as one stream and builds nested ImapValues. Broken framing throws ResponseError, while
 * unreadable data in an untagged answer is only recorded in its error field. Bytes read past one
 * answer stay buffered for the next.
 */
#include "connectors/imap_response.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace corvane::connectors {

namespace {

// Bytes asked of the source per fill. It also sizes the first reservation for a kept literal,
// which is at most 16 of these, or 1 MiB.
constexpr std::size_t CHUNK = 64 * 1024;

// Folds ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// unchanged.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upper_text(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = upper(c);
    return out;
}

// Only `s` is folded, so `upper_word` must already be in upper case or nothing with letters in it
// can match.
bool equal_upper(std::string_view s, std::string_view upper_word) {
    if (s.size() != upper_word.size())
        return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (upper(s[i]) != upper_word[i])
            return false;
    return true;
}

// False for empty input, so callers need no separate check for a missing number.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as an unsigned 64-bit number; none when they do not fit.
std::optional<std::uint64_t> to_number(std::string_view digits) {
    if (!all_digits(digits))
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With n =
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while a 6
        // makes the right side ...160 and is refused.
        if (n > (UINT64_MAX - d) / 10)
            return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// The size of a literal whose marker ends `line` ("{123}" or "{123+}"),
// or none when the line does not end in one.
std::optional<std::uint64_t> literal_marker(std::string_view line) {
    if (line.size() < 3 || line.back() != '}')
        return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    // The 2 stands for both braces: "x {123}" has size 7 and open 2, which leaves 3 digits. A '+'
    // before the closing brace is cut off next; "{+}" then has no digits and counts as ordinary
    // text.
    auto digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+')
        digits.remove_suffix(1);
    if (!all_digits(digits))
        return std::nullopt;
    auto n = to_number(digits);
    // The marker is well formed but its size does not fit in 64 bits. Treating it as plain text
    // would make the literal's bytes be read as answer lines, so this throws instead of returning
    // none.
    if (!n)
        throw ResponseError("the server announced a literal too long to hold");
    return n;
}

bool is_status_name(std::string_view word) {
    for (auto name : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
        if (equal_upper(word, name))
            return true;
    return false;
}

// Status responses carry free text, never literals: a line such as
// "* OK {5}" is complete at its line end.
bool is_status_line(std::string_view line) {
    auto first = line.find(' ');
    if (first == std::string_view::npos)
        return false;
    auto rest = line.substr(first + 1);
    auto word = rest.substr(0, rest.find(' '));
    if (line.substr(0, first) == "*" && all_digits(word))
        return false;  // "* 3 EXISTS", "* 1 FETCH (...)"
    return is_status_name(word);
}

// Walks a response's parts and literals as one stream of values.
class Parser {
public:
    Parser(const RawResponse& raw, std::size_t part, std::size_t pos)
        : m_raw(raw), m_part(part), m_pos(pos) {}

    // Reads values until the last part is used up. Each literal moves the position into the next
    // part, so one call can cross several parts.
    std::vector<ImapValue> values() {
        std::vector<ImapValue> out;
        skip_spaces();
        while (!at_end()) {
            out.push_back(value(0));
            skip_spaces();
        }
        return out;
    }

private:
    std::string_view line() const { return m_raw.parts[m_part]; }
    // The end of a part is the end of the input only when no further part follows; otherwise a
    // literal is still due.
    bool at_end() const { return m_pos >= line().size() && m_part + 1 >= m_raw.parts.size(); }
    bool at_part_end() const { return m_pos >= line().size(); }
    char peek() const { return line()[m_pos]; }

    void skip_spaces() {
        while (!at_part_end() && peek() == ' ')
            ++m_pos;
        // Only literal() moves on to the next part. Standing at the end of an earlier part
        // therefore means its marker was consumed as something else, as in "* {5}", where the
        // marker is taken for the answer's name.
        if (at_part_end() && !at_end())
            throw ResponseError("a literal stands where no value may start");
    }

    ImapValue value(std::size_t depth) {
        if (at_part_end())
            throw ResponseError("a value is missing");
        char c = peek();
        if (c == '(')
            return list(depth + 1);
        if (c == '"')
            return quoted();
        if (c == '{')
            return literal();
        if (c == ')')
            throw ResponseError("a list closes that was never opened");
        return atom();
    }

    ImapValue list(std::size_t depth) {
        // value() and list() call each other, so this bound keeps a server's nesting from
        // exhausting the stack. An outermost list has depth 1, and lists up to MAX_LIST_DEPTH deep
        // are accepted.
        if (depth > MAX_LIST_DEPTH)
            throw ResponseError("lists are nested too deeply");
        ++m_pos;  // '('
        ImapValue v;
        v.kind = ImapValue::Kind::list;
        for (;;) {
            while (!at_part_end() && peek() == ' ')
                ++m_pos;
            if (at_part_end())
                throw ResponseError("a list is not closed");
            if (peek() == ')') {
                ++m_pos;
                return v;
            }
            v.items.push_back(value(depth));
        }
    }

    ImapValue quoted() {
        ++m_pos;  // '"'
        ImapValue v;
        v.kind = ImapValue::Kind::string;
        while (!at_part_end()) {
            char c = peek();
            ++m_pos;
            if (c == '"')
                return v;
            // A backslash is dropped and the character after it is taken as it stands, so an
            // escaped quote does not end the string: "a\"b" yields a"b.
            if (c == '\\') {
                if (at_part_end())
                    break;
                c = peek();
                ++m_pos;
            }
            v.text.push_back(c);
        }
        throw ResponseError("a quoted string is not closed");
    }

    ImapValue literal() {
        // The marker must end this part: the literal's bytes follow it.
        auto close = line().find('}', m_pos);
        if (close == std::string_view::npos || close + 1 != line().size() ||
            m_part >= m_raw.literals.size())
            throw ResponseError("a literal marker is malformed");
        // The marker that ends part i announces literal i, so one index serves both vectors. The
        // text after the literal begins at the start of part i + 1.
        const auto& lit = m_raw.literals[m_part];
        ImapValue v;
        // The bytes were not kept, but their count is passed on in `number`, so a caller can tell
        // a dropped literal from an empty one.
        if (lit.dropped) {
            v.kind = ImapValue::Kind::dropped;
            v.number = lit.size;
        } else {
            v.kind = ImapValue::Kind::string;
            v.literal = true;
            v.text = lit.bytes;
        }
        ++m_part;
        m_pos = 0;
        return v;
    }

    ImapValue atom() {
        std::size_t start = m_pos;
        while (!at_part_end()) {
            char c = peek();
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{')
                break;
            // The cast matters where char is signed: bytes of 0x80 and above would be negative
            // there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                throw ResponseError("a control character stands in an atom");
            if (c == '[') {
                // A section such as BODY[HEADER.FIELDS (FROM)] holds spaces
                // and parentheses up to its closing bracket.
                auto close = line().find(']', m_pos);
                if (close == std::string_view::npos)
                    throw ResponseError("a section is not closed");
                // Carries on after the bracket in the same atom, so anything that directly
                // follows, such as the "<0>" of "BODY[]<0>", stays part of the word.
                m_pos = close + 1;
                continue;
            }
            ++m_pos;
        }
        auto word = line().substr(start, m_pos - start);
        if (word.empty())
            throw ResponseError("an empty atom");
        ImapValue v;
        if (equal_upper(word, "NIL")) {
            // NIL is recognised only here, as a bare word in any case; a quoted "NIL" remains a
            // string.
            v.kind = ImapValue::Kind::nil;
        } else if (auto n = to_number(word)) {
            v.kind = ImapValue::Kind::number;
            v.number = *n;
            // The digits are kept beside the number, so a word like "007" can still be read as
            // sent. Digits too large for 64 bits become an atom below.
            v.text = std::string(word);
        } else {
            v.kind = ImapValue::Kind::atom;
            v.text = std::string(word);
        }
        return v;
    }

    const RawResponse& m_raw;
    std::size_t m_part;
    std::size_t m_pos;
};

// The next space-separated word of `line` from `pos`, moving `pos` past it
// and the single space after.
std::string_view next_word(std::string_view line, std::size_t& pos) {
    auto end = line.find(' ', pos);
    if (end == std::string_view::npos)
        end = line.size();
    auto word = line.substr(pos, end - pos);
    pos = std::min(line.size(), end + 1);
    return word;
}

// Splits the text after a status name into code, arguments and free text. "[UIDVALIDITY 5] ok"
// gives code UIDVALIDITY, one number argument 5 and text "ok". Without a closing bracket the whole
// remainder is kept as text.
void parse_status(const RawResponse& raw, std::string_view line, std::size_t pos, Response& r) {
    if (pos < line.size() && line[pos] == '[') {
        auto close = line.find(']', pos);
        if (close != std::string_view::npos) {
            auto inside = line.substr(pos + 1, close - pos - 1);
            auto space = inside.find(' ');
            r.code = upper_text(inside.substr(0, space));
            if (space != std::string_view::npos) {
                RawResponse args;
                args.parts.emplace_back(inside.substr(space + 1));
                try {
                    r.code_args = Parser(args, 0, 0).values();
                } catch (const ResponseError&) {
                    r.code_args.clear();  // free-text arguments such as REFERRAL's
                }
            }
            pos = close + 1;
            if (pos < line.size() && line[pos] == ' ')
                ++pos;
        }
    }
    r.text = std::string(line.substr(std::min(pos, line.size())));
    (void)raw;
}

}  // namespace

// Matches bare atoms only: a quoted string or literal with the same letters does not count.
// `upper_word` must be in upper case.
bool ImapValue::is_atom(std::string_view upper_word) const {
    return kind == Kind::atom && equal_upper(text, upper_word);
}

bool Response::is_status() const {
    return kind != Kind::continuation && is_status_name(name);
}

bool ResponseReader::fill() {
    // Consumed bytes are removed only once they make up half the buffer, so long unread data is
    // not shifted on each call. This changes m_pos, so callers may keep offsets across fill() only
    // relative to it.
    if (m_pos > 0 && m_pos >= m_buffer.size() / 2) {
        m_buffer.erase(0, m_pos);
        m_pos = 0;
    }
    auto old = m_buffer.size();
    m_buffer.resize(old + CHUNK);
    std::size_t n = 0;
    try {
        n = m_source(m_buffer.data() + old, CHUNK);
    } catch (...) {
        // Takes back the added room, or its zero bytes would later be read as if the server had
        // sent them.
        m_buffer.resize(old);
        throw;
    }
    m_buffer.resize(old + std::min(n, CHUNK));
    return n > 0;
}

std::string ResponseReader::read_line(std::size_t max_line) {
    std::size_t scanned = 0;  // bytes after m_pos already searched
    for (;;) {
        auto nl = m_buffer.find('\n', m_pos + scanned);
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(m_pos, nl - m_pos);
            m_pos = nl + 1;
            // A bare LF ends a line too; the CR is removed when present and does not count towards
            // max_line.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() > max_line)
                throw ResponseError("the server sent a line longer than this tool accepts");
            return line;
        }
        scanned = m_buffer.size() - m_pos;
        // The extra 1 leaves room for a CR whose LF has not arrived. With max_line 10, 11 waiting
        // bytes are still allowed and 12 are refused, so an endless line cannot grow the buffer
        // without bound.
        if (scanned > max_line + 1)
            throw ResponseError("the server sent a line longer than this tool accepts");
        if (!fill())
            throw ResponseError("the server closed the connection");
    }
}

// Takes exactly literal.size bytes from the stream, even when they are not kept, because the rest
// of the answer's line starts right after them. A dropped literal passes through the buffer piece
// by piece and is never held whole.
void ResponseReader::read_literal(RawResponse::Literal& literal, const ReadLimits& limits) {
    std::uint64_t left = literal.size;
    bool keep = literal.size <= limits.max_literal;
    literal.dropped = !keep;
    // Reserves no more than 1 MiB up front, so a large announced size costs memory only as the
    // bytes really arrive.
    if (keep)
        literal.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK * 16)));
    while (left > 0) {
        if (m_pos >= m_buffer.size()) {
            m_buffer.clear();
            m_pos = 0;
            if (!fill())
                throw ResponseError("the server closed the connection");
        }
        auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, m_buffer.size() - m_pos));
        if (keep)
            literal.bytes.append(m_buffer, m_pos, take);
        m_pos += take;
        left -= take;
    }
}

// Reads one whole answer. "* 1 FETCH (BODY[] {5}", then "hello" and ")" become two parts and one
// literal, so there is always one more part than literals. max_line covers all parts together;
// max_response covers the parts and the kept literals.
RawResponse ResponseReader::read(const ReadLimits& limits) {
    RawResponse raw;
    std::uint64_t line_bytes = 0;
    auto add_part = [&](std::string part) {
        line_bytes += part.size();
        raw.held += part.size();
        if (line_bytes > limits.max_line)
            throw ResponseError("the server sent a line longer than this tool accepts");
        if (raw.held > limits.max_response)
            throw ResponseError("the server sent an answer larger than this tool accepts");
        raw.parts.push_back(std::move(part));
    };
    add_part(read_line(limits.max_line));
    // Used only before the loop below: adding parts can move the strings and leave this reference
    // dangling.
    const std::string& first = raw.parts.front();
    if (first.starts_with("+") || is_status_line(first))
        return raw;
    for (;;) {
        auto size = literal_marker(raw.parts.back());
        if (!size)
            return raw;
        RawResponse::Literal literal;
        literal.size = *size;
        // Thrown before the literal is read, so its bytes are still in the stream and the next
        // read would take them for an answer.
        if (*size > limits.max_literal && !limits.drop_large_literals)
            throw ResponseError(fmt::format(
                "the server sent a value of {} bytes, more than this tool accepts", *size));
        if (*size <= limits.max_literal) {
            // Counted before reading, so an answer over the limit is refused without holding the
            // literal first. Dropped literals are not counted.
            raw.held += *size;
            if (raw.held > limits.max_response)
                throw ResponseError("the server sent an answer larger than this tool accepts");
        }
        read_literal(literal, limits);
        raw.literals.push_back(std::move(literal));
        add_part(read_line(limits.max_line - std::min<std::uint64_t>(line_bytes, limits.max_line)));
    }
}

// `part` must be a valid index into raw.parts, as it is not checked. Parsing runs from `offset` in
// that part to the end of the answer.
std::vector<ImapValue> parse_values(const RawResponse& raw, std::size_t part, std::size_t offset) {
    return Parser(raw, part, offset).values();
}

Response parse_response(const RawResponse& raw) {
    if (raw.parts.empty())
        throw ResponseError("an empty answer");
    std::string_view line = raw.parts.front();
    Response r;
    if (line.starts_with("+")) {
        r.kind = Response::Kind::continuation;
        line.remove_prefix(1);
        if (line.starts_with(" "))
            line.remove_prefix(1);
        r.text = std::string(line);
        return r;
    }
    std::size_t pos = 0;
    auto tag = next_word(line, pos);
    if (tag.empty())
        throw ResponseError("an answer without a tag");
    if (tag == "*") {
        r.kind = Response::Kind::untagged;
    } else {
        r.kind = Response::Kind::tagged;
        r.tag = std::string(tag);
    }
    auto name = next_word(line, pos);
    // Only untagged answers carry a number before the name: "* 3 EXISTS" gives number 3 and name
    // EXISTS.
    if (r.kind == Response::Kind::untagged && all_digits(name)) {
        r.number = to_number(name);
        if (!r.number)
            throw ResponseError("a message number too large");
        name = next_word(line, pos);
    }
    if (name.empty())
        throw ResponseError("an answer without a name");
    r.name = upper_text(name);
    if (is_status_name(r.name)) {
        parse_status(raw, line, pos, r);
        return r;
    }
    if (r.kind == Response::Kind::tagged)
        throw ResponseError("a tagged answer that is not OK, NO or BAD");
    // With more than one part, a line that ends here still has a literal to account for, so it
    // goes on to the parser.
    if (pos >= line.size() && raw.parts.size() == 1)
        return r;
    try {
        r.data = Parser(raw, 0, pos).values();
    } catch (const ResponseError& e) {
        // Values read before the failure are discarded, so `data` is never half filled. Kind,
        // number and name stay valid, and the caller learns of the failure from `error`, not from
        // an exception.
        r.data.clear();
        r.error = e.what();
    }
    return r;
}

}  // namespace corvane::connectors
