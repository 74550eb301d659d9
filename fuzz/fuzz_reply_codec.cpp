// The worker's direct reply reader against the tree reading it stands in
// for: on any body, either it leaves the body to the tree, or it gives
// exactly the outcome the tree reading and its check give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "parser/frames.hpp"
#include "parser/reply_codec.hpp"
#include "parser/worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    namespace parser = corvane::parser;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    parser::ParseRequest request;
    request.sha256 = std::string(64, 'a');
    request.passwords = {"one"};
    const std::optional<parser::ParseOutcome> direct =
        parser::reply_codec::decode_parse_result(request, body);
    if (!direct)
        return 0;
    const parser::frames::Frame frame = parser::frames::decode_body(body);
    const auto& m = frame.message;
    if (frame.kind != parser::frames::Received::message || !m.is_array() || m.size() != 2 ||
        m[0] != "result" || !m[1].is_object())
        std::abort();
    const parser::ParseOutcome tree = parser::checked_parse(request, m[1]);
    if (tree.status != direct->status || tree.document != direct->document ||
        tree.page_count != direct->page_count || tree.error != direct->error ||
        tree.password_index != direct->password_index)
        std::abort();
    return 0;
}
