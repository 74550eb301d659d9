#pragma once
// An inbox's filters: which of its messages are collected. The server is
// first asked for candidates (its FROM and SUBJECT searches vary from one
// server to the next, so they only narrow); every candidate's headers are
// then tested exactly here, and these tests decide. The sender and subject
// tests are core/mail_filters.hpp's, which templates use too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/imap.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"

namespace corvane::fetcher {

// True when neither day is set; otherwise the day `received` was written
// on (in its own offset) must be on or after `since` and before `before`.
// No received time never matches a date filter.
bool date_matches(const core::Filters& filters, const std::optional<core::OffsetTime>& received);

// All three tests.
bool matches(const core::Filters& filters, const std::vector<std::string>& senders,
             std::string_view subject, const std::optional<core::OffsetTime>& received);

struct SearchQuery {
    std::vector<connectors::SearchItem> criteria;
    std::optional<std::string> charset;  // "UTF-8" when a term is not ASCII

    bool operator==(const SearchQuery&) const = default;
};

// The search for candidates: "UID start:*" when start_uid is above 1,
// SINCE and BEFORE the days, then FROM each sender (a domain without its
// "@") as one alternative and SUBJECT each term as another, written in
// IMAP's prefix form (OR FROM a OR FROM b FROM c); "ALL" when that leaves
// nothing.
SearchQuery imap_criteria(const core::Filters& filters, uint32_t start_uid = 1);

// The same without the text terms, for servers that refuse them; every
// message found is still tested exactly. Names no character set.
std::vector<connectors::SearchItem> broad_criteria(const core::Filters& filters,
                                                   uint32_t start_uid = 1);

// 64 lower-case hex digits that change when the folder or what the filters
// select changes, and not when only the order or case of the senders or
// the spacing and case of a subject term do.
std::string fingerprint(const core::Filters& filters, std::string_view folder);

}  // namespace corvane::fetcher
