/*
 * Turns an email into evidence about payment details and records it. worth_reading() decides from
 * the sender and subject whether a message merits the work. read_message() then takes the
 * authentication results and the reply and bounce domains from the headers, and gets the body
 * through body_text(), which flattens HTML with html_plain(). The body is searched for wording,
 * and as_document() lays it out as a page of placed words so that find() can look for bank
 * details. store() writes the outcome as one reading, with a row for each set of details when
 * there is a seal.
 */
#include "quilden/mail.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "quilden/identity.hpp"
#include "quilden/lookalike.hpp"
#include "quilden/reading.hpp"
#include "quilden/wording.hpp"

namespace corvane::quilden {

namespace {

using core::text::from_u32;
using core::text::to_u32;

bool is_line_break(char32_t c) {
    switch (c) {
        case U'\n':
        case U'\r':
        case U'\v':
        case U'\f':
        case U'\x1c':
        case U'\x1d':
        case U'\x1e':
        case U'\u0085':
        case U'\u2028':
        case U'\u2029':
            return true;
        default:
            return false;
    }
}

// Lines split at every kind of line break ("\r\n" is one); a break at the
// very end starts no further line.
std::vector<std::u32string> split_lines(const std::u32string& text) {
    std::vector<std::u32string> lines;
    std::u32string line;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = text[i++];
        if (!is_line_break(c)) {
            line += c;
            continue;
        }
        if (c == U'\r' && i < text.size() && text[i] == U'\n') {
            ++i;
        }
        lines.push_back(std::move(line));
        // A moved-from string has no promised content, so it is cleared before the next line is
        // built.
        line.clear();
    }
    // Keeps a last line that has no break after it. Empty lines in the middle are kept: "a\n\nb"
    // gives three lines.
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

std::u32string rstrip(std::u32string line) {
    while (!line.empty() && core::text::is_space(line.back())) {
        line.pop_back();
    }
    return line;
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Each pass removes the innermost brackets, so three passes clear comments nested three deep: "a
// (b (c) d) e" loses "(c)" first and the rest on the second pass. A space is left in place of each
// so that the words around it do not join. An unclosed bracket stays as text.
std::string without_comments(std::string text) {
    for (int pass = 0; pass < 3; ++pass) {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (text[i] == '(') {
                const std::size_t close = text.find_first_of("()", i + 1);
                if (close != std::string::npos && text[close] == ')') {
                    out += ' ';
                    i = close + 1;
                    continue;
                }
            }
            out += text[i++];
        }
        text = std::move(out);
    }
    return text;
}

// Repeated headers are joined with commas and parsed as one address list. Order and repeats are
// kept, and addresses without a domain are skipped.
std::vector<std::string> domains_of(const core::MimeMessage& message, std::string_view header) {
    std::vector<std::string> domains;
    const std::string joined = fmt::to_string(fmt::join(message.raw_header_values(header), ", "));
    for (const auto& address : core::parse_address_list(joined)) {
        if (auto domain = address_domain(address.address)) {
            domains.push_back(
                core::text::cut(core::text::make_valid_utf8(*domain), REPLY_DOMAIN_LIMIT));
        }
    }
    return domains;
}

// Every allocation gumbo makes is kept here and freed at once at the end,
// so the deep trees hostile mail can build are never walked recursively
// by gumbo's own clean-up.
class Arena {
public:
    Arena() = default;
    // A copy would hold the same blocks and free them a second time.
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (void* block : m_blocks) {
            std::free(block);
        }
    }
    // gumbo passes its `userdata` as `self`, which is how a static function reaches the arena.
    // malloc(0) may return null, which would look like a failure, so at least one byte is asked
    // for.
    static void* allocate(void* self, size_t size) {
        void* block = std::malloc(size == 0 ? 1 : size);
        if (block == nullptr) {
            std::abort();  // gumbo cannot stand a failed allocation
        }
        // push_back() may throw, and an exception must not travel through gumbo's C code, so this
        // ends the program just as a failed malloc() does.
        try {
            static_cast<Arena*>(self)->m_blocks.push_back(block);
        } catch (...) {
            std::free(block);
            std::abort();
        }
        return block;
    }
    // Does nothing because the destructor frees every block; freeing here as well would free it
    // twice. What gumbo discards while parsing therefore stays in memory until the arena goes.
    static void release(void*, void*) {}

private:
    std::vector<void*> m_blocks;
};

bool tag_in(GumboTag tag, std::initializer_list<GumboTag> tags) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool skipped(GumboTag tag) {
    return tag_in(tag, {GUMBO_TAG_HEAD, GUMBO_TAG_STYLE, GUMBO_TAG_TITLE, GUMBO_TAG_SCRIPT});
}

// html_plain() adds a line break on both sides of these elements, and later drops the empty lines
// this makes.
bool breaks(GumboTag tag) {
    return tag_in(tag, {GUMBO_TAG_P, GUMBO_TAG_BR, GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3,
                        GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HR, GUMBO_TAG_LI,
                        GUMBO_TAG_TR, GUMBO_TAG_DIV, GUMBO_TAG_TABLE, GUMBO_TAG_BLOCKQUOTE});
}

}  // namespace

// The subject is tried first because it needs no database read. After that the sender must have a
// domain that says something, and that domain must be a supplier's, lie below one, or imitate one.
bool worth_reading(store::Session& session, std::string_view sender, std::string_view subject) {
    if (about_payment(subject)) {
        return true;
    }
    const auto domain = address_domain(sender);
    if (!domain || domain->empty() || says_nothing(*domain)) {
        return false;
    }
    std::vector<std::string> known;
    for (const auto& row : session.all<store::SupplierDomain>()) {
        if (says_nothing(row.domain)) {
            continue;
        }
        // The full stop in front keeps "notacme.com" from passing as part of "acme.com".
        if (*domain == row.domain ||
            (domain->size() > row.domain.size() && domain->ends_with("." + row.domain))) {
            return true;
        }
        // Collected while looking for a direct match, so the costlier look-alike check runs only
        // once every supplier domain has failed to match.
        known.push_back(row.domain);
    }
    return lookalike(*domain, known).has_value();
}

// Scans for `method = word` and gathers the words found for each method. "mx.example; spf=pass
// (ok); dkim=fail; dkim=pass" gives spf "pass" and dkim "pass", with the other two left empty.
Authentication authentication_of(std::string_view header_value) {
    const std::string text = without_comments(core::text::collapse_whitespace(header_value));
    static constexpr std::string_view METHODS[] = {"dmarc", "spf", "dkim", "compauth"};
    std::vector<std::string> results[4];
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A method name may begin only at the start or after a semicolon or space, so the "spf" in
        // "x-spf=pass" is not counted.
        if (i > 0 && text[i - 1] != ';' && text[i - 1] != ' ') {
            continue;
        }
        for (std::size_t m = 0; m < 4; ++m) {
            const std::string_view method = METHODS[m];
            if (text.size() - i < method.size()) {
                continue;
            }
            bool same = true;
            for (std::size_t k = 0; k < method.size() && same; ++k) {
                same = lower(text[i + k]) == method[k];
            }
            if (!same) {
                continue;
            }
            // Spaces are allowed on both sides of the equals sign, but nothing else may come
            // between: "dkim-x=pass" is passed over.
            std::size_t j = i + method.size();
            while (j < text.size() && text[j] == ' ') {
                ++j;
            }
            if (j >= text.size() || text[j] != '=') {
                continue;
            }
            ++j;
            while (j < text.size() && text[j] == ' ') {
                ++j;
            }
            // The result ends at the first character that is not an ASCII letter. With no letters
            // there is no result, and nothing is recorded.
            std::string word;
            while (j < text.size() && ascii_letter(text[j])) {
                word += lower(text[j++]);
            }
            if (!word.empty()) {
                results[m].push_back(word.substr(0, RESULT_LIMIT));
            }
        }
    }
    const auto first = [&](std::size_t m) -> std::optional<std::string> {
        if (results[m].empty()) {
            return std::nullopt;
        }
        return results[m].front();
    };
    // The numbers are positions in METHODS, so index 2 below is dkim.
    Authentication out{first(0), first(1), first(2), first(3)};
    // A message can carry several DKIM signatures, each with its own result; one that passed
    // outweighs an earlier failure.
    if (std::find(results[2].begin(), results[2].end(), "pass") != results[2].end()) {
        out.dkim = "pass";
    }
    return out;
}

Authentication authentication(const core::MimeMessage& message) {
    const auto values = message.header_values("Authentication-Results");
    if (values.empty()) {
        return {};
    }
    // Only the first such header is read; results in any further ones are not mixed in.
    return authentication_of(values.front());
}

// Walks the parsed tree with its own stack instead of recursion, so deep nesting uses heap memory
// and cannot exhaust the call stack. Gives one line of text per block, without blank lines.
std::string html_plain(std::string_view html) {
    // Owns the whole parsed tree, including the text the nodes point to, so it must outlive the
    // walk below.
    Arena arena;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = &arena;
    options.max_errors = 0;  // errors are not wanted, only the tree
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());

    std::string pieces;
    if (output == nullptr || output->root == nullptr) {
        core::logging::logger("quilden.mail").debug("An email's HTML could not be read in full");
    } else {
        // Each stack entry is a node, and whether its children are done.
        std::vector<std::pair<const GumboNode*, bool>> stack{{output->root, false}};
        // A depth, not a flag: a title inside a head raises it to 2, and text is taken again only
        // when both have ended.
        int skipping = 0;
        while (!stack.empty()) {
            auto [node, done] = stack.back();
            stack.pop_back();
            if (node->type == GUMBO_NODE_ELEMENT) {
                const GumboTag tag = node->v.element.tag;
                if (done) {
                    if (skipped(tag)) {
                        skipping = std::max(0, skipping - 1);
                    }
                    if (breaks(tag)) {
                        pieces += '\n';
                    }
                    continue;
                }
                if (skipped(tag)) {
                    ++skipping;
                }
                if (breaks(tag)) {
                    pieces += '\n';
                }
                // Keeps the words of neighbouring table cells apart, as a cell does not start a
                // new line.
                if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
                    pieces += "  ";
                }
                // Pushed beneath its children, so it comes up again, marked done, after all of
                // them; that is when the closing break is added and skipping ends.
                stack.emplace_back(node, true);
                const GumboVector& children = node->v.element.children;
                // Pushed last to first so that the first child is popped first and the text keeps
                // document order. Counting down to 1 and using i - 1 keeps the unsigned index from
                // wrapping, also with no children.
                for (unsigned i = children.length; i > 0; --i) {
                    stack.emplace_back(static_cast<const GumboNode*>(children.data[i - 1]), false);
                }
            } else if (node->type == GUMBO_NODE_DOCUMENT) {
                const GumboVector& children = node->v.document.children;
                for (unsigned i = children.length; i > 0; --i) {
                    stack.emplace_back(static_cast<const GumboNode*>(children.data[i - 1]), false);
                }
            } else if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
                       node->type == GUMBO_NODE_CDATA) {
                if (skipping > 0 || node->v.text.text == nullptr) {
                    continue;
                }
                const std::string_view text = node->v.text.text;
                // A line break in HTML source is only white space on the page. It is collapsed
                // here so that split_lines() does not later take it for a real one.
                if (text.find('\n') != std::string_view::npos) {
                    pieces += core::text::collapse_whitespace(text);
                } else {
                    pieces += text;
                }
            }
        }
    }
    // The arena frees the tree; gumbo's own recursive clean-up is never run.

    std::u32string joined = to_u32(core::text::make_valid_utf8(pieces));
    // No-break spaces are made ordinary ones, so they separate words like any other space.
    std::replace(joined.begin(), joined.end(), U'\u00a0', U' ');
    std::string out;
    for (const auto& line : split_lines(joined)) {
        std::string plain = core::text::collapse_whitespace(from_u32(line));
        if (plain.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += '\n';
        }
        out += plain;
    }
    return out;
}

// Gives an empty string when there is no body, it has no text, or reading it throws, so callers
// need handle only the empty case.
std::string body_text(const core::MimeMessage& message) {
    const core::MimePart* part = nullptr;
    std::optional<std::string> text;
    try {
        part = message.body_part();
        if (part == nullptr) {
            return {};
        }
        text = part->text();
    } catch (const std::exception&) {
        return {};
    }
    if (!text) {
        return {};
    }
    // Cut before the HTML is parsed, which bounds the parser's work; for HTML the limit therefore
    // counts markup as well as text.
    std::string content = core::text::cut(*text, TEXT_LIMIT);
    if (part->subtype() == "html") {
        content = html_plain(content);
    }
    std::string out;
    std::size_t count = 0;
    for (const auto& line : split_lines(to_u32(content))) {
        // The count is compared before it is raised, so exactly LINE_LIMIT lines are kept and the
        // next one ends the loop.
        if (count++ == LINE_LIMIT) {
            break;
        }
        // Tests the count rather than whether `out` is empty, so that empty lines at the top keep
        // their breaks.
        if (count > 1) {
            out += '\n';
        }
        // Only the right end is trimmed. Leading spaces stay because as_document() turns a word's
        // column into its position.
        out += from_u32(rstrip(line));
    }
    return out;
}

// Places each word as if on a grid of fixed-width characters. In "Sort code" on the third line,
// "code" runs from 5 to 9 character widths and its top is at 2 line heights. Spaces count towards
// the position, so columns lined up with spaces in plain text stay lined up.
parser::ParsedDocument as_document(std::string_view text) {
    const auto lines = split_lines(to_u32(text));
    std::vector<parser::Word> words;
    std::size_t longest = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::u32string& line = lines[n];
        longest = std::max(longest, line.size());
        std::size_t s = 0;
        while (s < line.size()) {
            if (core::text::is_space(line[s])) {
                ++s;
                continue;
            }
            std::size_t e = s;
            while (e < line.size() && !core::text::is_space(line[e])) {
                ++e;
            }
            words.push_back({from_u32(line.substr(s, e - s)), MAIL_CHAR_WIDTH * double(s),
                             MAIL_CHAR_WIDTH * double(e), MAIL_LINE_HEIGHT * double(n),
                             MAIL_LINE_HEIGHT * double(n) + MAIL_WORD_HEIGHT});
            s = e;
        }
    }
    // The single page is as wide as the longest line and as high as the number of lines, so all
    // the words lie within its width.
    parser::ParsedPage page(1, MAIL_CHAR_WIDTH * double(longest),
                            MAIL_LINE_HEIGHT * double(lines.size()),
                            std::string(parser::METHOD_TEXT), std::string(text), std::move(words));
    std::vector<parser::ParsedPage> pages;
    pages.push_back(std::move(page));
    return parser::ParsedDocument("", 1, std::move(pages));
}

// Each header is read in its own try block, so one that cannot be parsed empties only its own
// field and the body is still searched.
EmailEvidence read_message(const core::MimeMessage& message) {
    EmailEvidence evidence;
    const std::string body = body_text(message);
    try {
        evidence.authentication = authentication(message);
    } catch (const std::exception&) {
        evidence.authentication = {};
    }
    try {
        for (auto& domain : domains_of(message, "Reply-To")) {
            // The limit counts different domains, since repeats are not added. It also keeps the
            // search for repeats below short.
            if (evidence.reply_to.size() == REPLY_DOMAINS) {
                break;
            }
            if (std::find(evidence.reply_to.begin(), evidence.reply_to.end(), domain) ==
                evidence.reply_to.end()) {
                evidence.reply_to.push_back(std::move(domain));
            }
        }
    } catch (const std::exception&) {
        // A failure part of the way through drops the domains already gathered rather than keeping
        // part of a list.
        evidence.reply_to.clear();
    }
    try {
        auto bounces = domains_of(message, "Return-Path");
        // Only the first bounce domain is used; if it is empty the field stays unset.
        if (!bounces.empty() && !bounces.front().empty()) {
            evidence.return_path = std::move(bounces.front());
        }
    } catch (const std::exception&) {
        evidence.return_path.reset();
    }
    evidence.change_said = change_request(body);
    evidence.pressure_said = pressure(body);
    if (!body.empty()) {
        // Hyphens are made ASCII for this search only; the two wording checks above get the body
        // as it was read.
        for (auto& set : find(as_document(core::text::hyphens_as_ascii(body)))) {
            evidence.found.push_back(std::move(set.details));
        }
    }
    return evidence;
}

// `seal` may be null: the reading is still recorded, but no bank details are.
void store(store::Session& session, const Seal* seal, const store::Email& email,
           const EmailEvidence& evidence) {
    store::EmailReading reading;
    reading.email_id = email.id;
    reading.read_at = core::utcnow();
    reading.dmarc = evidence.authentication.dmarc;
    reading.spf = evidence.authentication.spf;
    reading.dkim = evidence.authentication.dkim;
    reading.compauth = evidence.authentication.compauth;
    if (!evidence.reply_to.empty()) {
        std::string joined;
        for (const auto& domain : evidence.reply_to) {
            // Several domains share one field, separated by spaces: "a.com b.com". With none, the
            // field is left unset rather than made empty.
            joined += (joined.empty() ? "" : " ") + domain;
        }
        reading.reply_to = std::move(joined);
    }
    reading.return_path = evidence.return_path;
    reading.change_said = evidence.change_said;
    reading.pressure_said = evidence.pressure_said;
    // False only when details were found and there was no seal to keep them with; a message
    // without details counts as kept.
    reading.details_kept = evidence.found.empty() || seal != nullptr;
    // Must come before the loop below, whose rows point to this reading through its id.
    session.insert(reading);
    if (seal == nullptr) {
        return;
    }
    for (const auto& set : evidence.found) {
        store::EmailBankDetails row;
        row.reading_id = reading.id;
        // The full details are written only in sealed form. Beside them go the fingerprints, UK
        // and IBAN apart, and a masked form in `shown`.
        row.sealed = seal->seal(set);
        const Fingerprints marks = seal->fingerprints(set);
        row.uk_fingerprint = marks.uk;
        row.iban_fingerprint = marks.iban;
        row.shown = set.masked();
        session.insert(row);
    }
}

}  // namespace corvane::quilden
