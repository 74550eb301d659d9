// Reads the bytes as a stream of worker frames, as the parent reads what
// its child sends, and puts every message through the checks a reply
// meets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "parser/frames.hpp"
#include "parser/worker.hpp"

namespace {

class Bytes : public corvane::parser::frames::ByteSource {
public:
    Bytes(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::size_t read_some(char* buffer, std::size_t size) override {
        // Uneven pieces, as a pipe gives them.
        const std::size_t n = std::min({size, m_size - m_at, std::size_t{1} + m_at % 7});
        std::copy_n(m_data + m_at, n, buffer);
        m_at += n;
        return n;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    namespace frames = corvane::parser::frames;
    Bytes source(data, size);
    for (int i = 0; i < 64; ++i) {
        frames::Frame frame = frames::read_frame(source);
        if (frame.kind == frames::Received::pipe_failed)
            break;
        if (frame.kind != frames::Received::message)
            continue;
        const auto& m = frame.message;
        if (m.is_array() && m.size() == 2 && m[1].is_object()) {
            (void)corvane::parser::checked_draw(m[1]);
            corvane::parser::ParseRequest request;
            request.sha256 = std::string(64, 'a');
            request.passwords = {"one"};
            (void)corvane::parser::checked_parse(request, m[1]);
        }
    }
    // The body alone, as one frame would hold it.
    (void)frames::decode_body(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
