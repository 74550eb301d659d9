#pragma once
// What a sender pattern and a subject term match: the one meaning of an
// inbox's filters and of a template's senders and subject words, so an
// email a filter collects and the document a template takes from it are
// chosen alike. Here, below the fetch and extraction, because both test
// mail against them.
//
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

// True when there are no patterns, or when one of the addresses matches
// one pattern: a pattern holding "@" anywhere but at its start is a whole
// address (compared without regard to case); any other is a domain, with
// its leading "@"s removed, matching that domain and its subdomains.
// Addresses without "@" never match a pattern.
bool sender_matches(const std::vector<std::string>& patterns,
                    const std::vector<std::string>& addresses);

// True when there are no terms, or when the folded form of one of them
// (whitespace runs closed up, trimmed, full case folding) is part of the
// folded subject.
bool subject_matches(const std::vector<std::string>& terms, std::string_view subject);

// An address or a sender pattern as the tests compare it: trimmed, in
// lower case.
std::string normalise_address(std::string_view text);

// A sender pattern without its leading "@"s.
std::string without_leading_at(std::string_view pattern);

}  // namespace corvane::core
