#pragma once
// Reading mail through GMime (mime_gmime.cpp), its one user in the console,
// which with GLib's libraries would be a dozen libraries more for every
// command: a part of its own, which the console loads from a module beside
// itself on the first message it reads and every other program links in.
// The tree of parts and everything read from it without GMime stay in
// mime.cpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mime.hpp"

namespace corvane::core {

inline constexpr const char* MIME_MODULE = "libcorvane-mime.so";

// Both sides' look-ups in what a part holds (defined in mime.cpp).
namespace mime_fields {
// The parameter's value; `name` in any case.
std::optional<std::string> find_parameter(const std::vector<MimeParameter>& list,
                                          std::string_view name);
// Every field named `name` (any case), raw or unfolded and decoded.
std::vector<std::string> values_of(const std::vector<MimeHeader>& headers, std::string_view name,
                                   bool raw);
}  // namespace mime_fields

}  // namespace corvane::core

// Parses `bytes` into `parts` (the root first) and gives the GMimeMessage
// they point into, to be released with corvane_mime_release. Throws
// MimeError when no header can be read.
extern "C" void* corvane_mime_parse(std::string_view bytes,
                                    std::vector<std::unique_ptr<corvane::core::MimePart>>& parts);
extern "C" void corvane_mime_release(void* message) noexcept;
// A leaf part's decoded content (empty for a part without one); none when
// it cannot be decoded.
extern "C" void corvane_mime_content(const void* object, std::optional<std::string>& content);
extern "C" void corvane_mime_addresses(std::string_view text,
                                       std::vector<corvane::core::MimeAddress>& addresses);
// The fields of a header block alone (read_header_fields).
extern "C" void corvane_mime_header_fields(std::string_view bytes,
                                           std::vector<corvane::core::MimeHeader>& fields);
extern "C" void corvane_mime_date(std::string_view text,
                                  std::optional<corvane::core::OffsetTime>& date);
