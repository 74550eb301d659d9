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
        for (const auto& [name, value] : names) {
            if (found.count(value))
                continue;
            if (padded.find(spaced(name)) != std::string::npos) {
                found[value] = i;
                taken[i] = true;
                order.push_back(value);
                break;
            }
        }
    }
    return order;
}

}  // namespace corvane::quilden
