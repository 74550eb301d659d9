#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/logging.hpp"

namespace corvane::core {
namespace {

TEST(Regex, NamedGroupsAndOffsets) {
    const Regex re(R"((?<day>\d{1,2})/(?<month>\d{1,2})(?:/(?<year>\d{4}))?)");
    EXPECT_EQ(re.group_count(), 3u);
    EXPECT_EQ(re.group_names(), (std::vector<std::string>{"day", "month", "year"}));
    EXPECT_EQ(re.group_number("month"), 2u);
    EXPECT_FALSE(re.group_number("hour"));

    const std::string subject = "Due 3/11 and 14/02/2026";
    auto m = re.search(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->begin(), 4u);
    EXPECT_EQ(m->end(), 8u);
    EXPECT_EQ(m->named("day"), "3");
    EXPECT_FALSE(m->named("year"));  // the group did not take part
    EXPECT_FALSE(m->matched(3));
    EXPECT_FALSE(m->named("nosuch"));

    m = re.search(subject, m->end());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "14/02/2026");
    EXPECT_EQ(m->named("year"), "2026");
    EXPECT_FALSE(re.search(subject, subject.size()));
    EXPECT_FALSE(re.search(subject, subject.size() + 5));
}

TEST(Regex, UnicodeAwareClassesAndCaseless) {
    // UCP: \w and \d and \s know about non-ASCII; offsets stay in bytes.
    const std::string subject = "Caf\xC3\xA9\xC2\xA0\xD9\xA3";  // "Café", NBSP, Arabic three
    auto m = Regex(R"(^\w+\s\d$)").search(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->end(), subject.size());

    RegexOptions caseless;
    caseless.caseless = true;
    EXPECT_TRUE(Regex("\xC3\xA9t\xC3\xA9", caseless).contains("\xC3\x89T\xC3\x89"));
    EXPECT_FALSE(Regex("\xC3\xA9t\xC3\xA9").contains("\xC3\x89T\xC3\x89"));
    // one dot is one code point
    EXPECT_TRUE(Regex("^.$").full_match("\xF0\x9F\x92\xB7"));
}

TEST(Regex, MultilineAndFullMatch) {
    RegexOptions multiline;
    multiline.multiline = true;
    const std::string subject = "Total\nVAT 20\nNet";
    EXPECT_FALSE(Regex("^VAT \\d+$").contains(subject));
    auto m = Regex("^VAT \\d+$", multiline).search(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "VAT 20");

    EXPECT_TRUE(Regex("\\d+").full_match("2026"));
    EXPECT_FALSE(Regex("\\d+").full_match("2026a"));
    EXPECT_FALSE(Regex("\\d+").full_match("a2026"));
    // alternation must be whole too, not just its first branch
    EXPECT_FALSE(Regex("ab|abc").full_match("abcd"));
    EXPECT_TRUE(Regex("ab|abc").full_match("abc"));
}

TEST(Regex, SearchAllHandlesEmptyMatches) {
    auto strings = [](const std::vector<RegexMatch>& ms) {
        std::vector<std::string> out;
        for (const auto& m : ms)
            out.push_back(m.str());
        return out;
    };
    EXPECT_EQ(strings(Regex("\\d+").search_all("a1 22 333")),
              (std::vector<std::string>{"1", "22", "333"}));
    // an empty match is followed by a non-empty one at the same place, and
    // stepping on never splits a multi-byte character
    EXPECT_EQ(strings(Regex("x*").search_all("ax\xC3\xA9")),
              (std::vector<std::string>{"", "x", "", ""}));
    EXPECT_EQ(Regex("").search_all("\xC3\xA9\xC3\xA9").size(), 3u);
    EXPECT_TRUE(Regex("z").search_all("abc").empty());
}

TEST(Regex, InvalidUtf8SubjectDoesNotThrow) {
    const std::string subject = "ref \xFF 1234";
    auto m = Regex("\\d+").search(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "1234");
    EXPECT_FALSE(Regex("\\d").contains("\xC0\xAF"));
    // A stray byte ends a segment, but a whole match must still reach the
    // subject's real end.
    EXPECT_FALSE(Regex("[0-9.]+").full_match("12.00\xFF"));
    EXPECT_FALSE(
        Regex("[0-9.]+").full_match("12.00\xFF"
                                    "5"));
    EXPECT_TRUE(Regex("[0-9.]+").full_match("12.00"));
}

TEST(Regex, SearchingALongTextStaysLinear) {
    // Thousands of matches in a megabyte: a scan of the rest of the subject
    // on every call would take many seconds here.
    std::string subject;
    while (subject.size() < 1'000'000)
        subject += "paid on 12/03/2026, ";
    const auto started = std::chrono::steady_clock::now();
    const auto all = Regex("\\d{2}/\\d{2}/\\d{4}").search_all(subject);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(all.size(), (subject.size() + 19) / 20);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Regex, CompileErrorsCarryTheOffset) {
    try {
        Regex re("abc(def");
        FAIL() << "compiled";
    } catch (const RegexCompileError& e) {
        EXPECT_EQ(e.offset, 7u);
        EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(Regex("(?<n>a)(?<n>b)"), RegexCompileError);
    EXPECT_THROW(Regex("\xFF"), RegexCompileError);  // a pattern must be UTF-8
}

TEST(Regex, RunawayPatternHitsALimitAndCountsAsNoMatch) {
    const Regex re("^(a+)+$");
    const std::string subject = std::string(40, 'a') + "b";
    EXPECT_FALSE(re.search(subject));
    EXPECT_TRUE(re.limit_hit());
    EXPECT_TRUE(re.search_all(subject).empty());
    // Told apart from no match by those who must not miss one.
    EXPECT_FALSE(re.search_all_checked(subject));
    EXPECT_EQ(re.search_all_checked("xyz").value().size(), 0u);
    EXPECT_EQ(re.search_all_checked("aaa").value().size(), 1u);
    EXPECT_FALSE(re.full_match(subject));
    EXPECT_TRUE(re.limit_hit());

    EXPECT_TRUE(re.full_match("aaaa"));
    EXPECT_FALSE(re.limit_hit());

    // deep recursion stops at the depth or heap limit, not the stack
    RegexLimits tight;
    tight.depth_limit = 50;
    const Regex deep("^(a|b)*$", {}, tight);
    EXPECT_FALSE(deep.full_match(std::string(5000, 'a')));
    EXPECT_TRUE(deep.limit_hit());
}

// Keeps the records logged while it is installed.
class CapturingHandler : public logging::Handler {
public:
    CapturingHandler() : logging::Handler(logging::Level::debug) {}
    void emit(const logging::Record& record) override {
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
    }
    std::vector<logging::Record> records() {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;  // guards m_records
    std::vector<logging::Record> m_records;
};

TEST(Regex, LimitIsReportedOncePerPattern) {
    auto handler = std::make_shared<CapturingHandler>();
    logging::add_handler(handler);
    const Regex re("^(x+x+)+$");
    const std::string subject = std::string(30, 'x') + "y";
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(re.search(subject));
    const Regex other("^(x+)+$");
    EXPECT_FALSE(other.search(subject));
    logging::remove_handler(handler);

    const auto records = handler->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].logger, "corvane.core.regex");
    EXPECT_EQ(records[0].level, logging::Level::warning);
    EXPECT_EQ(records[0].message,
              "The pattern ^(x+x+)+$ gave up on a text of 31 bytes (match limit exceeded); it "
              "counts as not matching.");
}

TEST(Regex, CacheSharesCompiledPatternsAcrossThreads) {
    auto a = cached_regex("inv(?<n>\\d+)");
    auto b = cached_regex("inv(?<n>\\d+)");
    EXPECT_EQ(a.get(), b.get());
    RegexOptions caseless;
    caseless.caseless = true;
    auto c = cached_regex("inv(?<n>\\d+)", caseless);
    EXPECT_NE(a.get(), c.get());
    EXPECT_TRUE(c->contains("INV12"));
    EXPECT_THROW(cached_regex("("), RegexCompileError);

    // Many threads using the cache and one shared pattern at once (run
    // under ThreadSanitizer too).
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                auto re = cached_regex("p" + std::to_string((t * 300 + i) % 400) + "=(\\d+)");
                if (re->search("x p" + std::to_string((t * 300 + i) % 400) + "=7"))
                    found.fetch_add(1);
                if (a->search("inv" + std::to_string(i))->named("n") == std::to_string(i))
                    found.fetch_add(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(found.load(), 8 * 300 * 2);
}

TEST(Regex, EscapedLiteralMatchesItselfOnly) {
    const std::string literals[] = {"a.b*c", "(1+1)?",         "[x]{2}\\d",
                                    "$ ^ |", "caf\xC3\xA9 #1", std::string("nul\0x", 5)};
    for (const std::string& lit : literals) {
        for (bool extended : {false, true}) {
            RegexOptions options;
            options.extended = extended;
            const Regex re(regex_escape(lit), options);
            EXPECT_TRUE(re.full_match(lit)) << lit;
            EXPECT_FALSE(re.full_match(lit + "x")) << lit;
        }
    }
    EXPECT_FALSE(Regex(regex_escape("a.b")).contains("axb"));
}

}  // namespace
}  // namespace corvane::core
