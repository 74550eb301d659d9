// read_message over any message the MIME parser accepts (run it on
// fuzz/corpus/mime): nothing may be thrown, every text must be valid
// UTF-8, and the limits on results and reply domains must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/mime.hpp"
#include "core/text.hpp"
#include "quilden/mail.hpp"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

void result_word(const std::optional<std::string>& word) {
    if (!word)
        return;
    require(!word->empty() && word->size() <= corvane::quilden::RESULT_LIMIT);
    for (char c : *word)
        require(c >= 'a' && c <= 'z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<corvane::core::MimeMessage> message;
    try {
        message.emplace(corvane::core::MimeMessage::parse(bytes));
    } catch (const corvane::core::MimeError&) {
        return 0;
    }
    try {
        const auto evidence = corvane::quilden::read_message(*message);
        const auto& a = evidence.authentication;
        for (const auto* word : {&a.dmarc, &a.spf, &a.dkim, &a.compauth})
            result_word(*word);
        require(evidence.reply_to.size() <= corvane::quilden::REPLY_DOMAINS);
        for (const auto& domain : evidence.reply_to)
            require(corvane::core::text::is_valid_utf8(domain));
        const std::string body = corvane::quilden::body_text(*message);
        require(corvane::core::text::is_valid_utf8(body));
        require(corvane::core::text::length(body) <= corvane::quilden::TEXT_LIMIT);
    } catch (...) {
        std::abort();
    }
    return 0;
}
