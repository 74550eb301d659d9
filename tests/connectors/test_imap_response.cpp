#include "connectors/imap_response.hpp"

#include <gtest/gtest.h>

namespace corvane::connectors {
namespace {

using Kind = ImapValue::Kind;

// A reader over fixed bytes, handed out in pieces of `step` so responses
// split across reads are read whole too.
struct Bytes {
    std::string data;
    std::size_t step = 7;
    std::size_t pos = 0;
    ResponseReader reader() {
        return ResponseReader([this](char* out, std::size_t size) {
            std::size_t n = std::min({size, step, data.size() - pos});
            std::copy_n(data.data() + pos, n, out);
            pos += n;
            return n;
        });
    }
};

Response one(std::string wire, ReadLimits limits = {}) {
    Bytes bytes{std::move(wire)};
    auto reader = bytes.reader();
    return parse_response(reader.read(limits));
}

// A compact rendering of values: atoms bare, strings quoted, literals as
// {text}, numbers as #n, NIL, lists in parentheses.
std::string show(const std::vector<ImapValue>& values);
std::string show(const ImapValue& v) {
    switch (v.kind) {
        case Kind::nil:
            return "NIL";
        case Kind::atom:
            return v.text;
        case Kind::number:
            return "#" + std::to_string(v.number);
        case Kind::string:
            return v.literal ? "{" + v.text + "}" : "\"" + v.text + "\"";
        case Kind::list:
            return "(" + show(v.items) + ")";
        case Kind::dropped:
            return "dropped:" + std::to_string(v.number);
    }
    return "?";
}
std::string show(const std::vector<ImapValue>& values) {
    std::string out;
    for (const auto& v : values)
        out += (out.empty() ? "" : " ") + show(v);
    return out;
}

TEST(ImapResponse, ValuesOfEveryKind) {
    struct Case {
        const char* wire;
        const char* shown;
    } cases[] = {
        // atoms, numbers and NIL in any case
        {"* 1 FETCH (UID 42 FLAGS (\\Seen $Junk) X nil)\r\n",
         "(UID #42 FLAGS (\\Seen $Junk) X NIL)"},
        // quoted strings with escapes; "NIL" quoted is text
        {"* 2 FETCH (A \"say \\\"hi\\\" \\\\ now\" B \"NIL\")\r\n",
         "(A \"say \"hi\" \\ now\" B \"NIL\")"},
        // a literal wherever a string may stand, CRLF inside it kept
        {"* 3 FETCH (BODY[] {7}\r\nab\r\ncd! UID 9)\r\n", "(BODY[] {ab\r\ncd!} UID #9)"},
        {"* 4 FETCH (X ({2}\r\nhi {0}\r\n))\r\n", "(X ({hi} {}))"},
        // sections hold spaces and parentheses up to their bracket
        {"* 5 FETCH (BODY[HEADER.FIELDS (FROM DATE)] {3}\r\nabc)\r\n",
         "(BODY[HEADER.FIELDS (FROM DATE)] {abc})"},
        // a number too large for 64 bits stays an atom
        {"* SEARCH 3 18446744073709551616\r\n", "#3 18446744073709551616"},
    };
    for (const auto& c : cases) {
        auto r = one(c.wire);
        ASSERT_FALSE(r.error) << c.wire << ": " << *r.error;
        EXPECT_EQ(show(r.data), c.shown) << c.wire;
    }
}

TEST(ImapResponse, HeadsOfResponses) {
    auto tagged = one("A7 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n");
    EXPECT_EQ(tagged.kind, Response::Kind::tagged);
    EXPECT_EQ(tagged.tag, "A7");
    EXPECT_EQ(tagged.name, "NO");
    EXPECT_EQ(tagged.code, "AUTHENTICATIONFAILED");
    EXPECT_EQ(tagged.text, "Invalid credentials (Failure)");

    auto flags = one("* OK [PERMANENTFLAGS (\\Answered \\*)] Flags permitted.\r\n");
    EXPECT_EQ(flags.code, "PERMANENTFLAGS");
    EXPECT_EQ(show(flags.code_args), "(\\Answered \\*)");

    auto fetch = one("* 12 fetch (UID 5)\r\n");
    EXPECT_EQ(fetch.number, 12u);
    EXPECT_EQ(fetch.name, "FETCH");

    auto more = one("+ \r\n");
    EXPECT_EQ(more.kind, Response::Kind::continuation);
    EXPECT_EQ(more.text, "");

    // A status text is free text: quotes and a brace at its end carry no
    // meaning, and nothing more is read for it.
    Bytes bytes{"* OK he said \"hi {5}\r\nA1 OK done\r\n"};
    auto reader = bytes.reader();
    auto status = parse_response(reader.read());
    EXPECT_EQ(status.text, "he said \"hi {5}");
    EXPECT_EQ(parse_response(reader.read()).tag, "A1");
}

TEST(ImapResponse, DataThatCannotBeParsedLeavesTheStreamInStep) {
    // The BODYSTRUCTURE is unreadable; the next response is still found.
    Bytes bytes{
        "* 1 FETCH (UID 1 BODYSTRUCTURE (\"text\" \"plain\" {3}\r\nabc (((\r\n"
        "* 2 FETCH (UID 2)\r\n"};
    auto reader = bytes.reader();
    auto bad = parse_response(reader.read());
    EXPECT_TRUE(bad.error);
    EXPECT_TRUE(bad.data.empty());
    auto good = parse_response(reader.read());
    EXPECT_FALSE(good.error);
    EXPECT_EQ(show(good.data), "(UID #2)");
}

TEST(ImapResponse, ListDepthIsLimited) {
    auto nested = [](std::size_t depth) {
        return "* 1 FETCH " + std::string(depth, '(') + "X" + std::string(depth, ')') + "\r\n";
    };
    EXPECT_FALSE(one(nested(MAX_LIST_DEPTH)).error);
    auto deep = one(nested(MAX_LIST_DEPTH + 1));
    ASSERT_TRUE(deep.error);
    EXPECT_EQ(*deep.error, "lists are nested too deeply");
    EXPECT_TRUE(one(nested(10000)).error);  // and no stack is spent on it
}

TEST(ImapResponse, LimitsOnWhatIsHeld) {
    auto refused = [](std::string wire, ReadLimits limits) -> std::string {
        Bytes bytes{std::move(wire), 1 << 20};
        auto reader = bytes.reader();
        try {
            reader.read(limits);
        } catch (const ResponseError& e) {
            return e.what();
        }
        return "read";
    };
    ReadLimits small;
    small.max_line = 64;
    small.max_literal = 10;
    small.max_response = 100;
    EXPECT_EQ(refused("* OK " + std::string(100, 'x') + "\r\n", small),
              "the server sent a line longer than this tool accepts");
    // no line end at all is still a line over the limit, not a wait for ever
    EXPECT_EQ(refused(std::string(100, 'x'), small),
              "the server sent a line longer than this tool accepts");
    EXPECT_EQ(refused("* 1 FETCH (BODY[] {11}\r\n", small),
              "the server sent a value of 11 bytes, more than this tool accepts");
    EXPECT_EQ(refused("* 1 FETCH (BODY[] {1099511627776}\r\n", {}),
              "the server sent a value of 1099511627776 bytes, more than this tool accepts");
    EXPECT_EQ(refused("* 1 FETCH (BODY[] {99999999999999999999999}\r\n", {}),
              "the server announced a literal too long to hold");
    std::string many = "* 1 FETCH (";
    for (int i = 0; i < 12; ++i)
        many += "A {10}\r\n0123456789 ";
    ReadLimits roomy_lines = small;
    roomy_lines.max_line = 1000;
    EXPECT_EQ(refused(many + ")\r\n", roomy_lines),
              "the server sent an answer larger than this tool accepts");
    EXPECT_EQ(refused("* 1 FETCH (BODY[] {10}\r\nabc", small), "the server closed the connection");
}

TEST(ImapResponse, LiteralsOverTheCapAreReadAndDropped) {
    std::string body(5000, 'b');
    Bytes bytes{"* 1 FETCH (UID 3 BODY[] {5000}\r\n" + body + ")\r\nA1 OK done\r\n", 999};
    auto reader = bytes.reader();
    ReadLimits limits;
    limits.max_literal = 1000;
    limits.drop_large_literals = true;
    auto raw = reader.read(limits);
    EXPECT_LT(raw.held, 1000u);
    auto r = parse_response(raw);
    EXPECT_EQ(show(r.data), "(UID #3 BODY[] dropped:5000)");
    EXPECT_EQ(parse_response(reader.read()).tag, "A1");
}

}  // namespace
}  // namespace corvane::connectors
