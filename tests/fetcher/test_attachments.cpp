/*
 * Checks how PDF parts are picked out of a parsed MIME message, named, and written to disk.
 * Messages are built in memory, parsed and extracted, and the result is flattened to one line of
 * text so that tables of cases can compare it. Hand-built IMAP body structures go to the guess
 * whether a message may hold a PDF, and names and relative paths are compared as plain strings.
 * The saving tests write real files under a temporary home, which must be set up with ensure()
 * before the first save.
 */
#include "fetcher/attachments.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "support/eml.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::fetcher {
namespace {

namespace fs = std::filesystem;
namespace eml = corvane::test;
using connectors::StructureValue;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

// Taken parts come first and refused ones after them, so the text does not show how the two were
// mixed in the message. A part that was passed over leaves no trace, which is why an empty string
// means neither taken nor refused.
std::string summary(const ExtractedParts& parts) {
    std::string out;
    for (const auto& p : parts.pdfs)
        out += "pdf " + p.filename + ";";
    for (const auto& r : parts.rejected)
        out += std::string(core::word(r.reason)) + " " + r.filename + ";";
    return out;
}

// The parts go through the real parser, so transfer encodings and header names are decoded on the
// way. The default limit is 1,048,576 bytes; only the size test passes its own.
ExtractedParts extract(const std::vector<eml::EmlPart>& parts, int64_t max_bytes = 1 << 20) {
    std::string text =
        eml::message({"From: a@b.example", "Subject: parts"}, eml::multipart("mixed", parts));
    return extract_pdf_parts(core::MimeMessage::parse(text), max_bytes);
}

// The five bytes "%PDF-" must lie wholly inside the window: 1019 spaces plus 5 end at byte 1024
// and pass, 1020 plus 5 end at byte 1025 and do not. "%PDF" without the dash is not enough.
TEST(LooksLikePdf, MagicMustEndWithinTheFirst1024Bytes) {
    EXPECT_TRUE(looks_like_pdf("%PDF-1.7"));
    EXPECT_TRUE(looks_like_pdf(std::string(1019, ' ') + "%PDF-1.7"));
    EXPECT_FALSE(looks_like_pdf(std::string(1020, ' ') + "%PDF-1.7"));
    EXPECT_FALSE(looks_like_pdf("%PDF"));
    EXPECT_FALSE(looks_like_pdf(""));
}

// A part is looked into when its type or its name claims a PDF, or when its type is generic. A
// part that claims a PDF and fails is refused with a reason, while a generic one with other
// content is passed over in silence.
TEST(ExtractPdfParts, WhatIsTakenRefusedAndPassedOver) {
    const std::string pdf = eml::pdf_bytes("one");
    // A PNG signature followed by words, with no "%PDF-" in it, so only the declared type or name
    // can suggest a PDF.
    const std::string png = "\x89PNG\r\n\x1a\nnot a pdf";
    struct Case {
        const char* name;
        std::vector<eml::EmlPart> parts;
        std::string expected;
    };
    // In the trailing dot case the type is text/plain, so the name alone makes the claim, and it
    // does so although it does not end in ".pdf" as written. The image/png part holds real PDF
    // bytes and is still passed over: content is not consulted when nothing points to a PDF.
    const Case cases[] = {
        {"a generic type is looked into",
         {eml::base64_part("application/octet-stream; name=scan.bin", pdf)},
         "pdf scan.bin.pdf;"},
        {"a generic type with other content is passed over",
         {eml::base64_part("application/octet-stream; name=scan.bin", png)},
         ""},
        {"a declared PDF that is a picture",
         {eml::base64_part("application/pdf; name=photo.pdf", png)},
         "not_pdf photo.pdf;"},
        {"a name with a trailing dot and space claims a PDF",
         {eml::base64_part("text/plain; name=\"Invoice.PDF. \"", png)},
         "not_pdf Invoice.pdf;"},
        {"a declared PDF without content",
         {eml::base64_part("application/pdf; name=empty.pdf", "")},
         "unreadable empty.pdf;"},
        {"ordinary parts are passed over",
         {eml::qp_part("text/plain", "hello"), eml::base64_part("image/png; name=a.png", pdf)},
         ""},
        {"quoted-printable content is decoded",
         {eml::qp_part("application/pdf", pdf,
                       {"Content-Disposition: attachment; filename=qp.pdf"})},
         "pdf qp.pdf;"},
        {"RFC 2231 names",
         {eml::base64_part(
             "application/pdf", pdf,
             {"Content-Disposition: attachment; filename*=UTF-8''Re%C3%A7u%20mai.pdf"})},
         "pdf Reçu mai.pdf;"},
        {"encoded-word names",
         {eml::base64_part("application/pdf; name=\"=?UTF-8?Q?Fa=C3=A7ture_7.pdf?=\"", pdf)},
         "pdf Façture 7.pdf;"},
        {"identical content is taken once",
         {eml::base64_part("application/pdf; name=a.pdf", pdf),
          eml::base64_part("application/x-pdf; name=b.pdf", pdf)},
         "pdf a.pdf;"},
        {"a PDF inside an attached message",
         {eml::attached_message(eml::message(
             {"Subject: fwd"}, eml::base64_part("application/pdf; name=in.pdf", pdf)))},
         "pdf in.pdf;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary(extract(c.parts)), c.expected) << c.name;
}

// Digests and sizes are those of the decoded content, for refused parts too: "plain words" is 11
// bytes, while its base64 form would be 16.
TEST(ExtractPdfParts, ContentDigestsAndSizes) {
    const std::string pdf = eml::pdf_bytes("digest");
    ExtractedParts parts =
        extract({eml::base64_part("application/pdf; name=x.pdf", pdf),
                 eml::base64_part("application/pdf; name=bad.pdf", "plain words")});
    ASSERT_EQ(parts.pdfs.size(), 1u);
    EXPECT_EQ(parts.pdfs[0].data, pdf);
    EXPECT_EQ(parts.pdfs[0].sha256, core::crypto::sha256_hex(pdf));
    ASSERT_EQ(parts.rejected.size(), 1u);
    EXPECT_EQ(parts.rejected[0].size, 11u);
    EXPECT_EQ(parts.rejected[0].sha256, core::crypto::sha256_hex("plain words"));
}

TEST(ExtractPdfParts, FiftyPdfsAtMost) {
    std::vector<eml::EmlPart> parts;
    // Each PDF needs content of its own, because identical content is taken once and the count
    // would stay at one.
    for (int i = 1; i <= 51; ++i)
        parts.push_back(eml::base64_part(fmt::format("application/pdf; name=p{}.pdf", i),
                                         eml::pdf_bytes(std::to_string(i))));
    ExtractedParts out = extract(parts);
    ASSERT_EQ(out.pdfs.size(), 50u);
    EXPECT_EQ(out.pdfs.front().filename, "p1.pdf");
    EXPECT_EQ(out.pdfs.back().filename, "p50.pdf");
    // The part past the maximum is reported rather than dropped, and it still carries a digest.
    ASSERT_EQ(out.rejected.size(), 1u);
    EXPECT_EQ(core::word(out.rejected[0].reason), "too_many_parts");
    EXPECT_EQ(out.rejected[0].filename, "p51.pdf");
    EXPECT_TRUE(out.rejected[0].sha256.has_value());
}

TEST(ExtractPdfParts, SizeLimitIsInclusive) {
    std::string pdf = eml::pdf_bytes("limit");
    // The limit is set from the decoded bytes. The base64 text in the message is about a third
    // longer, so the first case passes only if the decoded size is what is measured.
    int64_t limit = static_cast<int64_t>(pdf.size());
    EXPECT_EQ(summary(extract({eml::base64_part("application/pdf; name=a.pdf", pdf)}, limit)),
              "pdf a.pdf;");
    EXPECT_EQ(summary(extract({eml::base64_part("application/pdf; name=a.pdf", pdf)}, limit - 1)),
              "too_large a.pdf;");
}

// These small builders spell out a parsed IMAP body structure by hand. Text and Bytes are separate
// kinds, and the cases below use both, since a server may send the same word either way.
StructureValue text(std::string s) {
    return StructureValue{StructureValue::Text{std::move(s)}};
}
StructureValue bytes(std::string s) {
    return StructureValue{StructureValue::Bytes{std::move(s)}};
}
StructureValue number(int64_t n) {
    return StructureValue{n};
}
// A default-constructed value stands for NIL.
StructureValue nil() {
    return StructureValue{};
}
StructureValue list(std::vector<StructureValue> items) {
    return StructureValue{std::move(items)};
}

// The answer leans towards yes: a missing structure, a generic binary type or an encoded-word name
// is enough. Upper and lower case make no difference.
TEST(StructureMayHoldPdf, Cases) {
    // The fields stand in the order IMAP gives them: type, subtype, parameters, id, description,
    // encoding, size in bytes and, for text, the number of lines.
    auto plain = list({text("TEXT"), text("PLAIN"), list({text("CHARSET"), text("utf-8")}), nil(),
                       nil(), text("7BIT"), number(120), number(4)});
    auto html = list({text("TEXT"), text("HTML"), list({text("CHARSET"), text("utf-8")}), nil(),
                      nil(), text("QUOTED-PRINTABLE"), number(900), number(20)});
    struct Case {
        const char* name;
        std::optional<StructureValue> structure;
        bool expected;
    };
    // "pdf" counts as a subtype only straight after "application", so the pair image and pdf gives
    // false. Empty strings are dropped before neighbours are compared: application, "", pdf is
    // read as application, pdf.
    const Case cases[] = {
        {"no structure", std::nullopt, true},
        {"plain text with an HTML alternative", list({plain, html, text("ALTERNATIVE")}), false},
        {"application/pdf",
         list({plain,
               list({text("APPLICATION"), text("PDF"), nil(), nil(), nil(), text("BASE64"),
                     number(5000)}),
               text("MIXED")}),
         true},
        {"octet-stream", list({text("application"), text("octet-stream")}), true},
        {"binary/octet-stream from a literal", list({bytes("BINARY"), bytes("OCTET-STREAM")}),
         true},
        {"a parameter naming a .pdf",
         list({text("IMAGE"), text("JPEG"), list({text("NAME"), text("Scan.PDF")})}), true},
        {"an encoded-word name",
         list({text("image"), text("jpeg"), list({text("name"), bytes("=?utf-8?b?eC5wZGY=?=")})}),
         true},
        {"a subtype after another type", list({text("image"), text("pdf")}), false},
        {"empty leaves are left out, so the subtype follows",
         list({text("application"), text(""), text("pdf")}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(structure_may_hold_pdf(c.structure), c.expected) << c.name;
}

// One ".pdf" ending is taken off in any case and a lower-case one is put back, so "report.pdf.pdf"
// keeps its name and "scan.bin" becomes "scan.bin.pdf".
TEST(SanitiseFilename, Cases) {
    struct Case {
        std::optional<std::string> name;
        std::string expected;
    };
    // A device name is judged by the piece before the first dot, so "con.invoice.pdf" is marked
    // while "COM10" and "Console" are not. The literal with \x1F is split in two because a
    // following "b" would be read as another hex digit.
    const Case cases[] = {
        // Only the last piece of a path.
        {"../../etc/passwd", "passwd.pdf"},
        {"C:\\Users\\me\\Invoice 12.PDF", "Invoice 12.pdf"},
        // Windows device names.
        {"CON.pdf", "_CON.pdf"},
        {"con.invoice.pdf", "_con.invoice.pdf"},
        {"lpt\u00B9", "_lpt\u00B9.pdf"},
        {"COM10.pdf", "COM10.pdf"},
        {"Console.pdf", "Console.pdf"},
        // Nothing left.
        {" . .. ", "attachment.pdf"},
        {"", "attachment.pdf"},
        {std::nullopt, "attachment.pdf"},
        {".pdf", "attachment.pdf"},
        // Invisible characters vanish; unsafe ones become "_".
        {"in\u200Bvoice\u200F\u202E.pdf", "invoice.pdf"},
        {"a\x01\x1F"
         "b\uE000.pdf",
         "ab.pdf"},
        {"a<b>c:d\"e|f?g*h.pdf", "a_b_c_d_e_f_g_h.pdf"},
        // White space and trailing dots.
        {"  my \t  invoice .. ", "my invoice.pdf"},
        {"report.pdf.pdf", "report.pdf.pdf"},
        {"scan.bin", "scan.bin.pdf"},
        // NFC: a decomposed é is joined.
        {"Re\u0301sume\u0301.pdf", "R\u00E9sum\u00E9.pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitise_filename(c.name), c.expected) << c.name.value_or("(none)");
    // The second argument replaces "attachment" when no usable name is left.
    EXPECT_EQ(sanitise_filename(std::nullopt, "statement"), "statement.pdf");
}

TEST(SanitiseFilename, LongStemsAreCutAtACharacterBoundary) {
    // 75 two-byte characters: 150 bytes; the cut keeps 50 of them.
    std::string stem;
    for (int i = 0; i < 75; ++i)
        stem += "\u00E9";
    // The stem may take 100 bytes and ".pdf" comes on top of that.
    std::string safe = sanitise_filename(stem + ".pdf");
    EXPECT_EQ(safe, stem.substr(0, 100) + ".pdf");

    // An odd budget: "a" then two-byte characters cannot split one.
    std::string odd = "a" + stem;
    // The stem is 151 bytes here, and byte 100 is the first half of a character. The cut falls
    // back to 99 bytes: the "a" and 49 whole characters.
    EXPECT_EQ(sanitise_filename(odd), odd.substr(0, 99) + ".pdf");

    // The device-name mark keeps the name within 104 bytes.
    std::string reserved = "CON." + std::string(200, 'x');
    std::string marked = sanitise_filename(reserved);
    EXPECT_LE(marked.size(), 104u);
    EXPECT_TRUE(marked.starts_with("_CON.xxx"));
}

TEST(StoredRelativePath, YearMonthDigestAndName) {
    using namespace std::chrono;
    std::string digest = core::crypto::sha256_hex("x");
    // The last second of a month, so any shift to a later time would show up as folder 04.
    auto received = sys_days{2024y / March / 31} + 23h + 59min + 59s;
    EXPECT_EQ(stored_relative_path(received, digest, "a b.pdf"),
              "attachments/2024/03/" + digest.substr(0, 12) + "-a b.pdf");
    // The first 20 characters are exactly the folder part, with the month padded to two digits.
    EXPECT_EQ(stored_relative_path(sys_days{2025y / January / 1}, digest, "x.pdf").substr(0, 20),
              "attachments/2025/01/");
}

class SaveFile : public corvane::test::TempHome {};

// A folder is listed in no particular order, so the names are sorted. Hidden names are listed too,
// so a temporary file left behind would be noticed.
Strings names_in(const fs::path& folder) {
    Strings out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SaveFile, WritesWholeFilesOwnerOnlyAndReplaces) {
    home().ensure();
    fs::path first = save_file(home(), "attachments/2024/05/abc-x.pdf", "first");
    EXPECT_EQ(first, root() / "attachments/2024/05/abc-x.pdf");
    fs::path again = save_file(home(), "attachments/2024/05/abc-x.pdf", "second content");
    EXPECT_EQ(again, first);
    EXPECT_EQ(core::read_file(first), "second content");
    // Two saves to one path leave one name: the second replaced the first and no temporary file
    // remains.
    EXPECT_THAT(names_in(first.parent_path()), ElementsAre("abc-x.pdf"));
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // st_mode also holds the file type, so it is masked down to the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SaveFile, RefusesEverythingOutsideTheAttachmentsFolder) {
    home().ensure();
    fs::path outside = temp() / "outside";
    fs::create_directories(outside);
    // This path lies inside the attachments folder as text but leads out of it on disk, so
    // comparing strings alone would let it through.
    fs::create_directory_symlink(outside, home().attachments_dir() / "link");
    // "attachments" is the folder itself and not a file in it, and "attachmentsx" merely begins
    // with the same letters.
    const char* refused[] = {
        "config.toml",        "attachments",       "attachments/../config.toml",
        "../escape.pdf",      "/tmp/absolute.pdf", "attachments/link/through-a-link.pdf",
        "attachmentsx/x.pdf",
    };
    for (const char* relative : refused) {
        EXPECT_SENTENCE(
            std::invalid_argument, save_file(home(), relative, "data"),
            std::string("refusing to write outside the attachments folder: ") + relative)
            << relative;
    }
    // A refusal must come before anything is created, folders included.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root() / "config.toml"));
    EXPECT_FALSE(fs::exists(root() / "attachmentsx"));
}

TEST_F(SaveFile, LeavesNoTraceWhenTheMoveFails) {
    home().ensure();
    // A folder stands where the file should go, so the final move fails
    // after the temporary file was written.
    fs::path folder = home().attachments_dir() / "2024" / "06";
    // The folder is not empty, so the move cannot simply replace it.
    fs::create_directories(folder / "x.pdf" / "inside");
    EXPECT_THROW(save_file(home(), "attachments/2024/06/x.pdf", "data"), std::system_error);
    EXPECT_THAT(names_in(folder), ElementsAre("x.pdf"));
    EXPECT_TRUE(fs::is_directory(folder / "x.pdf"));
}

}  // namespace
}  // namespace corvane::fetcher
