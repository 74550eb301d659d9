#pragma once
// The settings of common mail providers, by mail domain: what the front
// ends fill in when a person connects an inbox by typing an address.
// Nothing here talks to a server.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::connectors {

struct Provider {
    std::string name;  // as shown to the person
    std::string host;  // its IMAP server
    int port = 993;
    std::string note;        // one sentence of set-up advice, or empty
    bool microsoft = false;  // Microsoft's consumer mail: offer Microsoft sign-in

    bool operator==(const Provider&) const = default;
};

// Mail domain (lower case) to provider: 15 domains, 6 providers.
const std::map<std::string, Provider, std::less<>>& providers();

// The provider of the address's domain: the address trimmed, the text after
// its last "@" (all of it when it has none), lower-cased. None when unknown.
std::optional<Provider> for_address(std::string_view address);

// The provider's host; else "imap." and the domain worked out as above;
// else empty (an address ending in "@", or a blank one).
std::string guess_host(std::string_view address);

}  // namespace corvane::connectors
