/*
 * Fetches a version number over HTTPS and compares two versions. fetch() accepts only text that
 * parts() can read and gives an empty string for any failure. is_newer() is false when either side
 * cannot be read, so passing it a failed fetch never announces an update.
 */
#include "connectors/updates.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"

namespace corvane::connectors::updates {

// "1.10.2" gives {1, 10, 2}. An empty part, as in "1..2" or "1.", or any character but a digit
// makes the whole version unreadable.
std::optional<std::vector<unsigned long long>> parts(std::string_view version) {
    std::string trimmed = core::text::trim(version);
    if (trimmed.empty() || trimmed.size() > MAX_VERSION_LENGTH)
        return std::nullopt;
    std::vector<unsigned long long> numbers;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = trimmed.find('.', start);
        std::string_view part = std::string_view(trimmed).substr(
            start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty())
            return std::nullopt;
        // The bound keeps n * 10 + 9 within 64 bits. Once past it the value sticks at the maximum,
        // so two such parts compare as equal.
        unsigned long long n = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return std::nullopt;
            // 32 characters of digits can pass 64 bits: such a part is
            // simply very large.
            n = n > (~0ULL - 9) / 10 ? ~0ULL : n * 10 + static_cast<unsigned>(c - '0');
        }
        numbers.push_back(n);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return numbers;
}

bool is_newer(std::string_view latest, std::string_view installed) {
    auto a = parts(latest);
    auto b = parts(installed);
    if (!a || !b)
        return false;
    const std::size_t n = std::max(a->size(), b->size());
    // Padding with zeros makes "1.2" equal to "1.2.0"; without it the longer vector would count as
    // newer. Parts compare as numbers, so 1.10 is newer than 1.9.
    a->resize(n, 0);
    b->resize(n, 0);
    return *a > *b;
}

Reply open_without_redirects(Request request, std::chrono::milliseconds timeout) {
    // The HTTPS client never follows a redirect: it ends the request as an
    // HttpsError of kind redirect, the target never asked.
    request.timeout = timeout;
    // Set as well as the overall limit, so that connecting is held to the caller's time too.
    request.connect_timeout = timeout;
    return send(request);
}

std::string fetch(const std::string& url, std::chrono::milliseconds timeout) {
    // Matches at position 0 only and in lower case.
    if (url.rfind("https://", 0) != 0)
        return {};
    try {
        Request request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        request.max_reply_bytes = ANSWER_LIMIT;
        Reply reply = open_without_redirects(request, timeout);
        if (reply.status != 200)
            return {};
        // Throws on malformed JSON, which the catch below turns into an empty result.
        core::json::Json answer = core::json::Json::parse(reply.body);
        if (!answer.is_object())
            return {};
        auto version = answer.find("version");
        if (version == answer.end() || !version->is_string())
            return {};
        std::string text = version->get<std::string>();
        return parts(text) ? core::text::trim(text) : std::string();
    } catch (const std::exception&) {
        // Every failure is the same as no answer.
        return {};
    }
}

}  // namespace corvane::connectors::updates
