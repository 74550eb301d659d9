/*
 * Looks for one field's value in a parsed document and returns it with a confidence and where it
 * was read. evaluate picks the search by the rule's kind: a keyword rule turns each keyword into a
 * cached regex, runs it over a page's joined lines, maps a match back to words and phrases, then
 * tries the texts beside and below it; a regex rule searches the raw page text; a position rule
 * gathers words by their centres. Whichever way a text is reached, it must pass normalise to
 * count. PageView fills its layout on demand, so its getters may be called in whatever order.
 */
#include "extractor/rules.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/mutex.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "extractor/values.hpp"

namespace corvane::extractor {
namespace text = core::text;

namespace {

bool is_letter_or_digit(char32_t c) {
    return text::is_letter(c) || text::is_decimal_digit(c);
}

// Spaces end a token but add none of their own, so a returned token has at least one character.
// keyword_pattern relies on that when it takes front() and back().
std::vector<std::string> tokens_of(std::string_view keyword) {
    std::vector<std::string> out;
    std::u32string current;
    for (char32_t c : text::to_u32(keyword)) {
        if (text::is_space(c)) {
            if (!current.empty())
                out.push_back(text::from_u32(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        out.push_back(text::from_u32(current));
    return out;
}

// A keyword's pattern over a page's line texts joined by "\n": the gaps
// between its tokens never reach past a line's end.
std::string keyword_pattern(std::string_view keyword) {
    const std::vector<std::string> tokens = tokens_of(keyword);
    // The empty pattern tells keyword_regex that there is nothing to look for; compiled as it is,
    // it would match at each position of the text.
    if (tokens.empty())
        return {};
    const std::u32string first = text::to_u32(tokens.front());
    const std::u32string last = text::to_u32(tokens.back());
    std::string pattern;
    // The neighbours tested are ASCII letters and digits in either case;
    // ignoring case inside the test would also count "K" (Kelvin) and "ſ".
    if (is_letter_or_digit(first.front()))
        pattern += "(?-i:(?<![A-Za-z0-9]))";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // The gap may be empty, so the keyword "Invoice No" also matches "InvoiceNo", "Invoice-No"
        // and "Invoice . No".
        if (i > 0)
            pattern += R"((?:[^\S\n]|[.\-])*)";
        pattern += core::regex_escape(tokens[i]);
    }
    // With this test "Total" does not match inside "Totals". A keyword ending in a sign gets no
    // test, so "Total:" still matches in "Total:12".
    if (is_letter_or_digit(last.back()))
        pattern += "(?-i:(?![A-Za-z0-9]))";
    return pattern;
}

// Made once per keyword for the life of the process; when the cache is
// full it starts again, since templates rarely hold that many keywords.
std::shared_ptr<const core::Regex> keyword_regex(const std::string& keyword) {
    static core::Mutex mutex;
    using Cache = std::unordered_map<std::string, std::shared_ptr<const core::Regex>>;
    static Cache cache GUARDED_BY(mutex);
    {
        // The lock ends with this block, so compiling a pattern does not hold up other threads.
        // Two threads may therefore compile the same keyword at once.
        core::MutexLock lock(mutex);
        if (auto it = cache.find(keyword); it != cache.end())
            return it->second;
    }
    const std::string pattern = keyword_pattern(keyword);
    if (pattern.empty())
        return nullptr;
    core::RegexOptions options;
    options.caseless = true;
    auto made = std::make_shared<const core::Regex>(pattern, options);
    core::MutexLock lock(mutex);
    // Clearing drops just the cache's share of each regex; a caller still searching with one keeps
    // it alive through its own shared_ptr.
    if (cache.size() >= KEYWORD_CACHE_SIZE)
        cache.clear();
    // emplace leaves an entry that is already there, so when another thread stored this keyword
    // first, its regex is returned and the one made here is dropped.
    return cache.emplace(keyword, std::move(made)).first->second;
}

// Takes the half-open range from `from` to `to`, so the start of one phrase can serve as the end
// of the one before.
std::string join_words(const std::vector<parser::Word>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty())
            out += ' ';
        out += words[i].text;
    }
    return out;
}

std::string page_how(std::string_view lead, int page) {
    return std::string(lead) + " on page " + std::to_string(page);
}

struct Value {
    std::string value;
    bool unsigned_amount = false;
};

// A value read from one candidate text: the whole text, or the first
// match of the rule's pattern (its first group when it has groups).
std::optional<Value> value_from(std::string_view candidate, std::string_view type,
                                std::string_view order, const core::Regex* pattern) {
    std::size_t begin = 0;
    std::size_t end = candidate.size();
    if (pattern) {
        const std::optional<core::RegexMatch> match = pattern->search(candidate);
        if (!match)
            return std::nullopt;
        // Group 0 is the whole match. When the pattern has groups and the first took no part in
        // the match, the candidate gives no value; there is no falling back to the whole match.
        const std::size_t group = pattern->group_count() > 0 ? 1 : 0;
        if (!match->matched(group))
            return std::nullopt;
        begin = match->groups[group].begin;
        end = match->groups[group].end;
    }
    std::optional<std::string> value = normalise(type, candidate.substr(begin, end - begin), order);
    if (!value)
        return std::nullopt;
    // The check gets the whole candidate with the span, not just the captured part, so a currency
    // sign the pattern left outside its group is still in view.
    const bool unsigned_amount = type == "money" && !signed_amount(candidate, begin, end);
    return Value{std::move(*value), unsigned_amount};
}

// One keyword match placed on its line, first as bytes, then as words, then as the phrase holding
// its last word. `last_word` is inclusive, while `match_end` and `phrase_end` are one past the
// end. It borrows the page, so it must not outlive the view.
struct Label {
    const PageView* page = nullptr;
    std::size_t line = 0;
    std::size_t match_begin = 0;  // bytes in the line's text
    std::size_t match_end = 0;
    std::vector<std::size_t> word_starts;  // bytes in the line's text
    std::size_t first_word = 0;
    std::size_t last_word = 0;
    std::size_t phrase_begin = 0;  // word indices of the last word's phrase
    std::size_t phrase_end = 0;
};

// Index of the last start at or before `byte`. With starts 0, 8 and 11, byte 9 gives 3 - 1 - 0 =
// 1, the second entry. `starts` must be ascending with its first entry at or before `byte`, or the
// subtraction wraps round. Used both for words in a line and for lines in a page.
std::size_t word_at(const std::vector<std::size_t>& starts, std::size_t byte) {
    const auto it = std::upper_bound(starts.begin(), starts.end(), byte);
    return static_cast<std::size_t>(it - starts.begin()) - 1;
}

Label make_label(const PageView& page, std::size_t line_index, std::size_t begin, std::size_t end) {
    const parser::Line& line = page.lines()[line_index];
    Label label;
    label.page = &page;
    label.line = line_index;
    label.match_begin = begin;
    label.match_end = end;
    std::size_t offset = 0;
    for (const parser::Word& word : line.words) {
        label.word_starts.push_back(offset);
        // The 1 is the single space between two words in the line's text. These offsets hold only
        // while a line's text is its words joined that way.
        offset += word.text.size() + 1;
    }
    label.first_word = word_at(label.word_starts, begin);
    // `end` is one past the match, so the last matched byte is end - 1. For "Invoice No 123" a
    // match of "Invoice No" covers bytes 0 to 10, and byte 9 lies in word 1.
    label.last_word = word_at(label.word_starts, end > begin ? end - 1 : begin);
    const std::vector<std::size_t>& phrases = page.phrase_starts(line_index);
    const auto it = std::upper_bound(phrases.begin(), phrases.end(), label.last_word);
    // Stepping back is valid because the first phrase start is 0, so upper_bound cannot return
    // begin().
    label.phrase_begin = *(it - 1);
    label.phrase_end = it == phrases.end() ? line.words.size() : *it;
    return label;
}

// Texts to the right of a label, nearest first, empty ones dropped.
std::vector<std::string> right_texts(const Label& label) {
    const parser::Line& line = label.page->lines()[label.line];
    const std::vector<parser::Word>& words = line.words;
    const parser::Word& last = words[label.last_word];
    std::vector<std::string> out;

    std::vector<std::string> parts;
    const std::size_t last_end = label.word_starts[label.last_word] + last.text.size();
    // The match can stop inside a word. For the word "Total:" and the keyword "Total", match_end
    // is 5 and last_end is 6, which leaves ":" as the first part.
    if (label.match_end < last_end)
        parts.push_back(line.text.substr(label.match_end, last_end - label.match_end));
    for (std::size_t i = label.phrase_begin; i < label.phrase_end; ++i) {
        // Compares places on the page, not indices, which keeps out the label's own earlier words
        // and whatever else stands left of its last word.
        if (words[i].x0 > last.x0)
            parts.push_back(words[i].text);
    }
    std::string own;
    for (const std::string& part : parts) {
        if (part.empty())
            continue;
        if (!own.empty())
            own += ' ';
        own += part;
    }
    out.push_back(std::move(own));

    const std::vector<std::size_t>& phrases = label.page->phrase_starts(label.line);
    // The left edge of the last word in the label's phrase. Phrases starting at or before it are
    // passed over below, the label's own among them, since its rest is already in `own`.
    const double edge = words[label.phrase_end - 1].x0;
    std::size_t taken = 0;
    for (std::size_t p = 0; p < phrases.size() && taken < RIGHT_REACH_PHRASES; ++p) {
        const std::size_t begin = phrases[p];
        const std::size_t end = p + 1 < phrases.size() ? phrases[p + 1] : words.size();
        if (words[begin].x0 <= edge)
            continue;
        out.push_back(join_words(words, begin, end));
        ++taken;
    }
    // Also removes the label's own rest when nothing followed the label in its phrase; index 0 is
    // then the first phrase to the right. At most four texts are returned: that rest and three
    // phrases.
    std::erase_if(out, [](const std::string& t) { return text::trim(t).empty(); });
    return out;
}

// Texts below a label, nearest line first, left to right within a line.
std::vector<std::string> below_texts(const Label& label) {
    const std::vector<parser::Line>& lines = label.page->lines();
    const parser::Line& own = lines[label.line];
    // The floor of 1 keeps some reach below a line whose height is zero or tiny.
    const double height = std::max(own.bottom - own.top, 1.0);
    const double slack = label.page->char_width() * BELOW_SLACK_CHARS;
    const double left = own.words[label.first_word].x0;
    const double right = own.words[label.last_word].x1;
    std::vector<std::string> out;
    for (std::size_t i = label.line + 1; i < lines.size(); ++i) {
        const parser::Line& line = lines[i];
        // A line from 100 to 112 is 12 high and reaches down to 112 + 3 * 12 = 148, so a line
        // whose top is at 148 still counts. The break relies on lines running down the page.
        if (line.top > own.bottom + BELOW_REACH_LINES * height)
            break;
        const std::vector<std::size_t>& phrases = label.page->phrase_starts(i);
        for (std::size_t p = 0; p < phrases.size(); ++p) {
            const std::size_t begin = phrases[p];
            const std::size_t end = p + 1 < phrases.size() ? phrases[p + 1] : line.words.size();
            // Keeps a phrase that overlaps the label's width, widened on both sides. With a
            // character width of 5 the slack is 10: for a label from 100 to 150, a phrase may
            // start as late as 160 or end as early as 90.
            if (line.words[begin].x0 <= right + slack && line.words[end - 1].x1 >= left - slack)
                out.push_back(join_words(line.words, begin, end));
        }
    }
    return out;
}

std::optional<Found> near_label(const Label& label, const std::string& keyword, const Rule& rule,
                                std::string_view type, std::string_view order,
                                const core::Regex* pattern) {
    const int page = label.page->page().number;
    const int line = static_cast<int>(label.line);
    const std::vector<std::string> right =
        rule.direction != "below" ? right_texts(label) : std::vector<std::string>{};
    if (rule.direction != "below") {
        const std::vector<std::string>& texts = right;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (std::optional<Value> value = value_from(texts[i], type, order, pattern)) {
                // The first two texts cost nothing, since the first may be just the label's
                // trailing ":". Index 2 gives 0.9 - 0.05 = 0.85 and index 3 gives 0.8.
                const double passed = i > 1 ? static_cast<double>(i - 1) : 0.0;
                return Found{std::move(value->value),
                             CONFIDENCE_RIGHT - CANDIDATE_STEP * passed,
                             page,
                             texts[i],
                             page_how("right of '" + keyword + "'", page),
                             line,
                             value->unsigned_amount};
            }
        }
    }
    if (rule.direction == "auto") {
        // A value on the label's own line printed with other dashes (an em
        // dash, a swung dash) is the label's value, unread: a value found
        // below would belong to the next label down.
        for (const std::string& text : right) {
            const std::string hyphened = text::dashes_as_hyphens(text);
            // Reached only when no text on the right gave a value. Just a text that the dash
            // change makes readable stops the search; other unread text lets it go on below.
            if (hyphened != text && value_from(hyphened, type, order, pattern))
                return std::nullopt;
        }
    }
    // Here each candidate passed over costs a step, from the very first: 0.85, 0.8, 0.75 and so
    // on. Phrases on one line count separately.
    if (rule.direction == "auto" || rule.direction == "below") {
        const std::vector<std::string> texts = below_texts(label);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (std::optional<Value> value = value_from(texts[i], type, order, pattern)) {
                return Found{std::move(value->value),
                             CONFIDENCE_BELOW - CANDIDATE_STEP * static_cast<double>(i),
                             page,
                             texts[i],
                             page_how("below '" + keyword + "'", page),
                             line,
                             value->unsigned_amount};
            }
        }
    }
    return std::nullopt;
}

// Every finding of one keyword over the pages the rule searches.
std::vector<Found> keyword_findings(const std::string& keyword, const Rule& rule,
                                    std::string_view type, std::string_view order,
                                    const std::vector<std::string>& exclude,
                                    const DocumentView& view) {
    std::vector<Found> out;
    const std::shared_ptr<const core::Regex> regex = keyword_regex(keyword);
    if (!regex)
        return out;
    // Held for the whole search because near_label gets a bare pointer to it.
    const std::shared_ptr<const core::Regex> pattern = rule.compiled();
    for (const PageView* page : view.pages_for(rule.page)) {
        const std::vector<parser::Line>& lines = page->lines();
        if (lines.empty())
            continue;
        // One search per page over its lines joined by "\n"; a match never
        // crosses a line's end.
        const std::string& joined = page->joined_lines();
        const std::vector<std::size_t>& line_starts = page->line_starts();
        for (const core::RegexMatch& match : regex->search_all(joined)) {
            if (match.end() == match.begin())
                continue;
            const std::size_t index = word_at(line_starts, match.begin());
            const std::size_t start = line_starts[index];
            const Label label =
                make_label(*page, index, match.begin() - start, match.end() - start);
            if (!exclude.empty()) {
                // Tests the whole phrase around the label's last word, not just the matched text,
                // so words beside the keyword can rule it out. Both sides are folded, and an
                // exclude phrase may match anywhere in it, even inside a word.
                const std::string phrase =
                    fold(join_words(lines[index].words, label.phrase_begin, label.phrase_end));
                if (std::any_of(exclude.begin(), exclude.end(), [&](const std::string& e) {
                        return phrase.find(e) != std::string::npos;
                    }))
                    continue;
            }
            if (std::optional<Found> found =
                    near_label(label, keyword, rule, type, order, pattern.get()))
                out.push_back(std::move(*found));
        }
    }
    return out;
}

std::vector<std::string> folded_exclude(const Rule& rule) {
    std::vector<std::string> out;
    for (const std::string& phrase : rule.exclude) {
        std::string folded = fold(phrase);
        // An empty phrase is found in any string, so keeping one would rule out every label.
        if (!folded.empty())
            out.push_back(std::move(folded));
    }
    return out;
}

std::size_t distinct_values(const std::vector<std::string>& values) {
    // Sorted as a copy because unique drops only neighbouring repeats, and the caller's order must
    // stay. "a", "b", "a" gives 2.
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

std::optional<Found> keyword_rule(const Rule& rule, std::string_view type, std::string_view order,
                                  const DocumentView& view) {
    const std::vector<std::string> exclude = folded_exclude(rule);
    // Keywords are tried in the rule's order and the first to give a result ends the search;
    // findings of different keywords are not compared with each other.
    for (const std::string& keyword : rule.keywords) {
        std::vector<Found> findings = keyword_findings(keyword, rule, type, order, exclude, view);
        if (findings.empty())
            continue;
        std::vector<std::string> values;
        for (const Found& found : findings)
            values.push_back(found.value);
        const bool disagree = distinct_values(values) > 1;
        // Under "only", a keyword whose findings differ is passed over, and the next keyword still
        // gets its turn. Findings that repeat one value are accepted.
        if (rule.occurrence == "only" && disagree)
            continue;
        // Findings come in page, line and match order, so the front is the earliest. Any
        // occurrence other than "last" takes it.
        Found chosen = rule.occurrence == "last" ? findings.back() : findings.front();
        // A first finding to the right of its label drops from 0.9 to 0.8 when another label gave
        // a different value.
        if (disagree)
            chosen.confidence -= DISAGREEMENT_PENALTY;
        return chosen;
    }
    return std::nullopt;
}

std::optional<Found> regex_rule(const Rule& rule, std::string_view type, std::string_view order,
                                const DocumentView& view) {
    const std::shared_ptr<const core::Regex> regex = rule.compiled();
    if (!regex)
        throw std::invalid_argument("a regex rule needs a pattern");
    const std::size_t groups = regex->group_count();
    const std::size_t group =
        rule.group ? static_cast<std::size_t>(*rule.group) : (groups > 0 ? 1 : 0);
    // Group 0, the whole match, may be asked for by number. A negative number or one beyond the
    // pattern's groups must end here, before groups[group] is read.
    if ((rule.group && *rule.group < 0) || group > groups)
        return std::nullopt;

    std::string_view searched = view.text();
    std::optional<int> fixed_page;
    if (rule.page) {
        const PageView* page = view.page(*rule.page);
        if (!page)
            return std::nullopt;
        searched = page->page().text;
        // Offsets into a single page's text mean nothing to the document's table of page starts,
        // so the page number is settled here instead.
        fixed_page = page->page().number;
    }
    struct Hit {
        Value value;
        std::string text;
        int page;
    };
    std::vector<Hit> hits;
    for (const core::RegexMatch& match : regex->search_all(searched)) {
        // A match whose group took no part, or captured nothing, is not a hit. Nor is one that
        // normalise refuses, so such matches affect neither the confidence nor the choice.
        if (!match.matched(group))
            continue;
        const core::RegexGroup& span = match.groups[group];
        if (span.end == span.begin)
            continue;
        const std::string_view captured = searched.substr(span.begin, span.end - span.begin);
        std::optional<std::string> value = normalise(type, captured, order);
        if (!value)
            continue;
        // Passes the whole searched text with the span, so the check can see what stands beside
        // the capture.
        const bool unsigned_amount =
            type == "money" && !signed_amount(searched, span.begin, span.end);
        // The page is that of the match's start, not the captured group's, which matters when a
        // pattern runs across a page break.
        hits.push_back(Hit{Value{std::move(*value), unsigned_amount}, std::string(captured),
                           fixed_page ? *fixed_page : view.page_number_at_byte(match.begin())});
    }
    if (hits.empty())
        return std::nullopt;
    std::vector<std::string> values;
    for (const Hit& hit : hits)
        values.push_back(hit.value.value);
    // Compared in stored form, so two spellings that normalise to the same value do not count as
    // varied.
    const bool varied = distinct_values(values) > 1;
    if (rule.occurrence == "only" && varied)
        return std::nullopt;
    const Hit& chosen = rule.occurrence == "last" ? hits.back() : hits.front();
    // One hit gives 0.9, several that agree 0.8, several that differ 0.65. Under "only" the last
    // case has already returned.
    const double confidence = hits.size() == 1 ? CONFIDENCE_PATTERN_ONE
                              : varied         ? CONFIDENCE_PATTERN_VARIED
                                               : CONFIDENCE_PATTERN_REPEATED;
    return Found{chosen.value.value,
                 confidence,
                 chosen.page,
                 chosen.text,
                 page_how("matched the pattern", chosen.page),
                 -1,
                 chosen.value.unsigned_amount};
}

std::optional<Found> position_rule(const Rule& rule, std::string_view type, std::string_view order,
                                   const DocumentView& view) {
    // A rule without a page reads the first one; a negative page counts from the end.
    const PageView* page = view.page(rule.page.value_or(1));
    if (!page || !rule.box)
        return std::nullopt;
    const auto [left, top, right, bottom] = *rule.box;
    std::vector<parser::Word> inside;
    for (const parser::Word& word : page->page().words) {
        // A word belongs to the box by its centre, so one that sticks out over an edge is kept as
        // long as its middle is inside or on the edge.
        const double mid_x = (word.x0 + word.x1) / 2;
        const double mid_y = (word.top + word.bottom) / 2;
        if (left <= mid_x && mid_x <= right && top <= mid_y && mid_y <= bottom)
            inside.push_back(word);
    }
    // Lines are grouped afresh from the words inside, so text outside the box cannot join them.
    // The empty check must come before resize(1), which would otherwise make up a blank line.
    std::vector<parser::Line> lines = parser::group_lines(inside);
    if (lines.empty())
        return std::nullopt;
    if (rule.first_line)
        lines.resize(1);
    std::string joined;
    for (const parser::Line& line : lines) {
        if (!joined.empty())
            joined += ' ';
        joined += line.text;
    }
    const std::shared_ptr<const core::Regex> pattern = rule.compiled();
    std::optional<Value> value = value_from(joined, type, order, pattern.get());
    if (!value)
        return std::nullopt;
    const int number = page->page().number;
    // Counted after the cut to the first line, so a `first_line` rule gets 0.85 even when the box
    // held more lines.
    return Found{std::move(value->value),
                 lines.size() == 1 ? CONFIDENCE_BOX : CONFIDENCE_BOX_SEVERAL_LINES,
                 number,
                 joined,
                 page_how("inside the box", number),
                 -1,
                 value->unsigned_amount};
}

}  // namespace

// The const getters fill mutable members without a lock. The value is not reset later, so the
// returned reference stays good as long as this PageView stays in place.
const std::vector<parser::Line>& PageView::lines() const {
    if (!m_lines)
        m_lines = parser::group_lines(m_page->words);
    return *m_lines;
}

double PageView::char_width() const {
    if (!m_char_width)
        m_char_width = parser::estimate_char_width(m_page->words);
    return *m_char_width;
}

const std::vector<std::size_t>& PageView::phrase_starts(std::size_t index) const {
    const std::vector<parser::Line>& all = lines();
    // Sized once to the number of lines, with empty slots filled one by one. As the lines do not
    // change, references to filled slots stay valid.
    if (m_phrase_starts.size() != all.size())
        m_phrase_starts.resize(all.size());
    std::optional<std::vector<std::size_t>>& slot = m_phrase_starts.at(index);
    if (!slot) {
        std::vector<std::size_t> starts;
        std::size_t at = 0;
        for (const std::vector<parser::Word>& phrase :
             parser::split_phrases(all[index].words, char_width())) {
            starts.push_back(at);
            // Phrase sizes add up to word indices: phrases of 2, 1 and 3 words start at 0, 2 and
            // 3. This needs split_phrases to keep the words in order and drop none.
            at += phrase.size();
        }
        // Keeps the first start at 0 even when there are no phrases, which make_label needs to
        // step back from upper_bound.
        if (starts.empty())
            starts.push_back(0);
        slot = std::move(starts);
    }
    return *slot;
}

void PageView::join() const {
    std::string joined;
    m_line_starts.clear();
    for (const parser::Line& line : lines()) {
        // Asks whether a line came before, not whether `joined` is empty, so an empty first line
        // still gets its "\n" and the starts stay distinct.
        if (!m_line_starts.empty())
            joined += '\n';
        m_line_starts.push_back(joined.size());
        joined += line.text;
    }
    m_joined = std::move(joined);
}

const std::string& PageView::joined_lines() const {
    if (!m_joined)
        join();
    return *m_joined;
}

const std::vector<std::size_t>& PageView::line_starts() const {
    // `m_joined` marks both results as ready, because join() fills the two together.
    if (!m_joined)
        join();
    return m_line_starts;
}

DocumentView::DocumentView(const parser::ParsedDocument& document) : m_document(&document) {
    m_pages.reserve(document.pages.size());
    std::size_t code_points = 0;
    for (const parser::ParsedPage& page : document.pages) {
        // Tests for an earlier page, not for text, so an empty first page is still followed by a
        // break and no two pages share a start.
        if (!m_pages.empty()) {
            m_text += PAGE_BREAK;
            // Bytes and code points agree here because the break is three ASCII characters.
            code_points += PAGE_BREAK.size();
        }
        m_pages.emplace_back(page);
        m_page_starts.push_back(code_points);
        // Both tables are needed because the offsets drift apart: if page one is "£5", 2 code
        // points in 3 bytes, page two starts at code point 5 but byte 6.
        m_page_byte_starts.push_back(m_text.size());
        m_text += page.text;
        code_points += text::length(page.text);
    }
}

const PageView* DocumentView::page(int64_t number) const {
    const auto count = static_cast<int64_t>(m_pages.size());
    if (number > 0 && number <= count)
        return &m_pages[static_cast<std::size_t>(number - 1)];
    // With 3 pages, -1 gives index 2 and -3 gives index 0.
    if (number < 0 && -number <= count)
        return &m_pages[static_cast<std::size_t>(count + number)];
    return nullptr;
}

std::vector<const PageView*> DocumentView::pages_for(std::optional<int64_t> number) const {
    std::vector<const PageView*> out;
    if (!number) {
        for (const PageView& page : m_pages)
            out.push_back(&page);
    } else if (const PageView* page = this->page(*number)) {
        out.push_back(page);
    }
    return out;
}

int DocumentView::page_number_at(std::size_t offset) const {
    // With page starts 0 and 5, offset 4 gives 1 and offset 5 gives 2. An offset past the end of
    // the text gives the last page.
    return static_cast<int>(std::upper_bound(m_page_starts.begin(), m_page_starts.end(), offset) -
                            m_page_starts.begin());
}

int DocumentView::page_number_at_byte(std::size_t byte_offset) const {
    return static_cast<int>(
        std::upper_bound(m_page_byte_starts.begin(), m_page_byte_starts.end(), byte_offset) -
        m_page_byte_starts.begin());
}

std::optional<Found> evaluate(const Rule& rule, const FieldSpec& spec, const DocumentView& view,
                              std::string_view date_order) {
    if (rule.kind == "keyword")
        return keyword_rule(rule, spec.type, date_order, view);
    if (rule.kind == "regex")
        return regex_rule(rule, spec.type, date_order, view);
    if (rule.kind == "position")
        return position_rule(rule, spec.type, date_order, view);
    // A kind not named above gives no finding, not an error.
    return std::nullopt;
}

std::optional<Found> evaluate(const Rule& rule, const FieldSpec& spec, const DocumentView& view) {
    return evaluate(rule, spec, view, spec.date_order.value_or("dmy"));
}

std::vector<Found> keyword_candidates(const Rule& rule, const FieldSpec& spec,
                                      const DocumentView& view) {
    const std::vector<std::string> exclude = folded_exclude(rule);
    // Kept in a named string because keyword_findings takes a view of it, which must stay valid
    // through the loop.
    const std::string order = spec.date_order.value_or("dmy");
    std::vector<Found> out;
    for (const std::string& keyword : rule.keywords) {
        std::vector<Found> findings =
            keyword_findings(keyword, rule, spec.type, order, exclude, view);
        std::move(findings.begin(), findings.end(), std::back_inserter(out));
    }
    return out;
}

}  // namespace corvane::extractor
