// The reading reply written straight from the structs.
#include "parser/reply_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The tree form's own shortest-digits writer, so numbers match it exactly.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"
#include "parser/frames.hpp"

namespace corvane::parser::reply_codec {

namespace {

// Most of a reading is coordinates and short words, so the writer puts
// bytes straight into a buffer sized ahead, without a check of the room for
// every character.
class Writer {
public:
    explicit Writer(std::size_t expected) { m_out.resize(std::max<std::size_t>(expected, 256)); }

    // The bytes written so far, and a fresh start in the same buffer.
    std::string_view written() const { return std::string_view(m_out.data(), m_used); }
    void clear() {
        m_used = 0;
        m_top = {};
        m_bottom = {};
    }

    // The bytes written, as one string.
    std::string take() && {
        m_out.resize(m_used);
        return std::move(m_out);
    }
    std::size_t size() const { return m_used; }
    char* at(std::size_t offset) { return m_out.data() + offset; }

    void raw(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        m_used += text.size();
    }
    void raw(char c) {
        *room(1) = c;
        ++m_used;
    }

    // As nlohmann's dump writes a string without ensure_ascii: for valid
    // UTF-8 that is our own writer's form.
    void string(std::string_view s) {
        if (valid_utf8_string(s))
            return;
        // Its replacement of bad bytes is its own: let it do it.
        raw(core::json::Json(std::string(s))
                .dump(-1, ' ', false, core::json::Json::error_handler_t::replace));
    }

    // Text the tree form makes valid before writing.
    void valid_string(std::string_view s) {
        if (!valid_utf8_string(s))
            valid_utf8_string(core::text::make_valid_utf8(s));
    }

    void number(double value) {
        if (!std::isfinite(value)) {
            raw("null");
            return;
        }
        char* p = room(64);
        char* end = nlohmann::detail::to_chars(p, p + 64, value);
        m_used += static_cast<std::size_t>(end - p);
    }

    // round2(value) as the tree writes it. Where round2 gives a number of
    // hundredths, the shortest text of that number is its two decimals
    // without a trailing zero ("12.5", "12.0"), written here without the
    // general shortest-digits search; anything else (zero, huge, tiny, not
    // finite) takes that search.
    void coordinate(double value) {
        int64_t hundredths = 0;
        if (!round2_hundredths(value, hundredths)) {
            number(round2(value));
            return;
        }
        // At most 13 digits, the point, two decimals and the sign.
        constexpr std::size_t MOST = 17;
        char* const start = room(MOST);
        char* p = start;
        if (std::signbit(value))
            *p++ = '-';
        p = std::to_chars(p, start + MOST, hundredths / 100).ptr;
        *p++ = '.';
        const auto cents = static_cast<int>(hundredths % 100);
        *p++ = static_cast<char>('0' + cents / 10);
        if (cents % 10 != 0)
            *p++ = static_cast<char>('0' + cents % 10);
        m_used += static_cast<std::size_t>(p - start);
    }

    void number(int value) {
        char* p = room(16);
        m_used += static_cast<std::size_t>(std::to_chars(p, p + 16, value).ptr - p);
    }

    void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }

    void key(std::string_view name, bool first = false) {
        char* p = room(name.size() + 4);
        if (!first)
            *p++ = ',';
        *p++ = '"';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '"';
        *p++ = ':';
        m_used = static_cast<std::size_t>(p - m_out.data());
    }

    void word(const Word& w) {
        raw('[');
        valid_string(w.text);
        raw(',');
        coordinate(w.x0);
        raw(',');
        coordinate(w.x1);
        raw(',');
        m_top.write(*this, w.top);
        raw(',');
        m_bottom.write(*this, w.bottom);
        raw(']');
    }

    void words(const std::vector<Word>& list) {
        raw('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                raw(',');
            word(list[i]);
        }
        raw(']');
    }

    void box(const Box& b) {
        raw('[');
        coordinate(b.x0);
        raw(',');
        coordinate(b.top);
        raw(',');
        coordinate(b.x1);
        raw(',');
        coordinate(b.bottom);
        raw(']');
    }

    // ParsedPage::to_dict, key for key.
    void page(const ParsedPage& p) {
        raw('{');
        key("number", true);
        number(p.number);
        key("width");
        number(p.width);
        key("height");
        number(p.height);
        key("method");
        valid_string(p.method);
        key("text");
        valid_string(p.text);
        key("words");
        words(p.words);
        key("ocr_confidence");
        if (p.ocr_confidence)
            number(*p.ocr_confidence);
        else
            raw("null");
        key("needs_ocr");
        boolean(p.needs_ocr);
        key("error");
        if (p.error)
            valid_string(*p.error);
        else
            raw("null");
        if (!p.covered.empty()) {
            key("covered");
            raw('[');
            for (std::size_t i = 0; i < p.covered.size(); ++i) {
                if (i > 0)
                    raw(',');
                box(p.covered[i]);
            }
            raw(']');
        }
        if (!p.shown_words.empty()) {
            key("shown_words");
            words(p.shown_words);
        }
        raw('}');
    }

    // ParsedDocument::to_dict, key for key; its pages already written, joined
    // by commas, when `pages` is given.
    void document(const ParsedDocument& d, const std::string_view* pages = nullptr) {
        raw('{');
        key("version", true);
        number(d.version);
        key("sha256");
        valid_string(d.sha256);
        key("page_count");
        number(d.page_count);
        key("encrypted");
        boolean(d.encrypted);
        key("producer");
        valid_string(d.producer);
        key("pages");
        raw('[');
        if (pages) {
            raw(*pages);
        } else {
            for (std::size_t i = 0; i < d.pages.size(); ++i) {
                if (i > 0)
                    raw(',');
                page(d.pages[i]);
            }
        }
        raw(']');
        raw('}');
    }

    template <typename T>
    void optional_number(const std::optional<T>& value) {
        if (value)
            number(*value);
        else
            raw("null");
    }

private:
    // The words of a line share their top and bottom: the text of the last
    // one written is kept and copied while the value (bit for bit) repeats.
    class RepeatedCoordinate {
    public:
        void write(Writer& w, double value) {
            const auto bits = std::bit_cast<uint64_t>(value);
            if (m_length > 0 && bits == m_bits) {
                w.raw(std::string_view(m_text.data(), m_length));
                return;
            }
            const std::size_t start = w.size();
            w.coordinate(value);
            m_length = w.size() - start;
            if (m_length > m_text.size()) {
                m_length = 0;  // too long to keep: written afresh each time
                return;
            }
            std::memcpy(m_text.data(), w.at(start), m_length);
            m_bits = bits;
        }

    private:
        uint64_t m_bits = 0;
        std::array<char, 24> m_text{};
        std::size_t m_length = 0;  // none kept yet
    };

    RepeatedCoordinate m_top;
    RepeatedCoordinate m_bottom;

    // Room for `n` more bytes; where they go.
    char* room(std::size_t n) {
        if (m_out.size() - m_used < n)
            m_out.resize(std::max(m_out.size() * 2, m_used + n));
        return m_out.data() + m_used;
    }

    // `s` quoted and escaped as core::json::append_string writes it, in one
    // pass; false, with nothing written, when it is not valid UTF-8. Bytes
    // from 0x80 up are copied as they are (valid sequences hold no ASCII
    // byte) and the text is checked as UTF-8 only when it has any.
    bool valid_utf8_string(std::string_view s) {
        const std::size_t mark = m_used;
        // Room for the text as it is and its quotes; an escape asks for more.
        char* p = room(s.size() + 2);
        *p++ = '"';
        std::size_t run = 0;  // the start of the bytes not yet copied
        unsigned char high = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto byte = static_cast<unsigned char>(s[i]);
            high |= byte;
            if (byte >= 0x20 && byte != '"' && byte != '\\')
                continue;
            std::memcpy(p, s.data() + run, i - run);
            p += i - run;
            m_used = static_cast<std::size_t>(p - m_out.data());
            p = escape(room(ESCAPE_BYTES + (s.size() - i) + 1), byte);
            run = i + 1;
        }
        std::memcpy(p, s.data() + run, s.size() - run);
        p += s.size() - run;
        *p++ = '"';
        m_used = static_cast<std::size_t>(p - m_out.data());
        if ((high & 0x80) != 0 && !core::text::is_valid_utf8(s)) {
            m_used = mark;
            return false;
        }
        return true;
    }

    static constexpr std::size_t ESCAPE_BYTES = 6;

    // The escape of an ASCII byte at `p`; gives the end.
    static char* escape(char* p, unsigned char byte) {
        char letter = 0;
        switch (byte) {
            case '"':
                letter = '"';
                break;
            case '\\':
                letter = '\\';
                break;
            case '\b':
                letter = 'b';
                break;
            case '\f':
                letter = 'f';
                break;
            case '\n':
                letter = 'n';
                break;
            case '\r':
                letter = 'r';
                break;
            case '\t':
                letter = 't';
                break;
            default: {
                constexpr char HEX[] = "0123456789abcdef";
                const std::array<char, ESCAPE_BYTES> text = {
                    '\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0xF]};
                std::memcpy(p, text.data(), text.size());
                return p + text.size();
            }
        }
        *p++ = '\\';
        *p++ = letter;
        return p;
    }

    std::string m_out;  // the bytes so far, then room
    std::size_t m_used = 0;
};

// What a reading's reply comes to, near enough to allocate once: a word is
// its text and four short coordinates.
std::size_t expected_bytes(const ParsedPage& page) {
    constexpr std::size_t PER_WORD = 48;
    std::size_t bytes = 256 + page.text.size() +
                        (page.words.size() + page.shown_words.size()) * PER_WORD +
                        page.covered.size() * PER_WORD;
    for (const Word& word : page.words)
        bytes += word.text.size();
    return bytes;
}

std::size_t expected_bytes(const ParseOutcome& outcome) {
    std::size_t bytes = 1024;
    if (outcome.document)
        for (const ParsedPage& page : outcome.document->pages)
            bytes += expected_bytes(page);
    return bytes;
}

// The frame, with the document's pages already written when `pages` is
// given.
std::string encode(const ParseOutcome& outcome, const std::string_view* pages) {
    Writer w(pages ? 1024 + pages->size() : expected_bytes(outcome));
    w.raw(std::string_view("\0\0\0\0", frames::HEADER_BYTES));
    w.raw("[\"result\",{");
    w.key("status", true);
    w.string(outcome.status);
    w.key("document");
    if (outcome.document)
        w.document(*outcome.document, pages);
    else
        w.raw("null");
    w.key("page_count");
    w.optional_number(outcome.page_count);
    w.key("error");
    if (outcome.error)
        w.string(*outcome.error);
    else
        w.raw("null");
    w.key("password_index");
    w.optional_number(outcome.password_index);
    w.raw("}]");
    const std::size_t body = w.size() - frames::HEADER_BYTES;
    if (body > frames::MAX_MESSAGE_BYTES)
        throw frames::FrameTooLarge();
    const std::string head = frames::header(static_cast<std::uint32_t>(body));
    std::memcpy(w.at(0), head.data(), frames::HEADER_BYTES);
    return std::move(w).take();
}

}  // namespace

std::string encode_parse_result(const ParseOutcome& outcome) {
    return encode(outcome, nullptr);
}

// ---- pages written as they are read ----

struct PageEncoder::Shared {
    core::Mutex mutex;                // guards every field below but the pages
    std::condition_variable wake;     // a page to write, or the end
    std::condition_variable drained;  // every page told is written
    std::deque<const ParsedPage*> waiting GUARDED_BY(mutex);
    std::size_t written GUARDED_BY(mutex) = 0;
    bool busy GUARDED_BY(mutex) = false;
    bool ending GUARDED_BY(mutex) = false;
    std::exception_ptr failure GUARDED_BY(mutex);
    // The pages written, joined by commas: the writing thread's while a
    // page waits or is being written, the caller's once drained.
    Writer pages{0};
};

PageEncoder::PageEncoder() : m_shared(std::make_unique<Shared>()) {}

PageEncoder::~PageEncoder() {
    {
        core::MutexLock lock(m_shared->mutex);
        m_shared->ending = true;
    }
    m_shared->wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void PageEncoder::finished(const ParsedPage& page) {
    if (m_drained)
        forget();  // the last reading threw before its reply
    // A reading of one page is written at the end: waking a thread for it
    // would cost more than writing it.
    if (m_told == 0) {
        m_first = &page;
        m_told = 1;
        return;
    }
    if (!m_thread.joinable())
        m_thread = std::thread([this] { write_pages(); });
    {
        core::MutexLock lock(m_shared->mutex);
        if (m_first)
            m_shared->waiting.push_back(std::exchange(m_first, nullptr));
        m_shared->waiting.push_back(&page);
    }
    ++m_told;
    m_shared->wake.notify_one();
}

void PageEncoder::drain() noexcept {
    Shared& s = *m_shared;
    core::MutexLock lock(s.mutex);
    while (!s.waiting.empty() || s.busy)
        lock.wait(s.drained);
    m_drained = true;
}

void PageEncoder::forget() noexcept {
    Shared& s = *m_shared;
    {
        core::MutexLock lock(s.mutex);
        s.written = 0;
        s.failure = nullptr;
    }
    s.pages.clear();  // the thread is idle: nothing waits
    m_told = 0;
    m_first = nullptr;
    m_drained = false;
}

void PageEncoder::write_pages() {
    Shared& s = *m_shared;
    core::MutexLock lock(s.mutex);
    for (;;) {
        while (!s.ending && s.waiting.empty())
            lock.wait(s.wake);
        if (s.ending)
            return;
        const ParsedPage* page = s.waiting.front();
        s.waiting.pop_front();
        const bool first = s.written == 0;
        s.busy = true;
        lock.unlock();
        std::exception_ptr failure;
        try {
            if (!first)
                s.pages.raw(',');
            s.pages.page(*page);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        s.busy = false;
        ++s.written;
        if (failure && !s.failure)
            s.failure = failure;
        if (s.waiting.empty())
            s.drained.notify_all();
    }
}

std::string PageEncoder::reply(const ParseOutcome& outcome) {
    drain();
    Shared& s = *m_shared;
    std::exception_ptr failure;
    std::size_t written = 0;
    {
        core::MutexLock lock(s.mutex);
        failure = s.failure;
        written = s.written;
    }
    struct Forget {
        PageEncoder& encoder;
        ~Forget() { encoder.forget(); }
    } forget{*this};
    if (failure)
        std::rethrow_exception(failure);
    // The pages written are the document's when there are as many: a
    // document's every page is told, in order.
    if (written >= 2 && written == m_told && outcome.document &&
        outcome.document->pages.size() == written) {
        const std::string_view pages = s.pages.written();
        return encode(outcome, &pages);
    }
    return encode(outcome, nullptr);
}

}  // namespace corvane::parser::reply_codec
