#pragma once
// Finding the columns of a file by their headings, for the payment run and
// the supplier file readers, after each has taken the columns whose whole
// heading is one it knows. Headings are compared as plain words
// (payments::plain_heading).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::quilden {

// Which column gives each value: value name -> column index.
using Columns = std::map<std::string_view, std::size_t>;

// A heading name in plain words and the value it names.
using HeadingName = std::pair<std::string_view, std::string_view>;

// Each column of `plain` (headings in plain words) not yet `taken` and not
// empty, in column order, gets the value of one of `names` that stands in
// its heading as whole words and has no column yet: of those, the first
// that ends the heading, else the first; longer names first and, of one
// length, the one later in byte order. What is found is
// added to `found` and `taken`; the values found are returned in the order
// found.
std::vector<std::string_view> columns_within(const std::vector<std::string>& plain,
                                             std::vector<HeadingName> names, Columns& found,
                                             std::vector<bool>& taken);

}  // namespace corvane::quilden
