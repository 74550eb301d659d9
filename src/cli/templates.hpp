#pragma once
// The template commands' views, shared with their tests.

#include <string>

#include "extractor/templates.hpp"
#include "parser/document.hpp"

namespace corvane::cli {

// What a template is used for, from its [match] rules: "mail from ...",
// "subjects containing ...", "documents mentioning ..." joined by "; ", or
// "any document".
std::string describe_match(const extractor::MatchRules& match);

// How a page was read: "read by OCR, average confidence 92%", "a picture of
// text that needs OCR", "blank", "could not be read: ..." or "read from the
// PDF's text".
std::string describe_page(const parser::ParsedPage& page);

}  // namespace corvane::cli
