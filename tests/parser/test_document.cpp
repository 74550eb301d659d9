#include "parser/document.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace corvane::parser {
namespace {

using core::json::Json;
namespace fs = std::filesystem;

const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');

std::string gzip_text(std::string_view text) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string gunzip_text(std::string_view data) {
    z_stream zs{};
    inflateInit2(&zs, 15 + 16);
    std::string out(1 << 20, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

std::string json_of(const Json& value) {
    return core::json::write(value);
}

ParsedDocument sample_document(std::string sha = SHA_A) {
    ParsedPage first(1, 595.3, 841.89, std::string(METHOD_TEXT), "Invoice  £12.00",
                     {{"Invoice", 10.5, 40.25, 20.0, 30.0}, {"£12.00", 100.0, 130.0, 20.0, 30.0}});
    first.covered = {{1.0, 2.0, 3.0, 4.0}};
    first.shown_words = {{"12-34-56", 50.0, 80.0, 60.0, 70.0}};
    ParsedPage second(2, 595.3, 841.89, std::string(METHOD_OCR), "Scanned",
                      {{"Scanned", 1.0, 2.0, 3.0, 4.0}});
    second.ocr_confidence = 91.337;
    ParsedPage third(3, 100, 100, std::string(METHOD_ERROR));
    third.error = "The page's words could not be read.";
    ParsedDocument document(std::move(sha), 3, {first, second, third});
    document.encrypted = true;
    document.producer = "Acme Writer 2.1";
    return document;
}

// ---- values worked out from the fields ----

// ---- rounding ----

double round2_by_text(double value) {
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed, 2);
    EXPECT_EQ(ec, std::errc{});
    double rounded = 0;
    std::from_chars(buffer.data(), end, rounded);
    return rounded;
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

TEST(Round2, MatchesRoundingThroughTwoDecimalText) {
    const double table[] = {0.125,
                            0.375,
                            1.005,
                            2.675,
                            -0.125,
                            -2.675,
                            -0.001,
                            -0.0,
                            0.0,
                            0.005,
                            0.015,
                            0.025,
                            595.276,
                            841.89,
                            1e-5,
                            1e-199,
                            1e-201,
                            4.9e-324,
                            1e12,
                            1e13 - 1,
                            1e13,
                            1e15 + 3,
                            4.5e15,
                            1e300,
                            12.345,
                            12.355,
                            99.995,
                            0.04999,
                            0.0499999999999999,
                            72.0049999999999,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            std::nextafter(0.125, 1.0),
                            std::nextafter(0.125, 0.0),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    for (double value : table) {
        const double expected = std::isfinite(value) ? round2_by_text(value) : value;
        EXPECT_TRUE(same_double(round2(value), expected)) << value;
    }
}

TEST(Round2, MatchesOnManyValuesNearTies) {
    std::mt19937_64 random(12345);
    std::uniform_int_distribution<int64_t> cents(-10'000'000, 10'000'000);
    std::uniform_real_distribution<double> any(-2000.0, 2000.0);
    std::uniform_int_distribution<int> steps(-3, 3);
    for (int i = 0; i < 200'000; ++i) {
        // Values a few units from a half-cent, where rounding is decided.
        double value = (static_cast<double>(cents(random)) + 0.5) / 100.0;
        for (int s = steps(random); s != 0; s += s > 0 ? -1 : 1)
            value = std::nextafter(value, s > 0 ? 1e300 : -1e300);
        ASSERT_TRUE(same_double(round2(value), round2_by_text(value))) << value;
        const double plain = any(random);
        ASSERT_TRUE(same_double(round2(plain), round2_by_text(plain))) << plain;
    }
}

TEST(ParsedDocument, DerivedValues) {
    ParsedDocument empty("", 0);
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(empty.ocr_pages(), 0);
    EXPECT_FALSE(empty.needs_ocr());
    EXPECT_EQ(empty.version, PARSER_VERSION);
    EXPECT_FALSE(empty.encrypted);
    EXPECT_EQ(empty.producer, "");

    ParsedDocument two(SHA_A, 2, {{1, 10, 10, "ocr", "A"}, {2, 10, 10, "unread", "B"}});
    EXPECT_EQ(two.text(), "A\n\f\nB");
    EXPECT_EQ(two.ocr_pages(), 1);
    EXPECT_FALSE(two.needs_ocr());
    two.pages[1].needs_ocr = true;
    EXPECT_TRUE(two.needs_ocr());
}

// ---- the JSON object form ----

TEST(ParsedDocumentJson, PageObjectKeysAndOmissions) {
    ParsedPage page(1, 612, 792.5, "text", "Hi", {{"Hi", 1, 2, 3, 4}});
    EXPECT_EQ(json_of(page.to_dict()),
              R"({"number":1,"width":612.0,"height":792.5,"method":"text","text":"Hi",)"
              R"("words":[["Hi",1.0,2.0,3.0,4.0]],"ocr_confidence":null,"needs_ocr":false,)"
              R"("error":null})");

    page.covered = {{1, 2, 3, 4}};
    page.shown_words = {{"x", 5, 6, 7, 8}};
    page.ocr_confidence = 87.5;
    page.error = "Bad.";
    EXPECT_EQ(
        json_of(page.to_dict()),
        R"({"number":1,"width":612.0,"height":792.5,"method":"text","text":"Hi",)"
        R"("words":[["Hi",1.0,2.0,3.0,4.0]],"ocr_confidence":87.5,"needs_ocr":false,)"
        R"("error":"Bad.","covered":[[1.0,2.0,3.0,4.0]],"shown_words":[["x",5.0,6.0,7.0,8.0]]})");
}

TEST(ParsedDocumentJson, DocumentObjectKeyOrder) {
    ParsedDocument document(SHA_A, 0);
    document.producer = "P";
    EXPECT_EQ(json_of(document.to_dict()),
              R"({"version":)" + std::to_string(PARSER_VERSION) + R"(,"sha256":")" + SHA_A +
                  R"(","page_count":0,"encrypted":false,"producer":"P","pages":[]})");
}

TEST(ParsedDocumentJson, EdgesRoundToTwoDecimalsHalfEvenOnTheBinaryValue) {
    struct Case {
        double held;
        double saved;
    };
    const Case cases[] = {
        {12.345, 12.35},                 // a little more than the tie in binary
        {0.125, 0.12},                   // an exact tie goes to the even digit
        {0.375, 0.38},   {2.675, 2.67},  // a little less than the tie in binary
        {-1.005, -1.0},  {100.0, 100.0},
    };
    for (const Case& c : cases) {
        ParsedPage page(1, 10, 10, "text", "w", {{"w", c.held, c.held, c.held, c.held}});
        page.covered = {{c.held, c.held, c.held, c.held}};
        Json dict = page.to_dict();
        for (int i = 1; i <= 4; ++i)
            EXPECT_EQ(dict["words"][0][i].get<double>(), c.saved) << c.held;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(dict["covered"][0][i].get<double>(), c.saved) << c.held;
    }
    // Page sizes and confidences are kept as held.
    ParsedPage page(1, 595.276, 0.125, "ocr");
    page.ocr_confidence = 2.675;
    Json dict = page.to_dict();
    EXPECT_EQ(dict["width"].get<double>(), 595.276);
    EXPECT_EQ(dict["height"].get<double>(), 0.125);
    EXPECT_EQ(dict["ocr_confidence"].get<double>(), 2.675);
}

TEST(ParsedDocumentJson, InvalidUtf8BecomesReplacementCharacters) {
    // An invalid byte, and an encoded lone surrogate.
    ParsedPage page(1, 10, 10, "text", "a\xff", {{"b\xed\xa0\x80", 1, 2, 3, 4}});
    Json dict = page.to_dict();
    EXPECT_EQ(dict["text"].get<std::string>(), "a\xef\xbf\xbd");
    EXPECT_EQ(dict["words"][0][0].get<std::string>().substr(0, 1), "b");
    EXPECT_NE(dict["words"][0][0].get<std::string>().find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_TRUE(core::json::parse(json_of(dict)).has_value());
}

TEST(ParsedDocumentJson, RoundTripKeepsEverything) {
    ParsedDocument document = sample_document();
    EXPECT_EQ(ParsedDocument::from_dict(document.to_dict()), document);
}

TEST(ParsedDocumentJson, AbsentKeysTakeTheirDefaults) {
    Json page = {{"number", 4}, {"width", 10}, {"height", 20.5}, {"method", "whatever"}};
    Json doc = {{"sha256", SHA_A},
                {"page_count", 4},
                {"pages", Json::array({page})},
                {"producer", nullptr}};
    ParsedDocument read = ParsedDocument::from_dict(doc);
    EXPECT_EQ(read.version, 0);
    EXPECT_FALSE(read.encrypted);
    EXPECT_EQ(read.producer, "");
    ASSERT_EQ(read.pages.size(), 1u);
    const ParsedPage& p = read.pages[0];
    EXPECT_EQ(p.number, 4);
    EXPECT_EQ(p.width, 10.0);
    EXPECT_EQ(p.method, "whatever");  // not compared with the five words
    EXPECT_EQ(p.text, "");
    EXPECT_TRUE(p.words.empty());
    EXPECT_FALSE(p.ocr_confidence);
    EXPECT_FALSE(p.needs_ocr);
    EXPECT_FALSE(p.error);
    EXPECT_TRUE(p.covered.empty());
    EXPECT_TRUE(p.shown_words.empty());
}

TEST(ParsedDocumentJson, CoversAndShownWordsAreCut) {
    Json page = {{"number", 1}, {"width", 1}, {"height", 1}, {"method", "text"}};
    page["covered"] = Json::array();
    for (int i = 0; i < 10; ++i)
        page["covered"].push_back({i, 0, 1, 1});
    page["shown_words"] = Json::array();
    for (int i = 0; i < 130; ++i)
        page["shown_words"].push_back({"w", i, 1, 0, 1});
    // Beyond the limits nothing is even looked at.
    page["covered"].push_back("not a box");
    ParsedPage read = ParsedPage::from_dict(page);
    ASSERT_EQ(read.covered.size(), MAX_COVERED);
    EXPECT_EQ(read.covered.back().x0, 7.0);
    ASSERT_EQ(read.shown_words.size(), MAX_SHOWN_WORDS);
    EXPECT_EQ(read.shown_words.back().x0, 119.0);
}

TEST(ParsedDocumentJson, ShapesThatAreRefused) {
    const Json good = {{"number", 1}, {"width", 1}, {"height", 1}, {"method", "text"}};
    struct Case {
        const char* why;
        const char* key;
        Json value;  // null: remove the key
    };
    const Case cases[] = {
        {"no width", "width", nullptr},
        {"no number", "number", nullptr},
        {"no method", "method", nullptr},
        {"word of four", "words", Json::array({Json::array({"w", 1, 2, 3})})},
        {"word of six", "words", Json::array({Json::array({"w", 1, 2, 3, 4, 5})})},
        {"word text a number", "words", Json::array({Json::array({1, 1, 2, 3, 4})})},
        {"word edge a text", "words", Json::array({Json::array({"w", "1", 2, 3, 4})})},
        {"words not a list", "words", "w"},
        {"box of three", "covered", Json::array({Json::array({1, 2, 3})})},
        {"box of five", "covered", Json::array({Json::array({1, 2, 3, 4, 5})})},
        {"method a number", "method", 3},
        {"width a text", "width", "1"},
        {"width a flag", "width", true},
        {"number a fraction", "number", 1.5},
        {"confidence a text", "ocr_confidence", "high"},
        {"error a number", "error", 1},
        {"needs_ocr a text", "needs_ocr", "yes"},
        {"text a list", "text", Json::array()},
    };
    for (const Case& c : cases) {
        Json page = good;
        if (c.value.is_null()) {
            page.erase(c.key);
        } else {
            page[c.key] = c.value;
        }
        EXPECT_THROW(ParsedPage::from_dict(page), MalformedDocument) << c.why;
    }
    EXPECT_NO_THROW(ParsedPage::from_dict(good));

    // Null is a default only where the key may hold it.
    for (const char* key : {"text", "words", "needs_ocr", "covered", "shown_words"}) {
        Json page = good;
        page[key] = nullptr;
        EXPECT_THROW(ParsedPage::from_dict(page), MalformedDocument) << key << " null";
    }
    for (const char* key : {"ocr_confidence", "error"}) {
        Json page = good;
        page[key] = nullptr;
        EXPECT_NO_THROW(ParsedPage::from_dict(page)) << key << " null";
    }

    const Json doc = {{"sha256", SHA_A}, {"page_count", 1}, {"pages", Json::array({good})}};
    for (const char* key : {"sha256", "page_count", "pages"}) {
        Json broken = doc;
        broken.erase(key);
        EXPECT_THROW(ParsedDocument::from_dict(broken), MalformedDocument) << key;
    }
    EXPECT_THROW(ParsedDocument::from_dict(Json::array()), MalformedDocument);
    EXPECT_THROW(ParsedDocument::from_dict({{"sha256", SHA_A}, {"page_count", 1}, {"pages", 3}}),
                 MalformedDocument);
    EXPECT_NO_THROW(ParsedDocument::from_dict(doc));
    for (const char* key : {"encrypted", "version"}) {
        Json broken = doc;
        broken[key] = nullptr;
        EXPECT_THROW(ParsedDocument::from_dict(broken), MalformedDocument) << key << " null";
    }
}

// ---- saved readings ----

class SavedReading : public ::testing::Test {
protected:
    test::TempDir m_temp;
    fs::path m_dir = m_temp.path() / "home" / "parsed";

    void write_raw(std::string_view sha, std::string_view bytes) {
        fs::create_directories(m_dir);
        std::ofstream(m_dir / (std::string(sha) + ".json.gz"), std::ios::binary) << bytes;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }
};

TEST_F(SavedReading, SaveThenLoadGivesTheDocumentBack) {
    ParsedDocument document = sample_document();
    fs::path path = save(m_dir, document);
    EXPECT_EQ(path, cache_path(m_dir, SHA_A));
    EXPECT_EQ(path.filename(), SHA_A + ".json.gz");
    std::optional<ParsedDocument> loaded = load(m_dir, SHA_A);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, document);
    EXPECT_EQ(names(), std::vector<std::string>{SHA_A + ".json.gz"});  // no temporary file left
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SavedReading, OnlyEdgesChangeOnTheWayThrough) {
    ParsedDocument document = sample_document();
    document.pages[0].words[0] = {"Invoice", 10.555, 40.125, 20.004, 29.996};
    document.pages[0].covered[0] = {0.375, 1.0, 2.675, 3.0};
    std::optional<ParsedDocument> loaded = (save(m_dir, document), load(m_dir, SHA_A));
    ASSERT_TRUE(loaded);
    ParsedDocument expected = document;
    expected.pages[0].words[0] = {"Invoice", 10.55, 40.12, 20.0, 30.0};  // 10.555 is below the tie
    expected.pages[0].covered[0] = {0.38, 1.0, 2.67, 3.0};
    EXPECT_EQ(*loaded, expected);
}

TEST_F(SavedReading, FileIsDeterministicCompactUtf8Gzip) {
    ParsedDocument document = sample_document();
    std::string first = core::read_file(save(m_dir, document));
    std::string second = core::read_file(save(m_dir, document));
    EXPECT_EQ(first, second);

    ASSERT_GE(first.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(first[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(first[1]), 0x8b);
    EXPECT_EQ(first[3] & 0x08, 0);                        // no file name
    EXPECT_EQ(first.substr(4, 4), std::string(4, '\0'));  // modification time 0
    EXPECT_EQ(static_cast<unsigned char>(first[8]), 4);   // the fastest compression

    std::string json = gunzip_text(first);
    EXPECT_EQ(json, json_of(document.to_dict()));
    EXPECT_NE(json.find("\xc2\xa3"
                        "12.00"),
              std::string::npos);  // the pound sign as itself
    EXPECT_EQ(json.find("\\u00a3"), std::string::npos);
    EXPECT_EQ(json.find(", "), std::string::npos);
    EXPECT_EQ(json.find("covered"), json.rfind("covered"));  // only the first page has covers
}

TEST_F(SavedReading, SavingReplacesAnEarlierReading) {
    save(m_dir, sample_document());
    ParsedDocument changed = sample_document();
    changed.producer = "Other";
    save(m_dir, changed);
    EXPECT_EQ(load(m_dir, SHA_A)->producer, "Other");
}

TEST_F(SavedReading, UnusableFilesLoadAsNone) {
    std::string good = core::json::write(sample_document().to_dict());
    Json v2 = sample_document().to_dict();
    v2["version"] = PARSER_VERSION + 1;
    Json no_version = sample_document().to_dict();
    no_version.erase("version");
    Json short_word = sample_document().to_dict();
    short_word["pages"][0]["words"][0].erase(4);
    Json no_width = sample_document().to_dict();
    no_width["pages"][1].erase("width");
    std::string whole = gzip_text(good);

    struct Case {
        const char* why;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"cut short", whole.substr(0, whole.size() / 2)},
        {"cut before its trailer", whole.substr(0, whole.size() - 4)},
        {"not gzip", good},
        {"empty", ""},
        {"gzip of text that is not JSON", gzip_text("not json {")},
        {"gzip of bytes that are not UTF-8", gzip_text("{\"sha256\":\"\xff\"}")},
        {"gzip of a JSON list", gzip_text("[]")},
        {"another version", gzip_text(core::json::write(v2))},
        {"no version", gzip_text(core::json::write(no_version))},
        {"a word of four", gzip_text(core::json::write(short_word))},
        {"a page without width", gzip_text(core::json::write(no_width))},
        {"bytes after the member", whole + "x"},
    };
    for (const Case& c : cases) {
        write_raw(SHA_A, c.bytes);
        EXPECT_FALSE(load(m_dir, SHA_A)) << c.why;
    }
    write_raw(SHA_A, whole);
    EXPECT_TRUE(load(m_dir, SHA_A));

    // Named for one file, holding the reading of another.
    write_raw(SHA_B, whole);
    EXPECT_FALSE(load(m_dir, SHA_B));
}

TEST_F(SavedReading, MissingFilesAndForeignNamesLoadAsNone) {
    EXPECT_FALSE(load(m_dir, SHA_A));  // not even the folder
    fs::create_directories(m_dir);
    EXPECT_FALSE(load(m_dir, SHA_A));
    fs::create_directory(m_dir / (SHA_B + ".json.gz"));  // a folder where the file should be
    EXPECT_FALSE(load(m_dir, SHA_B));

    // Only 64 lower-case hex digits ever become part of a path.
    write_raw(std::string(64, 'A'), gzip_text("{}"));
    for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                            std::string("../") + std::string(61, 'a'), std::string()}) {
        EXPECT_FALSE(load(m_dir, bad)) << bad;
        EXPECT_THROW(cache_path(m_dir, bad), std::invalid_argument) << bad;
    }
}

TEST_F(SavedReading, FailedSaveLeavesTheEarlierFileAndNoTemporaryFile) {
    save(m_dir, sample_document());
    std::string before = core::read_file(cache_path(m_dir, SHA_A));

    ParsedDocument bad_sha = sample_document("../../escape");
    EXPECT_THROW(save(m_dir, bad_sha), std::invalid_argument);

    ParsedDocument not_finite = sample_document();
    not_finite.pages[0].width = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(save(m_dir, not_finite), std::invalid_argument);
    EXPECT_EQ(core::read_file(cache_path(m_dir, SHA_A)), before);

    // A folder standing where the file goes makes the final move fail.
    fs::create_directories(m_dir / (SHA_B + ".json.gz") / "inside");
    EXPECT_THROW(save(m_dir, sample_document(SHA_B)), std::system_error);
    std::vector<std::string> left = names();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{SHA_A + ".json.gz", SHA_B + ".json.gz"}));
}

}  // namespace
}  // namespace corvane::parser
