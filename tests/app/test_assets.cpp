#include "app/assets.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::app {
namespace {

struct Case {
    const char* rule;
    std::string_view text;
    std::string_view stripped;
};

void expect_cases(std::string (*strip)(std::string_view), std::initializer_list<Case> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(strip(c.text), c.stripped) << c.rule << "\n  input: " << c.text;
}

TEST(StripJs, CommentsAndClosingUp) {
    expect_cases(strip_js,
                 {
                     {"code then a line comment keeps the code and its line break",
                      "let a = 1;  \t// one\nb();", "let a = 1;\nb();"},
                     {"a line holding only a comment leaves nothing", "a();\n   // gone\nb();",
                      "a();\nb();"},
                     {"a line holding only a block comment leaves nothing",
                      "a();\n\t/* gone */  \nb();", "a();\nb();"},
                     {"a blank line without a comment is kept", "a();\n\nb();", "a();\n\nb();"},
                     {"a block comment between words is one space", "a/*x*/b", "a b"},
                     {"a block comment beside a space adds none", "a /*x*/b", "a b"},
                     {"a block comment at the line's start is removed", "/*x*/b", "b"},
                     {"a spanning block comment keeps both pieces on two lines",
                      "a(); /* one\ntwo */ b();", "a();\n b();"},
                     {"a line that is only a spanning comment is dropped",
                      "a();\n/* one\ntwo */\nb();", "a();\nb();"},
                     {"an unclosed block comment runs to the end", "a(); /* open", "a();"},
                     {"a line comment at the end of the text", "a(); // end", "a();"},
                     {"a carriage return ends a line comment", "a(); // x\r\nb();", "a();\r\nb();"},
                     {"a comment-only line ending in CRLF is dropped", "a();\r\n// x\r\nb();",
                      "a();\r\nb();"},
                 });
}

TEST(StripJs, StringsTemplatesAndRegexKeepTheirText) {
    expect_cases(
        strip_js,
        {
            {"slashes inside strings", R"(s = "http://x/*y*/"; t = '//';)",
             R"(s = "http://x/*y*/"; t = '//';)"},
            {"an escaped quote does not end a string", R"(s = "a\"//b"; // c)", R"(s = "a\"//b";)"},
            {"an unclosed string ends at its line", "s = \"abc\n// c\nx", "s = \"abc\nx"},
            {"slashes in a template's text", "t = `a // b /* c */`;", "t = `a // b /* c */`;"},
            {"a comment inside a substitution is taken out", "t = `a ${x /* c */ + 1} b`;",
             "t = `a ${x + 1} b`;"},
            {"nested braces and templates in a substitution",
             "t = `${ {a:1}.a } ${`//${y}`}`; // c", "t = `${ {a:1}.a } ${`//${y}`}`;"},
            {"slashes in a regular expression", "r = /a\\/\\/b/g; // c", "r = /a\\/\\/b/g;"},
            {"slashes in a character class", "r = /[/*]+/; x", "r = /[/*]+/; x"},
            {"a regex flag is copied with it", "r = /x/gi/2", "r = /x/gi/2"},
        });
}

TEST(StripJs, DivisionOrRegularExpression) {
    // After each slash below comes "'/ //c": as a regex "/'/" the line
    // comment after it is taken out; as division the quote begins a string
    // that runs to the end of the line, comment and all.
    expect_cases(strip_js,
                 {
                     {"after a closing parenthesis: division", "(a) /'/ //c", "(a) /'/ //c"},
                     {"after a closing bracket: division", "a[0] /'/ //c", "a[0] /'/ //c"},
                     {"after a number: division", "1 /'/ //c", "1 /'/ //c"},
                     {"after a name: division", "ab /'/ //c", "ab /'/ //c"},
                     {"a name ending in a keyword is a name", "xreturn /'/ //c", "xreturn /'/ //c"},
                     {"a keyword before a line break and a name is the name's", "return\nx /'/ //c",
                      "return\nx /'/ //c"},
                     {"after a string: division", "'a' /'/ //c", "'a' /'/ //c"},
                     {"after a regex: division", "/a/ /'/ //c", "/a/ /'/ //c"},
                     {"after a template: division", "`a` /'/ //c", "`a` /'/ //c"},
                     {"after return: a regex", "return /'/ //c", "return /'/"},
                     {"after typeof: a regex", "typeof /'/ //c", "typeof /'/"},
                     {"after instanceof: a regex", "x instanceof /'/ //c", "x instanceof /'/"},
                     {"after an opening parenthesis: a regex", "f(/'/ //c", "f(/'/"},
                     {"at the start: a regex", "/'/ //c", "/'/"},
                     {"after an operator: a regex", "a = b || /'/ //c", "a = b || /'/"},
                     {"after a comment, the word before it still counts", "return/*c*/ /'/ //c",
                      "return /'/"},
                     {"an unclosed regex ends at its line", "x = /abc\n// c\ny", "x = /abc\ny"},
                 });
}

TEST(StripCss, BlockCommentsOnly) {
    expect_cases(
        strip_css,
        {
            {"a comment between words leaves nothing", "a/*x*/b", "ab"},
            {"a comment-only line is dropped", "a {}\n/* gone */\nb {}", "a {}\nb {}"},
            {"spaces before a comment are removed", "a { color: red; }   /* c */",
             "a { color: red; }"},
            {"no line comments in CSS", "a { background: url(//x); }",
             "a { background: url(//x); }"},
            {"slashes in strings are kept", "a::after { content: \"/*x*/\"; }",
             "a::after { content: \"/*x*/\"; }"},
            {"a spanning comment keeps both pieces", "a {} /* x\ny */ b {}", "a {}\n b {}"},
        });
}

TEST(StripHtml, Comments) {
    expect_cases(strip_html,
                 {
                     {"a comment inside a line", "<p>a<!-- x -->b</p>", "<p>ab</p>"},
                     {"a comment-only line is dropped", "<p>a</p>\n  <!-- x -->\n<p>b</p>",
                      "<p>a</p>\n<p>b</p>"},
                     {"a multi-line comment after markup keeps the markup's line",
                      "<p>a</p><!-- x\ny -->\n<p>b</p>", "<p>a</p>\n<p>b</p>"},
                     {"the nearest closing ends it", "a<!-- x -->b<!-- y -->c", "abc"},
                     {"an opening without a closing stays", "a<!-- open\nb", "a<!-- open\nb"},
                     {"a blank line without a comment is kept", "a\n\nb", "a\n\nb"},
                     {"the opener's dashes do not close it", "a<!-->b", "a<!-->b"},
                 });
}

TEST(Strip, MarkerCharactersAreRefused) {
    for (auto* strip : {strip_html, strip_css, strip_js}) {
        EXPECT_SENTENCE(AssetError, strip(std::string_view("a\0b", 3)), CONTROL_CHARACTER);
        EXPECT_SENTENCE(AssetError,
                        strip("a\x01"
                              "b"),
                        CONTROL_CHARACTER);
    }
}

class LoadAssets : public ::testing::Test {
protected:
    void write(const std::string& relative, const std::string& bytes) {
        const auto path = m_dir.path() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    const std::filesystem::path& folder() const { return m_dir.path(); }

private:
    test::TempDir m_dir;
};

TEST_F(LoadAssets, ServesOnlyTheKindsItKnows) {
    const std::string png("\x89PNG\r\n\x1a\n\0\x01// not a comment", 24);
    write("index.html", "<html lang=\"en-GB\"><!-- gone --></html>");
    write("css/site.CSS", "a{}/* gone */");
    write("js/app.js", "go(); // gone");
    write("fonts/face.woff2", "wOF2/*kept*/");
    write("img/logo.png", png);
    write("notes.txt", "// kept\n");
    write("data.json", "{}");
    write("icon.svg", "<svg/>");
    write("_partial.html", "<p>");
    write(".hidden/secret.js", "x");
    write("_drafts/page.html", "<p>");
    write("noext", "x");

    const Assets assets = load_assets(folder());
    std::vector<std::string> paths;
    for (const auto& [path, asset] : assets)
        paths.push_back(path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/css/site.CSS", "/fonts/face.woff2", "/img/logo.png",
                                        "/index.html", "/js/app.js", "/notes.txt"}));
    EXPECT_EQ(assets.at("/index.html").body, "<html lang=\"en-GB\"></html>");
    EXPECT_EQ(assets.at("/index.html").content_type, "text/html; charset=utf-8");
    EXPECT_EQ(assets.at("/css/site.CSS").body, "a{}");
    EXPECT_EQ(assets.at("/css/site.CSS").content_type, "text/css; charset=utf-8");
    EXPECT_EQ(assets.at("/js/app.js").body, "go();");
    EXPECT_EQ(assets.at("/js/app.js").content_type, "text/javascript; charset=utf-8");
    // Other kinds byte for byte, marker characters and all.
    EXPECT_EQ(assets.at("/img/logo.png").body, png);
    EXPECT_EQ(assets.at("/img/logo.png").content_type, "image/png");
    EXPECT_EQ(assets.at("/fonts/face.woff2").body, "wOF2/*kept*/");
    EXPECT_EQ(assets.at("/fonts/face.woff2").content_type, "font/woff2");
    EXPECT_EQ(assets.at("/notes.txt").body, "// kept\n");
    EXPECT_EQ(assets.at("/notes.txt").content_type, "text/plain; charset=utf-8");
}

// The pages that ship beside the program: every one must load, or the
// window would not open.
TEST(ShippedPages, LoadFromBesideTheProgram) {
    EXPECT_EQ(shipped_web_folder(), core::self_executable().parent_path() / "web");
    for (const auto& [path, asset] : load_assets())
        EXPECT_FALSE(asset.content_type.empty()) << path;
}

TEST_F(LoadAssets, RefusesFilesItCannotStripSafely) {
    write("ok.html", "<p>");
    write("page.js", "a();\x01");
    EXPECT_SENTENCE(AssetError, load_assets(folder()), CONTROL_CHARACTER);
}

TEST_F(LoadAssets, RefusesTextThatIsNotUtf8) {
    write("style.css", "a{content:\"\xff\"}");
    EXPECT_SENTENCE(AssetError, load_assets(folder()),
                    "The app's file style.css is not UTF-8 text.");
}

TEST_F(LoadAssets, RefusesAFileThatCannotBeRead) {
    // A regular file whose reading fails (from its first byte: EIO), even
    // for root; an empty page must never stand in for it.
    std::filesystem::create_symlink("/proc/self/mem", folder() / "page.html");
    EXPECT_SENTENCE(AssetError, load_assets(folder()),
                    "The app's file page.html could not be read.");
}

TEST_F(LoadAssets, RefusesAMissingFolder) {
    const auto missing = folder() / "web";
    EXPECT_SENTENCE(AssetError, load_assets(missing),
                    "The app's pages could not be found in " + missing.string() + ".");
}

}  // namespace
}  // namespace corvane::app
