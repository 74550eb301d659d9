/*
 * Turns one inbox's filters into an IMAP search, an exact local test and a hash. Both searches
 * start from the same UID and date terms; the narrower one then adds sender and subject terms. The
 * local test takes a message's senders, subject and received time, and passes only when all three
 * parts agree. The functions share no state and can be called in any order.
 */
#include "fetcher/filters.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/mail_filters.hpp"
#include "core/text.hpp"

namespace corvane::fetcher {

using connectors::SearchItem;

namespace {

bool is_ascii(std::string_view text) {
    // Where plain char is signed, bytes from 0x80 up are negative and would pass the comparison
    // without the cast.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<SearchItem> base_criteria(const core::Filters& filters, uint32_t start_uid) {
    std::vector<SearchItem> criteria;
    // UIDs start at 1, so a start of 0 or 1 needs no range. In IMAP "*" is the highest UID and a
    // range may run backwards: with 90 as the highest, "120:*" still finds message 90.
    if (start_uid > 1) {
        criteria.push_back(SearchItem::key("UID"));
        criteria.push_back(SearchItem::range(fmt::format("{}:*", start_uid)));
    }
    if (filters.since) {
        criteria.push_back(SearchItem::key("SINCE"));
        criteria.push_back(SearchItem::date(*filters.since));
    }
    if (filters.before) {
        criteria.push_back(SearchItem::key("BEFORE"));
        criteria.push_back(SearchItem::date(*filters.before));
    }
    return criteria;
}

// t1 or (t2 or (... or tn)) in IMAP's prefix form: OR KEY t1 OR KEY t2 ... KEY tn.
void add_alternative(std::vector<SearchItem>& criteria, const char* key,
                     const std::vector<std::string>& terms) {
    // OR takes exactly two keys, so every term but the last is preceded by one. One term gives a
    // bare key, and an empty list adds nothing.
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i + 1 < terms.size())
            criteria.push_back(SearchItem::key("OR"));
        criteria.push_back(SearchItem::key(key));
        criteria.push_back(SearchItem::text(terms[i]));
    }
}

}  // namespace

bool date_matches(const core::Filters& filters, const std::optional<core::OffsetTime>& received) {
    if (!filters.since && !filters.before)
        return true;
    if (!received)
        return false;
    core::Date day = received->local_day();
    if (filters.since && day < *filters.since)
        return false;
    if (filters.before && day >= *filters.before)
        return false;
    return true;
}

bool matches(const core::Filters& filters, const std::vector<std::string>& senders,
             std::string_view subject, const std::optional<core::OffsetTime>& received) {
    return core::sender_matches(filters.senders, senders) &&
           core::subject_matches(filters.subject_contains, subject) &&
           date_matches(filters, received);
}

SearchQuery imap_criteria(const core::Filters& filters, uint32_t start_uid) {
    SearchQuery query;
    query.criteria = base_criteria(filters, start_uid);

    std::vector<std::string> senders;
    senders.reserve(filters.senders.size());
    for (const std::string& pattern : filters.senders)
        senders.push_back(core::without_leading_at(pattern));
    // IMAP requires all keys set side by side to hold, so a candidate must meet the sender group
    // and the subject group.
    add_alternative(query.criteria, "FROM", senders);
    add_alternative(query.criteria, "SUBJECT", filters.subject_contains);

    bool ascii =
        std::all_of(filters.senders.begin(), filters.senders.end(), is_ascii) &&
        std::all_of(filters.subject_contains.begin(), filters.subject_contains.end(), is_ascii);
    if (!ascii)
        query.charset = "UTF-8";
    // SEARCH needs at least one key.
    if (query.criteria.empty())
        query.criteria.push_back(SearchItem::key("ALL"));
    return query;
}

std::vector<SearchItem> broad_criteria(const core::Filters& filters, uint32_t start_uid) {
    std::vector<SearchItem> criteria = base_criteria(filters, start_uid);
    if (criteria.empty())
        criteria.push_back(SearchItem::key("ALL"));
    return criteria;
}

std::string fingerprint(const core::Filters& filters, std::string_view folder) {
    // Sorting comes after normalising, so differences in case cannot affect the order. Repeated
    // entries are kept and count towards the hash.
    std::vector<std::string> senders;
    for (const std::string& pattern : filters.senders)
        senders.push_back(core::normalise_address(pattern));
    std::vector<std::string> terms;
    for (const std::string& term : filters.subject_contains)
        terms.push_back(core::text::fold(term));
    // Byte order of UTF-8 is code point order.
    std::sort(senders.begin(), senders.end());
    std::sort(terms.begin(), terms.end());

    using core::json::Json;
    Json object = Json::object();
    object["folder"] = std::string(folder);
    object["senders"] = senders;
    object["subject_contains"] = terms;
    // An unset day is written as null, so the key is present either way.
    object["since"] = filters.since ? Json(core::iso_date(*filters.since)) : Json(nullptr);
    object["before"] = filters.before ? Json(core::iso_date(*filters.before)) : Json(nullptr);
    // The hash covers these exact bytes: changing the spacing, escaping or key order would change
    // every fingerprint.
    std::string text =
        core::json::write(object, {.spaced = true, .ascii = true, .sort_keys = true});
    return core::crypto::sha256_hex(text);
}

}  // namespace corvane::fetcher
