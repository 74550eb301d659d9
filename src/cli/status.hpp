#pragma once
// The lines of `status` that describe what the computer offers.

#include <string>

#include "core/config.hpp"

namespace corvane::cli {

inline constexpr const char* MADE_BY = "Made by Brimtol";
// The file in the cache folder that remembers Tesseract's version.
inline constexpr const char* TESSERACT_CACHE_NAME = "tesseract-version";

// The OCR line: off in the settings, Tesseract not found (and where it was
// looked for), found but not running, or its version and path.
std::string describe_ocr(const core::OcrConfig& ocr);
// The AI line: off, on with the model, or on without a usable key.
std::string describe_ai(const core::AiConfig& ai);

}  // namespace corvane::cli
