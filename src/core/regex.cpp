#include "core/regex.hpp"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include <pcre2.h>

#include "core/logging.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"

namespace corvane::core {

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

std::string error_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0)
        return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_limit_error(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_NOMEMORY ||
           rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

}  // namespace

struct Regex::Impl {
    std::string pattern;
    CodePtr code;
    MatchContextPtr context;  // read-only after construction, so shared by threads
    std::size_t group_count = 0;
    std::vector<std::pair<std::string, std::size_t>> names;  // by group number
    bool crlf_newline = false;
    mutable std::atomic<bool> last_limit_hit{false};
    mutable std::atomic<bool> reported{false};
    mutable std::once_flag jit_compiled;

    enum class Outcome { match, no_match, limit };

    Outcome run(std::string_view subject, std::size_t start, uint32_t flags,
                pcre2_match_data* data) const {
        // Without the JIT, a subject that may hold invalid UTF-8 is scanned
        // from the start offset to its end on every call, which makes
        // repeated searches of a long text quadratic. Compiled at the first
        // match, since most patterns loaded (a template set read to be
        // counted or checked) never run; no match runs before it is done.
        // A pattern the JIT cannot take still runs in the interpreter.
        std::call_once(jit_compiled, [this] { pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE); });
        int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, flags, data, context.get());
        // The JIT's small machine stack is not a limit of the person's
        // pattern: the interpreter, with the depth and heap limits, decides.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
            rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, flags | PCRE2_NO_JIT, data, context.get());
        if (rc >= 0)
            return Outcome::match;
        if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL)
            return Outcome::no_match;
        if (is_limit_error(rc)) {
            last_limit_hit.store(true, std::memory_order_relaxed);
            if (!reported.exchange(true)) {
                logging::logger("core.regex")
                    .warning(
                        "The pattern {} gave up on a text of {} bytes ({}); it counts as "
                        "not matching.",
                        text::cut(pattern, 200), subject.size(), error_message(rc));
            }
            return Outcome::limit;
        }
        // Any other failure (a bad start offset, say) is a programming error
        // on our side, never the person's text.
        throw std::logic_error("pcre2_match: " + error_message(rc));
    }

    RegexMatch make_match(std::string_view subject, pcre2_match_data* data,
                          const Regex* owner) const {
        RegexMatch m;
        m.subject = subject;
        m.regex = owner;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        const uint32_t pairs = pcre2_get_ovector_count(data);
        m.groups.resize(group_count + 1);
        for (std::size_t g = 0; g <= group_count && g < pairs; ++g) {
            const PCRE2_SIZE b = ov[2 * g];
            const PCRE2_SIZE e = ov[2 * g + 1];
            if (b == PCRE2_UNSET)
                continue;
            // \K inside a lookahead can put the start after the end; keep
            // the capture well-formed for callers.
            m.groups[g] = RegexGroup{b, e < b ? b : e, true};
        }
        return m;
    }

    // One code point forward from `pos` (a CRLF pair counts as one when
    // the pattern's newline convention includes it).
    std::size_t advance(std::string_view subject, std::size_t pos) const {
        if (crlf_newline && pos + 1 < subject.size() && subject[pos] == '\r' &&
            subject[pos + 1] == '\n')
            return pos + 2;
        ++pos;
        while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80)
            ++pos;
        return pos;
    }
};

Regex::Regex(std::string_view pattern, RegexOptions options, RegexLimits limits)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->pattern = std::string(pattern);
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.caseless)
        flags |= PCRE2_CASELESS;
    if (options.multiline)
        flags |= PCRE2_MULTILINE;
    if (options.dotall)
        flags |= PCRE2_DOTALL;
    if (options.extended)
        flags |= PCRE2_EXTENDED;
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_impl->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     flags, &error, &offset, nullptr));
    if (!m_impl->code)
        throw RegexCompileError(error_message(error) + " at offset " + std::to_string(offset),
                                offset);

    m_impl->context.reset(pcre2_match_context_create(nullptr));
    if (!m_impl->context)
        throw std::bad_alloc();
    pcre2_set_match_limit(m_impl->context.get(), limits.match_limit);
    pcre2_set_depth_limit(m_impl->context.get(), limits.depth_limit);
    pcre2_set_heap_limit(m_impl->context.get(), limits.heap_limit_kib);

    uint32_t captures = 0;
    pcre2_pattern_info(m_impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    m_impl->group_count = captures;

    uint32_t newline = 0;
    pcre2_pattern_info(m_impl->code.get(), PCRE2_INFO_NEWLINE, &newline);
    m_impl->crlf_newline = newline == PCRE2_NEWLINE_ANY || newline == PCRE2_NEWLINE_CRLF ||
                           newline == PCRE2_NEWLINE_ANYCRLF;

    uint32_t name_count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(m_impl->code.get(), PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(m_impl->code.get(), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(m_impl->code.get(), PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; i < name_count; ++i) {
        const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        m_impl->names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
    }
    std::sort(m_impl->names.begin(), m_impl->names.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const {
    return m_impl->pattern;
}
std::size_t Regex::group_count() const {
    return m_impl->group_count;
}

std::vector<std::string> Regex::group_names() const {
    std::vector<std::string> out;
    out.reserve(m_impl->names.size());
    for (const auto& [name, number] : m_impl->names)
        out.push_back(name);
    return out;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    for (const auto& [n, number] : m_impl->names)
        if (n == name)
            return number;
    return std::nullopt;
}

bool Regex::limit_hit() const {
    return m_impl->last_limit_hit.load(std::memory_order_relaxed);
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
    if (start > subject.size())
        return std::nullopt;
    MatchDataPtr data(pcre2_match_data_create_from_pattern(m_impl->code.get(), nullptr));
    if (!data)
        throw std::bad_alloc();
    m_impl->last_limit_hit.store(false, std::memory_order_relaxed);
    if (m_impl->run(subject, start, 0, data.get()) != Impl::Outcome::match)
        return std::nullopt;
    return m_impl->make_match(subject, data.get(), this);
}

std::optional<std::vector<RegexMatch>> Regex::search_all_checked(std::string_view subject) const {
    std::vector<RegexMatch> out;
    MatchDataPtr data(pcre2_match_data_create_from_pattern(m_impl->code.get(), nullptr));
    if (!data)
        throw std::bad_alloc();
    m_impl->last_limit_hit.store(false, std::memory_order_relaxed);
    std::size_t pos = 0;
    bool after_empty = false;
    while (pos <= subject.size()) {
        // After an empty match, first look for a non-empty match at the same
        // place; only when there is none step one character on.
        const uint32_t flags = after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
        const Impl::Outcome outcome = m_impl->run(subject, pos, flags, data.get());
        if (outcome == Impl::Outcome::limit)
            return std::nullopt;
        if (outcome == Impl::Outcome::no_match) {
            if (!after_empty || pos >= subject.size())
                break;
            pos = m_impl->advance(subject, pos);
            after_empty = false;
            continue;
        }
        RegexMatch m = m_impl->make_match(subject, data.get(), this);
        const std::size_t end = m.end();
        after_empty = end == m.begin();
        // \K can report a match ending before the start; never go backwards.
        if (end < pos)
            break;
        pos = end;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<RegexMatch> Regex::search_all(std::string_view subject) const {
    return search_all_checked(subject).value_or(std::vector<RegexMatch>{});
}

bool Regex::full_match(std::string_view subject) const {
    MatchDataPtr data(pcre2_match_data_create_from_pattern(m_impl->code.get(), nullptr));
    if (!data)
        throw std::bad_alloc();
    m_impl->last_limit_hit.store(false, std::memory_order_relaxed);
    if (m_impl->run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get()) !=
        Impl::Outcome::match)
        return false;
    // With invalid UTF-8 allowed, a stray byte ends a segment and the match
    // may stop before it: only a match that reaches the real end counts.
    return pcre2_get_ovector_pointer(data.get())[1] == subject.size();
}

std::string RegexMatch::str(std::size_t group) const {
    if (!matched(group))
        return {};
    const RegexGroup& g = groups[group];
    return std::string(subject.substr(g.begin, g.end - g.begin));
}

bool RegexMatch::matched(std::size_t group) const {
    return group < groups.size() && groups[group].matched;
}

std::optional<std::string> RegexMatch::named(std::string_view name) const {
    if (regex == nullptr)
        return std::nullopt;
    const std::optional<std::size_t> number = regex->group_number(name);
    if (!number || !matched(*number))
        return std::nullopt;
    return str(*number);
}

namespace {

constexpr std::size_t CACHE_SIZE = 256;

using CacheKey = std::tuple<std::string, bool, bool, bool, bool>;

struct Cache {
    core::Mutex mutex;
    // Most recently used first.
    std::list<std::pair<CacheKey, std::shared_ptr<const Regex>>> entries GUARDED_BY(mutex);
    std::map<CacheKey, decltype(entries)::iterator> index GUARDED_BY(mutex);
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: used from any thread until exit
    return *c;
}

}  // namespace

std::shared_ptr<const Regex> cached_regex(std::string_view pattern, RegexOptions options) {
    CacheKey key{std::string(pattern), options.caseless, options.multiline, options.dotall,
                 options.extended};
    Cache& c = cache();
    {
        core::MutexLock lock(c.mutex);
        auto it = c.index.find(key);
        if (it != c.index.end()) {
            c.entries.splice(c.entries.begin(), c.entries, it->second);
            return it->second->second;
        }
    }
    // Compile outside the lock; two threads may compile the same pattern
    // once each, and the first one stored wins.
    auto compiled = std::make_shared<const Regex>(pattern, options);
    core::MutexLock lock(c.mutex);
    auto it = c.index.find(key);
    if (it != c.index.end())
        return it->second->second;
    c.entries.emplace_front(key, compiled);
    c.index.emplace(std::move(key), c.entries.begin());
    if (c.entries.size() > CACHE_SIZE) {
        c.index.erase(c.entries.back().first);
        c.entries.pop_back();
    }
    return compiled;
}

std::string regex_escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (char ch : literal) {
        const auto u = static_cast<unsigned char>(ch);
        const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '_' || u >= 0x80;
        if (ch == '\0') {
            out += "\\x{0}";
        } else if (word) {
            out.push_back(ch);
        } else {
            // Escaping every ASCII non-word character is always safe in
            // PCRE2 and keeps white space literal under the extended flag.
            out.push_back('\\');
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace corvane::core
