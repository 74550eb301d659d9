#pragma once
// The one regular-expression engine of the system: PCRE2 with UTF and UCP,
// with match, depth and heap limits on every match, so a pattern a person
// wrote can never hang a run. A match that hits a limit counts as no match
// and is logged once per pattern.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::core {

struct RegexOptions {
    bool caseless = false;
    bool multiline = false;
    bool dotall = false;
    bool extended = false;
};

// A pattern that does not compile. `what()` is PCRE2's message with the
// offset; callers word their own sentence from it.
class RegexCompileError : public std::runtime_error {
public:
    RegexCompileError(const std::string& message, std::size_t offset)
        : std::runtime_error(message), offset(offset) {}
    std::size_t offset;
};

// One capture: byte offsets into the subject, or none when the group did
// not take part.
struct RegexGroup {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool matched = false;
};

struct RegexMatch {
    std::vector<RegexGroup> groups;  // [0] is the whole match
    std::string_view subject;

    std::size_t begin() const { return groups.at(0).begin; }
    std::size_t end() const { return groups.at(0).end; }
    std::string str(std::size_t group = 0) const;
    bool matched(std::size_t group) const;
    // Named group, or none when absent or unmatched.
    std::optional<std::string> named(std::string_view name) const;

    const class Regex* regex = nullptr;  // the pattern that made it, for names
};

// Limits applied to every match. The defaults suit patterns a person wrote.
struct RegexLimits {
    uint32_t match_limit = 1'000'000;
    uint32_t depth_limit = 10'000;
    uint32_t heap_limit_kib = 20'000;
};

// A compiled pattern; immutable and safe to share between threads.
class Regex {
public:
    // Throws RegexCompileError.
    explicit Regex(std::string_view pattern, RegexOptions options = {}, RegexLimits limits = {});
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const;
    std::size_t group_count() const;
    // Names of the named groups, in group-number order.
    std::vector<std::string> group_names() const;
    // The number of a named group, or none.
    std::optional<std::size_t> group_number(std::string_view name) const;

    // First match at or after byte offset `start`. None also when a limit
    // was hit (logged once for this pattern).
    std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> search_all(std::string_view subject) const;
    // The same, or none when a limit was hit: for callers to whom a match
    // missed is worse than no answer (hiding bank details, say).
    std::optional<std::vector<RegexMatch>> search_all_checked(std::string_view subject) const;
    // Whole-subject match.
    bool full_match(std::string_view subject) const;
    bool contains(std::string_view subject) const { return search(subject).has_value(); }
    // True when the last match on this pattern hit a limit (for tests).
    bool limit_hit() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A compiled pattern from a small thread-safe cache keyed by pattern text
// and options. Throws RegexCompileError.
std::shared_ptr<const Regex> cached_regex(std::string_view pattern, RegexOptions options = {});

// The pattern text that matches `literal` exactly.
std::string regex_escape(std::string_view literal);

}  // namespace corvane::core
