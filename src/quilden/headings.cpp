#include "quilden/headings.hpp"

#include <algorithm>

namespace corvane::quilden {

namespace {

// The words with a space before and after, to find them as whole words.
std::string spaced(std::string_view words) {
    std::string out;
    out.reserve(words.size() + 2);
    out += ' ';
    out += words;
    out += ' ';
    return out;
}

}  // namespace

std::vector<std::string_view> columns_within(const std::vector<std::string>& plain,
                                             std::vector<HeadingName> names, Columns& found,
                                             std::vector<bool>& taken) {
    std::sort(names.begin(), names.end(), [](const HeadingName& a, const HeadingName& b) {
        if (a.first.size() != b.first.size())
            return a.first.size() > b.first.size();
        return a.first > b.first;
    });
    std::vector<std::string_view> order;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (taken[i] || plain[i].empty())
            continue;
        const std::string padded = spaced(plain[i]);
        // A heading names what its last words name: "Beneficiary Reference"
        // is a reference and "Beneficiary Account Name" a name, so a name
        // that ends the heading comes before one standing earlier in it.
        const HeadingName* chosen = nullptr;
        for (const HeadingName& candidate : names) {
            const std::string words = spaced(candidate.first);
            if (found.count(candidate.second) || padded.find(words) == std::string::npos)
                continue;
            bool ends = padded.size() >= words.size() &&
                        padded.compare(padded.size() - words.size(), words.size(), words) == 0;
            if (ends) {
                chosen = &candidate;
                break;
            }
            if (!chosen)
                chosen = &candidate;
        }
        if (chosen) {
            found[chosen->second] = i;
            taken[i] = true;
            order.push_back(chosen->second);
        }
    }
    return order;
}

}  // namespace corvane::quilden
