#include "core/csv.hpp"

#include <csv.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/text.hpp"

namespace corvane::core::csv {

namespace {

// Windows-1252 from 0x80 to 0x9F; 0 marks the five bytes that are not
// characters. The rest of the upper half is Latin-1.
constexpr char32_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::optional<std::string> from_cp1252(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        char32_t c = b;
        if (b >= 0x80 && b <= 0x9F) {
            c = CP1252_HIGH[b - 0x80];
            if (c == 0)
                return std::nullopt;
        }
        out.push_back(c);
    }
    return text::from_u32(out);
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t code_points(const char* s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        count += is_continuation(s[i]) ? 0 : 1;
    return count;
}

// The first `limit` code points of UTF-8 text, and whether it was cut.
std::string_view head(std::string_view s, std::size_t limit, bool& cut) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(s[i]))
            continue;
        if (count == limit) {
            cut = true;
            return s.substr(0, i);
        }
        ++count;
    }
    cut = false;
    return s;
}

// libcsv's state while inside a cell (libcsv.c's FIELD_BEGUN); with
// `quoted` set the cell's closing quote has not come yet. libcsv reports
// an unclosed quote only in its strict mode, which also refuses a quote
// inside an unquoted cell (5" pipe), so the state is read here instead.
constexpr int FIELD_BEGUN = 2;

struct Parser {
    csv_parser p{};
    Parser() {
        if (csv_init(&p, CSV_REPALL_NL) != 0)
            throw std::bad_alloc();
    }
    ~Parser() { csv_free(&p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

struct Collect {
    std::vector<Record> records;
    std::vector<std::string> cells;
    bool too_long = false;
    // The last record ended at a CR, and nothing has been read since: an LF
    // now is the rest of a CRLF.
    bool after_cr = false;
};

void on_field(void* data, std::size_t size, void* out) {
    auto& c = *static_cast<Collect*>(out);
    c.after_cr = false;
    const char* s = static_cast<const char*>(data);
    if (code_points(s, size) > FIELD_LIMIT) {
        c.too_long = true;
        c.cells.emplace_back();
        return;
    }
    c.cells.emplace_back(s ? s : "", s ? size : 0);
}

void on_record(int terminator, void* out) {
    auto& c = *static_cast<Collect*>(out);
    if (terminator == '\n' && c.after_cr && c.cells.empty()) {
        c.after_cr = false;
        return;
    }
    c.after_cr = terminator == '\r';
    c.records.push_back(Record{c.records.size() + 1, std::move(c.cells)});
    c.cells.clear();
}

int no_space(unsigned char) {
    return 0;
}

}  // namespace

std::optional<std::string> decode(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    if (text::is_valid_utf8(bytes))
        return std::string(bytes);
    return from_cp1252(bytes);
}

char guess_delimiter(std::string_view text) {
    bool cut = false;
    std::string_view sample = head(text, GUESS_LIMIT, cut);

    // Per line (outside quotes) how often each delimiter stands in it.
    std::vector<std::array<int, DELIMITERS.size()>> lines;
    std::array<int, DELIMITERS.size()> counts{};
    bool in_quotes = false;
    bool any = false;
    auto end_line = [&] {
        if (any)
            lines.push_back(counts);
        counts = {};
        any = false;
    };
    for (char c : sample) {
        if (c == '"') {
            in_quotes = !in_quotes;
            any = true;
            continue;
        }
        if (in_quotes)
            continue;
        if (c == '\r' || c == '\n') {
            end_line();
            continue;
        }
        any = true;
        for (std::size_t d = 0; d < DELIMITERS.size(); ++d)
            counts[d] += c == DELIMITERS[d] ? 1 : 0;
    }
    // A line the sample cut through would count wrongly.
    if (!cut || lines.empty())
        end_line();

    char best = DELIMITERS[0];
    int best_score = 0;
    for (std::size_t d = 0; d < DELIMITERS.size(); ++d) {
        std::map<int, int> seen;  // count -> lines
        for (const auto& line : lines) {
            if (line[d] > 0)
                ++seen[line[d]];
        }
        int score = 0;
        for (const auto& [count, times] : seen)
            score = std::max(score, times);
        if (score > best_score) {
            best_score = score;
            best = DELIMITERS[d];
        }
    }
    return best;
}

std::vector<Record> read(std::string_view text, char delimiter) {
    Parser parser;
    csv_set_delim(&parser.p, static_cast<unsigned char>(delimiter));
    csv_set_space_func(&parser.p, no_space);
    Collect collect;
    // Fed in pieces so a cell over the limit is noticed while it grows.
    constexpr std::size_t PIECE = 65536;
    for (std::size_t at = 0; at < text.size(); at += PIECE) {
        std::string_view piece = text.substr(at, PIECE);
        if (csv_parse(&parser.p, piece.data(), piece.size(), on_field, on_record, &collect) !=
            piece.size()) {
            throw ReadError(csv_strerror(csv_error(&parser.p)));
        }
        // A cell still growing counts as well.
        if (collect.too_long || code_points(reinterpret_cast<const char*>(parser.p.entry_buf),
                                            parser.p.entry_pos) > FIELD_LIMIT)
            throw ReadError(std::string(FIELD_TOO_LONG));
    }
    if (parser.p.pstate == FIELD_BEGUN && parser.p.quoted)
        throw ReadError(std::string(UNCLOSED_QUOTE));
    if (csv_fini(&parser.p, on_field, on_record, &collect) != 0)
        throw ReadError(std::string(UNCLOSED_QUOTE));
    if (collect.too_long)
        throw ReadError(std::string(FIELD_TOO_LONG));
    return std::move(collect.records);
}

std::vector<Record> read(std::string_view text) {
    return read(text, guess_delimiter(text));
}

}  // namespace corvane::core::csv
