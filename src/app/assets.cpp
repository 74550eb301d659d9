#include "app/assets.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace corvane::app {

namespace {

constexpr char MARK = '\x00';        // a comment was taken out here
constexpr char MARK_BREAK = '\x01';  // ... and it held a line break

constexpr std::array<std::string_view, 14> BEFORE_REGEX = {
    "do",    "in",    "of",    "new",    "case",   "else",   "void",
    "await", "throw", "yield", "delete", "return", "typeof", "instanceof"};
constexpr std::string_view PUNCTUATION_BEFORE_REGEX = "(,=:[!&|?{};~+-*%<>^";

void refuse_markers(std::string_view text) {
    if (text.find(MARK) != std::string_view::npos ||
        text.find(MARK_BREAK) != std::string_view::npos)
        throw AssetError(CONTROL_CHARACTER);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Letters, digits, "_" and "$"; every byte of a non-ASCII character counts
// as a letter (no such character is in either list before a regex).
bool is_identifier(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) != 0 || c == '_' || c == '$';
}

// Drops lines left blank by a taken-out comment and turns the markers into
// line breaks, the spacer or nothing.
std::string close_up(std::string_view text, std::string_view spacer) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        const bool marked = line.find(MARK) != std::string_view::npos ||
                            line.find(MARK_BREAK) != std::string_view::npos;
        const bool blank = std::all_of(line.begin(), line.end(), [](char c) {
            return c == MARK || c == MARK_BREAK || is_space(c);
        });
        if (!(marked && blank)) {
            if (!first)
                out += '\n';
            first = false;
            for (std::size_t i = 0; i < line.size(); ++i) {
                const char c = line[i];
                if (c == MARK_BREAK) {
                    out += '\n';
                } else if (c == MARK) {
                    if (i > 0 && i + 1 < line.size() && !is_space(line[i - 1]) &&
                        !is_space(line[i + 1]))
                        out += spacer;
                } else {
                    out += c;
                }
            }
        }
        if (end == text.size())
            break;
        start = end + 1;
    }
    return out;
}

// One left-to-right pass over CSS or JavaScript, copying everything but
// comments, which become markers for close_up().
class Stripper {
public:
    Stripper(std::string_view text, bool js) : m_text(text), m_js(js) {
        m_out.reserve(text.size());
    }

    std::string run() {
        code(false);
        return std::move(m_out);
    }

private:
    bool at(std::size_t offset, char c) const {
        return m_pos + offset < m_text.size() && m_text[m_pos + offset] == c;
    }

    // The code state; inside a template's substitution it returns at the
    // "}" that closes it, leaving that "}" unread.
    void code(bool substitution) {
        int depth = 0;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '/' && at(1, '*')) {
                const std::size_t close = m_text.find("*/", m_pos + 2);
                const std::size_t end = close == std::string_view::npos ? m_text.size() : close + 2;
                take_out(m_pos, end);
            } else if (m_js && c == '/' && at(1, '/')) {
                const std::size_t end =
                    std::min(m_text.find_first_of("\r\n", m_pos), m_text.size());
                take_out(m_pos, end);
            } else if (c == '"' || c == '\'') {
                string(c);
            } else if (m_js && c == '`') {
                template_literal();
            } else if (m_js && c == '/' && regex_may_begin()) {
                regex();
            } else {
                if (substitution) {
                    if (c == '{') {
                        ++depth;
                    } else if (c == '}') {
                        if (depth == 0)
                            return;
                        --depth;
                    }
                }
                copy_code(c);
                ++m_pos;
            }
        }
    }

    bool regex_may_begin() const {
        if (!m_last)
            return true;
        if (is_identifier(*m_last))
            return std::find(BEFORE_REGEX.begin(), BEFORE_REGEX.end(), m_word) !=
                   BEFORE_REGEX.end();
        return PUNCTUATION_BEFORE_REGEX.find(*m_last) != std::string_view::npos;
    }

    void copy_code(char c) {
        m_out += c;
        if (is_space(c)) {
            m_gap = true;
            return;
        }
        if (is_identifier(c)) {
            if (m_last && is_identifier(*m_last) && !m_gap)
                m_word += c;
            else
                m_word.assign(1, c);
        } else {
            m_word.clear();
        }
        m_last = c;
        m_gap = false;
    }

    void significant(char c) {
        m_last = c;
        m_word.clear();
        m_gap = false;
    }

    void take_out(std::size_t begin, std::size_t end) {
        while (!m_out.empty() && (m_out.back() == ' ' || m_out.back() == '\t'))
            m_out.pop_back();
        const bool broke = m_text.substr(begin, end - begin).find('\n') != std::string_view::npos;
        m_out += broke ? MARK_BREAK : MARK;
        m_gap = true;
        m_pos = end;
    }

    // Copies a backslash and the character after it, whatever it is.
    void escape() {
        m_out += m_text[m_pos++];
        if (m_pos < m_text.size())
            m_out += m_text[m_pos++];
    }

    void string(char quote) {
        m_out += m_text[m_pos++];
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\\') {
                escape();
                continue;
            }
            m_out += c;
            ++m_pos;
            if (c == quote || c == '\n')
                break;
        }
        significant(quote);
    }

    void template_literal() {
        m_out += m_text[m_pos++];
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\\') {
                escape();
            } else if (c == '$' && at(1, '{')) {
                m_out += "${";
                m_pos += 2;
                significant('{');
                code(true);
                if (m_pos < m_text.size()) {
                    m_out += '}';
                    ++m_pos;
                }
            } else {
                m_out += c;
                ++m_pos;
                if (c == '`')
                    break;
            }
        }
        significant('`');
    }

    void regex() {
        m_out += m_text[m_pos++];
        bool in_class = false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\\') {
                escape();
                continue;
            }
            m_out += c;
            ++m_pos;
            if (c == '\n')
                break;
            if (c == '[') {
                in_class = true;
            } else if (c == ']') {
                in_class = false;
            } else if (c == '/' && !in_class) {
                while (m_pos < m_text.size() &&
                       std::isalpha(static_cast<unsigned char>(m_text[m_pos])))
                    m_out += m_text[m_pos++];
                break;
            }
        }
        significant(')');
    }

    std::string_view m_text;
    bool m_js;
    std::size_t m_pos = 0;
    std::string m_out;
    std::optional<char> m_last;  // the last significant character copied
    std::string m_word;          // the identifier ending at it
    bool m_gap = false;          // a space or comment since it
};

std::string read_page_file(const std::filesystem::path& path, std::string_view shown) {
    try {
        return core::read_file(path);
    } catch (const std::system_error&) {
        throw AssetError(fmt::format("The app's file {} could not be read.", shown));
    }
}

}  // namespace

std::string strip_html(std::string_view text) {
    refuse_markers(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = text.find("<!--", pos);
        if (open == std::string_view::npos)
            break;
        const std::size_t close = text.find("-->", open + 4);
        if (close == std::string_view::npos)
            break;
        out.append(text.substr(pos, open - pos));
        out += MARK;
        pos = close + 3;
    }
    out.append(text.substr(pos));
    return close_up(out, "");
}

std::string strip_css(std::string_view text) {
    refuse_markers(text);
    return close_up(Stripper(text, false).run(), "");
}

std::string strip_js(std::string_view text) {
    refuse_markers(text);
    return close_up(Stripper(text, true).run(), " ");
}

std::filesystem::path shipped_web_folder() {
    return core::self_executable().parent_path() / "web";
}

Assets load_assets(const std::optional<std::filesystem::path>& folder) {
    namespace fs = std::filesystem;
    const fs::path root = folder ? *folder : shipped_web_folder();
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        throw AssetError(fmt::format("The app's pages could not be found in {}.", root.string()));

    Assets assets;
    fs::recursive_directory_iterator it(root, ec);
    if (ec)
        throw AssetError(fmt::format("The app's pages in {} could not be read.", root.string()));
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            throw AssetError(
                fmt::format("The app's pages in {} could not be read.", root.string()));
        const std::string name = it->path().filename().string();
        if (!name.empty() && (name.front() == '.' || name.front() == '_')) {
            if (it->is_directory(ec))
                it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec))
            continue;
        const std::string relative = it->path().lexically_relative(root).generic_string();
        const std::size_t point = relative.rfind('.');
        if (point == std::string::npos)
            continue;
        std::string suffix = relative.substr(point);
        std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto kind = std::find_if(CONTENT_TYPES.begin(), CONTENT_TYPES.end(),
                                       [&](const ContentType& t) { return suffix == t.suffix; });
        if (kind == CONTENT_TYPES.end())
            continue;

        std::string body = read_page_file(it->path(), relative);
        if (kind->comments != Comments::none) {
            if (!core::text::is_valid_utf8(body))
                throw AssetError(fmt::format("The app's file {} is not UTF-8 text.", relative));
            switch (kind->comments) {
                case Comments::html:
                    body = strip_html(body);
                    break;
                case Comments::css:
                    body = strip_css(body);
                    break;
                case Comments::js:
                    body = strip_js(body);
                    break;
                case Comments::none:
                    break;
            }
        }
        assets.insert_or_assign("/" + relative, Asset{std::move(body), kind->content_type});
    }
    return assets;
}

}  // namespace corvane::app
