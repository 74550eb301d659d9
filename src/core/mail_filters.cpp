/*
 * Tests a mail's senders and subject against filter lists, normalising both sides first so that
 * letter case and surrounding blanks do not matter. A sender pattern is compared with each address
 * either whole or by domain; a subject term need only occur somewhere in the folded subject. An
 * empty list accepts everything, and otherwise one match is enough.
 */
#include "core/mail_filters.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace corvane::core {

std::string normalise_address(std::string_view text) {
    return text::to_lower(text::trim(text));
}

std::string without_leading_at(std::string_view pattern) {
    std::size_t start = pattern.find_first_not_of('@');
    return start == std::string_view::npos ? std::string() : std::string(pattern.substr(start));
}

bool sender_matches(const std::vector<std::string>& patterns,
                    const std::vector<std::string>& addresses) {
    if (patterns.empty())
        return true;
    std::vector<std::string> wanted;
    wanted.reserve(patterns.size());
    for (const std::string& pattern : patterns)
        wanted.push_back(normalise_address(pattern));

    for (const std::string& raw : addresses) {
        std::string address = normalise_address(raw);
        // The last "@" splits the address, so "a@b"@example.com is judged by example.com.
        std::size_t at = address.rfind('@');
        if (at == std::string::npos)
            continue;
        std::string_view domain = std::string_view(address).substr(at + 1);
        for (const std::string& pattern : wanted) {
            if (pattern.find('@') != std::string::npos && pattern.front() != '@') {
                if (address == pattern)
                    return true;
                continue;
            }
            std::string want = without_leading_at(pattern);
            // A subdomain needs the dot: "notexample.com" is not under "example.com".
            if (domain == want || text::ends_with(domain, "." + want))
                return true;
        }
    }
    return false;
}

bool subject_matches(const std::vector<std::string>& terms, std::string_view subject) {
    if (terms.empty())
        return true;
    std::string folded = text::fold(subject);
    return std::any_of(terms.begin(), terms.end(), [&](const std::string& term) {
        return folded.find(text::fold(term)) != std::string::npos;
    });
}

}  // namespace corvane::core
