// The template reader on arbitrary bytes: it must never crash and refuses
// only with a template refusal; what it accepts gives its stored JSON, and
// reads the same however its line ends are written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extractor/templates.hpp"

using corvane::extractor::parse_template;
using corvane::extractor::Template;
using corvane::extractor::TemplateError;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Template read;
    try {
        read = parse_template(text, "user", "/fuzz.toml");
    } catch (const TemplateError&) {
        return 0;
    }
    (void)read.match_json();
    (void)read.fields_json();
    if (text.find('\r') != std::string_view::npos)
        return 0;
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (!(parse_template(crlf, "user", "/fuzz.toml") == read))
        std::abort();
    return 0;
}
