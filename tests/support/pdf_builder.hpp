#pragma once
// Test PDFs made on the spot, never committed: a builder on MuPDF's own
// writing API, and a raw writer for files that are broken on purpose.
//
// The builder takes positions as the page reader gives them: points from
// the page's top-left corner, y downwards. Text is placed by its baseline.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ocr.hpp"

namespace corvane::test {

struct TextStyle {
    double size = 12;
    std::string font = "Helvetica";  // a base-14 font name
    int render_mode = 0;             // 3: invisible
    double grey = 0;                 // 0 black, 1 white
    double char_spacing = 0;         // extra points after each character (Tc)
    double angle = 0;                // degrees, anticlockwise as seen
    double horizontal_scale = 100;   // percent (Tz): below 100 a narrow face
    // Widths the file declares beyond the font program's own advance, in
    // thousandths of the size, for these characters: the text is placed by
    // the declared widths while the program draws narrower glyphs, as in
    // files whose embedded or substituted font does not match the widths.
    std::map<char, int> wider = {};
    // Characters drawn with another glyph of the font, by glyph name, as in
    // files made from PostScript whose encoding maps the hyphen's code to
    // "minus": {{'-', "minus"}} makes the page's text hold U+2212 there.
    std::map<char, std::string> glyphs = {};
};

struct BoxStyle {
    double grey = 0;
    double alpha = 1;  // fill alpha, 0 to 1
    bool fill = true;
    bool stroke = false;
};

struct AnnotationStyle {
    bool appearance = true;  // an /AP entry that paints the box
    bool interior = false;   // an /IC entry
    int flags = 0;           // the /F entry
    double grey = 0;         // colour of the appearance
};

struct Encryption {
    std::string user_password;
    std::string owner_password;
};

class PdfBuilder {
public:
    // Starts a page; later calls draw on it. A4 by default.
    PdfBuilder& page(double width = 595.28, double height = 841.89, int rotate = 0);
    // The page's crop box, in PDF units (y upwards from the bottom).
    PdfBuilder& crop(double x0, double y0, double x1, double y1);
    // UTF-8 text, written in WinAnsi (characters beyond it become "?").
    PdfBuilder& text(double x, double baseline, std::string_view utf8, const TextStyle& style = {});
    // Pieces of text in one text object with no space character between
    // them: each starts `gap_em` of the font size after the end of the one
    // before, moved there by a TJ adjustment alone, as many PDF tools draw
    // table cells and digit groups.
    PdfBuilder& pieces(double x, double baseline, const std::vector<std::string>& parts,
                       double gap_em, const TextStyle& style = {});
    PdfBuilder& box(double x0, double top, double x1, double bottom, const BoxStyle& style = {});
    PdfBuilder& image(double x0, double top, double x1, double bottom,
                      const parser::GreyImage& picture);
    PdfBuilder& annotation(std::string subtype, double x0, double top, double x1, double bottom,
                           const AnnotationStyle& style = {});
    // What follows, until end_form, is drawn inside a form XObject.
    PdfBuilder& begin_form();
    PdfBuilder& end_form();
    // Content operators added as they are.
    PdfBuilder& raw(std::string operators);
    // A document information entry, its value stored as these string bytes.
    PdfBuilder& info(std::string key, std::string bytes);

    std::string bytes(const std::optional<Encryption>& encryption = std::nullopt) const;
    void save(const std::filesystem::path& path,
              const std::optional<Encryption>& encryption = std::nullopt) const;

    struct Op;
    struct Page;

    PdfBuilder();
    ~PdfBuilder();
    PdfBuilder(PdfBuilder&&) noexcept;
    PdfBuilder& operator=(PdfBuilder&&) noexcept;

private:
    std::vector<Op>& target();

    std::vector<Page> m_pages;
    std::vector<std::pair<std::string, std::string>> m_info;
    int m_form_depth = 0;
};

// Lines of text drawn by MuPDF into a white greyscale picture of
// `width` by `height` points at `dpi`, as a scanner would give them. Each
// line is {x, baseline, text} in points from the top-left corner.
struct PictureLine {
    double x;
    double baseline;
    std::string text;
    double size = 14;
};
parser::GreyImage text_picture(const std::vector<PictureLine>& lines, double width, double height,
                               int dpi = 200);

// A file of raw objects, numbered from 1 in order, with a correct xref
// table and the trailer dictionary's entries given (without /Size).
std::string raw_pdf(const std::vector<std::string>& objects,
                    std::string_view trailer = "/Root 1 0 R");

// A one-page file in raw objects (catalog 1, pages 2, page 3, contents 4),
// for files that are then broken on purpose.
std::vector<std::string> raw_one_page(std::string_view content =
                                          "BT /F1 12 Tf 72 720 Td "
                                          "(Hello) Tj ET");

void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane::test
