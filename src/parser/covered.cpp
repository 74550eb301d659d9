#include "parser/covered.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/text.hpp"
#include "parser/pdf.hpp"

namespace corvane::parser {

namespace {

constexpr std::string_view BANK_HINT_PATTERN =
    R"((?i:sort\s*-?\s*code|sortcode|s/code|\bs/c\b|\ba/c\b|acc(?:ount|t|\.)?\s*(?:no\b|number|num\b|#)|bank\s+account|\biban\b)|(?<![A-Za-z0-9])[A-Z]{2}[0-9]{2}(?:\s?[A-Z0-9]){11,30})";

// Glyph boxes follow the page reader's word boxes: the font size high,
// the baseline 80% of the way down, so a cover is measured against the
// same box a word has.
constexpr float GLYPH_ABOVE = 0.8f;
constexpr float GLYPH_BELOW = 0.2f;

bool is_one_of(std::string_view subtype, std::initializer_list<std::string_view> names) {
    std::string upper = core::text::ascii_lower(subtype);
    for (std::string_view name : names)
        if (upper == core::text::ascii_lower(name))
            return true;
    return false;
}

Box to_box(fz_rect r) {
    return Box{r.x0, r.y0, r.x1, r.y1};
}

// What the walk has seen so far. Only ever touched from the device's
// callbacks, which never let a C++ exception into MuPDF.
struct Walk {
    double height = 0;
    fz_rect shown = fz_infinite_rect;  // what a person sees of the page
    double area = 0;
    std::size_t examined = 0;
    std::size_t visible = 0;
    std::size_t hidden_count = 0;
    bool failed = false;  // memory ran out inside a callback
    fz_cookie* cookie = nullptr;
    // A path filled and then stroked (B, b) is one object of the file,
    // though MuPDF hands it to the device twice.
    const fz_path* filled = nullptr;
    std::vector<Box> covers;
    std::vector<Box> hidden;
    std::unordered_map<int, std::vector<Box>> text_by_band;

    // Counts one drawn object; false once the cap is reached, which also
    // asks MuPDF to stop interpreting.
    bool admit() {
        filled = nullptr;
        if (examined >= MAX_OBJECTS_WALKED) {
            cookie->abort = 1;
            return false;
        }
        ++examined;
        return true;
    }

    void add_text(const Box& box, bool visible_text) {
        if (!visible_text) {
            ++hidden_count;
            if (hidden.size() < MAX_HIDDEN_TEXT)
                hidden.push_back(box);
            return;
        }
        ++visible;
        for (int band : bands(box, height))
            text_by_band[band].push_back(box);
    }

    void consider(const Box& box) {
        double width = box.x1 - box.x0;
        double tall = box.bottom - box.top;
        if (width < MIN_COVER_SIDE || tall < MIN_COVER_SIDE ||
            width * tall > WHOLE_PAGE_FRACTION * area)
            return;
        for (const Box& cover : covers)
            if (same_box(box, cover))
                return;
        for (int band : bands(box, height)) {
            auto found = text_by_band.find(band);
            if (found == text_by_band.end())
                continue;
            for (const Box& text : found->second) {
                if (share(text, box) >= COVER_FRACTION) {
                    covers.push_back(box);
                    return;
                }
            }
        }
    }
};

struct CoverDevice {
    fz_device super;
    Walk* walk;
};

Walk& walk_of(fz_device* dev) {
    return *reinterpret_cast<CoverDevice*>(dev)->walk;
}

// Runs C++ work from a callback: nothing may unwind into MuPDF.
template <typename F>
void guarded(Walk& walk, F&& work) noexcept {
    try {
        work();
    } catch (...) {
        walk.failed = true;
        walk.cookie->abort = 1;
    }
}

// A glyph's advance, or none when MuPDF cannot give it. Plain values only
// in this frame: MuPDF may longjmp out of the call.
bool glyph_advance(fz_context* ctx, fz_font* font, int gid, int wmode, float* advance) {
    bool ok = true;
    fz_try(ctx) {
        *advance = fz_advance_glyph(ctx, font, gid, wmode);
    }
    fz_catch(ctx) {
        ok = false;
    }
    return ok;
}

// A path's bounds on the page, or none when MuPDF cannot give them; as
// above, the result is written outside this frame.
bool path_bounds(fz_context* ctx, const fz_path* path, fz_matrix ctm, fz_rect* bounds) {
    bool ok = true;
    fz_try(ctx) {
        *bounds = fz_bound_path(ctx, path, nullptr, ctm);
    }
    fz_catch(ctx) {
        ok = false;
    }
    return ok;
}

// Text as boxes of runs of glyphs: MuPDF's device does not see the file's
// text objects, so a run stands for one, cut at spaces and wherever the
// pen leaves the baseline or moves back.
void on_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, bool visible) {
    Walk& walk = walk_of(dev);
    if (!walk.admit())
        return;
    for (const fz_text_span* span = text->head; span; span = span->next) {
        bool open = false;
        fz_rect run = fz_empty_rect;
        float last_x = 0, last_y = 0;
        auto flush = [&] {
            if (open)
                guarded(walk, [&] { walk.add_text(to_box(run), visible); });
            open = false;
            run = fz_empty_rect;
        };
        for (int i = 0; i < span->len; ++i) {
            const fz_text_item& item = span->items[i];
            // Runs end at every blank, as words do, so a picture over tabs
            // or line breaks alone is not taken as covering text.
            bool blank = item.ucs >= 0 && (item.ucs <= 0x20 ||
                                           core::text::is_space(static_cast<char32_t>(item.ucs)));
            if (blank || item.gid < 0) {
                flush();
                continue;
            }
            float advance = 0;
            if (!glyph_advance(ctx, span->font, item.gid, span->wmode, &advance))
                advance = 0.5f;
            fz_matrix trm = span->trm;
            trm.e = item.x;
            trm.f = item.y;
            fz_rect glyph = {0, -GLYPH_BELOW, std::max(advance, 0.01f), GLYPH_ABOVE};
            glyph = fz_transform_rect(glyph, fz_concat(trm, ctm));
            // Text off the page is not read as words, so it is neither
            // covered nor hidden.
            float mx = (glyph.x0 + glyph.x1) / 2, my = (glyph.y0 + glyph.y1) / 2;
            if (mx < walk.shown.x0 || mx > walk.shown.x1 || my < walk.shown.y0 ||
                my > walk.shown.y1) {
                flush();
                continue;
            }
            if (open) {
                float size = std::max(std::fabs(span->trm.a) + std::fabs(span->trm.b), 0.01f);
                bool same_line = std::fabs(item.y - last_y) <= 0.05f * size;
                bool forward = item.x >= last_x - 0.05f * size;
                if (!same_line || !forward)
                    flush();
            }
            run = open ? fz_union_rect(run, glyph) : glyph;
            open = true;
            last_x = item.x;
            last_y = item.y;
        }
        flush();
    }
}

void fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace*,
               const float*, float, fz_color_params) {
    on_text(ctx, dev, text, ctm, true);
}
void stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                 fz_matrix ctm, fz_colorspace*, const float*, float, fz_color_params) {
    on_text(ctx, dev, text, ctm, true);
}
void clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect) {
    on_text(ctx, dev, text, ctm, true);
}
void clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state*,
                      fz_matrix ctm, fz_rect) {
    on_text(ctx, dev, text, ctm, true);
}
// Text render mode 3: drawn with no ink at all.
void ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
    on_text(ctx, dev, text, ctm, false);
}

void fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm,
               fz_colorspace*, const float*, float alpha, fz_color_params) {
    Walk& walk = walk_of(dev);
    if (!walk.admit())
        return;
    walk.filled = path;
    if (std::lround(alpha * 255.0f) < MIN_COVER_ALPHA)
        return;
    fz_rect bounds = fz_empty_rect;
    if (path_bounds(ctx, path, ctm, &bounds))
        guarded(walk, [&] { walk.consider(to_box(bounds)); });
}

void on_image(fz_device* dev, fz_matrix ctm) {
    Walk& walk = walk_of(dev);
    if (!walk.admit())
        return;
    fz_rect bounds = fz_transform_rect(fz_unit_rect, ctm);
    guarded(walk, [&] { walk.consider(to_box(bounds)); });
}
void fill_image(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, float, fz_color_params) {
    on_image(dev, ctm);
}
void fill_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, fz_colorspace*,
                     const float*, float, fz_color_params) {
    on_image(dev, ctm);
}

// Objects that are examined but never cover.
void stroke_path(fz_context*, fz_device* dev, const fz_path* path, const fz_stroke_state*,
                 fz_matrix, fz_colorspace*, const float*, float, fz_color_params) {
    Walk& walk = walk_of(dev);
    if (path == walk.filled)
        walk.filled = nullptr;
    else
        walk.admit();
}
void fill_shade(fz_context*, fz_device* dev, fz_shade*, fz_matrix, float, fz_color_params) {
    walk_of(dev).admit();
}

// The form operator of the walk's processor, counting the levels of forms
// entered; a form deeper than MAX_FORM_DEPTH is not entered. The form
// object itself is one of the objects examined. One walk runs at a time on
// a thread, so its state is the thread's.
thread_local int t_form_depth = 0;
thread_local Walk* t_walk = nullptr;
thread_local void (*t_run_form)(fz_context*, pdf_processor*, const char*, pdf_obj*,
                                pdf_obj*) = nullptr;

void counted_form(fz_context* ctx, pdf_processor* proc, const char* name, pdf_obj* form,
                  pdf_obj* resources) {
    if (t_walk && !t_walk->admit())
        return;
    if (t_form_depth >= MAX_FORM_DEPTH)
        return;
    ++t_form_depth;
    fz_try(ctx) {
        t_run_form(ctx, proc, name, form, resources);
    }
    fz_always(ctx) {
        --t_form_depth;
    }
    fz_catch(ctx) {
        fz_rethrow(ctx);
    }
}

class FormDepth {
public:
    FormDepth(pdf_processor* proc, Walk& walk) {
        t_form_depth = 0;
        t_walk = &walk;
        t_run_form = proc->op_Do_form;
        proc->op_Do_form = counted_form;
    }
    ~FormDepth() {
        t_run_form = nullptr;
        t_walk = nullptr;
    }
    FormDepth(const FormDepth&) = delete;
    FormDepth& operator=(const FormDepth&) = delete;
};

int rotation_of(const mupdf::Context& ctx, pdf_page* page) {
    fz_context* c = ctx.get();
    pdf_obj* obj = page->obj;
    int rotate =
        ctx.call([&] { return pdf_to_int(c, pdf_dict_get_inheritable(c, obj, PDF_NAME(Rotate))); });
    return ((rotate % 360) + 360) % 360;
}

struct RawAnnotation {
    bool usable = false;
    fz_rect rect = fz_empty_rect;
};

// One annotation from the page's raw /Annots entry: a cover candidate
// when it is a covering kind, visible and has an appearance.
RawAnnotation annotation_at(const mupdf::Context& ctx, pdf_obj* annots, int index, fz_matrix ctm) {
    fz_context* c = ctx.get();
    pdf_obj* annot = ctx.call([&] { return pdf_array_get(c, annots, index); });
    if (!ctx.call([&] { return pdf_is_dict(c, annot); }))
        return {};
    const char* subtype_name =
        ctx.call([&] { return pdf_to_name(c, pdf_dict_get(c, annot, PDF_NAME(Subtype))); });
    std::string subtype = subtype_name ? subtype_name : "";
    bool interior = ctx.call([&] { return pdf_dict_get(c, annot, PDF_NAME(IC)) != nullptr; });
    bool kind = is_one_of(subtype, {"STAMP", "FREETEXT", "REDACT"}) ||
                (is_one_of(subtype, {"SQUARE", "CIRCLE", "POLYGON"}) && interior);
    if (!kind)
        return {};
    int flags = ctx.call([&] { return pdf_dict_get_int(c, annot, PDF_NAME(F)); });
    if (flags & HIDDEN_ANNOTATION_FLAGS)
        return {};
    if (!ctx.call([&] { return pdf_dict_get(c, annot, PDF_NAME(AP)) != nullptr; }))
        return {};
    fz_rect rect = ctx.call([&] { return pdf_dict_get_rect(c, annot, PDF_NAME(Rect)); });
    return RawAnnotation{true, fz_transform_rect(rect, ctm)};
}

}  // namespace

const core::Regex& bank_hint() {
    static const core::Regex pattern(BANK_HINT_PATTERN);
    return pattern;
}

double share(const Box& inner, const Box& outer) {
    double area = (inner.x1 - inner.x0) * (inner.bottom - inner.top);
    if (!(area > 0))
        return 0;
    double width = std::min(inner.x1, outer.x1) - std::max(inner.x0, outer.x0);
    double height = std::min(inner.bottom, outer.bottom) - std::max(inner.top, outer.top);
    if (!(width > 0) || !(height > 0))
        return 0;
    return width * height / area;
}

bool same_box(const Box& first, const Box& second) {
    return share(first, second) > SAME_BOX_SHARE && share(second, first) > SAME_BOX_SHARE;
}

Box widened(const Box& box) {
    return Box{box.x0 - STRIP_MARGIN, box.top - STRIP_MARGIN, box.x1 + STRIP_MARGIN,
               box.bottom + STRIP_MARGIN};
}

std::vector<int> bands(const Box& box, double page_height) {
    double top = std::clamp(box.top, 0.0, std::max(0.0, page_height));
    double bottom = std::clamp(box.bottom, 0.0, std::max(0.0, page_height));
    int first = static_cast<int>(std::floor(top / BAND_POINTS));
    int last = static_cast<int>(std::floor(bottom / BAND_POINTS));
    std::vector<int> result;
    for (int band = first; band <= last; ++band)
        result.push_back(band);
    return result;
}

std::string line_at(const std::vector<Word>& words, const Box& box) {
    std::map<double, std::vector<const Word*>> lines;
    for (const Word& word : words) {
        double middle = (word.top + word.bottom) / 2;
        if (middle >= box.top && middle <= box.bottom)
            lines[std::nearbyint(word.top / 3)].push_back(&word);
    }
    std::string text;
    for (auto& [key, line] : lines) {
        std::stable_sort(line.begin(), line.end(),
                         [](const Word* a, const Word* b) { return a->x0 < b->x0; });
        if (!text.empty())
            text += '\n';
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i)
                text += ' ';
            text += line[i]->text;
        }
    }
    return text;
}

CoverSearch covers_on(const mupdf::Context& ctx, fz_page* page) {
    fz_context* c = ctx.get();
    pdf_page* pdf = reinterpret_cast<pdf_page*>(page);
    if (rotation_of(ctx, pdf) != 0)
        return {};
    fz_rect bound = ctx.call([&] { return fz_bound_page(c, page); });

    Walk walk;
    fz_cookie cookie{};
    walk.cookie = &cookie;
    walk.height = bound.y1 - bound.y0;
    walk.shown = bound;
    // The page's area is its media box's, as the file states it, even when
    // a crop box shows less of it.
    fz_rect media = ctx.call(
        [&] { return pdf_to_rect(c, pdf_dict_get_inheritable(c, pdf->obj, PDF_NAME(MediaBox))); });
    walk.area = fz_is_empty_rect(media) ? (bound.x1 - bound.x0) * walk.height
                                        : (media.x1 - media.x0) * (media.y1 - media.y0);

    auto* raw = static_cast<CoverDevice*>(static_cast<void*>(
        ctx.call([&] { return fz_new_device_of_size(c, sizeof(CoverDevice)); })));
    mupdf::Device dev(ctx, &raw->super);
    raw->walk = &walk;
    raw->super.fill_text = fill_text;
    raw->super.stroke_text = stroke_text;
    raw->super.clip_text = clip_text;
    raw->super.clip_stroke_text = clip_stroke_text;
    raw->super.ignore_text = ignore_text;
    raw->super.fill_path = fill_path;
    raw->super.stroke_path = stroke_path;
    raw->super.fill_shade = fill_shade;
    raw->super.fill_image = fill_image;
    raw->super.fill_image_mask = fill_image_mask;
    fz_device* d = dev.get();

    // The page's contents through MuPDF's own interpreter, with its form
    // operator wrapped so that the depth of forms is counted.
    fz_matrix page_ctm = fz_identity;
    ctx.call([&] { pdf_page_transform(c, pdf, nullptr, &page_ctm); });
    pdf_obj* resources = ctx.call([&] { return pdf_page_resources(c, pdf); });
    pdf_obj* contents = ctx.call([&] { return pdf_page_contents(c, pdf); });
    auto processor =
        std::unique_ptr<pdf_processor, mupdf::Dropper<pdf_processor, pdf_drop_processor>>(
            ctx.call([&] {
                return pdf_new_run_processor(c, d, page_ctm, "View", nullptr, nullptr, &cookie);
            }),
            {c});
    pdf_processor* proc = processor.get();
    FormDepth depth(proc, walk);
    try {
        ctx.call([&] {
            pdf_process_contents(c, proc, pdf->doc, resources, contents, &cookie);
            pdf_close_processor(c, proc);
        });
    } catch (const mupdf::Error& e) {
        if (e.code() != FZ_ERROR_ABORT)
            throw;
    }
    if (walk.failed)
        throw std::bad_alloc();
    dev.close();

    // Annotations come from the raw dictionaries, so appearance, flags and
    // interior colour are read as the file states them.
    fz_matrix ctm = fz_identity;
    ctx.call([&] { pdf_page_transform(c, pdf, nullptr, &ctm); });
    int count = 0;
    pdf_obj* annots = nullptr;
    try {
        annots = ctx.call([&] { return pdf_dict_get(c, pdf->obj, PDF_NAME(Annots)); });
        count = ctx.call([&] { return pdf_array_len(c, annots); });
    } catch (const mupdf::Error&) {
        count = 0;
    }
    for (int i = 0; i < count; ++i) {
        RawAnnotation annotation = annotation_at(ctx, annots, i, ctm);
        if (annotation.usable)
            walk.consider(to_box(annotation.rect));
    }

    CoverSearch result;
    result.covers = std::move(walk.covers);
    if (walk.visible > walk.hidden_count)
        result.hidden = std::move(walk.hidden);
    return result;
}

void look_under(ParsedPage& page, const mupdf::Context& ctx, fz_page* mu_page,
                StripBudget& strips) {
    CoverSearch search;
    try {
        search = covers_on(ctx, mu_page);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return;
    }
    std::vector<Box> boxes = search.covers;
    for (const Box& hidden : search.hidden) {
        if (!bank_hint().contains(line_at(page.words, hidden)))
            continue;
        bool known = std::any_of(search.covers.begin(), search.covers.end(),
                                 [&](const Box& cover) { return same_box(hidden, cover); });
        if (!known)
            boxes.push_back(hidden);
    }
    if (boxes.empty())
        return;
    std::vector<Box> hinted, others;
    for (const Box& box : boxes)
        (bank_hint().contains(line_at(page.words, box)) ? hinted : others).push_back(box);
    page.covered = hinted;
    page.covered.insert(page.covered.end(), others.begin(), others.end());
    if (page.covered.size() > MAX_COVERED)
        page.covered.resize(MAX_COVERED);

    if (!strips.engine)
        return;
    std::vector<Box> tried;
    std::vector<Word> shown;
    for (std::size_t i = 0; i < hinted.size() && i < MAX_COVERED; ++i) {
        if (strips.left <= 0)
            break;
        const Box& box = hinted[i];
        bool seen = std::any_of(tried.begin(), tried.end(), [&](const Box& earlier) {
            return share(box, earlier) >= STRIP_OVERLAP;
        });
        if (seen)
            continue;
        --strips.left;
        tried.push_back(box);
        try {
            DrawnPicture strip = draw_strip(ctx, mu_page, widened(box));
            OcrResult read = strips.engine->read(strip.image, strip.points_per_pixel);
            for (Word& word : read.words) {
                word.x0 += strip.left;
                word.x1 += strip.left;
                word.top += strip.top;
                word.bottom += strip.top;
                shown.push_back(std::move(word));
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            // The strip stays spent; the next box may still be read.
        }
    }
    if (shown.size() > MAX_SHOWN_WORDS)
        shown.resize(MAX_SHOWN_WORDS);
    page.shown_words = std::move(shown);
}

}  // namespace corvane::parser
