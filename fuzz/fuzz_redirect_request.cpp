// The sign-in listener's reading of a browser's request head and query on
// arbitrary bytes: never a crash, and a parsed head's parts come from the
// request line as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectors/loopback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto head = corvane::connectors::parse_request_head(text);
    if (head) {
        if (head->path.empty() || head->path[0] != '/' ||
            text.find(head->path) == std::string_view::npos)
            std::abort();
        (void)corvane::connectors::parse_query(head->query);
    }
    (void)corvane::connectors::parse_query(text);
    return 0;
}
