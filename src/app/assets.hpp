#pragma once
// The window's pages, styles, scripts, fonts and pictures: read once into
// memory, HTML, CSS and JavaScript without their comments, and served
// only from there.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::app {

// One file held in memory.
struct Asset {
    std::string body;  // bytes, comments taken out where the kind has them
    std::string content_type;
};

// By the path the window asks for: "/" and the file's path inside `web`.
using Assets = std::map<std::string, Asset, std::less<>>;

enum class Comments { none, html, css, js };

struct ContentType {
    const char* suffix;
    const char* content_type;
    Comments comments;
};
// The only kinds of file served.
inline constexpr std::array<ContentType, 6> CONTENT_TYPES = {{
    {".html", "text/html; charset=utf-8", Comments::html},
    {".css", "text/css; charset=utf-8", Comments::css},
    {".js", "text/javascript; charset=utf-8", Comments::js},
    {".woff2", "font/woff2", Comments::none},
    {".png", "image/png", Comments::none},
    {".txt", "text/plain; charset=utf-8", Comments::none},
}};

inline constexpr const char* CONTROL_CHARACTER =
    "A file for the app holds a control character, so its comments cannot be taken out safely.";

// A page file that cannot be served: unreadable, not UTF-8, or holding a
// marker character. The window does not open.
class AssetError : public core::UserError {
public:
    explicit AssetError(const std::string& sentence) : core::UserError(sentence) {}
};

// The shipped `web` folder: beside the running program.
std::filesystem::path shipped_web_folder();

// Every file of `folder` (the shipped one when none) whose suffix is in
// CONTENT_TYPES, skipping names that begin with "." or "_" (a folder with
// everything in it). Throws AssetError.
Assets load_assets(const std::optional<std::filesystem::path>& folder = std::nullopt);

// A file's whole text without its comments. Each first refuses text
// holding U+0000 or U+0001 with AssetError(CONTROL_CHARACTER); nothing
// else fails: an unclosed comment, string, template or regular expression
// ends where the text does.
std::string strip_html(std::string_view text);
std::string strip_css(std::string_view text);
std::string strip_js(std::string_view text);

}  // namespace corvane::app
