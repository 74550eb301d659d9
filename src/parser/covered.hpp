#pragma once
// Bank details a person cannot see, or sees instead of the text: boxes
// drawn over a page's words (pictures, filled boxes, stamps, redactions,
// invisible text on bank-detail lines), and the words OCR reads on strips
// of the page's picture round the boxes on bank-detail lines.
//
// Boxes are in the units of the page's words: points from the page's
// top-left corner, y downwards.

#include <cstddef>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "parser/document.hpp"
#include "parser/mupdf.hpp"
#include "parser/ocr.hpp"

namespace corvane::parser {

inline constexpr int MAX_FORM_DEPTH = 8;  // levels of forms walked
inline constexpr std::size_t MAX_OBJECTS_WALKED = 20000;
inline constexpr std::size_t MAX_HIDDEN_TEXT = 200;
inline constexpr double BAND_POINTS = 20.0;
inline constexpr int MIN_COVER_ALPHA = 200;         // of 255
inline constexpr int HIDDEN_ANNOTATION_FLAGS = 34;  // Hidden (2) and NoView (32)
inline constexpr double MIN_COVER_SIDE = 4.0;
inline constexpr double WHOLE_PAGE_FRACTION = 0.5;
inline constexpr double SAME_BOX_SHARE = 0.98;
inline constexpr double COVER_FRACTION = 0.5;
inline constexpr int STRIPS_PER_DOCUMENT = 3;
inline constexpr double STRIP_OVERLAP = 0.8;
inline constexpr double STRIP_MARGIN = 8.0;
inline constexpr double STRIP_OCR_SECONDS = 10.0;

// Text that mentions bank details: labels such as "Sort code", "A/C no",
// "IBAN", and an IBAN as printed.
const core::Regex& bank_hint();

// The strips one document may still have read by OCR, shared by its pages.
struct StripBudget {
    OcrEngine* engine = nullptr;  // none: no OCR program
    int left = STRIPS_PER_DOCUMENT;
};

struct CoverSearch {
    std::vector<Box> covers;  // in the order found
    std::vector<Box> hidden;  // invisible text, when the page is not a searchable scan
};

// The covers and invisible text of a page, walking what it draws in order
// and then its annotations. A rotated page has neither. Forms are walked
// in place, MAX_FORM_DEPTH levels deep (MuPDF itself refuses a form that
// contains itself); at most MAX_OBJECTS_WALKED objects are examined.
// Throws mupdf::Error when the page cannot be walked.
CoverSearch covers_on(const mupdf::Context& ctx, fz_page* page);

// Fills `page.covered` and `page.shown_words` of a text page already read;
// never throws except std::bad_alloc.
void look_under(ParsedPage& page, const mupdf::Context& ctx, fz_page* mu_page, StripBudget& strips);

// The lines of words level with a box: words whose middle lies within the
// box's top and bottom, in lines keyed by round(top / 3), joined by spaces
// and line feeds.
std::string line_at(const std::vector<Word>& words, const Box& box);
// The share of `inner`'s area inside `outer`, 0 to 1.
double share(const Box& inner, const Box& outer);
bool same_box(const Box& first, const Box& second);
Box widened(const Box& box);
// The 20-point bands a box spans, its edges first held within the page.
std::vector<int> bands(const Box& box, double page_height);

}  // namespace corvane::parser
