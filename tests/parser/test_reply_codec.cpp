/*
 * Holds the reply codec to the slower tree form, which builds or reads a whole JSON value. An
 * encoded outcome must give the same bytes as tree_frame, whether it is written at once or page by
 * page through PageEncoder. A decoded body must give the outcome of tree_outcome or be declined,
 * and expect_agrees checks this for the writer-form reader, the any-form reader and the one that
 * joins them. Hand-made edge cases are followed by random documents from fixed seeds. Since ==
 * takes -0.0 for 0.0, several tests also compare signs or bits.
 */
#include "parser/reply_codec.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parser/frames.hpp"
#include "parser/worker.hpp"

namespace corvane::parser {
namespace {

// The document's version as the writer writes it, a place the cases change.
const std::string VERSION = "\"version\":" + std::to_string(PARSER_VERSION);

using core::json::Json;

// The tree form the direct writer must match byte for byte.
std::string tree_frame(const ParseOutcome& outcome) {
    // The message is an array of two, the word "result" and the outcome's object, which is the
    // shape tree_outcome asks for when it reads one back.
    Json message = Json::array();
    message.push_back("result");
    message.push_back(outcome.to_dict());
    return frames::encode(message);
}

// ---- whole replies ----

Word word(std::string text, double x0, double x1, double top, double bottom) {
    return Word{std::move(text), x0, x1, top, bottom};
}

// Puts the hard cases into one document: characters that need escapes, numbers at the edges of a
// double, NaN, infinity and broken UTF-8. readable_outcome replaces the values JSON cannot hold by
// their position, page 0 word 3 and page 3's confidence, so the order here matters.
ParsedDocument varied_document() {
    ParsedDocument document(std::string(64, 'a'), 4);
    document.encrypted = true;
    document.producer = "Producer \"quoted\" \\ back/slash \xC3\xA9";

    // The pound sign and the digits are separate literals because a hex escape takes as many hex
    // digits as follow: "\xA354" would be read as one escape that is too large for a char.
    ParsedPage text(1, 595.276, 841.89, std::string(METHOD_TEXT),
                    "Invoice\tno. 42\nTotal \xC2\xA3"
                    "54.00\f\r\b\x01\x1F\x7F end",
                    {word("Invoice", 10.555, 40.125, 20.004, 29.996),
                     word("\xC2\xA3"
                          "54.00",
                          -0.001, 1e-7, 1e13, 4.9e-324),
                     word("\xF0\x9F\x98\x80 emoji", 0.125, 0.375, 2.675, 1.005),
                     word("\xE2\x80\x8B zero width", std::nan(""),
                          std::numeric_limits<double>::infinity(), -0.0, 1e300)});
    text.covered = {Box{1.005, 2.675, 3.14159, 100.0}, Box{0, 0, 612, 792}};
    text.shown_words = {word("shown", 1.111, 2.225, 3.335, 4.445)};

    ParsedPage ocr(2, 612, 792, std::string(METHOD_OCR), "read by OCR");
    ocr.ocr_confidence = 87.333333333333329;
    ocr.words = {word("read", 1, 2, 3, 4)};

    ParsedPage error(3, 1e-5, 1e22, std::string(METHOD_ERROR));
    // The last three bytes are U+2028, a line separator. It is valid UTF-8 and may stand unescaped
    // in JSON, so what counts is that both writers treat it alike.
    error.error = "Its words could not be taken out: \"bad\" \xE2\x80\xA8";
    error.needs_ocr = true;

    // Invalid UTF-8 everywhere text is written: a stray byte, a cut
    // sequence, an encoded lone surrogate and an overlong form.
    ParsedPage invalid(4, 100, 200,
                       "\xFF"
                       "blank",
                       "half \xE2\x82 cut \xED\xA0\x80 lone",
                       {word("\xC0\xAF overlong", 1, 2, 3, 4), word("\x80", 5, 6, 7, 8)});
    // The length keeps what follows the zero byte: 3 + 1 + 6 = 10 characters. Without it the
    // string would end at "nul".
    invalid.error = std::string("nul\0inside", 10);
    // JSON has no NaN, so the direct writer has to put whatever the tree form puts in its place.
    invalid.ocr_confidence = std::numeric_limits<double>::quiet_NaN();
    document.pages = {text, ocr, error, invalid};
    return document;
}

TEST(ReplyCodecEncode, WritesTheTreeFormsBytes) {
    ParseOutcome plain;
    plain.status = "parsed";
    // A document with no pages, so its list of pages is written empty.
    plain.document = ParsedDocument(std::string(64, 'b'), 0);

    ParseOutcome varied;
    varied.status = "needs_ocr";
    varied.document = varied_document();
    varied.page_count = 4;
    // Zero is a real index and must not be written as if there were none.
    varied.password_index = 0;

    ParseOutcome failed;
    failed.status = "parse_failed";
    // The message holds a stray byte and an encoded surrogate (U+DFFF), so the error text needs
    // the same repair as a page's text.
    failed.error = "The file is not a PDF: \"\xFF\" \xED\xBF\xBF";
    // The lowest int checks the sign and the full number of digits; it has no positive counterpart
    // in an int, so a writer that simply negates it would overflow.
    failed.page_count = std::numeric_limits<int>::min();

    ParseOutcome bad_status;
    // The status ends with the first byte of a two-byte character, so the repair has to cope with
    // a sequence cut off by the end of the text.
    bad_status.status = "odd\x01\xC3";
    bad_status.password_index = std::numeric_limits<int>::max();

    for (const ParseOutcome* outcome : {&plain, &varied, &failed, &bad_status}) {
        EXPECT_EQ(reply_codec::encode_parse_result(*outcome), tree_frame(*outcome))
            << outcome->status;
    }
}

// A document of up to nine pages with every kind of text and number.
ParseOutcome random_outcome(std::mt19937_64& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 12);
    std::uniform_real_distribution<double> edge(-50.0, 900.0);
    std::uniform_int_distribution<int> kind(0, 9);
    const auto text = [&] {
        std::string s;
        // This counts pieces, not bytes: a piece is one to three bytes long, so a text of 12
        // pieces can reach 36 bytes.
        const int n = length(random);
        for (int i = 0; i < n; ++i) {
            // Mostly ASCII, with runs of multi-byte and broken sequences.
            switch (kind(random)) {
                case 0:
                    s += "\xC3\xA9";
                    break;
                case 1:
                    s += "\xE2\x82\xAC";
                    break;
                case 2:
                    s += static_cast<char>(byte(random));
                    // Half of these bytes are 0x80 or above and mostly make invalid UTF-8, unless
                    // they happen to complete a sequence with their neighbours.
                    break;
                case 3:
                    s += static_cast<char>(byte(random) % 0x20);
                    break;
                default:
                    s += static_cast<char>('a' + byte(random) % 26);
            }
        }
        return s;
    };
    const auto number = [&] {
        switch (kind(random)) {
            case 0:
                // Scales the value by a power of two from -128 to 127, which gives numbers far too
                // small or too large to be written as short decimals.
                return std::ldexp(edge(random), byte(random) - 128);
            case 1:
                // Gives values such as 12.34 + 0.005 = 12.345, half way between two hundredths,
                // where rounding to two places could go either way.
                return std::round(edge(random) * 100) / 100 + 0.005;
            default:
                return edge(random);
        }
    };
    ParsedDocument document(text(), kind(random));
    document.producer = text();
    document.version = kind(random);
    // The limit is drawn again on each pass, so the loop ends at the first draw that is not above
    // p. Short documents are therefore common, and since a draw is at most 9, there are never more
    // than nine pages.
    for (int p = 0; p < kind(random); ++p) {
        ParsedPage page(p + 1, number(), number(), text(), text());
        for (int w = 0; w < length(random); ++w)
            page.words.push_back(word(text(), number(), number(), number(), number()));
        // Three pages in ten get a confidence, so both the present and the absent form come up;
        // the same goes for the error below.
        if (kind(random) < 3)
            page.ocr_confidence = number();
        if (kind(random) < 3)
            page.error = text();
        page.needs_ocr = kind(random) < 5;
        // The remainder is 0, 1 or 2 and is drawn again on each pass, so a page gets at most two
        // boxes.
        for (int b = 0; b < kind(random) % 3; ++b)
            page.covered.push_back(Box{number(), number(), number(), number()});
        for (int w = 0; w < kind(random) % 3; ++w)
            page.shown_words.push_back(word(text(), number(), number(), number(), number()));
        document.pages.push_back(std::move(page));
    }
    ParseOutcome outcome;
    outcome.status = text();
    outcome.document = std::move(document);
    // The outcome's own page_count and password_index are left unset; the hand-made outcomes cover
    // those.
    if (kind(random) < 5)
        outcome.error = text();
    return outcome;
}

TEST(ReplyCodecEncode, MatchesOnRandomDocuments) {
    // A fixed seed repeats the same documents on each run with the same library. The engine's
    // numbers are set by the C++ standard, but what the distributions make of them is not.
    std::mt19937_64 random(2026);
    for (int round = 0; round < 200; ++round) {
        const ParseOutcome outcome = random_outcome(random);
        // Stops at the first difference and prints the round, since later rounds would mostly
        // repeat the same fault.
        ASSERT_EQ(reply_codec::encode_parse_result(outcome), tree_frame(outcome)) << round;
    }
}

// Pages written on the encoder's thread as a reading tells them: the same
// frame, for readings one after another on one encoder, including one that
// ended without a reply and one whose pages made no document.
TEST(ReplyCodecEncode, PagesWrittenAsTheyAreReadMakeTheSameFrame) {
    std::mt19937_64 random(27);
    // One encoder serves all rounds, so anything left over from one reading would show up in the
    // next frame.
    reply_codec::PageEncoder encoder;
    ParseOutcome varied;
    varied.status = "needs_ocr";
    varied.document = varied_document();
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        ParseOutcome outcome = round == 0 ? varied : random_outcome(random);
        // A copy, because the document may be taken out of the outcome below after its pages have
        // been handed over.
        const std::vector<ParsedPage> pages =
            outcome.document ? outcome.document->pages : std::vector<ParsedPage>{};
        // The remainders 3 and 4 give one page and two pages through the `- 2` below. Such a round
        // needs at least two pages; one with fewer runs as a normal round.
        if ((round % 7 == 3 || round % 7 == 4) && pages.size() >= 2) {
            // One or two pages read, then the reading threw: no reply, and
            // its pages gone.
            const std::vector<ParsedPage> gone(pages.begin(), pages.begin() + round % 7 - 2);
            for (const ParsedPage& page : gone)
                encoder.finished(page);
            // No reply() follows this drain, so these pages belong to no frame. The comparison in
            // a later round shows whether they have leaked into it.
            encoder.drain();
            continue;
        }
        for (const ParsedPage& page : pages)
            encoder.finished(page);
        // Called before reply(), while the pages handed over still exist, because the writing goes
        // on in the encoder's own thread.
        encoder.drain();
        // The pages have been written by now, but the outcome holds no document, so the reply must
        // leave them out.
        if (round % 7 == 5)
            outcome.document.reset();  // every page failed: no document
        // The frame is compared with the tree form of the outcome as it is now, after a possible
        // reset.
        ASSERT_EQ(encoder.reply(outcome), tree_frame(outcome));
    }
}

TEST(ReplyCodecEncode, AReplyOverTheFrameCeilingIsRefused) {
    ParseOutcome outcome;
    outcome.status = "parsed";
    outcome.document = ParsedDocument(std::string(64, 'a'), 1);
    // The text alone is as long as the largest message, so the JSON around it takes the reply over
    // the ceiling.
    outcome.document->pages.emplace_back(1, 10, 10, "text",
                                         std::string(frames::MAX_MESSAGE_BYTES, 'x'));
    EXPECT_THROW(reply_codec::encode_parse_result(outcome), frames::FrameTooLarge);
}

// ---- reading replies ----

ParseRequest request_with(std::vector<std::string> passwords = {}) {
    ParseRequest request;
    request.path = "/x.pdf";
    // The same hash as in the documents below. A reply about another hash is one of the refused
    // cases further down.
    request.sha256 = std::string(64, 'a');
    request.passwords = std::move(passwords);
    return request;
}

bool same_outcome(const ParseOutcome& a, const ParseOutcome& b) {
    // Compares with ==, which cannot tell 0.0 from -0.0 and finds a NaN unequal to itself. Tests
    // that care about the sign use expect_same_bits or compare the sign bits.
    return a.status == b.status && a.document == b.document && a.page_count == b.page_count &&
           a.error == b.error && a.password_index == b.password_index;
}

// What the tree path makes of a body: none where it never gets as far as
// the check (unreadable, or not a "result" with an object).
std::optional<ParseOutcome> tree_outcome(const ParseRequest& request, std::string_view body) {
    frames::Frame frame = frames::decode_body(body);
    const Json& m = frame.message;
    if (frame.kind != frames::Received::message || !m.is_array() || m.size() != 2 ||
        m[0] != "result" || !m[1].is_object())
        return std::nullopt;
    // The check gives an outcome even for a reply it refuses, then with BAD_REPLY as its error. An
    // empty result therefore means that the outer shape was already wrong.
    return checked_parse(request, m[1]);
}

// Each of the direct reader's two readings either declines or gives
// exactly the tree's outcome, and the whole reader takes what either takes.
void expect_agrees(const ParseRequest& request, std::string_view body, bool must_take) {
    const std::optional<ParseOutcome> tree = tree_outcome(request, body);
    const std::optional<ParseOutcome> writer = reply_codec::decode_writer_form(request, body);
    const std::optional<ParseOutcome> any = reply_codec::decode_any_form(request, body);
    const std::optional<ParseOutcome> direct = reply_codec::decode_parse_result(request, body);
    // must_take asks this of the any-form reader and not of the writer-form one, which may decline
    // a good reply just for its spelling.
    if (must_take) {
        EXPECT_TRUE(any) << body.substr(0, 200);
    }
    // The joined reader may take exactly what the any-form reader takes. If the writer-form reader
    // took a body that the other declines, the difference would show here.
    EXPECT_EQ(direct.has_value(), any.has_value()) << body.substr(0, 200);
    for (const std::optional<ParseOutcome>* read : {&writer, &any, &direct}) {
        if (!*read)
            continue;
        // A body the tree cannot get as far as checking must not be taken by a direct reader
        // either.
        ASSERT_TRUE(tree) << body.substr(0, 200);
        EXPECT_TRUE(same_outcome(**read, *tree)) << body.substr(0, 200);
        // A reader that finds a reply bad has to decline it, so that BAD_REPLY comes from the tree
        // path alone.
        EXPECT_NE((*read)->error, std::optional<std::string>(BAD_REPLY));
    }
}

std::string body_of(const ParseOutcome& outcome) {
    // The decoders take the bare message, so the frame's header is cut off.
    return reply_codec::encode_parse_result(outcome).substr(frames::HEADER_BYTES);
}

ParseOutcome readable_outcome() {
    ParseOutcome outcome;
    outcome.status = "needs_ocr";
    outcome.document = varied_document();
    // Edges JSON can hold (the varied document has NaN and infinity).
    outcome.document->pages[0].words[3] = word("\xE2\x80\x8B zero width", 1.5, 2.5, -0.0, 1e300);
    // The varied document has NaN here, on its fourth page, and JSON cannot carry it back.
    outcome.document->pages[3].ocr_confidence = 12.5;
    outcome.page_count = 4;
    outcome.password_index = 1;
    // Longer than the 2000 characters that are kept, so the cut itself is tested.
    outcome.error = std::string(2100, 'e');
    return outcome;
}

// Replies without a document: one with nothing but its status, and a
// reading that failed.
std::vector<ParseOutcome> documentless_outcomes() {
    ParseOutcome bare;
    bare.status = "corrupt";
    ParseOutcome failed;
    failed.status = "parse_failed";
    failed.error = "The file is not a PDF.";
    // A count of zero is present, unlike in the bare outcome, and the two must stay apart after
    // reading.
    failed.page_count = 0;
    return {bare, failed};
}

TEST(ReplyCodecDecode, TakesWhatTheWriterWritesAsTheTreeReadsIt) {
    // Two passwords, so that the outcome's password_index of 1 points to one that was sent.
    const ParseRequest request = request_with({"one", "two"});
    std::vector<ParseOutcome> outcomes = documentless_outcomes();
    outcomes.push_back(readable_outcome());
    for (const ParseOutcome& outcome : outcomes)
        expect_agrees(request, body_of(outcome), /*must_take=*/true);
    // The error is scrubbed and cut like the tree's.
    std::optional<ParseOutcome> taken =
        reply_codec::decode_parse_result(request, body_of(readable_outcome()));
    ASSERT_TRUE(taken);
    // The writer sent 2100 characters, and 2000 of them come out.
    EXPECT_EQ(taken->error, std::string(2000, 'e'));
}

TEST(ReplyCodecDecode, EveryOtherReplyIsLeftToTheTreeOrReadTheSame) {
    const ParseRequest request = request_with({"one"});
    const std::string good = body_of(readable_outcome());
    // Changes the first match in the good reply. A pattern that is not found fails the test;
    // otherwise a change in the writer's spelling would leave the good reply untouched and the
    // case would test nothing.
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string out = good;
        const std::size_t at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            out.replace(at, from.size(), to);
        return out;
    };
    // A page with nothing but the four keys it cannot do without; the optional lists, the error
    // and the confidence are left out.
    const std::string page = R"({"number":1,"width":1,"height":2,"method":"text"})";
    const auto with_page = [&](std::string_view p) {
        return std::string(R"(["result",{"status":"parsed","document":{"sha256":")") +
               std::string(64, 'a') + R"(","page_count":1,"pages":[)" + std::string(p) + "]}}]";
    };
    // The groups are there for the reader of the test, as each case gets the same check.
    // page_count stands in the reply twice, so a pattern includes the key that follows it: "error"
    // for the reply's own count and "encrypted" for the document's. 4294967296 is 2 to the power
    // of 32 and would turn into 0 if it were cut to 32 bits.
    const std::string cases[] = {
        // refusals
        replaced("\"status\":\"needs_ocr\"", "\"status\":\"read\""),
        replaced("\"status\":\"needs_ocr\"", "\"status\":null"),
        replaced("\"password_index\":1", "\"password_index\":-1"),
        replaced("\"password_index\":1", "\"password_index\":1.0"),
        replaced("\"password_index\":1", "\"password_index\":true"),
        replaced("\"page_count\":4,\"error\"", "\"page_count\":1.5,\"error\""),
        replaced("\"page_count\":4,\"error\"", "\"page_count\":4294967296,\"error\""),
        replaced("\"page_count\":4,\"error\"", "\"page_count\":4,\"pages\":1,\"error\""),
        replaced(std::string(64, 'a'), std::string(64, 'b')),
        replaced("\"number\":1,", "\"number\":1e999,"),
        replaced("\"number\":1,", ""),
        replaced("\"number\":1,", "\"number\":\"1\","),
        replaced("\"words\":[[", "\"words\":[[[]],["),
        replaced("\"words\":[[", "\"words\":[null,["),
        replaced("\"needs_ocr\":true", "\"needs_ocr\":null"),
        replaced("\"text\":\"Invoice", "\"text\":null,\"x\":\"Invoice"),
        replaced("\"encrypted\":true", "\"encrypted\":1"),
        replaced(VERSION, "\"version\":\"" + std::to_string(PARSER_VERSION) + "\""),
        replaced("}]", "},1]"),
        replaced("[\"result\",", "[\"result\",{},"),
        replaced("emoji", "\\ud83d lone"),
        good.substr(0, good.size() - 1),
        good + " x",
        with_page(R"({"number":1,"width":1,"height":2,"method":"text","covered":[)" +
                  std::string("[1,2,3,4],[1,2,3,4],[1,2,3,4],[1,2,3,4],[1,2,3,4],") +
                  "[1,2,3,4],[1,2,3,4],[1,2,3,4],[1,2,3,4]]}"),
        with_page(R"({"number":1,"width":1,"height":2,"method":"text","covered":[[1,2,3]]})"),
        with_page(R"({"number":1,"width":1,"height":2,"method":"text","words":[["w",1,2,3]]})"),
        with_page(R"({"number":1,"width":1,"height":2,"method":"text","words":[[1,1,2,3,4]]})"),
        with_page("null"),
        std::string(R"(["result",{"status":"parsed","document":{"sha256":")") +
            std::string(64, 'a') + R"(","page_count":1}}])",
        // readings the tree takes but the direct reader leaves to it
        replaced("\"status\":\"needs_ocr\"", "\"status\":\"parsed\",\"status\":\"needs_ocr\""),
        replaced("\"page_count\":4,\"encrypted\"", "\"page_count\":4.0,\"encrypted\""),
        replaced(VERSION, VERSION + ",\"more\":2"),
        replaced("[\"result\",", "[ \"result\","),
        "\xEF\xBB\xBF" + good,
        // readings both take
        replaced("\"number\":1,", "\"number\":-0,"),
        replaced("\"width\":595.276", "\"width\":18446744073709551615"),
        replaced("\"width\":595.276", "\"width\":-9223372036854775808"),
        replaced("\"width\":595.276", "\"width\":1E2"),
        // near misses of the writer's short coordinates, which no reading of
        // its own takes: a leading zero, a point with no digits either side
        replaced("\"width\":595.276", "\"width\":01.5"),
        replaced("\"width\":595.276", "\"width\":-.5"),
        replaced("\"width\":595.276", "\"width\":12."),
        replaced("\"width\":595.276", "\"width\":1.5.5"),
        replaced("\"width\":595.276", "\"width\":-"),
        replaced("\"width\":595.276", "\"width\":1.5 "),
        replaced("\"producer\":\"Producer", "\"producer\":null,\"x\":\"Producer"),
        with_page(page),
        with_page(R"({"width":1,"height":2,"method":"","number":-2147483648,"error":null,)"
                  R"("ocr_confidence":null,"words":[],"covered":[],"shown_words":[]})"),
        std::string(R"(["result",{"document":null,"status":"corrupt","page_count":null,)"
                    R"("error":null,"password_index":null}])"),
        std::string(R"(["result",{"status":"parsed","password_index":0}])"),
        std::string(R"(["result",{"status":"parsed","error":"bad \u0000 \ud83d\ude00 \"x\""}])"),
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body.substr(0, 120));
        expect_agrees(request, body, /*must_take=*/false);
    }
    // The JSON text itself: escapes, numbers, spacing and broken forms.
    const auto reply = [](std::string_view fields) {
        // A "corrupt" reply needs no document, so the fields under test stand almost alone and a
        // difference can come only from them.
        return R"(["result",{"status":"corrupt",)" + std::string(fields) + "}]";
    };
    // Several cases sit one step past an edge: 2147483648 and -2147483649 just miss an int, a high
    // surrogate is followed by something other than a low one, and a form feed stands where JSON
    // allows only space, tab, line feed and carriage return. 9007199254740993 is 2 to the power of
    // 53 plus 1, which a double has to round.
    const std::string texts[] = {
        reply(R"("error":"\u00e9 \/ \b\f\n\r\t \u20AC \uD83D\uDE00 \u0000 \"")"),
        reply(R"("error":"\ud800x")"),
        reply(R"("error":"\udc00")"),
        reply(R"("error":"\ud800\u0041")"),
        reply(R"("error":"\ud800\udbff")"),
        reply(R"("error":"\x")"),
        reply(R"("error":"\u12G4")"),
        reply(R"("error":"\u12")"),
        reply("\"error\":\"raw \x01 control\""),
        reply("\"error\":\"raw \x7F delete\""),
        reply(R"("error":"unended)"),
        reply(R"("error" : "spaced" , "page_count" : 2 )"),
        reply("\"page_count\":\t2\r\n"),
        reply("\"page_count\":\f2"),
        reply(R"("page_count":01)"),
        reply(R"("page_count":-)"),
        reply(R"("page_count":1.)"),
        reply(R"("page_count":.5)"),
        reply(R"("page_count":+1)"),
        reply(R"("page_count":1e)"),
        reply(R"("page_count":1e+)"),
        reply(R"("page_count":-0)"),
        reply(R"("page_count":2147483648)"),
        reply(R"("page_count":-2147483649)"),
        reply(R"("page_count":123456789012345678901)"),
        reply(R"("page_count":tru)"),
        reply(R"("page_count":nul)"),
        reply(R"("page_count":null,)"),
        reply(R"("":1)"),
        std::string(R"(["result",{"status":"corrupt"},])"),
        std::string(R"(["result",{"status":"corrupt"}] )"),
        std::string(R"(["result",{"status":"corrupt"}]])"),
        std::string(R"(["result",{"status":"corrupt"})"),
        std::string(R"(["result",{"status":"corrupt"}])") + std::string(1, '\0'),
        with_page(R"({"number":1,"width":1.5e-3,"height":-0.0,"method":"text",)"
                  R"("words":[["w",1E+2,1e-400,1e308,-1.7976931348623157e308]]})"),
        with_page(R"({"number":1,"width":1.5e-3,"height":-0.0,"method":"text",)"
                  R"("words":[["w",1E+2,4.9e-324,1e308,-1.7976931348623157e308]]})"),
        with_page(R"({"number":1,"width":0.1e1,"height":2.2250738585072011e-308,"method":"t",)"
                  R"("ocr_confidence":99.99999999999999999999999,"words":[["w",1,2,3,1e309]]})"),
        with_page(R"({"number":1,"width":9007199254740993,"height":-123456789012345678,)"
                  R"("method":"t"})"),
    };
    for (const std::string& body : texts) {
        SCOPED_TRACE(body.substr(0, 160));
        expect_agrees(request, body, /*must_take=*/false);
    }
    // Text the direct reader must take itself, so the above is no idle check.
    const std::string taken[] = {
        reply(R"("error":"\u00e9 \/ \b\f\n\r\t \u20AC \uD83D\uDE00 \u0000 \"")"),
        reply(R"("error" : "spaced" , "page_count" : 2 )"),
        reply("\"page_count\":\t-0\r\n"),
        std::string(R"(["result",{"status":"corrupt"}] )"),
        with_page(R"({"number":1,"width":1.5e-3,"height":-0.0,"method":"text",)"
                  R"("words":[["w",1E+2,4.9e-324,1e308,-1.7976931348623157e308]]})"),
        with_page(R"({"number":1,"width":9007199254740993,"height":-123456789012345678,)"
                  R"("method":"t","ocr_confidence":99.99999999999999999999999})"),
    };
    // With must_take a decline is a failure too. In the loops above, a reader that declined
    // everything would pass.
    for (const std::string& body : taken) {
        SCOPED_TRACE(body.substr(0, 160));
        expect_agrees(request, body, /*must_take=*/true);
    }
    // The cases that are plain enough must not all be left to the tree.
    EXPECT_TRUE(reply_codec::decode_parse_result(request, with_page(page)));
    // The escapes include a zero character and a surrogate pair, so a reader that gave up on
    // either would fail here.
    EXPECT_TRUE(reply_codec::decode_parse_result(
        request, R"(["result",{"status":"parsed","error":"bad \u0000 \ud83d\ude00 \"x\""}])"));
}

// Forms the tree reading takes but the reader refuses: no writer of ours
// makes them, and a reply that reads two ways (which of two values, what an
// unknown key meant) is not to be trusted.
TEST(ReplyCodecDecode, RefusesFormsTheTreeTakesButNoWriterMakes) {
    // Two passwords again, so the index in the good reply is in range and a refusal comes from the
    // changed part alone.
    const ParseRequest request = request_with({"one", "two"});
    const std::string good = body_of(readable_outcome());
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string out = good;
        const std::size_t at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            out.replace(at, from.size(), to);
        return out;
    };
    struct Case {
        const char* why;
        std::string body;
    };
    // In the last case the value is below the smallest double and the token is long as well. The
    // shorter 1e-400 is read without trouble in the test of single numbers.
    const Case cases[] = {
        {"a reply key given twice",
         replaced("\"status\":\"needs_ocr\"", "\"status\":\"parsed\",\"status\":\"needs_ocr\"")},
        {"a page key given twice", replaced("\"number\":1,", "\"number\":1,\"number\":1,")},
        {"a document key given twice", replaced(VERSION, VERSION + "," + VERSION)},
        {"a key a document does not have", replaced(VERSION, VERSION + ",\"more\":2")},
        {"a key a page does not have", replaced("\"number\":1,", "\"number\":1,\"font\":\"x\",")},
        {"a byte order mark", "\xEF\xBB\xBF" + good},
        {"a long number below a double's range",
         replaced("\"width\":595.276", "\"width\":1.0000000000000000000000e-400")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::optional<ParseOutcome> tree = tree_outcome(request, c.body);
        // The tree has to accept the body first, and without BAD_REPLY. Otherwise the refusal
        // below could come from a reply that is plainly broken, and would show nothing about the
        // stricter rule.
        ASSERT_TRUE(tree);
        EXPECT_NE(tree->error, std::optional<std::string>(BAD_REPLY));
        EXPECT_FALSE(reply_codec::decode_parse_result(request, c.body));
    }
}

// Each number exactly as the tree reads it, bit for bit: long tokens (which
// simdjson 3.0.1 misreads after a zero whole part), the integer -0 (the
// tree's integer 0) beside the float -0.0, the edges of a double, and the
// short coordinates the reader takes without the general parse.
TEST(ReplyCodecDecode, ReadsEveryNumberBitForBitAsTheTree) {
    const ParseRequest request = request_with();
    // Some sit just past an integer's range: -9223372036854775809 is one below the lowest 64-bit
    // integer, and 18446744073709551616 is one above the highest unsigned one. 1e-400 is too small
    // for a double and becomes zero, whose sign still has to match.
    const char* tokens[] = {"0.95000000000000000000", "0.30000000000000000000000000001",
                            "0.1000000000000000000000000000000000001e5", "1000000000.000000001",
                            "99.99999999999999999999999", "123456789012345678901",
                            "-9223372036854775809", "18446744073709551616", "-0", "-0.0", "0",
                            "-0e3", "1e-400", "-1e-400", "4.9e-324", "2.2250738585072011e-308",
                            "1.7976931348623157e308", "595.2760009765625", "87.333333333333329",
                            "9007199254740993",
                            // the writer's short coordinates and their edges
                            "0.01", "-0.05", "12.5", "595.28", "0.0", "9999999999999.99",
                            "-1234567890123.45", "10000000000000.5", "0.125"};
    for (const char* token : tokens) {
        SCOPED_TRACE(token);
        // The token stands twice, as the page's width and as a word's x0, because a reader may
        // take page fields and word coordinates by different code.
        const std::string body =
            std::string(R"(["result",{"status":"parsed","document":{"sha256":")") +
            std::string(64, 'a') + R"(","page_count":1,"pages":[{"number":1,"width":)" + token +
            R"(,"height":2,"method":"text","words":[["w",)" + token + R"(,1,2,3]]}]}}])";
        const std::optional<ParseOutcome> tree = tree_outcome(request, body);
        const std::optional<ParseOutcome> read = reply_codec::decode_parse_result(request, body);
        ASSERT_TRUE(tree && tree->document);
        ASSERT_TRUE(read && read->document);
        const ParsedPage& want = tree->document->pages.at(0);
        const ParsedPage& got = read->document->pages.at(0);
        for (auto [a, b] : {std::pair(want.width, got.width),
                            std::pair(want.words.at(0).x0, got.words.at(0).x0)}) {
            EXPECT_EQ(a, b);
            // The check above passes for 0.0 against -0.0, so the sign is compared separately.
            EXPECT_EQ(std::signbit(a), std::signbit(b));
        }
    }
}

// Words of a line share their top and bottom, which both sides take from
// the word before while it repeats: bit for bit (0.0 and -0.0 differ, as do
// 12.5 and 12.50 as text), whatever the form.
TEST(ReplyCodec, RepeatedTopsAndBottomsReadAndWriteAsTheTree) {
    ParseOutcome outcome;
    outcome.status = "parsed";
    outcome.document = ParsedDocument(std::string(64, 'a'), 1);
    ParsedPage page(1, 612, 792, std::string(METHOD_TEXT), "a line");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Neighbouring rows repeat both values, one or neither. Comparing with == would fail in both
    // directions: it would take -0.0 in the fourth row for the 0.0 before it and write the wrong
    // text, and it would never see the NaN as repeated. The last row returns to the first values
    // after others have come between.
    const double edges[][2] = {{10.004, 20.0},
                               {10.004, 20.0},
                               {0.0, -0.0},
                               {-0.0, 0.0},
                               {-0.0, 0.0},
                               {nan, nan},
                               {nan, 1e300},
                               {1e300, 1e300},
                               {-1.23456789e300, 4.9e-324},
                               {-1.23456789e300, 4.9e-324},
                               {10.004, 20.0}};
    for (const auto& [top, bottom] : edges)
        page.words.push_back(word("w", 1.5, 2.5, top, bottom));
    outcome.document->pages.push_back(page);
    EXPECT_EQ(reply_codec::encode_parse_result(outcome), tree_frame(outcome));

    const ParseRequest request = request_with();
    // Wraps the words in the smallest document that can hold them, with the hash that the request
    // asks for.
    const auto with_words = [](std::string_view words) {
        return std::string(R"(["result",{"status":"parsed","document":{"sha256":")") +
               std::string(64, 'a') +
               R"(","page_count":1,"pages":[{"number":1,"width":1,"height":2,"method":"t",)" +
               R"("words":[)" + std::string(words) + "]}]}}]";
    };
    // The flag says whether the direct reader must take the words. 3.50 after 3.5 is the same
    // number in other text, and "3 " has a space before its comma, so neither may be handled as an
    // exact repeat of the bytes. The second row is used again below by its index, so it has to
    // stay second.
    const std::pair<const char*, bool> cases[] = {
        {R"(["a",1,2,3.5,4.25],["b",1,2,3.5,4.25],["c",1,2,3.50,4.25],["d",1,2,3.5,4.25])", true},
        {R"(["a",1,2,-0.0,0.0],["b",1,2,0.0,-0.0],["c",1,2,-0,-0.0],["d",1,2,-0,-0])", true},
        {R"(["a",1,2,1e2,1E2],["b",1,2,1e2,1E2],["c",1,2,100,1e2])", true},
        {R"(["a",1,2,0.95000000000000000000,5],["b",1,2,0.95000000000000000000,5])", true},
        {R"(["a",1,2,3,4],["b",1,2,3 ,4])", true},
        {R"(["a",1,2,3,4],["b",1,2,"3",4])", false},
    };
    for (const auto& [words, must_take] : cases) {
        SCOPED_TRACE(words);
        expect_agrees(request, with_words(words), must_take);
    }
    // == takes -0.0 for 0.0: the signs of the zeros are compared apart.
    const std::string zeros = with_words(cases[1].first);
    const std::optional<ParseOutcome> read = reply_codec::decode_parse_result(request, zeros);
    const std::optional<ParseOutcome> tree = tree_outcome(request, zeros);
    ASSERT_TRUE(read && read->document && tree && tree->document);
    const std::vector<Word>& got = read->document->pages.at(0).words;
    const std::vector<Word>& want = tree->document->pages.at(0).words;
    // Checked before the loop, which uses one index for both lists.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // In the third word the top is the integer -0, which the tree reads as plain 0, while its
        // bottom is -0.0 and keeps its sign.
        EXPECT_EQ(std::signbit(got[i].top), std::signbit(want[i].top)) << i;
        EXPECT_EQ(std::signbit(got[i].bottom), std::signbit(want[i].bottom)) << i;
    }
}

TEST(ReplyCodecDecode, MatchesTheTreeOnRandomDocuments) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> edge(-50.0, 900.0);
    std::uniform_int_distribution<int> count(0, 6);
    const ParseRequest request = request_with();
    for (int round = 0; round < 100; ++round) {
        ParseOutcome outcome;
        outcome.status = "parsed";
        // The page count is drawn apart from the number of pages, so the two often differ, and the
        // readers must take such a reply as well.
        outcome.document = ParsedDocument(std::string(64, 'a'), count(random));
        for (int p = 0; p < count(random); ++p) {
            ParsedPage page(p + 1, edge(random), edge(random), "text", "t\xC3\xA9xt");
            // The limit is drawn again on each pass and is at most 6 x 5 = 30, so a page has up to
            // 30 words and often far fewer.
            for (int w = 0; w < count(random) * 5; ++w)
                page.words.push_back(
                    word("w\"\\\n", edge(random), edge(random), edge(random), edge(random)));
            for (int b = 0; b < count(random) % 3; ++b)
                page.covered.push_back(Box{edge(random), edge(random), edge(random), edge(random)});
            outcome.document->pages.push_back(std::move(page));
        }
        // The numbers are finite and the hash matches, so nothing here gives the direct reader a
        // reason to decline.
        expect_agrees(request, body_of(outcome), /*must_take=*/true);
    }
}

// ---- the writer's own text ----

// Every number of two outcomes, bit for bit (== takes -0.0 for 0.0).
void expect_same_bits(const ParseOutcome& a, const ParseOutcome& b) {
    // Also makes the loops below possible: once the outcomes are equal, b has a document wherever
    // a has one, with as many pages, words and boxes, so a's sizes can index both.
    ASSERT_TRUE(same_outcome(a, b));
    if (!a.document)
        return;
    const auto same = [](double x, double y) {
        // Comparing the bits tells 0.0 from -0.0 and finds a difference in the last place; the
        // message prints both values.
        EXPECT_EQ(std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(y)) << x << " " << y;
    };
    const auto same_words = [&](const std::vector<Word>& x, const std::vector<Word>& y) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            same(x[i].x0, y[i].x0);
            same(x[i].x1, y[i].x1);
            same(x[i].top, y[i].top);
            same(x[i].bottom, y[i].bottom);
        }
    };
    for (std::size_t p = 0; p < a.document->pages.size(); ++p) {
        const ParsedPage& x = a.document->pages[p];
        const ParsedPage& y = b.document->pages[p];
        same(x.width, y.width);
        same(x.height, y.height);
        // The outcomes are equal, so a confidence on one side means there is one on the other.
        if (x.ocr_confidence)
            same(*x.ocr_confidence, *y.ocr_confidence);
        same_words(x.words, y.words);
        same_words(x.shown_words, y.shown_words);
        for (std::size_t i = 0; i < x.covered.size(); ++i) {
            same(x.covered[i].x0, y.covered[i].x0);
            same(x.covered[i].top, y.covered[i].top);
            same(x.covered[i].x1, y.covered[i].x1);
            same(x.covered[i].bottom, y.covered[i].bottom);
        }
    }
}

// A reading as the worker sends one: lines of words sharing their top and
// bottom, and every other part a page may have, with text that needs each
// escape the writer makes.
ParseOutcome written_outcome() {
    ParseOutcome outcome;
    outcome.status = "parsed";
    outcome.document = ParsedDocument(std::string(64, 'a'), 3);
    outcome.document->producer = "Producer \xC3\xA9 \"q\"";
    for (int p = 1; p <= 3; ++p) {
        ParsedPage page(p, 595.276, 841.89, std::string(METHOD_TEXT),
                        "Line one\nTab\there \"quoted\" back\\slash \x01\x1F\x7F \xE2\x82\xAC"
                        "54.00\f\r\b");
        for (int line = 0; line < 6; ++line) {
            // The five words of a line share these edges. The first line of page 1 has 60 + 0 + 1
            // = 61 as its top and 70.95 as its bottom, and the next starts at 79.25. Adding p
            // keeps the tops of one page from matching those of the page before.
            const double top = 60.0 + line * 18.25 + p;
            for (int w = 0; w < 5; ++w)
                page.words.push_back(word(w == 2 ? "\xC2\xA3"
                                                   "4.50"
                                                 : "w\"" + std::to_string(w),
                                          56.0 + w * 30.5, 80.125 + w * 30.5, top, top + 9.95));
        }
        // Breaks the run of shared edges with larger coordinates and with zeros of both signs.
        page.words.push_back(word("far", 1234567.5, 12345678.5, -0.0, 0.0));
        // The second page carries the optional parts and the third an error, so the first shows a
        // page in which these are absent or empty.
        if (p == 2) {
            page.method = std::string(METHOD_OCR);
            page.ocr_confidence = 87.333333333333329;
            page.covered = {Box{1.005, 2.675, 3.14159, 100.0}, Box{0, 0, 612, 792}};
            page.shown_words = {word("shown", 1.111, 2.225, 3.335, 4.445)};
        }
        if (p == 3) {
            page.error = "Its words could not be taken out: \"bad\" \x02";
            page.needs_ocr = true;
        }
        outcome.document->pages.push_back(std::move(page));
    }
    outcome.page_count = 3;
    outcome.error = "A note \xE2\x80\xA8 with \x03";
    outcome.password_index = 0;
    return outcome;
}

// What the worker sends is read by hand, exactly as the general reading
// reads it; and the general reading is what reads anything else.
TEST(ReplyCodecDecode, TheWritersOwnTextIsReadByHandAsTheGeneralReadingReadsIt) {
    const ParseRequest request = request_with({"one"});
    // The outcomes without a document belong here too: the hand reading must also manage a reply
    // in which nearly everything is absent.
    std::vector<ParseOutcome> outcomes = documentless_outcomes();
    outcomes.push_back(written_outcome());
    // The reference stays valid because nothing more is added to the list after this.
    ParseOutcome& empty = outcomes.emplace_back();
    empty.status = "parsed";
    empty.document = ParsedDocument(std::string(64, 'a'), 0);
    for (const ParseOutcome& outcome : outcomes) {
        const std::string body = body_of(outcome);
        SCOPED_TRACE(body.substr(0, 120));
        const std::optional<ParseOutcome> writer = reply_codec::decode_writer_form(request, body);
        const std::optional<ParseOutcome> any = reply_codec::decode_any_form(request, body);
        // Both readers must take the body, or there would be nothing to compare.
        ASSERT_TRUE(writer);
        ASSERT_TRUE(any);
        expect_same_bits(*writer, *any);
        expect_agrees(request, body, /*must_take=*/true);
    }

    // Random documents hold numbers the writer writes with an exponent,
    // left to the general reading; whatever the hand reading takes, it
    // takes the same way.
    std::mt19937_64 random(41);
    int taken = 0;
    for (int round = 0; round < 150; ++round) {
        ParseOutcome outcome = random_outcome(random);
        // The random status and hash would get almost every reply refused, so both are set to what
        // the request accepts. The texts and numbers inside stay random.
        outcome.status = "needs_ocr";
        if (outcome.document)
            outcome.document->sha256 = request.sha256;
        const std::string body = body_of(outcome);
        const std::optional<ParseOutcome> writer = reply_codec::decode_writer_form(request, body);
        const std::optional<ParseOutcome> any = reply_codec::decode_any_form(request, body);
        // A decline is fine here. What is taken must also be taken by the general reading, with
        // the same bits.
        if (writer) {
            ++taken;
            ASSERT_TRUE(any) << round;
            expect_same_bits(*writer, *any);
        }
    }
    // Without this the test would still pass if the hand reading declined all 150 replies.
    EXPECT_GT(taken, 0);
}

// Numbers in the places the hand reading reads them: each either declined
// or read bit for bit as the general reading reads it, and the writer's own
// forms never declined. A repeated top is the last one's only when every
// byte up to the next comma is the same.
TEST(ReplyCodecDecode, TheHandReadingReadsEveryNumberAsTheGeneralReading) {
    const ParseRequest request = request_with();
    ParseOutcome outcome;
    outcome.status = "parsed";
    outcome.document = ParsedDocument(std::string(64, 'a'), 1);
    // The numbers are chosen to be easy to find: 111.25 and 222.25 are meant to occur once in the
    // text, so that the search below changes the intended place.
    ParsedPage page(1, 111.25, 842.0, std::string(METHOD_TEXT), "t");
    // Both words have the same top and bottom, so the second word's top is a repeat of the first
    // one's. Whole numbers are written with a point, as in 2.0, and the search texts below rely on
    // that.
    page.words = {word("a", 222.25, 1.0, 333.25, 444.25), word("b", 2.0, 3.0, 333.25, 444.25)};
    outcome.document->pages.push_back(page);
    const std::string good = body_of(outcome);
    struct Case {
        std::string_view token;
        bool writers;  // a form the writer makes, which must not be declined
    };
    const Case cases[] = {
        {"0.0", true},        {"-0.0", true},
        {"0.05", true},       {"12.5", true},
        {"-12.55", true},     {"1234567.89", true},
        {"12345678.5", true}, {"9999999999999.99", true},
        {"595.276", true},    {"87.333333333333329", true},
        {"0.1", true},        {"01.5", false},
        {"1.", false},        {".5", false},
        {"1.5e2", false},     {"1e-05", false},
        {"12", false},        {"-", false},
        {"1.5.5", false},     {"0.95000000000000000000", false},
        {"1.55 ", false},     {"1.5x", false},
        {"\"1.5\"", false},   {"null", false},
    };
    for (const Case& c : cases) {
        // The places are the page's width, the first word's x0, and the tops of both words taken
        // together.
        for (std::string_view place :
             {"111.25", "222.25", "333.25,444.25],[\"b\",2.0,3.0,333.25"}) {
            SCOPED_TRACE(std::string(c.token) + " at " + std::string(place));
            const std::string token(c.token);
            std::string body = good;
            // In the third place both tops are replaced, so the second still repeats the first:
            // 12.5 gives 12.5,444.25],["b",2.0,3.0,12.5. This tests the reading of a repeat as
            // well as that of a first value.
            body.replace(
                body.find(place), place.size(),
                place.starts_with("333.25,") ? token + ",444.25],[\"b\",2.0,3.0," + token : token);
            const std::optional<ParseOutcome> writer =
                reply_codec::decode_writer_form(request, body);
            const std::optional<ParseOutcome> any = reply_codec::decode_any_form(request, body);
            // Other forms may be declined or taken, as long as the value is right when they are
            // taken.
            if (c.writers) {
                EXPECT_TRUE(writer);
            }
            if (writer) {
                ASSERT_TRUE(any);
                expect_same_bits(*writer, *any);
            }
            // must_take is false because the list also holds tokens that are not JSON numbers,
            // such as "01.5", which both readers should leave alone.
            expect_agrees(request, body, /*must_take=*/false);
        }
    }
    // Tops that share their first bytes, and one cut off by the end of the
    // reply's text.
    const std::pair<std::string_view, std::string_view> tops[] = {
        {"3.5", "3.55"}, {"3.55", "3.5"}, {"13.5", "3.5"}, {"3.5", "-3.5"}, {"3.5", "3.50"}};
    for (const auto& [first, second] : tops) {
        SCOPED_TRACE(std::string(first) + " then " + std::string(second));
        std::string body = good;
        const std::string_view place = "333.25,444.25],[\"b\",2.0,3.0,333.25";
        // Replaces both tops at once, with different texts. For 3.5 then 3.55, a reader that
        // compared just the length of the first would take the second for a repeat and return 3.5.
        body.replace(body.find(place), place.size(),
                     std::string(first) + ",444.25],[\"b\",2.0,3.0," + std::string(second));
        const std::optional<ParseOutcome> writer = reply_codec::decode_writer_form(request, body);
        const std::optional<ParseOutcome> any = reply_codec::decode_any_form(request, body);
        // Both texts in each pair are valid numbers, so the general reading has no reason to
        // decline.
        ASSERT_TRUE(any);
        if (writer)
            expect_same_bits(*writer, *any);
        // Checked against the text itself and not only between the readers, which could agree on a
        // wrong value.
        EXPECT_EQ(any->document->pages.at(0).words.at(1).top, std::stod(std::string(second)));
    }
}

// Every one-byte change of a small reply of the writer's: the hand reading
// declines it or reads it as the tree does, wherever the change falls, the
// reply's last bytes included.
TEST(ReplyCodecDecode, TheHandReadingTakesNoChangedReplyOtherwiseThanTheTree) {
    const ParseRequest request = request_with({"one"});
    ParseOutcome outcome;
    outcome.status = "needs_ocr";
    outcome.document = ParsedDocument(std::string(64, 'a'), 2);
    ParsedPage page(1, 595.276, 841.89, std::string(METHOD_TEXT), "Tab\there \"q\" \x01 \xC3\xA9");
    // The two words share top and bottom, so the changes below also fall inside a repeated value
    // and on the commas around it.
    page.words = {word("Total", 56.0, 80.25, 60.5, 70.45), word("\xC2\xA3"
                                                                "5",
                                                                81.5, 90.0, 60.5, 70.45)};
    page.ocr_confidence = 87.5;
    page.covered = {Box{1.5, 2.5, 3.5, 4.5}};
    page.shown_words = {word("s\\", 1.25, 2.5, 3.75, 4.0)};
    page.error = "bad \x02";
    outcome.document->pages.push_back(page);
    outcome.page_count = 2;
    outcome.error = "x";
    outcome.password_index = 0;
    const std::string good = body_of(outcome);
    // The unchanged reply has to be taken first. If it were declined, the loop below could skip
    // every change and still pass.
    ASSERT_TRUE(reply_codec::decode_writer_form(request, good));
    // These are the bytes that carry meaning in JSON or in UTF-8: quotes, brackets, a comma, parts
    // of numbers and escapes, a control character, the start of a two-byte character and a byte
    // that UTF-8 does not allow. The empty one deletes the byte, so the rest of the reply moves up
    // by one.
    const std::string_view swaps[] = {" ", "\"", "\\", "0", "9",    ".",    ",",    "]", "}",
                                      "[", "e",  "-",  "u", "\x01", "\xC3", "\xFF", ""};
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (std::string_view swap : swaps) {
            std::string body = good;
            body.replace(at, 1, swap);
            const std::optional<ParseOutcome> writer =
                reply_codec::decode_writer_form(request, body);
            // Declining is a good answer to a changed reply. Only what is taken has to match the
            // tree.
            if (!writer)
                continue;
            const std::optional<ParseOutcome> tree = tree_outcome(request, body);
            // If the tree finds no reply in the changed text, the hand reading must not have found
            // one either. The message gives the position and the whole body, so a failure can be
            // repeated by hand.
            ASSERT_TRUE(tree) << at << " " << body;
            ASSERT_TRUE(same_outcome(*writer, *tree)) << at << " " << body;
        }
    }
}

}  // namespace
}  // namespace corvane::parser
