// Taking the bank details the checks recognised out of the text sent to
// the AI, and making the text of one document as it is sent.

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/bank_text.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "extractor/ai.hpp"

namespace corvane::extractor {

namespace {

namespace bank_text = core::bank_text;
namespace text = core::text;

bool shaped(const std::string& value, std::size_t low, std::size_t high, bool letters) {
    if (value.size() < low || value.size() > high)
        return false;
    return std::all_of(value.begin(), value.end(), [letters](char c) {
        return (c >= '0' && c <= '9') || (letters && c >= 'A' && c <= 'Z');
    });
}

std::vector<std::string> sorted(const std::set<std::string>& values) {
    return {values.begin(), values.end()};
}

// Every match of `pattern` in `subject` replaced by `note`; false when the
// search hit a limit (the subject is then left as it was).
bool replace_all(std::string& subject, const std::string& pattern, std::string_view note,
                 const core::RegexLimits& limits) {
    const core::Regex regex(pattern, {}, limits);
    const auto found = regex.search_all_checked(subject);
    if (!found)
        return false;
    if (found->empty())
        return true;
    std::string out;
    out.reserve(subject.size());
    std::size_t at = 0;
    for (const core::RegexMatch& m : *found) {
        out.append(subject, at, m.begin() - at);
        out += note;
        at = m.end();
    }
    out.append(subject, at);
    subject = std::move(out);
    return true;
}

// "</" with optional whitespace and "document" in any letter case becomes
// "< /document", so no page can close the question's document tag.
std::string defuse_closing_tag(std::string_view page) {
    const std::u32string cps = text::to_u32(page);
    static const std::u32string word = U"document";
    std::u32string out;
    out.reserve(cps.size());
    std::size_t i = 0;
    while (i < cps.size()) {
        if (cps[i] == U'<' && i + 1 < cps.size() && cps[i + 1] == U'/') {
            std::size_t j = i + 2;
            while (j < cps.size() && text::is_space(cps[j]))
                ++j;
            bool same = j + word.size() <= cps.size();
            for (std::size_t k = 0; same && k < word.size(); ++k) {
                const char32_t c = cps[j + k];
                same = c == word[k] || c == word[k] - U'a' + U'A';
            }
            if (same) {
                out += U"< /document";
                i = j + word.size();
                continue;
            }
        }
        out.push_back(cps[i]);
        ++i;
    }
    return text::from_u32(out);
}

std::string trim_end(std::string_view s) {
    std::u32string cps = text::to_u32(s);
    while (!cps.empty() && text::is_space(cps.back()))
        cps.pop_back();
    return text::from_u32(cps);
}

bool blank(std::string_view s) {
    for (char32_t c : text::to_u32(s)) {
        if (!text::is_space(c))
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> hide_bank_details(std::string_view given,
                                             const bank_text::Hidden* hidden,
                                             const core::RegexLimits& limits) {
    std::string out(given);
    if (!hidden || !*hidden)
        return out;
    // The finders read mended text; the patterns must see the same.
    if (!text::is_valid_utf8(out))
        out = text::make_valid_utf8(out);
    // Each note ends what stood before it, so a note can free a printing
    // that was joined to a digit or letter ("...13WE82..."): the passes are
    // made again until nothing more is replaced.
    for (;;) {
        const std::string before = out;
        // IBANs first: a UK IBAN holds a sort code and an account number that
        // would otherwise be cut out of it piecemeal.
        for (const std::string& iban : sorted(hidden->ibans)) {
            if (!shaped(iban, 15, 34, true))
                continue;
            std::string pattern;
            try {
                pattern = bank_text::iban_pattern(iban);
            } catch (const std::invalid_argument&) {
                continue;  // not of an IBAN's shape
            }
            if (!replace_all(out, pattern, IBAN_NOTE, limits))
                return std::nullopt;
        }
        for (const std::string& account : sorted(hidden->account_numbers)) {
            if (!shaped(account, 8, 8, false))
                continue;
            for (const std::string& pattern : bank_text::account_number_patterns(account)) {
                if (!replace_all(out, pattern, ACCOUNT_NOTE, limits))
                    return std::nullopt;
            }
        }
        for (const std::string& sort_code : sorted(hidden->sort_codes)) {
            if (!shaped(sort_code, 6, 6, false))
                continue;
            if (!replace_all(out, bank_text::sort_code_pattern(sort_code), SORT_CODE_NOTE, limits))
                return std::nullopt;
        }
        if (out == before)
            break;
    }
    return out;
}

std::optional<std::string> document_text(const parser::ParsedDocument& document,
                                         const bank_text::Hidden* hidden) {
    std::string out;
    for (const parser::ParsedPage& page : document.pages) {
        const std::string page_text = text::make_valid_utf8(page.text);
        if (blank(page_text))
            continue;
        std::optional<std::string> shown = hide_bank_details(trim_end(page_text), hidden);
        if (!shown)
            return std::nullopt;
        if (!out.empty())
            out += "\n\n";
        out += "[Page " + std::to_string(page.number) + "]\n" + defuse_closing_tag(*shown);
    }
    return out;
}

}  // namespace corvane::extractor
