#include "quilden/wording.hpp"

#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "quilden/banking.hpp"

namespace corvane::quilden {

namespace {

namespace text = core::text;

constexpr std::string_view ELLIPSIS = "\u2026";

// Our own patterns, linear in the text: limits high enough that a long
// document never ends a scan early (a missed phrase would read as none).
constexpr core::RegexLimits WORDING_LIMITS{100'000'000, 10'000, 200'000};

// The patterns are written with shorthands: a space stands for one or
// more whitespace characters (line breaks included), "`" for exactly one,
// "~" for exactly one whitespace character or hyphen, and "%" for any
// whitespace or none.
// Each begins at a word boundary; `bounded` also ends it at one.
std::string expand(std::string_view words, bool bounded) {
    const std::string space = fmt::format("[{}]", text::WHITESPACE_CHARS);
    std::string out = "(?<![\\p{L}\\p{N}_])(?:";
    for (char c : words) {
        if (c == ' ') {
            out += space + "+";
        } else if (c == '~') {
            out += fmt::format("[{}\\-]", text::WHITESPACE_CHARS);
        } else if (c == '`') {
            out += space;
        } else if (c == '%') {
            out += space + "*";
        } else {
            out += c;
        }
    }
    out += ")";
    if (bounded)
        out += "(?![\\p{L}\\p{N}_])";
    return out;
}

struct Words {
    std::string_view words;
    bool bounded;
};

std::vector<core::Regex> compile(std::initializer_list<Words> list) {
    std::vector<core::Regex> out;
    for (const auto& w : list) {
        out.emplace_back(expand(w.words, w.bounded), core::RegexOptions{.caseless = true},
                         WORDING_LIMITS);
    }
    return out;
}

constexpr bool RUNS_ON = false;
constexpr bool ENDS = true;

#define DETAILS "(?:bank|banking|account|payment|remittance) (?:details|information|info)"

const std::vector<core::Regex>& change_patterns() {
    static const std::vector<core::Regex> patterns = compile({
        {DETAILS " (?:have|has) (?:(?:now|recently) )?(?:changed|been (?:changed|updated|amended))",
         RUNS_ON},
        {"change (?:of|in|to) (?:our )?" DETAILS, RUNS_ON},
        {"(?:new|updated|amended|revised) (?:bank|banking|account|payment|remittance) "
         "(?:details|information|account)",
         ENDS},
        {"(?:changed|moved|switched) (?:our )?(?:bank|banks|banking provider|bank account)", ENDS},
        {"new (?:sort code|account number|iban)", ENDS},
        {"update (?:your|our) (?:records|system|payee|supplier details)(?![\\p{L}\\p{N}_])"
         "[^.\\n]{0,80}?(?<![\\p{L}\\p{N}_])(?:bank|account|payment)",
         RUNS_ON},
        {"(?:old|previous|former) (?:bank )?account (?:is )?(?:no longer|closed|not in use)",
         RUNS_ON},
        {"(?:pay|payment|payments) (?:(?:should|must) )?(?:now )?(?:be )?(?:made|sent|paid) "
         "(?:to|into) (?:(?:our|the) )?new account",
         ENDS},
    });
    return patterns;
}

#undef DETAILS

const std::vector<core::Regex>& pressure_patterns() {
    static const std::vector<core::Regex> patterns = compile({
        {"(?:pay|payment) (?:today|immediately|urgently|now|straight away|right away)", ENDS},
        {"(?:urgent|urgently) (?:payment|transfer|settlement)", ENDS},
        {"as a matter of urgency|without delay", ENDS},
        {"within (?:the next )?(?:24|48|twenty~four|forty~eight) hours", ENDS},
        {"same~day (?:payment|transfer)", ENDS},
        {"(?:before|by) (?:the )?end of (?:the )?(?:day|today)", ENDS},
    });
    return patterns;
}

const core::Regex& payment_subject() {
    static const std::vector<core::Regex> pattern = compile({
        {"bank|banking|sort%code|account details|account number|iban|bacs|payment|payments|pay|"
         "remittance|invoice|invoices|overdue|statement of account",
         ENDS},
    });
    return pattern.front();
}

const std::vector<core::Regex>& unread_patterns() {
    static const std::vector<core::Regex> patterns = compile({
        {"(?:sort|sort%code|s/c)(?![\\p{L}\\p{N}_])[^\\p{L}\\p{N}_]{0,3}\\p{Nd}", RUNS_ON},
        {"iban(?![\\p{L}\\p{N}_])[^\\p{L}\\p{N}_]{0,3}[a-z]{2}`?\\p{Nd}", RUNS_ON},
    });
    return patterns;
}

const std::vector<core::Regex>& paid_otherwise_patterns() {
    static const std::vector<core::Regex> patterns = compile({
        {"(?:collected|taken|paid) by direct debit", ENDS},
        {"paid (?:in full )?by (?:(?:credit|debit) )?card", ENDS},
        {"credit note", ENDS},
        {"remittance advice", ENDS},
        {"no payment (?:is )?(?:required|due|needed)", ENDS},
    });
    return patterns;
}

const core::Regex& negation() {
    static const core::Regex re(
        "(?<![\\p{L}\\p{N}_])(?:not|never|no|nor)(?![\\p{L}\\p{N}_])|"
        "n't(?![\\p{L}\\p{N}_])",
        core::RegexOptions{.caseless = true}, WORDING_LIMITS);
    return re;
}

// A digit and five or more further digits, each perhaps after one
// whitespace character or hyphen.
const core::Regex& long_digits() {
    static const core::Regex re(
        fmt::format("\\p{{Nd}}(?:[{}\\-]?\\p{{Nd}}){{5,}}", text::WHITESPACE_CHARS), {},
        WORDING_LIMITS);
    return re;
}

// A run of non-whitespace holding two digits or more, else a digit and two
// or more further digits, each perhaps after up to three whitespace
// characters, hyphens, full stops or solidi.
const core::Regex& numbered_words() {
    static const core::Regex re(
        fmt::format(
            "[^{0}]*\\p{{Nd}}[^{0}]*\\p{{Nd}}[^{0}]*|\\p{{Nd}}(?:[{0}\\-./]{{0,3}}\\p{{Nd}}){{2,}}",
            text::WHITESPACE_CHARS),
        {}, WORDING_LIMITS);
    return re;
}

enum class Hiding { long_digits, numbered_words };

std::string hide(std::string_view sentence, Hiding hiding) {
    const core::Regex& re = hiding == Hiding::long_digits ? long_digits() : numbered_words();
    std::string out;
    std::size_t at = 0;
    for (const auto& m : re.search_all(sentence)) {
        out.append(sentence.substr(at, m.begin() - at));
        out += ELLIPSIS;
        at = m.end();
    }
    out.append(sentence.substr(at));
    return out;
}

// Byte offset `count` code points before byte offset `at` (or 0).
std::size_t code_points_before(std::string_view s, std::size_t at, std::size_t count) {
    while (at > 0 && count > 0) {
        --at;
        while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
            --at;
        --count;
    }
    return at;
}

bool negated(std::string_view s, std::size_t match_begin) {
    const std::size_t from = code_points_before(s, match_begin, NEGATION_REACH);
    // Searched as a text of its own: a word cut at the window's start
    // counts as a whole word.
    return negation().contains(s.substr(from, match_begin - from));
}

std::string sentence_around(std::string_view s, const core::RegexMatch& m, Hiding hiding) {
    const std::size_t stop = s.substr(0, m.begin()).find_last_of(".\n");
    const std::size_t begin = stop == std::string_view::npos ? 0 : stop + 1;
    const std::size_t next = s.find_first_of(".\n", m.end());
    const std::size_t end = next == std::string_view::npos ? s.size() : next + 1;
    std::string sentence = text::collapse_whitespace(s.substr(begin, end - begin));
    if (text::length(sentence) > SENTENCE_LIMIT) {
        sentence =
            std::string(ELLIPSIS) + text::collapse_whitespace(m.str()) + std::string(ELLIPSIS);
    }
    return hide(sentence, hiding);
}

// The first match that counts: pattern order before position.
std::optional<core::RegexMatch> first_counting(std::string_view s,
                                               const std::vector<core::Regex>& patterns) {
    for (const auto& re : patterns) {
        for (auto& m : re.search_all(s)) {
            if (!negated(s, m.begin()))
                return std::move(m);
        }
    }
    return std::nullopt;
}

std::string valid(std::string_view s) {
    return text::is_valid_utf8(s) ? std::string(s) : text::make_valid_utf8(s);
}

std::optional<std::string> finding(std::string_view given, const std::vector<core::Regex>& patterns,
                                   Hiding hiding) {
    const std::string s = valid(given);
    auto m = first_counting(s, patterns);
    if (!m)
        return std::nullopt;
    return sentence_around(s, *m, hiding);
}

}  // namespace

bool about_payment(std::string_view subject) {
    return payment_subject().contains(valid(subject));
}

std::optional<std::string> change_request(std::string_view text) {
    return finding(text, change_patterns(), Hiding::long_digits);
}

std::optional<std::string> pressure(std::string_view text) {
    return finding(text, pressure_patterns(), Hiding::long_digits);
}

std::optional<std::string> unread(std::string_view text) {
    const std::string s = valid(text);
    if (first_counting(s, paid_otherwise_patterns()))
        return std::nullopt;
    auto m = first_counting(s, unread_patterns());
    if (!m)
        return std::nullopt;
    return sentence_around(s, *m, Hiding::numbered_words);
}

}  // namespace corvane::quilden
