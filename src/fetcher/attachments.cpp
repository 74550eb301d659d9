/*
 * Turns the parts of a parsed email into PDFs with usable file names, and puts such files on disk
 * below the attachments folder. A message's structure is first judged without its content; once
 * downloaded, its parts are walked in order, and each candidate is named, hashed and then either
 * taken or refused with a reason. Saving goes through a relative path built from date, digest and
 * name, which is resolved and checked against the folder before anything is written. The clean-up
 * functions compare files on disk with the stored paths in the database, so both sides must spell
 * a path the same way.
 */
#include "fetcher/attachments.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "store/tables.hpp"

namespace corvane::fetcher {

using connectors::StructureValue;

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Control characters include tab and newline. They are dropped before whitespace is collapsed, so
// "a", tab, "b" becomes "ab", not "a b". Format characters cover zero-width marks and the
// direction overrides that can make a name display in another order.
bool is_invisible(char32_t c) {
    switch (text::general_category(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
            return true;
        default:
            return false;
    }
}

bool is_unsafe(char32_t c) {
    return c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' ||
           c == U'|' || c == U'?' || c == U'*';
}

std::u32string strip_chars(std::u32string s, std::u32string_view chars, bool front, bool back) {
    if (back) {
        while (!s.empty() && chars.find(s.back()) != std::u32string_view::npos)
            s.pop_back();
    }
    if (front) {
        std::size_t start = 0;
        while (start < s.size() && chars.find(s[start]) != std::u32string_view::npos)
            ++start;
        s.erase(0, start);
    }
    return s;
}

constexpr std::u32string_view SPACES_AND_DOTS = U" .";

// The first code points of `s` that fit in `max_bytes` of UTF-8.
std::u32string cut_to_bytes(const std::u32string& s, std::size_t max_bytes) {
    std::size_t used = 0;
    std::size_t count = 0;
    for (char32_t c : s) {
        std::size_t width = text::from_code_point(c).size();
        // Stops at the first code point that does not fit, so no UTF-8 sequence is split. With a
        // limit of 100, a name of 34 three-byte characters keeps 33 of them, 99 bytes.
        if (used + width > max_bytes)
            break;
        used += width;
        ++count;
    }
    return s.substr(0, count);
}

// Expects the name already in upper case and without its extension. The set is built once, on
// first use; its transparent comparison lets a string_view be looked up without making a string.
bool is_reserved_name(std::string_view upper) {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> out{"AUX", "CON", "NUL", "PRN", "CONIN$", "CONOUT$"};
        // Windows also reads the superscript digits one, two and three as port numbers, so they
        // are reserved alongside 1 to 9.
        const char* suffixes[] = {"1", "2", "3", "4",      "5",      "6",
                                  "7", "8", "9", "\u00B9", "\u00B2", "\u00B3"};
        for (const char* prefix : {"COM", "LPT"}) {
            for (const char* suffix : suffixes)
                out.insert(std::string(prefix) + suffix);
        }
        return out;
    }();
    return names.count(upper) > 0;
}

bool ends_with_pdf(const std::u32string& s) {
    // Guards the subtraction below, which would wrap round for a shorter name.
    if (s.size() < 4)
        return false;
    return text::ascii_lower(text::from_u32(s.substr(s.size() - 4))) == ".pdf";
}

// A name claims to be a PDF by its ending, ignoring case and any trailing
// spaces and dots (which Windows drops when it saves the file).
bool name_claims_pdf(const std::string& raw_name) {
    std::u32string name = text::to_u32(text::to_lower(raw_name));
    name = strip_chars(std::move(name), SPACES_AND_DOTS, false, true);
    return text::from_u32(name).ends_with(".pdf");
}

// Collects the strings of the structure depth first, in lower case and in their original order.
// The order matters: structure_may_hold_pdf reads a type and its subtype as neighbouring leaves.
void flatten(const StructureValue& value, std::vector<std::string>& leaves, bool& unknown,
             int depth) {
    // Far deeper than any real message: the answer is left open.
    if (depth > 200) {
        unknown = true;
        return;
    }
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, StructureValue::List>) {
                for (const StructureValue& item : v)
                    flatten(item, leaves, unknown, depth + 1);
            } else if constexpr (std::is_same_v<T, StructureValue::Text>) {
                if (!v.value.empty())
                    leaves.push_back(text::to_lower(text::make_valid_utf8(v.value)));
            } else if constexpr (std::is_same_v<T, StructureValue::Bytes>) {
                if (!v.value.empty())
                    leaves.push_back(text::ascii_lower(v.value));
            }
            // NIL and numbers say nothing.
        },
        value.value);
}

}  // namespace

bool looks_like_pdf(std::string_view data) {
    // The marker may follow other bytes: with a window of 1024 and five bytes to match, the last
    // offset that counts is 1019. Shorter data is searched whole.
    return data.substr(0, MAGIC_WINDOW).find(PDF_MAGIC) != std::string_view::npos;
}

// The order of the tests decides which reason a part gets: no content, repeated content, not a
// PDF, too large, then too many. An oversized PDF met after the fiftieth is therefore reported as
// too large.
ExtractedParts extract_pdf_parts(const core::MimeMessage& message, int64_t max_bytes) {
    ExtractedParts out;
    std::set<std::string> digests;
    for (const core::MimePart* part : message.walk()) {
        if (part->kind() != core::MimePart::Kind::leaf)
            continue;
        std::string type = part->content_type();
        std::string raw_name = part->filename().value_or("");
        // A claim does not make a part a PDF; it decides whether a failure is reported. A part of
        // a generic type that turns out empty or not a PDF is passed over silently.
        bool claims = is_one_of(PDF_CONTENT_TYPES, type) || name_claims_pdf(raw_name);
        if (!claims && !is_one_of(GENERIC_CONTENT_TYPES, type))
            continue;
        std::string safe = sanitise_filename(raw_name);
        std::optional<std::string> content = part->content();
        if (!content || content->empty()) {
            if (claims)
                out.rejected.push_back(
                    RejectedPart{safe, store::AttachmentStatus::unreadable, 0, std::nullopt});
            continue;
        }
        std::string digest = core::crypto::sha256_hex(*content);
        // Identical content counts once per message, under the name it had first. The digest is
        // noted before the later tests, so a repeat of a refused part adds no second refusal.
        if (!digests.insert(digest).second)
            continue;
        uint64_t size = content->size();
        if (!looks_like_pdf(*content)) {
            if (claims)
                out.rejected.push_back(
                    RejectedPart{safe, store::AttachmentStatus::not_pdf, size, digest});
            continue;
        }
        // The sign is tested first because a negative limit cast to unsigned would become huge and
        // let everything through. A PDF of exactly max_bytes is accepted.
        if (max_bytes < 0 || size > static_cast<uint64_t>(max_bytes)) {
            out.rejected.push_back(
                RejectedPart{safe, store::AttachmentStatus::too_large, size, digest});
            continue;
        }
        if (out.pdfs.size() >= MAX_PDF_PARTS) {
            out.rejected.push_back(
                RejectedPart{safe, store::AttachmentStatus::too_many_parts, size, digest});
            continue;
        }
        out.pdfs.push_back(PdfPart{safe, std::move(*content), digest});
    }
    return out;
}

bool structure_may_hold_pdf(const std::optional<StructureValue>& structure) {
    if (!structure)
        return true;
    std::vector<std::string> leaves;
    bool unknown = false;
    flatten(*structure, leaves, unknown, 0);
    if (unknown)
        return true;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const std::string& leaf = leaves[i];
        // "=?" opens an encoded word in a mail header, whose text could hide a ".pdf" ending, so
        // it counts as a possible PDF without being decoded.
        if (leaf.find(".pdf") != std::string::npos || leaf.find("=?") != std::string::npos)
            return true;
        if ((leaf == "application" || leaf == "binary" || leaf == "text") &&
            i + 1 < leaves.size() && is_one_of(STRUCTURE_SUBTYPES, leaves[i + 1]))
            return true;
    }
    return false;
}

std::string sanitise_filename(const std::optional<std::string>& name, std::string_view fallback) {
    // Composing first gives a letter with an accent the same bytes whether it arrived as one code
    // point or two.
    std::string normalised = text::nfc(text::make_valid_utf8(name.value_or("")));
    std::u32string chars = text::to_u32(normalised);

    // Keeps only the last piece, whichever system's separator was used: "C:\docs\inv.pdf" gives
    // "inv.pdf". A name ending in a separator becomes empty and takes the fallback.
    auto separator = chars.find_last_of(U"/\\");
    if (separator != std::u32string::npos)
        chars.erase(0, separator + 1);

    std::u32string kept;
    kept.reserve(chars.size());
    for (char32_t c : chars) {
        if (is_invisible(c))
            continue;
        kept.push_back(is_unsafe(c) ? U'_' : c);
    }

    std::u32string cleaned = text::to_u32(text::collapse_whitespace(text::from_u32(kept)));
    cleaned = strip_chars(std::move(cleaned), SPACES_AND_DOTS, false, true);

    // One ending is taken off and put back in lower case at the end, so "Inv.PDF" gives "Inv.pdf"
    // and "a.pdf.pdf" stays as it is.
    std::u32string stem = ends_with_pdf(cleaned) ? cleaned.substr(0, cleaned.size() - 4) : cleaned;
    stem = strip_chars(std::move(stem), SPACES_AND_DOTS, true, true);
    // The cut can leave a space or dot at the new end, so the stem is trimmed again.
    stem = strip_chars(cut_to_bytes(stem, MAX_NAME_BYTES), SPACES_AND_DOTS, true, true);
    // The fallback skips the cleaning above, so it must already keep the rules for names.
    if (stem.empty())
        stem = text::to_u32(fallback);

    // Windows looks at the part before the first dot, so "con.2024" is reserved too and becomes
    // "_con.2024.pdf".
    std::u32string head = stem.substr(0, stem.find(U'.'));
    if (is_reserved_name(text::to_upper(text::from_u32(head)))) {
        stem.insert(stem.begin(), U'_');
        // The mark must not push the name past its limit; the cut cannot
        // reach the reserved word, which is at most 7 characters.
        stem = strip_chars(cut_to_bytes(stem, MAX_NAME_BYTES), SPACES_AND_DOTS, false, true);
    }
    return text::from_u32(stem) + ".pdf";
}

std::string stored_relative_path(core::TimePoint received, std::string_view digest,
                                 std::string_view filename) {
    // Rounds down, so a time before 1970 also falls on its own UTC day.
    auto day = std::chrono::floor<std::chrono::days>(received);
    std::chrono::year_month_day date{day};
    return fmt::format("attachments/{:04}/{:02}/{}-{}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), digest.substr(0, 12), filename);
}

// Weak resolution accepts a path whose last pieces do not exist yet, so the folder need not have
// been made.
AttachmentsFolder::AttachmentsFolder(const core::Home& home)
    : m_root(fs::weakly_canonical(home.root())),
      m_path(fs::weakly_canonical(home.attachments_dir())) {}

fs::path AttachmentsFolder::target(std::string_view relative) const {
    fs::path target = fs::weakly_canonical(m_root / fs::path(std::string(relative)));
    // Both sides are resolved, so comparing their pieces is enough.
    fs::path below = target.lexically_relative(m_path);
    // An empty result means the two paths share no base, "." is the folder itself, and a leading
    // ".." lies outside it. "attachments/../x.pdf" resolves to "../x.pdf" as seen from the folder
    // and is refused.
    if (below.empty() || below == "." || *below.begin() == ".." || !target.has_filename() ||
        target.parent_path().empty())
        throw std::invalid_argument("refusing to write outside the attachments folder: " +
                                    std::string(relative));
    return target;
}

// Must give the same text as the relative path stored in the row, "/" included. If the two
// differed, remove_unrecorded would take a recorded file for a stray and delete it.
std::string AttachmentsFolder::stored_path(const fs::path& target) const {
    return target.lexically_relative(m_root).generic_string();
}

void sweep_attachments(const store::SessionFactory& sessions, const AttachmentsFolder& folder) {
    core::sweep_batches(folder.path(), [&](const fs::path& target) {
        store::Session session = sessions.reading();
        return session
            .first<store::Attachment>("WHERE {stored_path} = ?",
                                      {store::Value{folder.stored_path(target)}})
            .has_value();
    });
}

// Call it once the batch's transaction has ended, as the rows are looked up in a session of its
// own. A file that another writer has recorded meanwhile is kept.
void remove_unrecorded(const store::SessionFactory& sessions, const AttachmentsFolder& folder,
                       const std::vector<fs::path>& targets) {
    if (targets.empty())
        return;
    store::Session session = sessions.reading();
    for (const fs::path& target : targets) {
        if (session.first<store::Attachment>("WHERE {stored_path} = ?",
                                             {store::Value{folder.stored_path(target)}}))
            continue;
        // A failed removal is ignored: the file may never have reached the disk, and the caller is
        // usually already passing on an earlier error that must not be replaced.
        std::error_code ec;
        fs::remove(target, ec);
    }
}

fs::path save_file(const core::Home& home, std::string_view relative, std::string_view data) {
    fs::path target = AttachmentsFolder(home).target(relative);
    fs::path folder = target.parent_path();
    fs::create_directories(folder);

    // This naming and the pattern in partial_file_name must change together, or files left by an
    // interrupted write would no longer be recognised.
    const std::string prefix = fmt::format(".{}.", target.filename().string());
    core::AtomicFile file(target, core::AtomicFile::Exclusive{prefix, 4, ".part"});
    file.write(data);
    file.commit();
    return target;
}

namespace {

// ".{name}.{8 hex digits}.part", as save_file names its temporary files.
bool partial_file_name(std::string_view name) {
    constexpr std::string_view SUFFIX = ".part";
    constexpr std::size_t HEX = 8;
    // The shortest match has 16 characters, as in ".a.0123abcd.part". Checking this first keeps
    // the subtractions below from wrapping round.
    if (name.size() < 2 + HEX + 1 + SUFFIX.size() || name.front() != '.' || !name.ends_with(SUFFIX))
        return false;
    const std::string_view hex = name.substr(name.size() - SUFFIX.size() - HEX, HEX);
    return name[name.size() - SUFFIX.size() - HEX - 1] == '.' &&
           std::all_of(hex.begin(), hex.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void remove_partial_files(const core::Home& home) {
    std::error_code ec;
    fs::recursive_directory_iterator it(home.attachments_dir(), ec);
    // Paths are gathered first and removed afterwards, so the folder does not change under the
    // iterator. A missing folder sets the error code and leaves nothing to do.
    std::vector<fs::path> found;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && partial_file_name(it->path().filename().string()))
            found.push_back(it->path());
    }
    for (const fs::path& path : found)
        fs::remove(path, ec);
}

}  // namespace corvane::fetcher
