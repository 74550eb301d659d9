// The IMAP response reader and parser on arbitrary server bytes. Nothing
// may crash or hold more than its limits allow, and the responses read
// must not depend on how the bytes were split into reads: the stream is
// read once a byte at a time and once in larger pieces, and both readings
// must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/imap_response.hpp"

using namespace corvane::connectors;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

struct Reading {
    std::vector<std::string> responses;  // each response's parts and literals, flattened
    std::string end;                     // why reading stopped
};

Reading read_all(std::string_view bytes, std::size_t step, const ReadLimits& limits) {
    std::size_t pos = 0;
    ResponseReader reader([&](char* out, std::size_t size) {
        std::size_t n = std::min({size, step, bytes.size() - pos});
        std::copy_n(bytes.data() + pos, n, out);
        pos += n;
        return n;
    });
    Reading reading;
    for (;;) {
        RawResponse raw;
        try {
            raw = reader.read(limits);
        } catch (const ResponseError& e) {
            reading.end = e.what();
            return reading;
        }
        require(raw.held <= limits.max_response);
        require(raw.parts.size() == raw.literals.size() + 1);
        std::string flat;
        for (std::size_t i = 0; i < raw.parts.size(); ++i) {
            flat += raw.parts[i];
            flat += '|';
            if (i < raw.literals.size()) {
                const auto& lit = raw.literals[i];
                require(lit.dropped ? lit.bytes.empty() : lit.bytes.size() == lit.size);
                require(!lit.dropped || lit.size > limits.max_literal);
                flat += lit.dropped ? "<dropped>" : lit.bytes;
                flat += '|';
            }
        }
        try {
            Response r = parse_response(raw);
            require(!r.error || r.data.empty());
            flat += r.name;
        } catch (const ResponseError&) {
            flat += "<unparsed>";
        }
        reading.responses.push_back(std::move(flat));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ReadLimits limits;
    limits.max_line = 256;
    limits.max_literal = 64;
    limits.drop_large_literals = size % 2 == 0;
    limits.max_response = 1024;
    Reading bytewise = read_all(bytes, 1, limits);
    Reading chunked = read_all(bytes, 4096, limits);
    require(bytewise.responses == chunked.responses);
    require(bytewise.end == chunked.end);
    return 0;
}
