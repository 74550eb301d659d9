#include "parser/pdf.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "parser/covered.hpp"
#include "parser/layout.hpp"

namespace corvane::parser {

const std::vector<std::string_view> PARSE_STATUSES = {
    STATUS_PARSED,         STATUS_NEEDS_OCR, STATUS_ENCRYPTED,   STATUS_CORRUPT,
    STATUS_TOO_MANY_PAGES, STATUS_TIMED_OUT, STATUS_PARSE_FAILED};

namespace {

using core::json::Json;

// Words on one visual row: MuPDF may split a row into several lines (a
// wide gap, a change of font), and the reading order wants them together.
constexpr double ROW_TOLERANCE = 3.0;

// MuPDF's character quads run from the font's ascender to its descender,
// taller than the font size and differing from font to font. Line heights
// feed the layout's blank-line and line-grouping rules, so every word box
// here is exactly the font size high, with the baseline 80% of the way
// down (about where the descender of the common fonts puts it).
constexpr double ABOVE_BASELINE = 0.8;
constexpr double BELOW_BASELINE = 0.2;

bool is_protection_message(std::string_view message) {
    return message.find("crypt") != std::string_view::npos;
}

struct Opened {
    mupdf::Document doc;
    std::optional<int> password_index;
};

struct OpenFailure {
    std::string status;
    std::string error;
};

// Opens the file with no password, then each given one. Gives the
// document or the outcome's status and sentence.
std::variant<Opened, OpenFailure> open_with_passwords(const mupdf::Context& ctx,
                                                      const ParseRequest& request) {
    mupdf::Document doc;
    try {
        doc = mupdf::open_pdf(ctx, request.path);
    } catch (const mupdf::Error& e) {
        // MuPDF tells protection it cannot open only by its message.
        std::string message = core::text::trim(e.what());
        if (is_protection_message(message))
            return OpenFailure{
                std::string(STATUS_ENCRYPTED),
                "The file uses a kind of protection this tool cannot open: " + message};
        return OpenFailure{std::string(STATUS_CORRUPT),
                           "The file could not be opened as a PDF: " + describe(e)};
    }
    fz_context* c = ctx.get();
    pdf_document* d = doc.get();
    try {
        if (!ctx.call([&] { return pdf_needs_password(c, d); }))
            return Opened{std::move(doc), std::nullopt};
        for (std::size_t i = 0; i < request.passwords.size(); ++i) {
            const char* password = request.passwords[i].c_str();
            if (ctx.call([&] { return pdf_authenticate_password(c, d, password); }))
                return Opened{std::move(doc), static_cast<int>(i)};
        }
    } catch (const mupdf::Error& e) {
        return OpenFailure{std::string(STATUS_CORRUPT),
                           "The file could not be opened as a PDF: " + describe(e)};
    }
    return OpenFailure{std::string(STATUS_ENCRYPTED),
                       request.passwords.empty()
                           ? "The file is password protected and no password is saved for it."
                           : "The file is password protected and none of the saved passwords "
                             "opened it."};
}

// Text of a document information entry, or none when it is not a string.
std::optional<std::string> info_text(const mupdf::Context& ctx, pdf_obj* info, pdf_obj* key) {
    fz_context* c = ctx.get();
    pdf_obj* value = ctx.call([&] { return pdf_dict_get(c, info, key); });
    if (!ctx.call([&] { return pdf_is_string(c, value); }))
        return std::nullopt;
    // Decoded as a PDF text string: UTF-16 with its byte order mark, UTF-8
    // with its mark, else PDFDocEncoding.
    const char* text = ctx.call([&] { return pdf_to_text_string(c, value); });
    return core::text::make_valid_utf8(text ? text : "");
}

std::string clean_producer(std::string_view raw) {
    std::u32string chars = core::text::to_u32(raw);
    for (char32_t& ch : chars) {
        bool separator = core::text::general_category(ch) == U_SPACE_SEPARATOR;
        if (!core::text::is_printable(ch) || (separator && ch != U' '))
            ch = U' ';
    }
    return core::text::cut(core::text::collapse_whitespace(core::text::from_u32(chars)),
                           PRODUCER_LIMIT);
}

std::string producer_of(const mupdf::Context& ctx, pdf_document* doc) {
    try {
        fz_context* c = ctx.get();
        pdf_obj* info =
            ctx.call([&] { return pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Info)); });
        if (!ctx.call([&] { return pdf_is_dict(c, info); }))
            return {};
        for (pdf_obj* key : {PDF_NAME(Producer), PDF_NAME(Creator)}) {
            std::optional<std::string> text = info_text(ctx, info, key);
            if (!text)
                continue;
            std::string cleaned = clean_producer(*text);
            if (!cleaned.empty())
                return cleaned;
        }
    } catch (const mupdf::Error&) {
    }
    return {};
}

bool is_blank_char(int c) {
    return c <= 0x20 || core::text::is_space(static_cast<char32_t>(c));
}

// Many PDFs draw no space between words or table cells, only a move of the
// text position, and MuPDF adds a space of its own only past about 0.15 em.
// Measured on generated files, the boxes of neighbouring letters in running
// text (Helvetica, Times, Courier, 5 to 24 pt) meet within 0.001 em and a
// kerned pair overlaps; tracked headings are letter-spaced up to about
// 0.05 em. The narrowest gap seen to separate two numbers in a real file was
// 0.136 em (0.76 pt in 5.6 pt type). A gap wider than 0.08 em ends a word.
//
// The gap is measured from where the PDF itself says a character ends, not
// from the end of MuPDF's box: MuPDF sizes a box by the advance of the font
// program it draws with, while the pen moves by the width the PDF declares
// for the glyph. Where the two differ (an embedded subset or a substitute
// whose advances are not the declared ones: Times-family files leave 0.09
// to 0.11 em after "r" and "J" this way, against a narrowest real word gap
// of 0.12 em in the same files), a fixed threshold on the box's gap cannot
// separate letters from words; on the declared width every letter of a word
// again meets the next within a rounding error, whatever the font.
constexpr double WORD_GAP_EM = 0.08;
// A baseline moving by more than this share of the font size is a new line.
constexpr double BASELINE_JUMP_EM = 0.5;
// Text drawn twice to look bold, or by a tool that draws a line twice: the
// same glyph again within this share of its own advance is one character.
// A second drawing for fake bold sits a small part of a glyph's width from
// the first (0.02 to 0.2 of it in the files seen); the next letter of a word
// sits a whole advance away less any tracking, so two equal letters stay two
// even in a narrow font set with tight spacing (0.8 of an advance apart at
// -0.035 em tracking in a font at 75% width).
constexpr double DOUBLE_STRIKE_ADVANCE = 0.35;
// Never farther than this share of the font size, however wide the glyph.
constexpr double DOUBLE_STRIKE_EM = 0.15;
// A step back by more than this share of the previous character's advance
// starts a new run of drawing: text drawn again over text, not a kerned pair.
constexpr double STEP_BACK_ADVANCE = 0.5;

// One character of the text page, as the words are built from it.
struct PageChar {
    std::size_t line;  // index into the page's lines
    const fz_stext_char* ch;
    Box box;
    double along0 = 0, along1 = 0;  // extent along the line's direction
    double declared_end = 0;        // where the PDF's declared width ends it
    double across = 0;              // baseline's offset across it
    bool blank = false;
    bool off_page = false;
    bool repeat = false;
};

// One line of MuPDF's text page: its characters' boxes widened by the
// reach of a repeat, and whether it may hold repeats.
struct PageLine {
    Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    bool search = false;
};

// The box of one character under the word-box convention above, measured
// along the line's direction so turned text gets the same convention.
Box char_box(const fz_stext_line* line, const fz_stext_char* ch, double* along0, double* along1,
             double* across) {
    double dx = line->dir.x, dy = line->dir.y;
    double norm = std::hypot(dx, dy);
    if (line->wmode != 0 || !(norm > 0)) {
        fz_rect quad = fz_rect_from_quad(ch->quad);
        *along0 = quad.y0;
        *along1 = quad.y1;
        *across = quad.x0;
        return Box{quad.x0, quad.y0, quad.x1, quad.y1};
    }
    dx /= norm;
    dy /= norm;
    double ox = ch->origin.x, oy = ch->origin.y;
    double lo = 0, hi = 0;
    bool first = true;
    for (fz_point p : {ch->quad.ul, ch->quad.ur, ch->quad.ll, ch->quad.lr}) {
        double along = (p.x - ox) * dx + (p.y - oy) * dy;
        lo = first ? along : std::min(lo, along);
        hi = first ? along : std::max(hi, along);
        first = false;
    }
    // "Up" from the baseline, with y growing downwards.
    double ux = dy, uy = -dx;
    double base = ox * dx + oy * dy;
    *along0 = base + lo;
    *along1 = base + hi;
    *across = ox * ux + oy * uy;
    Box box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (double along : {lo, hi}) {
        for (double up : {-BELOW_BASELINE * ch->size, ABOVE_BASELINE * ch->size}) {
            double x = ox + along * dx + up * ux;
            double y = oy + along * dy + up * uy;
            box.x0 = std::min(box.x0, x);
            box.x1 = std::max(box.x1, x);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y);
        }
    }
    return box;
}

// Words in reading order: rows top to bottom, each row left to right.
void put_in_reading_order(std::vector<Word>& words) {
    std::stable_sort(words.begin(), words.end(),
                     [](const Word& a, const Word& b) { return a.top < b.top; });
    std::size_t row = 0;
    while (row < words.size()) {
        std::size_t end = row + 1;
        while (end < words.size() && words[end].top - words[row].top <= ROW_TOLERANCE)
            ++end;
        std::stable_sort(words.begin() + static_cast<std::ptrdiff_t>(row),
                         words.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const Word& a, const Word& b) { return a.x0 < b.x0; });
        row = end;
    }
}

// A person sees only what lies on the page: a character counts when the
// middle of its box does.
bool on_page(const fz_stext_char* ch, const fz_rect& visible) {
    fz_rect quad = fz_rect_from_quad(ch->quad);
    double mx = (quad.x0 + quad.x1) / 2, my = (quad.y0 + quad.y1) / 2;
    return mx >= visible.x0 && mx <= visible.x1 && my >= visible.y0 && my <= visible.y1;
}

// Lines whose characters may repeat others: a line that runs backwards
// (drawn again over itself, marked while it was collected) or that overlaps
// another line. Characters of any other line cannot be doubled text, so
// ordinary pages cost next to nothing.
void mark_overlapping(std::vector<PageLine>& lines) {
    std::vector<std::size_t> by_top(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        by_top[i] = i;
    std::sort(by_top.begin(), by_top.end(),
              [&](std::size_t a, std::size_t b) { return lines[a].box.top < lines[b].box.top; });
    for (std::size_t i = 0; i < by_top.size(); ++i) {
        PageLine& a = lines[by_top[i]];
        for (std::size_t j = i + 1; j < by_top.size(); ++j) {
            PageLine& b = lines[by_top[j]];
            if (b.box.top > a.box.bottom)
                break;
            if (b.box.x0 <= a.box.x1 && a.box.x0 <= b.box.x1)
                a.search = b.search = true;
        }
    }
}

// The width the PDF declares for a character's glyph over the advance of the
// font program MuPDF sizes its box by, with that advance in em; a ratio of 1
// where either is unknown (no declared widths, a code the font program does
// not map to a glyph). Looked up once per font and code on a page.
class DeclaredWidths {
public:
    struct Glyph {
        double ratio = 1;
        double advance = 0;  // em
    };

    explicit DeclaredWidths(const mupdf::Context& ctx) : m_ctx(ctx) {}

    Glyph of(fz_font* font, int c) {
        if (!font || !font->width_table)
            return {};
        auto [it, added] = m_known.try_emplace(Key{font, c});
        if (added)
            it->second = look_up(font, c);
        return it->second;
    }

private:
    struct Key {
        fz_font* font;
        int c;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.font) ^
                   (std::hash<int>()(k.c) * 0x9e3779b97f4a7c15ULL);
        }
    };

    Glyph look_up(fz_font* font, int c) const {
        fz_context* x = m_ctx.get();
        try {
            int gid = m_ctx.call([&] { return fz_encode_character(x, font, c); });
            if (gid <= 0 || gid >= font->width_count)
                return {};
            double own = m_ctx.call([&] { return fz_advance_glyph(x, font, gid, 0); });
            double declared = font->width_table[gid] / 1000.0;
            // A width of nothing, or one far from any glyph's, is a table
            // entry the drawn glyph does not use.
            if (!(own > 0.01) || !(declared > 0) || declared / own > 4 || own / declared > 4)
                return {};
            return Glyph{declared / own, own};
        } catch (const mupdf::Error&) {
            return {};
        }
    }

    const mupdf::Context& m_ctx;
    std::unordered_map<Key, Glyph, KeyHash> m_known;
};

// Where the PDF's declared width ends a character. The correction is taken
// only when the box has the font program's advance at the character's size,
// so a glyph the code maps to wrongly, or text scaled sideways, keeps its box.
double declared_end(const PageChar& pc, DeclaredWidths& widths) {
    const fz_stext_char* ch = pc.ch;
    DeclaredWidths::Glyph glyph = widths.of(ch->font, ch->c);
    double width = pc.along1 - pc.along0;
    if (glyph.ratio == 1 || std::fabs(width - glyph.advance * ch->size) > 0.02 * ch->size)
        return pc.along1;
    return pc.along0 + width * glyph.ratio;
}

// Whether `next` goes on the word or drawing run that `last` ends: no gap
// past the declared width, no jump of the baseline, no step back.
bool continues(const PageChar& last, const PageChar& next) {
    double size = std::max(last.ch->size, next.ch->size);
    double width = last.along1 - last.along0;
    return next.along0 - last.declared_end <= WORD_GAP_EM * size &&
           std::fabs(next.across - last.across) <= BASELINE_JUMP_EM * size &&
           next.along0 >= last.along0 + STEP_BACK_ADVANCE * width;
}

// Marks every character that repeats one drawn before it at nearly the
// same place, so one copy of doubled text stays. A character is a copy when
// the same glyph (code, size and advance) was drawn within a small part of
// its own advance; it is dropped when it copies the character drawn just
// before it (letters doubled one by one), or when every character of its
// run of drawing is a copy (a word or line drawn again), so a different
// word drawn over another keeps all its letters. The characters that may
// repeat are sorted once by code, row band and x, and each looks only at
// its neighbours there.
void drop_repeats(std::vector<PageChar>& chars, std::vector<PageLine>& lines) {
    constexpr double BAND = 2.0;  // points
    constexpr std::size_t NONE = SIZE_MAX;
    struct Entry {
        int c;
        long long band;
        double x, y, size, width;
        std::size_t index;
    };
    mark_overlapping(lines);
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const fz_stext_char* ch = chars[i].ch;
        if (!lines[chars[i].line].search || chars[i].off_page || chars[i].blank ||
            !std::isfinite(ch->origin.x) || !(std::fabs(ch->origin.y) < 1e12))
            continue;
        entries.push_back(Entry{ch->c, static_cast<long long>(std::floor(ch->origin.y / BAND)),
                                ch->origin.x, ch->origin.y, std::max<double>(ch->size, 0.01),
                                chars[i].along1 - chars[i].along0, i});
    }
    if (entries.empty())
        return;
    auto before = [](const Entry& a, const Entry& b) {
        return std::tie(a.c, a.band, a.x) < std::tie(b.c, b.band, b.x);
    };
    std::sort(entries.begin(), entries.end(), before);
    // Runs of one code in one band, in the sorted order.
    struct Group {
        std::size_t begin, end;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i == 0 || entries[i].c != entries[i - 1].c || entries[i].band != entries[i - 1].band)
            groups.push_back(Group{i, i});
        groups.back().end = i + 1;
    }
    auto reach_of = [](const Entry& e) {
        return std::min(DOUBLE_STRIKE_EM * e.size, DOUBLE_STRIKE_ADVANCE * e.width);
    };
    // The earliest character this one copies, or NONE.
    auto copied = [&](const Entry& e, const Group& g) {
        double reach = reach_of(e);
        auto first = entries.begin() + static_cast<std::ptrdiff_t>(g.begin);
        auto last = entries.begin() + static_cast<std::ptrdiff_t>(g.end);
        auto it = std::lower_bound(first, last, e.x - reach,
                                   [](const Entry& a, double x) { return a.x < x; });
        std::size_t found = NONE;
        for (; it != last && it->x <= e.x + reach; ++it) {
            // Only a copy drawn earlier makes this one a repeat.
            if (it->index >= e.index || it->index >= found)
                continue;
            double size = std::max(e.size, it->size);
            double width = std::max(e.width, it->width);
            if (std::fabs(e.size - it->size) <= 0.1 * size &&
                std::fabs(e.width - it->width) <= 0.1 * width &&
                std::hypot(e.x - it->x, e.y - it->y) <= reach)
                found = it->index;
        }
        return found;
    };
    std::vector<std::size_t> copy_of(chars.size(), NONE);
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        for (std::size_t i = groups[gi].begin; i < groups[gi].end; ++i) {
            const Entry& e = entries[i];
            long long bands = static_cast<long long>(std::ceil(reach_of(e) / BAND));
            std::size_t found = copied(e, groups[gi]);
            // Neighbouring bands of the same code sit beside this run.
            for (std::size_t h = gi; h-- > 0;) {
                const Entry& other = entries[groups[h].begin];
                if (other.c != e.c || e.band - other.band > bands)
                    break;
                found = std::min(found, copied(e, groups[h]));
            }
            for (std::size_t h = gi + 1; h < groups.size(); ++h) {
                const Entry& other = entries[groups[h].begin];
                if (other.c != e.c || other.band - e.band > bands)
                    break;
                found = std::min(found, copied(e, groups[h]));
            }
            copy_of[e.index] = found;
        }
    }
    // Letters doubled one by one: the copy follows its original at once.
    std::size_t previous = NONE;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (chars[i].blank || chars[i].off_page)
            continue;
        if (copy_of[i] != NONE && copy_of[i] == previous)
            chars[i].repeat = true;
        else
            previous = i;
    }
    // Runs of drawing, in drawing order, the copies just dropped left out:
    // a run is dropped only when each of its characters is a copy.
    std::size_t run_begin = 0;
    bool all_copies = true;
    const PageChar* last = nullptr;
    auto end_run = [&](std::size_t end) {
        if (last && all_copies) {
            for (std::size_t j = run_begin; j < end; ++j)
                if (!chars[j].blank && !chars[j].off_page)
                    chars[j].repeat = true;
        }
        last = nullptr;
        all_copies = true;
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        PageChar& pc = chars[i];
        if (pc.repeat)
            continue;
        if (pc.blank || pc.off_page || !lines[pc.line].search) {
            end_run(i);
            continue;
        }
        if (!last || last->line != pc.line || !continues(*last, pc)) {
            end_run(i);
            run_begin = i;
        }
        all_copies = all_copies && copy_of[i] != NONE;
        last = &pc;
    }
    end_run(chars.size());
}

std::vector<Word> words_of(const mupdf::Context& ctx, const fz_stext_page* text,
                           const fz_rect& visible) {
    std::vector<PageChar> chars;
    std::vector<PageLine> lines;
    DeclaredWidths widths(ctx);
    for (const fz_stext_block* block = text->first_block; block; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT)
            continue;
        for (const fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
            lines.emplace_back();
            PageLine& page_line = lines.back();
            std::optional<double> previous_start;  // along the line
            for (const fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
                PageChar pc{lines.size() - 1, ch, {}};
                pc.blank = is_blank_char(ch->c);
                if (!pc.blank) {
                    pc.box = char_box(line, ch, &pc.along0, &pc.along1, &pc.across);
                    pc.declared_end = declared_end(pc, widths);
                    pc.off_page = !on_page(ch, visible);
                }
                chars.push_back(pc);
                if (pc.blank || pc.off_page)
                    continue;
                double reach = DOUBLE_STRIKE_EM * std::max<double>(ch->size, 0.01);
                Box& b = page_line.box;
                b.x0 = std::min(b.x0, pc.box.x0 - reach);
                b.x1 = std::max(b.x1, pc.box.x1 + reach);
                b.top = std::min(b.top, pc.box.top - reach);
                b.bottom = std::max(b.bottom, pc.box.bottom + reach);
                if (previous_start && pc.along0 < *previous_start + reach)
                    page_line.search = true;
                previous_start = pc.along0;
            }
        }
    }
    drop_repeats(chars, lines);

    std::vector<Word> words;
    std::optional<Word> word;
    const PageChar* last = nullptr;  // the word's last character
    auto finish = [&] {
        // Files made from PostScript or TeX print many a hyphen as a minus
        // sign or a Unicode hyphen: every reader downstream meets one dash.
        if (word) {
            word->text = core::text::hyphens_as_ascii(word->text);
            words.push_back(std::move(*word));
        }
        word.reset();
        last = nullptr;
    };
    std::size_t line = SIZE_MAX;
    for (const PageChar& pc : chars) {
        if (pc.line != line) {
            finish();
            line = pc.line;
        }
        if (pc.blank) {
            finish();
            continue;
        }
        // A repeat leaves the word whole; a character off the page cuts it.
        if (pc.repeat)
            continue;
        if (pc.off_page) {
            finish();
            continue;
        }
        if (last && !continues(*last, pc))
            finish();
        const Box& box = pc.box;
        if (!word) {
            word = Word{"", box.x0, box.x1, box.top, box.bottom};
        } else {
            word->x0 = std::min<double>(word->x0, box.x0);
            word->x1 = std::max<double>(word->x1, box.x1);
            word->top = std::min<double>(word->top, box.top);
            word->bottom = std::max<double>(word->bottom, box.bottom);
        }
        word->text += core::text::from_code_point(static_cast<char32_t>(pc.ch->c));
        last = &pc;
    }
    finish();
    put_in_reading_order(words);
    return words;
}

// The PDF's own words of a page: its contents only, as annotations and
// form fields are not part of the page's text. The page's bound is its crop
// box (else its media box), the part a person sees.
std::vector<Word> page_words(const mupdf::Context& ctx, fz_page* page) {
    fz_context* c = ctx.get();
    fz_rect bound = ctx.call([&] { return fz_bound_page(c, page); });
    auto text =
        mupdf::hold<mupdf::StextPage>(ctx, ctx.call([&] { return fz_new_stext_page(c, bound); }));
    fz_stext_page* t = text.get();
    fz_stext_options options{};
    mupdf::Device dev(ctx, ctx.call([&] { return fz_new_stext_device(c, t, &options); }));
    fz_device* d = dev.get();
    ctx.call([&] { fz_run_page_contents(c, page, d, fz_identity, nullptr); });
    dev.close();
    return words_of(ctx, t, bound);
}

DrawnPicture draw(const mupdf::Context& ctx, fz_page* page, fz_rect area) {
    fz_context* c = ctx.get();
    double scale = render_scale(area.x1 - area.x0, area.y1 - area.y0);
    mupdf::Pixmap pix = mupdf::draw(ctx, page, area, scale, mupdf::Colours::grey);
    fz_pixmap* p = pix.get();

    DrawnPicture drawn;
    drawn.image.width = fz_pixmap_width(c, p);
    drawn.image.height = fz_pixmap_height(c, p);
    std::ptrdiff_t stride = fz_pixmap_stride(c, p);
    const unsigned char* samples = fz_pixmap_samples(c, p);
    drawn.image.pixels.resize(static_cast<std::size_t>(drawn.image.width) * drawn.image.height);
    for (int y = 0; y < drawn.image.height; ++y)
        std::copy_n(
            samples + y * stride, drawn.image.width,
            drawn.image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * drawn.image.width);
    drawn.points_per_pixel = 1.0 / scale;
    drawn.left = fz_pixmap_x(c, p) / scale;
    drawn.top = fz_pixmap_y(c, p) / scale;
    return drawn;
}

// A page whose picture waits for OCR: all of MuPDF's work on it is done.
struct PictureToRead {
    DrawnPicture drawn;
    std::size_t visible = 0;  // characters of the page's own text
    std::string unread;       // the method should OCR fail
};

// The page reader's MuPDF work on one page, its MuPDF page already loaded:
// a picture to read when the page needs OCR and there is an engine.
std::optional<PictureToRead> read_loaded_page(ParsedPage& result, const mupdf::Context& ctx,
                                              fz_page* page, bool can_ocr, StripBudget& strips) {
    try {
        result.words = page_words(ctx, page);
    } catch (const mupdf::Error& e) {
        result.method = std::string(METHOD_ERROR);
        result.error = describe(e);
        return std::nullopt;
    }
    std::size_t visible = 0;
    for (const Word& word : result.words)
        visible += core::text::length(word.text);
    result.text = layout_text(result.words);
    if (visible >= MIN_TEXT_CHARS) {
        result.method = std::string(METHOD_TEXT);
        if (bank_hint().contains(result.text))
            look_under(result, ctx, page, strips);
        return std::nullopt;
    }
    std::string fallback(result.words.empty() ? METHOD_BLANK : METHOD_TEXT);
    result.method = fallback;
    DrawnPicture drawn;
    try {
        drawn = draw_page(ctx, page);
    } catch (const mupdf::Error& e) {
        result.error = "The page could not be drawn for OCR: " + describe(e);
        return std::nullopt;
    }
    if (is_blank(drawn.image))
        return std::nullopt;
    std::string unread(result.words.empty() ? METHOD_UNREAD : METHOD_TEXT);
    if (!can_ocr) {
        result.method = unread;
        result.needs_ocr = true;
        return std::nullopt;
    }
    return PictureToRead{std::move(drawn), visible, std::move(unread)};
}

// The OCR of a page's picture, kept when it reads more than the page's text.
// Needs no MuPDF, so it may run beside the drawing of another page.
void read_picture(ParsedPage& result, PictureToRead& picture, OcrEngine& ocr) {
    const DrawnPicture& drawn = picture.drawn;
    OcrResult read;
    try {
        read = ocr.read(drawn.image, drawn.points_per_pixel);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        result.method = picture.unread;
        result.needs_ocr = true;
        result.error = "OCR failed: " + describe(e);
        return;
    }
    std::size_t read_chars = 0;
    for (Word& word : read.words) {
        read_chars += core::text::length(word.text);
        word.x0 += drawn.left;
        word.x1 += drawn.left;
        word.top += drawn.top;
        word.bottom += drawn.top;
    }
    if (read_chars <= picture.visible)
        return;
    result.method = std::string(METHOD_OCR);
    result.words = std::move(read.words);
    result.text = layout_text(result.words);
    result.ocr_confidence = read.confidence;
}

std::optional<PictureToRead> read_page(ParsedPage& result, const mupdf::Context& ctx,
                                       pdf_document* doc, int index, bool can_ocr,
                                       StripBudget& strips) {
    result.number = index + 1;
    fz_context* c = ctx.get();
    mupdf::Page page;
    try {
        page = mupdf::hold<mupdf::Page>(
            ctx, ctx.call([&] { return fz_load_page(c, &doc->super, index); }));
        fz_page* p = page.get();
        fz_rect bound = ctx.call([&] { return fz_bound_page(c, p); });
        result.width = bound.x1 - bound.x0;
        result.height = bound.y1 - bound.y0;
    } catch (const mupdf::Error& e) {
        result.method = std::string(METHOD_ERROR);
        result.error = describe(e);
        return std::nullopt;
    }
    return read_loaded_page(result, ctx, page.get(), can_ocr, strips);
}

// Tesseract runs as a child process while this thread would wait, so the
// next page is loaded and drawn while one page's picture is read. One OCR
// runs at a time, in the order the pages and strips ask for it, and pages
// are finished and their progress told in page order.
class PageQueue {
public:
    PageQueue(std::vector<ParsedPage>& pages, const ProgressCallback& progress, PageSink* sink)
        : m_pages(pages), m_progress(progress), m_sink(sink) {}
    PageQueue(const PageQueue&) = delete;
    PageQueue& operator=(const PageQueue&) = delete;
    ~PageQueue() {
        if (m_running.valid())
            m_running.wait();
    }

    // Waits for the picture being read, if any, and tells its page. Safe
    // inside a strip's OCR: a failure is kept for the page loop to raise.
    void wait_for_ocr() noexcept {
        if (m_running.valid()) {
            try {
                m_running.get();
            } catch (...) {
                m_failure = std::current_exception();
                return;
            }
            m_picture = PictureToRead();
        }
        if (m_waiting < 0 || m_failure)
            return;
        try {
            tell(std::exchange(m_waiting, -1));
        } catch (...) {
            m_failure = std::current_exception();
        }
    }

    // Everything before now finished and told; raises what failed.
    void settle() {
        wait_for_ocr();
        if (m_failure)
            std::rethrow_exception(std::exchange(m_failure, nullptr));
    }

    // Page `index` needs no OCR: it is finished, after the one before it.
    void finish(int index) {
        settle();
        tell(index);
    }

    // Page `index`'s picture is read beside the next page's MuPDF work.
    void read(int index, PictureToRead picture, OcrEngine& ocr) {
        settle();
        m_picture = std::move(picture);
        ParsedPage& page = m_pages[static_cast<std::size_t>(index)];
        try {
            m_running = std::async(std::launch::async,
                                   [this, &page, &ocr] { read_picture(page, m_picture, ocr); });
        } catch (const std::system_error&) {
            read_picture(page, m_picture, ocr);  // no thread to be had: read it here
            tell(index);
            return;
        }
        m_waiting = index;
    }

private:
    void tell(int index) {
        if (m_sink)
            m_sink->finished(m_pages[static_cast<std::size_t>(index)]);
        if (m_progress)
            m_progress(index + 1);
    }

    std::vector<ParsedPage>& m_pages;
    const ProgressCallback& m_progress;
    PageSink* m_sink;
    PictureToRead m_picture;  // read by the running OCR
    std::future<void> m_running;
    int m_waiting = -1;  // the page whose picture is being read, until told
    std::exception_ptr m_failure;
};

// A strip's OCR waits for the page picture being read, so that one OCR
// runs at a time.
class AfterPageOcr final : public OcrEngine {
public:
    AfterPageOcr(PageQueue& queue, OcrEngine& engine) : m_queue(queue), m_engine(engine) {}
    OcrResult read(const GreyImage& image, double points_per_pixel) override {
        m_queue.wait_for_ocr();
        return m_engine.read(image, points_per_pixel);
    }

private:
    PageQueue& m_queue;
    OcrEngine& m_engine;
};

std::string sentence_or_default(const std::optional<std::string>& error) {
    return error ? *error : std::string("The page could not be read.");
}

}  // namespace

double render_scale(double width_points, double height_points) {
    double scale = OCR_DPI / 72.0;
    double pixels = width_points * scale * height_points * scale;
    if (pixels > MAX_RENDER_PIXELS)
        scale *= std::sqrt(MAX_RENDER_PIXELS / pixels);
    return scale;
}

bool is_blank(const GreyImage& image) {
    std::size_t ink = 0;
    for (uint8_t pixel : image.pixels)
        ink += pixel < INK_LEVEL;
    double total = std::max<double>(1, static_cast<double>(image.pixels.size()));
    return static_cast<double>(ink) / total < BLANK_PAGE_INK;
}

std::string describe(const std::exception& error) {
    std::string kind = "Error";
    if (auto* mu = dynamic_cast<const mupdf::Error*>(&error))
        kind = mu->kind();
    else if (dynamic_cast<const OcrError*>(&error))
        kind = "OcrError";
    else if (dynamic_cast<const EmptyStrip*>(&error))
        kind = "EmptyStrip";
    else if (dynamic_cast<const std::system_error*>(&error))
        kind = "OSError";
    std::string message = core::text::trim(core::text::make_valid_utf8(error.what()));
    return message.empty() ? kind : kind + ": " + message;
}

DrawnPicture draw_page(const mupdf::Context& ctx, fz_page* page) {
    fz_context* c = ctx.get();
    fz_rect bound = ctx.call([&] { return fz_bound_page(c, page); });
    return draw(ctx, page, bound);
}

DrawnPicture draw_strip(const mupdf::Context& ctx, fz_page* page, const Box& box) {
    fz_context* c = ctx.get();
    fz_rect bound = ctx.call([&] { return fz_bound_page(c, page); });
    fz_rect area;
    area.x0 = static_cast<float>(std::max<double>(bound.x0, box.x0));
    area.y0 = static_cast<float>(std::max<double>(bound.y0, box.top));
    area.x1 = static_cast<float>(std::min<double>(bound.x1, box.x1));
    area.y1 = static_cast<float>(std::min<double>(bound.y1, box.bottom));
    if (area.x1 - area.x0 < 1 || area.y1 - area.y0 < 1)
        throw EmptyStrip();
    return draw(ctx, page, area);
}

ParseOutcome parse_pdf(const ParseRequest& request, const ProgressCallback& progress,
                       OcrEngine* ocr, PageSink* sink) {
    mupdf::Context ctx;
    auto opened = open_with_passwords(ctx, request);
    if (auto* failure = std::get_if<OpenFailure>(&opened)) {
        ParseOutcome outcome;
        outcome.status = failure->status;
        outcome.error = failure->error;
        return outcome;
    }
    Opened& file = std::get<Opened>(opened);
    pdf_document* doc = file.doc.get();
    fz_context* c = ctx.get();

    ParseOutcome outcome;
    int count = 0;
    try {
        count = ctx.call([&] { return pdf_count_pages(c, doc); });
    } catch (const mupdf::Error& e) {
        outcome.status = std::string(STATUS_CORRUPT);
        outcome.error = "The pages could not be found: " + describe(e);
        return outcome;
    }
    outcome.page_count = count;
    if (count <= 0) {
        outcome.status = std::string(STATUS_CORRUPT);
        outcome.page_count = 0;
        outcome.error = "The file has no pages.";
        return outcome;
    }
    if (count > request.max_pages) {
        outcome.status = std::string(STATUS_TOO_MANY_PAGES);
        outcome.error = fmt::format("The file has {} pages, more than the limit of {}.", count,
                                    request.max_pages);
        return outcome;
    }
    std::string producer = producer_of(ctx, doc);

    std::unique_ptr<TesseractOcr> page_tesseract, strip_tesseract;
    OcrEngine* page_engine = ocr;
    OcrEngine* strip_engine = ocr;
    if (!ocr && request.tesseract_path) {
        page_tesseract = std::make_unique<TesseractOcr>(*request.tesseract_path,
                                                        request.ocr_language, request.ocr_timeout);
        double strip_seconds = std::max(1.0, std::min(STRIP_OCR_SECONDS, request.ocr_timeout / 4));
        strip_tesseract = std::make_unique<TesseractOcr>(*request.tesseract_path,
                                                         request.ocr_language, strip_seconds);
        page_engine = page_tesseract.get();
        strip_engine = strip_tesseract.get();
    }
    std::vector<ParsedPage> pages(static_cast<std::size_t>(count));
    {
        // Before the pages move into the document, or go with a failure.
        struct Drain {
            PageSink* sink;
            ~Drain() {
                if (sink)
                    sink->drain();
            }
        } drain{sink};
        PageQueue queue(pages, progress, sink);
        std::optional<AfterPageOcr> strip_ocr;
        if (strip_engine)
            strip_ocr.emplace(queue, *strip_engine);
        StripBudget strips{strip_ocr ? &*strip_ocr : nullptr, STRIPS_PER_DOCUMENT};
        for (int index = 0; index < count; ++index) {
            ParsedPage& page = pages[static_cast<std::size_t>(index)];
            std::optional<PictureToRead> picture =
                read_page(page, ctx, doc, index, page_engine != nullptr, strips);
            if (picture)
                queue.read(index, std::move(*picture), *page_engine);
            else
                queue.finish(index);
        }
        queue.settle();
    }
    file.doc.reset();

    bool all_failed = std::all_of(pages.begin(), pages.end(), [](const ParsedPage& page) {
        return page.method == METHOD_ERROR;
    });
    if (all_failed) {
        outcome.status = std::string(STATUS_CORRUPT);
        outcome.error = sentence_or_default(pages.front().error);
        return outcome;
    }
    ParsedDocument document(request.sha256, count, std::move(pages));
    document.encrypted = file.password_index.has_value();
    document.producer = std::move(producer);
    outcome.status = std::string(document.needs_ocr() ? STATUS_NEEDS_OCR : STATUS_PARSED);
    outcome.document = std::move(document);
    outcome.password_index = file.password_index;
    return outcome;
}

Json ParseRequest::to_dict() const {
    Json object = Json::object();
    object["path"] = path;
    object["sha256"] = sha256;
    object["passwords"] = passwords;
    object["max_pages"] = max_pages;
    object["tesseract_path"] = tesseract_path ? Json(*tesseract_path) : Json(nullptr);
    object["ocr_language"] = ocr_language;
    object["ocr_timeout"] = ocr_timeout;
    return object;
}

ParseRequest ParseRequest::from_dict(const Json& value) {
    if (!value.is_object())
        throw std::invalid_argument("a parse request is not an object");
    static const std::vector<std::string> KEYS = {"path",       "sha256",         "passwords",
                                                  "max_pages",  "tesseract_path", "ocr_language",
                                                  "ocr_timeout"};
    for (const auto& [key, ignored] : value.items())
        if (std::find(KEYS.begin(), KEYS.end(), key) == KEYS.end())
            throw std::invalid_argument("a parse request has the unknown key " + key);
    auto text = [&](const char* key) {
        const Json& v = value.at(key);
        if (!v.is_string())
            throw std::invalid_argument(std::string("a parse request's ") + key + " is not text");
        return v.get<std::string>();
    };
    auto bad = [](const char* key) {
        return std::invalid_argument(std::string("a parse request's ") + key +
                                     " has the wrong kind");
    };
    ParseRequest request;
    if (!value.contains("path") || !value.contains("sha256"))
        throw std::invalid_argument("a parse request lacks its path or SHA-256");
    request.path = text("path");
    request.sha256 = text("sha256");
    if (value.contains("passwords")) {
        const Json& list = value.at("passwords");
        if (!list.is_array())
            throw bad("passwords");
        for (const Json& item : list) {
            if (!item.is_string())
                throw bad("passwords");
            request.passwords.push_back(item.get<std::string>());
        }
    }
    if (value.contains("max_pages")) {
        const Json& v = value.at("max_pages");
        if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX)
            throw bad("max_pages");
        request.max_pages = v.get<int>();
    }
    if (value.contains("tesseract_path") && !value.at("tesseract_path").is_null())
        request.tesseract_path = text("tesseract_path");
    if (value.contains("ocr_language"))
        request.ocr_language = text("ocr_language");
    if (value.contains("ocr_timeout")) {
        const Json& v = value.at("ocr_timeout");
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            throw bad("ocr_timeout");
        request.ocr_timeout = v.get<double>();
    }
    return request;
}

Json ParseOutcome::to_dict() const {
    Json object = Json::object();
    object["status"] = status;
    object["document"] = document ? document->to_dict() : Json(nullptr);
    object["page_count"] = page_count ? Json(*page_count) : Json(nullptr);
    object["error"] = error ? Json(*error) : Json(nullptr);
    object["password_index"] = password_index ? Json(*password_index) : Json(nullptr);
    return object;
}

}  // namespace corvane::parser
