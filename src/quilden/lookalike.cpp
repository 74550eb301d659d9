/*
 * Decides whether a domain is dressed up as one of a known set, and says how. Both sides go
 * through the same steps: plain_domain() tidies and decodes the text, split_domain() finds the
 * name label and the ending, and fill() derives the comparison forms from the name. lookalike()
 * first lets through a domain that belongs to a known organisation, then puts the known ones to
 * imitation() in order and stops at the first hit. The ICU checker inside skeleton() is the one
 * object kept between calls.
 */
#include "quilden/lookalike.hpp"

#include <idn2.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/text.hpp"

namespace corvane::quilden {

namespace {

using core::text::from_u32;
using core::text::to_u32;

struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};

struct SpoofClose {
    void operator()(USpoofChecker* p) const { uspoof_close(p); }
};

// Letters of other alphabets read as Latin ones. Ɑ (U+0251) and Armenian
// о (U+0585) are missing from the usual lists; the skeleton test below
// catches those and many more.
constexpr std::pair<char32_t, char32_t> LOOK_ALIKE_LETTERS[] = {
    {U'\u0430', U'a'}, {U'\u0435', U'e'}, {U'\u043E', U'o'}, {U'\u0440', U'p'}, {U'\u0441', U'c'},
    {U'\u0443', U'y'}, {U'\u0445', U'x'}, {U'\u0456', U'i'}, {U'\u0458', U'j'}, {U'\u0455', U's'},
    {U'\u0501', U'd'}, {U'\u051B', U'q'}, {U'\u051D', U'w'}, {U'\u04BB', U'h'}, {U'\u04CF', U'l'},
    {U'\u0261', U'g'}, {U'\u03BF', U'o'}, {U'\u03B1', U'a'}, {U'\u03C1', U'p'}, {U'\u03B9', U'i'},
    {U'\u03BD', U'v'}, {U'\u0131', U'i'}, {U'\u0269', U'i'},
};

// Applied to both sides of a comparison, so a real name may change too: "modern" becomes "modem".
// The result is for comparing, not for showing.
constexpr std::pair<std::u32string_view, std::u32string_view> READ_ALIKE_PAIRS[] = {
    {U"rn", U"m"}, {U"vv", U"w"}, {U"0", U"o"}, {U"1", U"l"}};

// Works left to right and does not look again at what it has put in: "vvv" with "vv" -> "w" gives
// "wv". `from` must not be empty, or the loop would match without moving on.
std::u32string replace_all(std::u32string text, std::u32string_view from, std::u32string_view to) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The prefix test is case-sensitive, so the label must already be lower case; plain_domain() sees
// to that. A label that cannot be decoded comes back unchanged rather than being lost.
std::string decode_label(const std::string& label) {
    if (!label.starts_with("xn--")) {
        return label;
    }
    char* out = nullptr;
    if (idn2_to_unicode_8z8z(label.c_str(), &out, 0) != IDN2_OK || out == nullptr) {
        idn2_free(out);
        return label;
    }
    std::unique_ptr<char, Idn2Free> owned(out);
    std::string decoded(owned.get());
    if (decoded.empty() || !core::text::is_valid_utf8(decoded)) {
        return label;
    }
    return decoded;
}

// Empty labels are dropped, so "acme..com" splits like "acme.com".
std::vector<std::string> labels_of(std::string_view plain) {
    std::vector<std::string> labels;
    for (auto& piece : core::text::split(plain, '.')) {
        if (!piece.empty()) {
            labels.push_back(std::move(piece));
        }
    }
    return labels;
}

// `ending` is empty for a domain of one label; both are empty when there are no labels.
struct Split {
    std::string name;
    std::string ending;
};

// Labels in front of the name are ignored: "mail.acme.co.uk" gives "acme" and "co.uk",
// "mail.acme.com" gives "acme" and "com". A two-part ending counts only with a label before it, so
// a bare "co.uk" splits into "co" and "uk".
Split split_domain(std::string_view plain) {
    const auto labels = labels_of(plain);
    const std::size_t n = labels.size();
    if (n >= 3) {
        const std::string two = labels[n - 2] + "." + labels[n - 1];
        if (std::find(TWO_PART_ENDINGS.begin(), TWO_PART_ENDINGS.end(), two) !=
            TWO_PART_ENDINGS.end()) {
            return {labels[n - 3], two};
        }
    }
    if (n >= 2) {
        return {labels[n - 2], labels[n - 1]};
    }
    if (n == 1) {
        return {labels[0], {}};
    }
    return {};
}

std::string organisation_of_plain(std::string_view plain) {
    const Split s = split_domain(plain);
    return s.ending.empty() ? s.name : s.name + "." + s.ending;
}

// True only for a domain strictly below `parent`. The full stop is checked so that "notacme.com"
// is not under "acme.com"; the size test comes first because it keeps that index in range.
bool under(std::string_view domain, std::string_view parent) {
    return domain.size() > parent.size() && domain.ends_with(parent) &&
           domain[domain.size() - parent.size() - 1] == '.';
}

// The UTS #39 skeleton, or none when ICU cannot give one.
std::optional<std::string> skeleton(const std::string& text) {
    // Opened once, on the first call; C++ makes this initialisation safe between threads. If
    // opening fails the null is kept, and every later call returns none.
    static const std::unique_ptr<USpoofChecker, SpoofClose> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofClose> c(uspoof_open(&status));
        return U_SUCCESS(status) ? std::move(c) : nullptr;
    }();
    if (!checker) {
        return std::nullopt;
    }
    // A first guess at the room needed: a 4-byte name gets 32 bytes. If that is too little, ICU
    // reports the length it needs and the call is made once more with that size.
    std::string out(text.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        uspoof_getSkeletonUTF8(checker.get(), 0, text.data(), static_cast<int32_t>(text.size()),
                               out.data(), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        // ICU functions return at once when handed a failed status, so it must be reset before the
        // second call.
        status = U_ZERO_ERROR;
        length =
            uspoof_getSkeletonUTF8(checker.get(), 0, text.data(), static_cast<int32_t>(text.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &status);
    }
    if (U_FAILURE(status) || length < 0) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Takes `shorter` off the front or the back of `longer` and returns what is left if it is a listed
// word. Given flat forms, "acme-1td" arrives as "acmeltd" and against "acme" yields "ltd". The
// size test rules out equal lengths and keeps the subtractions below from wrapping.
std::optional<std::string> added_word(const std::string& longer, const std::string& shorter) {
    const std::u32string l = to_u32(longer);
    const std::u32string s = to_u32(shorter);
    if (s.size() < 2 || l.size() <= s.size()) {
        return std::nullopt;
    }
    const auto listed = [](const std::u32string& word) -> std::optional<std::string> {
        const std::string w = from_u32(word);
        if (std::find(ADDED_WORDS.begin(), ADDED_WORDS.end(), w) != ADDED_WORDS.end()) {
            return w;
        }
        return std::nullopt;
    };
    if (l.compare(0, s.size(), s) == 0) {
        if (auto w = listed(l.substr(s.size()))) {
            return w;
        }
    }
    if (l.compare(l.size() - s.size(), s.size(), s) == 0) {
        if (auto w = listed(l.substr(0, l.size() - s.size()))) {
            return w;
        }
    }
    return std::nullopt;
}

// A domain's forms, worked out the same way for the one being checked.
using Forms = KnownDomains::Known;

// The look forms and skeleton are worked out before `s.name` is moved away, so the moves must stay
// last. The skeleton is taken from the name itself, not from its look form.
void fill(Forms& f, std::string plain) {
    Split s = split_domain(plain);
    f.organisation = s.ending.empty() ? s.name : s.name + "." + s.ending;
    f.look = look_form(s.name);
    f.flat = f.look;
    std::erase(f.flat, '-');
    f.skeleton = s.name.empty() ? std::nullopt : skeleton(s.name);
    f.name = std::move(s.name);
    f.ending = std::move(s.ending);
    f.plain = std::move(plain);
}

// Tests run from the most telling to the least, and the first that fits supplies the wording.
// Expects lookalike() to have ruled out a shared organisation already.
std::optional<std::string> imitation(const Forms& mine, const Forms& theirs) {
    const std::string& domain = mine.plain;
    const std::string& known = theirs.plain;
    // Catches "acme.com.example.net", and through the second test "mail.acme.com.example.net"; the
    // organisation named in the answer is then "example.net".
    if (domain.starts_with(known + ".") || domain.find("." + known + ".") != std::string::npos) {
        return "the whole of it placed in front of " + mine.organisation +
               ", which is someone else's";
    }
    if (mine.name.empty() || theirs.name.empty()) {
        return std::nullopt;
    }
    // Two missing skeletons would compare equal, so `mine.skeleton` must be present before the two
    // are compared.
    const bool alike =
        mine.look == theirs.look || (mine.skeleton && mine.skeleton == theirs.skeleton);
    if (alike) {
        // The names read the same but are spelt differently, as "acrne" and "acme" are; the ending
        // does not matter here.
        if (mine.name != theirs.name) {
            return std::string("letters that look the same have been swapped in");
        }
        if (mine.ending != theirs.ending) {
            return "the same name, but ending ." + mine.ending + " rather than ." + theirs.ending;
        }
    }
    const bool same_ending = mine.ending == theirs.ending;
    if (mine.flat == theirs.flat && same_ending) {
        return std::string("a hyphen added or taken away");
    }
    // An added word counts at any ending: "acme-pay.net" is caught against "acme.com". The tests
    // after this one need the same ending.
    if (auto word = added_word(mine.flat, theirs.flat)) {
        return "the word \"" + *word + "\" added";
    }
    if (!same_ending) {
        return std::nullopt;
    }
    if (auto word = added_word(theirs.flat, mine.flat)) {
        return "the word \"" + *word + "\" taken away";
    }
    // The known name's length sets the threshold, since unrelated short names often differ by a
    // letter. "acme" (4) is never matched by distance, "smith" (5) is at distance 1, and distance
    // 2 needs 10 characters.
    const std::size_t length = core::text::length(theirs.flat);
    const std::size_t d = distance(mine.flat, theirs.flat);
    if (d == 1 && length >= ONE_LETTER_FROM) {
        return std::string("one letter different");
    }
    if (d == 2 && length >= TWO_LETTERS_FROM) {
        return std::string("two letters different");
    }
    return std::nullopt;
}

}  // namespace

std::string plain_domain(std::string_view domain) {
    std::string text = core::text::trim(domain);
    // Text that is empty or all full stops has no such position and gives an empty result. Past
    // this check find_last_not_of() must succeed: ".acme.com." keeps 8 characters from index 1.
    const auto first = text.find_first_not_of('.');
    if (first == std::string::npos) {
        return {};
    }
    text = text.substr(first, text.find_last_not_of('.') - first + 1);
    text = core::text::to_lower(text);
    std::string out;
    bool first_label = true;
    for (const auto& label : core::text::split(text, '.')) {
        if (!first_label) {
            out += '.';
        }
        first_label = false;
        out += decode_label(label);
    }
    return out;
}

std::string organisation(std::string_view domain) {
    return organisation_of_plain(plain_domain(domain));
}

// The pairs are replaced last, so they also see what NFKD and the dropping of marks produce: a
// full-width zero becomes "0" and then "o". "c0rnet" goes to "c0met" and then "comet".
std::string look_form(std::string_view name) {
    std::u32string text = to_u32(name);
    for (char32_t& c : text) {
        for (const auto& [other, latin] : LOOK_ALIKE_LETTERS) {
            if (c == other) {
                c = latin;
                break;
            }
        }
    }
    std::u32string bare;
    for (char32_t c : to_u32(core::text::nfkd(from_u32(text)))) {
        const auto category = U_GET_GC_MASK(static_cast<UChar32>(c));
        if ((category & U_GC_M_MASK) == 0) {
            bare += c;
        }
    }
    for (const auto& [from, to] : READ_ALIKE_PAIRS) {
        bare = replace_all(std::move(bare), from, to);
    }
    return from_u32(bare);
}

// Hyphens go only after the pairs have been read, so "r-n" gives "rn", not "m". fill() builds its
// flat form by the same steps; keep the two alike.
std::string flat_form(std::string_view name) {
    std::string look = look_form(name);
    std::erase(look, '-');
    return look;
}

std::size_t distance(std::string_view a, std::string_view b) {
    const std::u32string x = to_u32(a);
    const std::u32string y = to_u32(b);
    const std::size_t n = x.size();
    const std::size_t m = y.size();
    // Such a difference already needs at least three edits, more than imitation() acts on, so the
    // table is not built. The larger size is put first because the subtraction is unsigned.
    if ((n > m ? n - m : m - n) > 2) {
        return 3;
    }
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbouring letters swapped count as one edit: "amce" is at distance 1 from
            // "acme", not 2.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

KnownDomains::KnownDomains(const std::vector<std::string>& domains) {
    std::vector<std::string> plain;
    for (const auto& d : domains) {
        std::string p = plain_domain(d);
        if (!p.empty()) {
            plain.push_back(std::move(p));
        }
    }
    // std::unique removes only neighbouring repeats, so the sort must come first. It also fixes
    // which known domain is reported when several would match.
    std::sort(plain.begin(), plain.end());
    plain.erase(std::unique(plain.begin(), plain.end()), plain.end());
    m_domains.reserve(plain.size());
    for (auto& p : plain) {
        Known k;
        fill(k, std::move(p));
        m_domains.push_back(std::move(k));
    }
}

// Prepares the whole list again on each call; for many domains, build one KnownDomains and use the
// other overload.
std::optional<Lookalike> lookalike(std::string_view domain, const std::vector<std::string>& known) {
    return lookalike(domain, KnownDomains(known));
}

std::optional<Lookalike> lookalike(std::string_view domain, const KnownDomains& known) {
    std::string plain = plain_domain(domain);
    if (plain.empty() || known.empty()) {
        return std::nullopt;
    }
    Forms mine;
    fill(mine, std::move(plain));
    // All known domains are checked for kinship before any is checked for imitation. With
    // "acme.com" and "acme.co.uk" both known, "mail.acme.co.uk" would otherwise be reported as
    // "acme.com" at another ending.
    for (const auto& k : known.domains()) {
        if (mine.plain == k.plain || under(mine.plain, k.plain) ||
            mine.organisation == k.organisation) {
            return std::nullopt;
        }
    }
    for (const auto& k : known.domains()) {
        if (auto how = imitation(mine, k)) {
            return Lookalike{mine.plain, k.plain, std::move(*how)};
        }
    }
    return std::nullopt;
}

}  // namespace corvane::quilden
