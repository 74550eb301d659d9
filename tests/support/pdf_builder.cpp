#include "support/pdf_builder.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "core/text.hpp"
#include "parser/mupdf.hpp"

namespace corvane::test {

namespace mupdf = parser::mupdf;

struct PdfBuilder::Op {
    enum Kind { content, image, form } kind = content;
    std::string operators;  // content
    std::string font;       // content: a font it uses, if any
    std::optional<double> alpha;
    parser::GreyImage picture;  // image
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<Op> children;  // form
};

struct PdfBuilder::Page {
    double width = 0;
    double height = 0;
    int rotate = 0;
    std::optional<std::array<double, 4>> crop;
    std::vector<Op> ops;
    struct Annotation {
        std::string subtype;
        double x0, y0, x1, y1;  // PDF units
        AnnotationStyle style;
    };
    std::vector<Annotation> annotations;
};

PdfBuilder::PdfBuilder() = default;
PdfBuilder::~PdfBuilder() = default;
PdfBuilder::PdfBuilder(PdfBuilder&&) noexcept = default;
PdfBuilder& PdfBuilder::operator=(PdfBuilder&&) noexcept = default;

namespace {

std::string winansi_literal(std::string_view utf8) {
    std::string out = "(";
    for (char32_t c : core::text::to_u32(utf8)) {
        unsigned char byte = c < 256 ? static_cast<unsigned char>(c) : '?';
        if (c == 0x20AC)
            byte = 0x80;  // the euro sign's WinAnsi code
        if (byte == '(' || byte == ')' || byte == '\\')
            out += '\\';
        out += static_cast<char>(byte);
    }
    return out + ")";
}

std::string number(double value) {
    return fmt::format("{:.4f}", value);
}

// A page's font resource is named by its base-14 font, any widths it
// declares beyond the program's and any glyphs its encoding renames:
// "Times-Roman|r=100|J=100#-=minus".
std::string font_key(const TextStyle& style) {
    std::string key = style.font;
    for (auto [c, extra] : style.wider)
        key += fmt::format("|{}={}", c, extra);
    for (const auto& [c, glyph] : style.glyphs)
        key += fmt::format("#{}={}", c, glyph);
    return key;
}

// Resources of one page, named while its content is written.
struct Resources {
    std::map<std::string, std::string> fonts;  // font name -> resource name
    std::map<double, std::string> states;      // alpha -> resource name
    std::vector<const parser::GreyImage*> images;
    std::vector<std::string> forms;  // content of each form, by index
};

std::string emit(const std::vector<PdfBuilder::Op>& ops, Resources& resources) {
    std::string out;
    for (const PdfBuilder::Op& op : ops) {
        if (op.kind == PdfBuilder::Op::content) {
            std::string text = op.operators;
            if (!op.font.empty()) {
                auto [it, added] = resources.fonts.emplace(
                    op.font, fmt::format("F{}", resources.fonts.size() + 1));
                text.replace(text.find('\x01'), 1, "/" + it->second);
            }
            if (op.alpha) {
                auto [it, added] = resources.states.emplace(
                    *op.alpha, fmt::format("GS{}", resources.states.size() + 1));
                out += "q /" + it->second + " gs " + text + " Q\n";
            } else {
                out += text + "\n";
            }
        } else if (op.kind == PdfBuilder::Op::image) {
            resources.images.push_back(&op.picture);
            out += fmt::format("q {} 0 0 {} {} {} cm /Im{} Do Q\n", number(op.x1 - op.x0),
                               number(op.y1 - op.y0), number(op.x0), number(op.y0),
                               resources.images.size());
        } else {
            std::size_t index = resources.forms.size();
            resources.forms.emplace_back();
            resources.forms[index] = emit(op.children, resources);
            out += fmt::format("/Fm{} Do\n", index + 1);
        }
    }
    return out;
}

pdf_obj* add_stream(fz_context* ctx, pdf_document* doc, const std::string& bytes, pdf_obj* dict) {
    fz_buffer* buffer = fz_new_buffer_from_copied_data(
        ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    pdf_obj* stream = pdf_add_stream(ctx, doc, buffer, dict, 0);
    fz_drop_buffer(ctx, buffer);
    return stream;
}

void build_page(const mupdf::Context& ctx, pdf_document* doc, const PdfBuilder::Page& page) {
    Resources resources;
    std::string content = emit(page.ops, resources);
    std::vector<std::pair<std::string, std::string>> fonts(resources.fonts.begin(),
                                                           resources.fonts.end());
    std::vector<std::pair<double, std::string>> states(resources.states.begin(),
                                                       resources.states.end());
    std::vector<std::string> appearances;
    for (const auto& annotation : page.annotations)
        appearances.push_back(fmt::format("{} g 0 0 {} {} re f", number(annotation.style.grey),
                                          number(annotation.x1 - annotation.x0),
                                          number(annotation.y1 - annotation.y0)));
    fz_context* c = ctx.get();
    ctx.call([&] {
        fz_rect media = {0, 0, static_cast<float>(page.width), static_cast<float>(page.height)};
        pdf_obj* res = pdf_add_object_drop(c, doc, pdf_new_dict(c, doc, 4));
        pdf_obj* font_dict = pdf_dict_put_dict(c, res, PDF_NAME(Font), 4);
        for (std::size_t i = 0; i < fonts.size(); ++i) {
            std::string_view key = fonts[i].first;
            std::string name(key.substr(0, key.find_first_of("|#")));
            fz_font* font = fz_new_base14_font(c, name.c_str());
            pdf_obj* ref = pdf_add_simple_font(c, doc, font, PDF_SIMPLE_ENCODING_LATIN);
            if (std::size_t at = key.find('#'); at != std::string_view::npos) {
                // The encoding's differences: each code's glyph renamed.
                pdf_obj* encoding = pdf_dict_put_dict(c, ref, PDF_NAME(Encoding), 2);
                pdf_dict_put(c, encoding, PDF_NAME(BaseEncoding), PDF_NAME(WinAnsiEncoding));
                pdf_obj* differences = pdf_dict_put_array(c, encoding, PDF_NAME(Differences), 4);
                for (; at != std::string_view::npos; at = key.find('#', at + 1)) {
                    const std::size_t end = key.find('#', at + 1);
                    pdf_array_push_int(c, differences, static_cast<unsigned char>(key[at + 1]));
                    pdf_array_push_drop(
                        c, differences,
                        pdf_new_name(c, std::string(key.substr(at + 3, end - at - 3)).c_str()));
                }
            }
            if (key.find('|') != std::string_view::npos) {
                // Declared widths: the program's own advances, some made wider.
                constexpr int FIRST = 32, LAST = 255;
                std::map<int, int> extra;
                for (std::size_t at = key.find('|'); at != std::string_view::npos;
                     at = key.find('|', at + 1))
                    extra[static_cast<unsigned char>(key[at + 1])] =
                        std::atoi(std::string(key.substr(at + 3)).c_str());
                pdf_obj* widths = pdf_dict_put_array(c, ref, PDF_NAME(Widths), LAST - FIRST + 1);
                for (int code = FIRST; code <= LAST; ++code) {
                    // Latin-1's codes are WinAnsi's but for 128 to 159, left unused.
                    int gid = code >= 128 && code < 160 ? 0 : fz_encode_character(c, font, code);
                    int width = static_cast<int>(
                        std::lround(gid > 0 ? fz_advance_glyph(c, font, gid, 0) * 1000 : 0));
                    pdf_array_push_int(c, widths, width + extra[code]);
                }
                pdf_dict_put_int(c, ref, PDF_NAME(FirstChar), FIRST);
                pdf_dict_put_int(c, ref, PDF_NAME(LastChar), LAST);
            }
            pdf_dict_puts_drop(c, font_dict, fonts[i].second.c_str(), ref);
            fz_drop_font(c, font);
        }
        pdf_obj* state_dict = pdf_dict_put_dict(c, res, PDF_NAME(ExtGState), 4);
        for (std::size_t i = 0; i < states.size(); ++i) {
            pdf_obj* gs = pdf_new_dict(c, doc, 2);
            pdf_dict_put_real(c, gs, PDF_NAME(ca), states[i].first);
            pdf_dict_put_real(c, gs, PDF_NAME(CA), states[i].first);
            pdf_dict_puts_drop(c, state_dict, states[i].second.c_str(), gs);
        }
        pdf_obj* xobjects = pdf_dict_put_dict(c, res, PDF_NAME(XObject), 4);
        for (std::size_t i = 0; i < resources.images.size(); ++i) {
            const parser::GreyImage* picture = resources.images[i];
            fz_pixmap* pix =
                fz_new_pixmap(c, fz_device_gray(c), picture->width, picture->height, nullptr, 0);
            unsigned char* samples = fz_pixmap_samples(c, pix);
            std::ptrdiff_t stride = fz_pixmap_stride(c, pix);
            for (int y = 0; y < picture->height; ++y)
                std::memcpy(samples + y * stride, picture->pixels.data() + y * picture->width,
                            static_cast<std::size_t>(picture->width));
            fz_image* image = fz_new_image_from_pixmap(c, pix, nullptr);
            fz_drop_pixmap(c, pix);
            pdf_obj* ref = pdf_add_image(c, doc, image);
            fz_drop_image(c, image);
            char name[32];
            fz_snprintf(name, sizeof name, "Im%d", static_cast<int>(i + 1));
            pdf_dict_puts_drop(c, xobjects, name, ref);
        }
        for (std::size_t i = 0; i < resources.forms.size(); ++i) {
            pdf_obj* dict = pdf_new_dict(c, doc, 4);
            pdf_dict_put(c, dict, PDF_NAME(Type), PDF_NAME(XObject));
            pdf_dict_put(c, dict, PDF_NAME(Subtype), PDF_NAME(Form));
            pdf_dict_put_rect(c, dict, PDF_NAME(BBox), media);
            pdf_dict_put(c, dict, PDF_NAME(Resources), res);
            pdf_obj* form = add_stream(c, doc, resources.forms[i], dict);
            pdf_drop_obj(c, dict);
            char name[32];
            fz_snprintf(name, sizeof name, "Fm%d", static_cast<int>(i + 1));
            pdf_dict_puts_drop(c, xobjects, name, form);
        }
        fz_buffer* contents = fz_new_buffer_from_copied_data(
            c, reinterpret_cast<const unsigned char*>(content.data()), content.size());
        pdf_obj* page_obj = pdf_add_page(c, doc, media, page.rotate, res, contents);
        fz_drop_buffer(c, contents);
        if (page.crop) {
            const auto& box = *page.crop;
            pdf_dict_put_rect(c, page_obj, PDF_NAME(CropBox),
                              fz_make_rect(static_cast<float>(box[0]), static_cast<float>(box[1]),
                                           static_cast<float>(box[2]), static_cast<float>(box[3])));
        }
        if (!page.annotations.empty()) {
            pdf_obj* annots = pdf_dict_put_array(c, page_obj, PDF_NAME(Annots), 4);
            for (std::size_t i = 0; i < page.annotations.size(); ++i) {
                const PdfBuilder::Page::Annotation& a = page.annotations[i];
                fz_rect rect = fz_make_rect(static_cast<float>(a.x0), static_cast<float>(a.y0),
                                            static_cast<float>(a.x1), static_cast<float>(a.y1));
                pdf_obj* annot = pdf_new_dict(c, doc, 8);
                pdf_dict_put(c, annot, PDF_NAME(Type), PDF_NAME(Annot));
                pdf_dict_put_name(c, annot, PDF_NAME(Subtype), a.subtype.c_str());
                pdf_dict_put_rect(c, annot, PDF_NAME(Rect), rect);
                pdf_dict_put_int(c, annot, PDF_NAME(F), a.style.flags);
                if (a.style.interior) {
                    pdf_obj* ic = pdf_dict_put_array(c, annot, PDF_NAME(IC), 3);
                    pdf_array_push_real(c, ic, a.style.grey);
                    pdf_array_push_real(c, ic, a.style.grey);
                    pdf_array_push_real(c, ic, a.style.grey);
                }
                if (a.style.appearance) {
                    pdf_obj* dict = pdf_new_dict(c, doc, 4);
                    pdf_dict_put(c, dict, PDF_NAME(Type), PDF_NAME(XObject));
                    pdf_dict_put(c, dict, PDF_NAME(Subtype), PDF_NAME(Form));
                    pdf_dict_put_rect(c, dict, PDF_NAME(BBox),
                                      fz_make_rect(0, 0, rect.x1 - rect.x0, rect.y1 - rect.y0));
                    pdf_obj* stream = add_stream(c, doc, appearances[i], dict);
                    pdf_drop_obj(c, dict);
                    pdf_obj* ap = pdf_dict_put_dict(c, annot, PDF_NAME(AP), 1);
                    pdf_dict_put_drop(c, ap, PDF_NAME(N), stream);
                }
                pdf_array_push_drop(c, annots, pdf_add_object_drop(c, doc, annot));
            }
        }
        pdf_insert_page(c, doc, -1, page_obj);
        pdf_drop_obj(c, page_obj);
        pdf_drop_obj(c, res);
    });
}

}  // namespace

PdfBuilder& PdfBuilder::page(double width, double height, int rotate) {
    if (m_form_depth != 0)
        throw std::logic_error("a page cannot start inside a form");
    m_pages.push_back(Page{width, height, rotate, std::nullopt, {}, {}});
    return *this;
}

PdfBuilder& PdfBuilder::crop(double x0, double y0, double x1, double y1) {
    if (m_pages.empty())
        page();
    m_pages.back().crop = std::array<double, 4>{x0, y0, x1, y1};
    return *this;
}

std::vector<PdfBuilder::Op>& PdfBuilder::target() {
    if (m_pages.empty())
        page();
    std::vector<Op>* ops = &m_pages.back().ops;
    for (int depth = 0; depth < m_form_depth; ++depth)
        ops = &ops->back().children;
    return *ops;
}

namespace {

// The text state and position operators of a text object at (x, baseline).
std::string text_start(double x, double y, const TextStyle& style) {
    std::string placed;
    if (style.angle == 0) {
        placed = fmt::format("{} {} Td", number(x), number(y));
    } else {
        double r = style.angle * 3.14159265358979323846 / 180;
        placed = fmt::format("{} {} {} {} {} {} Tm", number(std::cos(r)), number(std::sin(r)),
                             number(-std::sin(r)), number(std::cos(r)), number(x), number(y));
    }
    // \x01 marks where the font's resource name goes.
    return fmt::format("BT \x01 {} Tf {} Tr {} g {} Tc {} Tz {}", number(style.size),
                       style.render_mode, number(style.grey), number(style.char_spacing),
                       number(style.horizontal_scale), placed);
}

}  // namespace

PdfBuilder& PdfBuilder::text(double x, double baseline, std::string_view utf8,
                             const TextStyle& style) {
    double height = m_pages.empty() ? 841.89 : m_pages.back().height;
    Op op;
    op.operators = text_start(x, height - baseline, style) + " " + winansi_literal(utf8) + " Tj ET";
    op.font = font_key(style);
    target().push_back(std::move(op));
    return *this;
}

PdfBuilder& PdfBuilder::pieces(double x, double baseline, const std::vector<std::string>& parts,
                               double gap_em, const TextStyle& style) {
    double height = m_pages.empty() ? 841.89 : m_pages.back().height;
    std::string array;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            array += fmt::format(" {} ", number(-gap_em * 1000));
        array += winansi_literal(parts[i]);
    }
    Op op;
    op.operators = text_start(x, height - baseline, style) + " [" + array + "] TJ ET";
    op.font = font_key(style);
    target().push_back(std::move(op));
    return *this;
}

PdfBuilder& PdfBuilder::box(double x0, double top, double x1, double bottom,
                            const BoxStyle& style) {
    double height = m_pages.empty() ? 841.89 : m_pages.back().height;
    Op op;
    std::string paint = style.fill && style.stroke ? "B" : style.fill ? "f" : "S";
    op.operators = fmt::format("{} g {} G {} {} {} {} re {}", number(style.grey),
                               number(style.grey), number(x0), number(height - bottom),
                               number(x1 - x0), number(bottom - top), paint);
    if (style.alpha < 1)
        op.alpha = style.alpha;
    target().push_back(std::move(op));
    return *this;
}

PdfBuilder& PdfBuilder::image(double x0, double top, double x1, double bottom,
                              const parser::GreyImage& picture) {
    double height = m_pages.empty() ? 841.89 : m_pages.back().height;
    Op op;
    op.kind = Op::image;
    op.picture = picture;
    op.x0 = x0;
    op.x1 = x1;
    op.y0 = height - bottom;
    op.y1 = height - top;
    target().push_back(std::move(op));
    return *this;
}

PdfBuilder& PdfBuilder::annotation(std::string subtype, double x0, double top, double x1,
                                   double bottom, const AnnotationStyle& style) {
    if (m_pages.empty())
        page();
    double height = m_pages.back().height;
    m_pages.back().annotations.push_back(
        Page::Annotation{std::move(subtype), x0, height - bottom, x1, height - top, style});
    return *this;
}

PdfBuilder& PdfBuilder::begin_form() {
    Op op;
    op.kind = Op::form;
    target().push_back(std::move(op));
    ++m_form_depth;
    return *this;
}

PdfBuilder& PdfBuilder::end_form() {
    if (m_form_depth == 0)
        throw std::logic_error("no form is open");
    --m_form_depth;
    return *this;
}

PdfBuilder& PdfBuilder::raw(std::string operators) {
    Op op;
    op.operators = std::move(operators);
    target().push_back(std::move(op));
    return *this;
}

PdfBuilder& PdfBuilder::info(std::string key, std::string bytes) {
    m_info.emplace_back(std::move(key), std::move(bytes));
    return *this;
}

std::string PdfBuilder::bytes(const std::optional<Encryption>& encryption) const {
    if (m_form_depth != 0)
        throw std::logic_error("a form is still open");
    mupdf::Context ctx;
    fz_context* c = ctx.get();
    auto doc = mupdf::hold<mupdf::Document>(ctx, ctx.call([&] { return pdf_create_document(c); }));
    pdf_document* d = doc.get();
    for (const Page& page : m_pages)
        build_page(ctx, d, page);
    if (!m_info.empty()) {
        ctx.call([&] {
            pdf_obj* info = pdf_add_object_drop(c, d, pdf_new_dict(c, d, 4));
            for (std::size_t i = 0; i < m_info.size(); ++i)
                pdf_dict_puts_drop(
                    c, info, m_info[i].first.c_str(),
                    pdf_new_string(c, m_info[i].second.data(), m_info[i].second.size()));
            pdf_dict_put_drop(c, pdf_trailer(c, d), PDF_NAME(Info), info);
        });
    }
    pdf_write_options options = pdf_default_write_options;
    if (encryption) {
        options.do_encrypt = PDF_ENCRYPT_AES_256;
        options.permissions = -1;
        fz_strlcpy(options.upwd_utf8, encryption->user_password.c_str(), sizeof options.upwd_utf8);
        fz_strlcpy(options.opwd_utf8, encryption->owner_password.c_str(), sizeof options.opwd_utf8);
    }
    auto buffer = mupdf::hold<mupdf::Buffer>(ctx, ctx.call([&] { return fz_new_buffer(c, 4096); }));
    fz_buffer* b = buffer.get();
    auto out =
        mupdf::hold<mupdf::Output>(ctx, ctx.call([&] { return fz_new_output_with_buffer(c, b); }));
    fz_output* o = out.get();
    ctx.call([&] {
        pdf_write_document(c, d, o, &options);
        fz_close_output(c, o);
    });
    unsigned char* data = nullptr;
    std::size_t size = fz_buffer_storage(c, b, &data);
    return std::string(reinterpret_cast<const char*>(data), size);
}

void PdfBuilder::save(const std::filesystem::path& path,
                      const std::optional<Encryption>& encryption) const {
    write_bytes(path, bytes(encryption));
}

parser::GreyImage text_picture(const std::vector<PictureLine>& lines, double width, double height,
                               int dpi) {
    PdfBuilder builder;
    builder.page(width, height);
    for (const PictureLine& line : lines)
        builder.text(line.x, line.baseline, line.text, TextStyle{line.size});
    std::string pdf = builder.bytes();

    mupdf::Context ctx;
    fz_context* c = ctx.get();
    auto stream =
        std::unique_ptr<fz_stream, mupdf::Dropper<fz_stream, fz_drop_stream>>(ctx.call([&] {
            return fz_open_memory(c, reinterpret_cast<const unsigned char*>(pdf.data()),
                                  pdf.size());
        }),
                                                                              {c});
    fz_stream* s = stream.get();
    auto doc = mupdf::hold<mupdf::Document>(
        ctx, ctx.call([&] { return pdf_open_document_with_stream(c, s); }));
    pdf_document* d = doc.get();
    float scale = static_cast<float>(dpi) / 72.0f;
    auto pix = mupdf::hold<mupdf::Pixmap>(ctx, ctx.call([&] {
        return fz_new_pixmap_from_page_number(c, &d->super, 0, fz_scale(scale, scale),
                                              fz_device_gray(c), 0);
    }));
    parser::GreyImage picture;
    picture.width = fz_pixmap_width(c, pix.get());
    picture.height = fz_pixmap_height(c, pix.get());
    const unsigned char* samples = fz_pixmap_samples(c, pix.get());
    std::ptrdiff_t stride = fz_pixmap_stride(c, pix.get());
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(picture.pixels.data() + static_cast<std::size_t>(y) * picture.width,
                    samples + y * stride, static_cast<std::size_t>(picture.width));
    return picture;
}

std::string raw_pdf(const std::vector<std::string>& objects, std::string_view trailer) {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (std::size_t offset : offsets)
        out += fmt::format("{:010} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} {} >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                       trailer, xref);
    return out;
}

std::vector<std::string> raw_one_page(std::string_view content) {
    return {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace corvane::test
