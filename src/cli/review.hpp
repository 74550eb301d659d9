#pragma once
// The review views as lines, shared with their tests.

#include <string>
#include <vector>

#include "cli/tree.hpp"
#include "extractor/review.hpp"

namespace corvane::cli {

// The list of what needs review, as `review` and `review list` print it.
std::vector<std::string> review_list_lines(
    const std::vector<extractor::review::ExtractionView>& views);
// One extraction in full, as `review show` prints it.
std::vector<std::string> show_lines(const extractor::review::ExtractionView& view);

// The `review` group: its listing, show, and the changes (set, approve,
// dismiss), each followed by bringing the document's check up to date.
CLI::App* add_review_group(Tree& tree);

}  // namespace corvane::cli
