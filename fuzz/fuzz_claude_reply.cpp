// A reply of the Claude API is untrusted: whatever its body, reading it
// gives a Reply or a ClaudeError, and explaining an error status from it
// gives a sentence of bounded length; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "connectors/claude.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::connectors::claude;
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        const Reply reply = read_reply(body, "claude-opus-5");
        if (reply.model.empty())
            std::abort();
    } catch (const ClaudeError&) {
    }
    for (int status : {400, 401, 404, 429, 500}) {
        const Failure failure{Failure::Kind::status, status, body, "status"};
        if (corvane::core::text::length(detail(failure)) > DETAIL_LIMIT)
            std::abort();
        try {
            std::rethrow_exception(plain(failure, "claude-opus-5"));
        } catch (const ClaudeError&) {
        }
    }
    return 0;
}
