/*
 * Pins down how a mail filter is applied in two places: locally, against a message's senders,
 * subject and received time, and remotely, as the IMAP search built from the same filter. The
 * local tests cover day boundaries and the combination of conditions; the search tests compare
 * exact token sequences, so order counts as well as content. The fingerprint tests then fix which
 * differences between filters count as a different selection and which are only spelling. The
 * small builders at the top keep dates, offsets and filters short enough to read inside the case
 * tables.
 */
#include "fetcher/filters.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::fetcher {
namespace {

using namespace std::chrono;
using connectors::SearchItem;
using core::Date;
using core::Filters;
using core::OffsetTime;
using Strings = std::vector<std::string>;

Date day(int y, unsigned m, unsigned d) {
    return Date{year{y}, month{m}, std::chrono::day{d}};
}

// A time written as local y-m-d h:m with the given offset in minutes.
OffsetTime written(int y, unsigned m, unsigned d, int h, int min, int offset_minutes) {
    // The local wall-clock day is held as if it were UTC, purely so that hours and minutes can be
    // added to it; the next line corrects it.
    sys_days local = day(y, m, d);
    // Subtracting the offset turns local time into UTC: 00:30 at +60 minutes becomes 23:30 on the
    // previous day, and 23:30 at -300 becomes 04:30 on the next.
    auto utc = local + hours{h} + minutes{min} - minutes{offset_minutes};
    return OffsetTime{time_point_cast<microseconds>(utc), minutes{offset_minutes}};
}

// An empty optional leaves that side of the range open.
Filters with_dates(std::optional<Date> since, std::optional<Date> before) {
    Filters f;
    f.since = since;
    f.before = before;
    return f;
}

// The day compared is the one in the message's own offset, not the UTC day. Both sample times fall
// on different days in the two readings, so a comparison in UTC would fail several of the cases.
TEST(DateMatches, DayInItsOwnOffset) {
    const Date first = day(2026, 3, 1);
    // Written on 1 March at 00:30 in +01:00, which is still 28 February in UTC.
    const OffsetTime early = written(2026, 3, 1, 0, 30, 60);
    // Written on 28 February at 23:30 in -05:00, which is 1 March in UTC.
    const OffsetTime late = written(2026, 2, 28, 23, 30, -300);
    struct Case {
        const char* why;
        Filters filters;
        std::optional<OffsetTime> received;
        bool match;
    };
    // The since date is inclusive and the before date exclusive: with both set to 1 March, a
    // message written that day passes the first and fails the second. A missing time passes only
    // when no date is set.
    const Case cases[] = {
        {"no dates, no time", Filters{}, std::nullopt, true},
        {"since on the day of receipt", with_dates(first, {}), early, true},
        {"since the day after", with_dates(day(2026, 3, 2), {}), early, false},
        {"since, received the day before", with_dates(first, {}), late, false},
        {"before on the day of receipt", with_dates({}, first), early, false},
        {"before the day after", with_dates({}, first), late, true},
        {"inside both", with_dates(day(2026, 2, 1), first), late, true},
        {"a date filter and no time", with_dates(first, {}), std::nullopt, false},
        {"a before filter and no time", with_dates({}, first), std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(date_matches(c.filters, c.received), c.match) << c.why;
}

// Each failing call changes one input of the passing call, so the sender, the subject and the date
// are each shown to reject a message on their own.
TEST(Matches, AllThreeMustPass) {
    Filters f = with_dates(day(2026, 1, 1), {});
    f.senders = {"example.com"};
    f.subject_contains = {"invoice"};
    const OffsetTime jan = written(2026, 1, 5, 12, 0, 0);
    EXPECT_TRUE(matches(f, {"a@example.com"}, "Invoice 12", jan));
    EXPECT_FALSE(matches(f, {"a@other.com"}, "Invoice 12", jan));
    EXPECT_FALSE(matches(f, {"a@example.com"}, "Hello", jan));
    EXPECT_FALSE(matches(f, {"a@example.com"}, "Invoice 12", written(2025, 12, 31, 12, 0, 0)));
    // An empty filter accepts even a message with no sender, no subject and no time.
    EXPECT_TRUE(matches(Filters{}, {}, "", std::nullopt));
}

std::vector<SearchItem> keys(std::initializer_list<const char*> words) {
    std::vector<SearchItem> out;
    for (const char* w : words)
        out.push_back(SearchItem::key(w));
    return out;
}

TEST(ImapCriteria, NarrowsByEachFilterAndAnyTerm) {
    using S = SearchItem;
    Filters one_sender_two_terms;
    one_sender_two_terms.senders = {"@example.com"};
    one_sender_two_terms.subject_contains = {"invoice", "Statement of account"};
    // IMAP joins adjacent keys with AND, while OR is a prefix taking exactly two keys. The one
    // sender therefore stands bare, and the two subject terms share a single OR.
    EXPECT_EQ(imap_criteria(one_sender_two_terms),
              (SearchQuery{{S::key("FROM"), S::text("example.com"), S::key("OR"), S::key("SUBJECT"),
                            S::text("invoice"), S::key("SUBJECT"), S::text("Statement of account")},
                           std::nullopt}));

    Filters three_senders;
    // OR nests to the right, so three senders need two ORs: a, or (bob, or c). Leading @ signs are
    // dropped, even when doubled, but the one inside an address stays.
    three_senders.senders = {"a.com", "bob@b.com", "@@c.com"};
    EXPECT_EQ(
        imap_criteria(three_senders).criteria,
        (std::vector<S>{S::key("OR"), S::key("FROM"), S::text("a.com"), S::key("OR"),
                        S::key("FROM"), S::text("bob@b.com"), S::key("FROM"), S::text("c.com")}));

    Filters everything = with_dates(day(2026, 1, 1), day(2026, 2, 1));
    everything.senders = {"a.com"};
    everything.subject_contains = {"x"};
    // Different kinds of filter follow one another without OR, since all of them must hold. The
    // second argument becomes the open-ended UID range that starts at it.
    EXPECT_EQ(imap_criteria(everything, 42).criteria,
              (std::vector<S>{S::key("UID"), S::range("42:*"), S::key("SINCE"),
                              S::date(day(2026, 1, 1)), S::key("BEFORE"), S::date(day(2026, 2, 1)),
                              S::key("FROM"), S::text("a.com"), S::key("SUBJECT"), S::text("x")}));
    // The broad form keeps the UID range and the dates but leaves out the sender and subject text.
    EXPECT_EQ(
        broad_criteria(everything, 42),
        (std::vector<S>{S::key("UID"), S::range("42:*"), S::key("SINCE"), S::date(day(2026, 1, 1)),
                        S::key("BEFORE"), S::date(day(2026, 2, 1))}));
}

// A search needs at least one key, so ALL stands in when no other is produced.
TEST(ImapCriteria, AllWhenNothingNarrows) {
    Filters none;
    EXPECT_EQ(imap_criteria(none), (SearchQuery{keys({"ALL"}), std::nullopt}));
    EXPECT_EQ(imap_criteria(none, 1),
              (SearchQuery{keys({"ALL"}), std::nullopt}));  // nothing read yet
    EXPECT_EQ(imap_criteria(none, 0).criteria, keys({"ALL"}));
    EXPECT_EQ(broad_criteria(none), keys({"ALL"}));
    // Text filters add nothing to the broad form, so with no dates it falls back to ALL, or to the
    // UID range alone once the start is above 1.
    Filters text_only;
    text_only.senders = {"a.com"};
    text_only.subject_contains = {"x"};
    EXPECT_EQ(broad_criteria(text_only), keys({"ALL"}));
    EXPECT_EQ(broad_criteria(text_only, 2),
              (std::vector<SearchItem>{SearchItem::key("UID"), SearchItem::range("2:*")}));
}

// One non-ASCII character in either a sender or a subject term is enough to declare UTF-8; plain
// ASCII leaves the charset unset.
TEST(ImapCriteria, CharsetOnlyForTextOutsideAscii) {
    struct Case {
        Strings senders;
        Strings terms;
        std::optional<std::string> charset;
    };
    const Case cases[] = {
        {{"example.com"}, {"invoice"}, std::nullopt},
        {{}, {"Straße"}, "UTF-8"},
        {{"bücher.de"}, {}, "UTF-8"},
        {{}, {"£ due"}, "UTF-8"},
    };
    for (const Case& c : cases) {
        Filters f;
        f.senders = c.senders;
        f.subject_contains = c.terms;
        EXPECT_EQ(imap_criteria(f).charset, c.charset);
    }
}

// Fixed digests catch a change in how the input is encoded before hashing, which the relative
// comparisons in the next test could miss because both sides would change together.
TEST(Fingerprint, KnownValues) {
    EXPECT_EQ(fingerprint(Filters{}, "INBOX"),
              "bdcf8c21c89b84310ac87431bc8b72a2585c82995c8bbb43e7c8fca378d661d8");
    // Sorted senders, folded terms, days, and every non-ASCII character
    // escaped (a surrogate pair beyond the basic plane).
    Filters f = with_dates(day(2026, 1, 2), {});
    f.senders = {"BOB@Exämple.com ", "@acme.co.uk"};
    f.subject_contains = {"Straße   Rechnung", "\U0001F600 \"q\""};
    EXPECT_EQ(fingerprint(f, "Eingang/Ärger"),
              "7411123c832516662a569c0b08887c1d55098ec5718169a0dfbc3db9ee2f6887");
}

TEST(Fingerprint, ChangesOnlyWithWhatIsSelected) {
    Filters base = with_dates(day(2026, 1, 1), day(2026, 6, 1));
    base.senders = {"a@example.com", "other.org"};
    base.subject_contains = {"Monthly statement"};
    const std::string reference = fingerprint(base, "INBOX");

    Filters reordered = base;
    // Sender order, letter case and outer spaces do not affect the fingerprint.
    reordered.senders = {" OTHER.org", "A@Example.com"};
    // Runs of spaces inside a term also collapse to one.
    reordered.subject_contains = {"  monthly   STATEMENT "};
    EXPECT_EQ(fingerprint(reordered, "INBOX"), reference);

    struct Change {
        const char* why;
        Filters filters;
        std::string folder;
    };
    Filters added = base;
    added.subject_contains.push_back("invoice");
    Filters since = base;
    since.since = day(2026, 1, 2);
    Filters before = base;
    // Removing a bound must count as a change, just as moving one does.
    before.before.reset();
    Filters duplicate = base;
    // Repeated senders are not merged, so the list with other.org twice hashes differently
    // although it selects the same mail.
    duplicate.senders.push_back("other.org");
    // Folder names are taken exactly as written, unlike senders and terms, so INBOX and inbox give
    // different fingerprints.
    const Change changes[] = {
        {"another folder", base, "Invoices"}, {"folder case", base, "inbox"},
        {"a term added", added, "INBOX"},     {"another since", since, "INBOX"},
        {"no before", before, "INBOX"},       {"a sender twice", duplicate, "INBOX"},
    };
    for (const Change& c : changes)
        EXPECT_NE(fingerprint(c.filters, c.folder), reference) << c.why;
}

}  // namespace
}  // namespace corvane::fetcher
