#pragma once
// The worker's reading reply, written straight from the structs and read
// straight back into them. A reading is the largest message on the pipe by
// far, and building a JSON tree of it, to write the tree out or to read it
// in, cost more than the reading itself.
//
// The bytes written are exactly those of the tree form (frames::encode of
// ["result", outcome.to_dict()]); the reader gives exactly what the tree
// reading and its check (frames::decode_body, checked_parse) give, or
// nothing. Tests and a differential fuzz target hold them together.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "parser/pdf.hpp"

namespace corvane::parser::reply_codec {

// The whole frame (header and body) of ["result", outcome.to_dict()].
// Throws frames::FrameTooLarge like frames::encode.
std::string encode_parse_result(const ParseOutcome& outcome);

// Writes a reading's pages as they are finished (parse_pdf's PageSink) on a
// thread of its own, started at the second page and kept for the encoder's
// life, so most of the reply is written while later pages are still being
// read. reply() gives encode_parse_result's frame of the outcome, byte for
// byte, and makes the encoder ready for the next reading. One reading at a
// time; one that threw before its reply is forgotten when the next begins.
class PageEncoder final : public PageSink {
public:
    PageEncoder();
    ~PageEncoder() override;
    PageEncoder(const PageEncoder&) = delete;
    PageEncoder& operator=(const PageEncoder&) = delete;

    void finished(const ParsedPage& page) override;
    void drain() noexcept override;
    // Throws what encode_parse_result throws, and what writing a page threw.
    std::string reply(const ParseOutcome& outcome);

private:
    struct Shared;
    void write_pages();
    void forget() noexcept;

    std::unique_ptr<Shared> m_shared;
    std::thread m_thread;
    std::size_t m_told = 0;               // pages of this reading
    const ParsedPage* m_first = nullptr;  // its first, kept back until a second
    bool m_drained = false;               // its pages are all written
};

// The outcome of the frame body `body` when it is a "result" message that
// passes every check checked_parse makes: only the keys the reply, the
// document and its pages have, each of its own kind and at most once, the
// required ones present, a known status, a password index among the
// request's, covers and shown words within their limits, the request's
// SHA-256; the error scrubbed and cut like the tree's. None for anything
// else: a refused reply, text that is not JSON, another message. Read by hand
// when it is the writer's own text, else with simdjson's On-Demand parser;
// the tree is never built. Any thread.
// `allocated`, when given, is how many bytes may be read from body.data()
// on: with at least 64 past the body's end (frames::BODY_SLACK), the body
// is read where it is rather than from a copy.
std::optional<ParseOutcome> decode_parse_result(const ParseRequest& request, std::string_view body,
                                                std::size_t allocated = 0);

// decode_parse_result's two readings apart, for tests: the one of the
// writer's own form, which it tries first (none for any other text, which
// it leaves to the other), and the one of any form.
std::optional<ParseOutcome> decode_writer_form(const ParseRequest& request, std::string_view body);
std::optional<ParseOutcome> decode_any_form(const ParseRequest& request, std::string_view body,
                                            std::size_t allocated = 0);

}  // namespace corvane::parser::reply_codec
