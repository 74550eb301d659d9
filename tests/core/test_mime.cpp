/*
 * Parses messages from text and checks the resulting tree of parts, its headers and its decoded
 * content, along with the address and date parsers. Most tests build a message by hand or with the
 * eml helpers, pass it to MimeMessage::parse(), and then query the root, walk() or body_part().
 * Raw bytes are written out where damaged input matters, and the helpers serve where the structure
 * does. Absence has its own result throughout: an empty optional, an empty list or a null part, as
 * distinct from empty text. Part pointers come from the message, so the tests keep it alive while
 * they use them.
 */
#include "core/mime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/eml.hpp"

namespace corvane::core {
namespace {

using ::testing::ElementsAre;
using Strings = std::vector<std::string>;
namespace eml = corvane::test;

// Flattens the tree into one string per part, in the order of walk(): a container comes before its
// children, and the children keep their order in the message. One ElementsAre can then check
// shape, kinds and types together.
std::vector<std::string> kinds_and_types(const MimeMessage& m) {
    std::vector<std::string> out;
    for (const MimePart* p : m.walk()) {
        const char* kind = p->kind() == MimePart::Kind::leaf        ? "leaf"
                           : p->kind() == MimePart::Kind::multipart ? "multipart"
                                                                    : "message";
        out.push_back(std::string(kind) + " " + p->content_type());
    }
    return out;
}

TEST(MimeHeaders, EveryValueInOrderRawAndDecoded) {
    // Repeats Received and Authentication-Results with other fields between them, so the checks
    // can tell message order from grouping by name. The first Received value is folded over two
    // lines.
    std::string text =
        "Received: from a.example\r\n by b.example; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "Authentication-Results: mx.example; dmarc=pass\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Received: from c.example\r\n"
        "Subject: =?ISO-8859-1?Q?Caf=E9?= =?UTF-8?B?4oKs?= invoice\r\n"
        "Authentication-Results: forged.example; dmarc=fail\r\n"
        "\r\n"
        "body\r\n";
    MimeMessage m = MimeMessage::parse(text);

    Strings names;
    for (const auto& h : m.headers())
        names.push_back(h.name);
    // The top part's Content-Type stays where the message put it.
    EXPECT_THAT(names, ElementsAre("Received", "Authentication-Results", "Content-Type", "Received",
                                   "Subject", "Authentication-Results"));
    // Names match in any case. Unfolding removes the line break but keeps the space that follows
    // it, and the space after the colon is dropped.
    EXPECT_THAT(m.header_values("received"),
                ElementsAre("from a.example by b.example; Mon, 1 Jan 2024 10:00:00 +0000",
                            "from c.example"));
    // The raw form keeps both the space after the colon and the fold, but not the line break that
    // ends the field.
    EXPECT_THAT(m.raw_header_values("Received"),
                ElementsAre(" from a.example\r\n by b.example; Mon, 1 Jan 2024 10:00:00 +0000",
                            " from c.example"));
    EXPECT_THAT(m.header_values("AUTHENTICATION-RESULTS"),
                ElementsAre("mx.example; dmarc=pass", "forged.example; dmarc=fail"));
    // Space between two encoded words is not part of the text (RFC 2047).
    EXPECT_THAT(m.header_values("Subject"), ElementsAre("Café€ invoice"));
    // Raw values leave encoded words undecoded, including the space between them that the decoded
    // form omits.
    EXPECT_THAT(m.raw_header_values("Subject"),
                ElementsAre(" =?ISO-8859-1?Q?Caf=E9?= =?UTF-8?B?4oKs?= invoice"));
    // A field that is absent gives an empty list, not an error.
    EXPECT_TRUE(m.header_values("Reply-To").empty());
    // Compares addresses: the message hands out the root part's own header list and not a copy of
    // it.
    EXPECT_EQ(&m.headers(), &m.root().headers());
}

TEST(MimeHeaders, EightBitHeadersBecomeValidText) {
    // In UTF-8, E9 would open a three-byte sequence, but a space follows it, and FF and FE occur
    // in no valid text.
    MimeMessage m = MimeMessage::parse("Subject: Caf\xE9 \xFF\xFE\r\n\r\nx\r\n");
    auto subject = m.header_values("Subject");
    ASSERT_EQ(subject.size(), 1u);
    // Checks only that the ASCII start survives and that no raw FF byte is left, so the choice of
    // replacement for the bad bytes stays open.
    EXPECT_TRUE(subject[0].starts_with("Caf"));
    EXPECT_EQ(subject[0].find('\xFF'), std::string::npos);
}

TEST(MimeParse, RefusesWhatHasNoHeaderAndTakesHeadersAlone) {
    EXPECT_THROW(MimeMessage::parse(""), MimeError);
    EXPECT_THROW(MimeMessage::parse("no header here at all\r\n"), MimeError);

    // No blank line ends this block, yet it parses. The missing body is empty text and not an
    // absent value, and the type falls back to text/plain.
    MimeMessage headers_only = MimeMessage::parse("From: a@b.example\r\nSubject: hi\r\n");
    EXPECT_THAT(headers_only.header_values("subject"), ElementsAre("hi"));
    EXPECT_EQ(headers_only.root().kind(), MimePart::Kind::leaf);
    EXPECT_EQ(headers_only.root().content_type(), "text/plain");
    EXPECT_EQ(headers_only.root().content(), "");
}

// The header block alone is read as the whole parser reads it, in every
// way a server's block can go wrong: the same fields, raw and decoded
// values, and the same refusals.
TEST(MimeHeaderFields, ReadAsTheWholeParserReadsThem) {
    using namespace std::string_literals;
    // The s suffix on one block keeps its embedded null and what follows; as a plain literal the
    // string would stop at "Subject: a". The literal after "Subj\xe9" is split because the c of
    // "ct" is a hex digit and would be read as part of the escape.
    const std::string blocks[] = {
        "From: Accounts <accounts@harbour.example>\r\nSubject: =?utf-8?q?Hi_there?=\r\n"
        "Message-ID: <a@b>\r\nDate: Mon, 26 Oct 2026 09:00:00 +0000\r\n\r\n",
        "Subject: one\r\n two\r\n\tthree\r\nFrom: b@y\r\n\r\n",
        "Subject : spaced\r\nSubject\t: tabbed\r\n\r\n",
        "Subject: s\r\ngarbage line\r\n more\r\nSub ject: x\r\nFrom: d@w\r\n\r\n",
        "From someone Mon Jan  1 00:00:00 2024\r\nSubject: after a mailbox line\r\n\r\n",
        "Subject: no blank line at the end\r\nFrom: e@v",
        "Subject: lf\nFrom: f@u\n\nbody\n",
        "Subject:\r\nFrom: g@t\r\n\r\n",
        "Subject: caf\xe9 \xc3\xa9 \xff\r\nSubj\xe9"
        "ct: x\r\n\r\n",
        "Content-Type: text/plain\r\nSubject: x\r\nContent-Transfer-Encoding: 8bit\r\n\r\n",
        "\r\nSubject: after a blank line\r\n",
        "\r\n",
        "Subject: x\r\n: no name\r\nX(a)_b.c: odd name\r\n\r\n",
        "Subject: a\rb\r\nFrom: i@r\r\nSubject: a\r\r\n\r\n",
        "Subject:   padded   \r\n\r\n",
        "Subject: =?utf-8?b?w6k=?=\r\n =?utf-8?b?w6k=?= =?iso-8859-1?q?caf=e9?=\r\n\r\n",
        "Subject: a\0b\r\nFrom: k@p\r\n\r\n"s,
        "Subject: a\r\n   \r\nFrom: j@q\r\n\r\n",
        "Subject: a: b\r\nSubject: =?unknown?q?x?= =?utf-8?q?broken\r\n\r\n",
        // Refused by both.
        "",
        " lead\r\nSubject: s\r\n\r\n",
        "Sub ject: x\r\nFrom: h@s\r\n\r\n",
        "garbage\r\nSubject: x\r\n\r\n",
        ": nothing\r\nSubject: x\r\n\r\n",
        "From x@y Mon Jan\r\n more\r\nSubject: x\r\n\r\n",
        "Subj\rect: x\r\n\r\n",
    };
    for (const std::string& block : blocks) {
        SCOPED_TRACE(::testing::PrintToString(block));
        // Stays empty when the whole parser refuses the block, which makes that parser the
        // reference for what read_header_fields() must do. Another kind of exception is not caught
        // and fails the test.
        std::optional<MimeMessage> whole;
        try {
            whole.emplace(MimeMessage::parse(block));
        } catch (const MimeError&) {
        }
        if (!whole) {
            // A refusal must be matched by a refusal of the same type. There are no fields to
            // compare then, so the loop moves on.
            EXPECT_THROW(read_header_fields(block), MimeError);
            continue;
        }
        std::vector<MimeHeader> fields = read_header_fields(block);
        // An assertion and not an expectation, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(fields.size(), whole->headers().size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            EXPECT_EQ(fields[i].name, whole->headers()[i].name);
            EXPECT_EQ(fields[i].raw_value, whole->headers()[i].raw_value);
            EXPECT_EQ(fields[i].value, whole->headers()[i].value);
        }
    }
}

TEST(MimeTree, PartsTypesNamesAndParametersInOrder) {
    // A complete message with its own header and a PDF as its top part. Attached below, it adds
    // two entries to the walk: the message/rfc822 container and the PDF inside it.
    std::string inner = eml::message(
        {"Subject: forwarded"},
        eml::base64_part("application/pdf; name=\"inner.pdf\"", eml::pdf_bytes("inner")));
    std::string text = eml::message(
        {"From: a@b.example", "Subject: parts"},
        eml::multipart(
            "mixed",
            {eml::multipart("alternative", {eml::qp_part("text/plain; charset=utf-8", "plain"),
                                            eml::qp_part("TEXT/HTML; charset=utf-8", "<p>x</p>")}),
             // RFC 2231: continuations with a charset, in the Content-Disposition.
             eml::base64_part("Application/Octet-Stream; name=\"ignored.bin\"", "data",
                              {"Content-Disposition: ATTACHMENT;\r\n"
                               " filename*0*=UTF-8''Fa%C3%A7ture%20;\r\n"
                               " filename*1=\"n\xC2\xB0 12.pdf\"",
                               "Content-ID: <part3@b.example>"}),
             // An encoded word inside a quoted name, as many mailers write it.
             eml::base64_part("application/pdf; name=\"=?UTF-8?B?UsOpc3Vtw6kucGRm?=\"", "r"),
             eml::attached_message(inner)}));
    MimeMessage m = MimeMessage::parse(text);

    EXPECT_THAT(
        kinds_and_types(m),
        ElementsAre("multipart multipart/mixed", "multipart multipart/alternative",
                    "leaf text/plain", "leaf text/html", "leaf application/octet-stream",
                    "leaf application/pdf", "message message/rfc822", "leaf application/pdf"));
    // The indexes follow the list above: 2 and 3 are the two alternatives, 4 the octet-stream
    // attachment, 5 the PDF with the encoded name, 6 the attached message and 7 its top part.
    auto parts = m.walk();
    const MimePart& attachment = *parts[4];
    EXPECT_EQ(attachment.disposition(), "attachment");
    // The header spells the disposition in capitals, so this and the line above depend on it being
    // compared without regard to case.
    EXPECT_TRUE(attachment.is_attachment());
    // Joins the two continuations: the first is percent-decoded as UTF-8, so %C3%A7 gives ç and
    // %20 a space, and the second is taken literally. The result wins over the name in
    // Content-Type.
    EXPECT_EQ(attachment.filename(), "Façture n° 12.pdf");
    // The name that lost to the disposition can still be read as a parameter, and parameter names
    // match in any case.
    EXPECT_EQ(attachment.type_parameter("NAME"), "ignored.bin");
    // The angle brackets around the identifier are not part of the value.
    EXPECT_EQ(attachment.content_id(), "part3@b.example");
    EXPECT_EQ(attachment.content(), "data");
    // There is no disposition here, so the filename comes from the name parameter of Content-Type,
    // with its encoded word decoded although it stands inside quotes.
    EXPECT_EQ(parts[5]->filename(), "Résumé.pdf");
    EXPECT_FALSE(parts[5]->disposition().has_value());
    EXPECT_EQ(parts[3]->charset(), "utf-8");
    EXPECT_FALSE(parts[2]->filename().has_value());

    // The attached message's top part carries that message's headers.
    const MimePart& forwarded = *parts[7];
    // The parent link crosses the border between messages: the inner top part points to the
    // message/rfc822 part that holds it.
    EXPECT_EQ(forwarded.parent(), parts[6]);
    EXPECT_THAT(forwarded.header_values("subject"), ElementsAre("forwarded"));
    EXPECT_EQ(forwarded.content(), eml::pdf_bytes("inner"));
    // A container has no content of its own. It reports an absent value, where an empty leaf
    // reports an empty string.
    EXPECT_EQ(parts[6]->content(), std::nullopt);
    EXPECT_EQ(m.root().content(), std::nullopt);
}

TEST(MimeTree, MissingOrBrokenContentTypeIsTextPlain) {
    struct Case {
        const char* content_type_line;
        const char* expected;
    };
    // The first row leaves the header out, "garbage" has no slash and "/pdf" has no main type, so
    // all three fall back. The last row shows a usable type being lowercased and separated from
    // its parameters.
    const Case cases[] = {
        {"", "text/plain"},
        {"Content-Type: garbage\r\n", "text/plain"},
        {"Content-Type: /pdf\r\n", "text/plain"},
        {"Content-Type: application/PDF; name=x\r\n", "application/pdf"},
    };
    for (const auto& c : cases) {
        // The "\r\n" after the type line ends the header block. With an empty type line it
        // directly follows the Subject field.
        std::string text = std::string("Subject: t\r\n") + c.content_type_line + "\r\nbody\r\n";
        EXPECT_EQ(MimeMessage::parse(text).root().content_type(), c.expected)
            << c.content_type_line;
    }
}

TEST(MimeContent, TransferEncodingsAndCharsets) {
    struct Case {
        const char* name;
        std::string entity;  // header lines, blank line, body
        // An absent value means that the text cannot be decoded, as for the unknown charset, which
        // is not replaced by a guess.
        std::optional<std::string> text;
    };
    // In the quoted-printable row "=" at a line's end joins the two lines, and =3D stands for a
    // literal "=". Broken UTF-8 loses only the bad byte and keeps the "(" after it, while US-ASCII
    // replaces both bytes of "ï" one by one. Some literals are split so that a following 5 is not
    // read as part of a hex escape.
    const Case cases[] = {
        {"base64",
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"
         "\r\nw6kgZXVybyDigqw=\r\n",
         "é euro €"},
        {"quoted-printable latin-1",
         "Content-Type: text/plain; charset=ISO-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\nCaf=E9 au =\r\nlait=3D\r\n",
         "Café au lait=\r\n"},
        {"windows-1252 pound and euro",
         "Content-Type: text/plain; charset=\"windows-1252\"\r\n\r\n\xA3"
         "5 \x80"
         "5\r\n",
         "£5 €5\r\n"},
        {"broken UTF-8 gives replacement characters",
         "Content-Type: text/plain; charset=utf-8\r\n\r\nok \xC3( end\r\n",
         "ok \xEF\xBF\xBD( end\r\n"},
        {"no charset is US-ASCII", "Content-Type: text/plain\r\n\r\nna\xC3\xAFve\r\n",
         "na\xEF\xBF\xBD\xEF\xBF\xBDve\r\n"},
        {"unknown charset", "Content-Type: text/plain; charset=x-no-such-charset\r\n\r\nabc\r\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The entity starts with header lines, so putting the Subject before it extends the same
        // header block.
        MimeMessage m = MimeMessage::parse("Subject: t\r\n" + c.entity);
        EXPECT_EQ(m.root().text(), c.text) << c.name;
    }
}

// Several mailers send a body's last base64 group without its "=" or "==":
// the file must come out whole, byte for byte as with the padding.
TEST(MimeContent, Base64WithoutItsLastPaddingGivesEveryByte) {
    const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj";  // 22 bytes: == padding
    // Cutting 0 to 3 bytes leaves 22, 21, 20 and 19, which need two, no, one and two padding
    // characters. Every possible ending of a base64 text is covered.
    for (std::size_t cut : {0u, 1u, 2u, 3u}) {
        std::string bytes = pdf.substr(0, pdf.size() - cut);
        std::string body = core::base64::encode(bytes, false);
        // Broken into lines, and no padding.
        std::string wrapped;
        // Ten is not a multiple of four, so groups run across the line breaks and the decoder must
        // carry them over. For 22 bytes the 30 characters make three lines, and the last group has
        // only two characters.
        for (std::size_t at = 0; at < body.size(); at += 10)
            wrapped += body.substr(at, 10) + "\r\n";
        MimeMessage m = MimeMessage::parse(
            "Subject: t\r\nContent-Type: application/pdf\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" +
            wrapped);
        EXPECT_EQ(m.root().content(), bytes) << bytes.size() << " bytes";
        // The same bytes with their padding and on a single line, so a failure can be pinned on
        // the missing padding or on the line breaks.
        MimeMessage padded = MimeMessage::parse(
            "Subject: t\r\nContent-Type: application/pdf\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" +
            core::base64::encode(bytes) + "\r\n");
        EXPECT_EQ(padded.root().content(), bytes) << bytes.size() << " bytes, padded";
    }
}

TEST(MimeBody, PreferredBodyPart) {
    auto plain = [](std::string_view body) {
        return eml::qp_part("text/plain; charset=utf-8", body);
    };
    auto html = [](std::string_view body) {
        return eml::qp_part("text/html; charset=utf-8", body);
    };
    struct Case {
        const char* name;
        eml::EmlPart entity;
        // An absent value means that body_part() must return null, as when the message holds only
        // an image.
        std::optional<std::string> body;  // the chosen part's text
    };
    eml::EmlPart related_second = html("related second");
    // The start parameter of the related case names this identifier, so the second part is chosen
    // although it is not the first.
    related_second.headers.push_back("Content-ID: <second@x>");
    // In the first case html precedes plain, so plain wins by type and not by position. In the
    // related cases the plain part loses, because such a group is represented by its start part,
    // or by its first part if no start is given.
    const Case cases[] = {
        {"plain over html", eml::multipart("alternative", {html("h"), plain("p")}), "p"},
        {"html alone", eml::multipart("mixed", {html("only html")}), "only html"},
        {"attachments are skipped",
         eml::multipart("mixed", {eml::qp_part("text/plain", "attached",
                                               {"Content-Disposition: attachment; filename=a.txt"}),
                                  html("the body")}),
         "the body"},
        {"attached messages are not entered",
         eml::multipart("mixed", {eml::attached_message(eml::message({"Subject: in"}, plain("in"))),
                                  html("outer")}),
         "outer"},
        {"related follows its start part",
         eml::multipart("related", {html("related first"), related_second, plain("not this")},
                        "; start=\"<second@x>\""),
         "related second"},
        {"related without start takes its first part",
         eml::multipart("related", {html("related first"), plain("not this")}), "related first"},
        {"nothing readable", eml::multipart("mixed", {eml::base64_part("image/png", "png")}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        MimeMessage m = MimeMessage::parse(eml::message({"Subject: b"}, c.entity));
        const MimePart* body = m.body_part();
        if (!c.body) {
            EXPECT_EQ(body, nullptr) << c.name;
            continue;
        }
        // Stops here on null, since the next line uses the pointer.
        ASSERT_NE(body, nullptr) << c.name;
        EXPECT_EQ(body->text(), *c.body) << c.name;
    }
}

TEST(MimeTree, DeepNestingIsCutShortWithoutFailing) {
    // Declares the outermost boundary, b0. The loop then opens part i under boundary i-1 and
    // declares boundary i for the level below, and no boundary is ever closed.
    std::string text = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
    const int depth = 500;
    for (int i = 1; i < depth; ++i)
        text += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                std::to_string(i) + "\r\n\r\n";
    // Places the only readable text at the very bottom, inside the 500th multipart.
    text += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
    MimeMessage m = MimeMessage::parse(text);
    // The full tree would have 501 parts, so this bound shows that the parser stops descending
    // well before the end and still returns a message.
    EXPECT_LE(m.walk().size(), 66u);
    // The text lies below the cut, so there is no body to find, and the answer is null and not an
    // error.
    EXPECT_EQ(m.body_part(), nullptr);
}

TEST(MimeAddresses, ListsGroupsAndEncodedNames) {
    // Covers an encoded name, a bare address, a group whose members belong in the flat result, a
    // quoted name with a comma that must not split the entry, and an empty address.
    auto addresses = parse_address_list(
        "=?UTF-8?B?SsO2cmc=?= <Jorg@Example.COM>, plain@b.example, "
        "Team: one@c.example, \"Two, Esq\" <two@d.example>;, <>");
    // Joins name and address with a bar, so an entry without a name starts with the bar.
    std::vector<std::string> flat;
    for (const auto& a : addresses)
        flat.push_back(a.name + "|" + a.address);
    // A superset check leaves open whether the empty address yields an entry. The address keeps
    // its capitals, as only the name is decoded.
    EXPECT_THAT(flat, ::testing::IsSupersetOf({"Jörg|Jorg@Example.COM", "|plain@b.example",
                                               "|one@c.example", "Two, Esq|two@d.example"}));
    // The superset check ignores order, so this confirms separately that the first address comes
    // first.
    EXPECT_EQ(flat.front(), "Jörg|Jorg@Example.COM");
    EXPECT_TRUE(parse_address_list("").empty());
}

TEST(MimeDates, OffsetsApplied) {
    using namespace std::chrono;
    auto date = parse_mail_date("Mon, 2 Jan 2006 15:04:05 -0700");
    ASSERT_TRUE(date.has_value());
    // The offset is subtracted to reach UTC: 15:04:05 at -0700 is 22:04:05 on the same day.
    EXPECT_EQ(date->utc, sys_days{2006y / January / 2} + 22h + 4min + 5s);
    EXPECT_EQ(date->offset, -7h);
    // The day is that of the sender's clock, found by applying the offset to the UTC time again.
    EXPECT_EQ(date->local_day(), 2006y / January / 2);
    // Far beyond what a nanosecond clock holds.
    auto late = parse_mail_date("Mon, 2 Jan 4012 15:04:05 +0000");
    ASSERT_TRUE(late.has_value());
    // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so the parsed time
    // needs a coarser unit. Rounding down to days gives the calendar date.
    EXPECT_EQ(std::chrono::year_month_day{floor<days>(late->utc)}.year(), 4012y);
    // Text that cannot be read as a date gives an absent value and does not throw.
    EXPECT_FALSE(parse_mail_date("not a date").has_value());
}

}  // namespace
}  // namespace corvane::core
